/*
 * Feeds the narration panel from a model run and lets the reader act on what it cites. On each
 * pass showRun copies new text, labels new steps and closes the narration once the run is done,
 * while sync keeps the panel's world and merge groups current. Keys and pointer events over the
 * panel end in go, which moves the window to the cited entity. The app's narrIn holds the pane
 * showing the panel, and a pane is poked when the panel comes, leaves or changes under sync. The
 * paletteGlue methods at the end give the assistant its way into the same panel.
 */
#include "internal/app/app/narration.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "internal/app/app/app.h"
#include "internal/app/app/palette.h"
#include "internal/app/world/world.h"
#include "internal/nl/assist/assist.h"
#include "internal/nl/session.h"
#include "internal/ui/ui.h"

namespace vantrel::app {

namespace {

using label = std::string (*)(const narrating& n, const command::Args& a);

// A missing argument reads as an empty string; given() below treats missing and empty alike, so
// labels can pick their short form.
std::string arg(const command::Args& a, std::string_view name) {
  const std::string* v = a.Get(name);
  return v ? *v : std::string();
}
bool given(const command::Args& a, std::string_view name) {
  const std::string* v = a.Get(name);
  return v && !v->empty();
}
std::string nameOf(const narrating& n, const command::Args& a) {
  return n.entityName(model::EntityRef(arg(a, "ref")));
}
// Changes only an ASCII first letter, so "grid" becomes "Grid"; an empty string, or one starting
// with another character, passes unchanged.
std::string capital(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// The step label of each tool the model may call.
const std::unordered_map<std::string_view, label>& stepLabels() {
  // Built once, on first use. The keys are views of string literals, and the lambdas capture
  // nothing, so that they convert to plain function pointers.
  static const std::unordered_map<std::string_view, label> table = {
      {"focus", [](const narrating& n, const command::Args& a) { return "focused " + nameOf(n, a); }},
      {"open",
       [](const narrating& n, const command::Args& a) {
         return given(a, "ref") ? "opened " + nameOf(n, a) : std::string("opened Detail");
       }},
      {"set_lens", [](const narrating&, const command::Args& a) { return "showed " + capital(arg(a, "lens")); }},
      {"show_metric", [](const narrating&, const command::Args& a) { return "Grid \xc2\xb7 " + arg(a, "metric"); }},
      {"set_time_window",
       [](const narrating&, const command::Args& a) {
         // A span of "1h" alone gives "time: last 1h"; with an end as well, both are named.
         if (given(a, "until")) return "time: " + arg(a, "span") + " to " + arg(a, "until");
         return "time: last " + arg(a, "span");
       }},
      {"set_filter",
       [](const narrating&, const command::Args& a) {
         return given(a, "text") ? "filter: " + arg(a, "text") : std::string("cleared the filter");
       }},
      {"bookmark", [](const narrating&, const command::Args& a) { return "bookmarked " + arg(a, "name"); }},
      {"go_to_bookmark", [](const narrating&, const command::Args& a) { return "went to " + arg(a, "name"); }},
      {"search_entities",
       [](const narrating&, const command::Args& a) { return "searched \xe2\x80\x9c" + arg(a, "text") + "\xe2\x80\x9d"; }},
      {"list_metrics", [](const narrating&, const command::Args&) { return std::string("listed metrics"); }},
      {"query_series", [](const narrating&, const command::Args& a) { return "read " + arg(a, "metric"); }},
      {"query_events", [](const narrating&, const command::Args&) { return std::string("read events"); }},
      {"list_changes", [](const narrating&, const command::Args&) { return std::string("read what changed"); }},
      {"list_flows", [](const narrating& n, const command::Args& a) { return "read the flows of " + nameOf(n, a); }},
      {"show_flow", [](const narrating& n, const command::Args& a) { return "Flow around " + nameOf(n, a); }},
      {"list_places",
       [](const narrating&, const command::Args& a) {
         return given(a, "place") ? "read what is in " + arg(a, "place") : std::string("read the places");
       }},
      {"show_map",
       [](const narrating& n, const command::Args& a) {
         // The place wins when both a place and a ref are given.
         if (given(a, "place")) return "Geo \xc2\xb7 " + arg(a, "place");
         if (given(a, "ref")) return "Geo \xc2\xb7 " + nameOf(n, a);
         return std::string("showed Geo");
       }},
  };
  return table;
}

}  // namespace

narrating::narrating(app& a) : a_(a) {}

// With narrIn null the open panel belongs to whichever pane is current; otherwise only to the pane
// it names.
bool narrating::here() const { return panel.IsOpen() && (!a_.narrIn || a_.narrIn == &a_.current()); }

// The previous pane is taken before narrIn changes, so that both are poked: the old one to lose
// the panel, the new one to gain it.
void narrating::showIn() {
  pane* was = a_.narrIn;
  a_.narrIn = &a_.current();
  if (was) was->poked = true;
  a_.narrIn->poked = true;
}

// If the panel is open in another pane, it moves here instead of closing. Otherwise it opens or
// closes in place.
void narrating::toggle() {
  const bool elsewhere = panel.IsOpen() && a_.narrIn && a_.narrIn != &a_.current();
  if (!elsewhere) panel.Toggle();
  showIn();
}

// Prefers the key that asks directly, then the palette's key, and falls back to words when neither
// is bound or there is no key map.
std::string narrating::askHint() const {
  if (a_.keys) {
    if (std::string k = a_.keys->Keys({"nl.ask"}); !k.empty()) return "Ask the model: press " + k;
    if (std::string k = a_.keys->Keys({"palette.open"}); !k.empty())
      return "Ask the model: " + k + ", then start with ?";
  }
  return "Ask the model: open the palette and start with ?";
}

// Falls back to the ref's native part when there is no world, the ref is empty or unknown, or the
// entity has no name.
std::string narrating::entityName(const model::EntityRef& ref) const {
  const model::SnapshotPtr& w = a_.current().view.World;
  if (w && !ref.empty())
    if (const model::Entity* e = w->Entity(ref); e && !e->Name.empty()) return e->Name;
  return ref.Native();
}

// A tool without an entry is shown by its own name with spaces for underscores: "list_things"
// would read "list things".
std::string narrating::stepAction(const nl::Step& s) const {
  static const command::Args none;
  const command::Args& args = s.Args ? *s.Args : none;
  const auto& table = stepLabels();
  if (auto it = table.find(s.Tool); it != table.end()) return it->second(*this, args);
  std::string words = s.Tool;
  std::replace(words.begin(), words.end(), '_', ' ');
  return words;
}

// Returns whether anything in the panel changed or a question is waiting, so the caller knows to
// redraw. It is meant to be called again on each pass while the run goes on.
bool narrating::showRun(const nl::Run& run, const nl::Session* conversation, std::vector<nl::Step>& steps,
                        std::vector<std::string>& labels, const std::function<bool(const nl::Run&)>& pending) {
  bool changed;
  // Appending works only if the panel still holds the start of this very run. Another run, or a
  // clearing since the last pass, makes the panel's length useless as an offset, so the whole text
  // is set anew.
  if (fed_ == &run && fedCleared_ == panel.Cleared()) {
    // Only what was written since the last tick is copied and laid out.
    // At most kTakeEach bytes a pass, so that a flood still leaves the
    // window a frame each pass; the rest comes in the passes after.
    more_.clear();
    const size_t total = run.TextFrom(panel.Text().size(), more_, kTakeEach);
    changed = panel.Append(more_);
    // The run has more than the panel took, so another pass is needed even if nothing new is
    // written. With 10 bytes in total and 6 shown, 4 are still to come.
    behind_ = total > panel.Text().size();
  } else {
    changed = panel.SetText(run.Text());
    fed_ = &run;
    fedCleared_ = panel.Cleared();
    behind_ = false;
  }
  // The label count doubles as the mark of how far the steps were read. Each label is made once,
  // with its failed or declined ending, and only steps beyond that count get new ones.
  if (run.StepCount() != labels.size()) {
    steps.clear();
    steps = run.Steps(std::move(steps));
    for (size_t i = labels.size(); i < steps.size(); i++) {
      std::string l = stepAction(steps[i]);
      if (steps[i].Failed)
        l += " (failed)";
      else if (steps[i].Declined)
        l += " (declined)";
      labels.push_back(std::move(l));
    }
    // The call stands before changed in the condition: the other way round, a true changed would
    // skip it and the steps would not reach the panel. The same holds for SetTokens.
    changed = panel.SetSteps(labels) || changed;
  }
  if (conversation) changed = panel.SetTokens(conversation->Used(), kTokenBudget) || changed;
  // Runs before the check for the end, so a question is noticed even on the pass in which the run
  // finishes.
  const bool asked = pending && pending(run);
  if (!run.Done()) return changed || asked;
  if (panel.End(assist::failure(run.Err()))) return true;
  return changed || asked;
}

// The detail lens is opened on the entity. Any other lens keeps its place and only moves the
// focus, with the camera changed if focusPlace offers one.
void narrating::go(const model::EntityRef& ref) {
  pane& p = a_.current();
  if (p.lensName() == "detail") {
    a_.openOn(ref);
    return;
  }
  nav::Place to = a_.here();
  to.Focus = ref;
  if (auto cam = a_.ops->focusPlace(p, ref)) to.Camera = *cam;
  a_.visit(to);
}

bool narrating::narrationKey(const input::Event& ev) {
  if (!here() || ev.Kind != input::Kind::KeyPress) return false;
  if (ev.Key == input::KeyEsc) {
    panel.Close();
    return true;
  }
  // Combinations with a modifier other than Shift are left for the window's own shortcuts.
  if (ev.Mods & ~input::ModShift) return false;
  // The two results are independent: a key may be taken by the panel, as in moving between links,
  // without naming an entity to go to.
  auto [ref, taken] = panel.Key(ev.Key, ev.Mods);
  if (!ref.empty()) go(ref);
  return taken;
}

bool narrating::narrationPointer(const input::Event& ev) {
  pane& p = a_.current();
  // While a press is held in the pane, the panel stays out of the way, so a drag begun on the lens
  // goes on across it.
  if (!here() || !input::IsPointer(ev.Kind) || p.ptr.pressed) return false;
  const draw::Point at{ev.Pos.X, ev.Pos.Y};
  auto [link, on] = panel.View().Hit(at);
  if (!on) return false;
  switch (ev.Kind) {
    case input::Kind::PointerMove:
      p.ptr.pos = at;
      // The pointer is over the panel, so it counts as outside the lens; updateHover then drops
      // any hover on what lies beneath.
      p.ptr.in = false;
      a_.updateHover();
      break;
    case input::Kind::PointerDown:
      // Only the first button follows a link, but other presses are still taken and do not fall
      // through to the lens.
      if (ev.Button == 1)
        if (auto [ref, ok] = panel.Follow(link); ok) go(ref);
      break;
    case input::Kind::Wheel:
      panel.Scroll(ev.Delta.Y);
      break;
    default:
      break;
  }
  return true;
}

bool narrating::sync() {
  bool changed = false;
  if (a_.world) changed = panel.SetWorld(a_.world->snap());
  // The groups are copied into a shared object only when they differ from the ones held, so an
  // unchanged merge costs no copy on each pass.
  const model::Groups& merge = a_.current().view.Merge;
  if (merge.Absent())
    groups_.reset();
  else if (!groups_ || !groups_->Is(merge))
    groups_ = std::make_shared<const model::Groups>(merge);
  changed = panel.SetGroups(groups_) || changed;
  // The panel may be showing in a pane other than the current one, so it is that pane which gets
  // poked.
  if (changed && a_.narrIn) a_.narrIn->poked = true;
  return changed;
}

void narrating::draw(ui::UI& u) {
  if (here()) u.NarrationPanel(panel.View());
}

// ---- the assistant's narration slots ----

void paletteGlue::narrate(std::string_view title) {
  a_.narr->panel.Open(title);
  a_.narr->showIn();
}

void paletteGlue::resetNarration() { a_.narr->panel.Reset(a_.narr->askHint()); }

// Shows a text that is already complete: it is set in one go and ended with no failure message.
void paletteGlue::narrateText(std::string_view title, std::string_view text) {
  narration::Panel& p = a_.narr->panel;
  p.Open(title);
  p.SetText(text);
  p.End("");
  a_.narr->showIn();
}

bool paletteGlue::narrationAsk(std::string_view question) { return a_.narr->panel.Ask(question); }

bool paletteGlue::narrationShown() { return a_.narr->panel.IsOpen(); }

// Unlike narrating::toggle, this closes the panel even when another pane shows it, and claims the
// current pane only if the panel ends up open.
void paletteGlue::toggleNarration() {
  a_.narr->panel.Toggle();
  if (a_.narr->panel.IsOpen()) a_.narr->showIn();
}

// The steps and labels live with the assistant's state, so they last between passes. A null
// session only means that no token count is shown.
bool paletteGlue::showRun(const nl::Run& run) {
  assist::asking& nl = *a_.nl;
  return a_.narr->showRun(run, nl.session.get(), nl.steps, nl.labels,
                          [&nl](const nl::Run& r) { return nl.showPending(r); });
}

std::string paletteGlue::stepAction(const nl::Step& s) { return a_.narr->stepAction(s); }

void paletteGlue::citeOnly(std::vector<std::string> refs) {
  std::vector<model::EntityRef> only;
  only.reserve(refs.size());
  for (std::string& r : refs) only.emplace_back(std::move(r));
  a_.narr->panel.CiteOnly(std::move(only));
}

}  // namespace vantrel::app
