// Cluster events as world events, buffered on the session between sends.
#include <algorithm>

#include "base/format.h"
#include "modules/kubernetes/module.h"

namespace vantrel::kubernetes {

namespace {

// The most events a session holds between two calls of take; beyond it the earliest received go
// first.
constexpr size_t kBuffer = 1000;

// These raise an event to Error only when its type is Warning; a Normal event with the same reason
// stays Info.
const char* const kErrorReasons[] = {"BackOff",          "Failed",        "FailedCreate", "FailedCreatePodSandBox",
                                     "FailedMount",      "FailedAttachVolume", "FailedScheduling", "Evicted",
                                     "OOMKilling",       "SystemOOM",     "NodeNotReady"};
const char* const kDeployReasons[] = {"ScalingReplicaSet", "SuccessfulCreate", "SuccessfulDelete"};

template <size_t N>
bool among(const std::string& s, const char* const (&set)[N]) {
  return std::any_of(std::begin(set), std::end(set), [&](const char* x) { return s == x; });
}

// Finds the entity an event belongs to. A kind without an entity of its own falls back to its
// namespace, so a ConfigMap in "shop" is attached to the k8s/namespace "shop". With no namespace
// either, the reference is empty.
model::EntityRef involved(const model::ModuleID& src, const eventObj& e) {
  std::string_view kind = entityKind(e.objKind);
  std::string native;
  if (!kind.empty()) {
    native = e.objNamespace.empty() ? e.objName : e.objNamespace + "/" + e.objName;
  } else if (!e.objNamespace.empty()) {
    kind = "k8s/namespace";
    native = e.objNamespace;
  } else {
    return {};
  }
  auto r = model::NewEntityRef(src.str(), kind, native);
  return r ? *r : model::EntityRef();
}

// Takes the first time that is set, from the latest occurrence to the first; zero means unset, and
// the creation time is the last resort.
int64_t eventTime(const eventObj& e) {
  for (int64_t t : {e.seriesLast, e.last, e.eventTime, e.first}) {
    if (t != 0) return t;
  }
  return e.m.created;
}

}  // namespace

// The series count wins when present. Zero or less counts as one occurrence.
int64_t occurrences(const eventObj& e) {
  int64_t n = e.seriesCount ? *e.seriesCount : e.count;
  return n > 0 ? n : 1;
}

model::Event toEvent(const model::ModuleID& src, const eventObj& e) {
  int64_t n = occurrences(e);
  std::string object = e.objKind + "/" + e.objName;
  model::Event out;
  // The count is part of the ID, so a repeated cluster event becomes a new world event: uid "a"
  // seen a fourth time is "a#4".
  out.ID = e.m.uid + "#" + std::to_string(n);
  out.Entity = involved(src, e);
  out.At = model::TimePoint(std::chrono::nanoseconds(eventTime(e)));
  out.Severity = e.type == "Warning" ? (among(e.reason, kErrorReasons) ? model::Severity::Error : model::Severity::Warn)
                                     : model::Severity::Info;
  out.Kind = among(e.reason, kDeployReasons) ? "deploy" : "k8s";
  // The entity is then at best the namespace, so the message has to name the object itself.
  out.Message = entityKind(e.objKind).empty() ? object + ": " + e.message : e.message;
  out.Fields["reason"] = model::String(e.reason);
  out.Fields["object"] = model::String(object);
  if (n > 1) out.Fields["count"] = model::Number(double(n));
  out.Source = src;
  return out;
}

// Takes the states before and after a change. Deletions and other object types are ignored, and so
// is an update whose count did not grow, which keeps a repeated delivery from being reported
// twice.
void session::received(const objPtr& old, const objPtr& nu) {
  const eventObj* e = nu ? std::get_if<eventObj>(nu.get()) : nullptr;
  if (e == nullptr) return;
  if (const eventObj* o = old ? std::get_if<eventObj>(old.get()) : nullptr) {
    if (occurrences(*e) <= occurrences(*o)) return;
  }
  model::Event ev = toEvent(src, *e);
  {
    std::lock_guard g(mu);
    events.push_back(std::move(ev));
    if (events.size() > kBuffer) events.erase(events.begin(), events.begin() + (events.size() - kBuffer));
  }
  // Poked after the lock is released, so a woken reader can call take without waiting for this
  // thread.
  changed.Poke();
}

std::vector<model::Event> session::take() {
  std::vector<model::Event> out;
  {
    std::lock_guard g(mu);
    // The swap empties the buffer under the lock and leaves the sorting outside it.
    out.swap(events);
  }
  // Events arrive in no fixed time order; those with equal times keep their order of arrival.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.At < b.At; });
  return out;
}

base::Result<std::vector<model::Event>> Module::QueryEvents(const base::Context& ctx, const module::EventQuery& q) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  std::lock_guard g(mu_);
  // Without a log the answer is an empty list, not an error. The lock is held during the query
  // too, so log_ cannot change under it.
  if (!log_) return std::vector<model::Event>{};
  return log_->Query(q);
}

}  // namespace vantrel::kubernetes
