// The key tour's stops and cards.
#include "internal/app/tour/tour.h"

#include <algorithm>

#include "base/format.h"
#include "internal/command/keys.h"
#include "internal/kernel/state.h"

namespace vantrel::app {

namespace {
// Stands twice in a card's footer: after the count and before the key that ends the tour.
constexpr const char* kDot = " \xc2\xb7 ";
}  // namespace

// The list is built on the first call and kept until the program ends, so the reference stays
// good. The order here is the order of the cards.
const std::vector<tourStop>& tourStops() {
  static const std::vector<tourStop> stops = [] {
    const std::vector<std::string> pan = {"view.pan-left", "view.pan-down", "view.pan-up", "view.pan-right"};
    const std::vector<std::string> zoom = {"view.zoom-in", "view.zoom-out"};
    // Seven commands count as trying this card: four pans, two zooms and the way home.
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
    // One loop fills both lists, so each lens that is shown also counts as tried.
    tourStop l{"Lenses", {}, {}, false, 0};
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
    // The time.live row shows only the first stroke of its chord, so the tries also name commands
    // that have no row of their own, such as time.zoom-in and time.last.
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

// One-stroke bindings of the command are passed over, since they have no first stroke that leads
// on to others.
std::string chordKey(const command::Keymap& km, std::string_view command) {
  for (const command::Binding& b : km.Bindings())
    if (b.Command == command && b.Keys.size() == 2) return km.Name(command::Seq(b.Keys[0]));
  return "";
}

// The first source that is filled wins: fixed words, then the chord, then the commands' bound
// keys. The result may be empty, which tourCards takes as a sign to drop the row.
std::string rowKeys(const command::Keymap& km, const tourRow& row) {
  if (!row.keys.empty()) return row.keys;
  if (!row.chord.empty()) return chordKey(km, row.chord);
  std::vector<std::string_view> ids(row.ids.begin(), row.ids.end());
  return km.Keys(std::span<const std::string_view>(ids));
}

// Makes one card for each stop at the same index; tour relies on this when it uses step for both
// lists.
std::vector<ui::TourCard> tourCards(const command::Keymap& km, const std::vector<tourStop>& stops) {
  const std::string enter = km.Name(command::Seq(command::Stroke{input::KeyEnter, 0}));
  const std::string esc = km.Name(command::Seq(command::Stroke{input::KeyEsc, 0}));
  std::vector<ui::TourCard> cards;
  for (size_t i = 0; i < stops.size(); i++) {
    ui::TourCard c;
    c.Title = stops[i].title;
    for (const tourRow& r : stops[i].rows) {
      std::string keys = rowKeys(km, r);
      // A command without a key leaves no row, so a card never shows an action with a blank key.
      if (!keys.empty()) c.Rows.push_back({std::move(keys), r.does});
    }
    // With five stops, i = 0 gives "1 of 5" and "for the next", and i = 4 gives "5 of 5" and "to
    // finish".
    c.Footer = base::Sprintf("%d of %d%stry a key, or %s %s%s%s ends the tour", int(i + 1), int(stops.size()), kDot,
                             enter, i + 1 == stops.size() ? "to finish" : "for the next", kDot, esc);
    cards.push_back(std::move(c));
  }
  return cards;
}

// The cards are a snapshot of the key map: a binding changed later shows only after another start.
// The still flag is left as it was.
void tour::start(const command::Keymap& km) {
  stops = tourStops();
  cards = tourCards(km, stops);
  step = 0;
  age = shown = base::Duration();
  on = true;
}

// On the last of five cards step goes from 4 to 5, and 5 < 5 turns the tour off. Both clocks
// restart so that the new card rings from the beginning.
void tour::next() {
  step++;
  age = shown = base::Duration();
  on = step < static_cast<int>(cards.size());
}

// The range is checked because step stands one past the last stop once the tour has ended.
bool tour::tries(std::string_view id) const {
  if (!on || step < 0 || static_cast<size_t>(step) >= stops.size()) return false;
  const auto& t = stops[static_cast<size_t>(step)].tries;
  return std::find(t.begin(), t.end(), id) != t.end();
}

bool tour::countsPointer() const {
  return on && step >= 0 && static_cast<size_t>(step) < stops.size() && stops[static_cast<size_t>(step)].pointer;
}

void tour::grow(base::Duration dt) {
  if (!on || !rings()) return;
  // kRinging is 3 * 1600 = 4800 ms. From 4790 ms, a step of 16 ms is cut to 4800, and from then on
  // rings() is false and grow returns at once.
  shown = std::min(shown + dt, kRinging);
  // Rung out, the ring stands where each cycle starts: full and tight.
  age = shown == kRinging ? base::Duration() : (age + dt) % kCycle;
}

}  // namespace vantrel::app
