/*
 * Times a run of frames and prints the spread of the gaps between them as one line. bench gathers
 * one gap per drawn frame while the camera flies a repeating path, printBench passes them on and
 * benchLine sorts them and picks the percentiles. benchField supplies the path and the label.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "base/format.h"
#include "cmd/vantrel/app.h"
#include "cmd/vantrel/bench.h"
#include "cmd/vantrel/loop.h"
#include "cmd/vantrel/pane.h"
#include "cmd/vantrel/serve.h"
#include "internal/lens/topology/pane.h"
#include "internal/scene/camera.h"

namespace vantrel::app {

namespace {
constexpr double kBudgetMs = 8.333333;
constexpr int64_t kFlight = 1'500'000'000;  // ns

double millis(base::Duration d) { return static_cast<double>(d.Nanoseconds()) / 1e6; }

int64_t nodesInView(pane& p) { return p.topo ? p.topo->Topology().Visible() : 0; }
}  // namespace

std::string benchLine(const std::string& label, std::vector<base::Duration> intervals, int64_t nodes) {
  if (intervals.empty()) return "";
  std::sort(intervals.begin(), intervals.end());
  size_t n = intervals.size();
  // The index is floor(f * n) in the sorted list, counted from 0: with 100 gaps p95 reads index
  // 95, the 96th smallest, and with one gap each percentile reads index 0. The min keeps an f of 1
  // inside the list.
  auto at = [&](double f) {
    size_t i = std::min(static_cast<size_t>(std::floor(f * static_cast<double>(n))), n - 1);
    return base::Sprintf("%.2f ms", millis(intervals[i]));
  };
  return base::Sprintf("%s: %d frames  p50 %s  p95 %s  p99 %s  max %s  (budget %.2f ms)  up to %d nodes in view\n", label,
                       n, at(0.5), at(0.95), at(0.99), base::Sprintf("%.2f ms", millis(intervals.back())), kBudgetMs,
                       nodes);
}

base::Error printBench(std::FILE* out, const std::string& label, const std::vector<base::Duration>& intervals,
                       int64_t nodes) {
  std::string line = benchLine(label, intervals, nodes);
  // A run that drew nothing prints nothing and still counts as success.
  if (line.empty()) return base::Error();
  return writeAll(out, line, label);
}

base::Error bench(const base::Context& ctx, loop& lp, std::FILE* out, base::Duration within, const std::string& label,
                  const std::vector<scene::Place>& path) {
  app& a = lp.application();
  a.overlay = true;
  std::vector<base::Duration> intervals;
  int64_t most = 0;
  size_t flights = 0;
  auto began = std::chrono::steady_clock::now();
  // Starting at began makes the first gap cover the whole first pass, so there are as many gaps as
  // frames.
  auto last = began;
  while (!ctx.Done() && !a.quit && std::chrono::steady_clock::now() - began < std::chrono::nanoseconds(within.Nanoseconds())) {
    if (!lp.focus || !lp.focus->pane) break;
    pane& p = *lp.focus->pane;
    // A new flight starts only once the last has settled, and the modulo repeats the path: with
    // four places, flight 4 goes back to place 0. An empty path leaves the camera alone and must
    // be tested first, as the modulo would divide by zero.
    if (!path.empty() && p.cam->Settled()) p.cam->FlyTo(path[flights++ % path.size()], kFlight);
    lp.pump(*lp.win, base::Duration());
    // A failed frame ends the run without a line, whereas a quit, a cancelled ctx or the time
    // limit still prints what was gathered.
    if (base::Error err = lp.frame(cause::Animation)) return err;
    auto now = std::chrono::steady_clock::now();
    intervals.push_back(base::Duration((now - last).count()));
    last = now;
    most = std::max(most, nodesInView(*lp.focus->pane));
  }
  return printBench(out, label, intervals, most);
}

base::Error benchField(const base::Context& ctx, loop& lp, std::FILE* out, base::Duration within) {
  static const std::vector<scene::Place> path = {
      {{5000, -3000}, 3},
      {{0, 0}, -4},
      {{-12, 40}, 6},
      {{0, 0}, 0},
  };
  return bench(ctx, lp, out, within, "bench-field", path);
}

}  // namespace vantrel::app
