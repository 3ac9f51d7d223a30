#pragma once
// One input event as the window layer fills it, the key codes, the modifier
// bits with their platform rule, and the mouse button numbers.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::input {

enum class Kind : uint8_t {
  None = 0,
  PointerMove = 1,
  PointerDown = 2,
  PointerUp = 3,
  PointerLeave = 4,
  Wheel = 5,
  Pinch = 6,
  KeyPress = 7,
  WindowChanged = 8,
  TextInput = 9,
  TextEditing = 10,
  Quit = 11,
  CloseRequest = 12,
  FocusGained = 13,
  TouchDown = 14,
  TouchMove = 15,
  TouchUp = 16,
  TouchCancel = 17,
};

// True for the kinds whose positions are in window points (1-6, 14-17).
bool IsPointer(Kind k);

// A character key is the code point of its unshifted character; named keys
// follow the last Unicode code point.
using Key = int32_t;
inline constexpr Key KeyLeft = 0x110000;  // 1,114,112
inline constexpr Key KeyRight = KeyLeft + 1;
inline constexpr Key KeyUp = KeyLeft + 2;
inline constexpr Key KeyDown = KeyLeft + 3;
inline constexpr Key KeyEsc = KeyLeft + 4;
inline constexpr Key KeyEnter = KeyLeft + 5;
inline constexpr Key KeyTab = KeyLeft + 6;
inline constexpr Key KeyBackspace = KeyLeft + 7;
inline constexpr Key KeyDelete = KeyLeft + 8;
inline constexpr Key KeyHome = KeyLeft + 9;
inline constexpr Key KeyEnd = KeyLeft + 10;
inline constexpr Key KeyF1 = KeyLeft + 11;
inline constexpr Key KeyF2 = KeyLeft + 12;
inline constexpr Key KeyF3 = KeyLeft + 13;
inline constexpr Key KeyF4 = KeyLeft + 14;  // 1,114,126
inline constexpr Key KeyInsert = KeyLeft + 15;

using Mod = uint8_t;
inline constexpr Mod ModShift = 0x01;
inline constexpr Mod ModCtrl = 0x02;
inline constexpr Mod ModAlt = 0x04;
inline constexpr Mod ModSuper = 0x08;
inline constexpr Mod ModPrimary = 0x10;  // as written in a binding; never reported
inline constexpr Mod ModCmd = 0x20;      // the macOS command key as written; never reported

// 1 left, 2 middle, 3 right, 4 and 5 the side buttons; 0 any other.
using Button = uint8_t;
// The Button for a window system's 1-based button number.
Button ButtonFrom(int number);

struct Point {
  float X = 0;
  float Y = 0;
  bool operator==(const Point&) const = default;
};

struct Event {
  input::Kind Kind = input::Kind::None;
  Point Pos;
  Point Delta;
  float Scale = 0;
  input::Button Button = 0;
  input::Key Key = 0;
  Mod Mods = 0;
  bool Repeat = false;
  std::string Text;
  int Cursor = 0;  // byte offset of the composition cursor in Text
  uint32_t Window = 0;
  uint64_t Finger = 0;
};

// The byte offset in text of an input method's cursor given in characters;
// negative or past the end gives the text's length.
int CursorBytes(std::string_view text, int chars);

// "\"cmd\" is a macOS key; \"primary\" is Cmd there and Ctrl elsewhere"
extern const base::Error ErrCmdKey;

// The modifier ctrl-style shortcuts use, and the one line editors move by
// words with: ModCtrl on "linux".
Mod Primary(std::string_view platform);
Mod WordMod(std::string_view platform);

// The bits resolved for a platform: primary becomes Primary(platform); cmd
// fails outside macOS.
[[nodiscard]] base::Result<Mod> For(Mod m, std::string_view platform);

}  // namespace vantrel::input
