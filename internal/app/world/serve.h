#pragma once
// Serving: start the services in order, run one body, stop them in reverse.
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "internal/kernel/service.h"

namespace vantrel::kernel {
class Logger;
struct OpenedConfig;
}  // namespace vantrel::kernel

namespace vantrel::app {

// A named background task run as a service: Start runs it on its own
// thread until its context is cancelled; Stop cancels and waits for it up to
// the stop context's deadline ("%s did not stop: %w").
class runner final : public kernel::Service {
 public:
  using Task = std::function<void(const base::Context&)>;
  runner(std::string name, Task run) : name_(std::move(name)), run_(std::move(run)) {}
  ~runner() override;

  std::string Name() const override { return name_; }
  [[nodiscard]] base::Error Start(const base::Context& ctx) override;
  [[nodiscard]] base::Error Stop(const base::Context& ctx) override;

 private:
  std::string name_;
  Task run_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable_any doneCv_;
  bool done_ = false;
  std::thread thread_;
};

// 5 seconds for stopping every service.
inline constexpr std::chrono::seconds kStopWithin{5};

// What serve does when a service did not stop within stopWithin: given the
// exit code, it may end the process (abandonProcess) instead of returning to
// destructors that would wait for the wedged task.
using StuckFunc = std::function<void(int code)>;

int serve(const base::Context& ctx, kernel::Lifecycle& services, kernel::Logger& log,
          const std::function<base::Error(const base::Context&)>& body,
          std::chrono::nanoseconds stopWithin = kStopWithin, const StuckFunc& stuck = {});

// Flushes stdout and stderr and ends the process with code at once, without
// running destructors or joining threads: past the stop deadline a task that
// ignored its stop is left to the kernel.
[[noreturn]] void abandonProcess(int code);

// Writes text to out and flushes it; a short write fails as "<what>: short write".
[[nodiscard]] base::Error writeAll(std::FILE* out, std::string_view text, std::string_view what);

}  // namespace vantrel::app
