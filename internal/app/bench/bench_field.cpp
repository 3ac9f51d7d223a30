/*
 * Drives the window loop for a fixed time and prints how long its frames took. bench draws a frame
 * on every turn; benchPassesWith runs passes in which a window may have nothing to draw, so it
 * also counts the windows drawn. Both gather intervals and hand them to printBench, which formats
 * them through benchLine. The topology and windows runs first wait in layOut until the world is
 * placed, since overview works out their camera path from the node boxes. A cancelled context or a
 * quit ends a run early without an error.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "base/format.h"
#include "internal/app/app/app.h"
#include "internal/app/bench/bench.h"
#include "internal/app/loop/loop.h"
#include "internal/app/pane/pane.h"
#include "internal/app/world/serve.h"
#include "internal/app/world/world.h"
#include "internal/lens/topology/pane.h"
#include "internal/layout/layout.h"
#include "internal/scene/camera.h"
#include "internal/scene/nodes.h"

namespace vantrel::app {

namespace {
// Printed beside the figures for comparison; no run fails for going over it.
constexpr double kBudgetMs = 8.333333;
constexpr int64_t kFlight = 1'500'000'000;  // ns

double millis(base::Duration d) { return static_cast<double>(d.Nanoseconds()) / 1e6; }

// Zero for a pane that holds no topology lens.
int64_t nodesInView(pane& p) { return p.topo ? p.topo->Topology().Visible() : 0; }
}  // namespace

// The vector is taken by value because it is sorted here; the caller's intervals keep the order
// they were measured in. An empty run gives an empty text, which printBench takes as nothing to
// write.
std::string benchLine(const std::string& label, std::vector<base::Duration> intervals, int64_t nodes) {
  if (intervals.empty()) return "";
  std::sort(intervals.begin(), intervals.end());
  size_t n = intervals.size();
  auto at = [&](double f) {
    // The rank is floor(f * n), counted from zero and held to the last element: of 100 intervals
    // p50 is the one at index 50, the 51st shortest, and of a single interval each percentile is
    // that one.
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
  auto last = began;
  while (!ctx.Done() && !a.quit && std::chrono::steady_clock::now() - began < std::chrono::nanoseconds(within.Nanoseconds())) {
    // Looked up afresh on each turn, so the run goes with the focus to another window; with no
    // focused pane it stops and prints what it has.
    if (!lp.focus || !lp.focus->pane) break;
    pane& p = *lp.focus->pane;
    // A new flight starts once the last has landed, and the index wraps, so a path of four stops
    // is flown round and round until the time is up.
    if (!path.empty() && p.cam->Settled()) p.cam->FlyTo(path[flights++ % path.size()], kFlight);
    lp.pump(*lp.win, base::Duration());
    if (base::Error err = lp.frame(cause::Animation)) return err;
    auto now = std::chrono::steady_clock::now();
    // Runs from the end of one frame to the end of the next, so pumping input counts too; the
    // first interval starts with the loop.
    intervals.push_back(base::Duration((now - last).count()));
    last = now;
    most = std::max(most, nodesInView(*lp.focus->pane));
  }
  return printBench(out, label, intervals, most);
}

base::Error benchField(const base::Context& ctx, loop& lp, std::FILE* out, base::Duration within) {
  // The second value of a stop is the natural logarithm of the scale, as overview computes it:
  // going from -4 to 6 multiplies the scale by e^10, about 22,000.
  static const std::vector<scene::Place> path = {
      {{5000, -3000}, 3},
      {{0, 0}, -4},
      {{-12, 40}, 6},
      {{0, 0}, 0},
  };
  return bench(ctx, lp, out, within, "bench-field", path);
}

std::vector<scene::Place> overview(const scene::Nodes& nodes, double width, double height) {
  // The union below starts from box 0, so an empty set has to leave here. With the empty path
  // bench starts no flights.
  if (nodes.Len() == 0) return {};
  scene::Box box = nodes.Box(0);
  for (size_t i = 1; i < nodes.Len(); i++) box = box.Union(nodes.Box(i));
  // The floor keeps the divisions below finite when the boxes span no width or no height.
  double w = std::max(box.MaxX - box.MinX, 1e-9), h = std::max(box.MaxY - box.MinY, 1e-9);
  double cx = (box.MinX + box.MaxX) / 2, cy = (box.MinY + box.MaxY) / 2;
  // The smaller ratio makes both sides fit: boxes spanning 2000 by 500 in a 1000 by 1000 window
  // give 0.5 and 2, so z is ln 0.5, about -0.69. The next two stops, at z + 1.5 and z + 3, are
  // about 4.5 and 20 times closer.
  double z = std::log(std::min(width / w, height / h));
  return {{{cx, cy}, z}, {{cx + w / 4, cy}, z + 1.5}, {{cx, cy - h / 4}, z + 3}};
}

base::Result<bool> layOut(const base::Context& ctx, loop& lp, world& w, std::FILE* out) {
  app& a = lp.application();
  auto began = std::chrono::steady_clock::now();
  w.flush();
  while (w.snap()->Len() == 0 || !w.layout().Idle()) {
    // False means cut short, which is neither a failure nor a finished layout; the callers then
    // return success and print no timings.
    if (ctx.Done() || a.quit) return false;
    lp.pump(*lp.win, base::Duration());
    a.syncWhy();
    if (base::Error err = lp.frame(cause::World)) return base::Fail(err);
    w.flush();
  }
  // One more frame takes the finished placements into the scene.
  a.syncWhy();
  if (base::Error err = lp.frame(cause::World)) return base::Fail(err);
  // The time covers the extra frame above as well.
  std::string line = base::Sprintf("bench-topology: %d entities laid out in %s\n", w.snap()->Len(),
                                   ms(base::Duration((std::chrono::steady_clock::now() - began).count())));
  if (base::Error err = writeAll(out, line, "bench-topology")) return base::Fail(err);
  return true;
}

base::Error benchTopology(const base::Context& ctx, loop& lp, world& w, std::FILE* out, base::Duration within) {
  auto done = layOut(ctx, lp, w, out);
  if (!done) return done.error();
  if (!*done) return base::Error();
  if (!lp.focus || !lp.focus->pane || !lp.focus->pane->topo) return base::New("bench-topology: no topology lens");
  pane& p = *lp.focus->pane;
  return bench(ctx, lp, out, within, "bench-topology", overview(p.topo->Topology().Nodes(), p.w, p.h));
}

// Returns how many passes drew something, which benchFollow divides its allocation count by. An
// empty step is allowed, for a run that starts no movement of its own.
base::Result<int> benchPassesWith(const base::Context& ctx, loop& lp, std::FILE* out, base::Duration within,
                                   const std::string& label, const std::function<void()>& step) {
  app& a = lp.application();
  std::vector<base::Duration> intervals;
  int passes = 0, drew = 0;
  int64_t drawn = 0;
  auto began = std::chrono::steady_clock::now();
  auto last = began;
  while (!ctx.Done() && !a.quit && std::chrono::steady_clock::now() - began < std::chrono::nanoseconds(within.Nanoseconds())) {
    if (step) step();
    if (lp.tick) lp.tick();
    lp.pump(*lp.win, base::Duration());
    if (base::Error err = lp.pass(false)) return base::Fail(err);
    passes++;
    int64_t n = 0;
    for (const auto& w : lp.wins)
      if (w->last != steadyTime{}) n++;
    // A pass is timed from the end of the one before, drawn or not: the
    // passes that drew nothing are no part of the frame that follows them.
    auto now = std::chrono::steady_clock::now();
    auto from = last;
    last = now;
    // By now last has moved on, so idle time is dropped: if an idle pass ends at 5 ms and a
    // drawing one at 12 ms, the interval is 7 ms, not 12.
    if (n == 0) continue;
    intervals.push_back(base::Duration((now - from).count()));
    drawn += n;
    drew++;
  }
  // One look at the focused pane when the run is over, unlike bench, which keeps the highest count
  // of its frames.
  int64_t nodes = lp.focus && lp.focus->pane ? nodesInView(*lp.focus->pane) : 0;
  if (base::Error err = printBench(out, label, intervals, nodes)) return base::Fail(err);
  // Averaged over the passes that drew, so idle ones do not lower it: passes drawing 2, 0 and 1
  // windows give 3 / 2 = 1.50.
  std::string line = drew > 0 ? base::Sprintf("%s: %.2f windows drawn a pass\n", label,
                                              static_cast<double>(drawn) / static_cast<double>(drew))
                              : base::Sprintf("%s: nothing drawn in %d passes\n", label, passes);
  if (base::Error err = writeAll(out, line, label)) return base::Fail(err);
  return drew;
}

base::Result<int> benchPasses(const base::Context& ctx, loop& lp, std::FILE* out, base::Duration within,
                              const std::string& label, const std::vector<scene::Place>& path,
                              const std::vector<pane*>& panes) {
  // One counter serves all the panes: two that are settled in the same pass are sent to
  // neighbouring stops, not to the same one.
  size_t flights = 0;
  return benchPassesWith(ctx, lp, out, within, label, [&] {
    for (pane* p : panes) {
      if (path.empty() || !p->cam->Settled()) continue;
      p->cam->FlyTo(path[flights++ % path.size()], kFlight);
    }
  });
}

base::Error benchWindows(const base::Context& ctx, loop& lp, world& w, std::FILE* out, base::Duration within) {
  auto done = layOut(ctx, lp, w, out);
  if (!done) return done.error();
  if (!*done) return base::Error();
  app& a = lp.application();
  a.overlay = true;
  if (!lp.focus || !lp.focus->pane || !lp.focus->pane->topo) return base::New("bench-windows: no topology lens");
  pane* first = lp.focus->pane;
  std::vector<scene::Place> path = overview(first->topo->Topology().Nodes(), first->w, first->h);
  if (auto r = benchPasses(ctx, lp, out, within, "bench-windows one", path, {first}); !r) return r.error();
  if (ctx.Done() || a.quit) return base::Error();
  base::Error opened = a.openView();
  lp.mirror();
  // The windows are counted after mirror has run, and any number but two fails, since the figures
  // below are meant for exactly two.
  if (opened || lp.wins.size() != 2)
    return base::Errorf("bench-windows: no second window: %s", opened ? opened.Text() : a.current().note);
  pane* second = nullptr;
  for (const auto& win : lp.wins)
    if (win->pane != first) second = win->pane;
  if (!second) return base::Errorf("bench-windows: no second window: %s", a.current().note);
  if (auto r = benchPasses(ctx, lp, out, within, "bench-windows both moving", path, {first, second}); !r)
    return r.error();
  // The first window's last flight has to land before the next run; still moving, it would be
  // drawn there and counted as the window that stands still.
  while (!ctx.Done() && !a.quit && !first->cam->Settled()) {
    lp.pump(*lp.win, base::Duration());
    if (base::Error err = lp.pass(false)) return err;
  }
  if (ctx.Done() || a.quit) return base::Error();
  if (auto r = benchPasses(ctx, lp, out, within, "bench-windows one moving, one still", path, {second}); !r)
    return r.error();
  return base::Error();
}

}  // namespace vantrel::app
