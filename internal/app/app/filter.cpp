// The window's filter: parsing it with the application's callbacks, going
// to a filter as a visit, applying a shown place's filter text, and the
// match count cached per snapshot and filter.
#include "internal/app/app/app.h"
#include "internal/app/commands/commands.h"
#include "internal/app/app/palette.h"
#include "internal/app/world/world.h"
#include "internal/scene/camera.h"
#include "sdk/data/filter.h"

namespace vantrel::app {

// Null both for text that does not parse and for a filter that selects nothing in particular, so
// callers treat the two alike. The callbacks are attached before the filter becomes const and
// shared.
std::shared_ptr<const data::Filter> app::parseFilter(std::string_view text) const {
  auto f = data::ParseFilter(text);
  if (!f || f->IsZero()) return nullptr;
  f->Offers = offers;
  f->Linked = linked;
  return std::make_shared<const data::Filter>(std::move(*f));
}

// The visit is made even if the text does not parse or no camera fits; the place then keeps the
// present camera.
void app::filterTo(std::string_view text) {
  nav::Place p = here();
  p.Filter = std::string(text);
  if (auto f = parseFilter(text))
    if (auto cam = ops->fitPlace(*pane_, *f)) p.Camera = *cam;
  visit(p);
}

void app::useFilter(std::string_view text) {
  pane& p = *pane_;
  // Unchanged text keeps the same filter object, and with it the count matching() has cached for
  // that object.
  if (text == p.filterText) return;
  p.filterText = std::string(text);
  p.view.Filter = parseFilter(text);
  if (palette) palette->setFilter(p.filterText);
}

int64_t app::matching() {
  pane& p = *pane_;
  const auto& w = p.view.World;
  const auto& f = p.view.Filter;
  // Compares objects, not contents, so a new snapshot or a newly parsed filter is counted afresh.
  if (w == p.matched.world && f == p.matched.filter) return p.matched.n;
  p.matched.world = w;
  p.matched.filter = f;
  p.matched.n = 0;
  if (w && f) w->Entities([&](const model::Entity& e) {
      if (f->Match(e)) p.matched.n++;
      return true;
    });
  return p.matched.n;
}

// Leaves out entities of sources that are switched off: with five matches, two of them from such a
// source, it gives 3. This count is not cached and walks the world on each call.
int64_t app::matchingOn() {
  if (!world || world->off().names().empty()) return matching();
  const pane& p = *pane_;
  const offSet& off = world->off();
  int64_t n = 0;
  if (p.view.World && p.view.Filter) p.view.World->Entities([&](const model::Entity& e) {
      if (!off.Has(e.Ref.ModuleView()) && p.view.Filter->Match(e)) n++;
      return true;
    });
  return n;
}

}  // namespace vantrel::app
