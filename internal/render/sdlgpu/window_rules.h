#pragma once
// The window's rules that need no SDL call: the video driver hint, the
// present mode, the display scale, the pointer scale, the safe area in
// logical units and the text-input area in window coordinates. Pure; any
// thread.
#include <optional>
#include <string_view>

#include "internal/draw/geom.h"
#include "internal/render/sdl3/sdl3.h"

namespace vantrel::sdlgpu {

// "wayland,x11" for the first window when SDL_VIDEO_DRIVER is not set and
// WAYLAND_DISPLAY is set and not empty; otherwise no hint (nullptr).
const char* videoDriverHint(std::optional<std::string_view> sdlVideoDriver,
                            std::optional<std::string_view> waylandDisplay);

// With vsync, vertical-blank sync; else immediate, mailbox or vertical-blank
// sync, the first the window supports.
sdl3::SDL_GPUPresentMode presentMode(bool vsync, bool immediate, bool mailbox);

// SDL's display scale, a value of 0 or less (or NaN) counting as 1.
float displayScale(float reported);

// Logical units per window coordinate: pw / scale / window width, or 1 when
// the width is not above 0.
float pointScaleOf(int pixelWidth, float scale, int windowWidth);

// The safe area in logical units (e = pointScale, logical size lw x lh);
// ok false or an empty rectangle gives the whole window.
draw::Rect safeAreaOf(bool ok, const sdl3::SDL_Rect& r, float e, float lw, float lh);

// The text-input area in window coordinates, each value divided by the
// pointer scale and cut toward zero.
struct textArea {
  sdl3::SDL_Rect rect;
  int cursor;
};
textArea textInputArea(const draw::Rect& r, float caret, float pointScale);

}  // namespace vantrel::sdlgpu
