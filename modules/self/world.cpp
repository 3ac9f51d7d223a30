// The program's own world: its process, its event bus and its module
// instances, each of the others running on the process.
#include <unistd.h>

#include <gnu/libc-version.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "base/strconv.h"
#include "base/format.h"
#include "modules/self/module.h"

namespace vantrel::self {

namespace {

// Set once during static initialisation, so the "started" attribute is the same in each reading
// and does not make the process entity look changed.
const model::TimePoint kStarted =
    std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());

// Its parts are valid by construction: a configured instance name, fixed
// kinds and natives, module names that passed Validate.
model::EntityRef mustRef(const model::ModuleID& instance, std::string_view kind, std::string_view native) {
  auto r = model::NewEntityRef(instance.str(), kind, native);
  return r ? *r : model::EntityRef();
}

std::string toolchainVersion() { return base::Sprintf("g++ %s, glibc %s", __VERSION__, gnu_get_libc_version()); }

// Locked wins over Off, and both win over State. status() tests them in the same order, so the two
// agree on a module.
std::string freshness(const ModuleState& m) {
  if (m.Locked) return "locked";
  if (m.Off) return "off";
  return data::String(m.State);
}

// For Error the reason is the module's own error text, so a new text alone makes unchanged() false
// and the entity is sent again.
model::Status status(const ModuleState& m) {
  if (m.Locked) return {model::StatusLevel::Unknown, "locked"};
  if (m.Off) return {model::StatusLevel::Unknown, "turned off"};
  switch (m.State) {
    case data::State::Live:
      return {model::StatusLevel::OK, ""};
    case data::State::Stale:
      return {model::StatusLevel::Warn, "no recent data"};
    case data::State::Error:
      return {model::StatusLevel::Crit, m.Err};
    default:
      return {model::StatusLevel::Down, "disconnected"};
  }
}

int compareRefs(const model::EntityRef& a, const model::EntityRef& b) {
  int c = a.str().compare(b.str());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Seen is not compared: world() leaves it unset while the copy in sent_ carries the time it was
// sent, so comparing it would make everything look changed.
bool unchanged(const model::Entity& now, const model::Entity& sent) {
  if (now.Name != sent.Name || now.Status.Level != sent.Status.Level || now.Status.Reason != sent.Status.Reason ||
      now.Attrs.size() != sent.Attrs.size()) {
    return false;
  }
  // The sizes are equal here, so one pass over the sent keys is enough: if now had a key that sent
  // lacks, some sent key would be missing from now.
  for (const auto& [k, v] : sent.Attrs) {
    auto it = now.Attrs.find(k);
    if (it == now.Attrs.end() || !it->second.Equal(v)) return false;
  }
  return true;
}

}  // namespace

model::EntityRef Module::processRef() const { return mustRef(name_, "process", "vantrel"); }
model::EntityRef Module::busRef() const { return mustRef(name_, "vantrel/bus", "bus"); }

// Puts the process first and the rest after it in ref order, with one edge from each of the rest
// to the process. It takes no lock itself; Discover and Search hold mu_ around the call.
Module::worldView Module::world() const {
  auto entity = [this](model::EntityRef ref, std::string_view kind, std::string name, model::Status status) {
    model::Entity e;
    e.Ref = std::move(ref);
    e.Kind = kind;
    e.Name = std::move(name);
    e.Status = std::move(status);
    e.Source = name_;
    return e;
  };
  const model::Status ok{model::StatusLevel::OK, ""};
  worldView w;
  model::Entity proc = entity(processRef(), "process", "Vantrel", ok);
  double pid = double(::getpid());
  proc.Attrs["pid"] = model::Number(pid);
  proc.Attrs["local.pid"] = model::Number(pid);
  proc.Attrs["toolchain_version"] = model::String(toolchainVersion());
  proc.Attrs["version"] = model::String(version());
  proc.Attrs["started"] = model::Time(kStarted);
  w.entities.push_back(std::move(proc));

  std::vector<model::Entity> others;
  auto [traffic, hasBus] = probe_->busTraffic();
  if (hasBus) {
    model::Entity bus = entity(busRef(), "vantrel/bus", "event bus", ok);
    bus.Attrs["topics"] = model::Number(double(traffic.Topics));
    others.push_back(std::move(bus));
  }
  for (const ModuleState& m : probe_->moduleStates()) {
    // Validate gives an error for a name it refuses. Skipping such a module keeps mustRef's
    // promise that its parts are valid.
    if (m.Name.Validate()) continue;
    model::Entity e = entity(mustRef(name_, "vantrel/module", m.Name.str()), "vantrel/module", m.Name.str(), status(m));
    e.Attrs["kind"] = model::String(m.Kind);
    e.Attrs["freshness"] = model::String(freshness(m));
    if (!m.Note.empty()) e.Attrs["note"] = model::String(m.Note);
    if (!m.Package.empty()) {
      e.Attrs["package"] = model::String(m.Package);
      e.Attrs["version"] = model::String(m.Version);
    }
    if (m.PID > 0) e.Attrs["local.pid"] = model::Number(double(m.PID));
    others.push_back(std::move(e));
  }
  // Sorting makes the order independent of how the probe lists the modules.
  std::stable_sort(others.begin(), others.end(),
                   [](const model::Entity& a, const model::Entity& b) { return compareRefs(a.Ref, b.Ref) < 0; });
  for (model::Entity& e : others) {
    model::Edge edge;
    // The ref is copied before e is moved into w.entities below. The process stays at the front
    // because entities are only appended.
    edge.From = e.Ref;
    edge.To = w.entities.front().Ref;
    edge.Rel = "runs_on";
    edge.Weight = 1;
    edge.Source = name_;
    w.edges.push_back(std::move(edge));
    w.entities.push_back(std::move(e));
  }
  return w;
}

// Compares the world with sent_ and updates sent_ as if the result had been delivered, so each
// call reports only what differs from the call before.
model::ChangeSet Module::worldChanges(model::TimePoint now) {
  worldView w = world();
  model::ChangeSet cs;
  std::set<model::EntityRef> present;
  std::map<model::EntityRef, bool> fresh;  // true: new, false: changed
  for (model::Entity& e : w.entities) {
    present.insert(e.Ref);
    auto it = sent_.find(e.Ref);
    if (it != sent_.end() && unchanged(e, it->second)) continue;
    fresh[e.Ref] = it == sent_.end();
    e.Seen = now;
    sent_[e.Ref] = e;
    cs.Upserts.push_back(std::move(e));
  }
  for (model::Edge& edge : w.edges) {
    auto it = fresh.find(edge.From);
    // An edge goes out only with a new entity. One that merely changed, such as a module going
    // from live to stale, had its edge sent when it first appeared.
    if (it != fresh.end() && it->second) cs.Edges.push_back(std::move(edge));
  }
  for (auto it = sent_.begin(); it != sent_.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    // Forgetting the ref here means that an entity which comes back counts as new and gets its
    // edge again.
    cs.Removes.push_back(it->first);
    it = sent_.erase(it);
  }
  return cs;
}

base::Result<model::ChangeSet> Module::Discover(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  worldView w;
  {
    // The lock covers only the reading. sent_ is not touched, so a Discover does not alter what
    // the next worldChanges reports.
    std::lock_guard g(mu_);
    w = world();
  }
  model::TimePoint now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->Now());
  model::ChangeSet cs;
  for (model::Entity& e : w.entities) e.Seen = now;
  cs.Upserts = std::move(w.entities);
  cs.Edges = std::move(w.edges);
  return cs;
}

base::Result<std::vector<model::EntityRef>> Module::Search(const base::Context& ctx, std::string_view query,
                                                           int limit) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  if (limit <= 0) return base::Fail(base::New("search limit must be positive"));
  worldView w;
  {
    std::lock_guard g(mu_);
    w = world();
  }
  std::string q = base::LowerASCII(query);
  std::vector<model::EntityRef> out;
  for (const model::Entity& e : w.entities) {
    if (int(out.size()) >= limit) break;
    // An empty query is found at position 0 of each name, so it returns the first entities up to
    // the limit, starting with the process.
    if (base::LowerASCII(e.Name).find(q) != std::string::npos) out.push_back(e.Ref);
  }
  return out;
}

}  // namespace vantrel::self
