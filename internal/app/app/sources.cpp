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

namespace vantrel::app {

namespace {
bool pressOf(const input::Event& ev, int button) {
  return ev.Kind == input::Kind::PointerDown && ev.Button == button;
}
}  // namespace

base::Error app::sourceList() {
  pane& p = *pane_;
  if (p.sources.open) {
    p.sources.Close();
    return base::Error();
  }
  p.sources.open = true;
  p.updates.open = false;
  p.srcsStale = true;
  return base::Error();
}

base::Error app::sourceTurn(const command::Args& a, bool on) {
  if (const std::string* n = a.Get("name")) turnSource(*n, on);
  return base::Error();
}

void app::restale() {
  for (auto& p : panes) p->srcsStale = true;
}

void app::turnSource(const std::string& name, bool on) {
  if (!world) return;
  std::string_view word = on ? "on" : "off";
  bool off = world->off().Has(name);
  if (on != off) {
    pane_->note = name + " is already " + std::string(word);
    return;
  }
  restale();
  base::Error err = world->turn(name, on);
  std::string said = name + " is " + std::string(word);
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
  while (auto c = world->finished()) {
    any = true;
    restale();
    if ((!c->on || c->restart) && forgetSeries) forgetSeries(model::ModuleID(c->name));
    if (c->err) pane_->note = c->name + ": " + modhost::Scrub(c->err.Text());
  }
  return any;
}

bool app::updateSources(bool force) {
  pane& p = *pane_;
  if (!p.sources.open || !world || !(force || p.srcsStale)) return false;
  p.srcsStale = false;
  std::vector<SourceRow> rows;
  rows.reserve(dots.size());
  const model::Snapshot& snap = *world->snap();
  auto refused = world->packages()->refused.Load();
  for (const ui::ModuleDot& d : dots) {
    SourceRow r;
    r.Name = d.Name;
    r.State = d.State;
    r.Off = d.Off;
    r.Locked = d.Locked;
    auto inst = world->instance(d.Name);
    r.About = inst ? inst->Kind : std::string();
    r.About += " · ";
    const modhost::Refused* why = nullptr;
    if (refused)
      if (auto it = refused->find(d.Name); it != refused->end()) why = &it->second;
    if (why) {
      r.About += why->State.empty() ? "locked" : why->State;
      r.About += " · ";
      r.About += why->Reason;
    } else if (d.Off) {
      r.About += "off";
    } else {
      r.About += stateName(d.State);
      r.About += " · ";
      units::AppendCount(r.About, snap.SourceLen(model::ModuleID(d.Name)));
      r.About += " entities";
    }
    rows.push_back(std::move(r));
  }
  p.sources.Set(std::move(rows));
  auto* m = modules();
  p.sources.Note = m ? m->staleList() : std::string();
  return true;
}

bool app::sourcesKey(const input::Event& ev) {
  pane& p = *pane_;
  if (!p.sources.open || ev.Kind != input::Kind::KeyPress || ev.Mods != 0) return false;
  auto [outcome, name, taken] = p.sources.Key(ev);
  sourceAsked(outcome, name);
  return taken;
}

bool app::sourcesPointer(const input::Event&) {
  // The panel's drawing and hit test come with the side panels; until then
  // nothing is drawn there to be hit.
  return false;
}

bool app::sourceClick(const input::Event& ev) {
  if (!world || !pressOf(ev, 1) || !pane_->chrome) return false;
  auto [name, hit] = pane_->chrome->ModuleHit(draw::Point{ev.Pos.X, ev.Pos.Y});
  if (!hit) return false;
  std::string n(name);
  turnSource(n, world->off().Has(n));
  return true;
}

void app::sourceAsked(sourceOutcome outcome, const std::string& name) {
  if (!world) return;
  switch (outcome) {
    case sourceOutcome::Toggle:
      turnSource(name, world->off().Has(name));
      break;
    case sourceOutcome::Show:
      pane_->sources.Close();
      hooks->filterTo("source:" + name);
      hooks->switchTo("grid");
      break;
    default:
      break;
  }
}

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
