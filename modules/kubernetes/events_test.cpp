// Cluster events, quantities, action targets and the plain-words errors.
#include <gtest/gtest.h>

#include "base/http/http.h"
#include "modules/kubernetes/module.h"

namespace vantrel::kubernetes {
namespace {

// Builds an event about the object "settings" in namespace "shop". The uid serves as the name as
// well, and the default time is one second after the epoch, in nanoseconds.
objPtr ev(std::string uid, int64_t count, std::string type = "Normal", std::string reason = "Pulled",
          std::string kind = "Pod", int64_t at = 1'000'000'000) {
  eventObj e;
  e.m.name = uid;
  e.m.uid = uid;
  e.m.ns = "shop";
  e.type = std::move(type);
  e.reason = std::move(reason);
  e.message = "msg";
  e.objKind = std::move(kind);
  e.objNamespace = "shop";
  e.objName = "settings";
  e.count = count;
  e.last = at;
  return std::make_shared<const object>(std::move(e));
}

TEST(KubeEvents, Conversion) {
  model::ModuleID src("kube");
  // The rows cover the count, the severity, the kind and the entity in turn. A count of 0 reads as
  // one occurrence, giving "u#1" without a count field, while 5 gives "u#5" with one. "BackOff"
  // and "Unhealthy" are both warnings, but only the first is a listed error reason. The ConfigMap
  // row has no entity of its own, so it falls to the namespace and gets the object's name in front
  // of the message.
  struct {
    objPtr e;
    std::string id;
    model::Severity sev;
    std::string kind, message, entity;
    bool countField;
  } cases[] = {
      {ev("u", 0), "u#1", model::Severity::Info, "k8s", "msg", "pod", false},
      {ev("u", 5), "u#5", model::Severity::Info, "k8s", "msg", "pod", true},
      {ev("u", 1, "Warning", "BackOff"), "u#1", model::Severity::Error, "k8s", "msg", "pod", false},
      {ev("u", 1, "Warning", "Unhealthy"), "u#1", model::Severity::Warn, "k8s", "msg", "pod", false},
      {ev("u", 1, "Normal", "ScalingReplicaSet", "Deployment"), "u#1", model::Severity::Info, "deploy", "msg", "k8s/deployment", false},
      {ev("u", 1, "Normal", "Updated", "ConfigMap"), "u#1", model::Severity::Info, "k8s", "ConfigMap/settings: msg", "k8s/namespace", false},
  };
  for (const auto& c : cases) {
    model::Event e = toEvent(src, std::get<eventObj>(*c.e));
    EXPECT_EQ(e.ID, c.id);
    EXPECT_EQ(e.Severity, c.sev) << c.id;
    EXPECT_EQ(e.Kind, c.kind);
    EXPECT_EQ(e.Message, c.message);
    EXPECT_EQ(e.Entity.Kind().str(), c.entity);
    EXPECT_EQ(e.Fields.contains("count"), c.countField);
  }
}

// Checks the session's filter first and its limit afterwards. Each take empties the buffer, so
// every step starts from nothing.
TEST(KubeEvents, ReceivedAndTaken) {
  session s;
  s.src = model::ModuleID("kube");
  // The same count before and after is what a repeated delivery looks like, and it must leave the
  // buffer empty.
  s.received(ev("a", 3), ev("a", 3));
  EXPECT_TRUE(s.take().empty()) << "no new occurrence";
  // The count grows from 3 to 4, so exactly one event comes out, and its ID carries the new count.
  s.received(ev("a", 3), ev("a", 4));
  auto got = s.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "a#4");
  namespaceObj other;
  other.m.name = "x";
  s.received(nullptr, std::make_shared<const object>(other));
  EXPECT_TRUE(s.take().empty()) << "another type changes nothing";
  // Times run against the order of arrival: e0 is at second 3000 and e1499 at second 1501. This
  // tells dropping by arrival apart from sorting by time.
  for (int i = 0; i < 1500; i++) s.received(nullptr, ev("e" + std::to_string(i), 1, "Normal", "x", "Pod", int64_t(3000 - i) * 1'000'000'000));
  got = s.take();
  // Of 1500 events the first 500 received are dropped, which leaves e500 to e1499. Sorted by time,
  // e1499 (second 1501) comes first and e500 (second 2500) last.
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(got.front().ID, "e1499#1") << "the last 1000, by time";
  EXPECT_EQ(got.back().ID, "e500#1");
}

// Covers decimal suffixes, binary suffixes and exponents: "250m" is 250 thousandths, and "512Mi"
// is 512 times 1048576, or 536870912. Empty text, an unknown suffix and plain letters must give no
// value instead of zero.
TEST(KubeQuantity, Reads) {
  struct {
    const char* in;
    std::optional<double> want;
  } cases[] = {{"250m", 0.25},      {"512Mi", 536870912.0}, {"1.5Gi", 1610612736.0}, {"1e3", 1000.0}, {"8", 8.0},
               {"100n", 100e-9},   {"2k", 2000.0},         {"", std::nullopt},      {"12Q", std::nullopt}, {"abc", std::nullopt}};
  for (const auto& c : cases) {
    auto got = parseQuantity(c.in);
    // An assertion, because the next step reads both values and needs them to be present or absent
    // together.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (got) {
      // The tolerance grows with the value above 1 and stays at 1e-12 below it, so large byte
      // counts are not held to an absolute error that a double cannot meet.
      EXPECT_NEAR(*got, *c.want, 1e-12 * std::max(1.0, *c.want)) << c.in;
    }
  }
}

TEST(KubeActions, Targets) {
  // Each list stands for the kinds one action offers. The row with a pod and the deployment list
  // shows that a well-formed name is still refused when the action does not offer its kind.
  std::vector<model::Kind> dep{model::Kind("k8s/deployment")}, pod{model::Kind("pod")};
  struct {
    std::string kind, native;
    std::vector<model::Kind> kinds;
    bool ok;
  } cases[] = {
      {"k8s/deployment", "shop/web", dep, true}, {"pod", "shop/web-1", pod, true},     {"pod", "shop/web-1", dep, false},
      {"k8s/deployment", "web", dep, false},     {"pod", "shop/../secrets/x", pod, false}, {"pod", "shop/a/b", pod, false},
      {"pod", "../x", pod, false},               {"pod", "shop/.", pod, false},
  };
  for (const auto& c : cases) {
    auto ref = model::NewEntityRef("kube", c.kind, c.native);
    // The reference itself must be valid even for names such as "shop/../secrets/x", so that the
    // refusal checked below comes from targetOf.
    ASSERT_TRUE(ref) << c.native;
    auto t = targetOf(*ref, c.kinds);
    EXPECT_EQ(bool(t), c.ok) << c.native;
    if (!t) {
      // The refusal names the whole reference, so the user sees which entity was meant.
      EXPECT_EQ(t.error().Text(), "the action does not apply to " + ref->String());
    }
  }
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The patch holds local time, so the zone is set to UTC above to make the text predictable.
  // Second 1767225600 is the start of 2026, and the extra 999 milliseconds must be cut off, not
  // rounded up.
  EXPECT_EQ(restartPatch(int64_t(1'767'225'600) * 1'000'000'000 + 999'000'000),
            R"({"spec":{"template":{"metadata":{"annotations":{"kubectl.kubernetes.io/restartedAt":"2026-01-01T00:00:00Z"}}}}})");
}

TEST(KubeExplain, Texts) {
  // The address appears both with and without its port, and each form has to become one clean
  // phrase with no ":6443" left behind.
  EXPECT_EQ(redact("dial 10.0.0.1:6443 and 10.0.0.1 failed", "https://10.0.0.1:6443/"),
            "dial the API server and the API server failed");
  EXPECT_EQ(redact("x", ""), "x");
  // The values are, in order, the resource name, the noun, the namespace, the object's name and
  // who acts.
  actionTarget t{"deployments", "deployment", "shop", "web", "the kubeconfig's user"};
  EXPECT_EQ(actionError(statusError(403, ""), "patch", "scale", "", t).Text(),
            "the kubeconfig's user may not patch deployments/scale in shop");
  actionTarget p{"pods", "pod", "shop", "web-1", "the kubeconfig's user"};
  EXPECT_EQ(actionError(statusError(404, ""), "delete", "", "", p).Text(), "pod web-1 is no longer in shop");
  // The server's own message is given but must not show up in the result; only the code and its
  // phrase do.
  EXPECT_EQ(actionError(statusError(409, "the object has been modified"), "patch", "", "", t).Text(),
            "patch deployments: the API server answered 409 Conflict");
  EXPECT_EQ(actionError(statusError(401, ""), "patch", "", "", t).Text(), "the cluster refused the credentials (401 Unauthorized)");
  EXPECT_EQ(describe(statusError(500, ""), "pods", "").Text(), "listing pods: the API server answered 500 Internal Server Error");
  // A failure without an HTTP status takes the other route, through netReason, and is worded by
  // its kind.
  base::Error refused = base::NewTyped(http::Failure{http::FailureKind::Refused}, "connect: connection refused");
  EXPECT_EQ(describe(refused, "pods", "").Text(), "listing pods: the API server refused the connection");
}

}  // namespace
}  // namespace vantrel::kubernetes
