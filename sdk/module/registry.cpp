/*
 * Maps kind names to factories under a mutex and turns a name and a configuration into a
 * configured module. An invalid or repeated kind at registration aborts the process, while an
 * unknown kind or a bad configuration at creation comes back as an error. Real modules must be
 * registered before RegisterPlaceholders runs: it fills the built-in names still free, and
 * registering one of those afterwards would abort as a duplicate.
 */
#include "sdk/module/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "sdk/model/vocab.h"

namespace vantrel::module {

namespace {

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "panic: %s\n", msg.c_str());
  std::abort();
}

// Stands for a kind whose code this build lacks.
class placeholder final : public Module {
 public:
  explicit placeholder(std::string kind) : kind_(std::move(kind)) {}
  // New calls this right after the factory, so a configuration naming such a kind fails with this
  // text and not as an unknown kind.
  base::Error Configure(const base::Context&, const Config&) override {
    return base::Errorf("module kind %q is not in this build", kind_);
  }
  data::Health Health() override { return {}; }
  module::Info Info() const override { return {kind_, "", ""}; }
  base::Error Run(const base::Context&, Sink&) override {
    return base::Errorf("module kind %q is not in this build", kind_);
  }

 private:
  std::string kind_;
};

}  // namespace

void Registry::Register(std::string_view kind, Factory factory) {
  if (base::Error err = model::ModuleID(kind).Validate()) die(base::Sprintf("module kind %q: %v", kind, err));
  std::lock_guard lock(mu_);
  if (kinds_.contains(kind)) die(base::Sprintf("module kind %q registered twice", kind));
  kinds_.emplace(std::string(kind), std::move(factory));
}

std::vector<std::string> Registry::Kinds() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, _] : kinds_) out.push_back(k);
  return out;
}

base::Result<std::unique_ptr<Module>> Registry::New(const base::Context& ctx, std::string_view kind,
                                                    const Config& cfg) const {
  Factory f;
  std::string known;
  {
    // The lock covers the lookup and the error text. The factory is copied out and runs unlocked,
    // so a slow Configure does not block other callers.
    std::lock_guard lock(mu_);
    auto it = kinds_.find(kind);
    if (it != kinds_.end()) {
      f = it->second;
    } else if (kinds_.empty()) {
      known = "no module kinds are built in";
    } else {
      known = "known: ";
      bool first = true;
      for (const auto& [k, _] : kinds_) {
        if (!first) known += ", ";
        known += k;
        first = false;
      }
    }
  }
  if (!f) return base::Fail(base::Errorf("unknown module kind %q (%s)", kind, known));
  if (base::Error err = cfg.Name.Validate()) return base::Fail(err);
  std::unique_ptr<Module> m = f();
  // m owns the module, so a failed Configure destroys it on return.
  if (base::Error err = m->Configure(ctx, cfg)) return base::Fail(err);
  return m;
}

Registry& DefaultRegistry() {
  // Made on first use, so static initialisers in other source files can register whatever order
  // they run in.
  static Registry r;
  return r;
}

void Register(std::string_view kind, Factory factory) { DefaultRegistry().Register(kind, std::move(factory)); }

const std::vector<std::string_view>& BuiltinKinds() {
  static const std::vector<std::string_view> kinds = {"docker",    "external",   "file",    "internal", "kubernetes",
                                                      "localhost", "prometheus", "proxmox", "sql"};
  return kinds;
}

Factory Placeholder(std::string_view kind) {
  // The factory can outlive the caller's text, so it keeps its own copy of the kind.
  return [k = std::string(kind)] { return std::make_unique<placeholder>(k); };
}

void RegisterPlaceholders(Registry& r) {
  std::vector<std::string> have = r.Kinds();
  for (std::string_view k : BuiltinKinds()) {
    // binary_search needs have in ascending order, which rests on the order in which Kinds walks
    // its map. One copy taken before the loop is enough because the built-in names are distinct.
    if (!std::binary_search(have.begin(), have.end(), k)) r.Register(k, Placeholder(k));
  }
}

}  // namespace vantrel::module
