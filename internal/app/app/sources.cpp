// The application's side of sources turned off and on: the commands, the
// sources panel and the module dots.
#include "internal/app/world/sources.h"
#include "base/utf8.h"
#include "internal/app/app/app.h"
#include "internal/app/world/world.h"
#include "sdk/units/units.h"
#include "internal/kernel/log.h"
#include "internal/kernel/state.h"
#include "internal/packages/packages.h"
#include "internal/packages/remote/external.h"

namespace vantrel::app {

namespace {
// Switches data sources on and off from the current pane and shows the outcome there. Commands,
// panel keys, panel clicks and clicks on module dots all end in turnSource, which hands the change
// to the world and writes the pane's note. The world finishes the change later, and pollSources
// collects the result. Both paths mark every pane's panel stale, and updateSources rebuilds the
// rows from the dots once the current pane's panel is open.
bool pressOf(const input::Event& ev, int button) {
  return ev.Kind == input::Kind::PointerDown && ev.Button == button;
}
}  // namespace

// Acts as a toggle. Opening only marks the rows stale; updateSources fills them on its next call.
base::Error app::sourceList() {
  pane& p = *pane_;
  if (p.sources.IsOpen()) {
    p.sources.Close();
    return base::Error();
  }
  p.sources.Open();
  p.updates.open = false;
  p.srcsStale = true;
  return base::Error();
}

// The outcome goes to the pane's note, not to the returned error, which stays empty even when the
// change fails or no name is given.
base::Error app::sourceTurn(const command::Args& a, bool on) {
  if (const std::string* n = a.Get("name")) turnSource(*n, on);
  return base::Error();
}

// Marks panes with closed panels too: updateSources returns early for them without clearing the
// mark, so their rows are rebuilt once they open.
void app::restale() {
  offeredGen++;
  for (auto& p : panes) p->srcsStale = true;
}

void app::turnSource(const std::string& name, bool on) {
  if (!world) return;
  std::string_view word = on ? "on" : "off";
  bool off = world->off().Has(name);
  // The two flags have opposite senses, so unequal means nothing to do: on = true with off = false
  // is a source already on.
  if (on != off) {
    pane_->note = name + " is already " + std::string(word);
    return;
  }
  restale();
  base::Error err = world->turn(name, on);
  std::string said = name + " is " + std::string(word);
  // Here the change itself was refused, so the note must not claim the new state. After any other
  // error the source is turned and only the saving failed.
  if (base::Is(err, errTooManyChanges))
    pane_->note = err.Text();
  else if (err)
    pane_->note = said + ", but not remembered: " + err.Text();
  else
    pane_->note = said;
}

bool app::pollSources() {
  if (!world) return false;
  bool any = false;
  // Takes all finished changes in one call. If several failed, the note keeps the last failure.
  while (auto c = world->finished()) {
    any = true;
    restale();
    // Series are dropped when a source went off or restarted; a plain turn on keeps them.
    if ((!c->on || c->restart) && forgetSeries) forgetSeries(model::ModuleID(c->name));
    if (c->err) pane_->note = c->name + ": " + modhost::Scrub(c->err.Text());
  }
  return any;
}

// force overrides only the stale mark, not a closed panel or an absent world. Returns whether the
// panel's rows or note changed.
bool app::updateSources(bool force) {
  pane& p = *pane_;
  if (!p.sources.IsOpen() || !world || !(force || p.srcsStale)) return false;
  p.srcsStale = false;
  std::vector<ui::SourceRow>& rows = sourceRows_;
  // The rows are reused between calls, so the loop must assign or clear every field; one left out
  // would keep the text of an earlier row.
  rows.resize(dots.size());
  const model::Snapshot& snap = *world->snap();
  auto refused = world->packages()->refused.Load();
  for (size_t i = 0; i < dots.size(); i++) {
    const ui::ModuleDot& d = dots[i];
    ui::SourceRow& r = rows[i];
    r.Name = d.Name;
    r.State = d.State;
    r.Off = d.Off;
    r.AboutOutside.clear();
    auto inst = world->instance(d.Name);
    if (inst)
      r.Details = declaredRows(*inst);
    else
      r.Details.clear();
    r.About = inst ? inst->Kind : std::string();
    r.About += " · ";
    const modhost::Refused* why = nullptr;
    if (refused)
      if (auto it = refused->find(d.Name); it != refused->end()) why = &it->second;
    // A refusal wins over off: a source that is both shows the refusal's state and reason.
    if (why) {
      r.About += why->State.empty() ? "locked" : why->State;
      r.About += " · ";
      // The reason comes from a package check: shown as plain text.
      const int from = static_cast<int>(r.About.size());
      ui::appendShown(r.About, why->Reason);
      // Marks the reason's bytes within About, from its first byte to just past its last.
      r.AboutOutside.push_back({from, static_cast<int>(r.About.size())});
    } else if (d.Off) {
      r.About += "off";
    } else {
      r.About += stateName(d.State);
      r.About += " · ";
      units::AppendCount(r.About, snap.SourceLen(model::ModuleID(d.Name)));
      r.About += " entities";
    }
  }
  bool changed = p.sources.Set(rows);
  auto* m = modules();
  // SetNote stands left of the || so that it runs even when the rows already changed.
  changed = p.sources.SetNote(m ? m->staleList() : std::string()) || changed;
  return changed;
}

// Only external modules whose package is known give rows; a null or built-in module gives none.
std::vector<std::string> app::declaredRows(const modhost::Instance& inst) {
  auto* ext = dynamic_cast<remote::Module*>(inst.Module.get());
  if (!ext) return {};
  auto pkg = ext->Declared();
  if (!pkg.Known) return {};
  std::vector<std::string> rows;
  for (const std::string& row : vantrel::sources::Declaration{pkg.Signer, pkg.Manifest}.Rows()) {
    // The package's own texts: shown without controls.
    std::string shown;
    ui::appendShown(shown, row);
    rows.push_back(std::move(shown));
  }
  return rows;
}

bool app::sourcesKey(const input::Event& ev) {
  pane& p = *pane_;
  if (!p.sources.IsOpen() || ev.Kind != input::Kind::KeyPress || ev.Mods != 0) return false;
  auto [outcome, name, taken] = p.sources.Key(ev.Key);
  sourceAsked(outcome, name);
  return taken;
}

bool app::sourcesPointer(const input::Event& ev) {
  pane& p = *pane_;
  // While a press is held in the pane, pointer events pass the panel by.
  if (!p.sources.IsOpen() || !input::IsPointer(ev.Kind) || p.ptr.pressed) return false;
  const draw::Point at{ev.Pos.X, ev.Pos.Y};
  auto [row, on] = p.sources.View().Hit(at);
  if (!on) return false;
  if (ev.Kind == input::Kind::PointerMove) {
    p.ptr.pos = at;
    p.ptr.in = false;
    updateHover();
  } else if (pressOf(ev, 1)) {
    auto [outcome, name] = p.sources.Click(row);
    sourceAsked(outcome, name);
  }
  // Any pointer event over the panel counts as handled, even one that does nothing.
  return true;
}

void app::drawSources(ui::UI& u) {
  if (pane_->sources.IsOpen()) u.SourcesPanel(pane_->sources.View());
}

bool app::sourceClick(const input::Event& ev) {
  if (!world || !pressOf(ev, 1) || !pane_->chrome) return false;
  auto [name, hit] = pane_->chrome->ModuleHit(draw::Point{ev.Pos.X, ev.Pos.Y});
  if (!hit) return false;
  std::string n(name);
  // Being in the off set is the wanted new state: a source that is off is turned on, and the
  // reverse.
  turnSource(n, world->off().Has(n));
  return true;
}

void app::sourceAsked(vantrel::sources::Outcome outcome, const std::string& name) {
  if (!world) return;
  switch (outcome) {
    case vantrel::sources::Outcome::Toggle:
      turnSource(name, world->off().Has(name));
      break;
    case vantrel::sources::Outcome::Show:
      pane_->sources.Close();
      // The filter is set before the lens switch and stays if that switch fails.
      filterTo("source:" + name);
      if (base::Error err = switchTo("grid")) pane_->note = err.Text();
      break;
    default:
      break;
  }
}

// Only proposes a command and turns nothing itself. It needs exactly three words, and the word
// views point into low, which must outlive them.
std::optional<app::routed> app::routeSource(std::string_view text) {
  std::string low = base::ToLowerString(text);
  std::vector<std::string_view> words;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < low.size()) {
    while (i < low.size() && space(low[i])) i++;
    size_t from = i;
    while (i < low.size() && !space(low[i])) i++;
    if (i > from) words.push_back(std::string_view(low).substr(from, i - from));
  }
  if (words.size() != 3 || words[0] != "source" || !world) return std::nullopt;
  // "source on web" and "source web on" both name the same change.
  auto onOff = [](std::string_view w) { return w == "on" || w == "off"; };
  // Both orders are tried, so a source named "off" can still be reached: "source on off" first
  // looks for an instance "off" to turn on, then for an instance "on" to turn off.
  for (auto [word, name] : {std::pair{words[1], words[2]}, std::pair{words[2], words[1]}}) {
    if (!onOff(word)) continue;
    for (const auto& inst : *world->instances()) {
      if (base::ToLowerString(inst.Name.str()) != name) continue;
      std::string w(word);
      return routed{"Turn " + inst.Name.str() + " " + w, "source." + w, command::Args{{"name", inst.Name.str()}}};
    }
  }
  return std::nullopt;
}

}  // namespace vantrel::app
