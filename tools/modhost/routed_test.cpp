// Service modules run by a real module host over a real coalescer: what
// reaches the world, the health the host polls, and actions routed through
// Host::Do (the entry's allowed list, the world's entities, the owner).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/http/http.h"
#include "base/process.h"
#include "base/testing/child.h"
#include "base/yaml.h"
#include "internal/kernel/log.h"
#include "internal/kernel/string_writer.h"
#include "internal/module/host.h"
#include "modules/kubernetes/module.h"
#include "modules/prometheus/live_test.h"
#include "modules/prometheus/module.h"
#include "sdk/data/coalescer.h"
#include "sdk/data/freshness.h"
#include "sdk/model/store.h"
#include "tools/fakekube/cluster.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Runs Kubernetes and Prometheus modules inside the test process. The host passes their change
// sets to recording, which notes them and forwards them to the coalescer, and a thread in world
// flushes that into the snapshot the tests read. As this happens on other threads, the tests wait
// with eventually, which tries a condition every 10 ms and once more after the limit. Actions go
// the other way, through the host with a snapshot the test passes in, and are checked by their
// message and by what the service behind the module then holds.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds within = 20s) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Hands everything to the coalescer and remembers each delta's upserts.
class recording final : public data::Target {
 public:
  // One change set as it arrived: which of the two submit calls brought it, when, and what it
  // held. The time is taken before forwarding, so it marks the arrival and not the commit.
  struct sent {
    bool snapshot;
    std::chrono::steady_clock::time_point at;
    std::vector<std::pair<std::string, std::string>> upserts;  // name, status reason
  };
  // Keeps only a reference, so the target passed in must outlive this object.
  explicit recording(data::Target& to) : to_(to) {}
  void Confine(const model::ModuleID& src, std::string_view ns) override { to_.Confine(src, ns); }
  data::Freshness& Freshness() override { return to_.Freshness(); }
  base::Error RemoveSource(const base::Context& ctx, const model::ModuleID& src) override { return to_.RemoveSource(ctx, src); }
  base::Error Submit(const base::Context& ctx, const model::ModuleID& src, model::ChangeSet cs) override {
    // The note must come first, because the next statement moves the change set away.
    note(false, cs);
    return to_.Submit(ctx, src, std::move(cs));
  }
  base::Error SubmitSnapshot(const base::Context& ctx, const model::ModuleID& src, model::ChangeSet cs) override {
    note(true, cs);
    return to_.SubmitSnapshot(ctx, src, std::move(cs));
  }
  // Returns a copy made under the lock, so a test can go through it while the modules keep
  // sending.
  std::vector<sent> all() {
    std::lock_guard g(mu_);
    return sent_;
  }

 private:
  void note(bool snap, const model::ChangeSet& cs) {
    // The entry is built before the lock is taken, so the lock covers only the push.
    sent s{snap, std::chrono::steady_clock::now(), {}};
    for (const auto& e : cs.Upserts) s.upserts.emplace_back(e.Name, e.Status.Reason);
    std::lock_guard g(mu_);
    sent_.push_back(std::move(s));
  }
  data::Target& to_;
  // Guards sent_, which grows as the host submits while the test thread reads it.
  std::mutex mu_;
  std::vector<sent> sent_;
};

// A host with all it needs, running once constructed. The order of the fields matters, since they
// are built from the top and destroyed from the bottom: coalescer uses store, target wraps
// coalescer, and host sends to target and logs to logs.
struct world {
  std::shared_ptr<model::Store> store = model::NewStore();
  std::unique_ptr<data::Coalescer> coalescer = data::NewCoalescer(store);
  recording target{*coalescer};
  kernel::StringWriter logs;
  std::unique_ptr<modhost::Host> host;
  // Guards latest, which the flusher writes and the test thread reads.
  std::mutex mu;
  model::SnapshotPtr latest;
  std::jthread flusher;

  world() {
    auto logged = kernel::NewLogger(logs, kernel::LevelInfo, 100);
    modhost::HostOptions o;
    o.Target = &target;
    o.Log = std::shared_ptr<kernel::Logger>(std::move(logged.logger));
    o.World = modhost::WorldOf([s = store] { return s->Current(); }, store->IdentityRules());
    o.Backoff = {100 * base::Millisecond, base::Second, 5 * base::Second};
    o.HealthEvery = 50 * base::Millisecond;
    o.StopWithin = 2 * base::Second;
    host = std::make_unique<modhost::Host>(o);
    // Started here, before a test can hand the host an instance.
    EXPECT_FALSE(host->Runner()->Start(base::Background()));
    flusher = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        auto [snap, err] = coalescer->Flush();
        // A flush without a snapshot leaves latest as it was. The lock is taken only for the
        // assignment, so snapshot() does not wait for a flush to finish.
        if (snap) {
          std::lock_guard g(mu);
          latest = snap;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  // The host is stopped while the flusher still runs, so what modules send as they stop can still
  // be flushed. The flusher is then joined before the fields it uses are destroyed.
  ~world() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    (void)host->Runner()->Stop(ctx);
    cancel();
    flusher.request_stop();
    flusher.join();
  }
  // Null until the first flush has given a snapshot; has() counts that as the entity not being
  // there.
  model::SnapshotPtr snapshot() {
    std::lock_guard g(mu);
    return latest;
  }
  bool has(const std::string& ref) {
    auto s = snapshot();
    return s && s->Entity(model::EntityRef(ref)) != nullptr;
  }
  // Reads the health kept in the coalescer's freshness, not the module's own, so a test sees what
  // came through the host.
  data::Health health(const char* name) { return coalescer->Freshness().Health(model::ModuleID(name)); }
};

// Takes the options as YAML text, configures the module under the given instance name and turns
// the unique pointer into the shared one that Instance takes.
std::shared_ptr<module::Module> configured(std::unique_ptr<module::Module> m, const char* name, const std::string& options) {
  auto root = yaml::Parse(options);
  EXPECT_TRUE(root) << options;
  base::Error err = m->Configure(base::Background(), module::Config{model::ModuleID(name), 1, *root});
  EXPECT_FALSE(err) << err.Text();
  return m;
}

// The instance is given apart from the ref, so a test can address an entity through an instance
// that does not own it.
module::ActionRequest request(const char* instance, const char* action, const std::string& ref, module::Params p = {}) {
  module::ActionRequest r;
  r.Instance = model::ModuleID(instance);
  r.Action = action;
  r.Entity = model::EntityRef(ref);
  r.Params = std::move(p);
  return r;
}

struct tempDir {
  std::string path;
  tempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "vantrel-routed-XXXXXX").string();
    // mkdtemp changes the buffer of t in place and returns a pointer to it; the assignment copies
    // the name before t is gone.
    path = ::mkdtemp(t.data());
  }
  ~tempDir() {
    std::error_code ec;
    // This form reports file errors in ec and does not throw them, which matters in a destructor,
    // where an escaping exception ends the program.
    std::filesystem::remove_all(path, ec);
  }
};

// A cluster through the host: a changed pod as one delta, a cut watch and a
// refused resource as the instance's health, and a scale routed by the host
// that the published Python client reads back.
TEST(Routed, KubernetesThroughTheHost) {
  // Declared first and so destroyed last, after the world and the cluster that was given this
  // path.
  tempDir dir;
  auto fake = fakekube::Cluster::Start({dir.path, 20, 3, 0});
  ASSERT_TRUE(fake) << fake.error().Text();
  auto kc = (*fake)->WriteKubeconfig("token");
  ASSERT_TRUE(kc);
  world w;
  auto m = configured(kubernetes::New(), "kube", "{kubeconfig: '" + *kc + "'}");
  // The last field is the entry's list of allowed actions. Only scale is on it, which the refusal
  // of delete below rests on.
  ASSERT_FALSE(w.host->Start(modhost::Instance{model::ModuleID("kube"), "kubernetes", m, {"scale"}}));
  ASSERT_TRUE(eventually([&] { return w.has("kube/k8s%2Fdeployment/shop%2Fweb"); }));

  // One pod changed: one delta holding it, after the 100 ms debounce.
  ASSERT_TRUE(eventually([&] { return !w.target.all().empty(); }));
  std::this_thread::sleep_for(300ms);  // the first list's debounced delta
  // This count is also the index of the next change set, so sent[before] below is the one the pod
  // caused.
  size_t before = w.target.all().size();
  auto pod = (*fake)->Get("pods", "shop", "web-5d8f7-00001");
  pod["status"]["phase"] = "Failed";
  pod["status"]["reason"] = "Evicted";
  auto changedAt = std::chrono::steady_clock::now();
  (*fake)->Put("pods", pod);
  ASSERT_TRUE(eventually([&] { return w.target.all().size() > before; }));
  // Waits on after the first arrival, so that a second delta for the same change would show in the
  // count.
  std::this_thread::sleep_for(300ms);
  auto sent = w.target.all();
  ASSERT_EQ(sent.size(), before + 1) << "one delta";
  EXPECT_FALSE(sent[before].snapshot);
  ASSERT_EQ(sent[before].upserts.size(), 1u);
  EXPECT_EQ(sent[before].upserts[0], std::make_pair(std::string("web-5d8f7-00001"), std::string("Evicted")));
  // The delay is recorded as a property of the test and not held to a limit.
  RecordProperty("delta_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(sent[before].at - changedAt).count()));

  // A cut watch: the note until the relist succeeds.
  (*fake)->StallLists(true);
  (*fake)->CutWatches();
  // The lists were stalled before the watches were cut, so the module stays in its relist and the
  // note lasts until a poll sees it. Without the stall the relist could end between two polls.
  EXPECT_TRUE(eventually([&] { return w.health("kube").Note.starts_with("watch stopped; listing "); }))
      << w.health("kube").Note << w.health("kube").Err.Text();
  (*fake)->StallLists(false);
  EXPECT_TRUE(eventually([&] { return w.health("kube").Note.empty() && !w.health("kube").Err; }));

  // The host routes only the entry's actions, on entities of the world, to
  // their owner.
  auto snap = w.snapshot();
  ASSERT_TRUE(snap);
  auto scaled = w.host->Do(base::Background(), *snap,
                           request("kube", "scale", "kube/k8s%2Fdeployment/shop%2Fweb", {{"replicas", "3"}}));
  ASSERT_TRUE(scaled) << scaled.error().Text();
  EXPECT_EQ(scaled->Message, "scaled web to 3");
  auto rec = (*fake)->Requests();
  // One request is expected although the module has been listing and watching as well, so its
  // reads must not count here.
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].method, "PATCH");
  EXPECT_EQ(rec[0].path, "/apis/apps/v1/namespaces/shop/deployments/web/scale");
  EXPECT_EQ(rec[0].contentType, "application/merge-patch+json");
  EXPECT_EQ(rec[0].body, R"({"spec":{"replicas":3}})");
  // A request and the error it must be refused with. want refers to an error value of the host and
  // does not copy it.
  struct refusal {
    module::ActionRequest req;
    const base::Error& want;
  };
  // Each case breaks a different rule: delete is not on the allowed list, the deployment gone is
  // not in the world, and the instance other does not own the deployment it names.
  for (const refusal& r : std::initializer_list<refusal>{
           {request("kube", "delete", "kube/pod/shop%2Fweb-5d8f7-00002"), modhost::ErrNotAllowed},
           {request("kube", "scale", "kube/k8s%2Fdeployment/shop%2Fgone", {{"replicas", "1"}}), modhost::ErrNotInWorld},
           {request("other", "scale", "kube/k8s%2Fdeployment/shop%2Fweb", {{"replicas", "1"}}), modhost::ErrOtherInstance},
       }) {
    auto got = w.host->Do(base::Background(), *snap, r.req);
    ASSERT_FALSE(got) << r.req.Action << " " << r.req.Entity.str();
    EXPECT_TRUE(base::Is(got.error(), r.want)) << got.error().Text();
  }
  EXPECT_EQ((*fake)->Requests().size(), 1u) << "refusals send nothing";
  std::string script = dir.path + "/read.py";
  std::ofstream(script) << "import sys\nfrom kubernetes import client, config\nconfig.load_kube_config(sys.argv[1])\n"
                           "print(client.AppsV1Api().read_namespaced_deployment('web', 'shop').spec.replicas)\n";
  auto out = base::Output({"/usr/bin/python3", script, *kc}, 1 << 20, std::chrono::seconds(60));
  ASSERT_TRUE(out) << out.error().Text();
  // Python's print adds the newline. The 3 is the count the scale asked for, read from the
  // cluster's state and not from the request.
  EXPECT_EQ(out->Stdout, "3\n") << out->Stderr;

  // Nodes refused from the start: the nodes note, no nodes.
  ASSERT_FALSE(w.host->Stop(model::ModuleID("kube")));
  (*fake)->Forbid("nodes", "");
  // A new module takes the same name after the old one was stopped, so its first list already
  // meets the refusal.
  auto again = configured(kubernetes::New(), "kube", "{kubeconfig: '" + *kc + "'}");
  ASSERT_FALSE(w.host->Start(modhost::Instance{model::ModuleID("kube"), "kubernetes", again, {"scale"}}));
  EXPECT_TRUE(eventually([&] { return w.health("kube").Note == "nodes are not shown: the role may not list them"; }))
      << w.health("kube").Note;
  // Both halves count: the deployment shows that the module works on without nodes, and the absent
  // node shows that none of the earlier run is left in the world.
  EXPECT_TRUE(eventually([&] { return w.has("kube/k8s%2Fdeployment/shop%2Fweb") && !w.has("kube/node/node-1"); }));
}

// Alerts of a real Alertmanager beside a real Prometheus, silenced and
// unsilenced through the host.
TEST(Routed, AlertmanagerThroughTheHost) {
  auto live = prometheus::live::Server::Start();
  ASSERT_TRUE(live.has_value()) << live.error().Text();
  auto am = prometheus::live::Alertmanager::Start((*live)->dir + "/am");
  ASSERT_TRUE(am.has_value()) << am.error().Text();
  // Each call posts the same labels, by which Alertmanager knows an alert, so a later post updates
  // the first one. Without an end time the alert fires; with one in the past it is resolved. A
  // failing ASSERT leaves only this lambda, not the test.
  auto postAlert = [&](const std::string& endsAt) {
    auto r = (*am)->Post("/api/v2/alerts",
                         base::Sprintf(R"([{"labels":{"alertname":"NodeHot","severity":"critical","job":"node",)"
                                       R"("instance":"%s"},"annotations":{"summary":"too hot"}%s}])",
                                       (*live)->exporterAddr, endsAt.empty() ? "" : ",\"endsAt\":\"" + endsAt + "\""));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->Status, 200) << r->Body;
  };
  postAlert("");
  world w;
  auto m = configured(prometheus::New(), "prom",
                      base::Sprintf("{url: '%s', interval: 1s, alertmanager: {url: '%s'}}", (*live)->url, (*am)->url));
  ASSERT_FALSE(w.host->Start(modhost::Instance{model::ModuleID("prom"), "prometheus", m, {"silence", "unsilence"}}));
  std::string alert;
  // The module makes the alert's ref, so the test finds it by kind instead of spelling it out.
  ASSERT_TRUE(eventually([&] {
    auto snap = w.snapshot();
    if (!snap) return false;
    snap->Entities([&](const model::Entity& e) {
      if (e.Kind.str() == "alert") alert = e.Ref.str();
      // Returning false ends the walk, so the first alert found is the one kept.
      return alert.empty();
    });
    return !alert.empty();
  })) << w.health("prom").Note;
  // Events of the world whose message starts with text.
  auto event = [&](const std::string& text) {
    return eventually([&] {
      auto snap = w.snapshot();
      if (!snap) return false;
      auto [first, end] = snap->EventRange();
      for (uint64_t seq = first; seq < end; seq++) {
        const model::Event* e = snap->EventAt(seq);
        if (e != nullptr && e->Message.starts_with(text)) return true;
      }
      return false;
    });
  };
  EXPECT_TRUE(event("NodeHot firing"));
  // A silence for another alert name by another creator, there to show that unsilence leaves it
  // alone. Its span from 2020 to 2099 keeps it active during the test.
  auto hand = (*am)->Post("/api/v2/silences",
                          R"({"matchers":[{"name":"alertname","value":"Other","isRegex":false,"isEqual":true}],)"
                          R"("startsAt":"2020-01-01T00:00:00Z","endsAt":"2099-01-01T00:00:00Z","createdBy":"someone","comment":"by hand"})");
  ASSERT_TRUE(hand.has_value());
  ASSERT_EQ(hand->Status, 200) << hand->Body;

  auto snap = w.snapshot();
  auto silenced = w.host->Do(base::Background(), *snap, request("prom", "silence", alert, {{"for", "1h"}}));
  ASSERT_TRUE(silenced) << silenced.error().Text();
  EXPECT_TRUE(silenced->Message.starts_with("silenced NodeHot for 1h, until ")) << silenced->Message;
  auto list = (*am)->Get("/api/v2/silences");
  ASSERT_TRUE(list.has_value());
  int ours = 0;
  // Each match adds 1. The creator must be the instance's name, so the silence made by hand is not
  // counted.
  for (const json& s : json::parse(list->Body)) ours += s["createdBy"] == "prom" && s["comment"] == "Vantrel";
  EXPECT_EQ(ours, 1);
  EXPECT_TRUE(event("NodeHot silenced"));

  // silence is on the allowed list, so what is wrong here is the entity, a service and not an
  // alert.
  auto refused = w.host->Do(base::Background(), *snap, request("prom", "silence", "prom/service/server", {{"for", "1h"}}));
  ASSERT_FALSE(refused);
  // Taken anew because the wait above has seen the silence reach the world, while the old snapshot
  // dates from before it.
  snap = w.snapshot();
  auto unsilenced = w.host->Do(base::Background(), *snap, request("prom", "unsilence", alert));
  ASSERT_TRUE(unsilenced) << unsilenced.error().Text();
  EXPECT_EQ(unsilenced->Message, "unsilenced NodeHot");
  list = (*am)->Get("/api/v2/silences");
  ASSERT_TRUE(list.has_value());
  // Alertmanager goes on listing a silence for a while after it has ended, so the state must be
  // compared too; counting by creator alone could still find the ended one.
  int handActive = 0, oursActive = 0;
  for (const json& s : json::parse(list->Body)) {
    handActive += s["createdBy"] == "someone" && s["status"]["state"] == "active";
    oursActive += s["createdBy"] == "prom" && s["status"]["state"] == "active";
  }
  EXPECT_EQ(handActive, 1) << "the hand-made silence stays";
  EXPECT_EQ(oursActive, 0);

  // The labels are the same and the end lies in the past, so the alert that fired above is now
  // over.
  postAlert("2020-01-01T00:00:00Z");
  EXPECT_TRUE(event("NodeHot resolved"));
}

}  // namespace
}  // namespace vantrel
