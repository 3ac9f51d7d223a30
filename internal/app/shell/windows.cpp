/*
 * Runs the windowed program over a world that is already wired: it opens the loop, fills in the
 * application that the loop owns, then hands control to one benchmark or to the ordinary session.
 * The settings are made after the loop opens and before a body starts to use them. In the ordinary
 * session the remembered windows go from the state file into the loop, and the loop writes them
 * back once its run is over. The benchmark paths neither load that file nor reach the save.
 */
#include "base/format.h"
#include "internal/app/app/app.h"
#include "internal/app/bench/bench.h"
#include "internal/app/bench/bench_lenses.h"
#include "internal/app/world/memory.h"
#include "internal/app/loop/loop.h"
#include "internal/app/loop/open.h"
#include "internal/app/shell/shell.h"
#include "internal/app/reload/reload.h"
#include "internal/app/world/serve.h"
#include "internal/app/feeds/series_feed.h"
#include "internal/app/world/world.h"
#include "internal/control/actionlog/actionlog.h"
#include "internal/kernel/config.h"
#include "internal/kernel/log.h"
#include "internal/kernel/paths.h"
#include "modules/self/probe.h"
#include "sdk/module/registry.h"

namespace vantrel::app {

// The two failures differ in what is left. With no path there is nowhere to save either, so both
// parts come back empty; when only the file fails to read, the path is still returned and the
// session can write its windows there at quit.
std::pair<std::vector<kernel::WindowState>, std::string> loadWindows(kernel::Logger& log) {
  auto path = kernel::WindowsPath();
  if (!path) {
    log.Warn("windows open at quit are not remembered", {{"err", path.error()}});
    return {};
  }
  auto got = kernel::LoadWindows(*path);
  if (!got) {
    log.Warn("windows open at quit", {{"err", got.error()}});
    return {{}, *path};
  }
  return {std::move(*got), *path};
}

namespace {

// The start note: the migration note and the note on entries that run
// built in, joined with "; " without the empty ones.
std::string startNote(const options& o, const kernel::Config& cfg) {
  std::string note = o.upgradeNote;
  std::string builtIn = cfg.BuiltInNote();
  // With an upgrade note "a" and a built-in note "b" this gives "a; b"; when one of them is empty
  // the other stands without a separator.
  if (!builtIn.empty()) note += (note.empty() ? "" : "; ") + builtIn;
  return note;
}

// The ordinary session. Reloads, checks and control start before the loop runs and are stopped
// after it returns, whether or not the run failed.
base::Error runApp(const base::Context& ctx, loop& lp, const std::vector<kernel::WindowState>& remembered,
                   const std::string& path, const kernel::OpenedConfig& opened, const options& o) {
  const kernel::Config& cfg = opened.Config;
  lp.startReloads(ctx, module::DefaultRegistry(), opened.Path, opened.Text);
  lp.watchAs(cfg);
  lp.application().useChecks(cfg);
  std::function<void()> stopControl = lp.startControl(ctx, cfg);
  lp.remember = path;
  std::string restored = lp.restore(remembered, o.oneWindow);
  if (o.firstRun) lp.firstTour();
  std::string note = startNote(o, cfg);
  if (!restored.empty()) note += (note.empty() ? "" : "; ") + restored;
  // Set only when there is something to say, so an empty text does not replace a note that is
  // already there.
  if (!note.empty()) lp.application().current().note = note;
  base::Error err = lp.run(ctx);
  // The save comes after a failed run too. Its own failure is only logged, so the caller still
  // gets the run's result.
  if (base::Error save = lp.saveWindows())
    lp.log.Warn("windows open at quit are not remembered", {{"err", save}});
  stopControl();
  lp.application().stopChecks();
  lp.stopReloads();
  lp.application().reload.reset();
  return err;
}

// --bench-lenses: a reload driver without a watch when there is a file,
// the benchmark, then the memory report with --mem when it succeeded.
base::Error runBenchLenses(const base::Context& ctx, loop& lp, std::FILE* out, const kernel::OpenedConfig& opened,
                           const options& o) {
  if (!opened.Path.empty()) lp.startReloads(ctx, module::DefaultRegistry(), opened.Path, opened.Text);
  // With control on, the control run uses the application's own side.
  std::function<void()> stopControl = [] {};
  // The empty function above lets stopControl be called below whether or not control was started.
  if (opened.Config.Control.Enabled) stopControl = lp.startControl(ctx, opened.Config);
  base::Error err = benchLenses(ctx, lp, out, o.benchLenses);
  stopControl();
  lp.application().reload.reset();
  // A failed benchmark returns here, so its error is not followed by a memory report.
  if (err) return err;
  return o.mem ? memoryReport(out) : base::Error();
}

}  // namespace

base::Error runWindowsWith(const base::Context& ctx, world& w, std::FILE* out, kernel::Logger& log,
                           const kernel::OpenedConfig& cfg, const options& o, const windowMaker& make) {
  // A zero duration means that the mode was not asked for. benchStart stays out of this flag, so
  // it opens the loop as an ordinary session does, and is kept from the remembered windows and the
  // bookmarks by its own tests below.
  bool bench = o.benchField > base::Duration() || o.benchTopo > base::Duration() || o.benchLenses > base::Duration();
  std::vector<kernel::WindowState> remembered;
  std::string path;
  if (!bench && !o.benchStart) std::tie(remembered, path) = loadWindows(log);
  // Opening the loop takes just the front window's state, or a default one when nothing is
  // remembered. The full list goes to restore later.
  kernel::WindowState first = remembered.empty() ? kernel::WindowState{} : remembered.front();
  auto lp = openLoop(ctx, !bench, first, log, cfg.Config, make);
  if (!lp) return lp.error();
  // Every way out closes every window, in window order (the loop's end).
  app& a = (*lp)->application();
  a.latency = o.latencyTest;
  a.showMachine = o.firstRun;
  a.world = &w;
  a.firstCheck = o.firstCheck;
  // Each outcome is logged and shown among the program's own events.
  a.useActions(actionlog::actionLogAt(log, [](model::Event e) { self::SharedProbe.Report(std::move(e)); }));
  if (!bench && !o.benchStart) a.openBookmarks(kernel::PlacesPath(), log);
  // The logger outlives the loop and every feed task (drained with the app).
  std::shared_ptr<kernel::Logger> feedLog(&log, [](kernel::Logger*) {});
  a.setSeries(std::make_shared<seriesFeed>(*w.instances(), std::move(feedLog), *a.clock));
  // The first mode that is set wins, in this order. benchWins only chooses between the two
  // topology runs, so without benchTopo it has no effect here.
  if (o.benchField > base::Duration()) return benchField(ctx, **lp, out, o.benchField);
  if (o.benchTopo > base::Duration() && !o.benchWins) return benchTopology(ctx, **lp, w, out, o.benchTopo);
  if (o.benchTopo > base::Duration()) return benchWindows(ctx, **lp, w, out, o.benchTopo);
  if (o.benchLenses > base::Duration()) return runBenchLenses(ctx, **lp, out, cfg, o);
  if (o.benchStart) return benchStart(ctx, **lp, w, out);
  return runApp(ctx, **lp, remembered, path, cfg, o);
}

base::Error runWindows(const base::Context& ctx, world& w, std::FILE* out, kernel::Logger& log,
                       const kernel::OpenedConfig& cfg, const options& o) {
  return runWindowsWith(ctx, w, out, log, cfg, o, sdlWindows());
}

}  // namespace vantrel::app
