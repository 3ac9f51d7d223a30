#pragma once
// The abstract OS window the main loop draws into (the GPU window implements
// it; fake_surface.h is the test double), the input source the loop reads
// events through, and the opener that makes a further window.
//
// Threads: the main thread only, except Wake, which any thread may call to
// end a pending Events wait early.
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "internal/draw/geom.h"
#include "internal/input/input.h"

namespace vantrel::draw {
class List;
}
namespace vantrel::text {
class Source;
}

namespace vantrel::app {

class inputSource {
 public:
  virtual ~inputSource() = default;
  // Appends every pending event of every window of the process, each with
  // its window's ID (0 for none); with none pending, waits up to timeout for
  // the first.
  virtual void Events(std::vector<input::Event>& buf, base::Duration timeout) = 0;
};

class surface : public inputSource {
 public:
  // How long the last Render waited for a swapchain image.
  virtual base::Duration AcquireWait() = 0;
  // Closes the window and releases its GPU resources; twice is harmless.
  virtual void Close() = 0;
  virtual uint32_t ID() = 0;
  virtual std::pair<float, float> LogicalSize() = 0;
  virtual draw::Point PointerNow() = 0;
  // Draws the list and presents the frame.
  [[nodiscard]] virtual base::Error Render(const draw::List& list, text::Source& txt, draw::Color bg) = 0;
  // Presents the last frame again with its pulsed commands at pulse, with
  // no new list; false when it cannot (the loop then draws a whole frame).
  [[nodiscard]] virtual base::Result<bool> Breathe(float /*pulse*/, draw::Color /*bg*/) { return false; }
  virtual draw::Rect SafeArea() = 0;
  virtual float Scale() = 0;
  virtual void SetBloom(float strength) = 0;
  virtual void SetLowEffects(bool on) = 0;
  // Takes up size and scale changes before a frame.
  virtual bool Sync() = 0;
  [[nodiscard]] virtual base::Error TextInput(bool on) = 0;
  [[nodiscard]] virtual base::Error TextInputArea(draw::Rect area, float caret) = 0;
  // Ends a pending Events wait early; any thread.
  virtual void Wake() {}
  // The desktop's clipboard text; empty when there is none.
  virtual std::string ClipboardText() { return {}; }
};

// A further window beside an existing one, of a logical size (1280 by 800
// when either side is not positive).
using opener = std::function<base::Result<std::unique_ptr<surface>>(surface& existing, float w, float h)>;

// The size a window opens at: 1280 by 800 when either side is not positive.
inline std::pair<float, float> windowSize(float w, float h) {
  if (w <= 0 || h <= 0) return {1280, 800};
  return {w, h};
}

}  // namespace vantrel::app
