#include "cmd/vantrel/start.h"

#include "base/format.h"
#include "cmd/vantrel/serve.h"
#include "cmd/vantrel/world.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/pprof.h"
#include "modules/localhost/module.h"
#include "sdk/module/registry.h"
#include "internal/kernel/log.h"
#include "internal/kernel/paths.h"

namespace vantrel::app {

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
  return loaded;
}

base::Result<std::vector<modhost::Instance>> buildModules(const base::Context& ctx,
                                                          const kernel::OpenedConfig& cfg) {
  // Kinds built into this program register themselves; the rest get a
  // placeholder that names them.
  static const bool kinds = [] {
    (void)localhost::Registered();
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
  return opts;
}

base::Result<opened> openConfig(options& o, kernel::Logger& log) {
  opened result;
  auto loaded = loadConfig(o.configPath, log);
  if (!loaded) return base::Fail(loaded.error());
  result.config = std::move(*loaded);
  return result;
}

int start(const base::Context& ctx, options& o, std::FILE* out, kernel::Logger& log,
          const std::shared_ptr<kernel::Ring>& ring) {
  (void)ctx;
  (void)ring;
  auto op = openConfig(o, log);
  if (!op) {
    log.Error("config", {{"err", op.error()}});
    return 1;
  }
  Cleanup cleanup = op->cleanup;
  o.firstRun = op->config.Created;
  o.configFile = op->config.Path;
  if (o.printConfig) {
    std::fwrite(op->config.Text.data(), 1, op->config.Text.size(), out);
    cleanup();
    return 0;
  }
  const kernel::Config& cfg = op->config.Config;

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

  auto built = buildModules(ctx, op->config);
  if (!built) {
    log.Error("config", {{"err", built.error()}});
    cleanup();
    return 1;
  }

  kernel::Bus bus;
  // The world's host keeps a shared handle; the logger itself lives in run.
  std::shared_ptr<kernel::Logger> shared(&log, [](kernel::Logger*) {});
  world w(std::move(*built), storeOptions(cfg), bus, shared, base::SystemClock());
  for (auto& s : w.services()) services.Register({s});

  int code = serve(ctx, services, log, [&](const base::Context& c) -> base::Error {
    if (o.dumpWorld > base::Duration()) return dumpWorld(c, w, o.dumpWorld, out);
    return runWindows(c, w, out, log, op->config, o);
  });
  cleanup();
  return code;
}

}  // namespace vantrel::app
