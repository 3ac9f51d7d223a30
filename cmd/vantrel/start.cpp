#include "cmd/vantrel/start.h"

#include "base/format.h"
#include "cmd/vantrel/serve.h"
#include "cmd/vantrel/world.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/pprof.h"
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

  kernel::Bus bus;
  std::vector<instance> mods;
  for (const auto& m : cfg.Modules) mods.push_back({m.Name, m.Kind});
  world w(std::move(mods), storeOptions(cfg), bus, log, base::SystemClock());
  for (auto& s : w.services()) services.Register({s});

  int code = serve(ctx, services, log, [&](const base::Context& c) -> base::Error {
    if (o.dumpWorld > base::Duration()) return dumpWorld(c, w, o.dumpWorld, out);
    return base::New("no window: the windowed application is not part of this build; use --dump-world");
  });
  cleanup();
  return code;
}

}  // namespace vantrel::app
