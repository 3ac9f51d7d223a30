#pragma once
// The lens benchmark's control client: it drives the application's own
// control handler over an in-memory connection (a socket pair, no socket
// file), asking for the view at a fixed interval and timing each answer,
// and the control run's tick function that serves those requests.
//
// Threads: startBenchClient, stop, printAnswers and benchTick run on the
// main thread. The client's server task and asking task run on threads of
// their own; the counts they share with the main thread are under a mutex.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace vantrel::control {
class Server;
}

namespace vantrel::app {

class app;
class loop;

// What a client counted: answers read, those that did not parse or did not
// say ok, and the answer times of those that did.
struct benchAnswers {
  int64_t asked = 0;
  int64_t failed = 0;
  std::vector<base::Duration> waits;
};

class benchClient {
 public:
  ~benchClient();
  benchClient(const benchClient&) = delete;
  benchClient& operator=(const benchClient&) = delete;

  // Closes the connection, waits for both tasks and returns the counts.
  // Safe to call twice; the second call returns the same counts.
  benchAnswers stop();
  // A copy of the counts so far.
  benchAnswers counts() const;

 private:
  friend base::Result<std::unique_ptr<benchClient>> startBenchClient(const base::Context& ctx, app& a,
                                                                     base::Duration interval);
  benchClient() = default;
  void ask(const base::Context& ctx, base::Duration interval);

  int conn_ = -1;  // the client's end
  std::unique_ptr<control::Server> server_;
  base::CancelFunc cancel_;
  std::jthread serving_, asking_;
  mutable std::mutex mu_;
  benchAnswers counts_;
};

// Starts a client over the application's control side, making one (16 jobs,
// no wake, a log that discards) when the application has none. With an
// interval above 0 it asks {"op":"view"} every interval; otherwise it
// connects and asks nothing. Everything ends with ctx or stop; stop the
// client (or drop it) before the application goes, whose handler it calls.
[[nodiscard]] base::Result<std::unique_ptr<benchClient>> startBenchClient(const base::Context& ctx, app& a,
                                                                        base::Duration interval);

// "  control: N asked, none answered, N failed\n", or with answers their
// count and the p50, p95 and max answer times in milliseconds.
std::string answersText(const benchAnswers& counts);
// Writes answersText of the client's counts so far to out.
[[nodiscard]] base::Error printAnswers(std::FILE* out, const benchClient& c);

// The control run's tick function: the per-tick world step (which serves
// queued control jobs), then the configuration reload's poll.
void benchTick(loop& lp);

}  // namespace vantrel::app
