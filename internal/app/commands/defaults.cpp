// The default key table, the commands closed to the control socket, the
// argument checks the commands share and the command hooks' camera places.
#include "internal/app/commands/commands.h"
#include "internal/command/checks.h"
#include "sdk/model/record.h"

#include <algorithm>

#include "base/format.h"
#include "base/timefmt.h"
#include "internal/app/pane/pane.h"
#include "internal/lens/topology/pane.h"
#include "internal/timewin/timewin.h"
#include "sdk/data/filter.h"

namespace vantrel::app {

using command::Command;
using command::Control;

const base::Error errNotBuilt = base::New("not in this build yet");

const char* kUntilExample() { return "2026-09-26T03:00:00Z"; }

// Nothing comes back both when the pane has no topology lens and when the lens reports no fit, so
// a caller cannot tell the two apart.
std::optional<scene::Place> cmdHooks::fitPlace(pane& p, const data::Filter& f) {
  if (!p.topo) return std::nullopt;
  auto [place, ok] = p.topo->Topology().FitPlace(&f);
  if (!ok) return std::nullopt;
  return place;
}

std::optional<scene::Place> cmdHooks::focusPlace(pane& p, const model::EntityRef& ref) {
  if (!p.topo) return std::nullopt;
  auto [place, ok] = p.topo->Topology().FocusPlace(ref);
  if (!ok) return std::nullopt;
  return place;
}

// Each row pairs a key sequence with a command and its arguments; a space parts the two strokes of
// a sequence, as in primary+t n. Letter case counts: h pans left, while H pans left with far=true.
// The hint tables in hints.cpp look keys up by command ID, so an ID renamed here alone loses its
// hint there without any error. The table is built on the first call and lives until the program
// ends, so the returned reference stays valid.
const std::vector<command::DefaultBinding>& defaultKeys() {
  static const std::vector<command::DefaultBinding> table = {
      {"primary+q", "app.quit", ""},
      {"cmd+w", "window.close", "darwin"},
      {"primary+shift+n", "window.new", ""},
      {"primary+shift+w", "window.close", ""},
      {"primary+k", "palette.open", ""},
      {"primary+j", "nl.panel", ""},
      {"f3", "app.frame-times", ""},
      {"f1", "app.hints", ""},
      {"shift+f1", "app.tour", ""},
      {"?", "nl.ask", ""},
      {"h", "view.pan-left", ""},
      {"j", "view.pan-down", ""},
      {"k", "view.pan-up", ""},
      {"l", "view.pan-right", ""},
      {"left", "view.pan-left", ""},
      {"down", "view.pan-down", ""},
      {"up", "view.pan-up", ""},
      {"right", "view.pan-right", ""},
      {"H", "view.pan-left far=true", ""},
      {"J", "view.pan-down far=true", ""},
      {"K", "view.pan-up far=true", ""},
      {"L", "view.pan-right far=true", ""},
      {"shift+left", "view.pan-left far=true", ""},
      {"shift+down", "view.pan-down far=true", ""},
      {"shift+up", "view.pan-up far=true", ""},
      {"shift+right", "view.pan-right far=true", ""},
      {"+", "view.zoom-in", ""},
      {"=", "view.zoom-in", ""},
      {"-", "view.zoom-out", ""},
      {"0", "view.home", ""},
      {"enter", "view.open", ""},
      {"esc", "view.unfocus", ""},
      {"backspace", "nav.back", ""},
      {"shift+backspace", "nav.forward", ""},
      {"[", "time.back", ""},
      {"]", "time.forward", ""},
      {"{", "time.back far=true", ""},
      {"}", "time.forward far=true", ""},
      {"primary+t left", "time.back", ""},
      {"primary+t right", "time.forward", ""},
      {"primary+t shift+left", "time.back far=true", ""},
      {"primary+t shift+right", "time.forward far=true", ""},
      {"primary+t up", "time.zoom-in", ""},
      {"primary+t down", "time.zoom-out", ""},
      {"primary+t n", "time.live", ""},
      {"primary+t 1", "time.last span=15m", ""},
      {"primary+t 2", "time.last span=1h", ""},
      {"primary+t 3", "time.last span=6h", ""},
      {"primary+t 4", "time.last span=1d", ""},
      {"primary+t 5", "time.last span=7d", ""},
      {"1", "lens.topology", ""},
      {"2", "lens.timeline", ""},
      {"3", "lens.grid", ""},
      {"4", "lens.stream", ""},
      {"5", "lens.detail", ""},
      {"6", "lens.treemap", ""},
      {"7", "lens.flow", ""},
      {"8", "lens.geo", ""},
      {"m", "grid.next", ""},
      {"M", "grid.previous", ""},
      {"o", "grid.sort", ""},
      {"s", "stream.severity", ""},
      {"n", "stream.scope", ""},
      {"t", "stream.top", ""},
      {"/", "filter.edit", ""},
      {"c", "compare.selected", ""},
      {"C", "compare.before", ""},
      {"x", "compare.swap", ""},
      {"w", "observations.show", ""},
      {"a", "action.offer", ""},
      {"S", "source.list", ""},
      {"e", "view.links", ""},
      {"u", "updates.install", ""},
  };
  return table;
}

// Works in two passes: closed commands named in a fixed order come first, then the remaining
// closed ones in the registry's order. A newly closed command is therefore listed without a change
// here.
std::vector<std::string> closedToControl(const command::Registry& reg) {
  // The rows' flags decide; this order only arranges the listing.
  static const char* const order[] = {"app.quit",     "window.new",   "window.close", "window.follow", "palette.open",
                                      "filter.edit",  "place.export", "place.import", "nl.ask",        "nl.explain",
                                      "nl.panel",     "nl.log",       "ask.new",      "updates.undo",  "modules.install",
                                      "modules.revocations.add"};
  std::vector<std::string> out;
  // An ID that is not registered, or not closed, is skipped, so the order may name more than the
  // registry holds.
  for (const char* id : order)
    if (const Command* c = reg.Lookup(id); c && c->Control == Control::Closed) out.push_back(id);
  // Searching what is already listed keeps a command from the first pass from appearing twice.
  for (const Command& c : reg.All())
    if (c.Control == Control::Closed && std::find(out.begin(), out.end(), c.ID) == out.end()) out.push_back(c.ID);
  return out;
}

// An unknown ID yields no error, so an empty result does not prove that the command exists.
base::Error controlRefusal(const command::Registry& reg, std::string_view id) {
  const Command* c = reg.Lookup(id);
  if (c && c->Control != Control::Open) return base::Errorf("%s is not open to control", id);
  return {};
}

// Checks the form only: the parsed time is dropped, and nothing here compares it with the present.
base::Error checkUntil(std::string_view text) {
  if (!base::ParseRFC3339(text)) return base::Errorf("want an RFC 3339 time, such as %s", kUntilExample());
  return {};
}

// Finds the metric name a typed word means, or an empty string. Exact matches are tried over the
// whole list first, so "cpu" picks "cpu" even when "cpu.load" stands before it. After that the
// first name with a matching part wins, so the order of names matters.
std::string measureFor(std::string_view word, const std::vector<std::string>& names) {
  for (const std::string& n : names)
    if (n == word) return n;
  // Allows a plural: "disks" also tries "disk", which matches the second part of
  // "node_disk.reads". For the word "s" this is empty, and the emptiness test below stops it from
  // matching an empty part, as in "a..b".
  std::string_view less = word.ends_with('s') ? word.substr(0, word.size() - 1) : std::string_view();
  for (const std::string& n : names) {
    std::string_view rest = n;
    while (true) {
      size_t cut = rest.find_first_of("._");
      std::string_view part = rest.substr(0, cut);
      if (part == word || (!less.empty() && part == less)) return n;
      // The last part has been compared by now. Leaving before the next line matters, because npos
      // + 1 wraps to 0 and the loop would never advance.
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  return {};
}

// Steps through the severity names in a ring: with four names, index 3 gives (3 + 1) % 4 = 0, the
// first again. A level that matches no name also starts at the first.
std::string nextSeverity(std::string_view level) {
  const auto& names = model::kSeverityNames;
  for (size_t i = 0; i < names.size(); i++)
    if (level == names[i]) return std::string(names[(i + 1) % names.size()]);
  return std::string(names[0]);
}

}  // namespace vantrel::app
