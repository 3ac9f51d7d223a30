// Confirmed and declined actions reaching the stand-in Kubernetes API
// server through the real module host and the kubernetes kind.
#include <gtest/gtest.h>

#include "internal/control/acting/rig_test.h"
#include "modules/kubernetes/fixture_test.h"
#include "modules/kubernetes/module.h"
#include "tools/fakekube/cluster.h"

namespace vantrel::acting {
namespace {

// The stand-in cluster, the kubernetes kind as instance "kube" allowing
// restart and scale, its deployment web in the world, and a log.
struct cluster {
  // Members are destroyed in reverse order, so acts goes before the side it was built over, the
  // host before the writer its logger was made with, and the folder holding the log and the
  // cluster's files last.
  kubernetes::testing::TempDir dir;
  std::unique_ptr<fakekube::Cluster> fake;
  testing::nullWriter w;
  std::unique_ptr<modhost::Host> host;
  testing::fakeSide s;
  std::shared_ptr<actionlog::Log> log = std::make_shared<actionlog::Log>();
  std::unique_ptr<acting> acts;

  // A constructor cannot report failure, so a cluster that does not start leaves fake, host and
  // acts null; each test asserts c.fake before it dereferences acts.
  cluster() {
    auto started = fakekube::Cluster::Start({dir.path, 4, 1, 0});
    EXPECT_TRUE(started) << started.error().Text();
    if (!started) return;
    fake = std::move(*started);
    auto kubeconfig = fake->WriteKubeconfig("cert");
    EXPECT_TRUE(kubeconfig);
    auto mod = std::make_shared<kubernetes::Module>(nullptr);
    EXPECT_FALSE(mod->Configure(base::Background(), kubernetes::testing::configOf("{kubeconfig: " + *kubeconfig + "}")));
    modhost::HostOptions o;
    o.Log = testing::quietLogger(w);
    host = std::make_unique<modhost::Host>(o);
    // The instance name must equal the source of the entity made below, since both tie the
    // deployment to this module. The last list is what the instance allows.
    modhost::Instance inst{"kube", "kubernetes", mod, {"restart", "scale"}};
    (void)host->Service(inst);
    s.insts = {inst};
    testing::oneEntity(s, *host, testing::entity("kube", "k8s/deployment", "shop/web", "web"));
    log->Path = dir.path + "/actions.jsonl";
    acts = std::make_unique<acting>(s, log);
  }
};

TEST(Kube, ConfirmedActionsReachTheCluster) {
  cluster c;
  ASSERT_TRUE(c.fake);
  acting& acts = *c.acts;
  testing::fakeSide& s = c.s;
  auto& fake = c.fake;
  auto& log = c.log;

  // Takes one action from proposal to result: the side's clock is stepped by hand to arm the
  // panel, y starts the run, and taken polls until the result is in, so acts.line and the
  // cluster's requests can be read right after it.
  auto confirm = [&](std::string action, std::string params) {
    ASSERT_TRUE(acts.proposeAs({{"action", action}, {"params", params}}, "owner"));
    ASSERT_TRUE(testing::confirm(acts, s));
    ASSERT_TRUE(testing::taken(acts));
  };

  // Declined: nothing is sent.
  ASSERT_TRUE(acts.proposeAs({{"action", "restart"}}, "owner"));
  // Unlike y in the helper above, n is taken with no Drawn call and no step of the clock.
  ASSERT_TRUE(acts.actionKey(testing::key('n')));
  EXPECT_TRUE(fake->Requests().empty());

  confirm("restart", "");
  EXPECT_EQ(acts.line, "restart on web: restarting web; its pods are replaced in turn");
  // Requests accumulate over the test, so the restart is entry 0 here and the scale is entry 1
  // after the second run.
  auto rec = fake->Requests();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].method, "PATCH");
  EXPECT_EQ(rec[0].path, "/apis/apps/v1/namespaces/shop/deployments/web");

  confirm("scale", "replicas=3");
  EXPECT_EQ(acts.line, "scale replicas=3 on web: scaled web to 3");
  rec = fake->Requests();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[1].path, "/apis/apps/v1/namespaces/shop/deployments/web/scale");
  EXPECT_EQ(rec[1].body, R"({"spec":{"replicas":3}})");
  EXPECT_EQ(fake->Get("deployments", "shop", "web")["spec"]["replicas"], 3);
  // The newest entry comes first: 0 is the scale, 1 the restart and 2 the restart declined at the
  // start. Asking for 20 leaves room to notice an unexpected fourth.
  auto last = log->Last(20);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 3u);
  EXPECT_EQ((*last)[0].Outcome, "ok");
  EXPECT_EQ((*last)[2].Outcome, "declined");
}

TEST(Kube, TheModelsProposalOfScale) {
  cluster c;
  ASSERT_TRUE(c.fake);
  // Left without its closing brace so that each use can end the object or add fields. The slashes
  // within the kind and the native ID are written %2F, which keeps them apart from the two that
  // separate the ref's parts.
  const std::string ref = R"({"ref":"kube/k8s%2Fdeployment/shop%2Fweb")";
  const std::string scale = ref + R"(,"action":"scale","params":"replicas=3"})";
  auto box = nl::NewToolbox(c.acts->actionTools(testing::lookupOf(c.s, *c.acts)));
  ASSERT_TRUE(box);
  EXPECT_EQ(box->Call(base::Background(), {"1", "list_actions", ref + "}"}).Text,
            "restart: Replaces its pods in turn, as kubectl rollout restart does; no parameters\n"
            "scale: Sets how many pods it runs; replicas, a whole number from 0 to 20\n");

  // Declined: nothing reaches the cluster.
  testing::talk no(c.s, *c.acts, {testing::proposes(scale), nltest::Says("left alone")});
  no.ask();
  ASSERT_TRUE(no.confirming());
  EXPECT_TRUE(no.press('N'));
  ASSERT_TRUE(no.ended());
  // Request 0 carries the question and request 1 returns the proposal's outcome to the model, so
  // the outcome is read at index 1.
  EXPECT_EQ(no.result(1).Text, "declined: the owner declined scale replicas=3 on web");
  EXPECT_TRUE(c.fake->Requests().empty());

  // A value the bounds refuse keeps the panel open; the person's 3 runs.
  testing::talk yes(c.s, *c.acts, {testing::proposes(ref + R"(,"action":"scale","params":"replicas=25"})"),
                                   nltest::Says("scaled")});
  yes.ask();
  ASSERT_TRUE(yes.confirming());
  // True means only that the panel took the key: 25 is above the limit of 20, so y leaves a
  // problem in the panel and starts no run.
  EXPECT_TRUE(yes.press('y'));
  EXPECT_EQ(c.acts->panel.problem, "scale: replicas: want 0 to 20");
  // Two backspaces clear both digits of 25 and the 3 then stands alone. The following y needs no
  // new Drawn or clock step, because the panel is still armed from the press above.
  for (int i = 0; i < 2; i++) EXPECT_TRUE(c.acts->actionKey(testing::key(input::KeyBackspace)));
  EXPECT_TRUE(c.acts->actionKey(testing::key('3')));
  EXPECT_TRUE(c.acts->actionKey(testing::key('y')));
  ASSERT_TRUE(yes.ended());
  EXPECT_EQ(yes.result(1).Text, "ok: scale replicas=3 on web: scaled web to 3");
  EXPECT_EQ(c.fake->Get("deployments", "shop", "web")["spec"]["replicas"], 3);
  // The log keeps the value that ran, 3 and not 25, while the proposer stays the model although a
  // person edited it.
  std::string lines = testing::slurp(c.log->Path);
  EXPECT_NE(lines.find(R"("params":{"replicas":"3"},"proposer":"model","outcome":"ok")"), std::string::npos) << lines;
}

}  // namespace
}  // namespace vantrel::acting
