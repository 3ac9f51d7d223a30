/*
 * Plays queued input to the code that reads the surface and records what it draws, so no real
 * window is needed.
 */
#include "internal/app/apptest/fake_surface.h"

#include "internal/draw/list.h"
#include "internal/lens/fake.h"

namespace vantrel::app {

void fakeSurface::Events(std::vector<input::Event>& buf, base::Duration timeout) {
  timeouts.push_back(timeout);
  if (onEvents) onEvents(timeout);
  while (!queue.empty()) {
    buf.push_back(std::move(queue.front()));
    queue.pop_front();
  }
}

base::Error fakeSurface::Render(const draw::List& list, text::Source& txt, draw::Color bg) {
  // Returns before anything is counted or kept, so renders holds successful frames only.
  if (renderErr) return renderErr;
  renders++;
  if (onRender) onRender(list, txt);
  lastLen = list.Len();
  lastBg = bg;
  if (dumps) lastDump = list.Dump([](draw::RunID id) { return lens::FakeRunName(id); });
  return base::Error();
}

}  // namespace vantrel::app
