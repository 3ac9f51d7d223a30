#pragma once
// The test hook of the stand-in libSDL3.so.0: what a test does to the
// stand-in that SDL3 itself offers no call for. Found by dlsym:
//
//   auto get = reinterpret_cast<StandinHookFn>(dlsym(RTLD_DEFAULT, StandinHookSymbol));
//   const StandinHook* h = get ? get() : nullptr;   // null: not the stand-in
//
// Events are SDL3's own layout (internal/render/sdl3/sdl3.h). Window ids are
// SDL window ids; 0 in a setter means every window, present and future.
//
// Threading: the setters take the stand-in's lock and may be called from any
// thread; log and frame reads belong to the thread that renders.
#include <cstddef>
#include <cstdint>

#include "internal/render/sdl3/sdl3.h"

namespace vantrel::standin {

inline constexpr const char* StandinHookSymbol = "vantrel_standin_hook";
// The text each stand-in file carries, for tools that tell it from SDL3.
inline constexpr const char* StandinMarker = "vantrel-sdl3-standin";

struct StandinHook {
  uint32_t version;  // 1

  // Queues an event as SDL would deliver it. Texts of text-input and editing
  // events are copied. Text events for a window whose text input is off are
  // dropped, as SDL drops them.
  bool (*inject)(const sdl3::SDL_Event* ev);

  // Display scale of windows (0 and negative values are reported as given).
  void (*setDisplayScale)(sdl3::SDL_WindowID win, float scale);
  // Safe area in window coordinates; w or h of 0 or less: the whole window.
  void (*setSafeArea)(sdl3::SDL_WindowID win, int x, int y, int w, int h);
  // true: the window's size is reported in pixels (like a driver without
  // logical window coordinates); false: in logical units (pixels ÷ scale).
  void (*setPixelCoordinates)(bool on);
  // The name SDL_GetCurrentVideoDriver reports; null restores the real one.
  void (*setVideoDriver)(const char* name);
  // Which present modes SDL_WindowSupportsGPUPresentMode accepts: bit 1<<mode.
  void (*setPresentModes)(uint32_t mask);
  // Clipboard text; null: no clipboard text.
  void (*setClipboard)(const char* text);
  // Modifier state SDL_GetModState reports in memory windows.
  void (*setModState)(sdl3::SDL_Keymod mods);
  // Pointer position SDL_GetMouseState reports in memory windows.
  void (*setMouse)(float x, float y);
  // A minimised window acquires no swapchain texture.
  void (*setMinimized)(sdl3::SDL_WindowID win, bool on);
  // The n-th call from now (1 = the next) of the named SDL_Create... or
  // SDL_Claim... function fails with an SDL error; n 0 cancels.
  void (*failCall)(const char* function, int n);
  // Record-only: GPU calls are logged and checked but draw no pixels.
  void (*setRecordOnly)(bool on);

  // The GPU call log, in call order: its length, one call as text ("name(arg,
  // ...)", handles as kind#n), and clearing it. The log keeps the last
  // 4096 calls: enough for a test's frame, and small enough that a big
  // frame's logging does not sweep the caches.
  size_t (*logSize)(void);
  size_t (*logLine)(size_t i, char* buf, size_t cap);  // the length of the full text
  void (*logClear)(void);

  // The last frame presented in a window: RGBA rows, top first; false when
  // none was presented.
  bool (*lastFrame)(sdl3::SDL_WindowID win, const uint8_t** rgba, int* w, int* h);
  // Frames presented so far in a window.
  uint64_t (*presented)(sdl3::SDL_WindowID win);
  // Folder for PNG dumps of presented frames (window<id>-<n>.png); null or
  // "" stops dumping. VANTREL_STANDIN_DUMP sets it at start.
  void (*setDumpDir)(const char* dir);
  // Pixels of a texture made by SDL_CreateGPUTexture as RGBA (colour
  // formats) or one byte per texel (R8); false for an unknown texture.
  bool (*texturePixels)(sdl3::SDL_GPUTexture* tex, const uint8_t** data, int* w, int* h, int* bytesPerTexel);
  // true: draws run the pipelines' x86-64 baseline kernels even where the
  // CPU has AVX2 (both draw the same bytes); false: the fastest the CPU runs.
  void (*setBaselineKernels)(bool on);
};

using StandinHookFn = const StandinHook* (*)(void);

}  // namespace vantrel::standin
