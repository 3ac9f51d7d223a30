/*
 * Carries readings from the shell to the module without making the drawing thread wait. Frames go
 * into relaxed atomics that takeFrames swaps to zero, while per-reason totals keep growing so that
 * rates can be formed from them. Hooks are swapped as whole pointers, and reports pass through a
 * short locked queue.
 */
#include "modules/self/probe.h"

#include "base/format.h"

namespace vantrel::self {

namespace {

// Indexed by the enum's value, so the order must follow FrameReason.
constexpr std::string_view kReasonNames[kFrameReasons] = {"input", "animation", "world", "series", "live", "desktop"};

}  // namespace

Probe SharedProbe;

std::string String(FrameReason r) {
  auto i = static_cast<size_t>(r);
  if (i < kFrameReasons) return std::string(kReasonNames[i]);
  return base::Sprintf("reason(%d)", i);
}

void Probe::RecordFrame(base::Duration d, FrameReason why) {
  int64_t ns = d.Nanoseconds();
  frames_.count.fetch_add(1, std::memory_order_relaxed);
  frames_.sum.fetch_add(ns, std::memory_order_relaxed);
  int64_t cur = frames_.max.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the loop ends once ns is stored or another thread has stored
  // something at least as large.
  while (cur < ns && !frames_.max.compare_exchange_weak(cur, ns, std::memory_order_relaxed)) {
  }
  auto i = static_cast<size_t>(why);
  if (i < kFrameReasons) why_[i].fetch_add(1, std::memory_order_relaxed);
}

void Probe::SetBus(BusFunc fn) { bus_.Store(fn ? std::make_shared<const BusFunc>(std::move(fn)) : nullptr); }

void Probe::SetLog(std::shared_ptr<const LogSource> source) { log_.Store(std::move(source)); }

void Probe::SetModules(ModulesFunc fn) {
  modules_.Store(fn ? std::make_shared<const ModulesFunc>(std::move(fn)) : nullptr);
}

void Probe::Report(model::Event event) {
  std::lock_guard g(mu_);
  // When full, the newest event is dropped and the queued ones stay.
  if (reported_.size() < kMaxReported) reported_.push_back(std::move(event));
}

uint64_t Probe::Frames(FrameReason why) const {
  auto i = static_cast<size_t>(why);
  return i < kFrameReasons ? why_[i].load(std::memory_order_relaxed) : 0;
}

std::vector<model::Event> Probe::takeReported() {
  std::lock_guard g(mu_);
  std::vector<model::Event> out;
  out.swap(reported_);
  return out;
}

std::pair<BusTraffic, bool> Probe::busTraffic() const {
  // This copy keeps the hook alive through the call even if SetBus replaces it meanwhile.
  std::shared_ptr<const BusFunc> fn = bus_.Load();
  if (!fn) return {BusTraffic{}, false};
  return {(*fn)(), true};
}

std::vector<ModuleState> Probe::moduleStates() const {
  std::shared_ptr<const ModulesFunc> fn = modules_.Load();
  if (!fn) return {};
  return (*fn)();
}

FrameSample Probe::takeFrames() {
  FrameSample s;
  s.count = frames_.count.exchange(0, std::memory_order_relaxed);
  s.sum = frames_.sum.exchange(0, std::memory_order_relaxed);
  s.max = frames_.max.exchange(0, std::memory_order_relaxed);
  return s;
}

}  // namespace vantrel::self
