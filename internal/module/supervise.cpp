// Instance services: supervision with back-off, health polling, the sink a
// run writes to, kind namespaces, and the host's control operations.
#include <cxxabi.h>

#include <atomic>
#include <condition_variable>
#include <shared_mutex>
#include <thread>
#include <typeinfo>

#include "base/chan.h"
#include "base/format.h"
#include "internal/kernel/log.h"
#include "internal/module/host.h"
#include "internal/module/internal.h"
#include "sdk/data/coalescer.h"
#include "sdk/data/freshness.h"

namespace vantrel::modhost {

const base::Error ErrNotRunning = base::New("not running");
// Being a Refused, this ends supervision without a retry when a module's Run returns it from
// Confine.
const base::Error ErrNamespaceTaken = NewRefused({"another signer's module uses its namespace", ""});

base::Error NewRefused(Refused r) {
  // The text is made first because r is moved from in the next statement.
  std::string text = r.Text();
  return base::NewTyped(std::move(r), std::move(text));
}

// With Min 1s, Max 60s and Reset 60s, repeated quick failures wait 1, 2, 4, 8, 16, 32 and then 60
// seconds. An attempt that lasted 60 seconds or more starts again at 1.
base::Duration Backoff::next(base::Duration prev, base::Duration lasted) const {
  if (lasted >= Reset) prev = {};
  if (prev <= base::Duration{}) return Min;
  base::Duration d = prev * 2;
  return d > Max || d < prev ? Max : d;
}

namespace {

// Gives a name only while an exception is being handled, so it must be called from within a catch
// block.
std::string currentExceptionType() {
  std::type_info* t = abi::__cxa_current_exception_type();
  if (t == nullptr) return "unknown";
  int status = 0;
  char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : t->name();
  // __cxa_demangle allocates its result with malloc, and freeing null after a failure does
  // nothing.
  std::free(name);
  return out;
}

}  // namespace

base::Error panicError(std::string value) {
  std::string text = "panic: " + value;
  return base::NewTyped(PanicError{std::move(value), "exception of type " + currentExceptionType()},
                        std::move(text));
}

namespace {

// A module's error text, scrubbed (the paths of its configuration kept),
// still matching what it wraps.
base::Error scrubbed(const base::Error& err, std::span<const std::string> keep) {
  if (!err) return err;
  std::string clean = Scrub(err.Text(), keep);
  // Unchanged text needs no wrapper, so the original error is passed on as it is.
  if (clean == err.Text()) return err;
  return base::Wrap(std::move(clean), err);
}

// A kind outside the instance's namespace becomes a refusal.
base::Error foreignKind(base::Error err) {
  // Retrying would not help a module that sends the wrong kinds, and as a refusal this stops the
  // attempts.
  if (const auto* fk = base::As<data::ForeignKindError>(err))
    return NewRefused({"it sent kind " + fk->Kind.str() + ", outside its namespace", ""});
  return err;
}

}  // namespace

base::Error guardErr(const std::function<base::Error()>& f) {
  // panicError is called inside the handlers because it looks up the type of the exception in
  // flight.
  try {
    return f();
  } catch (const std::exception& e) {
    return panicError(e.what());
  } catch (...) {
    return panicError("unknown exception");
  }
}

// Runs one instance on its own thread, from begin and launch to Stop. sending_ guards stopped_,
// doneMu_ guards done_, ctxMu_ the run context and threadMu_ the thread.
class service final : public kernel::Service, public std::enable_shared_from_this<service> {
 public:
  service(Host* h, Instance inst) : h_(h), inst_(std::move(inst)) {}
  ~service() override { join(); }

  std::string Name() const override { return "module " + inst_.Name.str(); }

  base::Error Start(const base::Context& ctx) override {
    // The context must exist before the service appears in running_, since a Stop that finds it
    // there cancels that context.
    begin(ctx);
    {
      std::lock_guard lock(h_->mu_);
      h_->running_[inst_.Name] = shared_from_this();
    }
    launch();
    return {};
  }

  // Cancels the run, closes the way to the target, leaves running_ and then waits for supervision
  // to end. If ctx ends first it returns an error while the thread may still be running; started_
  // keeps the service alive for a later join.
  base::Error Stop(const base::Context& ctx) override {
    cancelRun();
    {
      // The exclusive lock waits for sends in progress, and later ones see stopped_. Cancelling
      // first makes those sends end early.
      std::unique_lock lock(sending_);
      stopped_ = true;
    }
    {
      std::lock_guard lock(h_->mu_);
      auto it = h_->running_.find(inst_.Name);
      // Erases the entry only if it is still this service, so that a successor under the same name
      // stays registered.
      if (it != h_->running_.end() && it->second.get() == this) h_->running_.erase(it);
    }
    std::unique_lock lock(doneMu_);
    if (base::Error err = base::Wait(ctx, doneCv_, lock, [&] { return done_; }))
      return base::Errorf("module %s did not stop: %w", inst_.Name, err);
    lock.unlock();
    join();
    return {};
  }

  // The run context, made before the service is entered into running.
  void begin(const base::Context& parent) {
    std::lock_guard lock(ctxMu_);
    auto [ctx, cancel] = base::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
  }

  void launch() {
    {
      std::lock_guard lock(h_->mu_);
      // Entered before the thread starts, so the host owns the service as long as it may run, even
      // after Stop has removed it from running_.
      h_->started_.push_back(shared_from_this());
    }
    std::lock_guard lock(threadMu_);
    thread_ = std::thread([this] { supervise(runContext()); });
  }

  void cancelRun() {
    base::CancelFunc c;
    {
      std::lock_guard lock(ctxMu_);
      c = cancel_;
    }
    // Called without ctxMu_, because cancelling runs stop callbacks on this thread. Before begin
    // there is nothing to call.
    if (c) c();
  }

  bool finished() {
    std::lock_guard lock(doneMu_);
    return done_;
  }

  void join() {
    std::lock_guard lock(threadMu_);
    // A thread cannot join itself, and a second join finds the thread no longer joinable.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  base::Context runContext() {
    std::lock_guard lock(ctxMu_);
    return ctx_;
  }

  const Instance& inst() const { return inst_; }
  Host* h() const { return h_; }

  // Hands one change set to the target unless the instance stopped; the
  // hand-over ends when the caller's context or the run ends.
  base::Error send(const base::Context& ctx, model::ChangeSet cs, bool snapshot) {
    // Held shared for the whole hand-over, so sends may overlap each other but not the moment Stop
    // sets stopped_.
    std::shared_lock lock(sending_);
    if (stopped_) return base::New("instance stopped");
    auto [linked, cancel] = base::WithCancel(ctx);
    // linked already follows the caller's context; this callback adds the run's. If the run has
    // already been cancelled, it fires at once.
    std::stop_callback onStop(runContext().StopToken(), [&cancel] { cancel(); });
    base::Error err = snapshot ? h_->o_.Target->SubmitSnapshot(linked, inst_.Name, std::move(cs))
                               : h_->o_.Target->Submit(linked, inst_.Name, std::move(cs));
    cancel();
    return err;
  }

 private:
  void supervise(base::Context ctx);
  base::Error runOnce(const base::Context& ctx);
  base::Error pollHealth(const base::Context& ctx, base::Chan<base::Error>* result);
  void reportHealth();
  void setHealth(data::Health h) {
    h.Err = scrubbed(h.Err, inst_.Paths);
    h_->o_.Target->Freshness().SetHealth(inst_.Name, std::move(h));
  }
  void refused(const base::Context& ctx, const base::Error& err, const Refused& r);
  void logFailure(const base::Error& err, base::Duration wait);

  Host* h_;
  Instance inst_;
  std::mutex ctxMu_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex doneMu_;
  std::condition_variable_any doneCv_;
  bool done_ = false;
  std::shared_mutex sending_;
  bool stopped_ = false;  // under sending_
  std::mutex threadMu_;
  std::thread thread_;
};

// The sink of one attempt.
class hostSink final : public module::Sink, public module::Confiner {
 public:
  // Made anew for each attempt, so after a restart the module must send a snapshot again before
  // any delta.
  explicit hostSink(service& s) : s_(s) {}
  base::Error Snapshot(const base::Context& ctx, model::ChangeSet cs) override {
    base::Error err = s_.send(ctx, std::move(cs), true);
    // Set only on success: a snapshot that failed leaves nothing for a delta to build on.
    if (!err) snapped_.store(true);
    return err;
  }
  base::Error Delta(const base::Context& ctx, model::ChangeSet cs) override {
    if (!snapped_.load()) return base::New("delta before the first snapshot");
    return s_.send(ctx, std::move(cs), false);
  }
  base::Error Confine(std::string_view ns, std::string_view owner) override {
    Host* h = hostOf();
    // The claim comes first, so the target is not confined to a namespace that another owner
    // holds.
    if (base::Error err = h->claimNamespace(s_.inst().Name, ns, owner)) return err;
    h->o_.Target->Confine(s_.inst().Name, ns);
    return {};
  }

 private:
  Host* hostOf();
  service& s_;
  std::atomic<bool> snapped_{false};
};

// Repeats attempts until the context ends, the module finishes or it refuses. All ways out meet
// after the loop, where the instance is marked disconnected, its namespaces are released and
// waiters are woken.
void service::supervise(base::Context ctx) {
  base::Duration prev;
  for (;;) {
    auto began = std::chrono::steady_clock::now();
    base::Error err = runOnce(ctx);
    base::Duration lasted(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count());
    // Tested before the error, so that whatever Run returns after a stop is not logged as a
    // failure.
    if (ctx.Done()) break;
    // A Run that returns without error is finished, not failed: it is not started again, but its
    // health is polled until the stop.
    if (!err) {
      (void)pollHealth(ctx, nullptr);
      break;
    }
    if (const Refused* r = base::As<Refused>(err)) {
      refused(ctx, err, *r);
      break;
    }
    base::Duration wait = h_->o_.Backoff.next(prev, lasted);
    prev = wait;
    data::Health failed;
    failed.Err = err;
    setHealth(std::move(failed));
    logFailure(err, wait);
    // A stop during the back-off ends the wait early and leaves the loop.
    if (base::SleepFor(ctx, std::chrono::nanoseconds(wait.Nanoseconds()))) break;
  }
  data::Health gone;
  gone.Disconnected = true;
  setHealth(std::move(gone));
  // Comes before done_ is set, so once Stop has returned without error the namespaces are free for
  // another owner.
  h_->release(inst_.Name);
  {
    std::lock_guard lock(doneMu_);
    done_ = true;
  }
  doneCv_.notify_all();
}

// Run gets a thread of its own while this one polls health, so a blocked Run does not hold up the
// reports.
base::Error service::runOnce(const base::Context& ctx) {
  // Room for one value lets the attempt leave its result and exit even if nobody is receiving yet.
  base::Chan<base::Error> result(1);
  std::thread attempt([this, &ctx, &result] {
    hostSink sink(*this);
    base::Error err = guardErr([&] { return inst_.Module->Run(ctx, sink); });
    (void)result.TrySend(foreignKind(std::move(err)));
  });
  base::Error err = pollHealth(ctx, &result);
  // The thread uses ctx and result by reference, so it must be gone before this frame is.
  attempt.join();
  return err;
}

// Reports at once and then every HealthEvery. With a result channel the wait is a receive with a
// time limit, so the end of Run is noticed without waiting for the next tick. With null it returns
// when ctx ends.
base::Error service::pollHealth(const base::Context& ctx, base::Chan<base::Error>* result) {
  auto every = std::chrono::nanoseconds(h_->o_.HealthEvery.Nanoseconds());
  for (;;) {
    reportHealth();
    if (result == nullptr) {
      if (base::SleepFor(ctx, every)) return {};
      continue;
    }
    auto [tick, cancel] = base::WithTimeout(ctx, every);
    auto got = result->Recv(tick);
    cancel();
    if (got) return *got;
    if (ctx.Done()) {
      // After a cancel it still waits for Run to return, without a limit. A module that ignores
      // its context therefore holds supervision here, and Stop reports that through its own
      // deadline.
      auto last = result->Recv(base::Background());
      return last ? *last : base::Error();
    }
  }
}

// actions is called for its side effect: it reports undeclared actions even when nobody asks for
// offers. An exception from Health becomes the reported error and does not end the run.
void service::reportHealth() {
  (void)h_->actions(inst_);
  data::Health h;
  try {
    h = inst_.Module->Health();
  } catch (const std::exception& e) {
    h = data::Health{};
    h.Err = panicError(e.what());
  } catch (...) {
    h = data::Health{};
    h.Err = panicError("unknown exception");
  }
  setHealth(std::move(h));
}

// Publishes the refusal once and then parks until the context ends. The service stays in running_
// meanwhile, so Start reports it as already running and Restart is the way to try again.
void service::refused(const base::Context& ctx, const base::Error& err, const Refused& r) {
  data::Health h;
  h.Err = err;
  setHealth(std::move(h));
  Refused clean{Scrub(r.Reason, inst_.Paths), Scrub(r.State, inst_.Paths)};
  h_->o_.Log->Warn("module refused", {{"module", inst_.Name.str()}, {"kind", inst_.Kind}, {"reason", clean.Reason}});
  if (h_->o_.Refused) h_->o_.Refused(inst_.Name, clean);
  // Nobody notifies this local condition and its test is always false, so the wait ends only with
  // ctx.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  (void)base::Wait(ctx, cv, lock, [] { return false; });
}

// For a PanicError the record also carries the exception type, which its Stack field holds.
void service::logFailure(const base::Error& err, base::Duration wait) {
  std::string text = Scrub(err.Text(), inst_.Paths);
  if (const PanicError* p = base::As<PanicError>(err)) {
    h_->o_.Log->Warn("module failed", {{"module", inst_.Name.str()},
                                       {"kind", inst_.Kind},
                                       {"err", text},
                                       {"retry", wait},
                                       {"stack", p->Stack}});
    return;
  }
  h_->o_.Log->Warn("module failed",
                   {{"module", inst_.Name.str()}, {"kind", inst_.Kind}, {"err", text}, {"retry", wait}});
}

Host* hostSink::hostOf() { return s_.h(); }

// ---- the host runner ----

class hostRunner final : public kernel::Service {
 public:
  explicit hostRunner(Host* h) : h_(h) {}
  std::string Name() const override { return "module host"; }
  base::Error Start(const base::Context& ctx) override {
    std::lock_guard lock(h_->mu_);
    // From here until stopRunner clears it, Host::Start accepts instances and derives their
    // contexts from this one.
    h_->run_ = ctx;
    return {};
  }
  base::Error Stop(const base::Context& ctx) override { return h_->stopRunner(ctx); }

 private:
  Host* h_;
};

// ---- the host ----

Host::Host(HostOptions o) : o_(std::move(o)) {
  // Defaults apply only if all three values are zero; a partly filled Backoff is used as given.
  if (o_.Backoff.Min == base::Duration{} && o_.Backoff.Max == base::Duration{} &&
      o_.Backoff.Reset == base::Duration{}) {
    o_.Backoff = {base::Second, 60 * base::Second, 60 * base::Second};
  }
  if (o_.HealthEvery <= base::Duration{}) o_.HealthEvery = base::Second;
  if (o_.StopWithin <= base::Duration{}) o_.StopWithin = 5 * base::Second;
  runner_ = std::make_shared<hostRunner>(this);
}

// Cancels all services before joining any, so they wind down side by side. The joins run without
// mu_, which each supervision still needs in release.
Host::~Host() {
  std::vector<std::shared_ptr<service>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(started_);
    running_.clear();
  }
  for (auto& s : all) s->cancelRun();
  for (auto& s : all) s->join();
}

std::shared_ptr<kernel::Service> Host::Runner() { return runner_; }

std::shared_ptr<service> Host::makeService(const Instance& inst) {
  return std::make_shared<service>(this, inst);
}

// Must run before launch, so the module has its logger and world before Run. It also drops old
// services that have finished and that only started_ still holds.
void Host::registerInstance(const Instance& inst) {
  {
    std::lock_guard lock(mu_);
    insts_[inst.Name] = inst;
    // Services whose supervision ended and whose thread is joined are done.
    std::erase_if(started_, [](const std::shared_ptr<service>& s) { return s->finished() && s.use_count() == 1; });
  }
  if (auto* u = dynamic_cast<module::LogUser*>(inst.Module.get())) u->UseLog(o_.Log->With({{"module", inst.Name.str()}}));
  if (auto* w = dynamic_cast<module::WorldUser*>(inst.Module.get()); w && o_.World) w->UseWorld(o_.World);
  if (o_.Prepare) o_.Prepare(inst);
}

// Registers at once but starts nothing; the run begins when the kernel calls Start on the returned
// service.
std::shared_ptr<kernel::Service> Host::Service(const Instance& inst) {
  registerInstance(inst);
  return makeService(inst);
}

bool Host::Running(const model::ModuleID& name) const {
  std::lock_guard lock(mu_);
  return running_.contains(name);
}

// Starts an instance while the host is running. A refused call returns before registerInstance and
// so leaves the registered configuration untouched.
base::Error Host::Start(const Instance& inst) {
  auto svc = makeService(inst);
  {
    // The test and the entry into running are one step.
    std::lock_guard lock(mu_);
    if (!run_) return base::New("module host is not running");
    if (running_.contains(inst.Name)) return base::Errorf("module %s is already running", inst.Name);
    svc->begin(*run_);
    running_[inst.Name] = svc;
  }
  // Outside the lock because registerInstance takes mu_ itself.
  registerInstance(inst);
  svc->launch();
  return {};
}

base::Error Host::stop(const model::ModuleID& name) {
  std::shared_ptr<service> svc;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(name);
    // Keeps a reference and lets go of mu_, which the service's Stop needs to remove itself.
    if (it != running_.end()) svc = it->second;
  }
  if (!svc) return base::Errorf("module %s: %w", name, ErrNotRunning);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::nanoseconds(o_.StopWithin.Nanoseconds()));
  base::Error err = svc->Stop(ctx);
  cancel();
  return err;
}

// Stops the instance and removes its data from the target. The removal is tried even if the stop
// timed out, with a time limit of its own, and both errors are returned.
base::Error Host::Stop(const model::ModuleID& name) {
  base::Error err = stop(name);
  if (base::Is(err, ErrNotRunning)) return err;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::nanoseconds(o_.StopWithin.Nanoseconds()));
  base::Error rm = o_.Target->RemoveSource(ctx, name);
  cancel();
  return base::JoinErrors(err, rm);
}

// Leaves the instance's data in the target, unlike Stop followed by Start. One that is not running
// is simply started, but a failed stop prevents a second run beside the first.
base::Error Host::Restart(const Instance& inst) {
  base::Error err = stop(inst.Name);
  if (err && !base::Is(err, ErrNotRunning)) return err;
  return Start(inst);
}

// Clearing run_ under the same lock that copies the list means no instance can start unnoticed in
// between.
base::Error Host::stopRunner(const base::Context& ctx) {
  std::vector<std::shared_ptr<service>> svcs;
  {
    std::lock_guard lock(mu_);
    run_.reset();
    for (auto& [_, s] : running_) svcs.push_back(s);
  }
  std::vector<base::Error> errs(svcs.size());
  std::vector<std::thread> stoppers;
  // Stops run in parallel so that all share one deadline. errs has its full size beforehand, and
  // each thread writes only its own slot.
  for (size_t i = 0; i < svcs.size(); i++) stoppers.emplace_back([&, i] { errs[i] = svcs[i]->Stop(ctx); });
  for (auto& t : stoppers) t.join();
  return base::Join(errs);
}

// Several instances may hold a namespace if they name the same owner: with "a" claimed by owner X,
// a second instance of X joins the claim and one of Y gets ErrNamespaceTaken.
base::Error Host::claimNamespace(const model::ModuleID& inst, std::string_view ns, std::string_view owner) {
  std::lock_guard lock(mu_);
  auto it = owners_.find(ns);
  if (it != owners_.end() && it->second.owner != owner) return ErrNamespaceTaken;
  if (it == owners_.end()) it = owners_.emplace(std::string(ns), claim{std::string(owner), {}}).first;
  it->second.insts.insert(inst);
  return {};
}

void Host::release(const model::ModuleID& inst) {
  std::lock_guard lock(mu_);
  for (auto it = owners_.begin(); it != owners_.end();) {
    it->second.insts.erase(inst);
    // The claim goes with its last holder, after which a different owner may take the namespace.
    it = it->second.insts.empty() ? owners_.erase(it) : std::next(it);
  }
}

}  // namespace vantrel::modhost
