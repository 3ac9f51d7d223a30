// The key tour's stops and cards, the first-run start that records the tour
// as seen, and the card the window draws.
#include "cmd/vantrel/tour.h"

#include <algorithm>

#include "base/format.h"
#include "cmd/vantrel/app.h"
#include "internal/command/keys.h"
#include "internal/kernel/state.h"

namespace vantrel::app {

namespace {
// A middle dot in UTF-8 with a space on each side.
constexpr const char* kDot = " \xc2\xb7 ";
}  // namespace

// Built on the first call and shared from then on. The initialisers are positional, so they must
// keep the order of tourStop's members: title, rows, tries, pointer, place. The last number picks
// where drawTour puts the card.
const std::vector<tourStop>& tourStops() {
  static const std::vector<tourStop> stops = [] {
    const std::vector<std::string> pan = {"view.pan-left", "view.pan-down", "view.pan-up", "view.pan-right"};
    const std::vector<std::string> zoom = {"view.zoom-in", "view.zoom-out"};
    // Seven commands count as trying this stop: four pans, two zooms and home.
    std::vector<std::string> moving = pan;
    moving.insert(moving.end(), zoom.begin(), zoom.end());
    moving.push_back("view.home");
    std::vector<tourStop> s;
    s.push_back({"Moving around",
                 {{"drag", {}, "", "pan"},
                  {"wheel", {}, "", "zoom"},
                  {"", pan, "", "pan by a step"},
                  {"", zoom, "", "zoom by a step"},
                  {"", {"view.home"}, "", "go home"}},
                 moving,
                 true,
                 0});
    const std::pair<const char*, const char*> lenses[] = {
        {"lens.topology", "Topology: what links to what"}, {"lens.timeline", "Timeline: metrics over time"},
        {"lens.grid", "Grid: one metric across many"},     {"lens.stream", "Stream: events as they happen"},
        {"lens.detail", "Detail: all about the focus"},    {"lens.treemap", "Treemap: what takes the room"},
        {"lens.flow", "Flow: where traffic goes"},         {"lens.geo", "Geo: where things are"}};
    tourStop l{"Lenses", {}, {}, false, 0};
    // Each lens gives both a row and a command to try, so the two lists can't drift apart.
    for (auto [id, does] : lenses) {
      l.rows.push_back({"", {id}, "", does});
      l.tries.push_back(id);
    }
    s.push_back(std::move(l));
    s.push_back({"Finding things",
                 {{"", {"palette.open"}, "", "find entities, commands and places"},
                  {"", {"filter.edit"}, "", "filter what every lens shows"}},
                 {"palette.open", "filter.edit"},
                 false,
                 0});
    // More commands count here than the rows name: zooming in time and time.last also move the
    // tour on.
    s.push_back({"Time",
                 {{"", {"time.back", "time.forward"}, "", "scrub back and forward"},
                  {"", {}, "time.live", "time keys; the hint bar shows what follows"},
                  {"drag", {}, "", "along the time bar to scrub"}},
                 {"time.back", "time.forward", "time.zoom-in", "time.zoom-out", "time.live", "time.last"},
                 false,
                 1});
    s.push_back({"Asking",
                 {{"", {"nl.ask"}, "", "ask the model about what you see"},
                  {"", {"nl.panel"}, "", "show or hide its answers"}},
                 {"nl.ask", "nl.panel", "nl.explain"},
                 false,
                 2});
    return s;
  }();
  return stops;
}

// Looks for the command's first binding of exactly two strokes and names its opening stroke. Bound
// to a then b, it gives the name of a; with no such binding it gives an empty string, and
// tourCards then drops the row.
std::string chordKey(const command::Keymap& km, std::string_view command) {
  for (const command::Binding& b : km.Bindings())
    if (b.Command == command && b.Keys.size() == 2) return km.Name(command::Seq(b.Keys[0]));
  return "";
}

// Fixed text wins over a chord, and a chord over the keys bound to the ids. The views in ids point
// into row's strings, which outlive the call.
std::string rowKeys(const command::Keymap& km, const tourRow& row) {
  if (!row.keys.empty()) return row.keys;
  if (!row.chord.empty()) return chordKey(km, row.chord);
  std::vector<std::string_view> ids(row.ids.begin(), row.ids.end());
  return km.Keys(std::span<const std::string_view>(ids));
}

// Makes one card for each stop, even if all its rows were dropped, because tour uses the same step
// to index both cards and stops.
std::vector<ui::TourCard> tourCards(const command::Keymap& km, const std::vector<tourStop>& stops) {
  const std::string enter = km.Name(command::Seq(command::Stroke{input::KeyEnter, 0}));
  const std::string esc = km.Name(command::Seq(command::Stroke{input::KeyEsc, 0}));
  std::vector<ui::TourCard> cards;
  for (size_t i = 0; i < stops.size(); i++) {
    ui::TourCard c;
    c.Title = stops[i].title;
    for (const tourRow& r : stops[i].rows) {
      std::string keys = rowKeys(km, r);
      if (!keys.empty()) c.Rows.push_back({std::move(keys), r.does});
    }
    // With five stops the first footer starts "1 of 5" and says "for the next"; the last starts "5
    // of 5" and says "to finish".
    c.Footer = base::Sprintf("%d of %d%stry a key, or %s %s%s%s ends the tour", int(i + 1), int(stops.size()), kDot,
                             enter, i + 1 == stops.size() ? "to finish" : "for the next", kDot, esc);
    cards.push_back(std::move(c));
  }
  return cards;
}

// Key names are fixed into the cards here, so a keymap changed later shows only after another
// start.
void tour::start(const command::Keymap& km) {
  stops = tourStops();
  cards = tourCards(km, stops);
  step = 0;
  age = base::Duration();
  on = true;
}

// With five cards the fifth call makes step 5 and turns the tour off. Step then stays past the
// end, which is why its readers check the range before indexing.
void tour::next() {
  step++;
  age = base::Duration();
  on = step < static_cast<int>(cards.size());
}

bool tour::tries(std::string_view id) const {
  if (!on || step < 0 || static_cast<size_t>(step) >= stops.size()) return false;
  const auto& t = stops[static_cast<size_t>(step)].tries;
  return std::find(t.begin(), t.end(), id) != t.end();
}

bool tour::countsPointer() const {
  return on && step >= 0 && static_cast<size_t>(step) < stops.size() && stops[static_cast<size_t>(step)].pointer;
}

// Wrapping at kCycle starts the age again from near zero, so the arrival drawTour derives from it
// replays on a card left open.
void tour::grow(base::Duration dt) {
  if (on) age = (age + dt) % kCycle;
}

// ---- the application's side ----

bool app::touring() { return keyTour.on || hooks->tourOn(); }

// The key tour goes first when both are running; the hooks' tour moves only when it is off.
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

// Does nothing when the tour is off or the command isn't one the current stop asks for.
void app::tourTried(std::string_view id) {
  if (keyTour.tries(id)) keyTour.next();
}

// The tour starts before the state is saved. If saving fails, the error is returned with the tour
// already showing, and the file still lacks the mark, so the next run offers it again.
base::Error app::firstTour(const std::string& statePath) {
  auto st = kernel::LoadState(statePath);
  if (!st) return st.error();
  if (st->TourSeen) return {};
  startTour();
  // A copy of the whole loaded state, so saving the mark keeps the other fields.
  kernel::State seen = *st;
  seen.TourSeen = true;
  return kernel::SaveState(statePath, seen);
}

void app::drawTour(ui::UI& u) {
  // An open palette only hides the card; the tour keeps its step.
  if (!keyTour.on || hooks->paletteOpen()) return;
  if (keyTour.step < 0 || static_cast<size_t>(keyTour.step) >= keyTour.cards.size()) return;
  ui::TourCard& c = keyTour.cards[static_cast<size_t>(keyTour.step)];
  const pane& p = *pane_;
  c.StillRing = keyTour.still;
  // Falls in a straight line from 1 to 0 over kRing: 0.5 halfway through, then held at 0 by the
  // max until the age wraps. With still set it is 1 throughout.
  c.Arrival = keyTour.still ? 1
                            : std::max(0.0f, 1 - static_cast<float>(keyTour.age.Nanoseconds()) /
                                                     static_cast<float>(tour::kRing.Nanoseconds()));
  const float top = u.Top(), L = th.Spacing.L;
  // The narration panel comes with the side panels; until then it is 0 wide.
  const float narration = 0;
  // Place 1 anchors the card above the bottom chrome, 2 at the right edge under the top, and
  // anything else at the top middle.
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
