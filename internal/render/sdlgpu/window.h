#pragma once
// One operating-system window with its GPU renderer: what the main loop
// draws into. All windows share one SDL GPU device and its atlas-page
// textures; the first window makes the device and the last one to close
// destroys it. Sizes, the pointer and the safe area are given in logical
// units (pixels divided by the display scale).
//
// Threading: main thread only (it owns SDL's video subsystem), except Wake,
// which any thread may call while the window is open.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "internal/draw/list.h"
#include "internal/input/input.h"
#include "internal/render/sdl3/sdl3.h"
#include "internal/render/sdlgpu/events.h"
#include "internal/render/sdlgpu/renderer.h"

namespace vantrel::text {
class System;
}

namespace vantrel::sdlgpu {

struct WindowOptions {
  std::string Title;
  int Width = 0;
  int Height = 0;
  bool VSync = false;
};

class Window;

// The GPU device the windows of the process share.
struct device {
  sdl3::SDL_GPUDevice* gpu = nullptr;
  std::vector<Window*> windows;  // in opening order
  atlasSet pages;
};

class Window {
 public:
  // The first window, on a new device.
  static base::Result<std::unique_ptr<Window>> OpenWindow(const WindowOptions& o);
  // Another window on this window's device.
  base::Result<std::unique_ptr<Window>> Open(const WindowOptions& o);

  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Re-reads scale and sizes; true when the scale or the pixel size changed.
  bool Sync();
  float Scale() const { return scale_; }
  std::pair<int, int> PixelSize() const { return {pw_, ph_}; }
  draw::Point LogicalSize() const { return {float(pw_) / scale_, float(ph_) / scale_}; }
  draw::Rect SafeArea();

  // Appends this pass's input events of every window of the device.
  void Events(std::vector<input::Event>& buf, base::Duration wait);
  draw::Point PointerNow();
  [[nodiscard]] base::Error TextInput(bool on);
  [[nodiscard]] base::Error TextInputArea(const draw::Rect& r, float caret);
  std::string ClipboardText();
  // Makes a waiting Events return. Any thread.
  void Wake();

  // Draws and presents one frame.
  [[nodiscard]] base::Error Render(const draw::List& list, text::System& text, draw::Color background);
  // The same with any text source; atlas may be null.
  [[nodiscard]] base::Error Render(const draw::List& list, text::Source& text, text::Atlas* atlas,
                                   draw::Color background);
  // Presents the last frame again with its pulsed shapes at pulse (a
  // breath), without a new list: false, drawing nothing, when that frame
  // cannot breathe (not drawn whole, another size or background). True,
  // drawing nothing, when no pixel would change by half a unorm step.
  [[nodiscard]] base::Result<bool> Breathe(float pulse, draw::Color background);
  base::Duration AcquireWait() const { return acquire_; }
  void SetBloom(float gain);
  void SetLowEffects(bool low);
  sdlgpu::Stats Stats() const;
  std::string VideoDriver() const;
  uint32_t ID() const { return id_; }
  // Closes the window and frees what it holds. Safe to call twice.
  void Close();

  // For tests: the renderer (null before it is made) and the pointer scale.
  const renderer* rendererForTest() const { return r_.get(); }
  float PointScale() const { return ev_.pointScale; }
  const std::shared_ptr<device>& deviceForTest() const { return d_; }

 private:
  explicit Window(std::shared_ptr<device> d) : d_(std::move(d)) {}
  static base::Result<std::unique_ptr<Window>> open(std::shared_ptr<device> d, const WindowOptions& o,
                                                    bool first);
  base::Error startVideo(bool first);
  base::Error make(const WindowOptions& o);

  sdl3::SDL_Window* win_ = nullptr;
  uint32_t id_ = 0;
  std::shared_ptr<device> d_;
  sdl3::SDL_GPUDevice* dev_ = nullptr;
  std::unique_ptr<renderer> r_;
  float scale_ = 1;
  int pw_ = 0, ph_ = 0;
  eventWindow ev_;  // pointScale, logical size, pointer and pinch state
  base::Duration acquire_;
  bool video_ = false;
  bool claimed_ = false;
  bool listed_ = false;
  std::vector<eventWindow*> targets_;  // scratch for Events
};

}  // namespace vantrel::sdlgpu
