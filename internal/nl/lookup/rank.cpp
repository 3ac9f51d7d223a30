// The answerers of offered metrics, the worst-first ranking and the small
// texts every tool shares.
#include <algorithm>
#include <map>
#include <unordered_set>

#include "base/format.h"
#include "base/strconv.h"
#include "base/timefmt.h"
#include "internal/nl/lookup/lookup.h"
#include "internal/nl/lookup/walk.h"
#include "sdk/model/ref.h"

namespace vantrel::lookup {

namespace {

// Decides which offered metrics can answer for an entity, and supplies the ordering and text
// helpers used by the lookups. A ref is parsed into instance and kind, and a metric from the
// entity's own instance is preferred to a joined one from elsewhere; answerer applies that to one
// name, metricsFor to all names. Entity lists and neighbours share a single comparison, worst
// status first and then ref text, so they come out in the same order wherever they appear.
bool namesKind(const module::Metric& m, std::string_view kind) {
  return std::any_of(m.Kinds.begin(), m.Kinds.end(), [kind](const model::Kind& k) { return k.view() == kind; });
}

}  // namespace

// An empty Kinds list means every kind for the metric's own instance, but none for another
// instance: a joined metric has to name the kind.
bool toolMetric::answers(std::string_view refInstance, std::string_view refKind) const {
  if (instance == refInstance) return metric.Kinds.empty() || namesKind(metric, refKind);
  return metric.Joined && namesKind(metric, refKind);
}

bool toolMetric::answers(std::string_view ref) const {
  auto parts = model::ParseEntityRef(ref);
  if (!parts) return false;
  return answers(parts->Instance(), parts->Kind());
}

// An own-instance match returns at once, even after a joined one was seen; otherwise the first
// joined match in list order wins. Null means the ref doesn't parse or nothing answers. The result
// points into metrics and lives no longer than it.
const toolMetric* answerer(std::span<const toolMetric> metrics, std::string_view ref, std::string_view name) {
  auto parts = model::ParseEntityRef(ref);
  if (!parts) return nullptr;
  const toolMetric* other = nullptr;
  for (const toolMetric& m : metrics) {
    if (m.metric.Name != name || !m.answers(parts->Instance(), parts->Kind())) continue;
    if (m.instance == parts->Instance()) return &m;
    if (!other) other = &m;
  }
  return other;
}

std::vector<const toolMetric*> metricsFor(std::span<const toolMetric> metrics, std::string_view ref) {
  std::vector<const toolMetric*> out;
  auto parts = model::ParseEntityRef(ref);
  if (!parts) return out;
  for (const toolMetric& m : metrics)
    if (m.instance == parts->Instance() && m.answers(parts->Instance(), parts->Kind())) out.push_back(&m);
  // The second pass adds joined metrics whose name isn't in the list yet, so an own metric hides a
  // joined one of the same name, just as answerer would choose.
  for (const toolMetric& m : metrics) {
    if (m.instance == parts->Instance() || !m.answers(parts->Instance(), parts->Kind())) continue;
    auto named = [&m](const toolMetric* t) { return t->metric.Name == m.metric.Name; };
    if (std::none_of(out.begin(), out.end(), named)) out.push_back(&m);
  }
  return out;
}

// Returns a negative number when a comes first. Equal levels fall back to ref text, so entities
// with different refs never tie; sorts use it as worstFirst(a, b) < 0.
int worstFirst(const model::Entity& a, const model::Entity& b) {
  if (a.Status.Level != b.Status.Level) return model::Worse(a.Status.Level, b.Status.Level) ? -1 : 1;
  int c = a.Ref.view().compare(b.Ref.view());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::vector<std::string> attributeKeys(const model::Snapshot* world) {
  if (!world) return {};
  std::map<std::string, int64_t, std::less<>> counts;
  world->Entities([&](const model::Entity& e) {
    for (const auto& [k, v] : e.Attrs) {
      auto it = counts.find(k);
      if (it == counts.end()) counts.emplace(k, 1);
      else it->second++;
    }
  });
  std::vector<std::pair<std::string, int64_t>> sorted(counts.begin(), counts.end());
  // The map hands over its keys in alphabetical order, and the stable sort keeps that order among
  // keys with equal counts.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  out.reserve(sorted.size());
  for (auto& [k, n] : sorted) out.push_back(std::move(k));
  return out;
}

// Appends after whatever out already holds and sorts just the new refs. Duplicates are dropped
// within this call, not against earlier content.
void appendNeighbours(std::vector<model::EntityRef>& out, const model::Snapshot& world, const model::EntityRef& ref) {
  if (ref.empty()) return;
  std::vector<const model::Entity*> near;
  std::unordered_set<model::EntityRef> got;
  auto take = [&](const model::EntityRef& r) {
    // A ref the world has no entity for is skipped, and one linked by several edges or in both
    // directions is taken once.
    if (const model::Entity* e = world.Entity(r); e && got.insert(r).second) near.push_back(e);
  };
  world.Out(ref, [&](const model::Edge& e) { take(e.To); });
  world.In(ref, [&](const model::Edge& e) { take(e.From); });
  std::sort(near.begin(), near.end(), [](const model::Entity* a, const model::Entity* b) { return worstFirst(*a, *b) < 0; });
  for (const model::Entity* e : near) out.push_back(e->Ref);
}

// A null world gives an empty list and a null filter lets every entity through. The pointers refer
// to records in the snapshot, so the caller has to keep it alive.
base::Result<std::vector<const model::Entity*>> matching(const base::Context& ctx, const model::Snapshot* world,
                                                         const data::Filter* filter) {
  std::vector<const model::Entity*> out;
  if (!world) return out;
  walker w(ctx);
  world->Entities([&](const model::Entity& e) {
    if (!w.step()) return false;
    if (!filter || filter->Match(e)) out.push_back(&e);
    return true;
  });
  if (w.err) return base::Fail(w.err);
  std::sort(out.begin(), out.end(), [](const model::Entity* a, const model::Entity* b) { return worstFirst(*a, *b) < 0; });
  return out;
}

std::string entityLine(const model::Entity& e) {
  std::string out = base::Sprintf("%s %s %s %s", e.Ref.view(), e.Kind.view(), e.Name, model::String(e.Status.Level));
  if (!e.Status.Reason.empty()) out += ": " + e.Status.Reason;
  return out;
}

base::Error checkTop(std::string_view text) {
  // Limiting the text to two digits before any arithmetic rules out overflow and signs. "07" reads
  // as 7, "0" fails the lower bound and "007" is refused for its length.
  bool digits = !text.empty() && text.size() <= 2 &&
                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  int n = 0;
  if (digits)
    for (char c : text) n = n * 10 + (c - '0');
  if (!digits || n < 1 || n > kMaxTop) return base::Errorf("want a whole number from 1 to %d", kMaxTop);
  return {};
}

std::string utcSecond(Time t) {
  return base::FormatRFC3339(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

base::Error moduleError(const model::ModuleID& instance, const base::Error& err) {
  // The module's error text goes through Scrub before it reaches the answer, and the instance name
  // in front tells which module failed.
  return base::Errorf("%s: %s", instance.view(), modhost::Scrub(err.Text()));
}

}  // namespace vantrel::lookup
