// The application's side of the key tour: starting, stepping and ending it,
// the first-run start that records it as seen, and its card.
#include "internal/app/tour/tour.h"
#include <algorithm>
#include "base/format.h"
#include "internal/app/app/app.h"
#include "internal/command/keys.h"
#include "internal/kernel/state.h"

namespace vantrel::app {

// Two tours can be running, the application's own and the one behind the hooks. Where both are on,
// advanceTour and endTour act on the application's own and leave the other alone.
bool app::touring() { return keyTour.on || hooks->tourOn(); }

void app::advanceTour() {
  if (keyTour.on)
    keyTour.next();
  else
    hooks->tourNext();
}

void app::endTour() {
  if (keyTour.on)
    keyTour.on = false;
  else
    hooks->tourEnd();
}

void app::startTour() {
  if (keys) keyTour.start(*keys);
}

void app::tourTried(std::string_view id) {
  if (keyTour.tries(id)) keyTour.next();
}

// Starts the tour once per state file. It starts before the state is saved, so a failed save
// returns its error with the tour already showing. The loaded state is copied whole and only
// TourSeen changed, which keeps its other fields.
base::Error app::firstTour(const std::string& statePath) {
  auto st = kernel::LoadState(statePath);
  if (!st) return st.error();
  if (st->TourSeen) return {};
  startTour();
  kernel::State seen = *st;
  seen.TourSeen = true;
  return kernel::SaveState(statePath, seen);
}

void app::drawTour(ui::UI& u) {
  if (!keyTour.on || hooks->paletteOpen()) return;
  // The step indexes both cards and stops, so one outside the cards draws nothing.
  if (keyTour.step < 0 || static_cast<size_t>(keyTour.step) >= keyTour.cards.size()) return;
  ui::TourCard& c = keyTour.cards[static_cast<size_t>(keyTour.step)];
  const pane& p = *pane_;
  // A card that does not ring stands at full arrival. Otherwise arrival falls from 1 to 0 over
  // tour::kRing: an age of half of it gives 0.5, and any later age is held at 0.
  const bool stands = !keyTour.rings();
  c.StillRing = stands;
  c.Arrival = stands ? 1
                            : std::max(0.0f, 1 - static_cast<float>(keyTour.age.Nanoseconds()) /
                                                     static_cast<float>(tour::kRing.Nanoseconds()));
  const float top = u.Top(), L = th.Spacing.L;
  const float narration = u.NarrationWidth(p.w);
  switch (keyTour.stops[static_cast<size_t>(keyTour.step)].place) {
    case 1:
      c.At = {p.w / 2, p.h - u.ChromeHeight()};
      c.Below = false;
      break;
    case 2:
      c.At = {p.w - narration / 2, top + L};
      c.Below = true;
      break;
    default:
      c.At = {p.w / 2, top + L};
      c.Below = true;
      break;
  }
  u.DrawTourCard(c);
}

}  // namespace vantrel::app
