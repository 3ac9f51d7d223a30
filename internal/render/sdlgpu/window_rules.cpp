/*
 * Turns the plain numbers and flags that SDL reports into values the window can use, with
 * fallbacks for failed, empty or NaN input. No state is kept, so each result follows from its
 * arguments alone. pointScaleOf yields the factor that safeAreaOf multiplies by and textInputArea
 * divides by.
 */
#include "internal/render/sdlgpu/window_rules.h"

#include <cmath>
#include <limits>

namespace vantrel::sdlgpu {

const char* videoDriverHint(std::optional<std::string_view> sdlVideoDriver,
                            std::optional<std::string_view> waylandDisplay) {
  if (!sdlVideoDriver && waylandDisplay && !waylandDisplay->empty()) return "wayland,x11";
  return nullptr;
}

sdl3::SDL_GPUPresentMode presentMode(bool vsync, bool immediate, bool mailbox) {
  if (vsync) return sdl3::SDL_GPU_PRESENTMODE_VSYNC;
  if (immediate) return sdl3::SDL_GPU_PRESENTMODE_IMMEDIATE;
  if (mailbox) return sdl3::SDL_GPU_PRESENTMODE_MAILBOX;
  return sdl3::SDL_GPU_PRESENTMODE_VSYNC;
}

float displayScale(float reported) { return reported > 0 ? reported : 1; }

float pointScaleOf(int pixelWidth, float scale, int windowWidth) {
  if (windowWidth <= 0) return 1;
  return float(pixelWidth) / scale / float(windowWidth);
}

draw::Rect safeAreaOf(bool ok, const sdl3::SDL_Rect& r, float e, float lw, float lh) {
  const draw::Rect whole{0, 0, lw, lh};
  if (!ok || r.w <= 0 || r.h <= 0) return whole;
  float left = float(r.x) * e, top = float(r.y) * e;
  float right = float(r.x + r.w) * e, bottom = float(r.y + r.h) * e;
  // An edge within one window coordinate of the window's own edge snaps to it, so rounding leaves
  // no thin strip: with e = 1 and lw = 800, edges 1 and 799 become 0 and 800.
  if (std::fabs(left) <= e) left = 0;
  if (std::fabs(top) <= e) top = 0;
  if (std::fabs(right - lw) <= e) right = lw;
  if (std::fabs(bottom - lh) <= e) bottom = lh;
  if (left < 0) left = 0;
  if (top < 0) top = 0;
  if (right > lw) right = lw;
  if (bottom > lh) bottom = lh;
  // A rectangle wholly outside fails here: left 900 is not below right, clamped to 800.
  if (left < right && top < bottom) return {left, top, right - left, bottom - top};
  return whole;
}

namespace {

// Toward zero, within int; NaN gives 0.
int cut(double v) {
  if (!(v == v)) return 0;
  v = std::trunc(v);
  // Limited before the cast, since converting an out-of-range double to int is undefined.
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return int(v);
}

}  // namespace

textArea textInputArea(const draw::Rect& r, float caret, float pointScale) {
  double p = pointScale;
  return {{cut(r.X / p), cut(r.Y / p), cut(r.W / p), cut(r.H / p)}, cut(caret / p)};
}

}  // namespace vantrel::sdlgpu
