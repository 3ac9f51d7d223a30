#pragma once
// The hint bars and chord hints, built from the key map and never written
// by hand: per lens, its mouse hints and the keys of its commands; per
// armed first stroke, what completes it; and the latency test's hints.
//
// Threads: the main thread only.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/command/keymap.h"
#include "internal/ui/ui.h"

namespace vantrel::app {

struct hintTables {
  std::map<std::string, std::vector<ui::Hint>, std::less<>> bars;
  std::vector<std::pair<command::Stroke, std::vector<ui::Hint>>> chords;
  std::vector<ui::Hint> latency;
};

std::map<std::string, std::vector<ui::Hint>, std::less<>> hintBars(const command::Keymap& km);
std::vector<std::pair<command::Stroke, std::vector<ui::Hint>>> chordHints(const command::Keymap& km);
std::vector<ui::Hint> latencyHints(const command::Keymap& km);

// What the window shows: the latency hints in that mode, else the armed
// chord's list, else the front lens's bar while hints are on; null for none.
const std::vector<ui::Hint>* shownHints(const hintTables& t, const command::Keymap& km, command::Keymap::Time now,
                                        bool latency, bool hints, std::string_view lens);

}  // namespace vantrel::app
