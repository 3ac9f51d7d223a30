/*
 * Maps a font family and weight to the bytes of a font file linked into the program. FontData
 * turns the family into a file stem through kStems, builds the embedded path and has file() look
 * it up in kFiles. A bad family or weight comes back as an error, while a path absent from the
 * table aborts the program.
 */
#include "internal/theme/fonts.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/embed.h"
#include "base/format.h"

extern "C" {
// Declared as arrays so that each name is itself the address of the data; a pointer declaration
// would read font bytes as an address.
extern const char vt_font_inter_regular_otf[], vt_font_inter_regular_otf_end[];
extern const char vt_font_inter_medium_otf[], vt_font_inter_medium_otf_end[];
extern const char vt_font_inter_semibold_otf[], vt_font_inter_semibold_otf_end[];
extern const char vt_font_jetbrainsmono_regular_ttf[], vt_font_jetbrainsmono_regular_ttf_end[];
extern const char vt_font_jetbrainsmono_medium_ttf[], vt_font_jetbrainsmono_medium_ttf_end[];
extern const char vt_font_jetbrainsmono_semibold_ttf[], vt_font_jetbrainsmono_semibold_ttf_end[];
extern const char vt_font_dejavusans_ttf[], vt_font_dejavusans_ttf_end[];
}

namespace vantrel::theme {

namespace {

// The embedded folder. Inter comes from Debian as CFF OpenType, so its files
// keep the .otf the package gives them.
const base::EmbeddedFile kFiles[] = {
    {"fonts/Inter-Regular.otf", vt_font_inter_regular_otf, vt_font_inter_regular_otf_end},
    {"fonts/Inter-Medium.otf", vt_font_inter_medium_otf, vt_font_inter_medium_otf_end},
    {"fonts/Inter-SemiBold.otf", vt_font_inter_semibold_otf, vt_font_inter_semibold_otf_end},
    {"fonts/JetBrainsMono-Regular.ttf", vt_font_jetbrainsmono_regular_ttf, vt_font_jetbrainsmono_regular_ttf_end},
    {"fonts/JetBrainsMono-Medium.ttf", vt_font_jetbrainsmono_medium_ttf, vt_font_jetbrainsmono_medium_ttf_end},
    {"fonts/JetBrainsMono-SemiBold.ttf", vt_font_jetbrainsmono_semibold_ttf,
     vt_font_jetbrainsmono_semibold_ttf_end},
    {"fonts/DejaVuSans.ttf", vt_font_dejavusans_ttf, vt_font_dejavusans_ttf_end},
};

// Ties a family's name to the spelling in its file names, which can differ: "JetBrains Mono" has a
// space, its files do not.
struct Stem {
  std::string_view family, stem, ext;
};
constexpr Stem kStems[] = {
    {"Inter", "Inter", "otf"},
    {"JetBrains Mono", "JetBrainsMono", "ttf"},
};

// A file the build embeds is part of the program; one that is missing is a bug.
std::string_view file(std::string_view name) {
  if (auto bytes = base::FindEmbedded(kFiles, name)) return *bytes;
  // The precision bounds the print, since a string_view need not end in a null byte.
  std::fprintf(stderr, "theme: no embedded %.*s\n", static_cast<int>(name.size()), name.data());
  std::abort();
}

}  // namespace

base::Result<std::string_view> FontData(std::string_view family, Weight weight) {
  for (const auto& s : kStems) {
    if (s.family != family) continue;
    // Checked before the lookup so that an out-of-range weight is an error and does not reach the
    // abort in file(). It relies on SemiBold being the highest weight.
    if (weight > Weight::SemiBold) return base::Fail(base::Errorf("theme: no %s font of weight %v", family, weight));
    return file(base::Sprintf("fonts/%s-%s.%s", s.stem, weight, s.ext));
  }
  return base::Fail(base::Errorf("theme: unknown font family %q", family));
}

// Absent from kStems, so asking FontData for this family fails as unknown.
std::string_view FallbackFamily() { return "DejaVu Sans"; }

std::string_view FallbackFontData() { return file("fonts/DejaVuSans.ttf"); }

}  // namespace vantrel::theme
