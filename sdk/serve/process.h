#pragma once
// One module program run as a child process, seen from the host: launched
// through the plug-in framework, described (Info and the contract check),
// configured (Configure, then Metrics and Actions under one deadline, and
// the check of the configured actions), streamed into a sink (Run), and
// asked the remaining calls from other threads meanwhile. Stop ends the
// child within StopWithin (SIGTERM, then SIGKILL).
//
// No gRPC or generated header is included here.
//
// Threading: after Start returns, every operation may be called from any
// thread at once. The capabilities and the action list are written before
// the process is shared; the metric catalogue and its number are guarded by
// one lock. Run belongs to one task at a time.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sdk/data/freshness.h"
#include "sdk/module/module.h"
#include "sdk/serve/stderr.h"

namespace vantrel::data {
struct Series;
struct SeriesQuery;
}  // namespace vantrel::data

namespace vantrel::serve {

extern const base::Error ErrNotRunning;  // "the module's process is not running"

// Time limits; the defaults are the protocol's, tests scale them down.
struct Options {
  std::chrono::milliseconds StartTimeout{10000};  // the handshake
  std::chrono::milliseconds CallTimeout{5000};    // Info; Configure+Metrics+Actions together; queries
  std::chrono::milliseconds HealthTimeout{500};
  std::chrono::milliseconds StopWithin{1000};
  std::chrono::milliseconds IdlePoll{250};
  std::chrono::milliseconds LostWait{1000};  // for the child to exit after an unavailable stream
  // The child's standard error as it arrives, from the framework's thread.
  std::function<void(std::string_view)> Stderr;
  // The same output as lines under a budget of 65,536 bytes per launch
  // (stderr.h); unset logs nothing.
  StderrLog StderrLines;
  // "module process started kind=… version=… contract=… offers=…" and the like.
  std::function<void(const std::string&)> Log;
};

struct Launch {
  std::vector<std::string> Argv;  // the program first
  std::vector<std::string> Env;   // exactly the child's environment, plus the handshake
  int ProgramFd = -1;             // run this open file (the checked bytes) instead of Argv[0]
};

class ModuleProcess {
 public:
  // Launches, describes, configures and checks the allowed actions; on any
  // failure the child is stopped and the error returned.
  [[nodiscard]] static base::Result<std::unique_ptr<ModuleProcess>> Start(const base::Context& ctx, const Launch& l,
                                                                         const module::Config& cfg,
                                                                         const std::vector<std::string>& allowed,
                                                                         Options opts = {});
  // Launch and Info only (the caller stops it).
  [[nodiscard]] static base::Result<std::unique_ptr<ModuleProcess>> Describe(const base::Context& ctx,
                                                                            const Launch& l, Options opts = {});
  ~ModuleProcess();  // stops the child

  const module::Info& Info() const;
  const std::vector<std::string>& Capabilities() const;
  std::string Contract() const;  // "1.7"
  bool Offers(std::string_view word) const;
  bool RanksTop() const { return Offers("top"); }
  const std::vector<module::Action>& Actions() const;
  std::vector<module::Metric> Metrics() const;  // the catalogue, no call
  pid_t Pid() const;

  // Streams change sets into the sink until ctx ends (no error), the stream
  // or the child ends, or the sink refuses one.
  [[nodiscard]] base::Error Run(const base::Context& ctx, module::Sink& sink);
  data::Health Health();
  [[nodiscard]] base::Result<std::vector<data::Series>> QuerySeries(const base::Context& ctx,
                                                                    const data::SeriesQuery& q);
  [[nodiscard]] base::Error Subscribe(const base::Context& ctx, const data::SeriesQuery& q,
                                      const std::function<void(std::vector<data::Series>)>& batch);
  [[nodiscard]] base::Result<std::vector<model::Event>> QueryEvents(const base::Context& ctx,
                                                                    const module::EventQuery& q);
  [[nodiscard]] base::Result<std::vector<model::EntityRef>> Search(const base::Context& ctx, std::string_view text,
                                                                   int64_t limit);
  [[nodiscard]] base::Result<model::ChangeSet> Discover(const base::Context& ctx);
  [[nodiscard]] base::Result<module::ActionResult> Do(const base::Context& ctx, const module::ActionRequest& req);

  // Asks the child to exit; kills it after StopWithin. Idempotent.
  void Stop();
  // "the module's process stopped (exit status 3)".
  base::Error ExitError() const;

  struct Impl;

 private:
  explicit ModuleProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::serve
