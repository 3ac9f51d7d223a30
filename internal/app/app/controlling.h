#pragma once
// The application's control side: the control server's handler turns each
// request into a job on a bounded queue, which the main thread serves on
// its per-tick step (pollControl of app) and answers on the job's own reply
// queue. listenControl opens the socket file when the configuration allows
// it; the lens benchmark's in-memory client uses the same handler.
//
// Threads: handle runs on a connection's request task; the jobs are served
// on the main thread, which never waits on a client.
#include <functional>
#include <memory>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/control/control.h"
#include "internal/kernel/config.h"

namespace vantrel::kernel {
class Logger;
}

namespace vantrel::app {

// What the main thread answers: resp, or when later is set, later run on
// the connection's task with its context.
struct controlReply {
  control::Response resp;
  std::function<control::Response(const base::Context&)> later;
};

struct controlJob {
  base::Context ctx;
  control::Request r;
  std::shared_ptr<base::Chan<controlReply>> reply;  // capacity 1
};

class controlling {
 public:
  static constexpr size_t kJobs = 16;

  // wake, when set, wakes the main loop's wait once a job is queued.
  controlling(std::function<void()> wake, kernel::Logger& log) : wake(std::move(wake)), log(log) {}

  // The server's handler: queues r as a job and waits for the main thread's
  // reply, both bounded by ctx ("the app is closing" when it ends first).
  control::Response handle(const base::Context& ctx, const control::Request& r);

  base::Chan<controlJob> jobs{kJobs};
  std::function<void()> wake;
  kernel::Logger& log;
};

// Opens the control socket at path served by c's handler, when cfg enables
// control; the stop function closes the server and waits for its task.
// With control off nothing is made and the stop function does nothing.
[[nodiscard]] base::Result<std::function<void()>> listenControl(const base::Context& ctx, const std::string& path,
                                                                controlling& c, kernel::Logger& log,
                                                                const kernel::Config& cfg);

}  // namespace vantrel::app
