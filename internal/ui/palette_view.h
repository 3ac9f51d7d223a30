#pragma once
// The palette's view records: what the palette model fills and the overlay
// drawer draws (UI::DrawPalette). Positions in texts are byte offsets. A
// row's marks point into storage that the model owns and refills at each
// rebuild, together with the rows.
//
// Threads: main thread only, like the model and the drawer.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantrel::ui {

// One key-and-action pair of a hint list.
struct Hint {
  std::string Keys;
  std::string Action;
};

struct PaletteRow {
  bool Heading = false;
  std::string Text;
  std::span<const int64_t> Marks;  // offsets of matched characters of Text, ascending
  std::string Detail;
  std::span<const int64_t> DetailMarks;
  std::string Right;
  bool Dot = false;     // draw a status dot
  uint8_t Status = 0;   // 0 unknown, 1 ok, 2 warn, 3 crit, 4 down
  bool Muted = false;   // the text dimmed
};

struct Palette {
  std::string Prompt;  // shown while the input is empty
  std::string Input;
  int64_t Cursor = 0;
  int64_t SelFrom = 0, SelTo = 0;
  std::string Compose;  // the input method's composition at the caret
  int64_t ComposeCursor = 0;
  std::vector<PaletteRow> Rows;
  int64_t Selected = -1;  // -1 for none
  int64_t First = 0;      // the first visible row
  std::string Note;       // empty shows the hints
  bool Error = false;
  int64_t WrongFrom = 0, WrongTo = 0;  // underlined in Input when WrongFrom < WrongTo
  std::vector<Hint> Hints;
};

}  // namespace vantrel::ui
