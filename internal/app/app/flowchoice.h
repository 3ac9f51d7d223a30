#pragma once
// The flow choice commands: flow.choose shows Flow with a source and unit
// as a visit Back undoes; the choices in view (counted once per world,
// merging and filter objects, whatever Flow shows) complete and annotate
// its argument and answer the assistant's flow source by name. Also the
// flow lens's side of places and of the measure steppers.
//
// Threads: the main thread only, on the current window's pane.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/command/command.h"
#include "internal/lens/flow/flow.h"

namespace vantrel::app {

class app;
class pane;

// The check of flow.choose's choice: ParseChoice's error, or none.
[[nodiscard]] base::Error checkChoice(std::string_view text);
// The choices in the current pane's view; empty without a world.
const std::vector<flow::ChoiceCount>& flowChoices(app& a);
// Appends the text form of every choice in view, in list order.
void flowChoiceNames(app& a, std::vector<std::string>& out);
// "12 flows", ", every source's summed" after a combined choice; empty
// for a text no choice in view has.
std::string flowChoiceNote(app& a, std::string_view text);
// The run of flow.choose (parameter choice).
[[nodiscard]] base::Error flowChoose(app& a, const command::Args& args);
// The busiest choice in view of the source of that name ("all sources" and
// "every source" for the combined ones), as text; none when there is none.
std::optional<std::string> flowSource(app& a, std::string_view name);
// The current pane's flow lens steps its choice (+1 or −1).
void flowNext(app& a, int step);
// The pane's resolved flow choice as text; empty for the zero choice.
std::string flowChoiceText(const pane& p);
// The pane's flow lens wants the choice the text names, when it parses.
void wantFlowText(pane& p, const std::string& text);

}  // namespace vantrel::app
