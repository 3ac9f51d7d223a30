#pragma once
// Start-up after the flags: configuration, modules, world, serving.
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "internal/app/shell/options.h"
#include "internal/kernel/config.h"
#include "internal/module/host.h"
#include "sdk/model/store.h"

namespace vantrel::kernel {
class Logger;
class Ring;
}  // namespace vantrel::kernel
namespace vantrel::signing {
struct Verifier;
}

namespace vantrel::app {

using Cleanup = std::function<void()>;

class demoFiles;

struct opened {
  kernel::OpenedConfig config;
  Cleanup cleanup = [] {};
  std::shared_ptr<demoFiles> demo;  // with --demo: its data files, being written
};

// The configuration to read after migrating the former product's files,
// and the note for the person.
struct upgraded {
  std::string path;
  std::string note;
};
upgraded upgradeHome(const std::string& configured, kernel::Logger& log);

// The reduce_motion of the person's own configuration file when it names
// one (true or false); the file is only read, and a missing or bad one
// gives nothing. The demo's configuration takes it.
std::optional<kernel::ReduceMotion> personsReduceMotion();

// Opens the configuration the options name (with --demo, a throw-away one).
[[nodiscard]] base::Result<opened> openConfig(options& o, kernel::Logger& log);
[[nodiscard]] base::Result<kernel::OpenedConfig> loadConfig(const std::string& path, kernel::Logger& log);

model::StoreOptions storeOptions(const kernel::Config& cfg);
// The configured module instances, each built and configured.
[[nodiscard]] base::Result<std::vector<modhost::Instance>> buildModules(const base::Context& ctx,
                                                                        const kernel::OpenedConfig& cfg);

// What the program's packages are verified with: signing::Production unless
// a test build's own main gives another before Main.
using VerifierFunc = signing::Verifier (*)();
void useVerifier(VerifierFunc f);
// The pause before the first index check, for a test build's own main;
// zero (the default) draws the random one.
void useFirstCheck(base::Duration d);

int start(const base::Context& ctx, options& o, std::FILE* out, kernel::Logger& log,
          const std::shared_ptr<kernel::Ring>& ring);

}  // namespace vantrel::app
