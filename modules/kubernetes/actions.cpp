// Restart and scale of deployments and deletion of pods, once confirmed.
#include <ctime>

#include "base/format.h"
#include "base/timefmt.h"
#include "modules/kubernetes/module.h"

namespace vantrel::kubernetes {

// Turns an entity reference into the resource and name an action will address. A native of
// "shop/web" splits into namespace "shop" and name "web". The kind must be among those the action
// offers and also have a branch below.
base::Result<actionTargetOf> targetOf(const model::EntityRef& ref, const std::vector<model::Kind>& kinds) {
  auto refuse = [&] { return base::Fail(base::Errorf("the action does not apply to %s", ref.str())); };
  std::string kindS = ref.Kind().str(), nativeS = ref.Native();
  std::string_view kind = kindS, native = nativeS;
  // Only the first slash splits, so "shop/a/b" leaves "a/b" as the name, which the name check then
  // refuses.
  size_t slash = native.find('/');
  bool offered = std::any_of(kinds.begin(), kinds.end(), [&](const model::Kind& k) { return k.str() == kind; });
  if (slash == std::string_view::npos || !offered) return refuse();
  actionTargetOf t;
  t.t.ns = std::string(native.substr(0, slash));
  t.t.name = std::string(native.substr(slash + 1));
  // The namespace and name address one object only: no other segments.
  if (!isLabel(t.t.ns) || !isSubdomain(t.t.name)) return refuse();
  if (kind == "pod") {
    t.r = &kPods;
    t.t.noun = "pod";
  } else if (kind == "k8s/deployment") {
    t.r = &kDeployments;
    t.t.noun = "deployment";
  } else {
    return refuse();
  }
  t.t.resourceName = std::string(t.r->name);
  return t;
}

// Stamps the time into the pod template, because a changed template is what makes a deployment
// replace its pods. The stamp has whole seconds, so two restarts within one second produce the
// same patch.
std::string restartPatch(int64_t unixNano) {
  std::string when;
  base::AppendRFC3339(when, unixNano, base::TimeFraction::Seconds, base::TimeZone::Local);
  return base::Sprintf(R"({"spec":{"template":{"metadata":{"annotations":{"kubectl.kubernetes.io/restartedAt":%q}}}}})", when);
}

std::string Module::who() {
  std::lock_guard g(mu_);
  return opts_.inCluster ? "the pod's service account" : "the kubeconfig's user";
}

std::vector<module::Action> Module::Actions() {
  int64_t max;
  {
    std::lock_guard g(mu_);
    max = opts_.maxReplicas;
  }
  return {
      {"restart", "Restart", "Replaces its pods in turn, as kubectl rollout restart does", {model::Kind("k8s/deployment")}, {}},
      {"scale", "Scale", "Sets how many pods it runs", {model::Kind("k8s/deployment")},
       {module::IntParam("replicas", "Replicas", 0, max)}},
      {"delete", "Delete", "Deletes the pod; its owner, if it has one, starts another", {model::Kind("pod")}, {}},
  };
}

// Settles the action, its parameters and its target before getLister is asked for a client, so a
// bad request fails without a change being sent to the cluster.
base::Result<module::ActionResult> Module::Do(const base::Context& ctx, const module::ActionRequest& req) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  std::vector<module::Action> table = Actions();
  const module::Action* a = nullptr;
  for (const auto& x : table) {
    // The pointer aims into the local table, which therefore has to live as long as a is used.
    if (x.ID == req.Action) a = &x;
  }
  if (a == nullptr) return base::Fail(base::Errorf("no action %q", req.Action));
  auto params = a->Check(req.Params);
  if (!params) return base::Fail(params.error());
  auto target = targetOf(req.Entity, a->Kinds);
  if (!target) return base::Fail(target.error());
  auto l = getLister(ctx);
  if (!l) return base::Fail(l.error());
  // targetOf leaves who empty; it is filled here because actionError names the user when the
  // server answers 403.
  target->t.who = who();
  const lister& ls = l->first;
  const actionTarget& t = target->t;
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::nanoseconds(ls.timeout.Nanoseconds()));
  // Runs cancel on every return path below. It holds a reference, so it must be declared after
  // cancel in order to be destroyed before it.
  struct canceller {
    base::CancelFunc& f;
    ~canceller() { f(); }
  } cc{cancel};
  if (a->ID == "scale") {
    // The count is read from the checked parameters, not from the raw ones in req.
    module::ActionRequest checked = req;
    checked.Params = *params;
    int64_t n = checked.Int("replicas");
    if (base::Error err = ls.cs->patch(c, *target->r, t.ns, t.name, "scale", base::Sprintf(R"({"spec":{"replicas":%d}})", n))) {
      return base::Fail(actionError(err, "patch", "scale", ls.host, t));
    }
    return module::ActionResult{base::Sprintf("scaled %s to %d", t.name, n)};
  }
  if (a->ID == "restart") {
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
    if (base::Error err = ls.cs->patch(c, *target->r, t.ns, t.name, "", restartPatch(now))) {
      return base::Fail(actionError(err, "patch", "", ls.host, t));
    }
    return module::ActionResult{"restarting " + t.name + "; its pods are replaced in turn"};
  }
  // Whatever is neither scale nor restart ends here as a delete, so a new entry in Actions needs
  // its own branch above this line.
  if (base::Error err = ls.cs->remove(c, *target->r, t.ns, t.name)) {
    return base::Fail(actionError(err, "delete", "", ls.host, t));
  }
  return module::ActionResult{"deleted pod " + t.name};
}

}  // namespace vantrel::kubernetes
