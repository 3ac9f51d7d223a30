// Sources turned off: the remembered set, the state names, and the world's
// "sources" task that starts and stops instances.
#include "internal/app/world/sources.h"

#include "base/utf8.h"
#include "internal/app/world/world.h"
#include "internal/packages/packages.h"
#include "sdk/units/units.h"
#include "internal/kernel/log.h"
#include "internal/kernel/state.h"

namespace vantrel::app {

const base::Error errTooManyChanges = base::New("too many changes to sources at once; try again");

bool offSet::Has(std::string_view name) const {
  auto m = p_.Load();
  return m && m->find(name) != m->end();
}

void offSet::set(const std::string& name, bool off) {
  auto cur = p_.Load();
  auto next = cur ? std::make_shared<map>(*cur) : std::make_shared<map>();
  if (off)
    (*next)[name] = true;
  else
    next->erase(name);
  p_.Store(std::move(next));
}

std::vector<std::string> offSet::names() const {
  std::vector<std::string> out;
  if (auto m = p_.Load())
    for (const auto& [name, on] : *m)
      if (on) out.push_back(name);
  return out;  // the map keeps byte order
}

std::string_view stateName(ui::ModuleState s) {
  switch (s) {
    case ui::ModuleState::Live: return "live";
    case ui::ModuleState::Stale: return "stale";
    case ui::ModuleState::Disconnected: return "disconnected";
    case ui::ModuleState::Error: return "error";
  }
  return "live";
}

// ---- the world's side ----

base::Error world::loadSources(const std::string& path) {
  sourcesPath_ = path;
  if (path.empty()) return base::Error();
  auto names = kernel::LoadSources(path);
  if (!names) return names.error();
  for (std::string name : *names) {
    // The program's own instance bore the former product's name.
    if (!instance(name) && name == "lornwick") name = "vantrel";
    if (instance(name)) off_.set(name, true);
  }
  return base::Error();
}

std::optional<modhost::Instance> world::instance(std::string_view name) const {
  for (const auto& inst : *instances())
    if (inst.Name == name) return inst;
  return std::nullopt;
}

base::Error world::turn(const std::string& name, bool on) {
  off_.set(name, !on);
  if (!changes_.TrySend(sourceChange{name, on, std::nullopt, base::Error()})) {
    off_.set(name, on);
    return errTooManyChanges;
  }
  if (sourcesPath_.empty()) return base::Error();
  return kernel::SaveSources(sourcesPath_, off_.names());
}

void world::runSources(const base::Context& ctx) {
  for (;;) {
    auto req = changes_.Recv(ctx);
    if (!req) return;
    req->err = change(req->name, req->on, req->restart);
    if (changed_.Send(ctx, std::move(*req))) return;
  }
}

base::Error world::change(const std::string& name, bool on, const std::optional<modhost::Instance>& restart) {
  // A restart or a turn on starts without the earlier refusal; the trust
  // test refuses it again while the package stays refused.
  if (restart || on) pkgs_->refused.set(name, "", "");
  if (restart) return host_->Restart(*restart);
  model::ModuleID id(name);
  if (!on) {
    base::Error err = host_->Stop(id);
    if (base::Is(err, modhost::ErrNotRunning)) return base::Error();
    return err;
  }
  auto inst = instance(name);
  if (!inst || host_->Running(id)) return base::Error();
  return host_->Start(*inst);
}

}  // namespace vantrel::app
