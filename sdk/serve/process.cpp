// The host's side of the module protocol's calls.
#include "sdk/serve/process.h"

#include <google/protobuf/arena.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "base/format.h"
#include "sdk/data/series.h"
#include "sdk/plugin/plugin.h"
#include "sdk/serve/plugin.h"
#include "sdk/wire/wire.h"

namespace vantrel::serve {

namespace pb = lornwick::module::v1;
using Clock = std::chrono::steady_clock;

// Health wraps this error and the other calls return it directly, so base::Is recognises it either
// way.
const base::Error ErrNotRunning = base::New("the module's process is not running");

namespace {

// A failed call's status as a plain error: its message alone.
base::Error remoteError(const grpc::Status& st) { return base::New(st.error_message()); }

// A failed call of a start-up phase: a deadline of the host's own limit
// names the phase and the limit, not only the transport's status.
base::Error phaseError(const base::Context& ctx, const grpc::Status& st, std::string_view phase,
                       std::chrono::milliseconds limit) {
  // While ctx is still live, the caller has not given up, so the deadline is put down to the
  // host's limit; once ctx is done, the status message is given instead.
  if (st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && !ctx.Done())
    return base::Errorf("%s: the module did not answer within %v", phase,
                        base::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count()));
  return remoteError(st);
}

// {"series", "events"} becomes "series,events"; an empty list gives "".
std::string joinWords(const std::vector<std::string>& w) {
  std::string out;
  for (const auto& s : w) out += (out.empty() ? "" : ",") + s;
  return out;
}

// A call's context: ends at the earlier of the caller's deadline and
// `limit` from now (none: the caller's alone), and is cancelled with ctx.
class CallContext {
 public:
  // If ctx is already stopped, the callback runs inside this constructor, so cc_ has to exist by
  // then.
  CallContext(const base::Context& ctx, std::optional<Clock::time_point> limit)
      : stop_(ctx.StopToken(), [this] { cc_.TryCancel(); }) {
    std::optional<Clock::time_point> dl = ctx.Deadline();
    // The earlier one wins: with a limit 10 s away and a caller's deadline 3 s away, dl stays at 3
    // s. With neither, the call has no deadline.
    if (limit && (!dl || *limit < *dl)) dl = limit;
    // The deadlines here are on the steady clock and gRPC gets one on the system clock, so the
    // time left is carried over: 3 s left becomes the system time plus 3 s.
    if (dl) cc_.set_deadline(std::chrono::system_clock::now() + (*dl - Clock::now()));
  }
  grpc::ClientContext* get() { return &cc_; }

 private:
  // Must stay declared before stop_. Members are destroyed in reverse, so the callback is removed,
  // and a run of it on another thread waited for, while cc_ still exists.
  grpc::ClientContext cc_;
  std::stop_callback<std::function<void()>> stop_;
};

}  // namespace

// State behind a ModuleProcess. describe and configure fill info, caps, contract and actions
// before the object reaches the caller, and nothing here changes them later, so they are read
// without a lock. metrics and catalogue can change during the run and need mu.
struct ModuleProcess::Impl {
  Options opts;
  std::string program;
  std::unique_ptr<plugin::Client> client;
  std::unique_ptr<ModuleServiceClient> rpc;
  module::Info info;
  std::vector<std::string> caps;
  wire::Version contract;
  std::vector<module::Action> actions;

  mutable std::mutex mu;  // metrics and catalogue
  std::vector<module::Metric> metrics;
  // The number Health last reported when the metrics were listed; a different one in a later
  // report means the list is out of date.
  uint64_t catalogue = 0;

  // Held through the whole of stop, so a second caller waits for the first to finish.
  std::mutex stopMu;
  // Atomic because calls and streams on other threads read it without stopMu.
  std::atomic<bool> stopping{false};

  bool offers(std::string_view w) const { return std::find(caps.begin(), caps.end(), w) != caps.end(); }

  // False as soon as a stop begins, even while the process is still alive, so new calls are
  // refused during shutdown. It is a momentary answer: the process may still exit before the call
  // that follows.
  bool running() const { return client && !stopping.load() && !client->Exited(); }

  Clock::time_point in(std::chrono::milliseconds d) const { return Clock::now() + d; }

  base::Error exitError() const {
    std::string st = client ? client->ExitState() : "";
    if (st.empty()) return base::New("the module's process stopped");
    return base::Errorf("the module's process stopped (%s)", st);
  }

  // How a broken stream ends.
  base::Error failure(const base::Context& ctx, const grpc::Status& st) {
    // An end the host asked for, through ctx or stop, is no error.
    if (ctx.Done() || stopping.load()) return {};
    // gRPC reports a lost connection as UNAVAILABLE; another code is passed on with its own
    // message.
    if (st.error_code() != grpc::StatusCode::UNAVAILABLE) return remoteError(st);
    // The connection can break shortly before the exit is noticed, so this waits up to LostWait in
    // order to name the exit state rather than just a lost connection.
    if (client->WaitExit(opts.LostWait)) return exitError();
    return base::Errorf("lost the connection to the module: %s", st.error_message());
  }

  // Holds Run open after the module has closed its stream normally, looking every IdlePoll for an
  // exit. The result of SleepFor can be ignored, since the top of the loop checks ctx again.
  base::Error idle(const base::Context& ctx) {
    for (;;) {
      if (ctx.Done() || stopping.load()) return {};
      if (client->Exited()) return exitError();
      (void)base::SleepFor(ctx, opts.IdlePoll);
    }
  }

  base::Error describe(const base::Context& ctx) {
    CallContext cc(ctx, in(opts.CallTimeout));
    pb::InfoRequest req;
    *req.mutable_host() = wire::EncodeVersion(wire::HostVersion);
    pb::InfoResponse resp;
    grpc::Status st = rpc->Info(cc.get(), req, &resp);
    if (!st.ok()) return phaseError(ctx, st, "describing itself", opts.CallTimeout);
    wire::ModuleInfo mi = wire::DecodeInfo(&resp);
    // Checked before anything is stored, so a module with an unsuitable contract leaves info, caps
    // and contract untouched.
    if (base::Error err = wire::CheckVersion(wire::HostVersion, mi.Contract)) return err;
    info = mi.Info;
    caps = mi.Capabilities;
    contract = mi.Contract;
    if (opts.Log)
      opts.Log(base::Sprintf("module process started kind=%s version=%s contract=%s offers=%s", info.Kind,
                             info.Version, contract, joinWords(caps)));
    return {};
  }

  base::Error configure(const base::Context& ctx, const module::Config& cfg) {
    // With a CallTimeout of 10 s and 4 s spent in Configure, the two listings have 6 s left
    // between them.
    Clock::time_point limit = in(opts.CallTimeout);  // one deadline for the three calls
    {
      // A gRPC client context serves a single call, so each call below gets one of its own in its
      // own scope.
      CallContext cc(ctx, limit);
      pb::ConfigureResponse resp;
      grpc::Status st = rpc->Configure(cc.get(), wire::EncodeConfig(cfg), &resp);
      if (!st.ok()) return phaseError(ctx, st, "configuring", opts.CallTimeout);
    }
    if (offers("series")) {
      CallContext cc(ctx, limit);
      pb::MetricsResponse resp;
      grpc::Status st = rpc->Metrics(cc.get(), pb::MetricsRequest(), &resp);
      if (!st.ok()) return phaseError(ctx, st, "listing its metrics", opts.CallTimeout);
      std::lock_guard lk(mu);
      metrics = wire::DecodeMetrics(resp.metrics());
      // Makes the first health report with a number other than 0 list the metrics again.
      catalogue = 0;
    }
    if (offers("actions")) {
      CallContext cc(ctx, limit);
      pb::ActionsResponse resp;
      grpc::Status st = rpc->Actions(cc.get(), pb::ActionsRequest(), &resp);
      if (!st.ok()) return phaseError(ctx, st, "listing its actions", opts.CallTimeout);
      actions = wire::DecodeActions(resp.actions());
      // The list is already stored at this point, but on an error Start drops the whole process,
      // so callers do not get to see it.
      if (base::Error err = module::ValidateActions(actions)) return err;
    }
    return {};
  }

  void refreshMetrics(uint64_t number) {
    CallContext cc(base::Background(), in(opts.CallTimeout));
    pb::MetricsResponse resp;
    grpc::Status st = rpc->Metrics(cc.get(), pb::MetricsRequest(), &resp);
    // On failure both the old list and the old number stay, so the next Health sees the difference
    // again and retries.
    if (!st.ok()) return;
    auto fresh = wire::DecodeMetrics(resp.metrics());
    // Taken after the call and the decoding, so readers of the metrics do not wait on the module.
    std::lock_guard lk(mu);
    metrics = std::move(fresh);
    // Stores the number from the health report. If the module has moved from 7 to 8 in the
    // meantime, 7 is kept, and the next report of 8 triggers another listing.
    catalogue = number;
  }

  void stop() {
    std::lock_guard once(stopMu);
    // Set before the process is asked to go, so streams that break because of it end without an
    // error and new calls are refused.
    stopping.store(true);
    if (!client || client->Exited()) return;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // AskToExit gets a thread of its own so that the wait for it can be limited to StopWithin;
    // past that, the process is killed.
    std::thread asker([&] {
      client->AskToExit();
      // done changes under m and the wait tests it under m, so a finish before the wait begins is
      // not missed.
      std::lock_guard lk(m);
      done = true;
      cv.notify_all();
    });
    {
      std::unique_lock lk(m);
      if (!cv.wait_for(lk, opts.StopWithin, [&] { return done; })) {
        // Released first, because the asker needs m to set done once AskToExit returns.
        lk.unlock();
        client->Kill();
      }
    }
    // The thread uses m, cv and done on this stack, so it must end before they do; destroying an
    // unjoined thread would also terminate the program.
    asker.join();
  }
};

ModuleProcess::ModuleProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Destroying the object stops the process, so it can block as Stop does. The early error returns
// of Describe and Start rely on this.
ModuleProcess::~ModuleProcess() {
  if (impl_) impl_->stop();
}

namespace {

base::Result<std::unique_ptr<ModuleProcess::Impl>> launch(const Launch& l, Options opts) {
  auto impl = std::make_unique<ModuleProcess::Impl>();
  impl->opts = opts;
  impl->program = l.Argv.empty() ? "" : l.Argv[0];
  plugin::ClientOptions co;
  co.Argv = l.Argv;
  co.Env = l.Env;
  co.ProgramFd = l.ProgramFd;
  co.StartTimeout = opts.StartTimeout;
  co.Stderr = opts.Stderr;
  if (opts.StderrLines) {
    // A new budget for every launch.
    auto lines = std::make_shared<LineWriter>(std::make_shared<Budget>(opts.StderrLines));
    // The lambda owns lines, which therefore lives as long as the callback. A raw Stderr handler,
    // if given, sees the bytes first and is not held to the line budget.
    co.Stderr = [lines, raw = opts.Stderr](std::string_view b) {
      if (raw) raw(b);
      lines->Write(b);
    };
  }
  auto client = plugin::Client::Start(std::move(co));
  if (!client) return base::Fail(base::Errorf("starting %s: %w", impl->program, client.error()));
  impl->client = std::move(*client);
  // The null implementation marks the host's side. The map is a temporary, but the stub is
  // returned as an owned object and outlives it.
  impl->rpc = Plugins(nullptr)["module"].GRPCClient(impl->client->Channel());
  if (!impl->rpc) return base::Fail(base::Errorf("connecting to %s: %w", impl->program, base::New("no client")));
  return impl;
}

}  // namespace

base::Result<std::unique_ptr<ModuleProcess>> ModuleProcess::Describe(const base::Context& ctx, const Launch& l,
                                                                     Options opts) {
  auto impl = launch(l, std::move(opts));
  if (!impl) return base::Fail(impl.error());
  // Wrapped before the first call, so that each return from here on has a destructor to stop the
  // process.
  std::unique_ptr<ModuleProcess> p(new ModuleProcess(std::move(*impl)));
  if (base::Error err = p->impl_->describe(ctx)) return base::Fail(err);  // the destructor stops it
  return p;
}

// Launches and describes the module, configures it, then checks its actions against allowed. The
// order matters: the actions are known only after configure. A failure at any step destroys p and
// so stops the process.
base::Result<std::unique_ptr<ModuleProcess>> ModuleProcess::Start(const base::Context& ctx, const Launch& l,
                                                                  const module::Config& cfg,
                                                                  const std::vector<std::string>& allowed,
                                                                  Options opts) {
  auto p = Describe(ctx, l, std::move(opts));
  if (!p) return p;
  if (base::Error err = (*p)->impl_->configure(ctx, cfg)) return base::Fail(err);
  if (base::Error err = module::CheckAllowed((*p)->impl_->actions, allowed)) return base::Fail(err);
  return p;
}

// The references returned by these accessors last as long as this object.
const module::Info& ModuleProcess::Info() const { return impl_->info; }
const std::vector<std::string>& ModuleProcess::Capabilities() const { return impl_->caps; }
std::string ModuleProcess::Contract() const { return impl_->contract.String(); }
bool ModuleProcess::Offers(std::string_view word) const { return impl_->offers(word); }
const std::vector<module::Action>& ModuleProcess::Actions() const { return impl_->actions; }
pid_t ModuleProcess::Pid() const { return impl_->client ? impl_->client->Pid() : -1; }
void ModuleProcess::Stop() { impl_->stop(); }
base::Error ModuleProcess::ExitError() const { return impl_->exitError(); }

// Returns a copy, as refreshMetrics may replace the list at any time.
std::vector<module::Metric> ModuleProcess::Metrics() const {
  std::lock_guard lk(impl_->mu);
  return impl_->metrics;
}

// Blocks for the life of the stream, with no deadline besides the caller's. Parts are read, joined
// and handed to the sink on the calling thread, so a slow sink delays the next read.
base::Error ModuleProcess::Run(const base::Context& ctx, module::Sink& sink) {
  Impl& m = *impl_;
  if (!m.running()) return ErrNotRunning;
  CallContext cc(ctx, std::nullopt);
  auto reader = m.rpc->Run(cc.get(), pb::RunRequest());
  wire::Joiner joiner;
  for (;;) {
    // Each part lives on an arena of its own, dropped once joined.
    google::protobuf::Arena arena;
    auto* part = google::protobuf::Arena::CreateMessage<pb::RunResponse>(&arena);
    // False means that the stream is over; Finish below tells why.
    if (!reader->Read(part)) break;
    auto joined = joiner.Add(part);
    base::Error err;
    // There are three outcomes: an error, a complete set, or an empty value when the set still
    // lacks parts, in which case the loop reads on.
    if (!joined) {
      err = joined.error();
    } else if (*joined) {
      wire::Joined& j = **joined;
      err = j.Snapshot ? sink.Snapshot(ctx, std::move(j.Set)) : sink.Delta(ctx, std::move(j.Set));
    }
    if (err) {
      // Cancelled first, since Finish would otherwise wait for a stream that the module is still
      // sending. Its status is dropped because err is the actual reason.
      cc.get()->TryCancel();
      (void)reader->Finish();
      return err;
    }
  }
  grpc::Status st = reader->Finish();
  // A module may close its stream and keep running, so Run waits in idle instead of returning.
  if (st.ok()) return m.idle(ctx);
  return m.failure(ctx, st);
}

// Reports failure inside Health.Err instead of a Result, so the caller gets a value even with the
// process gone.
data::Health ModuleProcess::Health() {
  Impl& m = *impl_;
  data::Health h;
  if (!m.running()) {
    h.Err = base::Errorf("the module did not report its health: %w", ErrNotRunning);
    return h;
  }
  CallContext cc(base::Background(), m.in(m.opts.HealthTimeout));
  pb::HealthResponse resp;
  grpc::Status st = m.rpc->Health(cc.get(), pb::HealthRequest(), &resp);
  if (!st.ok()) {
    h.Err = base::Errorf("the module did not report its health: %w", remoteError(st));
    return h;
  }
  h = wire::DecodeHealth(resp);
  bool refresh;
  {
    // The lock ends before refreshMetrics, which takes mu itself; std::mutex is not recursive, so
    // holding it across that call would deadlock.
    std::lock_guard lk(m.mu);
    refresh = resp.catalogue() != m.catalogue && m.offers("series");
  }
  if (refresh) m.refreshMetrics(resp.catalogue());
  return h;
}

// Shares its pattern with the other queries: a stopped process gives ErrNotRunning before the
// offer is looked at, an unoffered word fails without a call, and the call itself is limited by
// CallTimeout or an earlier deadline of ctx.
base::Result<std::vector<data::Series>> ModuleProcess::QuerySeries(const base::Context& ctx,
                                                                   const data::SeriesQuery& q) {
  Impl& m = *impl_;
  if (!m.running()) return base::Fail(ErrNotRunning);
  if (!m.offers("series")) return base::Fail(module::NotOffered("series"));
  CallContext cc(ctx, m.in(m.opts.CallTimeout));
  pb::QuerySeriesRequest req;
  *req.mutable_query() = wire::EncodeSeriesQuery(q);
  pb::QuerySeriesResponse resp;
  grpc::Status st = m.rpc->QuerySeries(cc.get(), req, &resp);
  if (!st.ok()) return base::Fail(remoteError(st));
  return wire::DecodeSeries(resp.series());
}

// Runs batch on the calling thread for each message. Unlike Run, it returns at once, without an
// error, when the module ends the stream normally.
base::Error ModuleProcess::Subscribe(const base::Context& ctx, const data::SeriesQuery& q,
                                     const std::function<void(std::vector<data::Series>)>& batch) {
  Impl& m = *impl_;
  if (!m.running()) return ErrNotRunning;
  if (!m.offers("subscribe")) return module::NotOffered("subscribe");
  CallContext cc(ctx, std::nullopt);
  pb::SubscribeRequest req;
  *req.mutable_query() = wire::EncodeSeriesQuery(q);
  auto reader = m.rpc->Subscribe(cc.get(), req);
  pb::SubscribeResponse resp;
  while (reader->Read(&resp)) {
    auto series = wire::DecodeSeries(resp.series());
    if (!series) {
      // As in Run, the stream has to be cancelled before Finish, or Finish could wait on a module
      // still sending.
      cc.get()->TryCancel();
      (void)reader->Finish();
      return series.error();
    }
    batch(std::move(*series));
  }
  grpc::Status st = reader->Finish();
  if (st.ok()) return {};
  return m.failure(ctx, st);
}

base::Result<std::vector<model::Event>> ModuleProcess::QueryEvents(const base::Context& ctx,
                                                                   const module::EventQuery& q) {
  Impl& m = *impl_;
  if (!m.running()) return base::Fail(ErrNotRunning);
  if (!m.offers("events")) return base::Fail(module::NotOffered("events"));
  CallContext cc(ctx, m.in(m.opts.CallTimeout));
  pb::QueryEventsRequest req;
  *req.mutable_query() = wire::EncodeEventQuery(q);
  pb::QueryEventsResponse resp;
  grpc::Status st = m.rpc->QueryEvents(cc.get(), req, &resp);
  if (!st.ok()) return base::Fail(remoteError(st));
  return wire::DecodeEvents(resp.events());
}

base::Result<std::vector<model::EntityRef>> ModuleProcess::Search(const base::Context& ctx, std::string_view text,
                                                                  int64_t limit) {
  Impl& m = *impl_;
  if (!m.running()) return base::Fail(ErrNotRunning);
  if (!m.offers("search")) return base::Fail(module::NotOffered("search"));
  CallContext cc(ctx, m.in(m.opts.CallTimeout));
  pb::SearchRequest req;
  req.set_text(std::string(text));
  req.set_limit(wire::clampCount(limit));
  pb::SearchResponse resp;
  grpc::Status st = m.rpc->Search(cc.get(), req, &resp);
  if (!st.ok()) return base::Fail(remoteError(st));
  return wire::DecodeRefs(resp.refs());
}

base::Result<model::ChangeSet> ModuleProcess::Discover(const base::Context& ctx) {
  Impl& m = *impl_;
  if (!m.running()) return base::Fail(ErrNotRunning);
  if (!m.offers("discover")) return base::Fail(module::NotOffered("discover"));
  CallContext cc(ctx, m.in(m.opts.CallTimeout));
  pb::DiscoverResponse resp;
  grpc::Status st = m.rpc->Discover(cc.get(), pb::DiscoverRequest(), &resp);
  if (!st.ok()) return base::Fail(remoteError(st));
  // The generated getter gives a default message for an absent field, so has_change_set is what
  // tells "none sent" apart from an empty change set.
  return wire::DecodeChangeSet(resp.has_change_set() ? &resp.change_set() : nullptr);
}

base::Result<module::ActionResult> ModuleProcess::Do(const base::Context& ctx, const module::ActionRequest& req) {
  Impl& m = *impl_;
  if (!m.running()) return base::Fail(ErrNotRunning);
  if (!m.offers("actions")) return base::Fail(module::NotOffered("actions"));
  // No host limit: an action may run as long as the caller's context allows.
  CallContext cc(ctx, std::nullopt);
  pb::DoResponse resp;
  grpc::Status st = m.rpc->Do(cc.get(), wire::EncodeActionRequest(req), &resp);
  if (!st.ok()) {
    // When the caller gave up, its own error is returned rather than the status text that the
    // cancelled call produced.
    if (base::Error err = ctx.Err()) return base::Fail(err);
    return base::Fail(remoteError(st));
  }
  return module::ActionResult{resp.message()};
}

}  // namespace vantrel::serve
