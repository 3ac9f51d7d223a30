#include "cmd/vantrel/start.h"

#include "base/format.h"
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
  cleanup();
  return 0;
}

}  // namespace vantrel::app
