/*
 * Runs the module host against scripted modules and checks what reaches the target, the log, the
 * health records and the refusal callback. In most host tests a fixture builds the host with
 * millisecond timings and starts its runner, without which no instance can start. The scripts then
 * run on the host's threads while the test thread polls shared state until a deadline. The later
 * tests build instances from configuration entries, and the last one takes such an instance
 * through the host to see how its health text is scrubbed.
 */
#include "internal/module/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <regex>
#include <thread>

#include "base/yaml.h"
#include "internal/kernel/log.h"
#include "sdk/data/coalescer.h"
#include "internal/kernel/string_writer.h"

namespace vantrel::modhost {
namespace {

using namespace std::chrono_literals;

// A target that records hand-overs; with `full` set it blocks like a full
// queue until the context ends.
class fakeTarget final : public data::Target {
 public:
  // Keeps the namespace per source without enforcing it, so a test of foreign kinds needs a real
  // target.
  void Confine(const model::ModuleID& src, std::string_view ns) override {
    std::lock_guard l(mu);
    confined[src.str()] = std::string(ns);
  }
  data::Freshness& Freshness() override { return fresh; }
  base::Error RemoveSource(const base::Context&, const model::ModuleID& src) override {
    std::lock_guard l(mu);
    removed.push_back(src.str());
    return {};
  }
  base::Error Submit(const base::Context& ctx, const model::ModuleID& src, model::ChangeSet) override {
    return take(ctx, src, "delta");
  }
  base::Error SubmitSnapshot(const base::Context& ctx, const model::ModuleID& src, model::ChangeSet) override {
    return take(ctx, src, "snapshot");
  }
  // Nothing notifies the local condition variable and its predicate stays false, so a full target
  // holds the caller until ctx ends. The wait happens without mu, which leaves the other methods
  // usable meanwhile. Sends that block or are refused are not recorded in got.
  base::Error take(const base::Context& ctx, const model::ModuleID& src, std::string what) {
    if (full) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      return base::Wait(ctx, cv, l, [] { return false; });
    }
    if (refuse) return refuse;
    std::lock_guard l(mu);
    got.push_back(src.str() + " " + what);
    return {};
  }
  std::vector<std::string> gotList() {
    std::lock_guard l(mu);
    return got;
  }
  data::Freshness fresh;
  std::mutex mu;
  std::map<std::string, std::string> confined;
  std::vector<std::string> removed, got;
  std::atomic<bool> full{false};
  base::Error refuse;
};

// A module whose Run is a script.
class scripted : public module::Module {
 public:
  using Script = std::function<base::Error(const base::Context&, module::Sink&, int attempt)>;
  // The script gets the sink and the attempt number, counted from 0. The count belongs to the
  // module object, so it goes on across a stop and a new start of the same module.
  explicit scripted(Script s) : script_(std::move(s)) {}
  base::Error Configure(const base::Context&, const module::Config&) override { return {}; }
  data::Health Health() override {
    healthCalls++;
    data::Health h;
    h.Note = "fine";
    return h;
  }
  module::Info Info() const override { return {"test", "1", "scripted"}; }
  // The counter goes up before the script is entered: runs == 2 says that two attempts have
  // started, not that two have ended.
  base::Error Run(const base::Context& ctx, module::Sink& sink) override { return script_(ctx, sink, runs++); }
  std::atomic<int> runs{0};
  std::atomic<int> healthCalls{0};

 private:
  Script script_;
};

// The host is declared last and so destroyed first. Its destructor joins its threads while the log
// writer, the target and the refusal list they use still exist; keep it the last member.
struct fixture {
  kernel::StringWriter out;
  fakeTarget target;
  std::vector<std::pair<std::string, Refused>> refusals;
  std::mutex mu;
  std::unique_ptr<Host> host;

  explicit fixture(HostOptions o = {}) {
    auto [log, ring] = kernel::NewLogger(out, kernel::LevelInfo, 100);
    o.Target = &target;
    o.Log = std::shared_ptr<kernel::Logger>(std::move(log));
    // A test may pass its own timings; zero values are replaced here. Waits grow from 2 ms to at
    // most 16 ms, and an attempt must last a second to reset them.
    if (o.Backoff.Min == base::Duration{}) o.Backoff = {2 * base::Millisecond, 16 * base::Millisecond, base::Second};
    if (o.HealthEvery == base::Duration{}) o.HealthEvery = 5 * base::Millisecond;
    if (o.StopWithin == base::Duration{}) o.StopWithin = 200 * base::Millisecond;
    // Replaces whatever callback the options held. The lock is needed because the test thread
    // reads the list while instances run.
    o.Refused = [this](const model::ModuleID& n, const Refused& r) {
      std::lock_guard l(mu);
      refusals.emplace_back(n.str(), r);
    };
    host = std::make_unique<Host>(std::move(o));
    // Start refuses with "module host is not running" until this has succeeded.
    EXPECT_TRUE(host->Runner()->Start(base::Background()).ok());
  }
  Instance inst(std::string name, std::shared_ptr<module::Module> m, std::vector<std::string> actions = {}) {
    return Instance{name, "test", std::move(m), std::move(actions)};
  }
};

// Polls about every millisecond, so pred must bear being called many times and must take its own
// locks. The last call after the deadline catches a condition that came true during the final
// sleep.
template <typename P>
bool eventually(P pred, std::chrono::milliseconds within = 2000ms) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Gives the retry waits as logged, in log order. The log does not separate instances here, so use
// it with a single failing module.
std::vector<std::string> retries(const std::string& log) {
  std::vector<std::string> out;
  std::regex re("msg=\"module failed\" .*retry=(\\S+)");
  for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

// Each attempt lasts 1 ms, far below Reset, so the wait doubles from Min: after 32 s comes 64 s,
// cut to the maximum of 60 s.
TEST(Backoff, Next) {
  Backoff b{base::Second, 60 * base::Second, 60 * base::Second};
  base::Duration prev;
  std::vector<int64_t> waits;
  for (int i = 0; i < 30; i++) {
    prev = b.next(prev, base::Millisecond);
    waits.push_back(prev / base::Second);
  }
  EXPECT_EQ(std::vector<int64_t>(waits.begin(), waits.begin() + 8), (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 60, 60}));
  EXPECT_EQ(waits.back(), 60);
  // The limit is inclusive: an attempt of exactly 60 s gives 1 s again, where doubling 32 s would
  // have given 60 s.
  EXPECT_EQ(b.next(32 * base::Second, 60 * base::Second), base::Second);  // a long run resets
}

// Zero back-off and stop deadline take their defaults, and so does a negative health interval.
TEST(Host, Defaults) {
  fakeTarget t;
  kernel::StringWriter w;
  auto [log, ring] = kernel::NewLogger(w, kernel::LevelInfo, 10);
  HostOptions o;
  o.Target = &t;
  o.Log = std::shared_ptr<kernel::Logger>(std::move(log));
  o.HealthEvery = -base::Second;
  Host h(o);
  EXPECT_EQ(h.options().Backoff.Min, base::Second);
  EXPECT_EQ(h.options().Backoff.Max, 60 * base::Second);
  EXPECT_EQ(h.options().Backoff.Reset, 60 * base::Second);
  EXPECT_EQ(h.options().HealthEvery, base::Second);
  EXPECT_EQ(h.options().StopWithin, 5 * base::Second);
  EXPECT_EQ(h.Runner()->Name(), "module host");
  // The runner was created but not started, so the start must be refused before the null module is
  // touched.
  EXPECT_EQ(h.Start(Instance{"a", "test", nullptr, {}}).Text(), "module host is not running");
}

// The error text carries a fake token to show that scrubbing happens on the way to the log.
// Stopping must then mark the source disconnected and remove its data once.
TEST(Host, QuickFailuresBackOff) {
  fixture f;
  auto m = std::make_shared<scripted>([](const base::Context&, module::Sink&, int n) {
    return base::Errorf("dial tcp: token=abc%d refused", n);
  });
  ASSERT_TRUE(f.host->Start(f.inst("web", m)).ok());
  // The sixth attempt begins only after five failures and their waits, which gives the five retry
  // values compared below.
  ASSERT_TRUE(eventually([&] { return m->runs >= 6; }));
  EXPECT_TRUE(f.host->Stop("web").ok());
  std::string log = f.out.get();
  std::vector<std::string> r = retries(log);
  ASSERT_GE(r.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 5),
            (std::vector<std::string>{"2ms", "4ms", "8ms", "16ms", "16ms"}));
  EXPECT_EQ(log.find("abc0"), std::string::npos) << "the error is scrubbed before it is logged";
  EXPECT_NE(log.find("token=[redacted]"), std::string::npos);
  EXPECT_TRUE(f.target.fresh.Health("web").Disconnected);
  EXPECT_EQ(f.target.removed, std::vector<std::string>{"web"});
}

// A run that returns no error has finished, not failed: it is not retried, yet its health is still
// polled and the instance counts as running until it is stopped. Five health calls at 5 ms
// intervals leave ample time for a wrong restart after 2 ms to show.
TEST(Host, FinishedRunKeepsHealthAndIsNotRestarted) {
  fixture f;
  auto m = std::make_shared<scripted>([](const base::Context&, module::Sink&, int) { return base::Error(); });
  ASSERT_TRUE(f.host->Start(f.inst("done", m)).ok());
  ASSERT_TRUE(eventually([&] { return m->healthCalls >= 5; }));
  EXPECT_EQ(m->runs, 1);
  EXPECT_TRUE(f.host->Running("done"));
  EXPECT_EQ(f.target.fresh.Health("done").Note, "fine");
  EXPECT_TRUE(f.host->Stop("done").ok());
  EXPECT_FALSE(f.host->Running("done"));
}

// The refusal is wrapped in another error and must still be recognised through the chain. The
// health error keeps the whole text, state included, while the callback and the log's reason field
// carry the bare reason.
TEST(Host, RefusalIsFinal) {
  fixture f;
  auto m = std::make_shared<scripted>([](const base::Context&, module::Sink&, int) {
    return base::Errorf("run: %w", NewRefused({"the licence is for another host", "locked"}));
  });
  ASSERT_TRUE(f.host->Start(f.inst("lic", m)).ok());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(f.mu);
    return !f.refusals.empty();
  }));
  // With waits of 2, 4 and 8 ms, wrong retries would come at about 2, 6 and 14 ms, well inside
  // this sleep.
  std::this_thread::sleep_for(30ms);  // several back-off minimums
  EXPECT_EQ(m->runs, 1);
  // A refused instance keeps its place as running until Stop, so starting it again takes a Restart
  // or a Stop first.
  EXPECT_TRUE(f.host->Running("lic"));
  {
    std::lock_guard l(f.mu);
    ASSERT_EQ(f.refusals.size(), 1u);
    EXPECT_EQ(f.refusals[0].second.Reason, "the licence is for another host");
  }
  EXPECT_EQ(f.target.fresh.Health("lic").Err.Text(), "run: locked: the licence is for another host");
  EXPECT_NE(f.out.get().find("msg=\"module refused\" module=lic kind=test reason=\"the licence is for another host\""),
            std::string::npos)
      << f.out.get();
  EXPECT_TRUE(f.host->Stop("lic").ok());
}

// The script watches release instead of its context, so Stop runs into the 200 ms deadline. The
// instance is then gone from the host's view although its thread goes on, and its sink must turn
// away the late delta.
TEST(Host, RunThatIgnoresItsStop) {
  fixture f;
  std::atomic<bool> release{false};
  // -1 means the late send has not happened; 1 means it was refused as stopped, 0 that it gave any
  // other result.
  std::atomic<int> lateSend{-1};
  auto m = std::make_shared<scripted>([&](const base::Context&, module::Sink& sink, int) {
    EXPECT_TRUE(sink.Snapshot({}, {}).ok());
    while (!release) std::this_thread::sleep_for(1ms);
    base::Error err = sink.Delta({}, {});
    lateSend = err.Text() == "instance stopped" ? 1 : 0;
    return base::Error();
  });
  ASSERT_TRUE(f.host->Start(f.inst("stuck", m)).ok());
  ASSERT_TRUE(eventually([&] { return f.target.gotList().size() == 1; }));
  base::Error err = f.host->Stop("stuck");
  EXPECT_NE(err.Text().find("module stuck did not stop: context deadline exceeded"), std::string::npos) << err.Text();
  EXPECT_FALSE(f.host->Running("stuck"));
  release = true;
  // Waiting here also keeps the locals alive for as long as the script uses them: they are
  // destroyed before the fixture joins the run's thread.
  ASSERT_TRUE(eventually([&] { return lateSend >= 0; }));
  EXPECT_EQ(lateSend, 1);
  EXPECT_EQ(f.target.gotList().size(), 1u);  // nothing after the stop reached the world
  ASSERT_TRUE(eventually([&] { return f.target.fresh.Health("stuck").Disconnected; }));
}

// The script sends with a background context that cannot be cancelled. The blocked send can
// therefore end only if the sink also heeds the host's own stop.
TEST(Host, StopReleasesAFullQueue) {
  fixture f;
  f.target.full = true;
  std::atomic<bool> inSend{false};
  base::Error sent;
  auto m = std::make_shared<scripted>([&](const base::Context& ctx, module::Sink& sink, int) {
    inSend = true;
    sent = sink.Snapshot(base::Background(), {});
    return ctx.Err();
  });
  ASSERT_TRUE(f.host->Start(f.inst("slow", m)).ok());
  ASSERT_TRUE(eventually([&] { return inSend.load(); }));
  // The flag is set just before the send, so this pause gives the script time to get into the
  // blocked call.
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(f.host->Stop("slow").ok());
  // Reading sent without a lock is sound after a successful Stop, because the run that wrote it
  // has ended by then.
  EXPECT_TRUE(base::Is(sent, base::ErrCanceled)) << sent.Text();
}

// A delta needs an accepted snapshot in the same run. In attempt 0 the world refuses the snapshot,
// so the delta after it is refused too; attempt 1 starts over and must send its own snapshot
// before its delta passes.
TEST(Host, SinkOrderAndRestart) {
  fixture f;
  std::vector<std::string> seen;
  std::mutex mu;
  auto note = [&](std::string s) {
    std::lock_guard l(mu);
    seen.push_back(std::move(s));
  };
  auto m = std::make_shared<scripted>([&](const base::Context& ctx, module::Sink& sink, int n) -> base::Error {
    note(base::Sprintf("%d delta: %s", n, sink.Delta(ctx, {}).Text()));
    if (n == 0) {
      f.target.refuse = base::New("refused by the world");
      note(base::Sprintf("%d snapshot: %s", n, sink.Snapshot(ctx, {}).Text()));
      f.target.refuse = base::Error();
      note(base::Sprintf("%d delta: %s", n, sink.Delta(ctx, {}).Text()));
      return base::New("fail once");
    }
    note(base::Sprintf("%d snapshot: %s", n, sink.Snapshot(ctx, {}).Text()));
    note(base::Sprintf("%d delta: %s", n, sink.Delta(ctx, {}).Text()));
    return base::SleepFor(ctx, 10s);
  });
  ASSERT_TRUE(f.host->Start(f.inst("web", m)).ok());
  // The two hand-overs are attempt 1's snapshot and delta, as nothing from attempt 0 was accepted.
  ASSERT_TRUE(eventually([&] { return f.target.gotList().size() == 2; }));
  EXPECT_EQ(f.host->Start(f.inst("web", m)).Text(), "module web is already running");
  // Stop waits for the run to end, so the script's last note, written after its delta was
  // recorded, is in seen before the comparison.
  ASSERT_TRUE(f.host->Stop("web").ok());
  EXPECT_TRUE(base::Is(f.host->Stop("web"), ErrNotRunning));
  EXPECT_EQ(f.host->Stop("web").Text(), "module web: not running");
  // The second Stop failed with ErrNotRunning and must not remove the source again.
  EXPECT_EQ(f.target.removed.size(), 1u);
  std::lock_guard l(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"0 delta: delta before the first snapshot",
                                            "0 snapshot: refused by the world",
                                            "0 delta: delta before the first snapshot",
                                            "1 delta: delta before the first snapshot", "1 snapshot: ", "1 delta: "}));
}

// The first Restart finds nothing to stop and acts as a plain start; the second ends run one and
// begins run two. Stopping the runner stops the instance as well and closes the host to new
// starts.
TEST(Host, RestartStartsWhatDoesNotRun) {
  fixture f;
  auto m = std::make_shared<scripted>([](const base::Context& ctx, module::Sink&, int) { return base::SleepFor(ctx, 10s); });
  ASSERT_TRUE(f.host->Restart(f.inst("a", m)).ok());
  EXPECT_TRUE(f.host->Running("a"));
  ASSERT_TRUE(f.host->Restart(f.inst("a", m)).ok());
  ASSERT_TRUE(eventually([&] { return m->runs == 2; }));
  EXPECT_TRUE(f.target.removed.empty());  // a restart keeps the data
  EXPECT_TRUE(f.host->Runner()->Stop(base::Background()).ok());
  EXPECT_FALSE(f.host->Running("a"));
  EXPECT_EQ(f.host->Start(f.inst("a", m)).Text(), "module host is not running");
  EXPECT_TRUE(f.host->Runner()->Stop(base::Background()).ok());  // nothing running
}

// An exception leaving a script must not end the process: it becomes a failed run whose error
// reads "panic: boom", logged with a stack.
TEST(Host, PanicsBecomeErrors) {
  fixture f;
  auto m = std::make_shared<scripted>([](const base::Context&, module::Sink&, int) -> base::Error {
    throw std::runtime_error("boom");
  });
  ASSERT_TRUE(f.host->Start(f.inst("p", m)).ok());
  ASSERT_TRUE(eventually([&] { return f.out.get().find("stack=") != std::string::npos; }));
  EXPECT_TRUE(f.host->Stop("p").ok());
  EXPECT_NE(f.out.get().find("err=\"panic: boom\""), std::string::npos) << f.out.get();
}

// Confines itself at the start of every run, then waits.
class confining final : public scripted {
 public:
  // The sink is reached as a Confiner by a cast, as a module would do it. Each instance claims the
  // same namespace, so the owner decides whether the claim succeeds. The long sleep holds the
  // claim until the context ends.
  explicit confining(std::string owner)
      : scripted([owner](const base::Context& ctx, module::Sink& sink, int) -> base::Error {
          auto* c = dynamic_cast<module::Confiner*>(&sink);
          if (c == nullptr) return base::New("no confiner");
          if (base::Error err = c->Confine("acme", owner)) return err;
          return base::SleepFor(ctx, 10s);
        }) {}
};

// Instances of one owner may share a namespace, while a second owner is refused for as long as any
// of them holds it. The claim is tied to the instances, so both a and b must stop before c can
// have it.
TEST(Host, NamespaceClaims) {
  fixture f;
  auto a = std::make_shared<confining>("signer-1");
  auto b = std::make_shared<confining>("signer-1");
  auto c = std::make_shared<confining>("signer-2");
  ASSERT_TRUE(f.host->Start(f.inst("a", a)).ok());
  ASSERT_TRUE(f.host->Start(f.inst("b", b)).ok());
  // Both claims must be in place before c starts, or c could win the namespace itself.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(f.target.mu);
    return f.target.confined.size() == 2;
  }));
  ASSERT_TRUE(f.host->Start(f.inst("c", c)).ok());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(f.mu);
    return f.refusals.size() == 1;
  }));
  EXPECT_EQ(f.refusals[0].first, "c");
  EXPECT_EQ(f.refusals[0].second.Reason, "another signer's module uses its namespace");
  ASSERT_TRUE(f.host->Stop("a").ok());
  ASSERT_TRUE(f.host->Stop("b").ok());
  // The refused c still counts as running, so Start would turn it down; Restart gives it its
  // second run, which now gets the namespace.
  ASSERT_TRUE(f.host->Restart(f.inst("c", c)).ok());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(f.target.mu);
    return f.target.confined.contains("c");
  }));
  EXPECT_EQ(c->runs, 2);
}

// Uses the real coalescer as target, since the refusal depends on a check of the entity's kind
// that the fake does not make. The module confines itself to acme and then sends other/thing. The
// host must find the refusal inside the wrapped send error and not retry, although the back-off is
// only 1 ms.
TEST(Host, ForeignKindIsARefusal) {
  auto store = model::NewStore();
  data::Coalescer world(store, 16, nullptr, nullptr, {}, 0);
  kernel::StringWriter w;
  auto [log, ring] = kernel::NewLogger(w, kernel::LevelInfo, 10);
  std::vector<std::string> reasons;
  std::mutex mu;
  HostOptions o;
  o.Target = &world;
  o.Log = std::shared_ptr<kernel::Logger>(std::move(log));
  o.Backoff = {base::Millisecond, base::Millisecond, base::Second};
  o.Refused = [&](const model::ModuleID&, const Refused& r) {
    std::lock_guard l(mu);
    reasons.push_back(r.Reason);
  };
  // Declared after the world, the logger's writer and the reasons, so it is destroyed, and its
  // threads joined, before they go.
  Host h(o);
  ASSERT_TRUE(h.Runner()->Start(base::Background()).ok());
  auto m = std::make_shared<scripted>([](const base::Context& ctx, module::Sink& sink, int) -> base::Error {
    if (base::Error err = dynamic_cast<module::Confiner&>(sink).Confine("acme", "s")) return err;
    model::ChangeSet cs;
    model::Entity e;
    e.Ref = *model::NewEntityRef("ext", "other/thing", "1");
    e.Kind = "other/thing";
    e.Source = "ext";
    cs.Upserts.push_back(e);
    return base::Errorf("send: %w", sink.Snapshot(ctx, std::move(cs)));
  });
  ASSERT_TRUE(h.Start(Instance{"ext", "external", m, {}}).ok());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return !reasons.empty();
  }));
  EXPECT_EQ(reasons[0], "it sent kind other/thing, outside its namespace");
  EXPECT_EQ(m->runs, 1);
  EXPECT_TRUE(h.Stop("ext").ok());
}

}  // namespace
}  // namespace vantrel::modhost

namespace vantrel::modhost {
namespace {

class actorOnly final : public scripted, public module::Actor {
 public:
  actorOnly() : scripted([](const base::Context&, module::Sink&, int) { return base::Error(); }) {}
  std::vector<module::Action> Actions() override { return {module::Action{"restart", "R", "restarts", {"unit"}, {}}}; }
  base::Result<module::ActionResult> Do(const base::Context&, const module::ActionRequest&) override { return module::ActionResult{}; }
};

// Offers nothing at build time, so the IDs can be accepted only through AllowActions, which keeps
// them for the test to read.
class lateActor final : public scripted, public module::LateActor {
 public:
  lateActor() : scripted([](const base::Context&, module::Sink&, int) { return base::Error(); }) {}
  std::vector<module::Action> Actions() override { return {}; }
  base::Result<module::ActionResult> Do(const base::Context&, const module::ActionRequest&) override { return module::ActionResult{}; }
  void AllowActions(std::vector<std::string> ids) override { allowed = std::move(ids); }
  std::vector<std::string> allowed;
};

// With available true the empty list is final and every requested action is refused; with false
// the list counts as not yet known.
class declarer final : public scripted, public module::Declarer {
 public:
  explicit declarer(bool available) : scripted([](const base::Context&, module::Sink&, int) { return base::Error(); }), available_(available) {}
  module::Declared DeclaredActions() override { return {{}, available_}; }
  bool available_;
};

// Like the external adapter: learns its actions late and declares them.
class pendingLate final : public scripted, public module::Declarer, public module::LateActor {
 public:
  pendingLate() : scripted([](const base::Context&, module::Sink&, int) { return base::Error(); }) {}
  // Not available, so the check against the declaration passes and the IDs go on to AllowActions.
  module::Declared DeclaredActions() override { return {{}, false}; }
  std::vector<module::Action> Actions() override { return {}; }
  base::Result<module::ActionResult> Do(const base::Context&, const module::ActionRequest&) override { return module::ActionResult{}; }
  void AllowActions(std::vector<std::string>) override {}
};

// Four entries fail without stopping the ones after them. An unknown kind is reported at the
// entry's line, as 5 for b, and a bad action at the line of its actions, as 12 for d.
TEST(Build, Entries) {
  module::Registry r;
  r.Register("plain", [] { return std::make_unique<scripted>([](const base::Context&, module::Sink&, int) { return base::Error(); }); });
  r.Register("actor", [] { return std::make_unique<actorOnly>(); });
  r.Register("late", [] { return std::make_unique<lateActor>(); });
  r.Register("declared", [] { return std::make_unique<declarer>(true); });
  r.Register("pending", [] { return std::make_unique<pendingLate>(); });
  // The two numbers ending each entry are its own line and the line of its actions, 0 where it has
  // none.
  std::vector<kernel::ModuleConfig> entries = {
      {"plain", "a", {}, {}, 3, 0},
      {"nope", "b", {}, {}, 5, 0},
      {"actor", "c", {}, {"restart"}, 7, 9},
      {"actor", "d", {}, {"kill"}, 10, 12},
      {"declared", "e", {}, {"restart"}, 13, 14},
      {"pending", "f", {}, {"anything"}, 15, 16},
      {"late", "g", {}, {"later"}, 17, 18},
      {"plain", "h", {}, {"x"}, 19, 20},
  };
  Built b = Build({}, r, entries);
  std::vector<std::string> names;
  for (const auto& i : b.Instances) names.push_back(i.Name.str());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "f", "g"}));
  EXPECT_EQ(b.Err.Text(),
            "line 5: module b: unknown module kind \"nope\" (known: actor, declared, late, pending, plain)\n"
            "line 12: module d: unknown action \"kill\" (offers restart)\n"
            "line 14: module e: unknown action \"restart\" (its manifest declares none)\n"
            "line 20: module h: actions: the module offers no actions");
  ASSERT_EQ(b.Instances.size(), 4u);
  EXPECT_EQ(dynamic_cast<lateActor&>(*b.Instances[3].Module).allowed, std::vector<std::string>{"later"});
  EXPECT_EQ(b.Instances[1].Actions, std::vector<std::string>{"restart"});
}

// A module whose health is an error with a text the test sets.
class ailing : public scripted {
 public:
  // Waits until its context ends, so the run neither fails nor finishes and the health seen by the
  // test comes from Health() alone.
  ailing() : scripted([](const base::Context& ctx, module::Sink&, int) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      return base::Wait(ctx, cv, l, [] { return false; });
    }) {}
  // Locked because the host polls it while the test thread changes the text; an empty text reports
  // no error.
  data::Health Health() override {
    std::lock_guard l(mu);
    data::Health h;
    if (!text.empty()) h.Err = base::New(text);
    return h;
  }
  void say(std::string t) {
    std::lock_guard l(mu);
    text = std::move(t);
  }

 private:
  std::mutex mu;
  std::string text;
};

// A health note names the paths of its entry's configuration as written,
// long ones included, while the credentials in it are still redacted.
TEST(Host, HealthKeepsConfiguredPathsAndRedactsCredentials) {
  const char* was = std::getenv("HOME");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  std::string home = was ? was : "";
  ::setenv("HOME", "/home/pat", 1);
  auto opts = yaml::Parse(
      "path: /srv/exports/quarterly_report_2024_q3_final_v2.csv\n"
      "files: [~/data/inventory_snapshot_20240917_full_export.json]\n"
      "url: https://db.example.com/q\n"
      "token: /9j4AAQSkZJRgABAQAAAQABAAD2wBDAAYEBQYFBAY\n"
      "nested: {tls: {ca_file: ./certs/internal_root_ca_2031_rotation_b.pem}}\n");
  ASSERT_TRUE(opts) << opts.error().Text();
  module::Registry r;
  r.Register("ailing", [] { return std::make_unique<ailing>(); });
  // Build expands ~ while HOME holds the test's value, and the results are stored in Paths, so
  // HOME can be restored before the host uses them.
  Built b = Build({}, r, {{"ailing", "sick", *opts, {}, 1, 0}});
  if (was) ::setenv("HOME", home.c_str(), 1);
  else ::unsetenv("HOME");
  ASSERT_EQ(b.Instances.size(), 1u) << b.Err.Text();
  // The path under ~ is kept both as written and expanded, and the one in the nested map is found
  // too. The token's value also starts with a slash but must not be listed, or it would escape
  // redaction.
  EXPECT_EQ(b.Instances[0].Paths,
            (std::vector<std::string>{"/srv/exports/quarterly_report_2024_q3_final_v2.csv",
                                      "~/data/inventory_snapshot_20240917_full_export.json",
                                      "/home/pat/data/inventory_snapshot_20240917_full_export.json",
                                      "./certs/internal_root_ca_2031_rotation_b.pem"}));
  auto& m = dynamic_cast<ailing&>(*b.Instances[0].Module);
  fixture f;
  ASSERT_TRUE(f.host->Start(b.Instances[0]).ok());
  // An unbroken run of 32 letters and digits, which is redacted as a likely credential even after
  // a plain word such as "key".
  std::string run32 = "abcdefghij0123456789abcdefghij01";
  // The first is what the module reports, the second what the health record must show. In the
  // third case the line break is dropped as well.
  struct Case {
    std::string said, shown;
  } cases[] = {
      {"error: /srv/exports/quarterly_report_2024_q3_final_v2.csv: no header row",
       "error: /srv/exports/quarterly_report_2024_q3_final_v2.csv: no header row"},
      {"open /home/pat/data/inventory_snapshot_20240917_full_export.json: permission denied",
       "open /home/pat/data/inventory_snapshot_20240917_full_export.json: permission denied"},
      {"~/data/inventory_snapshot_20240917_full_export.json\n is empty",
       "~/data/inventory_snapshot_20240917_full_export.json is empty"},
      {"bad PEM in ./certs/internal_root_ca_2031_rotation_b.pem", "bad PEM in ./certs/internal_root_ca_2031_rotation_b.pem"},
      // A path the configuration does not name, and a credential's value.
      {"open /srv/exports/other_report_2024_q3_final_v2_copy.csv", "open [redacted].csv"},
      {"token /9j4AAQSkZJRgABAQAAAQABAAD2wBDAAYEBQYFBAY refused", "token [redacted] refused"},
      // A kept path with more glued to it is no longer that path.
      {"/srv/exports/quarterly_report_2024_q3_final_v2" + run32, "[redacted]"},
      {"get https://bob:pw@db.example.com/q: 401", "get https://[redacted]@db.example.com/q: 401"},
      {"/srv/exports/quarterly_report_2024_q3_final_v2.csv: Authorization: Bearer abc123defg",
       "/srv/exports/quarterly_report_2024_q3_final_v2.csv: Authorization: Bearer [redacted]"},
      {"/srv/exports/quarterly_report_2024_q3_final_v2.csv?password=hunter2&x=1",
       "/srv/exports/quarterly_report_2024_q3_final_v2.csv?password=[redacted]&x=1"},
      {"api_key=" + run32, "api_key=[redacted]"},
      {"key " + run32, "key [redacted]"},
  };
  // No two expected texts are equal, so a health record left from the previous case cannot satisfy
  // the next one.
  for (const auto& c : cases) {
    m.say(c.said);
    EXPECT_TRUE(eventually([&] {
      base::Error e = f.target.fresh.Health("sick").Err;
      return e && e.Text() == c.shown;
    })) << c.said << " shown as " << f.target.fresh.Health("sick").Err.Text();
  }
  EXPECT_TRUE(f.host->Stop("sick").ok());
}

}  // namespace
}  // namespace vantrel::modhost
