#pragma once
// One parsed font face over the shaping engine: character coverage, advances,
// extents, outlines and shaping of a range of characters. Used by the text
// system on its thread only; the engine's types stay in face.cpp.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::text {

// One outline segment in font units, y up: a move or line has one point, a
// quadratic two, a cubic three.
struct Segment {
  enum Op : uint8_t { Move, Line, Quad, Cubic };
  Op op = Move;
  float x[3] = {}, y[3] = {};
  int points() const { return op == Quad ? 2 : op == Cubic ? 3 : 1; }
};

// A shaped glyph in font units.
struct ShapedGlyph {
  uint16_t gid = 0;
  int32_t xAdvance = 0, xOffset = 0, yOffset = 0;
};

struct FaceExtents {
  float ascender = 0, descender = 0, lineGap = 0;  // descender is negative
};

class Face {
 public:
  // Parses a TrueType or OpenType font file; the bytes must outlive the face.
  // The error is the parser's, without a prefix.
  [[nodiscard]] static base::Result<std::unique_ptr<Face>> Load(std::string_view bytes);
  ~Face();
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  float Upem() const { return upem_; }
  bool FixedPitch() const { return fixedPitch_; }
  // The nominal glyph of a character, when the face has one.
  bool NominalGlyph(char32_t r, uint16_t* gid) const;
  int32_t Advance(uint16_t gid) const;
  FaceExtents Extents() const;
  // Replaces out with the glyph's outline; a glyph without one gives none.
  void Outline(uint16_t gid, std::vector<Segment>& out) const;

 private:
  Face() = default;
  friend class Shaper;
  struct impl;
  std::unique_ptr<impl> impl_;
  float upem_ = 0;
  bool fixedPitch_ = false;
};

// The shaping engine's reusable state: one buffer, refilled on every call.
class Shaper {
 public:
  Shaper();
  ~Shaper();
  Shaper(const Shaper&) = delete;
  Shaper& operator=(const Shaper&) = delete;

  // Sets the language from a BCP 47 tag; "" is none.
  void SetLanguage(std::string_view tag);
  // Shapes text[start, end) left to right with the whole text as context, in
  // the script of the range (ScriptOf), replacing out.
  void Shape(const Face& face, const std::vector<char32_t>& text, size_t start, size_t end,
             std::vector<ShapedGlyph>& out);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// The script of a run of characters as an ISO 15924 tag packed big-endian
// ('Latn'): the first character that is neither Common nor Inherited; one the
// script table does not know is Unknown ('Zzzz') and ends the search; only
// Common and Inherited characters give Latin.
uint32_t ScriptOf(const std::vector<char32_t>& text, size_t start, size_t end);

// The process's default language as a BCP 47 tag from the first of LC_ALL,
// LC_CTYPE and LANG that is set and not empty, read as a POSIX locale name
// ("de_DE.UTF-8@euro" gives "de-DE"); "C", "POSIX" or none give "".
std::string LanguageFromLocale(const char* lcAll, const char* lcCtype, const char* lang);
std::string DefaultLanguage();

}  // namespace vantrel::text
