/*
 * Runs a body between starting and stopping a set of services, and turns a failure at any of these
 * steps into log records and exit code 1. Each runner keeps its task on a thread of its own, which
 * sets a flag under the mutex once the task returns. Stop waits on that flag, since a plain join
 * could not give up at a deadline.
 */
#include "internal/app/world/serve.h"

#include <cstdlib>

#include "base/format.h"
#include "internal/kernel/log.h"

namespace vantrel::app {

runner::~runner() {
  if (cancel_) cancel_();
  // A task that ignored its stop is still owned: wait for it here.
  if (thread_.joinable()) thread_.join();
}

base::Error runner::Start(const base::Context& ctx) {
  auto [run, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  thread_ = std::thread([this, run = run] {
    run_(run);
    std::lock_guard lock(mu_);
    done_ = true;
    doneCv_.notify_all();
  });
  return base::Error();
}

base::Error runner::Stop(const base::Context& ctx) {
  if (cancel_) cancel_();
  std::unique_lock lock(mu_);
  // On a timeout the thread stays joinable, and the destructor then waits for it without a
  // deadline.
  if (base::Error err = base::Wait(ctx, doneCv_, lock, [this] { return done_; }))
    return base::Errorf("%s did not stop: %w", name_, err);
  lock.unlock();
  if (thread_.joinable()) thread_.join();
  return base::Error();
}

namespace {

// An error of several lines (a join: one line per candidate tried) is logged
// one record a line, so that no record holds an escaped line break.
void logError(kernel::Logger& log, std::string_view msg, const base::Error& err) {
  std::string_view text = err.Text();
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) {
    log.Error(msg, {{"err", err}});
    return;
  }
  // A text of "a", an empty line and "b" gives err=a, then more=b; the empty line is skipped.
  log.Error(msg, {{"err", std::string(text.substr(0, nl))}});
  while (nl != std::string_view::npos) {
    text.remove_prefix(nl + 1);
    nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty()) log.Error(msg, {{"more", std::string(line)}});
  }
}

}  // namespace

int serve(const base::Context& ctx, kernel::Lifecycle& services, kernel::Logger& log,
          const std::function<base::Error(const base::Context&)>& body, std::chrono::nanoseconds stopWithin,
          const StuckFunc& stuck) {
  if (base::Error err = services.Start(ctx)) {
    logError(log, "start", err);
    return 1;
  }
  int code = 0;
  if (base::Error err = body(ctx)) {
    logError(log, "window", err);
    code = 1;
  }
  // ctx may already be cancelled when the body returns; without WithoutCancel the wait for the
  // services would then end at once.
  auto [stopCtx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), stopWithin);
  if (base::Error err = services.Stop(stopCtx)) {
    logError(log, "stop", err);
    code = 1;
    cancel();
    // stuck may end the process, so the failure is logged before this call.
    if (stuck) stuck(code);
    return code;
  }
  cancel();
  return code;
}

void abandonProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

base::Error writeAll(std::FILE* out, std::string_view text, std::string_view what) {
  // fwrite may do no more than fill the stream's buffer, so the flush is what brings a failed
  // write to light.
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0)
    return base::Errorf("%s: short write", what);
  return base::Error();
}

}  // namespace vantrel::app
