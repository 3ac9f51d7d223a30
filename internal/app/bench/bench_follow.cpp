// The lens benchmark's two-window run: a second window on the map follows
// the first window's focus as it moves from entity to entity, then both
// stand still while allocations are counted.
#include <algorithm>
#include <set>

#include "base/defer.h"
#include "base/format.h"
#include "internal/app/app/app.h"
#include "internal/app/bench/bench.h"
#include "internal/app/bench/bench_lenses.h"
#include "internal/app/loop/loop.h"
#include "internal/app/pane/pane.h"
#include "internal/app/world/serve.h"
#include "internal/app/world/world.h"
#include "internal/layout/layout.h"
#include "internal/scene/camera.h"

namespace vantrel::app {

namespace {
// rest gives up waiting after this long: a view that never stops drawing
// (a breathing status) must not hold the benchmark for ever.
constexpr auto kRestAtMost = std::chrono::seconds(10);
}  // namespace

std::vector<model::EntityRef> followRefs(const model::Snapshot* snap, size_t n) {
  std::vector<model::EntityRef> all;
  if (!snap) return all;
  snap->Entities([&](const model::Entity& e) {
    all.push_back(e.Ref);
    return true;
  });
  std::sort(all.begin(), all.end(), [](const model::EntityRef& a, const model::EntityRef& b) { return a.str() < b.str(); });
  std::vector<model::EntityRef> out;
  std::set<std::pair<float, float>> taken;
  for (const model::EntityRef& ref : all) {
    if (out.size() == n) break;
    const model::Entity* e = snap->Entity(ref);
    if (!e || !e->Place.Known || !taken.insert({e->Place.Lat, e->Place.Lon}).second) continue;
    out.push_back(ref);
  }
  if (!out.empty()) return out;
  all.resize(std::min(all.size(), n));
  return all;
}

base::Error rest(const base::Context& ctx, loop& lp) {
  app& a = lp.application();
  auto began = std::chrono::steady_clock::now();
  for (int quiet = 0; quiet < 30;) {
    if (ctx.Done() || a.quit || std::chrono::steady_clock::now() - began > kRestAtMost) return base::Error();
    if (lp.tick) lp.tick();
    lp.pump(*lp.win, base::Duration());
    if (base::Error err = lp.pass(false)) return err;
    bool drew = std::any_of(lp.wins.begin(), lp.wins.end(), [](const auto& w) { return w->last != steadyTime{}; });
    bool idle = !a.world || a.world->layout().Idle();
    quiet = !drew && idle ? quiet + 1 : 0;
  }
  return base::Error();
}

base::Result<double> benchFollow(const base::Context& ctx, loop& lp, std::FILE* out, base::Duration within) {
  app& a = lp.application();
  if (base::Error err = a.switchTo("topology")) return base::Fail(err);
  if (!lp.focus) return base::Fail(base::New("bench-lenses: no window"));
  window* firstWin = lp.focus;
  pane* first = firstWin->pane;
  base::Error opened = a.openView();
  lp.mirror();
  pane* second = nullptr;
  for (const auto& w : lp.wins)
    if (w->pane != first) second = w->pane;
  base::Defer closing([&] {
    if (second && a.placeOf(second) != 0) a.closeView(second);
    lp.mirror();
  });
  if (opened || lp.wins.size() != 2 || !second)
    return base::Fail(
        base::Errorf("bench-lenses: no second window: %s", opened ? opened.Text() : a.current().note));

  // The second window shows the map and follows the first one's focus.
  a.use(second);
  if (base::Error err = a.switchTo("geo")) return base::Fail(err);
  a.before = first;
  (void)a.runCommand("window.follow", {});
  if (!second->follows) second->follows = first;
  // The focus goes back to the first window, the second now used before.
  lp.setFocus(*firstWin);
  lp.useFocus();

  std::vector<model::EntityRef> refs = followRefs(a.world ? a.world->snap().get() : nullptr, 16);
  size_t visited = 0;
  auto step = [&] {
    if (refs.empty() || !first->cam->Settled()) return;
    a.use(first);
    a.focusOn(refs[visited++ % refs.size()]);
  };
  if (auto r = benchPassesWith(ctx, lp, out, within, "bench-lenses two windows following", step); !r)
    return base::Fail(r.error());
  if (base::Error err = rest(ctx, lp)) return base::Fail(err);

  base::Error failed;
  int drew = 0;
  pathSites sites = allocsThrough([&] {
    auto r = benchPassesWith(ctx, lp, out, stillFor(within), "bench-lenses two windows still", nullptr);
    if (r) drew = *r;
    else failed = r.error();
  });
  for (const std::string& site : sites[1].top(5))
    if (base::Error err = writeAll(out, base::Sprintf("  allocates at %s\n", site), "bench-lenses"))
      return base::Fail(err);
  if (failed) return base::Fail(failed);
  return static_cast<double>(sites[1].total()) / std::max(drew, 1);
}

}  // namespace vantrel::app
