/*
 * Adapts kernel and host objects to the plain functions and the log source that the probe reads.
 * Each adapter reads its source when called, so the probe gets current values. Hooks puts all
 * three into SharedProbe and takes them out again.
 */
#include "internal/module/selfhooks/hooks.h"

#include <chrono>
#include <string>
#include <utility>

#include "internal/kernel/bus.h"
#include "internal/kernel/ring.h"
#include "internal/module/host.h"
#include "sdk/data/freshness.h"

namespace vantrel::self {

namespace {

// Shares ownership of the ring, so a reader still holding the log source can use it after Hooks is
// gone.
class ringLog final : public LogSource {
 public:
  explicit ringLog(std::shared_ptr<const kernel::Ring> ring) : ring_(std::move(ring)) {}
  LogTail Since(uint64_t cursor) const override {
    kernel::Ring::Tail t = ring_->Since(cursor);
    return LogTail{std::move(t.lines), t.next};
  }

 private:
  std::shared_ptr<const kernel::Ring> ring_;
};

}  // namespace

std::shared_ptr<const LogSource> RingLog(std::shared_ptr<const kernel::Ring> ring) {
  // Without a ring there is no source at all, which callers can test for, rather than one that
  // fails on use.
  if (!ring) return nullptr;
  return std::make_shared<ringLog>(std::move(ring));
}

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

ModulesFunc ModuleStatesOf(InstancesFunc instances, const data::Freshness& fresh, OffFunc off, DetailFunc detail) {
  return [instances = std::move(instances), &fresh, off = std::move(off), detail = std::move(detail)] {
    // One time for the whole list, so that all instances are judged fresh or stale at the same
    // moment.
    auto now = std::chrono::steady_clock::now();
    std::vector<ModuleState> out;
    // The shared pointer keeps this list alive through the loop even if a reload publishes
    // another.
    auto insts = instances ? instances() : nullptr;
    if (!insts) return out;
    out.reserve(insts->size());
    for (const auto& inst : *insts) {
      data::Health h = fresh.Health(inst.Name);
      ModuleState m;
      m.Name = inst.Name;
      m.Kind = inst.Kind;
      m.State = fresh.State(inst.Name, now);
      if (h.Err) m.Err = modhost::Scrub(h.Err.Text(), inst.Paths);
      m.Note = h.Note;
      m.Off = off && off(inst.Name);
      // Runs last, so detail sees the filled fields and may change them.
      if (detail) detail(inst, m);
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

// Clears the slots whoever filled them, so a replacement must be built after the old Hooks is
// destroyed.
Hooks::~Hooks() {
  SharedProbe.SetBus(nullptr);
  SharedProbe.SetLog(nullptr);
  SharedProbe.SetModules(nullptr);
}

}  // namespace vantrel::self
