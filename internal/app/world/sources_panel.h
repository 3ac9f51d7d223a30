#pragma once
// The sources panel's model: one row per module dot with what it is and how
// it fares, a cursor and the keys that move it or ask for a change. Its
// drawing and hit test belong to the side panels.
//
// Threads: the main thread only.
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/input/input.h"
#include "internal/ui/ui.h"

namespace vantrel::app {

// One row of the sources panel.
struct SourceRow {
  std::string Name;
  std::string About;
  ui::ModuleState State = ui::ModuleState::Live;
  bool Off = false;
  bool Locked = false;
  std::vector<std::string> Details;
};

// What a key or click in the panel asks for.
enum class sourceOutcome : int { None = 0, Toggle = 1, Show = 2 };

// The sources panel's model: its rows, note and cursor.
class sourcesPanel {
 public:
  bool open = false;
  std::vector<SourceRow> Rows;
  std::string Note;
  int Cursor = 0;
  // The package just installed, shown above the sources; an empty name
  // shows none.
  SourceRow Installed;

  // Replaces the rows; the cursor stays, clamped to the last row.
  void Set(std::vector<SourceRow> rows);
  void SetInstalled(SourceRow row) { Installed = std::move(row); }
  void Close();
  // Space: toggle the row's name; Enter: show it; j/Down, k/Up: move;
  // Escape: close. (outcome, name, taken).
  std::tuple<sourceOutcome, std::string, bool> Key(const input::Event& ev);
};

// The freshness name of a dot state: "live", "stale", "disconnected", "error".
std::string_view stateName(ui::ModuleState s);

}  // namespace vantrel::app
