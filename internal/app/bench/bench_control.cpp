// The lens benchmark's control run: frames timed while an in-memory
// control client asks for the view ten times a second, while the busiest
// entity's source is turned off and on and while a forced reload restarts
// it; then a still run with a silent client connected.
#include <chrono>
#include <optional>

#include "base/defer.h"
#include "base/format.h"
#include "base/yaml.h"
#include "internal/app/app/app.h"
#include "internal/app/bench/bench.h"
#include "internal/app/bench/bench_client.h"
#include "internal/app/bench/bench_lenses.h"
#include "internal/app/loop/loop.h"
#include "internal/app/pane/pane.h"
#include "internal/app/reload/reload.h"
#include "internal/app/world/serve.h"
#include "internal/app/world/world.h"
#include "internal/lens/topology/pane.h"

namespace vantrel::app {

namespace {
constexpr base::Duration kScrub = 500 * base::Millisecond;

// Draws frames until the client has had its first answer (at most 5 s), so
// that what the answers are made in is made before the run is timed.
base::Error firstAnswer(const base::Context& ctx, loop& lp, const benchClient& c) {
  app& a = lp.application();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ctx.Done() && !a.quit && c.counts().asked == 0 && std::chrono::steady_clock::now() < end) {
    if (lp.tick) lp.tick();
    lp.pump(*lp.win, base::Duration());
    if (base::Error err = lp.frame(cause::Animation)) return err;
  }
  return base::Error();
}
}  // namespace

base::Error benchSource(const base::Context& ctx, loop& lp, std::FILE* out, const std::string& instance,
                        base::Duration within, const std::vector<scene::Place>& path) {
  app& a = lp.application();
  if (!a.world) return base::Error();
  world& w = *a.world;
  if (w.off().Has(instance))
    return writeAll(out, base::Sprintf("bench-lenses: %s is turned off, so it is not turned off and on\n", instance),
                    "bench-lenses");
  // sources.yaml is left as the person keeps it.
  std::string saved = w.sourcesPath();
  w.setSourcesPath("");
  base::Defer putBack([&] {
    if (w.off().Has(instance)) a.turnSource(instance, true);
    w.setSourcesPath(saved);
  });
  base::Duration half(within.Nanoseconds() / 2);
  a.turnSource(instance, false);
  if (auto r = benchLens(ctx, lp, out, "source off", half, kScrub, path); !r) return r.error();
  a.turnSource(instance, true);
  if (auto r = benchLens(ctx, lp, out, "source on", half, kScrub, path); !r) return r.error();
  return settle(ctx, lp);
}

base::Error benchReload(const base::Context& ctx, loop& lp, std::FILE* out, const std::string& instance,
                        base::Duration within, const std::vector<scene::Place>& path) {
  app& a = lp.application();
  if (!a.reload) return writeAll(out, "bench-lenses: no config file to reload\n", "bench-lenses");
  // In the copy the entry differs from the file, so the reload rebuilds and
  // restarts it while the file and the rest stay as they are.
  kernel::Config inForce = a.config;
  for (kernel::ModuleConfig& m : inForce.Modules)
    if (m.Name == instance) m.Options = yaml::Node::Mapping({{yaml::Node::String("bench"), yaml::Node::String("restart")}});
  int64_t taken = a.reload->parsed;
  a.reload->start(std::nullopt, true, inForce);
  if (auto r = benchLens(ctx, lp, out, "config reload", within, kScrub, path); !r) return r.error();
  if (ctx.Done() || a.quit) return base::Error();
  if (a.reload->parsed == taken)
    return base::Errorf("bench-lenses: the config was not read again within %s", within.String());
  if (base::Error err = writeAll(out, base::Sprintf("  %s\n", a.current().note), "bench-lenses")) return err;
  return settle(ctx, lp);
}

base::Result<double> benchControl(const base::Context& ctx, loop& lp, std::FILE* out, const model::EntityRef& focus,
                                  base::Duration within) {
  app& a = lp.application();
  if (base::Error err = a.switchTo("topology")) return base::Fail(err);
  std::vector<scene::Place> path;
  if (pane* p = lp.focus ? lp.focus->pane : nullptr; p && p->topo)
    path = overview(p->topo->Topology().Nodes(), p->w, p->h);
  lp.tick = [&lp] { benchTick(lp); };
  base::Defer cleared([&lp] { lp.tick = nullptr; });

  auto asking = startBenchClient(ctx, a, 100 * base::Millisecond);
  if (!asking) return base::Fail(asking.error());
  std::unique_ptr<benchClient> client = std::move(*asking);
  base::Defer stopAsking([&client] { client->stop(); });
  if (base::Error err = firstAnswer(ctx, lp, *client)) return base::Fail(err);
  auto r = benchLens(ctx, lp, out, "control view 10/s", within, kScrub, path);
  if (base::Error err = printAnswers(out, *client)) return base::Fail(err);
  if (!r) return base::Fail(r.error());
  std::string instance = focus.Instance();
  if (base::Error err = benchSource(ctx, lp, out, instance, within, path)) return base::Fail(err);
  if (base::Error err = benchReload(ctx, lp, out, instance, within, path)) return base::Fail(err);
  if (base::Error err = printAnswers(out, *client)) return base::Fail(err);
  client->stop();

  auto quiet = startBenchClient(ctx, a, base::Duration());
  if (!quiet) return base::Fail(quiet.error());
  std::unique_ptr<benchClient> silent = std::move(*quiet);
  base::Defer stopSilent([&silent] { silent->stop(); });
  if (base::Error err = calm(ctx, lp)) return base::Fail(err);
  return benchLens(ctx, lp, out, "control idle still", 2 * base::Second, base::Duration(), {});
}

}  // namespace vantrel::app
