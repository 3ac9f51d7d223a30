// The application's metric catalogue: the series feed it reads from and the
// catalogue handed to every pane.
#include "internal/app/feeds/catalogue.h"
#include <algorithm>
#include "internal/app/app/app.h"
#include "internal/app/feeds/series_feed.h"
#include "internal/app/world/world.h"
#include "sdk/data/filter.h"
#include "sdk/model/ref.h"

namespace vantrel::app {

// Takes on a series feed, or polls the current one at most once a second, and hands its catalogue
// to the panes. A null feed leaves the old one in place. Each new catalogue comes with a higher
// offeredGen and rebuilt offers, so these three must change together.
void app::setSeries(std::shared_ptr<seriesFeed> f) {
  if (!f) return;
  if (world) f->hold(heldBack{&world->off()});
  catalogue = f->catalogue();
  offeredGen++;
  offers = grid::Offering(catalogue);
  catalogueAt = clock->Steady();
  feed = std::move(f);
  forgetSeries = [cache = feed->sharedCache()](const model::ModuleID& id) { cache->Forget(id); };
  for (size_t i = 0; i < panes.size(); i++) {
    panes[i]->useFeed(feed, i == 0);
    hooks->setCatalogue(*panes[i], catalogue);
    catalogueOf(*panes[i]);
  }
}

void app::refreshCatalogue() {
  if (!feed) return;
  auto at = clock->Steady();
  if (at - catalogueAt < std::chrono::seconds(1)) return;
  catalogueAt = at;
  auto cat = feed->catalogue();
  if (sameCatalogue(cat, catalogue)) return;
  catalogue = std::move(cat);
  offeredGen++;
  offers = grid::Offering(catalogue);
  for (auto& p : panes) {
    hooks->setCatalogue(*p, catalogue);
    catalogueOf(*p);
    if (!p->view.Filter) continue;
    // Filters are held by shared pointer, so a copy takes the new offers and other holders of the
    // old one see no change.
    auto f = std::make_shared<data::Filter>(*p->view.Filter);
    f->Offers = offers;
    p->view.Filter = std::move(f);
  }
}

}  // namespace vantrel::app
