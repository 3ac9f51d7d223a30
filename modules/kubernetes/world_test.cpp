// Statuses, attributes and edges of the world build, and the health of
// lists and watches.
#include "modules/kubernetes/world.h"

#include <gtest/gtest.h>

#include "modules/kubernetes/client.h"
#include "modules/kubernetes/informer.h"

namespace vantrel::kubernetes {
namespace {

using L = model::StatusLevel;
constexpr int64_t kMin = int64_t(60) * 1'000'000'000;
// A fixed present, so that the cases about recent restarts do not depend on the clock.
constexpr int64_t kNow = int64_t(1'800'000'000) * 1'000'000'000;

// Wraps a record the way the listings hold it: shared, constant and inside the variant that
// buildWorld looks into.
template <typename T>
objPtr obj(T v) {
  return std::make_shared<const object>(std::move(v));
}

// Labels have to be given in key order, because selector matching searches them by bisection.
meta m(std::string name, std::string ns = "", labelList labels = {}) {
  meta x;
  x.name = std::move(name);
  x.ns = std::move(ns);
  x.labels = std::move(labels);
  return x;
}

// Several cases set two conditions at once to pin down their order: a cordon yields to a missing
// report, and disk pressure yields to neither the cordon nor anything else on a ready node.
TEST(KubeWorld, NodeStatus) {
  struct {
    std::string ready, pressure;
    bool cordoned;
    model::Status want;
  } cases[] = {
      {"Unknown", "", true, {L::Crit, "not reporting"}},  // no Ready condition
      {"False", "", false, {L::Down, "not ready"}},
      {"True", "DiskPressure", true, {L::Warn, "DiskPressure"}},
      {"True", "", true, {L::Warn, "cordoned"}},
      {"True", "", false, {L::OK, ""}},
  };
  for (const auto& c : cases) {
    nodeObj n;
    n.ready = c.ready;
    n.pressure = c.pressure;
    n.unschedulable = c.cordoned;
    EXPECT_EQ(nodeStatus(n), c.want) << c.ready << " " << c.pressure;
  }
}

TEST(KubeWorld, PodStatus) {
  // Fields left out here keep their defaults, so a failed pod has no reason of its own and falls
  // back to "failed".
  auto pod = [](std::string phase, std::vector<containerState> cs, int containers, bool deleting = false) {
    podObj p;
    p.phase = std::move(phase);
    p.statuses = std::move(cs);
    p.containers = containers;
    p.m.deleting = deleting;
    return p;
  };
  // The values are ready, restart count, waiting reason and the time the last run finished, where
  // zero means none.
  containerState ready{true, 0, "", 0}, crash{false, 3, "CrashLoopBackOff", 0}, pull{false, 0, "ImagePullBackOff", 0};
  struct {
    podObj p;
    model::Status want;
  } cases[] = {
      {pod("Running", {ready}, 1, true), {L::Warn, "terminating"}},
      {pod("Succeeded", {}, 1), {L::OK, "completed"}},
      {pod("Failed", {}, 1), {L::Crit, "failed"}},
      {pod("", {}, 1), {L::Unknown, ""}},
      {pod("Running", {ready, crash}, 2), {L::Crit, "CrashLoopBackOff"}},
      {pod("Pending", {pull}, 1), {L::Crit, "ImagePullBackOff"}},
      {pod("Pending", {}, 1), {L::Warn, "pending"}},
      {pod("Running", {ready, {false, 0, "", 0}}, 2), {L::Warn, "1 of 2 containers ready"}},
      {pod("Running", {{true, 1, "", kNow - 9 * kMin}}, 1), {L::Warn, "restarted recently"}},
      {pod("Running", {{true, 1, "", kNow - 11 * kMin}}, 1), {L::OK, ""}},
  };
  // The wanted reason is printed on failure to tell the cases apart, as they have no names.
  for (const auto& c : cases) EXPECT_EQ(podStatus(c.p, kNow), c.want) << c.want.Reason;
}

// Zero of zero must be OK and not "0 of 0 available". The stalled deployment also has nothing
// desired, so its critical status can only come from the stall.
TEST(KubeWorld, ReplicasAndDeployments) {
  EXPECT_EQ(replicasStatus(0, 0), (model::Status{L::OK, ""}));
  EXPECT_EQ(replicasStatus(1, 3), (model::Status{L::Warn, "1 of 3 available"}));
  EXPECT_EQ(replicasStatus(0, 3), (model::Status{L::Crit, "0 of 3 available"}));
  replicasObj d;
  d.stalled = true;
  d.stalledReason = "ProgressDeadlineExceeded";
  EXPECT_EQ(deploymentStatus(d), (model::Status{L::Crit, "ProgressDeadlineExceeded"}));
}

// Builds a small namespace whose links partly lead nowhere: the pod names a node that is not
// listed and an owner that is left out. Both must cost only the edge, not the pod or the build.
TEST(KubeWorld, Build) {
  cluster c;
  namespaceObj ns{m("shop"), "Active"};
  replicasObj dep{m("web", "shop"), 0, 0, 0, 0, "RollingUpdate", false, ""};
  // Desired and current are both zero, so the set is skipped. Its controller is a listed
  // deployment, which means an owns edge would appear if the set were kept.
  replicasObj oldRS{m("web-old", "shop"), 0, 0, 0, 0, "", false, ""};
  oldRS.m.controller = ownerRef{"Deployment", "web"};
  podObj p1{m("web-1", "shop", {{"app", "web"}, {"tier", "front"}}), "", "Running", "", "gone-node", 1, {{true, 0, "", 0}}, {"10.0.0.5"}, true};
  p1.m.controller = ownerRef{"ReplicaSet", "web-old"};
  // The selector names one of the pod's two labels, which is enough for a match. The address
  // "None" must not show up as an attribute.
  serviceObj svc{m("web", "shop"), "ClusterIP", "None", {"80/TCP"}, {{"app", "web"}}};
  // Without a selector the service must stay OK instead of warning that it selects no pods.
  serviceObj bare{m("bare", "shop"), "ClusterIP", "10.0.0.9", {}, {}};
  c.namespaces = {obj(ns)};
  c.deployments = {obj(dep)};
  c.replicaSets = {obj(oldRS)};
  c.pods = {obj(p1)};
  c.services = {obj(svc), obj(bare)};
  auto w = buildWorld(model::ModuleID("kube"), c, kNow);
  ASSERT_TRUE(w) << w.error().Text();
  auto ref = [](const char* kind, const char* native) { return *model::NewEntityRef("kube", kind, native); };
  ASSERT_TRUE(w->ents.contains(ref("k8s/deployment", "shop/web")));
  EXPECT_EQ(w->ents.at(ref("k8s/deployment", "shop/web")).Status, (model::Status{L::OK, ""}));
  EXPECT_FALSE(w->ents.contains(ref("k8s/replicaset", "shop/web-old"))) << "scaled-down sets are left out";
  const model::Entity& pod = w->ents.at(ref("pod", "shop/web-1"));
  EXPECT_EQ(pod.Tags, (std::vector<std::string>{"app=web", "tier=front"}));
  EXPECT_EQ(pod.Attrs.at("node").String(), "gone-node");
  EXPECT_EQ(pod.Attrs.at("ready").String(), "1/1");
  EXPECT_EQ(pod.Attrs.at("owner").String(), "ReplicaSet/web-old");
  EXPECT_FALSE(w->ents.at(ref("service", "shop/web")).Attrs.contains("cluster_ip"));
  EXPECT_EQ(w->ents.at(ref("service", "shop/bare")).Status, (model::Status{L::OK, ""}));
  auto has = [&](const model::EntityRef& f, const model::EntityRef& t, const char* rel) {
    return w->edges.contains(model::EdgeKey{f, t, model::Relation(rel)});
  };
  EXPECT_TRUE(has(ref("pod", "shop/web-1"), ref("k8s/namespace", "shop"), "member_of"));
  EXPECT_TRUE(has(ref("service", "shop/web"), ref("pod", "shop/web-1"), "depends_on"));
  size_t runsOn = 0, owns = 0;
  // Counts over every edge, so a stray edge between unexpected entities is noticed as well.
  for (const auto& [k, e] : w->edges) {
    runsOn += e.Rel.str() == "runs_on";
    owns += e.Rel.str() == "owns";
  }
  EXPECT_EQ(runsOn, 0u) << "the node was not listed";
  EXPECT_EQ(owns, 0u) << "the owner was left out";
}

// Follows one health record through failing and recovering lists. An error from a listing hides
// the text about stopped watches until a later listing of that resource succeeds.
TEST(KubeWatchHealth, States) {
  watchHealth h("https://10.0.0.1:6443/");
  h.listing("pods");
  h.listing("replica sets");
  EXPECT_EQ(h.state().first, "watch stopped; listing pods, replica sets again");
  // The empty text does not mean that pods and replica sets have recovered; the error merely takes
  // its place.
  h.listed("deployments", statusError(403, ""));
  auto [text, err] = h.state();
  EXPECT_EQ(text, "");
  EXPECT_EQ(err.Text(), "not allowed to list deployments (403 Forbidden); see the guide for a read-only role");
  h.listed("pods", statusError(500, ""));
  EXPECT_EQ(h.state().second.Text(), "not allowed to list deployments (403 Forbidden); see the guide for a read-only role")
      << "the smaller text in byte order";
  // Clearing both errors brings the text back. Replica sets remain in it, since nothing has
  // reported success for them yet.
  h.listed("deployments", {});
  h.listed("pods", {});
  EXPECT_EQ(h.state().first, "watch stopped; listing replica sets again");
  h.watched("replica sets", {});
  // A broken watch adds its resource to the text and sets no error, unlike a failed listing.
  h.watched("services", base::New("cut"));
  EXPECT_EQ(h.state().first, "watch stopped; listing services again");
}

}  // namespace
}  // namespace vantrel::kubernetes
