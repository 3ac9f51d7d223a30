#pragma once
// One conversation with a language model. A Session holds the history (the
// six latest questions and what followed them) and the tokens spent against
// its budget; each question starts a Run, which asks the provider, streams
// the answer into its text and carries out the model's tool calls, round
// after round, until an answer without calls, nine requests, the budget, an
// error or Cancel ends it.
//
// Threads: each run works on a task of its own (a std::jthread the session
// owns and joins). Whatever needs the view (the round's toolbox and view
// text, the check and the running of a Frame tool, the work behind Await) is
// queued on the run to the main thread, which takes it with Serve once per
// tick; the person's Y or N comes through Confirm. Work handed over owns
// what it touches, so a waiter may give up on cancellation while the main
// thread runs it. Every operation of Session and Run may be called from any
// thread; the session's and a run's locks are never held together, nor
// while a queue is waited on or a provider, tool or view function runs.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "internal/command/command.h"
#include "internal/nl/provider.h"
#include "internal/nl/toolbox.h"

namespace vantrel::nl {

// "a request is already running"
extern const base::Error ErrRunning;
// "the request is larger than a conversation's token budget, so it was not sent"
extern const base::Error ErrTooLarge;
// "this conversation has spent its token budget; start a new one"
extern const base::Error ErrSpent;
// "stopped after 8 rounds of tool calls"
extern const base::Error ErrRounds;
// "not within a request"
extern const base::Error ErrNotInRequest;

// The most rounds whose tool calls run; the request after them is the last.
inline constexpr int kMaxRounds = 8;
// The most calls of one answer that run.
inline constexpr size_t kMaxCalls = 64;
// Questions the history keeps.
inline constexpr int kKeptQuestions = 6;
// The longest one answer of the provider may take, keep-alives and all.
inline constexpr base::Duration kAnswerTime = 10 * base::Minute;

// What the application gives the conversation every round.
struct View {
  Toolbox Tools;
  std::string Block;  // the view text; sent on a question's first request
};
using ViewFunc = std::function<base::Result<View>()>;

struct SessionConfig {
  std::shared_ptr<nl::Provider> Provider;
  std::string System;
  int64_t MaxTokens = 0;
  int64_t Budget = 0;
  bool Confirm = false;  // Frame tools wait for the person's Y or N
  ViewFunc View;         // called on the main thread every round
  // Each request to the provider ends after this long; 0 for kAnswerTime.
  base::Duration AnswerTime;
};

// One tool call as the person sees it.
struct Step {
  std::string Tool;
  std::optional<command::Args> Args;  // none when they do not decode
  bool Failed = false;
  bool Declined = false;
  bool operator==(const Step&) const = default;
};

// Closed once; waiters wake.
class Signal {
 public:
  void Close();
  bool Closed() const;
  [[nodiscard]] base::Error Wait(const base::Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool closed_ = false;
};

class Session;

namespace detail {
struct Job;
// For the run whose task calls this: runs onMain on the main thread, then
// wait, counted as a wait, under a context that ends with the run (or at
// ctx's deadline). ErrNotInRequest on any other thread.
[[nodiscard]] base::Error awaitOnMain(const base::Context& ctx, std::function<void()> onMain,
                                      const std::function<base::Error(const base::Context&)>& wait);
}  // namespace detail

// One question in flight.
class Run {
 public:
  struct Private {};
  explicit Run(Private);
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Runs the main-thread work waiting now; true when it took any.
  // Allocates nothing when nothing waits.
  bool Serve();
  void Cancel();
  bool Done() const { return done_.Closed(); }
  const Signal& Ended() const { return done_; }
  // Not ended, and not waiting on the main thread or the person.
  bool Working() const;
  std::string Text() const;
  // Appends the text from byte from on, at most most bytes of it, to out
  // (nothing when it is not longer); the text's length.
  size_t TextFrom(size_t from, std::string& out, size_t most = std::string::npos) const;
  // list with the steps appended.
  std::vector<Step> Steps(std::vector<Step> list) const;
  size_t StepCount() const;
  // The step waiting for Y or N.
  std::optional<Step> Pending() const;
  // Answers the pending step; nothing when none is pending.
  void Confirm(bool yes);
  // The final error: none while running and after success.
  base::Error Err() const;

 private:
  friend class Session;
  friend base::Error detail::awaitOnMain(const base::Context& ctx, std::function<void()> onMain,
                                         const std::function<base::Error(const base::Context&)>& wait);

  std::function<void()> hold();
  [[nodiscard]] base::Error onFrame(std::function<void()> fn);
  [[nodiscard]] base::Result<bool> await(const ToolCall& call);
  void startTurn();
  void write(std::string_view piece);
  void step(const ToolCall& call, bool failed, bool declined);
  void finish(base::Error err);

  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Chan<std::shared_ptr<detail::Job>> frame_{1};
  base::Chan<bool> answer_{1};
  Signal done_;
  std::shared_ptr<std::atomic<int32_t>> waits_;

  mutable std::mutex mu_;
  std::string text_;
  bool fresh_ = false;
  std::vector<Step> steps_;
  std::optional<Step> pending_;
  std::function<void()> answered_;
  base::Error err_;
};

// Gives the question text; runs on the run's task, so it may be slow or
// use Await.
using Question = std::function<base::Result<std::string>(const base::Context&)>;

class Session {
 public:
  explicit Session(SessionConfig config);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Cancels the latest run and joins its task.
  ~Session();

  // Fails with ErrRunning while the latest run has not ended.
  [[nodiscard]] base::Result<std::shared_ptr<Run>> AskWith(Question question);
  [[nodiscard]] base::Result<std::shared_ptr<Run>> Ask(std::string text);
  int64_t Used() const;
  // A copy of the history.
  std::vector<Message> History() const;

 private:
  void task(const std::shared_ptr<Run>& run, const Question& question);
  base::Error exchange(Run& run, const std::string& question);
  base::Error rounds(Run& run, const std::string& question);
  base::Error overBudget(const Request& req) const;
  base::Error turn(Run& run, const Request& req, Message& out);
  base::Error callAll(Run& run, const Toolbox& box, const std::vector<ToolCall>& calls,
                      std::vector<ToolResult>& results);
  void spend(const Usage& u);
  void append(Message m);
  void trim();

  const SessionConfig config_;
  mutable std::mutex mu_;
  std::vector<Message> history_;
  int64_t used_ = 0;
  std::shared_ptr<Run> run_;
  std::jthread task_;
};

std::unique_ptr<Session> NewSession(SessionConfig config);

// From a run's own task: has the main thread call start, which begins
// something and gives the queue one value will arrive on; waits for that
// value or the end of the run. Gives the context's error when it ended;
// ErrNotInRequest on the main thread or a task that is not a run's.
template <typename T, typename F>
base::Result<T> Await(const base::Context& ctx, F start) {
  auto queue = std::make_shared<std::shared_ptr<base::Chan<T>>>();
  std::optional<T> value;
  base::Error err = detail::awaitOnMain(
      ctx, [queue, start = std::move(start)]() mutable { *queue = start(); },
      [&](const base::Context& wait) -> base::Error {
        std::shared_ptr<base::Chan<T>> q = *queue;
        if (!q) return base::New("the main thread gave nothing to wait on");
        base::Result<T> v = q->Recv(wait);
        if (!v) return v.error();
        value = std::move(*v);
        return {};
      });
  if (err) return base::Fail(err);
  return std::move(*value);
}

}  // namespace vantrel::nl
