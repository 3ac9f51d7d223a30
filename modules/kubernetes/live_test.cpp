// The module against the stand-in API server: each way of authenticating,
// the run loop's snapshot and deltas, watch and list health, metrics and
// actions.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>

#include "base/clock.h"
#include "base/format.h"
#include "base/timefmt.h"
#include "base/process.h"
#include "modules/kubernetes/fixture_test.h"
#include "modules/kubernetes/module.h"
#include "sdk/data/series.h"
#include "sdk/module/recording_sink.h"
#include "tools/fakekube/cluster.h"

namespace vantrel::kubernetes {
namespace {

using testing::configOf;
using testing::eventually;
using testing::TempDir;

struct live {
  TempDir dir;
  std::unique_ptr<fakekube::Cluster> fake;
  std::string kubeconfig;
  explicit live(const std::string& auth = "cert", int pods = 20) {
    auto c = fakekube::Cluster::Start({dir.path, pods, 3, 0});
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    if (!c) return;
    fake = std::move(*c);
    auto k = fake->WriteKubeconfig(auth);
    EXPECT_TRUE(k);
    kubeconfig = k ? *k : "";
  }
  // extra is spliced into the YAML flow mapping behind the kubeconfig path, so it must start with
  // a comma: ", timeout: 2m" gives "{kubeconfig: PATH, timeout: 2m}". With a null clock the module
  // gets no fake time.
  std::unique_ptr<Module> module(const std::string& extra = "", base::Clock* clock = nullptr) {
    auto m = std::make_unique<Module>(clock);
    // These calls return an error value that is false on success, so EXPECT_FALSE here means that
    // it worked.
    EXPECT_FALSE(m->Configure(base::Background(), configOf("{kubeconfig: " + kubeconfig + extra + "}")));
    // Short timing keeps the tests quick: watches of 2 s and back-off from 50 to 200 ms. A page
    // size of 7 makes an informer list the default 20 pods in three pages, of 7, 7 and 6.
    m->setTiming({2, base::Millisecond * 50, base::Millisecond * 200, 7});
    return m;
  }
};

// A session of m's lister, for sampling without a run.
std::shared_ptr<session> sessionOf(Module& m) {
  // Gets the lister and its source in the way a run would need them, but starts no informers;
  // callers must check for null.
  auto got = m.getLister(base::Background());
  EXPECT_TRUE(got);
  if (!got) return nullptr;
  auto s = std::make_shared<session>();
  s->l = got->first;
  s->src = got->second;
  return s;
}

// Counts upserts whose kind equals the text exactly; removes are not looked at.
size_t count(const model::ChangeSet& cs, std::string_view kind) {
  size_t n = 0;
  for (const auto& e : cs.Upserts) n += e.Kind.str() == kind;
  return n;
}

TEST(KubeLive, EachCredentialReachesTheServer) {
  // Each round starts a server and a module of its own, so no credential or connection carries
  // over from the round before.
  for (const char* auth : {"cert", "token", "exec"}) {
    live l(auth);
    ASSERT_TRUE(l.fake);
    auto m = l.module();
    auto cs = m->Discover(base::Background());
    ASSERT_TRUE(cs) << auth << ": " << cs.error().Text();
    EXPECT_EQ(count(*cs, "pod"), 20u) << auth;
    EXPECT_EQ(count(*cs, "node"), 3u);
    EXPECT_EQ(count(*cs, "k8s/deployment"), 2u);
    EXPECT_EQ(count(*cs, "k8s/replicaset"), 2u);
    EXPECT_EQ(count(*cs, "service"), 2u);
    EXPECT_EQ(count(*cs, "k8s/namespace"), 3u);
  }
}

// Two outcomes of a failure: a resource the role may not list is left out and discovery still
// succeeds, while a server that cannot be reached fails the whole call.
TEST(KubeLive, DiscoverExplainsFailures) {
  live l;
  ASSERT_TRUE(l.fake);
  l.fake->Forbid("nodes", "");
  auto m = l.module();
  auto cs = m->Discover(base::Background());
  ASSERT_TRUE(cs) << cs.error().Text();
  EXPECT_EQ(count(*cs, "node"), 0u);
  // An address nothing listens on.
  TempDir d;
  std::string path = d.path + "/k";
  // The context names no user, which fromMerged() accepts, so the connection is the first thing
  // that can fail.
  std::ofstream(path) << "clusters:\n- name: c\n  cluster: {server: 'https://127.0.0.1:1'}\ncontexts:\n- name: x\n"
                         "  context: {cluster: c}\ncurrent-context: x\n";
  Module dead;
  ASSERT_FALSE(dead.Configure(base::Background(), configOf("{kubeconfig: " + path + ", timeout: 2s}")));
  auto err = dead.Discover(base::Background());
  ASSERT_FALSE(err);
  // The whole text is compared, which also shows that the server's address is not in it.
  EXPECT_EQ(err.error().Text(), "listing nodes: the API server refused the connection");
}

// Walks one run through its life: the first snapshot, a delta for a changed pod, the health note
// while a watch is down, and the metrics taken at the start. The parts build on each other and
// share one sink.
TEST(KubeLive, RunSendsSnapshotThenDeltas) {
  live l("cert", 200);
  ASSERT_TRUE(l.fake);
  auto m = l.module();
  module::RecordingSink sink;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The thread holds its own copy of the context. The jthread joins when it goes out of scope, so
  // cancel() has to come before the end of the test to let Run return.
  std::jthread run([&, c = ctx] { EXPECT_FALSE(m->Run(c, sink)); });
  ASSERT_TRUE(eventually([&] { return sink.size() >= 1; }));
  auto [snap, first] = sink.at(0);
  EXPECT_TRUE(snap);
  EXPECT_EQ(count(first, "pod"), 200u);
  EXPECT_EQ(first.Events.size(), 2u) << "the cluster's events come with the world";

  // A changed pod gives one delta holding it.
  size_t before = sink.size();
  auto pod = l.fake->Get("pods", "shop", "web-5d8f7-00001");
  pod["status"]["phase"] = "Failed";
  pod["status"]["reason"] = "Evicted";
  l.fake->Put("pods", pod);
  ASSERT_TRUE(eventually([&] {
    for (size_t i = before; i < sink.size(); i++) {
      for (const auto& e : sink.at(i).second.Upserts) {
        if (e.Name == "web-5d8f7-00001" && e.Status.Reason == "Evicted") return true;
      }
    }
    return false;
  }));

  // A cut watch shows the note until the list succeeds again.
  l.fake->StallLists(true);
  l.fake->CutWatches();
  // (The relist that follows a cut sometimes fails once on its connection;
  // that shows as the listing's error instead, until a list succeeds.)
  EXPECT_TRUE(eventually([&] {
    data::Health h = m->Health();
    return h.Note.starts_with("watch stopped; listing ") || (h.Err && h.Err.Text().starts_with("listing "));
  }));
  l.fake->StallLists(false);
  // Both are checked because watchHealth reports a failed list as an error and a relist as a note;
  // a successful list clears the two together.
  EXPECT_TRUE(eventually([&] { return m->Health().Note.empty() && !m->Health().Err; }));

  // Metrics: a first sample was taken when the session started.
  EXPECT_EQ(m->Metrics().size(), 3u);
  data::SeriesQuery q;
  // Two entities times three metrics make six, less the one that pods do not have, so five series.
  // They come in the query's order: the pod's two first, then the node's, which puts the node's
  // CPU at index 2.
  q.Entities = {*model::NewEntityRef("kube", "pod", "shop/web-5d8f7-00002"), *model::NewEntityRef("kube", "node", "node-1")};
  q.Metrics = {"cpu.utilisation", "memory.used", "memory.utilisation"};
  auto series = m->QuerySeries(base::Background(), q);
  ASSERT_TRUE(series);
  ASSERT_EQ(series->size(), 5u) << "pods have no memory.utilisation";
  EXPECT_DOUBLE_EQ((*series)[0].Points.at(0).V, 10) << "100m of one core";
  EXPECT_DOUBLE_EQ((*series)[2].Points.at(0).V, 25) << "2 of 8 cores";
  cancel();
}

// Refusals present from the start do not stop a run: the snapshot arrives without those resources
// and the health note names them, joined by a semicolon. A refusal that begins during a run shows
// as an error instead, as the next test checks.
TEST(KubeLive, RefusalsShowAsNotes) {
  live l;
  ASSERT_TRUE(l.fake);
  l.fake->Forbid("nodes", "");
  l.fake->Forbid("events", "");
  auto m = l.module();
  module::RecordingSink sink;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread run([&, c = ctx] { EXPECT_FALSE(m->Run(c, sink)); });
  ASSERT_TRUE(eventually([&] { return sink.size() >= 1; }));
  EXPECT_EQ(m->Health().Note,
            "nodes are not shown: the role may not list them; events are not shown: the role may not list them");
  EXPECT_EQ(count(sink.at(0).second, "node"), 0u);
  cancel();
}

// Two clocks are at work here. The module's ticks, debounce and metrics poller follow the fake
// clock, while the informers and the server run in real time. Steps that wait for the network
// therefore use real sleeps, and steps that wait for the module advance the fake clock.
TEST(KubeLive, FailingListPausesTicksOnFakeClock) {
  live l;
  ASSERT_TRUE(l.fake);
  base::FakeClock clock;
  auto m = l.module("", &clock);
  module::RecordingSink sink;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread run([&, c = ctx] { EXPECT_FALSE(m->Run(c, sink)); });
  ASSERT_TRUE(eventually([&] { return sink.size() >= 1; }));
  // Needed before each advance: time moved on while a loop is not yet asleep would not wake it,
  // and the expected delta would not come.
  ASSERT_TRUE(clock.AwaitSleepers(2));  // the follow loop and the metrics poller
  clock.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(eventually([&] { return sink.size() >= 2; }));
  EXPECT_FALSE(sink.at(1).first) << "the 10 s tick sends a delta";

  // Ten changes within the debounce give one delta. (The tick above also
  // fired the debounce of the first list's adds: a second, empty delta.)
  ASSERT_TRUE(eventually([&] { return sink.size() >= 3; }));
  size_t base = sink.size();
  for (int i = 0; i < 10; i++) {
    auto pod = l.fake->Get("pods", "shop", "web-5d8f7-00003");
    // A different count on each pass, 1 to 10, so the ten writes are ten distinct changes to one
    // pod.
    pod["status"]["containerStatuses"][0]["restartCount"] = i + 1;
    l.fake->Put("pods", pod);
  }
  ASSERT_TRUE(clock.AwaitSleepers(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the watch delivers the ten
  clock.Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(eventually([&] { return sink.size() >= base + 1; }));
  // Gives an unwanted second delta the time to show up before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sink.size(), base + 1);
  // The ten changes concern one pod, so they collapse into one upsert.
  EXPECT_EQ(sink.at(base).second.Upserts.size(), 1u);

  // A failing list: the error shows and the 10 s tick sends nothing.
  l.fake->Forbid("services", "");
  l.fake->CutWatches();
  const std::string refused = "not allowed to list services (403 Forbidden); see the guide for a read-only role";
  ASSERT_TRUE(eventually([&] { return m->Health().Err && m->Health().Err.Text() == refused; }))
      << m->Health().Err.Text();
  ASSERT_TRUE(clock.AwaitSleepers(2));
  // Entries from n on are those sent after the error was showing; the tick's effect is judged on
  // them alone.
  size_t n = sink.size();
  clock.Advance(std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  size_t after = sink.size();
  // Deltas may still come from changes the relist found; none from the tick
  // means no delta without upserts.
  for (size_t i = n; i < after; i++) EXPECT_FALSE(sink.at(i).second.Upserts.empty() && sink.at(i).second.Removes.empty());
  // The 10-minute snapshot is sent regardless.
  ASSERT_TRUE(clock.AwaitSleepers(2));
  clock.Advance(std::chrono::minutes(10));
  ASSERT_TRUE(eventually([&] {
    // The ten minutes also cover many 10 s ticks, so the loop looks for an entry marked as a
    // snapshot and does not rely on its position.
    for (size_t i = after; i < sink.size(); i++) {
      if (sink.at(i).first) return true;
    }
    return false;
  }));
  cancel();
}

// With no server there is no follow loop or poller, so the one sleeper is the run waiting to try
// again. Its return to sleep after 10 s, with the run still going, shows that a failed first
// listing does not end Run.
TEST(KubeLive, UnreachableRetriesEvery10s) {
  TempDir d;
  std::string path = d.path + "/k";
  std::ofstream(path) << "clusters:\n- name: c\n  cluster: {server: 'https://127.0.0.1:1'}\ncontexts:\n- name: x\n"
                         "  context: {cluster: c}\ncurrent-context: x\n";
  base::FakeClock clock;
  Module m(&clock);
  ASSERT_FALSE(m.Configure(base::Background(), configOf("{kubeconfig: " + path + "}")));
  module::RecordingSink sink;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread run([&, c = ctx] { EXPECT_FALSE(m.Run(c, sink)); });
  // Once the run is asleep, its first attempt is over and the error in Health is settled.
  ASSERT_TRUE(clock.AwaitSleepers(1));
  EXPECT_EQ(m.Health().Err.Text(), "listing nodes: the API server refused the connection");
  clock.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(clock.AwaitSleepers(1));
  cancel();
}

// Goes through the actions in order on one server. The steps depend on each other: the request
// count and the replicas left by the first scale are checked again later.
TEST(KubeLive, Actions) {
  live l;
  ASSERT_TRUE(l.fake);
  auto m = l.module();
  // Builds a request for an entity of the module "kube"; native is the key within the cluster,
  // such as "shop/web".
  auto req = [](std::string action, std::string kind, std::string native, module::Params p = {}) {
    module::ActionRequest r;
    r.Instance = model::ModuleID("kube");
    r.Action = std::move(action);
    r.Entity = *model::NewEntityRef("kube", kind, native);
    r.Params = std::move(p);
    return r;
  };
  auto scaled = m->Do(base::Background(), req("scale", "k8s/deployment", "shop/web", {{"replicas", "3"}}));
  ASSERT_TRUE(scaled) << scaled.error().Text();
  EXPECT_EQ(scaled->Message, "scaled web to 3");
  // The scale went out as a single request, so the record holds just the PATCH.
  auto rec = l.fake->Requests();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].method, "PATCH");
  EXPECT_EQ(rec[0].path, "/apis/apps/v1/namespaces/shop/deployments/web/scale");
  EXPECT_EQ(rec[0].contentType, "application/merge-patch+json");
  EXPECT_EQ(rec[0].body, R"({"spec":{"replicas":3}})");
  EXPECT_EQ(l.fake->Get("deployments", "shop", "web")["spec"]["replicas"], 3);

  auto tooMany = m->Do(base::Background(), req("scale", "k8s/deployment", "shop/web", {{"replicas", "25"}}));
  EXPECT_FALSE(tooMany);
  // The count is still 1 from the scale above.
  EXPECT_EQ(l.fake->Requests().size(), 1u) << "refused before any request";

  // No pod has this name, so the server's answer is turned into words that name the pod and its
  // namespace.
  auto gone = m->Do(base::Background(), req("delete", "pod", "shop/web-1"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "pod web-1 is no longer in shop");

  auto restart = m->Do(base::Background(), req("restart", "k8s/deployment", "shop/web"));
  ASSERT_TRUE(restart) << restart.error().Text();
  EXPECT_EQ(restart->Message, "restarting web; its pods are replaced in turn");

  // Blocks the resource in one namespace. The message then names the subresource that was patched,
  // deployments/scale, and not just the deployment.
  l.fake->Forbid("deployments", "shop");
  auto refused = m->Do(base::Background(), req("scale", "k8s/deployment", "shop/web", {{"replicas", "2"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "the kubeconfig's user may not patch deployments/scale in shop");

  // A key with extra path parts would lead to another resource if it were placed in a URL, so it
  // must be turned down as not applying to a pod.
  auto sneaky = m->Do(base::Background(), req("delete", "pod", "shop/../secrets/x"));
  ASSERT_FALSE(sneaky);
  EXPECT_TRUE(sneaky.error().Text().starts_with("the action does not apply to ")) << sneaky.error().Text();
  auto unknown = m->Do(base::Background(), req("drain", "pod", "shop/web-1"));
  EXPECT_EQ(unknown.error().Text(), "no action \"drain\"");
}

// sampleMetrics() reports failure through its result alone. The test moves from a server without
// metrics, through answers it cannot read, to good ones, and checks what the module offers after
// the first and the last.
TEST(KubeLive, MetricsFailQuietly) {
  live l;
  ASSERT_TRUE(l.fake);
  auto m = l.module("", nullptr);
  // Puts the session together by hand so that samples can be taken one at a time, without the
  // poller of a run.
  auto s = std::make_shared<session>();
  auto got = m->getLister(base::Background());
  ASSERT_TRUE(got);
  s->l = got->first;
  s->src = got->second;
  l.fake->ServeMetrics(false);
  EXPECT_FALSE(m->sampleMetrics(base::Background(), *s, 2 * base::Second));
  EXPECT_TRUE(m->Metrics().empty());
  l.fake->ServeMetrics(true);
  l.fake->SetMetrics("nodes", {{"items", {{{"metadata", {{"name", "node-1"}}}, {"usage", {{"cpu", "lots"}, {"memory", "1Gi"}}}}}}});
  EXPECT_FALSE(m->sampleMetrics(base::Background(), *s, 2 * base::Second)) << "a bad quantity is an unreadable answer";
  // Each answer has one field of the wrong JSON type or range: a number as name, a list as
  // namespace, a huge number as timestamp. The sample must fail without an exception.
  for (const char* bad : {R"({"metadata":{"name":7},"usage":{"cpu":"1","memory":"1Gi"}})",
                          R"({"metadata":{"name":"node-1","namespace":["x"]},"usage":{"cpu":"1","memory":"1Gi"}})",
                          R"({"metadata":{"name":"node-1"},"timestamp":1.5e300,"usage":{"cpu":"1","memory":"1Gi"}})"}) {
    l.fake->SetMetrics("nodes", {{"items", {nlohmann::json::parse(bad)}}});
    EXPECT_FALSE(m->sampleMetrics(base::Background(), *s, 2 * base::Second)) << bad;
  }
  // An empty list is a valid answer. The metrics are offered because the sample succeeded, not
  // because it held values.
  l.fake->SetMetrics("nodes", {{"items", nlohmann::json::array()}});
  EXPECT_TRUE(m->sampleMetrics(base::Background(), *s, 2 * base::Second));
  EXPECT_EQ(m->Metrics().size(), 3u);

  // Namespaces shop and ops: one refused request drops the whole sample,
  // node values included.
  auto scoped = l.module(", namespaces: [shop, ops]");
  auto sp2 = sessionOf(*scoped);
  ASSERT_TRUE(sp2);
  session& s2 = *sp2;
  l.fake->SetMetrics("nodes", {{"items", {{{"metadata", {{"name", "node-1"}}}, {"timestamp", "2026-01-01T00:00:00Z"},
                                           {"usage", {{"cpu", "1"}, {"memory", "1Gi"}}}}}}});
  l.fake->Forbid("pods", "ops");
  EXPECT_FALSE(scoped->sampleMetrics(base::Background(), s2, 2 * base::Second));
  data::SeriesQuery q;
  q.Entities = {*model::NewEntityRef("kube", "node", "node-1")};
  q.Metrics = {"memory.used"};
  // The node request succeeded, but its value must not be stored when a pod request of the same
  // sample fails.
  EXPECT_TRUE(scoped->QuerySeries(base::Background(), q)->empty());
  // Passing false lifts the refusal; the same sample then goes through and the node has its
  // series.
  l.fake->Forbid("pods", "ops", false);
  EXPECT_TRUE(scoped->sampleMetrics(base::Background(), s2, 2 * base::Second));
  EXPECT_EQ(scoped->QuerySeries(base::Background(), q)->size(), 1u);

  // Twenty samples 30 s apart, thinned by the query's step.
  const int64_t t0 = int64_t(1'767'225'600) * 1'000'000'000;
  for (int i = 1; i <= 20; i++) {
    l.fake->SetMetrics("nodes", {{"items", {{{"metadata", {{"name", "node-1"}}},
                                             {"timestamp", base::FormatRFC3339(t0 + int64_t(i) * 30'000'000'000)},
                                             {"usage", {{"cpu", "1"}, {"memory", "1Gi"}}}}}}});
    ASSERT_TRUE(scoped->sampleMetrics(base::Background(), s2, 2 * base::Second));
  }
  // The window ends one nanosecond after the last sample, so the one at 600 s lies inside it even
  // if the end is exclusive.
  q.Window = {model::TimePoint(std::chrono::nanoseconds(t0)), model::TimePoint(std::chrono::nanoseconds(t0 + 600'000'000'001))};
  // A 600 s window in 60 s steps allows at most 10 points, half of the twenty samples.
  q.Step = 60 * base::Second;
  auto thin = scoped->QuerySeries(base::Background(), q);
  ASSERT_EQ(thin->size(), 1u);
  EXPECT_GT((*thin)[0].Points.size(), 0u);
  EXPECT_LE((*thin)[0].Points.size(), 10u);
  // A step of 20 minutes is longer than the ten-minute window. The series is still returned, but
  // without points.
  q.Step = 20 * base::Minute;
  EXPECT_TRUE(scoped->QuerySeries(base::Background(), q)->at(0).Points.empty());
}

}  // namespace
}  // namespace vantrel::kubernetes

namespace vantrel::kubernetes {
namespace {

// The published Python client lists, pages, watches and reads back a scale
// made by the module, keeping the fake faithful.
TEST(KubeLive, PythonClientReadsTheFake) {
  // Needs /usr/bin/python3 with the kubernetes package; without them the script's status is not 0
  // and the test fails.
  live l("token");
  ASSERT_TRUE(l.fake);
  auto m = l.module();
  module::ActionRequest r;
  r.Action = "scale";
  r.Entity = *model::NewEntityRef("kube", "k8s/deployment", "shop/web");
  r.Params = {{"replicas", "3"}};
  ASSERT_TRUE(m->Do(base::Background(), r));
  // Written into the fixture's folder, which removes it at the end.
  std::string script = l.dir.path + "/read.py";
  std::ofstream(script) << "import sys\nfrom kubernetes import client, config, watch\n"
                           "config.load_kube_config(sys.argv[1])\nv1 = client.CoreV1Api()\n"
                           "p = v1.list_pod_for_all_namespaces(limit=7)\n"
                           "print(len(p.items), bool(p.metadata._continue), len(v1.list_node().items))\n"
                           "print(client.AppsV1Api().read_namespaced_deployment('web', 'shop').spec.replicas)\n"
                           "print(sum(1 for _ in watch.Watch().stream(v1.list_namespaced_pod, 'shop', timeout_seconds=1)))\n";
  auto out = base::Output(base::Background(), {"/usr/bin/python3", script, l.kubeconfig}, 1 << 20, std::chrono::seconds(60));
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_EQ(out->Status, 0) << out->Stderr;
  // The first line is a page of 7 pods with a continue token, then 3 nodes. The second is the
  // replica count the module's scale left behind. The third is the number of events from a
  // one-second watch of the namespace shop.
  EXPECT_EQ(out->Stdout, "7 True 3\n3\n10\n");
}

}  // namespace
}  // namespace vantrel::kubernetes

namespace vantrel::kubernetes {
namespace {

// The highest resident size of the process so far, not the present one, so earlier tests in the
// same process count too. Linux reports KiB; the shift makes bytes, 1024 becoming 1048576.
int64_t peakRSS() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return int64_t(u.ru_maxrss) << 10;
}

// A 5 GB list stops at the page bound: the listing's error in Health, the
// fake having sent a small part of it, the process never near its size.
TEST(KubeLive, EndlessListIsBounded) {
  live l;
  ASSERT_TRUE(l.fake);
  // Widened before the shift, because 5 shifted by 30 does not fit in a 32-bit int.
  const int64_t fiveGB = int64_t(5) << 30;
  l.fake->Huge("pods", fiveGB);
  auto m = l.module(", timeout: 2m");  // 64 MiB read on a loaded machine
  auto cs = m->Discover(base::Background());
  ASSERT_FALSE(cs);
  // The number is 64 MiB, 64 times 1048576.
  const std::string tooLong = "listing pods: answer longer than 67108864 bytes";
  EXPECT_EQ(cs.error().Text(), tooLong);
  // The cut answer's connection is not reused: the next listing of another
  // resource reads normally.
  l.fake->Huge("pods", 0);
  EXPECT_TRUE(m->Discover(base::Background()));
  // Turned on again for the second half: Discover returns the error to its caller, while a run has
  // to show it in Health.
  l.fake->Huge("pods", fiveGB);

  module::RecordingSink sink;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread run([&, c = ctx] { EXPECT_FALSE(m->Run(c, sink)); });
  // 64 MiB through the client takes a while on a loaded machine.
  bool listed = eventually(
      [&] {
        data::Health h = m->Health();
        return h.Err && h.Err.Text() == tooLong;
      },
      std::chrono::seconds(120));
  cancel();
  // Joined before the checks, so the run sends no more requests while the counters are read.
  run.join();
  EXPECT_TRUE(listed) << m->Health().Err.Text() << " / " << m->Health().Note;
  // An eighth of the size is 640 MiB, ten answers of 64 MiB, which leaves room for the repeated
  // tries of the run.
  EXPECT_LT(l.fake->HugeSent(), fiveGB / 8);
  EXPECT_LT(peakRSS(), int64_t(768) << 20);
  RecordProperty("sent_mib", int(l.fake->HugeSent() >> 20));
  RecordProperty("peak_rss_mib", int(peakRSS() >> 20));
}

// Watch events of the wrong shape are unreadable: the watch starts over
// and the module goes on.
TEST(KubeLive, MisshapenWatchEventsRestartTheWatch) {
  live l;
  ASSERT_TRUE(l.fake);
  auto m = l.module();
  module::RecordingSink sink;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread run([&, c = ctx] { EXPECT_FALSE(m->Run(c, sink)); });
  ASSERT_TRUE(eventually([&] { return sink.size() >= 1; }));
  // The shapes are a type that is not a string, a bookmark with a numeric version, two errors with
  // unusable codes, and an added pod with wrong field types.
  for (const char* raw : {R"({"type":5,"object":{}})", R"({"type":"BOOKMARK","object":{"metadata":{"resourceVersion":12}}})",
                          R"({"type":"ERROR","object":{"code":"x","message":7}})", R"({"type":"ERROR","object":{"code":1e300}})",
                          R"({"type":"ADDED","object":{"metadata":{"name":5,"namespace":[]},"status":{"phase":1}}})"}) {
    l.fake->WatchRaw("pods", raw);
    size_t before = sink.size();
    auto pod = l.fake->Get("pods", "shop", "web-5d8f7-00001");
    pod["status"]["phase"] = "Failed";
    // The index makes the reason new in each round, so a delta from an earlier round cannot
    // satisfy the search.
    pod["status"]["reason"] = "Evicted" + std::to_string(before);
    // A good change right after the bad event: it must still arrive, whether through the new list
    // or the new watch.
    l.fake->Put("pods", pod);
    EXPECT_TRUE(eventually([&] {
      for (size_t i = before; i < sink.size(); i++) {
        for (const auto& e : sink.at(i).second.Upserts) {
          if (e.Name == "web-5d8f7-00001" && e.Status.Reason == pod["status"]["reason"]) return true;
        }
      }
      return false;
    })) << raw;
  }
  cancel();
}

// A body of 8 MiB is well below the 64 MiB bound on an answer's length, so the refusal here comes
// from its shape, very deep nesting or very many elements, and not from its bytes.
TEST(KubeLive, DeepOrWideListsAreTooLarge) {
  live l;
  ASSERT_TRUE(l.fake);
  auto m = l.module(", timeout: 2m");  // the bodies are large for a loaded machine
  for (const char* shape : {"deep", "wide"}) {
    l.fake->Shaped("pods", shape, int64_t(8) << 20);
    auto cs = m->Discover(base::Background());
    ASSERT_FALSE(cs) << shape;
    EXPECT_NE(cs.error().Text().find("is too large"), std::string::npos) << cs.error().Text();
  }
  // Back to normal answers: the same module must list again after it has refused two.
  l.fake->Shaped("pods", "", 0);
  EXPECT_TRUE(m->Discover(base::Background()));
}

// Metrics-server stalling or sending 5 GB: the sample fails within its
// time-out, nothing is offered, memory stays bounded.
TEST(KubeLive, StalledOrEndlessMetrics) {
  live l;
  ASSERT_TRUE(l.fake);
  auto m = l.module(", timeout: 3s");
  // One session serves the three samples, so the last one shows that a stalled and an overlong
  // answer leave it usable.
  auto sp = sessionOf(*m);
  ASSERT_TRUE(sp);
  session& s = *sp;

  l.fake->StallMetrics(true);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(m->sampleMetrics(base::Background(), s, 2 * base::Second));
  auto took = std::chrono::steady_clock::now() - t0;
  // The sample is given 2 s; the limit is far higher so that a loaded machine does not fail the
  // test, yet it still catches a request that hangs.
  EXPECT_LT(took, std::chrono::seconds(20)) << "ends with its time-out";
  EXPECT_TRUE(m->Metrics().empty());
  l.fake->StallMetrics(false);

  const int64_t fiveGB = int64_t(5) << 30;
  l.fake->Huge("metrics", fiveGB);
  // Gets 10 s instead of 2, which gives the long answer time to be read up to a bound. Whichever
  // limit is met first, the sample has to fail.
  EXPECT_FALSE(m->sampleMetrics(base::Background(), s, 10 * base::Second));
  EXPECT_TRUE(m->Metrics().empty());
  EXPECT_LT(l.fake->HugeSent(), fiveGB / 8);
  EXPECT_LT(peakRSS(), int64_t(768) << 20);
  RecordProperty("sent_mib", int(l.fake->HugeSent() >> 20));
  RecordProperty("peak_rss_mib", int(peakRSS() >> 20));
  // Recorded in the test's output next to the sizes, so that a slow drift can be seen before it
  // reaches the limits above.
  RecordProperty("stalled_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  l.fake->Huge("metrics", 0);
  // With the endless answer turned off, an ordinary sample succeeds and the three metrics are
  // offered for the first time in this test.
  EXPECT_TRUE(m->sampleMetrics(base::Background(), s, 2 * base::Second));
  EXPECT_EQ(m->Metrics().size(), 3u);
}

}  // namespace
}  // namespace vantrel::kubernetes
