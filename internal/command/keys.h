#pragma once
// Key strokes and chords: their text form ("ctrl+k", "primary+t left"), the
// platform conversion, and the display form for hints ("Ctrl+T Left").
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/input/input.h"

namespace vantrel::command {

struct Stroke {
  input::Key Key = 0;
  input::Mod Mods = 0;
  bool operator==(const Stroke&) const = default;
  // Display form, Linux style, without platform conversion.
  std::string String() const;
};

// One stroke, or a chord of two.
class Seq {
 public:
  Seq() = default;
  explicit Seq(Stroke a) : s_{a, Stroke{}}, n_(1) {}
  Seq(Stroke a, Stroke b) : s_{a, b}, n_(2) {}

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const Stroke& operator[](size_t i) const { return s_[i]; }
  const Stroke* begin() const { return s_.data(); }
  const Stroke* end() const { return s_.data() + n_; }
  bool operator==(const Seq&) const = default;

  // The strokes with primary resolved for the platform; cmd fails on Linux.
  [[nodiscard]] base::Result<Seq> For(std::string_view platform) const;
  // Display form for a platform: strokes joined by one space.
  std::string Name(std::string_view platform) const;
  std::string String() const;

 private:
  std::array<Stroke, 2> s_{};
  uint8_t n_ = 0;
};

// One stroke, or a chord of two separated by white space.
[[nodiscard]] base::Result<Seq> ParseSeq(std::string_view text);

// Display forms joined for a hint: "hjkl", "[ ]", "Ctrl+K/Ctrl+J".
std::string JoinKeys(const std::vector<std::string>& names);

}  // namespace vantrel::command
