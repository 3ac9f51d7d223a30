/*
 * Assembles one long text from license and credit files embedded in the binary, and counts the
 * components it names. The fonts and the land data come first as sections written by hand, then
 * the listing as it stands. Components reads that same listing, so the count follows it.
 */
#include "internal/notices/notices.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/embed.h"

extern "C" {
// Each pair of symbols marks the first byte and one past the last, so a length is a subtraction
// and no terminating zero is needed.
extern const char vt_notices_listing[], vt_notices_listing_end[];
extern const char vt_notices_land[], vt_notices_land_end[];
extern const char vt_font_ofl_inter[], vt_font_ofl_inter_end[];
extern const char vt_font_ofl_jetbrainsmono[], vt_font_ofl_jetbrainsmono_end[];
}

namespace vantrel::notices {

namespace {

const base::EmbeddedFile kFonts[] = {
    {"OFL-Inter.txt", vt_font_ofl_inter, vt_font_ofl_inter_end},
    {"OFL-JetBrainsMono.txt", vt_font_ofl_jetbrainsmono, vt_font_ofl_jetbrainsmono_end},
};

std::string_view font(std::string_view name) {
  // The names asked for are fixed in build, so a miss means that kFonts and build disagree; the
  // program then stops instead of returning incomplete notices.
  if (auto bytes = base::FindEmbedded(kFonts, name)) return *bytes;
  std::fprintf(stderr, "notices: no %.*s beside the fonts\n", static_cast<int>(name.size()), name.data());
  std::abort();
}

std::string_view listing() {
  return {vt_notices_listing, static_cast<size_t>(vt_notices_listing_end - vt_notices_listing)};
}

void section(std::string& out, std::string_view title, std::string_view body) {
  out += "\n==== ";
  out += title;
  out += " ====\n\n";
  out += body;
}

std::string build() {
  std::string out = "Vantrel includes the following third-party software, each under its own license.\n";
  section(out, "Inter, the interface font", font("OFL-Inter.txt"));
  section(out, "JetBrains Mono, the font for values", font("OFL-JetBrainsMono.txt"));
  section(out, "Natural Earth, the map's land",
          std::string_view(vt_notices_land, static_cast<size_t>(vt_notices_land_end - vt_notices_land)));
  out += '\n';
  out += listing();
  return out;
}

}  // namespace

const std::string& Text() {
  static const std::string text = build();
  return text;
}

int Components() {
  std::string_view l = listing();
  int n = 3;
  size_t pos = 0;
  while (pos < l.size()) {
    size_t nl = l.find('\n', pos);
    std::string_view line = l.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? l.size() : nl + 1;
    // Only headings count: "==== libc6 1 ====" adds one, while a NOTICE heading or one that ends
    // in a closing parenthesis adds nothing.
    if (!line.starts_with("==== ") || line.starts_with("==== NOTICE ")) continue;
    if (line.ends_with(") ====")) continue;
    n++;
  }
  return n;
}

}  // namespace vantrel::notices
