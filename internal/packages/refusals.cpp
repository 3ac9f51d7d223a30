// The refusal set, the reports of the module host's hooks and the notes of
// refusals, undeclared actions and installs.
#include <utility>

#include "base/format.h"
#include "base/path.h"
#include "internal/packages/packages.h"
#include "internal/packages/vtmod/vtmod.h"
#include "internal/ui/sources/sources.h"
#include "sdk/manifest/names.h"

namespace vantrel::packages {

// Searches one loaded map with no lock held. A null map counts as empty, so nothing is refused.
bool refusalSet::Has(std::string_view name) const {
  auto m = Load();
  return m && m->find(name) != m->end();
}

std::optional<modhost::Refused> refusalSet::Get(std::string_view name) const {
  auto m = Load();
  if (!m) return std::nullopt;
  auto it = m->find(name);
  if (it == m->end()) return std::nullopt;
  return it->second;
}

// The lock covers just the copy of the pointer. The map behind it is never changed once published,
// and it lives as long as a caller holds it.
std::shared_ptr<const refusalSet::map> refusalSet::Load() const {
  std::lock_guard g(mu_);
  return p_;
}

// Publishes next only if the current map is still the one the caller copied; false tells the
// caller to start over from a fresh copy.
bool refusalSet::swap(const std::shared_ptr<const map>& seen, std::shared_ptr<const map> next) {
  std::lock_guard g(mu_);
  if (p_ != seen) return false;
  // Leaves the old map in next, which is destroyed after the guard, so freeing a large map doesn't
  // happen under the lock.
  p_.swap(next);
  return true;
}

// Copies, changes and publishes, and tries again when another writer got in between. An empty
// reason erases the name. Holding seen through the swap also keeps its address from being reused,
// so comparing pointers is enough.
void refusalSet::set(const std::string& name, const std::string& reason, const std::string& state) {
  for (;;) {
    auto seen = Load();
    // The copy is made outside the lock; readers keep the map they loaded.
    auto next = seen ? std::make_shared<map>(*seen) : std::make_shared<map>();
    if (reason.empty())
      next->erase(name);
    else
      (*next)[name] = modhost::Refused{reason, state};
    if (swap(seen, std::move(next))) return;
  }
}

bool revokedState(std::string_view state) { return state.size() >= 9 && state.starts_with("revoked ("); }

void held::refusedHook(const model::ModuleID& name, const modhost::Refused& r) {
  // Must come before the report: pollRefusals drops a report whose name isn't in the set.
  refused.set(name.str(), r.Reason, r.State);
  (void)refusals.TrySend(packageRefusal{name, r});
}

void held::undeclaredHook(const model::ModuleID& name, const std::vector<std::string>& acts) {
  (void)leftOuts.TrySend(leftOut{name, acts});
}

std::shared_ptr<remote::Revocations> held::revocations() const {
  return revs ? remote::StoreRevocations(revs) : nullptr;
}

std::string leftOutNote(std::string_view name, const std::vector<std::string>& acts) {
  std::string out = std::string(name) + " offers actions its manifest doesn't declare, left out: ";
  // Names the first three: five actions a to e give "a, b, c and 2 more".
  for (size_t i = 0; i < acts.size() && i < 3; i++) out += (i ? ", " : "") + acts[i];
  if (acts.size() > 3) out += base::Sprintf(" and %d more", acts.size() - 3);
  return out;
}

std::string installNote(const installResult& r) {
  // Tested before the general error, since a revocation is reported in its own words without the
  // "isn't installed" prefix.
  if (const auto* rev = base::As<remote::RevokedError>(r.err)) return rev->Text();
  if (r.err) return "the package isn't installed: " + r.err.Text();
  const manifest::Manifest& m = r.in.Manifest;
  if (r.in.Again) return m.ID + " " + m.Version + " is installed already";
  return "installed " + m.ID + " " + m.Version + ", " + m.Name + "; a config names it with module: " + m.ID;
}

std::string signerLabel(const signing::PackageSigner& s) {
  return s.Dev ? "developer cert " + s.Dev->ID : "the marketplace";
}

std::vector<std::string> declarationRows(std::string_view signer, const manifest::Manifest& m) {
  return sources::Declaration{std::string(signer), m}.Rows();
}

base::Error checkModuleID(std::string_view text) {
  if (manifest::ValidID(text)) return {};
  return base::Errorf("%q isn't a module id, such as acme/gauge", text);
}

base::Error checkPackageName(std::string_view text) {
  auto f = vtmod::FormatOf(text);
  return f ? base::Error() : f.error();
}

bool modules::pollRefusals() {
  offerPending();
  bool any = false;
  while (auto r = h_->refusals.TryRecv()) {
    any = true;
    // Done even for a refusal lifted since, because the sources changed either way.
    sh_.staleSources(true);
    // The refusal may have been lifted while its report was queued, and a note would then be out
    // of date.
    if (!h_->refused.Has(r->name.str())) continue;
    sh_.note(r->name.str() + " is " + (r->r.State.empty() ? "locked" : r->r.State) + ": " + r->r.Reason);
  }
  return any;
}

bool modules::pollLeftOut() {
  bool any = false;
  while (auto l = h_->leftOuts.TryRecv()) {
    any = true;
    sh_.note(leftOutNote(l->name.str(), l->acts));
  }
  return any;
}

}  // namespace vantrel::packages
