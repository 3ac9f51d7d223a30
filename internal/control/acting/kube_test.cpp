// Confirmed and declined actions reaching the stand-in Kubernetes API
// server through the real module host and the kubernetes kind.
#include <gtest/gtest.h>

#include "internal/control/acting/actingtest.h"
#include "modules/kubernetes/fixture_test.h"
#include "modules/kubernetes/module.h"
#include "tools/fakekube/cluster.h"

namespace vantrel::acting {
namespace {

TEST(Kube, ConfirmedActionsReachTheCluster) {
  kubernetes::testing::TempDir dir;
  auto fake = fakekube::Cluster::Start({dir.path, 4, 1, 0});
  ASSERT_TRUE(fake) << fake.error().Text();
  auto kubeconfig = (*fake)->WriteKubeconfig("cert");
  ASSERT_TRUE(kubeconfig);
  auto mod = std::make_shared<kubernetes::Module>(nullptr);
  ASSERT_FALSE(mod->Configure(base::Background(), kubernetes::testing::configOf("{kubeconfig: " + *kubeconfig + "}")));

  testing::nullWriter w;
  modhost::HostOptions o;
  o.Log = testing::quietLogger(w);
  modhost::Host host(o);
  (void)host.Service(modhost::Instance{"kube", "kubernetes", mod, {"restart", "scale"}});

  testing::fakeSide s;
  testing::oneEntity(s, host, testing::entity("kube", "k8s/deployment", "shop/web", "web"));
  auto log = std::make_shared<actionlog::Log>();
  log->Path = dir.path + "/actions.jsonl";
  acting acts(s, log);

  auto confirm = [&](std::string action, std::string params) {
    ASSERT_TRUE(acts.proposeAs({{"action", action}, {"params", params}}, "owner"));
    ASSERT_TRUE(testing::confirm(acts, s));
    ASSERT_TRUE(testing::taken(acts));
  };

  // Declined: nothing is sent.
  ASSERT_TRUE(acts.proposeAs({{"action", "restart"}}, "owner"));
  ASSERT_TRUE(acts.actionKey(testing::key('n')));
  EXPECT_TRUE((*fake)->Requests().empty());

  confirm("restart", "");
  EXPECT_EQ(acts.line, "restart on web: restarting web; its pods are replaced in turn");
  auto rec = (*fake)->Requests();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].method, "PATCH");
  EXPECT_EQ(rec[0].path, "/apis/apps/v1/namespaces/shop/deployments/web");

  confirm("scale", "replicas=3");
  EXPECT_EQ(acts.line, "scale replicas=3 on web: scaled web to 3");
  rec = (*fake)->Requests();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[1].path, "/apis/apps/v1/namespaces/shop/deployments/web/scale");
  EXPECT_EQ(rec[1].body, R"({"spec":{"replicas":3}})");
  EXPECT_EQ((*fake)->Get("deployments", "shop", "web")["spec"]["replicas"], 3);
  auto last = log->Last(20);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 3u);
  EXPECT_EQ((*last)[0].Outcome, "ok");
  EXPECT_EQ((*last)[2].Outcome, "declined");
}

}  // namespace
}  // namespace vantrel::acting
