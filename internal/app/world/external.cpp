// The world's side of external modules: the trust test's verifier for each
// instance, and the instances whose package is not installed.
#include "internal/app/world/world.h"
#include "internal/packages/packages.h"
#include "internal/packages/remote/external.h"

namespace vantrel::app {

void world::prepare(const modhost::Instance& inst) const {
  auto* ext = dynamic_cast<remote::Module*>(inst.Module.get());
  if (!ext) return;
  ext->UseTrust(remote::Trust{verifier_, pkgs_->revocations()});
}

void world::useVerifier(std::shared_ptr<const signing::Verifier> v) {
  verifier_ = v;
  pkgs_->verifier = std::move(v);
}

void world::useRevocations(std::shared_ptr<revocation::Store> s) { pkgs_->revs = std::move(s); }

std::vector<missingModule> world::missingModules() const {
  std::vector<externalRef> refs;
  for (const auto& inst : *instances()) {
    auto* ext = dynamic_cast<remote::Module*>(inst.Module.get());
    if (!ext) continue;
    remote::Module::Absent a = ext->Missing();
    refs.push_back(externalRef{inst.Name, true, a.Missing, a.ID, a.Version});
  }
  return groupMissing(refs);
}

}  // namespace vantrel::app
