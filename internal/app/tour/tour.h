#pragma once
// The key tour: five fixed stops, each a card of keys taken from the key map
// (never spelled out), the state of the tour shown now, and how a stop's
// rows find their keys.
//
// Threads: the main thread only.
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "internal/command/keymap.h"
#include "internal/ui/ui.h"

namespace vantrel::app {

struct tourRow {
  std::string keys;              // fixed words such as "drag"; empty: from bindings
  std::vector<std::string> ids;  // commands whose bound keys are shown
  std::string chord;             // command whose chord's first stroke is shown
  std::string does;
};

struct tourStop {
  std::string title;
  std::vector<tourRow> rows;
  std::vector<std::string> tries;  // commands that count as trying the card
  bool pointer = false;            // a drag, wheel or pinch counts too
  int place = 0;                   // 0 under the lens bar, 1 on the bottom chrome, 2 over the narration
};

// The application's one tour.
struct tour {
  static constexpr base::Duration kCycle = 1600 * base::Millisecond;
  static constexpr base::Duration kRing = 800 * base::Millisecond;
  // A card rings this long after it opens, then its ring stands, so that an
  // untouched card costs what an idle window costs.
  static constexpr base::Duration kRinging = 3 * kCycle;

  bool on = false;
  int step = 0;
  base::Duration age;    // since the ring last started, modulo kCycle
  base::Duration shown;  // since the card opened, up to kRinging
  bool still = false;  // reduced motion: the ring stands
  std::vector<ui::TourCard> cards;
  std::vector<tourStop> stops;

  // At the first card, with the cards built from the key map.
  void start(const command::Keymap& km);
  // The next card; past the last one the tour ends.
  void next();
  // The current stop counts the command as trying it.
  bool tries(std::string_view id) const;
  bool countsPointer() const;
  void grow(base::Duration dt);
  // The card's ring is still moving: neither reduced motion nor rung out.
  bool rings() const { return on && !still && shown < kRinging; }
};

const std::vector<tourStop>& tourStops();
// The display name of the first stroke of the first two-stroke binding that
// runs command; empty for none.
std::string chordKey(const command::Keymap& km, std::string_view command);
std::string rowKeys(const command::Keymap& km, const tourRow& row);
std::vector<ui::TourCard> tourCards(const command::Keymap& km, const std::vector<tourStop>& stops);

}  // namespace vantrel::app
