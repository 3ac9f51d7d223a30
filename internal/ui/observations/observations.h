#pragma once
// The what-changed panel's model: the rows of the what-changed log's groups,
// newest first, those not yet seen when the panel listed them (its new
// rows) ahead of the rest; a cursor that stays on its group across
// rebuilds; the words for when each last changed. Listing marks every group
// of the log seen, which clears the news in the status strip.
//
// Threads: main thread only, like the log it reads.
#include <chrono>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "internal/input/input.h"
#include "internal/observe/observe.h"
#include "internal/timeaxis/timeaxis.h"
#include "internal/ui/panels_view.h"

namespace vantrel::observations {

// How long unchanged rows stand before they are listed again, so that their
// when-words stay current.
inline constexpr std::chrono::seconds kRelist{15};

class Panel {
 public:
  Panel();

  bool IsOpen() const { return open_; }
  void Open();
  // Closing forgets which rows were new; the rows and the cursor stay.
  void Close();

  // Lists the rows again when the panel was just opened, the log changed or
  // kRelist passed on the steady clock; true when it did. The when-words
  // are written from now in zone.
  bool Update(observe::Log& log, std::chrono::steady_clock::time_point steady, observe::Time now,
              timeaxis::Location zone);
  // Up, Down and Enter: (Enter's entities, handled).
  std::pair<std::vector<model::EntityRef>, bool> Key(input::Key key);
  // The cursor onto row i: (its entities, false for no such row).
  std::pair<std::vector<model::EntityRef>, bool> Follow(int row);
  // Wheel notches: a notch away from the person shows one earlier row.
  void Scroll(float amount);

  ui::Observations& View() { return view_; }
  const ui::Observations& View() const { return view_; }

 private:
  void list(const std::vector<observe::Group>& groups, observe::Time now, timeaxis::Location zone);
  void moveTo(int row);

  bool open_ = false;
  bool listed_ = false;
  uint64_t version_ = 0;
  std::chrono::steady_clock::time_point at_{};
  std::set<uint64_t> fresh_;
  std::vector<uint64_t> ids_;
  std::vector<std::vector<model::EntityRef>> refs_;
  uint64_t cursor_ = 0;
  ui::Observations view_;
};

// The words for a change at last seen from now: "just now", "N min ago",
// the time of day, or the date and time.
void appendWhen(std::string& out, observe::Time last, observe::Time now, timeaxis::Location zone);
// The group's names (a missing one as its ref's native id), ", " between,
// and " and N more" for entities it covers beyond them.
void appendNames(std::string& out, const observe::Group& g);

}  // namespace vantrel::observations
