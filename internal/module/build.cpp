// Instances from the configuration's modules entries.
#include <algorithm>

#include "base/format.h"
#include "internal/module/host.h"

namespace vantrel::modhost {

namespace {

// Accepts every ID while the declaration is not available, since there is nothing to check against
// yet. Otherwise the first ID missing from it is the error, which also lists the declared ones or
// says "none".
base::Error checkDeclared(module::Declarer& d, const std::vector<std::string>& ids) {
  module::Declared decl = d.DeclaredActions();
  if (!decl.Available) return {};
  for (const std::string& id : ids) {
    bool found = std::any_of(decl.Actions.begin(), decl.Actions.end(), [&](const module::Action& a) { return a.ID == id; });
    if (found) continue;
    std::string list;
    for (const module::Action& a : decl.Actions) list += (list.empty() ? "" : ", ") + a.ID;
    return base::Errorf("unknown action %q (its manifest declares %s)", id, list.empty() ? "none" : list);
  }
  return {};
}

// The declaration is checked first, so a late actor that declares its actions can still be refused
// here. A late actor then takes the IDs without a check against Actions(), which may still be
// empty. A module that is no actor offers an empty list to CheckAllowed.
base::Error allowedActions(module::Module& m, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  if (auto* d = dynamic_cast<module::Declarer*>(&m)) {
    if (base::Error err = checkDeclared(*d, ids)) return err;
  }
  if (auto* late = dynamic_cast<module::LateActor*>(&m)) {
    late->AllowActions(ids);
    return {};
  }
  std::vector<module::Action> offered;
  if (auto* a = dynamic_cast<module::Actor*>(&m)) offered = a->Actions();
  return module::CheckAllowed(offered, ids);
}

}  // namespace

Built Build(const base::Context& ctx, const module::Registry& registry,
            const std::vector<kernel::ModuleConfig>& entries) {
  Built out;
  std::vector<base::Error> errs;
  for (const kernel::ModuleConfig& e : entries) {
    module::Config cfg{e.Name, e.Line, e.Options};
    auto m = registry.New(ctx, e.Kind, cfg);
    if (!m) {
      errs.push_back(base::Errorf("line %d: module %s: %w", e.Line, e.Name, m.error()));
      continue;
    }
    // An action error names the line of the actions, not of the entry. The module built for it is
    // dropped with m.
    if (base::Error err = allowedActions(**m, e.Actions)) {
      errs.push_back(base::Errorf("line %d: module %s: %w", e.ActionsLine, e.Name, err));
      continue;
    }
    out.Instances.push_back(
        Instance{e.Name, e.Kind, std::shared_ptr<module::Module>(std::move(*m)), e.Actions, ConfiguredPaths(e.Options)});
  }
  out.Err = base::Join(errs);
  return out;
}

}  // namespace vantrel::modhost
