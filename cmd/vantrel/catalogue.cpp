/*
 * Decides which metrics answer for an entity and keeps the application's metric catalogue in step
 * with the series feed. Lookups parse the ref once, then prefer the entity's own instance over
 * joined metrics from others. setSeries installs a feed and hands its catalogue to each pane;
 * refreshCatalogue later polls that feed and passes on changes.
 */
#include "cmd/vantrel/catalogue.h"

#include <algorithm>

#include "cmd/vantrel/app.h"
#include "cmd/vantrel/series_feed.h"
#include "cmd/vantrel/world.h"
#include "sdk/data/filter.h"
#include "sdk/model/ref.h"

namespace vantrel::app {

namespace {

bool namesKind(const module::Metric& m, std::string_view kind) {
  return std::any_of(m.Kinds.begin(), m.Kinds.end(), [kind](const model::Kind& k) { return k.view() == kind; });
}

}  // namespace

// The two cases differ when Kinds is empty: within its own instance such a metric answers for
// every kind, but for other instances it answers for none, even if joined. A joined metric of
// instance a with kind host answers for hosts of a and b, but not for a disk of either.
bool toolMetric::answers(std::string_view refInstance, std::string_view refKind) const {
  if (instance == refInstance) return metric.Kinds.empty() || namesKind(metric, refKind);
  return metric.Joined && namesKind(metric, refKind);
}

bool toolMetric::answers(std::string_view ref) const {
  auto parts = model::ParseEntityRef(ref);
  if (!parts) return false;
  return answers(parts->Instance(), parts->Kind());
}

const toolMetric* answerer(std::span<const toolMetric> metrics, std::string_view ref, std::string_view name) {
  auto parts = model::ParseEntityRef(ref);
  if (!parts) return nullptr;
  const toolMetric* other = nullptr;
  for (const toolMetric& m : metrics) {
    if (m.metric.Name != name || !m.answers(parts->Instance(), parts->Kind())) continue;
    if (m.instance == parts->Instance()) return &m;
    // Only the first match from another instance is kept, and the scan goes on because the ref's
    // own instance may come later in the list.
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
  for (const toolMetric& m : metrics) {
    if (m.instance == parts->Instance() || !m.answers(parts->Instance(), parts->Kind())) continue;
    // The check runs against the growing list, so a name offered by two other instances is listed
    // once, from the earlier one. Metrics of the ref's own instance are not checked against each
    // other.
    auto named = [&m](const toolMetric* t) { return t->metric.Name == m.metric.Name; };
    if (std::none_of(out.begin(), out.end(), named)) out.push_back(&m);
  }
  return out;
}

bool sameMetric(const grid::Metric& a, const grid::Metric& b) {
  return a.Instance == b.Instance && a.Name == b.Name && a.Unit == b.Unit && a.Extra == b.Extra && a.Kinds == b.Kinds;
}

// Order counts: the same metrics in another order compare as different.
bool sameCatalogue(const std::vector<grid::Metric>& a, const std::vector<grid::Metric>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameMetric);
}

// ---- the application's catalogue (main thread) ----

void app::setSeries(std::shared_ptr<seriesFeed> f) {
  // A null feed changes nothing, so an earlier feed stays in place.
  if (!f) return;
  if (world) f->hold(heldBack{&world->off()});
  catalogue = f->catalogue();
  offers = grid::Offering(catalogue);
  catalogueAt = clock->Steady();
  feed = std::move(f);
  // The callback holds the shared cache itself and not the feed, so it does not depend on the
  // feed's lifetime.
  forgetSeries = [cache = feed->sharedCache()](const model::ModuleID& id) { cache->Forget(id); };
  for (size_t i = 0; i < panes.size(); i++) {
    hooks->useFeed(*panes[i], feed.get(), i == 0);
    hooks->setCatalogue(*panes[i], catalogue);
    catalogueOf(*panes[i]);
  }
}

void app::refreshCatalogue() {
  if (!feed) return;
  auto at = clock->Steady();
  if (at - catalogueAt < std::chrono::seconds(1)) return;
  // Stamped before the comparison, so an unchanged catalogue also waits a full second before the
  // next poll.
  catalogueAt = at;
  auto cat = feed->catalogue();
  if (sameCatalogue(cat, catalogue)) return;
  catalogue = std::move(cat);
  offers = grid::Offering(catalogue);
  for (auto& p : panes) {
    hooks->setCatalogue(*p, catalogue);
    catalogueOf(*p);
    if (!p->view.Filter) continue;
    // The filter is copied, changed and swapped in, so other holders of the old one never see its
    // offers change under them.
    auto f = std::make_shared<data::Filter>(*p->view.Filter);
    f->Offers = offers;
    p->view.Filter = std::move(f);
  }
}

}  // namespace vantrel::app
