/*
 * Small rules for input events: which kinds carry a position, how outside numbers become buttons
 * and byte offsets, and how modifiers written in a binding become those a platform reports. For
 * uses Primary and returns ErrCmdKey; the functions keep no state.
 */
#include "internal/input/input.h"

#include "base/utf8.h"

namespace vantrel::input {

const base::Error ErrCmdKey =
    base::New("\"cmd\" is a macOS key; \"primary\" is Cmd there and Ctrl elsewhere");

bool IsPointer(Kind k) {
  auto v = static_cast<uint8_t>(k);
  // Tied to the numbering of Kind; a renumbered or new positional kind must be reflected here.
  return (v >= 1 && v <= 6) || (v >= 14 && v <= 17);
}

Button ButtonFrom(int number) {
  return number >= 1 && number <= 5 ? static_cast<Button>(number) : 0;
}

int CursorBytes(std::string_view text, int chars) {
  if (chars < 0) return static_cast<int>(text.size());
  size_t pos = 0;
  for (int i = 0; i < chars; i++) {
    if (pos >= text.size()) return static_cast<int>(text.size());
    pos += base::DecodeRune(text, pos).size;
  }
  return static_cast<int>(pos);
}

Mod Primary(std::string_view platform) {
  // The command key (reported as super) is macOS's primary modifier; every
  // other desktop uses Ctrl.
  return platform == "darwin" ? ModSuper : ModCtrl;
}

Mod WordMod(std::string_view platform) {
  (void)platform;
  return ModCtrl;
}

base::Result<Mod> For(Mod m, std::string_view platform) {
  if (m & ModCmd) {
    // Resolved before primary, so cmd together with primary still fails here.
    if (platform != "darwin") return base::Fail(ErrCmdKey);
    m = static_cast<Mod>((m & ~ModCmd) | ModSuper);
  }
  if (m & ModPrimary) m = static_cast<Mod>((m & ~ModPrimary) | Primary(platform));
  return m;
}

}  // namespace vantrel::input
