#pragma once
// The surface's test double: events come from a queue the test fills (or
// from a callback at each Events call), every call is recorded, and Render
// keeps the list's text dump and counts frames. Sizes, scale, safe area and
// the acquire wait are set through the public fields.
//
// Threads: the main thread only, like a real window.
#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "internal/app/loop/surface.h"

namespace vantrel::app {

class fakeSurface final : public surface {
 public:
  explicit fakeSurface(uint32_t id = 1, float w = 1280, float h = 800) : id(id), w(w), h(h) {}

  void Events(std::vector<input::Event>& buf, base::Duration timeout) override;
  base::Duration AcquireWait() override { return acquireWait; }
  void Close() override {
    closed++;
    if (closedOut) ++*closedOut;
  }
  uint32_t ID() override { return id; }
  std::string ClipboardText() override { return clipboard; }
  // Any thread may wake the loop; counted.
  void Wake() override { wakes++; }
  std::pair<float, float> LogicalSize() override { return {w, h}; }
  draw::Point PointerNow() override { return pointerNow; }
  [[nodiscard]] base::Error Render(const draw::List& list, text::Source& txt, draw::Color bg) override;
  // With breathes set, a breath is taken (counted) instead of a frame.
  base::Result<bool> Breathe(float pulse, draw::Color) override {
    if (!breathes) return false;
    breaths++;
    lastPulse = pulse;
    return true;
  }
  draw::Rect SafeArea() override { return safe.W > 0 ? safe : draw::Rect{0, 0, w, h}; }
  float Scale() override { return scale; }
  void SetBloom(float s) override { bloom = s; }
  void SetLowEffects(bool on) override { lowEffects = on; }
  bool Sync() override {
    syncs++;
    return false;
  }
  [[nodiscard]] base::Error TextInput(bool on) override {
    textInputs.push_back(on);
    return base::Error();
  }
  [[nodiscard]] base::Error TextInputArea(draw::Rect r, float c) override {
    areas.push_back(r);
    caret = c;
    return base::Error();
  }

  // Set by the test.
  uint32_t id;
  float w, h;
  float scale = 1;
  draw::Rect safe;  // empty: the whole window
  draw::Point pointerNow;
  std::string clipboard;
  base::Duration acquireWait;
  base::Error renderErr;
  bool dumps = true;  // keep the text dump of each rendered list
  bool breathes = false;
  std::deque<input::Event> queue;
  // Called at each Events call before the queue is drained.
  std::function<void(base::Duration timeout)> onEvents;
  // Called with each rendered list.
  std::function<void(const draw::List& list, text::Source& txt)> onRender;
  int* closedOut = nullptr;  // also counts the closes, outliving the surface

  // Recorded.
  std::vector<base::Duration> timeouts;
  int renders = 0, closed = 0, syncs = 0, breaths = 0;
  float lastPulse = 0;
  std::atomic<int> wakes{0};
  std::string lastDump;
  size_t lastLen = 0;
  draw::Color lastBg;
  float bloom = 0;
  bool lowEffects = false;
  std::vector<bool> textInputs;
  std::vector<draw::Rect> areas;
  float caret = 0;
};

}  // namespace vantrel::app
