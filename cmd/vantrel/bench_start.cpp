/*
 * Measures startup: it draws one frame at once, then loops over input, world sync and drawing
 * until no module is waiting or the time is up. Printed times count from a clock reading taken
 * during static initialisation, while the limit counts from the end of the first frame.
 */
#include <vector>

#include "base/format.h"
#include "cmd/vantrel/app.h"
#include "cmd/vantrel/bench.h"
#include "cmd/vantrel/loop.h"
#include "cmd/vantrel/serve.h"
#include "cmd/vantrel/world.h"
#include "sdk/data/freshness.h"

namespace vantrel::app {

namespace {
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

base::Duration since(std::chrono::steady_clock::time_point t) {
  return base::Duration((std::chrono::steady_clock::now() - t).count());
}
}  // namespace

// A module in the Error state counts as done, so one that fails cannot hold the run until the
// limit.
std::vector<std::string> waitingModules(world& w) {
  std::vector<std::string> out;
  auto now = std::chrono::steady_clock::now();
  for (const auto& inst : *w.instances()) {
    data::State s = w.coal().Freshness().State(inst.Name, now);
    if (s != data::State::Live && s != data::State::Error) out.push_back(inst.Name.str());
  }
  return out;
}

std::chrono::steady_clock::time_point processStart() { return kProcessStart; }

std::string ms(base::Duration d) { return d.Round(base::Millisecond).String(); }

base::Error benchStart(const base::Context& ctx, loop& lp, world& w, std::FILE* out, std::chrono::nanoseconds within) {
  app& a = lp.application();
  // This frame comes before any input or sync, so its time does not depend on how fast the modules
  // answer.
  if (base::Error err = lp.frame(cause::World)) return err;
  base::Duration first = since(kProcessStart);
  auto began = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - began < within) {
    if (ctx.Done() || a.quit) return base::Error();
    lp.pump(*lp.win, base::Duration());
    // The list is taken before the sync and the frame below. When it is empty, the data was
    // already there before that frame was drawn, so the time printed belongs to a frame that could
    // show it. Asking after the frame could count data that came too late to be drawn. With no
    // modules at all, the run ends on the first pass.
    std::vector<std::string> left = waitingModules(w);
    auto [why, needs] = a.syncWhy();
    (void)needs;
    if (base::Error err = lp.frame(why)) return err;
    if (left.empty()) {
      std::string line = base::Sprintf("bench-start: first frame at %s; every module's data drawn at %s, %d entities\n",
                                       ms(first), ms(since(kProcessStart)), w.snap()->Len());
      return writeAll(out, line, "bench-start");
    }
  }
  // Reached only when the limit runs out; the modules are asked again, so the error names those
  // waiting now.
  std::string names;
  for (const auto& n : waitingModules(w)) names += (names.empty() ? "" : ", ") + n;
  return base::Errorf("bench-start: first frame at %s; after %s still waiting on %s", ms(first),
                      base::Duration(within.count()), names);
}

}  // namespace vantrel::app
