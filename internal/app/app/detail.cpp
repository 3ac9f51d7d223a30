// The detail lens in the application: each pane's "detail" entry, its
// clock, zone, motion and actions, and the commands that open and leave it
// (view.open, lens.detail, view.unfocus).
#include <memory>
#include <string>
#include <vector>

#include "internal/app/app/app.h"
#include "internal/app/world/world.h"
#include "internal/lens/detail/detail.h"
#include "internal/text/text.h"
#include "internal/timeaxis/timeaxis.h"

namespace vantrel::app {

// Does nothing for a pane without a detail lens. The clock and the actions are callbacks that look
// at the application when called, while the zone, motion setting and key text are passed as they
// stand now.
void app::detailOf(pane& p) {
  if (!p.detail) return;
  detail::Lens& l = p.detail->Detail();
  l.SetLocation(loc);
  l.SetClock([this] { return model::TimePoint(now().time_since_epoch()); });
  l.SetReduceMotion(reduceMotion);
  l.SetActions(
      [this](const model::Entity& e) {
        std::vector<std::string> ids;
        if (world)
          for (const auto& o : world->host().Offered(e)) ids.push_back(o.Action.ID);
        return ids;
      },
      keys ? keys->Keys({"action.offer"}) : std::string());
}

// Passes the settings to every pane again, since a lens keeps the key text it was given earlier.
void app::detailKeys() {
  for (auto& p : panes) detailOf(*p);
}

// An empty ref counts as none, and both then open without a named entity.
base::Error app::viewOpen(const command::Args& a) {
  if (const std::string* ref = a.Get("ref"); ref && !ref->empty()) {
    openOn(model::EntityRef(*ref));
    return {};
  }
  return open();
}

// Only the lens changes in the copied place, so focus, filter and camera stay as they are.
void app::leaveOverlay() {
  nav::Place to = here();
  to.Lens = pane_->stage->Back().Name;
  visit(to);
}

// Falls back to the pane's centre, 640, 400 in a pane of 1280 by 800, when there is no focus, the
// front lens cannot locate entities, or it does not know this one.
draw::Point app::openFrom(const nav::Place& to) const {
  const pane& p = *pane_;
  draw::Point centre{p.w / 2, p.h / 2};
  if (to.Focus.empty()) return centre;
  auto* loc = dynamic_cast<lens::Locator*>(p.stage->Front().Lens.get());
  if (!loc) return centre;
  return loc->ScreenOf(to.Focus).value_or(centre);
}

}  // namespace vantrel::app
