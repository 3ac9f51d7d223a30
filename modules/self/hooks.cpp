/*
 * Connects the process-wide probe to the bus, the log ring and the module states. The two
 * factories return functions that read current values each time they are called; Hooks installs
 * them on construction and puts null in their place on destruction.
 */
#include "modules/self/hooks.h"

#include <chrono>
#include <string>
#include <utility>

#include "internal/kernel/bus.h"
#include "internal/kernel/ring.h"
#include "internal/module/host.h"
#include "sdk/data/freshness.h"

namespace vantrel::self {

BusFunc BusTrafficOf(const kernel::Bus& bus) {
  return [&bus] {
    BusTraffic t;
    for (const kernel::TopicStats& s : bus.Stats()) {
      t.Topics++;
      t.Published += s.Published;
      t.Dropped += s.Dropped;
    }
    return t;
  };
}

ModulesFunc ModuleStatesOf(const std::vector<modhost::Instance>& instances, const data::Freshness& fresh) {
  // Names and kinds are copied, so the instance list may go away once this returns; only fresh is
  // held by reference.
  std::vector<std::pair<model::ModuleID, std::string>> insts;
  for (const auto& inst : instances) insts.emplace_back(inst.Name, inst.Kind);
  return [insts = std::move(insts), &fresh] {
    // One time for the whole list, so all states are judged at the same moment.
    auto now = std::chrono::steady_clock::now();
    std::vector<ModuleState> out;
    out.reserve(insts.size());
    for (const auto& [name, kind] : insts) {
      data::Health h = fresh.Health(name);
      ModuleState m;
      m.Name = name;
      m.Kind = kind;
      m.State = fresh.State(name, now);
      if (h.Err) m.Err = modhost::Scrub(h.Err.Text());
      m.Note = h.Note;
      out.push_back(std::move(m));
    }
    return out;
  };
}

Hooks::Hooks(const kernel::Bus& bus, std::shared_ptr<const kernel::Ring> ring, ModulesFunc modules) {
  SharedProbe.SetBus(BusTrafficOf(bus));
  SharedProbe.SetLog(RingLog(std::move(ring)));
  SharedProbe.SetModules(std::move(modules));
}

Hooks::~Hooks() {
  SharedProbe.SetBus(nullptr);
  SharedProbe.SetLog(nullptr);
  SharedProbe.SetModules(nullptr);
}

}  // namespace vantrel::self
