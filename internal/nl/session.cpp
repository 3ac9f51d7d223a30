/*
 * Answers questions to a language model one at a time, each on its own thread, while work on the
 * view is left to the main thread. AskWith starts the thread; task gets the question text, and
 * exchange runs rounds, which repeats view fetch, budget check, provider request and tool calls.
 * The threads meet in the run's one-slot job queue: onFrame puts a job in and waits, and Serve
 * must be called regularly to carry it out. History and spent tokens belong to the session and its
 * lock; text, steps and the pending question belong to the run and its own.
 */
#include "internal/nl/session.h"

#include <exception>
#include <tuple>
#include <utility>

#include "base/defer.h"
#include "base/format.h"

namespace vantrel::nl {

const base::Error ErrRunning = base::New("a request is already running");
const base::Error ErrTooLarge =
    base::New("the request is larger than a conversation's token budget, so it was not sent");
const base::Error ErrSpent = base::New("this conversation has spent its token budget; start a new one");
const base::Error ErrRounds = base::Errorf("stopped after %d rounds of tool calls", kMaxRounds);
const base::Error ErrNotInRequest = base::New("not within a request");

namespace {

// The run whose task this thread is; how Await finds its run.
thread_local Run* currentRun = nullptr;

const std::string kTooManyCalls = base::Sprintf("not run: more than %d tool calls in one answer", kMaxCalls);

}  // namespace

namespace detail {

// Work for the main thread. It owns everything it touches, so the waiter may
// give up while it runs.
struct Job {
  std::function<void()> fn;
  // Called by Serve and again by the waiter; hold makes the second call do nothing.
  std::function<void()> release;
  Signal finished;
};

}  // namespace detail

void Signal::Close() {
  {
    std::lock_guard g(mu_);
    // Set under the lock so that a waiter cannot find it false and then go to sleep just after the
    // notification.
    closed_ = true;
  }
  cv_.notify_all();
}

bool Signal::Closed() const {
  std::lock_guard g(mu_);
  return closed_;
}

base::Error Signal::Wait(const base::Context& ctx) const {
  std::unique_lock lk(mu_);
  return base::Wait(ctx, cv_, lk, [&] { return closed_; });
}

// The counter is shared because a queued job's release function may outlive the run. The context
// descends from Background, so it ends through cancel_ alone.
Run::Run(Private) : waits_(std::make_shared<std::atomic<int32_t>>(0)) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

// Counts one wait and returns the function that ends it. Only the first call counts down: a job
// released by Serve and then by onFrame takes the count from 1 to 0 once, not to -1.
std::function<void()> Run::hold() {
  waits_->fetch_add(1);
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [waits = waits_, once] {
    if (!once->exchange(true)) waits->fetch_sub(1);
  };
}

// Blocks until the main thread has run fn or the run's context ends. In the second case fn may
// still be running after the return, so it must not refer to the caller's locals.
base::Error Run::onFrame(std::function<void()> fn) {
  std::function<void()> release = hold();
  auto job = std::make_shared<detail::Job>();
  job->fn = std::move(fn);
  job->release = release;
  if (base::Error err = frame_.Send(ctx_, job)) {
    release();
    return err;
  }
  base::Error err = job->finished.Wait(ctx_);
  release();
  return err;
}

bool Run::Serve() {
  bool took = false;
  while (std::optional<std::shared_ptr<detail::Job>> job = frame_.TryRecv()) {
    took = true;
    // Work taken after the end is dropped; its waiter gives up.
    if (ctx_.Done()) continue;
    detail::Job& j = **job;
    j.fn();
    // Released before the waiter is woken, so Working turns true without waiting for the run's
    // thread to be scheduled.
    j.release();
    j.finished.Close();
  }
  return took;
}

void Run::Cancel() { cancel_(); }

bool Run::Working() const { return !Done() && waits_->load() == 0; }

std::string Run::Text() const {
  std::lock_guard g(mu_);
  return text_;
}

// The result is the whole length, not what was copied: with 10 bytes of text, from 4 and most 3,
// bytes 4 to 6 are appended and 10 is returned. A piece may begin or end inside a UTF-8 character.
size_t Run::TextFrom(size_t from, std::string& out, size_t most) const {
  std::lock_guard g(mu_);
  if (from < text_.size()) out.append(text_, from, most);
  return text_.size();
}

std::vector<Step> Run::Steps(std::vector<Step> list) const {
  std::lock_guard g(mu_);
  list.insert(list.end(), steps_.begin(), steps_.end());
  return list;
}

size_t Run::StepCount() const {
  std::lock_guard g(mu_);
  return steps_.size();
}

std::optional<Step> Run::Pending() const {
  std::lock_guard g(mu_);
  return pending_;
}

void Run::Confirm(bool yes) {
  std::lock_guard g(mu_);
  if (!pending_) return;
  // Cleared under the same lock as the test above, so a second answer to one step finds nothing
  // pending and is dropped.
  pending_.reset();
  if (answered_) answered_();
  answered_ = nullptr;
  // Room for one and sent only while pending: never blocks.
  (void)answer_.TrySend(yes);
}

base::Error Run::Err() const {
  std::lock_guard g(mu_);
  return err_;
}

base::Result<bool> Run::await(const ToolCall& call) {
  base::Result<command::Args> args = decodeArgs(call.Args);
  std::function<void()> release = hold();
  {
    std::lock_guard g(mu_);
    pending_ = Step{call.Name, args ? std::optional<command::Args>(std::move(*args)) : std::nullopt};
    answered_ = release;
  }
  base::Result<bool> yes = answer_.Recv(ctx_);
  {
    std::lock_guard g(mu_);
    // Confirm has cleared this already when an answer came; on cancellation nobody else would.
    pending_.reset();
    answered_ = nullptr;
  }
  release();
  if (!yes) {
    base::Error err = ctx_.Err();
    return base::Fail(err ? err : yes.error());
  }
  return *yes;
}

// Only notes that a blank line is due. write adds it with the next text, so an answer made of
// calls alone leaves no gap.
void Run::startTurn() {
  std::lock_guard g(mu_);
  fresh_ = !text_.empty();
}

void Run::write(std::string_view piece) {
  if (piece.empty()) return;
  std::lock_guard g(mu_);
  if (fresh_) {
    text_ += "\n\n";
    fresh_ = false;
  }
  text_ += piece;
}

void Run::step(const ToolCall& call, bool failed, bool declined) {
  base::Result<command::Args> args = decodeArgs(call.Args);
  Step s{call.Name, args ? std::optional<command::Args>(std::move(*args)) : std::nullopt,
         failed && !declined, declined};
  std::lock_guard g(mu_);
  steps_.push_back(std::move(s));
}

void Run::finish(base::Error err) {
  {
    std::lock_guard g(mu_);
    // Stored before task closes done_, so whoever sees the run as done reads the final error.
    err_ = std::move(err);
  }
  // Work still queued for the main thread is dropped.
  cancel_();
}

namespace detail {

base::Error awaitOnMain(const base::Context& ctx, std::function<void()> onMain,
                        const std::function<base::Error(const base::Context&)>& wait) {
  // Null on the main thread, which would otherwise wait for a job that only its own Serve could
  // run.
  Run* run = currentRun;
  if (run == nullptr) return ErrNotInRequest;
  if (base::Error err = run->onFrame(std::move(onMain))) return err;
  base::Context until = run->ctx_;
  base::CancelFunc cancel = [] {};
  // From ctx only the deadline is carried over; cancellation during the wait comes from the run's
  // context.
  if (std::optional<base::Context::TimePoint> dl = ctx.Deadline()) {
    std::tie(until, cancel) = base::WithDeadline(run->ctx_, *dl);
  }
  std::function<void()> release = run->hold();
  base::Error err = wait(until);
  release();
  cancel();
  if (!err) return {};
  // The caller's own deadline is reported first, then the end of the run, and the wait's own error
  // last.
  if (base::Error end = ctx.Err()) return end;
  if (base::Error end = until.Err()) return end;
  return err;
}

}  // namespace detail

Session::Session(SessionConfig config) : config_(std::move(config)) {}

Session::~Session() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard g(mu_);
    run = run_;
  }
  if (run) run->Cancel();
  // Joined without mu_, which the ending task still takes in trim. The thread uses this session,
  // so it must be gone before the members are destroyed.
  if (task_.joinable()) task_.join();
}

std::unique_ptr<Session> NewSession(SessionConfig config) {
  return std::make_unique<Session>(std::move(config));
}

base::Result<std::shared_ptr<Run>> Session::AskWith(Question question) {
  std::lock_guard g(mu_);
  if (run_ && !run_->Done()) return base::Fail(ErrRunning);
  // The last run has ended; its task is at most leaving.
  if (task_.joinable()) task_.join();
  auto run = std::make_shared<Run>(Run::Private{});
  run_ = run;
  task_ = std::jthread([this, run, question = std::move(question)] { task(run, question); });
  return run;
}

base::Result<std::shared_ptr<Run>> Session::Ask(std::string text) {
  return AskWith([text = std::move(text)](const base::Context&) -> base::Result<std::string> {
    return text;
  });
}

int64_t Session::Used() const {
  std::lock_guard g(mu_);
  return used_;
}

std::vector<Message> Session::History() const {
  std::lock_guard g(mu_);
  return history_;
}

void Session::task(const std::shared_ptr<Run>& run, const Question& question) {
  currentRun = run.get();
  base::Error err;
  try {
    base::Result<std::string> text = question(run->ctx_);
    err = text ? exchange(*run, *text) : text.error();
  } catch (const std::exception& e) {
    err = base::Errorf("request failed: %s", e.what());
  }
  run->finish(std::move(err));
  currentRun = nullptr;
  // Must stay last, since AskWith takes a closed done_ to mean that the task needs no more locks.
  run->done_.Close();
}

base::Error Session::exchange(Run& run, const std::string& question) {
  size_t mark;
  {
    std::lock_guard g(mu_);
    // Stays valid through rounds, which only appends; trim, which removes from the front, comes
    // after the rollback.
    mark = history_.size();
  }
  base::Error err = rounds(run, question);
  {
    std::lock_guard g(mu_);
    // These endings leave each call in the history with its result, so the next question can build
    // on it. Other errors can stop between a call and its result.
    bool kept = !err || err.Same(ErrTooLarge) || err.Same(ErrSpent) || err.Same(ErrRounds);
    // A failed question is forgotten with all that followed it.
    if (!kept && history_.size() > mark) history_.resize(mark);
  }
  trim();
  return err;
}

namespace {

// What the view function gave, filled on the main thread.
struct viewed {
  base::Error err;
  View view;
  std::vector<ToolSpec> specs;
};

}  // namespace

base::Error Session::rounds(Run& run, const std::string& question) {
  for (int round = 0;; round++) {
    // Shared with the job, which may still fill it after this function has returned on
    // cancellation.
    auto got = std::make_shared<viewed>();
    // Fetched anew each round, as a tool may have changed the view. The calls are then run with
    // the same toolbox whose specs were sent.
    base::Error err = run.onFrame([got, fn = config_.View] {
      if (!fn) {
        got->err = base::New("no view");
        return;
      }
      base::Result<View> v = fn();
      if (!v) {
        got->err = v.error();
        return;
      }
      got->view = std::move(*v);
      got->specs = got->view.Tools.Specs();
    });
    if (err) return err;
    if (got->err) return got->err;

    Request req;
    req.System = config_.System;
    req.Tools = std::move(got->specs);
    req.MaxTokens = config_.MaxTokens;
    {
      std::lock_guard g(mu_);
      req.Messages = history_;
    }
    if (round == 0) {
      Message first;
      first.Role = Role::User;
      first.Text = got->view.Block + "\n" + question;
      req.Messages.push_back(std::move(first));
    }
    // Checked before the question is appended, so a first request that is refused leaves the
    // history as it was.
    if (base::Error over = overBudget(req)) return over;
    if (round == 0) {
      Message bare;
      bare.Role = Role::User;
      bare.Text = question;
      append(std::move(bare));
    }

    Message answer;
    if (base::Error failed = turn(run, req, answer)) return failed;
    std::vector<ToolCall> calls = answer.Calls;
    append(std::move(answer));
    if (calls.empty()) return {};

    Message results;
    results.Role = Role::Tool;
    // Rounds 0 to 7 run their calls; the ninth answer's calls each get an error result, so none
    // stays unanswered in the history that the next question sends.
    if (round == kMaxRounds) {
      for (const ToolCall& c : calls) {
        results.Results.push_back(ToolResult{c.ID, "not run: " + ErrRounds.Text(), true});
      }
      append(std::move(results));
      return ErrRounds;
    }
    if (base::Error failed = callAll(run, got->view.Tools, calls, results.Results)) return failed;
    append(std::move(results));
  }
}

base::Error Session::overBudget(const Request& req) const {
  int64_t bytes = static_cast<int64_t>(req.System.size());
  for (const ToolSpec& t : req.Tools) {
    bytes += static_cast<int64_t>(t.Name.size() + t.Description.size() + t.Schema.size());
  }
  for (const Message& m : req.Messages) {
    bytes += static_cast<int64_t>(m.Text.size() + m.Replay.size());
    for (const ToolCall& c : m.Calls) bytes += static_cast<int64_t>(c.Name.size() + c.Args.size());
    for (const ToolResult& r : m.Results) bytes += static_cast<int64_t>(r.Text.size());
  }
  // Counts four bytes as a token: 4003 bytes with MaxTokens 100 give 1100. A Budget of 1100 passes
  // and 1099 is too large; with 50 tokens used, 1149 counts as spent.
  const int64_t estimate = bytes / 4 + config_.MaxTokens;
  if (config_.Budget < estimate) return ErrTooLarge;
  if (config_.Budget < estimate + Used()) return ErrSpent;
  return {};
}

base::Error Session::turn(Run& run, const Request& req, Message& out) {
  run.startTurn();
  out = Message{};
  out.Role = Role::Assistant;
  if (!config_.Provider) return base::New("no provider");
  // A provider that only keeps the stream alive, or trickles, ends here.
  const base::Duration limit = config_.AnswerTime > base::Duration() ? config_.AnswerTime : kAnswerTime;
  auto [ctx, cancel] = base::WithTimeout(run.ctx_, std::chrono::nanoseconds(limit.Nanoseconds()));
  base::Defer release(cancel);
  auto late = [&, ctx = ctx]() -> base::Error {
    // Only the time limit counts as late; when the run itself was cancelled, its own error is
    // reported instead.
    if (run.ctx_.Err() || !ctx.Err()) return {};
    return base::Errorf("the model's answer took longer than %s", limit.String());
  };
  Events events = config_.Provider->Chat(ctx, req);
  while (std::optional<Event> ev = events.Next()) {
    switch (ev->Kind) {
      case EventKind::Text:
        out.Text += ev->Text;
        run.write(ev->Text);
        break;
      case EventKind::ToolCall:
        out.Calls.push_back(std::move(ev->Call));
        break;
      case EventKind::Replay:
        out.Replay = std::move(ev->Replay);
        break;
      case EventKind::Usage:
        // Booked at once, so the tokens stay counted when the answer fails later.
        spend(ev->Usage);
        break;
      case EventKind::Done:
        break;
      case EventKind::Error:
        if (base::Error err = late()) return err;
        return ev->Err ? ev->Err : base::New("the provider failed without a reason");
    }
  }
  // A stream may also just end when its context does, so both are asked before the answer is taken
  // as complete.
  if (base::Error err = late()) return err;
  return run.ctx_.Err();
}

base::Error Session::callAll(Run& run, const Toolbox& box, const std::vector<ToolCall>& calls,
                             std::vector<ToolResult>& results) {
  // One result per call, in the order of the calls, whether it ran, failed, was declined or came
  // past the limit.
  results.assign(calls.size(), ToolResult{});
  for (size_t i = 0; i < calls.size(); i++) {
    const ToolCall& call = calls[i];
    if (i >= kMaxCalls) {
      results[i] = ToolResult{call.ID, kTooManyCalls, true};
      continue;
    }
    const Tool* tool = box.Tool(call.Name);
    const bool frame = tool != nullptr && tool->Frame;
    if (frame && config_.Confirm) {
      auto checked = std::make_shared<base::Error>();
      // The job gets copies of the toolbox and the call, since this function may return before it
      // runs.
      if (base::Error err = run.onFrame([box, call, checked] { *checked = box.Check(call); })) {
        return err;
      }
      // A call that would fail anyway runs without asking: its result says why.
      if (!*checked) {
        base::Result<bool> yes = run.await(call);
        if (!yes) return yes.error();
        if (!*yes) {
          results[i] = ToolResult{call.ID, "declined by user", true};
          run.step(call, false, true);
          continue;
        }
      }
    }
    if (frame) {
      auto result = std::make_shared<ToolResult>();
      if (base::Error err = run.onFrame(
              [box, call, result, ctx = run.ctx_] { *result = box.Call(ctx, call); })) {
        return err;
      }
      results[i] = *result;
    } else {
      // Tools without Frame run on the run's own thread; an unknown name also comes here and gets
      // its error result from the toolbox.
      results[i] = box.Call(run.ctx_, call);
    }
    run.step(call, results[i].IsError, false);
  }
  return {};
}

void Session::spend(const Usage& u) {
  std::lock_guard g(mu_);
  used_ += u.Input + u.Output + u.CacheRead + u.CacheWrite;
}

void Session::append(Message m) {
  std::lock_guard g(mu_);
  history_.push_back(std::move(m));
}

void Session::trim() {
  std::lock_guard g(mu_);
  int users = 0;
  for (size_t i = history_.size(); i-- > 0;) {
    if (history_[i].Role != Role::User) continue;
    // Cuts at a question, so no tool result loses its call. With seven questions of two messages
    // each, the sixth from the end is at index 2, and indexes 0 and 1 go.
    if (++users == kKeptQuestions) {
      history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

}  // namespace vantrel::nl
