// Which actions an entity offers, and running one on its owner.
#include <algorithm>

#include "base/format.h"
#include "internal/module/host.h"
#include "internal/module/internal.h"

namespace vantrel::modhost {

const base::Error ErrNotAllowed = base::New("the config does not allow that action on this instance");
const base::Error ErrActionNotOffered = base::New("the entity does not offer that action");
const base::Error ErrNotInWorld = base::New("the entity is not in the world");
const base::Error ErrOtherInstance = base::New("the entity belongs to another instance");

namespace {

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool hasKind(const module::Action& a, const model::Kind& k) {
  return std::find(a.Kinds.begin(), a.Kinds.end(), k) != a.Kinds.end();
}

}  // namespace

// Hands back a copy made under mu_, so a caller can go on using it after the lock is released,
// even if registerInstance replaces the entry meanwhile.
std::optional<Instance> Host::instance(const model::ModuleID& name) const {
  std::lock_guard lock(mu_);
  auto it = insts_.find(name);
  if (it == insts_.end()) return std::nullopt;
  return it->second;
}

// A module that is no Declarer gets its own Actions back unfiltered. For a Declarer the list
// passes through KeepDeclared, and while its declaration is not Available the result is empty,
// whatever it offers.
std::vector<module::Action> Host::actions(const Instance& inst) {
  std::vector<module::Action> offered;
  if (auto* a = dynamic_cast<module::Actor*>(inst.Module.get())) offered = a->Actions();
  auto* d = dynamic_cast<module::Declarer*>(inst.Module.get());
  if (d == nullptr) return offered;
  module::Declared decl = d->DeclaredActions();
  if (!decl.Available) return {};
  module::Kept kept = module::KeepDeclared(offered, decl.Actions);
  tell(inst.Name, kept.Dropped);
  return std::move(kept.Actions);
}

// Reports dropped actions when the list differs from the last one reported for that instance.
// reportHealth reaches this on every poll, so without the memory in told_ the callback would fire
// each time.
void Host::tell(const model::ModuleID& name, const std::vector<std::string>& dropped) {
  if (dropped.empty() || !o_.Undeclared) return;
  std::string joined;
  for (size_t i = 0; i < dropped.size(); i++) {
    // The zero byte keeps different lists apart: {"ab", "c"} and {"a", "bc"} would otherwise both
    // join to "abc".
    if (i > 0) joined += '\0';
    joined += dropped[i];
  }
  {
    // The lock covers told_ and ends before the callback, which may therefore call host methods
    // that take mu_.
    std::lock_guard lock(mu_);
    std::string& last = told_[name];
    if (last == joined) return;
    last = joined;
  }
  o_.Undeclared(name, dropped);
}

std::vector<Offer> Host::Offered(const model::Entity& entity) {
  std::vector<Offer> out;
  auto inst = instance(entity.Source);
  if (!inst) return out;
  for (module::Action& a : actions(*inst)) {
    // Both conditions must hold: the instance's configuration lists the ID, and the action applies
    // to this entity's kind.
    if (contains(inst->Actions, a.ID) && hasKind(a, entity.Kind)) out.push_back(Offer{inst->Name, std::move(a)});
  }
  return out;
}

// The checks run from instance to action, entity, owner, kind and parameters, and the first that
// fails decides the error. The module is called after all of them have passed.
base::Result<module::ActionResult> Host::Do(const base::Context& ctx, const model::Snapshot& snap,
                                            module::ActionRequest req) {
  auto inst = instance(req.Instance);
  if (!inst) return base::Fail(base::Errorf("%w: no instance %s", ErrOtherInstance, req.Instance));
  std::vector<module::Action> acts = actions(*inst);
  auto act = std::find_if(acts.begin(), acts.end(), [&](const module::Action& a) { return a.ID == req.Action; });
  // An action missing from the module and one missing from the configuration give the same error.
  if (act == acts.end() || !contains(inst->Actions, req.Action))
    return base::Fail(base::Errorf("%w: %s on %s", ErrNotAllowed, req.Action, req.Instance));
  const model::Entity* e = snap.Entity(req.Entity);
  if (e == nullptr) return base::Fail(base::Errorf("%w: %s", ErrNotInWorld, req.Entity));
  if (e->Source != inst->Name) return base::Fail(base::Errorf("%w: %s is %s's", ErrOtherInstance, req.Entity, e->Source));
  if (!hasKind(*act, e->Kind)) return base::Fail(base::Errorf("%w: %s on a %s", ErrActionNotOffered, req.Action, e->Kind));
  auto params = act->Check(req.Params);
  if (!params) return base::Fail(params.error());
  // The checked set replaces the caller's, so the module sees what Check returned, such as a
  // default for an absent parameter.
  req.Params = std::move(*params);
  auto* actor = dynamic_cast<module::Actor*>(inst->Module.get());
  module::ActionResult result;
  // An exception from the module comes back as a PanicError; a normal result leaves the lambda
  // through the captured variable.
  base::Error err = guardErr([&]() -> base::Error {
    auto r = actor->Do(ctx, req);
    if (!r) return r.error();
    result = std::move(*r);
    return {};
  });
  if (err) return base::Fail(err);
  return result;
}

}  // namespace vantrel::modhost
