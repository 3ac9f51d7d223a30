#pragma once
// The action state's tests share this: a module kind of the test's own (ok,
// empty, slow, failing and throwing actions, and scale with bounds and a
// default), a rig of a real module host, real snapshots and a real action
// log in a temporary folder, and a conversation with the scripted provider
// whose toolbox is the action tools, served by the test's thread as the
// shell's tick serves it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/readfile.h"
#include "internal/control/acting/actingtest.h"
#include "internal/nl/lookup/lookup.h"
#include "internal/nl/nltest/scripted.h"
#include "internal/nl/session.h"
#include "sdk/model/store.h"

namespace vantrel::acting::testing {


class testKind final : public testing::actionsOnly {
 public:
  std::vector<module::Action> Actions() override {
    auto a = [](std::string id, std::vector<module::Param> p = {}) {
      return module::Action{id, "Do " + id, id + " it", {"k8s/deployment"}, std::move(p)};
    };
    return {a("restart"),
            a("scale", {module::IntParam("replicas", "Replicas", 0, 20),
                        module::DurationParam("for", "For", base::Minute, 24 * base::Hour).WithDefault("1h")}),
            a("quiet"), a("slow"), a("fail"), a("boom")};
  }
  base::Result<module::ActionResult> Do(const base::Context& ctx, const module::ActionRequest& r) override {
    ran++;
    if (r.Action == "quiet") return module::ActionResult{};
    if (r.Action == "fail") return base::Fail(base::New("the cluster said no"));
    if (r.Action == "boom") throw std::runtime_error("bad state");
    if (r.Action == "slow") {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      if (base::Error err = base::Wait(ctx, cv, lock, [] { return false; })) return base::Fail(err);
    }
    return module::ActionResult{actionlog::describe(r.Action + " done on " + r.Entity.Native(), r.Params)};
  }
  std::atomic<int> ran{0};
};

inline std::string slurp(const std::string& path) {
  auto got = base::ReadFile(path);
  return got ? *got : std::string();
}

// A host with the test kind as instance "kube" allowing allowed, a world of
// api (a deployment of kube) and db (another instance's), a log in a
// temporary folder.
struct rig {
  std::string dir;
  testing::nullWriter w;
  std::shared_ptr<kernel::Logger> logger;
  std::unique_ptr<modhost::Host> host;
  std::shared_ptr<testKind> kind = std::make_shared<testKind>();
  std::shared_ptr<model::Store> store = model::NewStore();
  std::shared_ptr<actionlog::Log> log = std::make_shared<actionlog::Log>();
  fakeSide s;
  std::unique_ptr<acting> acts;
  model::Entity api = entity("kube", "k8s/deployment", "shop/api", "api");
  model::Entity db = entity("pg", "k8s/deployment", "shop/db", "db");

  explicit rig(std::vector<std::string> allowed = {"restart", "scale", "quiet", "slow", "fail", "boom"},
               bool logged = true) {
    dir = ::testing::TempDir() + "acting-XXXXXX";
    EXPECT_NE(::mkdtemp(dir.data()), nullptr);
    logger = testing::quietLogger(w);
    modhost::HostOptions o;
    o.Log = logger;
    host = std::make_unique<modhost::Host>(o);
    modhost::Instance inst{"kube", "test", kind, std::move(allowed)};
    (void)host->Service(inst);
    s.insts = {inst, modhost::Instance{"pg", "test", kind, {"restart", "vacuum"}}};
    s.h = host.get();
    put({api, db});
    s.focused = api.Ref;
    log->Path = dir + "/actions.jsonl";
    acts = std::make_unique<acting>(s, logged ? log : nullptr);
  }
  ~rig() {
    acts.reset();
    std::filesystem::remove_all(dir);
  }
  void put(std::vector<model::Entity> es) {
    model::ChangeSet cs;
    cs.Upserts = std::move(es);
    s.snap = store->Apply(cs).first;
  }
  void drop(const model::Entity& e) {
    model::ChangeSet cs;
    cs.Removes = {e.Ref};
    s.snap = store->Apply(cs).first;
  }
  // The confirm step drawn and armed.
  void arm() {
    acts->panel.Drawn();
    s.now += actions::Panel::kArm;
  }
  base::Result<module::ActionRequest> propose(std::string action, std::string params = "", std::string by = "owner") {
    command::Args a{{"action", action}};
    if (!params.empty()) a.Set("params", params);
    return acts->proposeAs(a, by);
  }
  // Waits for the run's result to be taken in.
  void taken() { ASSERT_TRUE(testing::taken(*acts)) << "the run never ended"; }
  std::string lines() { return slurp(log->Path); }
};

// The lookup the assistant's tools get: the side's world, its host's
// offers and the configured action IDs.
inline std::shared_ptr<lookup::Lookup> lookupOf(fakeSide& s, acting& acts) {
  auto l = std::make_shared<lookup::Lookup>();
  l->world = s.snap;
  if (s.h) l->offered = [h = s.h](const model::Entity& e) { return h->Offered(e); };
  acts.actionIDs(l->actionIDs);
  return l;
}

// A conversation whose toolbox is the action tools of each round's lookup.
// The test's thread is the main thread: until serves the run and polls as
// the shell's tick does.
struct talk {
  fakeSide& s;
  acting& acts;
  std::shared_ptr<nltest::Scripted> model;
  std::unique_ptr<nl::Session> session;
  std::shared_ptr<nl::Run> run;

  talk(fakeSide& s, acting& acts, std::vector<nltest::Answer> script)
      : s(s), acts(acts), model(std::make_shared<nltest::Scripted>(std::move(script))) {
    nl::SessionConfig c;
    c.Provider = model;
    c.System = "test";
    c.MaxTokens = 100;
    c.Budget = 1000000;
    c.View = [&s, &acts]() -> base::Result<nl::View> {
      auto box = nl::NewToolbox(acts.actionTools(lookupOf(s, acts)));
      if (!box) return base::Fail(box.error());
      return nl::View{std::move(*box), ""};
    };
    session = nl::NewSession(std::move(c));
  }
  // A new question; its run is the side's current request.
  void ask() {
    auto got = session->Ask("question");
    ASSERT_TRUE(got) << got.error().Text();
    run = *got;
    s.req = run;
  }
  // Ticks until cond holds; false after a minute.
  bool until(const std::function<bool()>& cond) {
    auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      run->Serve();
      acts.pollAction();
      acts.lapseProposal();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  bool confirming() { return until([&] { return acts.panel.mode == actions::Mode::Confirm; }); }
  bool ended() { return until([&] { return run->Done(); }); }
  // The result of the one call that request number n answered (from 0).
  nl::ToolResult result(size_t n) const {
    auto reqs = model->Requests();
    if (reqs.size() <= n || reqs[n].Messages.empty() || reqs[n].Messages.back().Results.empty())
      return {"", "request " + std::to_string(n) + " answers no call", true};
    return reqs[n].Messages.back().Results[0];
  }
  // Presses the key once the confirm step is drawn and armed.
  bool press(input::Key k) {
    acts.panel.Drawn();
    s.now += actions::Panel::kArm;
    return acts.actionKey(key(k));
  }
};

inline nltest::Answer proposes(const std::string& args) {
  return nltest::Calls({nl::ToolCall{"p1", "propose_action", args}});
}

}  // namespace vantrel::acting::testing
