// Taking the model's lookup of the window in use.
#include <memory>

#include "internal/app/app/app.h"
#include "internal/app/feeds/series_feed.h"
#include "internal/app/pane/pane.h"
#include "internal/app/world/world.h"
#include "internal/control/acting/acting.h"
#include "internal/nl/lookup/lookup.h"
#include "internal/observe/observe.h"
#include "sdk/model/groups.h"

namespace vantrel::app {

std::shared_ptr<const vantrel::lookup::Lookup> app::lookup() {
  auto l = std::make_shared<vantrel::lookup::Lookup>();
  pane& p = current();
  l->now = now();
  auto [from, to] = win.Bounds(l->now);
  l->win = {std::chrono::time_point_cast<std::chrono::nanoseconds>(from),
            std::chrono::time_point_cast<std::chrono::nanoseconds>(to)};
  l->world = p.view.World;
  if (p.view.Filter) {
    // same_as: terms are judged against the lookup's own snapshot.
    auto f = std::make_shared<data::Filter>(*p.view.Filter);
    f->Linked = model::SameAsIn([w = l->world] { return w; });
    l->filter = std::move(f);
  }
  if (world) {
    l->index = world->sharedIndex();
    l->places = world->places();
    l->offered = [host = &world->host()](const model::Entity& e) { return host->Offered(e); };
  }
  if (observed) l->changes = observed->Groups();
  if (acts) acts->actionIDs(l->actionIDs);
  l->offers = offers;
  if (feed) {
    // Turned-off sources are neither asked nor offered, as in the feeds.
    l->mods = feed->instances();
    if (world)
      std::erase_if(l->mods, [&](const modhost::Instance& m) { return world->off().Has(m.Name.view()); });
    for (vantrel::lookup::toolMetric& m : feed->offered())
      if (!m.metric.Extra) l->metrics.push_back(std::move(m));
  }
  return l;
}

}  // namespace vantrel::app
