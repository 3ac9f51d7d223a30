#pragma once
// The compare commands and the glue that keeps a window's compare lens
// supplied: a comparison is a place (lens "compare", the left entity as its
// focus, the right one or a time offset in Other and Ago, Swapped), turned
// into the lens's pair whenever it is shown and on every tick while Compare
// is in front, when one series feed per side follows the side's entity.
//
// Threads: the main thread only, like every command run.
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "internal/command/command.h"
#include "internal/lens/compare/compare.h"
#include "internal/nav/history.h"

namespace vantrel::app {

class app;
class pane;

// compare.selected: the two selected entities, or the focus and the one
// selected; otherwise a note asks for two.
[[nodiscard]] base::Error compareSelected(app& a);
// compare.before (ago optional): the focus over the window before, or over
// the same window ago earlier.
[[nodiscard]] base::Error compareBefore(app& a, const command::Args& args);
// Visits the comparison, or notes why it cannot be made (nothing changes).
void compareOn(app& a, const model::EntityRef& focus, const model::EntityRef& other, base::Duration ago);
// compare.swap: the sides change places; no visit, nothing fetched.
[[nodiscard]] base::Error compareSwap(app& a);
// The pair a place stands for, under the current pane's merge groups.
[[nodiscard]] base::Result<compare::Pair> comparePair(app& a, const nav::Place& place);
// The note for a pair that could not be made.
std::string compareNote(const base::Error& err);
// Gives p's lens the pair of a place being shown; false (with the note
// set) when it cannot be made.
bool pairFor(app& a, pane& p, const nav::Place& place);
// Once per tick with p current: while Compare is in front each side's feed
// follows its entity and is polled over the side's window; otherwise both
// feeds close. True when a side's series arrived.
bool pollCompare(app& a, pane& p);
// Points side i's feed at the entity (its merged group's members).
void followSide(app& a, pane& p, int i, const model::EntityRef& ref);

}  // namespace vantrel::app
