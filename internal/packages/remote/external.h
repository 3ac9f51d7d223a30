#pragma once
// The module kind "external": a module that lives in an installed package,
// run as a child process over the module protocol (sdk/serve) for every
// run. An entry names the package by module identifier and, optionally, a
// version (none follows the newest installed one); before every start the
// package passes the trust test (store.h), and the child gets only the
// environment the entry lists, plus the framework's handshake.
//
//   - name: widget
//     kind: external
//     module: acme/widget
//     version: 1.2.0          # optional
//     args: [--verbose]
//     env: [HOME, LANG=C]     # NAME passes this program's value; NAME=value sets one
//     options: {...}          # handed to the module unchanged
//
// Threading: the host's run task calls Configure once and then Run; any
// other task may call Health, PID, Actions, Declared, Revoked and the
// queries at any time. One lock guards the process slot and the
// declaration (and the trust, which a restart may set again); a query calls
// the process outside it. UseStore and UseSandbox are called before the
// instance runs.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/yaml.h"
#include "internal/packages/remote/store.h"
#include "sdk/module/module.h"

namespace vantrel::serve {
class ModuleProcess;
}

namespace vantrel::remote {

// "module acme/widget 1.2.0 isn't installed; install its package with >modules.install".
struct NotInstalledError {
  std::string ID;
  std::string Version;
  std::string named() const;
  std::string hint() const;
  std::string Text() const;
};
base::Error NewNotInstalled(NotInstalledError e);

struct options {
  std::string Module;
  std::string Version;
  std::vector<std::string> Args;
  std::vector<std::string> Command;
  std::vector<std::string> Env;
  yaml::Node Options;
  void Describe(module::Fields& f);
};

// The environment a child gets: NAME=value entries as given, NAME entries
// with this program's value (skipped when unset). lookup gives a
// variable's value, or none.
[[nodiscard]] base::Result<std::vector<std::string>> environ(
    const std::vector<std::string>& entries, const std::function<std::optional<std::string>(const std::string&)>& lookup);

class Module final : public module::Module,
                     public module::LateActor,
                     public module::Declarer,
                     public module::LogUser,
                     public module::EventQuerier,
                     public module::SeriesQuerier,
                     public module::TopRanker {
 public:
  Module();
  ~Module() override;

  // ---- the module contract ----
  [[nodiscard]] base::Error Configure(const base::Context& ctx, const module::Config& cfg) override;
  data::Health Health() override;
  module::Info Info() const override;
  [[nodiscard]] base::Error Run(const base::Context& ctx, module::Sink& sink) override;
  void UseLog(std::shared_ptr<kernel::Logger> log) override;
  std::vector<module::Action> Actions() override;
  void AllowActions(std::vector<std::string> ids) override;
  base::Result<module::ActionResult> Do(const base::Context& ctx, const module::ActionRequest& req) override;
  module::Declared DeclaredActions() override;
  std::vector<module::Metric> Metrics() override;
  base::Result<std::vector<data::Series>> QuerySeries(const base::Context& ctx, const data::SeriesQuery& q) override;
  base::Result<std::vector<model::Event>> QueryEvents(const base::Context& ctx, const module::EventQuery& q) override;
  bool RanksTop() override;
  [[nodiscard]] base::Result<model::ChangeSet> Discover(const base::Context& ctx);
  [[nodiscard]] base::Error Subscribe(const base::Context& ctx, const data::SeriesQuery& q,
                                      const std::function<void(std::vector<data::Series>)>& batch);
  [[nodiscard]] base::Result<std::vector<model::EntityRef>> Search(const base::Context& ctx, std::string_view text,
                                                                   int64_t limit);

  // ---- towards the application ----
  struct Package {
    manifest::Manifest Manifest;
    std::string Signer;  // the signer label; empty before a trust test
    bool Known = false;
  };
  Package Declared() const;
  pid_t PID() const;
  struct Absent {
    std::string ID;
    std::string Version;
    bool Missing = false;
  };
  Absent Missing() const;
  bool RunsNewestOf(std::string_view id) const;
  std::optional<revocation::Entry> Revoked() const;
  void UseTrust(Trust t);
  void UseStore(std::string dir);
  void UseSandbox(std::function<std::vector<std::string>(std::vector<std::string>)> wrap);
  [[nodiscard]] base::Result<module::Info> Describe(const base::Context& ctx);
  [[nodiscard]] base::Error Check(const base::Context& ctx);

 private:
  struct asked {
    revocation::Package pkg;
    std::shared_ptr<Revocations> revs;
  };
  [[nodiscard]] base::Result<std::string> installed() const;
  [[nodiscard]] base::Result<std::string> startDir() const;
  [[nodiscard]] base::Result<std::string> storeDir() const;
  // The trust test's results, or a refusal.
  Checked launchable();
  void declare(const std::string& label, const manifest::Manifest& m);
  std::vector<std::string> command(const std::string& program) const;
  std::shared_ptr<serve::ModuleProcess> current() const;
  base::Result<std::shared_ptr<serve::ModuleProcess>> running(std::string_view word) const;
  base::Result<std::shared_ptr<serve::ModuleProcess>> start(const base::Context& ctx, Checked& c, bool configure);
  std::vector<std::string> allowedActions() const;

  std::shared_ptr<kernel::Logger> log_;
  options opts_;
  module::Config cfg_;
  std::vector<std::string> env_;
  std::string store_;
  std::string dir_;
  std::function<std::vector<std::string>(std::vector<std::string>)> wrap_;

  mutable std::mutex mu_;
  Trust trust_;
  std::shared_ptr<serve::ModuleProcess> proc_;
  std::vector<std::string> allowed_;
  std::vector<module::Action> declared_;
  manifest::Manifest man_;
  std::string signer_;
  std::optional<asked> last_;
  bool known_ = false;
};

// A new, unconfigured module of the kind.
std::unique_ptr<module::Module> New();
// Registers the kind "external" in the default registry; true once done.
bool Registered();

}  // namespace vantrel::remote
