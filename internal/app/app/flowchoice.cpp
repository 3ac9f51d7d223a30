/*
 * Counts which source and unit pairs carry traffic in the current pane, and turns names, notes and
 * commands into choices from that list. Completion, notes and the lookup by source all read
 * flowChoices, which counts again only when the pane's view has changed. Choosing goes through a
 * visited place that holds the choice as text, and the last two functions convert between that
 * text and the pane's flow lens.
 */
#include "internal/app/app/flowchoice.h"

#include "internal/app/app/app.h"
#include "internal/app/pane/pane.h"
#include "internal/lens/flow/lens.h"
#include "sdk/model/snapshot.h"

namespace vantrel::app {

base::Error checkChoice(std::string_view text) {
  auto c = flow::ParseChoice(text);
  return c ? base::Error() : c.error();
}

// The reference points into the pane's cache, so it must not be kept across a change of world,
// merging or filter.
const std::vector<flow::ChoiceCount>& flowChoices(app& a) {
  static const std::vector<flow::ChoiceCount> none;
  pane& p = a.current();
  const lens::View& v = p.view;
  if (!v.World) return none;
  auto& c = p.flowChoices;
  if (c.world != v.World || !c.groups.Is(v.Merge) || c.filter != v.Filter) {
    flow::graph g;
    // Built with the zero choice, so the list does not depend on what the Flow lens is showing.
    g.build(*v.World, v.Merge, v.Filter.get(), flow::Choice());
    c.world = v.World;
    c.groups = v.Merge;
    c.filter = v.Filter;
    c.list = std::move(g.choices);
  }
  return c.list;
}

void flowChoiceNames(app& a, std::vector<std::string>& out) {
  for (const flow::ChoiceCount& c : flowChoices(a)) out.push_back(c.String());
}

std::string flowChoiceNote(app& a, std::string_view text) {
  for (const flow::ChoiceCount& c : flowChoices(a)) {
    if (c.String() != text) continue;
    std::string note = std::to_string(c.Flows);
    note += c.Flows == 1 ? " flow" : " flows";
    if (c.Combined()) note += ", every source's summed";
    return note;
  }
  return {};
}

base::Error flowChoose(app& a, const command::Args& args) {
  const std::string* arg = args.Get("choice");
  auto c = flow::ParseChoice(arg ? std::string_view(*arg) : std::string_view());
  if (!c) return c.error();
  std::string text = c->String();
  // A valid choice that nothing carries is not an error: the note says so, and the visit below
  // still happens.
  if (flowChoiceNote(a, text).empty())
    a.current().note = "Nothing in view flows as " + c->Label() + "; Flow shows it once something does";
  nav::Place to = a.here();
  to.Lens = "flow";
  to.Flow = text;
  a.visit(to);
  return {};
}

std::optional<std::string> flowSource(app& a, std::string_view name) {
  bool all = name == "all sources" || name == "every source";
  const flow::ChoiceCount* best = nullptr;
  for (const flow::ChoiceCount& c : flowChoices(a)) {
    if (all ? !c.Combined() : (c.Combined() || c.Source.view() != name)) continue;
    // Only a greater count replaces the best, so on a tie the earlier choice in the list wins.
    // With p/requests at 2 flows and p/bytes at 3, "p" gives p/bytes.
    if (!best || c.Flows > best->Flows) best = &c;
  }
  if (!best) return std::nullopt;
  return best->String();
}

void flowNext(app& a, int step) {
  if (flow::Lens* l = a.current().flow) l->Next(step);
}

std::string flowChoiceText(const pane& p) {
  if (!p.flow || p.flow->Choice().Zero()) return {};
  return p.flow->Choice().String();
}

// Text that does not parse, or a pane without a flow lens, leaves everything as it was.
void wantFlowText(pane& p, const std::string& text) {
  if (!p.flow) return;
  if (auto c = flow::ParseChoice(text)) p.flow->Choose(*c);
}

}  // namespace vantrel::app
