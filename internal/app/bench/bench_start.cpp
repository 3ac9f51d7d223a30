/*
 * Measures how long the program takes from process start to a frame that shows every module's
 * data, then checks that a second window can open, draw and close. benchStart draws one frame,
 * then repeats event pumping, a scan of the modules' freshness and another frame until no module
 * is waiting or the time limit passes. On success it hands the same loop and output to
 * benchTwoWindows, which closes both windows by feeding close requests through the loop's own
 * event pump.
 */
#include <vector>

#include "base/format.h"
#include "internal/app/app/app.h"
#include "internal/app/bench/bench.h"
#include "internal/app/loop/loop.h"
#include "internal/app/world/serve.h"
#include "internal/app/loop/surface.h"
#include "internal/app/world/world.h"
#include "sdk/data/freshness.h"

namespace vantrel::app {

namespace {

// The raw tick count goes into base::Duration unconverted, so the result holds only while
// steady_clock ticks in that type's unit.
base::Duration since(std::chrono::steady_clock::time_point t) {
  return base::Duration((std::chrono::steady_clock::now() - t).count());
}

// One close request for a window, as if the person had closed it.
class closing final : public inputSource {
 public:
  explicit closing(uint32_t id) : id_(id) {}
  void Events(std::vector<input::Event>& buf, base::Duration) override {
    input::Event ev;
    ev.Kind = input::Kind::CloseRequest;
    ev.Window = id_;
    buf.push_back(ev);
  }

 private:
  uint32_t id_;
};
}  // namespace

std::vector<std::string> waitingModules(world& w) {
  std::vector<std::string> out;
  auto now = std::chrono::steady_clock::now();
  for (const auto& inst : *w.instances()) {
    data::State s = w.coal().Freshness().State(inst.Name, now);
    // Error counts as settled, so a module that failed does not hold the run until the time limit.
    if (s != data::State::Live && s != data::State::Error) out.push_back(inst.Name.str());
  }
  return out;
}


base::Error benchStart(const base::Context& ctx, loop& lp, world& w, std::FILE* out, std::chrono::nanoseconds within) {
  app& a = lp.application();
  if (base::Error err = lp.frame(cause::World)) return err;
  base::Duration first = since(processStart());
  auto began = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - began < within) {
    // A cancelled context or a quit ends the run without an error and without a result line.
    if (ctx.Done() || a.quit) return base::Error();
    lp.pump(*lp.win, base::Duration());
    // Scanned before the frame: when nothing is left, the frame below was drawn after the last
    // module settled, so the printed time covers its data.
    std::vector<std::string> left = waitingModules(w);
    auto [why, needs] = a.syncWhy();
    (void)needs;
    if (base::Error err = lp.frame(why)) return err;
    if (left.empty()) {
      std::string line = base::Sprintf("bench-start: first frame at %s; every module's data drawn at %s, %d entities\n",
                                       ms(first), ms(since(processStart())), w.snap()->Len());
      if (base::Error err = writeAll(out, line, "bench-start")) return err;
      return benchTwoWindows(lp, out);
    }
  }
  std::string names;
  for (const auto& n : waitingModules(w)) names += (names.empty() ? "" : ", ") + n;
  return base::Errorf("bench-start: first frame at %s; after %s still waiting on %s", ms(first),
                      base::Duration(within.count()), names);
}

base::Error benchTwoWindows(loop& lp, std::FILE* out) {
  app& a = lp.application();
  base::Error opened = a.openView();
  lp.mirror();
  // Both are checked because a window can be missing without an error from openView; the reason is
  // then taken from the pane's note.
  if (opened || lp.wins.size() != 2)
    return base::Errorf("bench-start: no second window: %s", opened ? opened.Text() : a.current().note);
  if (base::Error err = lp.pass(true)) return err;
  // The ids are copied first because closing a window shrinks lp.wins, which would upset a walk
  // over it.
  std::vector<uint32_t> ids;
  for (const auto& w : lp.wins) ids.push_back(w->surf->ID());
  for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
    closing src(*id);
    lp.pump(src, base::Duration());
    if (base::Error err = lp.pass(true)) return err;
  }
  // One window remains by design: closing the last one sets quit and leaves it in the list.
  if (!a.quit || lp.wins.size() != 1)
    return base::Errorf("bench-start: %d windows left after closing both, quit %v", lp.wins.size(), a.quit);
  return writeAll(out, "bench-start: two windows drawn, then closed; the last close quit\n", "bench-start");
}

}  // namespace vantrel::app
