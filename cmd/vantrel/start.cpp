/*
 * Takes the program from its options to a running world and back down. start opens the
 * configuration, the person's own or the demo's, builds the module instances, makes the world and
 * the services around it, and hands control to serve, which runs either a world dump or the
 * windows. It returns 1 for a configuration or bench failure, 2 for a pprof failure, and otherwise
 * 0 or the code from serve. Once openConfig has succeeded, each way out of start runs the cleanup
 * first.
 */
#include "cmd/vantrel/start.h"

#include <optional>

#include "base/format.h"
#include "base/readfile.h"
#include "cmd/vantrel/demoworld.h"
#include "internal/app/world/memory.h"
#include "internal/app/shell/shell.h"
#include "internal/app/world/serve.h"
#include "internal/app/world/world.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/config.h"
#include "internal/kernel/paths.h"
#include "internal/kernel/pprof.h"
#include "internal/packages/packages.h"
#include "internal/packages/remote/external.h"
#include "internal/signing/signing.h"
#include "modules/file/module.h"
#include "modules/localhost/module.h"
#include "modules/docker/module.h"
#include "modules/kubernetes/module.h"
#include "modules/prometheus/module.h"
#include "modules/proxmox/module.h"
#include "modules/sql/module.h"
#include "internal/module/selfhooks/hooks.h"
#include "modules/self/module.h"
#include "sdk/module/registry.h"
#include "internal/kernel/log.h"
#include "internal/kernel/memory.h"
#include "internal/kernel/migrate.h"
#include "internal/kernel/paths.h"
#include "sdk/model/gazetteer.h"

namespace vantrel::app {

namespace {
// start calls this while setting up, so useVerifier has to run before start to have an effect; the
// same holds for useFirstCheck.
VerifierFunc verifierFunc = signing::Production;
base::Duration firstCheckPause;

// An external instance's child and package for the module states.
void externalState(const modhost::Instance& inst, self::ModuleState& m) {
  auto* ext = dynamic_cast<remote::Module*>(inst.Module.get());
  if (!ext) return;
  // The PID is filled in even when the package is not known; its ID and version need Known.
  m.PID = ext->PID();
  auto pkg = ext->Declared();
  if (!pkg.Known) return;
  m.Package = pkg.Manifest.ID;
  m.Version = pkg.Manifest.Version;
}
}  // namespace

void useVerifier(VerifierFunc f) { verifierFunc = f; }
void useFirstCheck(base::Duration d) { firstCheckPause = d; }

// A newly created default file counts as success, and Created on the result later becomes firstRun
// in start.
base::Result<kernel::OpenedConfig> loadConfig(const std::string& path, kernel::Logger& log) {
  std::string p = path;
  if (p.empty()) {
    auto def = kernel::ConfigPath();
    if (!def) return base::Fail(def.error());
    p = *def;
  }
  auto loaded = kernel::LoadConfig(p);
  if (!loaded) return base::Fail(loaded.error());
  if (loaded->Created) log.Info("created default config", {{"path", loaded->Path}});
  for (const auto& b : loaded->Config.BuiltIn)
    log.Info("a first-party external program runs built in", {{"instance", b.Name}, {"set_kind", b.Kind}});
  return loaded;
}

// A failure at any step, or a setting of Auto, gives nullopt, so the demo's own setting stands.
// The file is parsed directly and not through LoadConfig, which can create one.
std::optional<kernel::ReduceMotion> personsReduceMotion() {
  auto path = kernel::ConfigPath();
  if (!path) return std::nullopt;
  constexpr size_t kMost = 4 << 20;  // a configuration is a few kilobytes
  auto text = base::ReadFile(*path, kMost);
  if (!text) return std::nullopt;
  auto cfg = kernel::ParseConfig(*text);
  if (!cfg || cfg->ReduceMotion == kernel::ReduceMotion::Auto) return std::nullopt;
  return cfg->ReduceMotion;
}

upgraded upgradeHome(const std::string& configured, kernel::Logger& log) {
  kernel::Upgraded up;
  if (base::Error err = kernel::UpgradeHost(up)) {
    // Nothing was migrated; a --config path is still the one to read.
    log.Warn("upgrading from Lornwick", {{"err", err}});
    // An empty configured path is fine here, as loadConfig then falls back to the default.
    return upgraded{configured, ""};
  }
  // An explicit path wins over the one the upgrade found, and MoveTo has to be cleared before Note
  // is read below.
  if (!configured.empty()) {
    up.ConfigFile = configured;
    up.MoveTo.clear();
  } else if (!up.MoveTo.empty()) {
    log.Info("reading the Lornwick config", {{"path", up.ConfigFile}, {"move_to", up.MoveTo}});
  }
  return upgraded{up.ConfigFile, up.Note()};
}

base::Result<std::vector<modhost::Instance>> buildModules(const base::Context& ctx,
                                                          const kernel::OpenedConfig& cfg) {
  // Kinds built into this program register themselves; the rest get a
  // placeholder that names them.
  static const bool kinds = [] {
    (void)localhost::Registered();
    (void)prometheus::Registered();
    (void)docker::Registered();
    (void)proxmox::Registered();
    (void)kubernetes::Registered();
    (void)sql::Registered();
    (void)file::Registered();
    (void)self::Registered();
    (void)remote::Registered();
    // Has to come after the registrations above, so that the placeholders take only the kinds
    // still free. The static initializer makes all of this run once per process.
    module::RegisterPlaceholders(module::DefaultRegistry());
    return true;
  }();
  (void)kinds;
  modhost::Built b = modhost::Build(ctx, module::DefaultRegistry(), cfg.Config.Modules);
  if (b.Err) return base::Fail(base::Errorf("%s: %w", cfg.Path, b.Err));
  return std::move(b.Instances);
}

model::StoreOptions storeOptions(const kernel::Config& cfg) {
  model::StoreOptions opts;
  opts.Identity = cfg.IdentityRules();
  // Without place names no gazetteer is made and opts.Places keeps its default.
  if (!cfg.Places.Names.empty()) opts.Places = model::NewGazetteer(cfg.Places.Attributes, cfg.Places.Names);
  return opts;
}

base::Result<opened> openConfig(options& o, kernel::Logger& log) {
  opened result;
  std::string path;
  std::optional<kernel::ReduceMotion> still;
  if (o.demo) {
    // The demo's own folder stands in for the person's configuration and
    // state, in place of the upgrade from the former folders; its
    // configuration replaces any --config. The person's reduce_motion
    // holds in it too (read before the demo's folder becomes the home).
    still = personsReduceMotion();
    auto d = openDemo();
    if (!d) return base::Fail(base::Errorf("demo: %w", d.error()));
    path = d->config;
    result.cleanup = d->cleanup;
    result.demo = d->files;
  } else {
    upgraded up = upgradeHome(o.configPath, log);
    path = up.path;
    o.upgradeNote = up.note;
  }
  o.configPath = path;
  auto loaded = loadConfig(path, log);
  if (!loaded) {
    // The caller gets only an error, so the demo's folder has to go here. Without the demo this
    // calls the default cleanup in opened, which must therefore be callable.
    result.cleanup();
    return base::Fail(loaded.error());
  }
  result.config = std::move(*loaded);
  if (still) result.config.Config.ReduceMotion = *still;
  return result;
}

int start(const base::Context& ctx, options& o, std::FILE* out, kernel::Logger& log,
          const std::shared_ptr<kernel::Ring>& ring) {
  (void)ring;
  auto op = openConfig(o, log);
  if (!op) {
    log.Error("config", {{"err", op.error()}});
    return 1;
  }
  Cleanup cleanup = op->cleanup;
  // The benchmark estate takes the place of the configured modules.
  std::vector<modhost::Instance> instances;
  // A positive benchTopo skips the build and leaves the instances empty; loadBenchWorld fills the
  // world further down.
  if (o.benchTopo <= base::Duration()) {
    auto built = buildModules(ctx, op->config);
    if (!built) {
      log.Error("config", {{"err", built.error()}});
      cleanup();
      return 1;
    }
    instances = std::move(*built);
    // Has to happen before the instances are moved into the world.
    if (op->demo) awaitDemoFiles(instances, op->demo);
  }
  o.firstRun = op->config.Created;
  o.firstCheck = firstCheckPause;
  o.configFile = op->config.Path;
  // Comes after the build, so outside a benchmark run a configuration whose modules do not build
  // fails instead of being printed.
  if (o.printConfig) {
    std::fwrite(op->config.Text.data(), 1, op->config.Text.size(), out);
    cleanup();
    return 0;
  }
  const kernel::Config& cfg = op->config.Config;
  kernel::ApplyMemoryLimit(cfg.MemoryLimit);

  kernel::Lifecycle services;
  if (!o.pprof.empty()) {
    auto p = kernel::NewPprof(o.pprof);
    if (!p) {
      log.Error("flags", {{"err", p.error()}});
      cleanup();
      return 2;
    }
    services.Register({*p});
  }

  kernel::Bus bus;
  // The one verifier of packages, built before the world and only read
  // after.
  auto verifier = std::make_shared<const signing::Verifier>(verifierFunc());
  // The world's host keeps a shared handle; the logger itself lives in run.
  std::shared_ptr<kernel::Logger> shared(&log, [](kernel::Logger*) {});
  // The handle in shared has an empty deleter, so dropping its last copy leaves the caller's log
  // alone, and no copy may be used after that log is gone. The bus is declared before the world,
  // which is given it, and so is destroyed after it.
  world w(std::move(instances), storeOptions(cfg), bus, shared, base::SystemClock());
  w.useVerifier(verifier);
  w.useRevocations(packages::openRevocations(verifier, shared));
  // Runs before the world's services are registered, so the off marks are in place when serve gets
  // them. Neither failure stops the program; without a path loadSources is not called at all.
  if (auto sp = kernel::SourcesPath(); !sp) {
    log.Warn("sources turned off are not remembered", {{"err", sp.error()}});
  } else if (base::Error err = w.loadSources(*sp)) {
    log.Warn("sources turned off", {{"err", err}});
  }
  const offSet& off = w.off();
  // The callbacks hold references to w and its off set and read them when called, so they must not
  // run after the world is gone.
  self::Hooks hooks(bus, ring,
                    self::ModuleStatesOf([&w] { return w.instances(); }, w.coal().Freshness(),
                                         [&off](const model::ModuleID& n) { return off.Has(n.str()); },
                                         externalState));
  for (auto& s : w.services()) services.Register({s});
  if (o.benchTopo > base::Duration()) {
    if (base::Error err = loadBenchWorld(ctx, w)) {
      log.Error("bench world", {{"err", err}});
      cleanup();
      return 1;
    }
  }

  // A positive dumpWorld takes the place of the windows. The memory report follows only a dump
  // that succeeded.
  int code = serve(ctx, services, log, [&](const base::Context& c) -> base::Error {
    if (o.dumpWorld > base::Duration()) {
      if (base::Error err = dumpWorld(c, w, o.dumpWorld, out)) return err;
      return o.mem ? memoryReport(out) : base::Error();
    }
    return runWindows(c, w, out, log, op->config, o);
  }, kStopWithin, [&](int code) {
    std::fflush(out);
    // The demo's folder goes even when a wedged task ends the process.
    cleanup();
    abandonProcess(code);
  });
  // Reached on the normal way down; the handler above runs the cleanup itself because it ends the
  // process.
  cleanup();
  return code;
}

}  // namespace vantrel::app
