/*
 * Turns the world's sources on and off while it runs and lists them in a panel. Keys, clicks and
 * the source commands lead to app::turnSource, which through world::turn marks the source in off_
 * at once and queues the change itself. runSources carries out the queued changes one at a time,
 * and pollSources collects the finished ones for the application. Panes are marked stale at both
 * moments, and updateSources rebuilds the rows of an open panel from that mark.
 */
#include "cmd/vantrel/sources.h"

#include "base/utf8.h"
#include "cmd/vantrel/app.h"
#include "cmd/vantrel/world.h"
#include "sdk/units/units.h"
#include "internal/kernel/log.h"
#include "internal/kernel/state.h"

namespace vantrel::app {

const base::Error errTooManyChanges = base::New("too many changes to sources at once; try again");

bool offSet::Has(std::string_view name) const {
  auto m = p_.Load();
  return m && m->find(name) != m->end();
}

// Replaces the whole map with a changed copy, so a reader holding the old one does not see it
// change. Load, copy and store are separate steps, so calls must not overlap, or one change is
// lost. Turning a source on erases its name, which lets Has test presence alone.
void offSet::set(const std::string& name, bool off) {
  auto cur = p_.Load();
  auto next = cur ? std::make_shared<map>(*cur) : std::make_shared<map>();
  if (off)
    (*next)[name] = true;
  else
    next->erase(name);
  p_.Store(std::move(next));
}

std::vector<std::string> offSet::names() const {
  std::vector<std::string> out;
  if (auto m = p_.Load())
    for (const auto& [name, on] : *m)
      if (on) out.push_back(name);
  return out;  // the map keeps byte order
}

std::string_view stateName(ui::ModuleState s) {
  switch (s) {
    case ui::ModuleState::Live: return "live";
    case ui::ModuleState::Stale: return "stale";
    case ui::ModuleState::Disconnected: return "disconnected";
    case ui::ModuleState::Error: return "error";
  }
  return "live";
}

void sourcesPanel::Set(std::vector<SourceRow> rows) {
  Rows = std::move(rows);
  // With no rows last is -1, so the second clamp must follow the first to bring the cursor back to
  // 0. Shrinking from five rows to two moves a cursor at 4 to 1.
  int last = static_cast<int>(Rows.size()) - 1;
  if (Cursor > last) Cursor = last;
  if (Cursor < 0) Cursor = 0;
}

void sourcesPanel::Close() { open = false; }

// The last value tells whether the key was taken. Space and Enter are taken even with no rows, but
// then ask for nothing.
std::tuple<sourceOutcome, std::string, bool> sourcesPanel::Key(const input::Event& ev) {
  if (ev.Kind != input::Kind::KeyPress) return {sourceOutcome::None, "", false};
  auto selected = [this] {
    return Cursor >= 0 && Cursor < static_cast<int>(Rows.size()) ? Rows[Cursor].Name : std::string();
  };
  switch (ev.Key) {
    case ' ':
      return {Rows.empty() ? sourceOutcome::None : sourceOutcome::Toggle, selected(), true};
    case input::KeyEnter:
      return {Rows.empty() ? sourceOutcome::None : sourceOutcome::Show, selected(), true};
    case 'j':
    case input::KeyDown:
      if (Cursor + 1 < static_cast<int>(Rows.size())) Cursor++;
      return {sourceOutcome::None, "", true};
    case 'k':
    case input::KeyUp:
      if (Cursor > 0) Cursor--;
      return {sourceOutcome::None, "", true};
    case input::KeyEsc:
      Close();
      return {sourceOutcome::None, "", true};
    default:
      return {sourceOutcome::None, "", false};
  }
}

// ---- the world's side ----

base::Error world::loadSources(const std::string& path) {
  sourcesPath_ = path;
  if (path.empty()) return base::Error();
  auto names = kernel::LoadSources(path);
  if (!names) return names.error();
  for (std::string name : *names) {
    // The program's own instance bore the former product's name.
    if (!instance(name) && name == "lornwick") name = "vantrel";
    // A remembered name with no instance is dropped here, so it is not among the names of the next
    // save either.
    if (instance(name)) off_.set(name, true);
  }
  return base::Error();
}

std::optional<modhost::Instance> world::instance(std::string_view name) const {
  for (const auto& inst : *instances())
    if (inst.Name == name) return inst;
  return std::nullopt;
}

// The caller must have checked that this is a real change: the rollback sets the opposite of what
// was asked, not the value found. After errTooManyChanges the mark is as before, whereas an error
// from saving leaves the change marked and queued.
base::Error world::turn(const std::string& name, bool on) {
  off_.set(name, !on);
  if (!changes_.TrySend(sourceChange{name, on, std::nullopt, base::Error()})) {
    off_.set(name, on);
    return errTooManyChanges;
  }
  if (sourcesPath_.empty()) return base::Error();
  return kernel::SaveSources(sourcesPath_, off_.names());
}

// A failed change does not end the loop, as its error travels back with the request; only a failed
// receive or send does.
void world::runSources(const base::Context& ctx) {
  for (;;) {
    auto req = changes_.Recv(ctx);
    if (!req) return;
    req->err = change(req->name, req->on, req->restart);
    if (changed_.Send(ctx, std::move(*req))) return;
  }
}

// A restart takes precedence over on. Stopping what is not running and starting what is running or
// unknown count as success, so a repeated request does no harm.
base::Error world::change(const std::string& name, bool on, const std::optional<modhost::Instance>& restart) {
  if (restart) return host_->Restart(*restart);
  model::ModuleID id(name);
  if (!on) {
    base::Error err = host_->Stop(id);
    if (base::Is(err, modhost::ErrNotRunning)) return base::Error();
    return err;
  }
  auto inst = instance(name);
  if (!inst || host_->Running(id)) return base::Error();
  return host_->Start(*inst);
}


// ---- the application's side ----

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
  // The two flags are opposites, so unequal means nothing to do: asking on (true) for a source
  // that is not off (false) ends here.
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
    // Done for a source turned off or restarted, even when the change failed.
    if ((!c->on || c->restart) && forgetSeries) forgetSeries(model::ModuleID(c->name));
    if (c->err) pane_->note = c->name + ": " + modhost::Scrub(c->err.Text());
  }
  return any;
}

bool app::updateSources(bool force) {
  pane& p = *pane_;
  if (!p.sources.open || !world || !(force || p.srcsStale)) return false;
  // Cleared only past the checks above, so a closed panel keeps its mark until it is opened.
  p.srcsStale = false;
  std::vector<SourceRow> rows;
  rows.reserve(dots.size());
  const model::Snapshot& snap = *world->snap();
  for (const ui::ModuleDot& d : dots) {
    SourceRow r;
    r.Name = d.Name;
    r.State = d.State;
    r.Off = d.Off;
    r.Locked = d.Locked;
    auto inst = world->instance(d.Name);
    r.About = inst ? inst->Kind : std::string();
    // An instance of kind docker reads "docker · off" when off, and "docker · live · " followed by
    // its entity count when live.
    r.About += " · ";
    if (d.Off) {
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
  p.sources.Note.clear();  // no signed index is held in this build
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
  // Has is true for a source that is off, so passing it as on flips the state.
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
  // The words are views into low, which must stay unchanged while they are in use.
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
  // With an instance named Web, "SOURCE Web ON" fails the first pair, as web is neither on nor
  // off, and matches the second, giving "Turn Web on" and source.on. The instance's own spelling
  // goes into the command because turnSource looks names up exactly.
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
