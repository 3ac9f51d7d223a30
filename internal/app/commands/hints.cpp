/*
 * Turns a key map into lists of hints and picks the list to show. Fixed tables name actions by
 * command ID, and hintBars asks the key map which keys those commands have now, while chordHints
 * works from the bindings themselves. The results are snapshots: after the key map changes they
 * must be built again, or shownHints goes on offering the old keys.
 */
#include "internal/app/commands/hints.h"

#include <string_view>

namespace vantrel::app {

namespace {

// Holds views, not copies, so the text must outlive the tables; string literals do. Several ids
// share one hint, as the four pan commands do under "move".
struct keyHint {
  std::string_view action;
  std::vector<std::string_view> ids;
};

struct lensHint {
  std::vector<ui::Hint> mouse;
  std::vector<keyHint> keys;
};

// Lens names are the keys that shownHints looks up, so they must match what its caller passes. The
// transparent comparison lets that lookup use a string_view without building a string.
const std::map<std::string, lensHint, std::less<>>& lensHints() {
  static const auto table = [] {
    const std::vector<ui::Hint> base = {{"click", "focus"}, {"right-click", "back"}};
    auto scrolling = base, camera = base;
    scrolling.push_back({"wheel", "scroll"});
    camera.push_back({"drag", "pan"});
    camera.push_back({"wheel", "zoom"});
    const keyHint move{"move", {"view.pan-left", "view.pan-down", "view.pan-up", "view.pan-right"}};
    const keyHint zoom{"zoom", {"view.zoom-in", "view.zoom-out"}};
    const keyHint open{"open", {"view.open"}};
    std::map<std::string, lensHint, std::less<>> t;
    t["topology"] = {camera, {move, zoom, {"home", {"view.home"}}, {"links", {"view.links"}}, open}};
    t["timeline"] = {scrolling, {open}};
    t["grid"] = {scrolling, {{"metric", {"grid.next", "grid.previous"}}, {"sort", {"grid.sort"}}, open}};
    t["stream"] = {scrolling,
                   {{"severity", {"stream.severity"}}, {"nearby", {"stream.scope"}}, {"newest", {"stream.top"}}, open}};
    t["detail"] = {base, {{"close", {"view.unfocus"}}}};
    // The same commands carry other words here: view.open reads as "drill" and view.zoom-out as
    // "up".
    t["treemap"] = {base,
                    {{"drill", {"view.open"}},
                     {"up", {"view.zoom-out"}},
                     {"top", {"view.home"}},
                     {"measure", {"grid.next", "grid.previous"}}}};
    t["flow"] = {scrolling, {{"unit", {"grid.next", "grid.previous"}}, open}};
    t["geo"] = {camera, {move, zoom, {"home", {"view.home"}}, {"lines", {"view.links"}}, open}};
    t["compare"] = {scrolling, {{"swap", {"compare.swap"}}, {"close", {"view.unfocus"}}}};
    return t;
  }();
  return table;
}

const std::vector<keyHint>& firstHints() {
  static const std::vector<keyHint> v = {{"find", {"palette.open"}}};
  return v;
}

const std::vector<keyHint>& lastHints() {
  static const std::vector<keyHint> v = {
      {"back", {"nav.back"}}, {"scrub", {"time.back", "time.forward"}}, {"hide hints", {"app.hints"}}};
  return v;
}

// An action whose commands have no key is left out, so a bar never shows a label with a blank key.
void addKeys(std::vector<ui::Hint>& out, const command::Keymap& km, const std::vector<keyHint>& hs) {
  for (const keyHint& k : hs) {
    std::string keys = km.Keys(std::span<const std::string_view>(k.ids));
    if (!keys.empty()) out.push_back({std::move(keys), std::string(k.action)});
  }
}

// The label is also the grouping key in chordHints: the five time.last bindings all give "span"
// and become one hint. An unlisted command shows its bare ID.
std::string chordLabel(const command::Binding& b) {
  const std::string& id = b.Command;
  if (id == "time.back" || id == "time.forward") return b.Args.Bool("far") ? "far" : "scrub";
  if (id == "time.last") return "span";
  if (id == "time.live") return "live";
  if (id == "time.zoom-in" || id == "time.zoom-out") return "zoom";
  return id;
}

}  // namespace

std::map<std::string, std::vector<ui::Hint>, std::less<>> hintBars(const command::Keymap& km) {
  std::map<std::string, std::vector<ui::Hint>, std::less<>> out;
  for (const auto& [name, lh] : lensHints()) {
    std::vector<ui::Hint> bar = lh.mouse;
    addKeys(bar, km, firstHints());
    addKeys(bar, km, lh.keys);
    addKeys(bar, km, lastHints());
    out[name] = std::move(bar);
  }
  return out;
}

// For the default primary+t rows this gives a "then" entry for the stroke itself, followed by
// groups such as scrub for left and right, zoom for up and down, and span for 1 to 5.
std::vector<std::pair<command::Stroke, std::vector<ui::Hint>>> chordHints(const command::Keymap& km) {
  std::vector<std::pair<command::Stroke, std::vector<ui::Hint>>> out;
  const std::vector<command::Binding> all = km.Bindings();
  for (const command::Binding& b : all) {
    if (b.Keys.size() != 2) continue;
    const command::Stroke first = b.Keys[0];
    bool listed = false;
    for (const auto& [s, _] : out) listed = listed || s == first;
    // Without this, each of the twelve primary+t bindings would add the same list again.
    if (listed) continue;
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (const command::Binding& c : all) {
      if (c.Keys.size() != 2 || !(c.Keys[0] == first) || c.Command.empty()) continue;
      std::string label = chordLabel(c);
      auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == label; });
      if (g == groups.end()) {
        groups.push_back({label, {}});
        // The push may move the vector's storage, so the iterator is taken afresh.
        g = groups.end() - 1;
      }
      g->second.push_back(km.Name(command::Seq(c.Keys[1])));
    }
    std::vector<ui::Hint> list = {{km.Name(command::Seq(first)), "then"}};
    for (auto& [label, names] : groups) list.push_back({command::JoinKeys(names), label});
    out.push_back({first, std::move(list)});
  }
  return out;
}

std::vector<ui::Hint> latencyHints(const command::Keymap& km) {
  return {{"blue", "raw pointer at draw time"},
          {"amber", "event path (grabbed point while dragging)"},
          {"drag", "pan"},
          {km.Keys({"app.quit"}), "quit"}};
}

// The result points into t or at a static empty list, so it holds only while t is alive and
// unchanged.
const std::vector<ui::Hint>* shownHints(const hintTables& t, const command::Keymap& km, command::Keymap::Time now,
                                        bool latency, bool hints, std::string_view lens) {
  if (latency) return &t.latency;
  // Tested before the hints switch, so an armed chord shows its completions even with hints off. A
  // waiting stroke without a list falls through to the lens bar.
  if (auto [s, waiting] = km.Waiting(now); waiting) {
    for (const auto& [first, list] : t.chords)
      if (first == s) return &list;
  }
  if (!hints) return nullptr;
  static const std::vector<ui::Hint> none;
  auto it = t.bars.find(lens);
  // An unknown lens gives an empty list, which keeps it distinct from null, meaning hints are off.
  return it == t.bars.end() ? &none : &it->second;
}

}  // namespace vantrel::app
