/*
 * Wraps HarfBuzz so that the rest of the text system sees only font units and plain vectors.
 * Face::Load builds a font object over the caller's bytes, and the metric, outline and shaping
 * calls all read from it. Shaper refills one buffer on each Shape call and keeps the language from
 * SetLanguage for the calls that follow. The script comes from the characters themselves, the
 * default language from the environment.
 */
#include "internal/text/face.h"

#include <hb.h>

#include <cstdlib>
#include <cstring>

namespace vantrel::text {

struct Face::impl {
  hb_blob_t* blob = nullptr;
  hb_face_t* face = nullptr;
  hb_font_t* font = nullptr;  // at a scale of one unit per font unit

  // The members may still be null, since Load can return before the font is made.
  ~impl() {
    if (font) hb_font_destroy(font);
    if (face) hb_face_destroy(face);
    if (blob) hb_blob_destroy(blob);
  }
};

base::Result<std::unique_ptr<Face>> Face::Load(std::string_view bytes) {
  // The tag below reads four bytes unchecked, so this test must come first.
  if (bytes.size() < 12) return base::Fail(base::New("file too short for a font"));
  uint32_t tag = (uint32_t{static_cast<uint8_t>(bytes[0])} << 24) | (uint32_t{static_cast<uint8_t>(bytes[1])} << 16) |
                 (uint32_t{static_cast<uint8_t>(bytes[2])} << 8) | uint32_t{static_cast<uint8_t>(bytes[3])};
  // A font collection starts with 'ttcf' and is refused here, although HarfBuzz could open one.
  if (tag != 0x00010000 && tag != HB_TAG('O', 'T', 'T', 'O') && tag != HB_TAG('t', 'r', 'u', 'e')) {
    return base::Fail(base::New("not a TrueType or OpenType font"));
  }
  std::unique_ptr<Face> f(new Face());
  f->impl_ = std::make_unique<impl>();
  auto& i = *f->impl_;
  // No copy is made and no destroy callback is given, so the blob keeps pointing into the caller's
  // bytes.
  i.blob = hb_blob_create(bytes.data(), static_cast<unsigned>(bytes.size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  i.face = hb_face_create(i.blob, 0);
  // hb_face_create returns an empty face rather than null for data it can't parse, so a count of
  // zero also catches broken files.
  if (hb_face_get_glyph_count(i.face) == 0) return base::Fail(base::New("font has no glyphs"));
  i.font = hb_font_create(i.face);
  unsigned upem = hb_face_get_upem(i.face);
  // With the scale equal to the em, results stay in font units: half an em in a 1000-unit font
  // comes back as 500.
  hb_font_set_scale(i.font, static_cast<int>(upem), static_cast<int>(upem));
  f->upem_ = static_cast<float>(upem);
  uint16_t gi = 0, gm = 0;
  // Judged by a narrow and a wide letter; a face that lacks either counts as proportional.
  f->fixedPitch_ = f->NominalGlyph('i', &gi) && f->NominalGlyph('M', &gm) && f->Advance(gi) == f->Advance(gm);
  return f;
}

Face::~Face() = default;

bool Face::NominalGlyph(char32_t r, uint16_t* gid) const {
  hb_codepoint_t g = 0;
  // Glyph ids are kept in 16 bits, so a larger one counts as missing instead of wrapping to
  // another glyph. On false, gid is left untouched.
  if (!hb_font_get_nominal_glyph(impl_->font, r, &g) || g > 0xFFFF) return false;
  *gid = static_cast<uint16_t>(g);
  return true;
}

int32_t Face::Advance(uint16_t gid) const { return hb_font_get_glyph_h_advance(impl_->font, gid); }

FaceExtents Face::Extents() const {
  hb_font_extents_t e{};
  hb_font_get_h_extents(impl_->font, &e);
  return {static_cast<float>(e.ascender), static_cast<float>(e.descender), static_cast<float>(e.line_gap)};
}

namespace {

using Segments = std::vector<Segment>;

void moveTo(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
  static_cast<Segments*>(data)->push_back({Segment::Move, {x}, {y}});
}
void lineTo(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
  static_cast<Segments*>(data)->push_back({Segment::Line, {x}, {y}});
}
// Control points come first and the end point last, here and in cubicTo.
void quadTo(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float cx, float cy, float x, float y, void*) {
  static_cast<Segments*>(data)->push_back({Segment::Quad, {cx, x}, {cy, y}});
}
void cubicTo(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float c1x, float c1y, float c2x, float c2y, float x,
             float y, void*) {
  static_cast<Segments*>(data)->push_back({Segment::Cubic, {c1x, c2x, x}, {c1y, c2y, y}});
}
// Contours are closed by the next move and at the end.
void closePath(hb_draw_funcs_t*, void*, hb_draw_state_t*, void*) {}

// Built on the first call, then shared by every face and never destroyed.
hb_draw_funcs_t* drawFuncs() {
  static hb_draw_funcs_t* funcs = [] {
    hb_draw_funcs_t* f = hb_draw_funcs_create();
    hb_draw_funcs_set_move_to_func(f, moveTo, nullptr, nullptr);
    hb_draw_funcs_set_line_to_func(f, lineTo, nullptr, nullptr);
    hb_draw_funcs_set_quadratic_to_func(f, quadTo, nullptr, nullptr);
    hb_draw_funcs_set_cubic_to_func(f, cubicTo, nullptr, nullptr);
    hb_draw_funcs_set_close_path_func(f, closePath, nullptr, nullptr);
    hb_draw_funcs_make_immutable(f);
    return f;
  }();
  return funcs;
}

}  // namespace

void Face::Outline(uint16_t gid, std::vector<Segment>& out) const {
  out.clear();
  hb_font_get_glyph_shape(impl_->font, gid, drawFuncs(), &out);
}

struct Shaper::impl {
  hb_buffer_t* buf = hb_buffer_create();
  hb_language_t language = nullptr;
  ~impl() { hb_buffer_destroy(buf); }
};

Shaper::Shaper() : impl_(std::make_unique<impl>()) {}
Shaper::~Shaper() = default;

void Shaper::SetLanguage(std::string_view tag) {
  // HarfBuzz interns languages for the life of the process, so the tag's characters need not
  // outlive this call.
  impl_->language = tag.empty() ? nullptr : hb_language_from_string(tag.data(), static_cast<int>(tag.size()));
}

void Shaper::Shape(const Face& face, const std::vector<char32_t>& text, size_t start, size_t end,
                   std::vector<ShapedGlyph>& out) {
  hb_buffer_t* buf = impl_->buf;
  // Clearing also resets direction, script and language, which is why they are set again below on
  // each call.
  hb_buffer_clear_contents(buf);
  static_assert(sizeof(char32_t) == sizeof(uint32_t));
  // Takes the whole text but adds only the range as items; the neighbours serve as context for
  // joining and contextual forms.
  hb_buffer_add_codepoints(buf, reinterpret_cast<const uint32_t*>(text.data()), static_cast<int>(text.size()),
                           static_cast<unsigned>(start), static_cast<int>(end - start));
  hb_buffer_set_direction(buf, HB_DIRECTION_LTR);
  hb_buffer_set_script(buf, static_cast<hb_script_t>(ScriptOf(text, start, end)));
  if (impl_->language) hb_buffer_set_language(buf, impl_->language);
  unsigned flags = HB_BUFFER_FLAG_DEFAULT;
  // The flags mark real text ends only: in a text of 10, the range [4, 10) gets EOT but not BOT.
  if (start == 0) flags |= HB_BUFFER_FLAG_BOT;
  if (end == text.size()) flags |= HB_BUFFER_FLAG_EOT;
  hb_buffer_set_flags(buf, static_cast<hb_buffer_flags_t>(flags));
  hb_shape(face.impl_->font, buf, nullptr, 0);
  unsigned n = 0;
  // Shaping replaced the characters in place, so n can differ from end - start, for example after
  // a ligature, and codepoint now holds a glyph id.
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, nullptr);
  out.clear();
  for (unsigned k = 0; k < n; k++) {
    out.push_back({static_cast<uint16_t>(info[k].codepoint), pos[k].x_advance, pos[k].x_offset, pos[k].y_offset});
  }
}

uint32_t ScriptOf(const std::vector<char32_t>& text, size_t start, size_t end) {
  hb_unicode_funcs_t* u = hb_unicode_funcs_get_default();
  for (size_t k = start; k < end; k++) {
    hb_script_t s = hb_unicode_script(u, text[k]);
    // Digits, spaces and combining marks don't decide: "12 кг" is Cyrillic.
    if (s == HB_SCRIPT_COMMON || s == HB_SCRIPT_INHERITED) continue;
    return static_cast<uint32_t>(s);  // HB_SCRIPT_UNKNOWN included
  }
  return HB_SCRIPT_LATIN;
}

std::string LanguageFromLocale(const char* lcAll, const char* lcCtype, const char* lang) {
  const char* name = nullptr;
  // The first non-empty value wins even if it yields no language: LC_ALL=C hides LANG=de_DE and
  // gives "".
  for (const char* v : {lcAll, lcCtype, lang}) {
    if (v && *v) {
      name = v;
      break;
    }
  }
  if (!name) return "";
  std::string_view s(name);
  s = s.substr(0, s.find_first_of(".@"));
  if (s.empty() || s == "C" || s == "POSIX") return "";
  std::string out(s);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

std::string DefaultLanguage() {
  return LanguageFromLocale(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));
}

}  // namespace vantrel::text
