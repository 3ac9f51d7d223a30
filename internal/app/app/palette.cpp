/*
 * Connects the command palette to the application. Opening it hands over fresh places and
 * suggestions, input events go to the palette, and the action it returns is carried out by act,
 * partly through replaceable hooks in table. Polling passes in the current world and entity
 * groups, and drawing and the caret position share one lazily made UI object. The filter text is
 * held both here and in the palette, so changes to it go through setFilter to keep the two equal.
 */
#include "internal/app/app/palette.h"

#include <algorithm>

#include "internal/app/app/app.h"
#include "internal/app/world/world.h"
#include "internal/draw/list.h"
#include "internal/search/finder.h"
#include "internal/search/index.h"
#include "internal/text/text.h"
#include "internal/ui/ui.h"
#include "sdk/model/groups.h"

namespace vantrel::app {

namespace {
constexpr const char* kDot = " \xc2\xb7 ";
}  // namespace

void worldFinder::Find(std::string_view query) {
  if (a_.world) a_.world->finder().Find(query);
}

// Without a world this is false and dst is left untouched.
bool worldFinder::Found(search::Answer& dst) { return a_.world && a_.world->finder().Found(dst); }

// Zero stands both for no world and for an index with no current generation.
uint64_t worldFinder::Version() {
  if (!a_.world) return 0;
  search::GenerationPtr g = a_.world->index().Current();
  return g ? g->Version() : 0;
}

// Joins the parts with a middle dot: lens "grid" focused on web-1 in a live window with filter
// "cpu" reads "Grid", "web-1", "live" and the span, then "/cpu". A fixed window gives its span and
// end time instead.
std::string placeLabel(const placeView& p, const model::Snapshot* world, timeaxis::Location loc) {
  std::string out = p.Lens;
  // Raises only an ASCII lower-case letter, without the locale, so other first characters stay as
  // they are.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  if (!p.Focus.empty()) {
    const model::Entity* e = world ? world->Entity(p.Focus) : nullptr;
    out += kDot;
    // An entity that left the world or has no name is shown by the native part of its reference.
    out += e && !e->Name.empty() ? e->Name : p.Focus.Native();
  }
  out += kDot;
  if (p.Win.Live) {
    out += "live ";
    timewin::AppendSpan(out, p.Win.Span);
  } else {
    timewin::AppendSpan(out, p.Win.Span);
    out += " to ";
    timeaxis::AppendDateTime(out, timeaxis::Time(p.Win.End.time_since_epoch()), loc);
  }
  if (!p.Filter.empty()) {
    out += kDot;
    out += '/';
    out += p.Filter;
  }
  return out;
}

paletteGlue::paletteGlue(app& a) : pal(&finder_), a_(a), finder_(a) {
  ui::Palette& v = pal.View();
  v.Prompt = kPalettePrompt;
  v.Hints = {{"\xe2\x86\x91\xe2\x86\x93", "move"},
             {"enter", "open"},
             {"shift+enter", "select"},
             {"tab", "complete"},
             {"esc", "close"}};
  v.Selected = -1;
  pal.SetPlatform(a.goos);
  // No assistant yet: no router and no provider.
  pal.SetAsk(false);
  // The hooks capture this, so the object must stay where it is while they can run. No ask hook is
  // set here, and act tests for one before calling it.
  table.run = [this](std::string_view id, const command::Args& args) {
    if (base::Error err = a_.cmds.Run(id, args)) a_.current().note = err.Text();
  };
  table.filterTo = [this](std::string_view f) { setFilter(f); };
  table.visit = [this](const model::EntityRef& ref) { a_.current().focus = ref; };
}

paletteGlue::~paletteGlue() = default;

void paletteGlue::registerCommands() {
  auto add = [&](const char* id, const char* name, std::function<void(const command::Args&)> run) {
    // An id that is already registered keeps its command, so calling this again adds nothing
    // twice.
    if (!a_.cmds.Lookup(id)) (void)a_.cmds.Add(command::Command{id, name, {}, std::move(run)});
  };
  add("palette.open", "Find entities, commands and places", [this](const command::Args&) { openWith(""); });
  add("nl.ask", "Ask the model a question; Enter on an empty one explains",
      [this](const command::Args&) { openWith("? "); });
  add("filter.edit", "Filter what every lens shows", [this](const command::Args&) { editFilter(); });
}

// Opens empty and then feeds in a slash as typed text, so the palette enters filter editing just
// as if the user had typed it.
void paletteGlue::editFilter() {
  if (pal.IsOpen()) return;
  openWith("");
  input::Event ev;
  ev.Kind = input::Kind::TextInput;
  ev.Text = "/";
  pal.Handle(ev, nullptr);
}

// The command list is built from the commands and key bindings as they are now; later changes to
// either need another call.
void paletteGlue::bound() {
  pal.SetCommands(paletteCommands());
  // "/metric:" completes the grid's metric names of the current world.
  pal.SetMetrics([this](std::vector<std::string>& out) { a_.lensList("metric", out); });
  pal.SetFilter(filter);
}

void paletteGlue::setFilter(std::string_view f) {
  filter.assign(f);
  pal.SetFilter(filter);
}

std::vector<palette::Command> paletteGlue::paletteCommands() {
  std::vector<palette::Command> out;
  for (const command::Command& c : a_.cmds.All())
    out.push_back({c.ID, c.Name, a_.keys ? a_.keys->Keys({c.ID}) : std::string(), c.Params});
  return out;
}

// Offers only what applies at present, in this order. With a focus in the detail lens and no
// selection, filter or history, the result is focus.clear and observations.show; the latter is
// always added, so the list is never empty.
std::vector<std::string> paletteGlue::suggestions() {
  std::vector<std::string> out;
  const pane& p = a_.current();
  const bool focus = !p.focus.empty();
  const bool sel = !a_.selected.empty();
  if (sel) out.push_back("selection.clear");
  if (focus && sel) out.push_back("compare.selected");
  if (focus && p.lensName() != "detail") out.push_back("view.open");
  if (focus) out.push_back("focus.clear");
  if (!filter.empty()) out.push_back("filter.clear");
  if (p.history.CanBack()) out.push_back("nav.back");
  out.push_back("observations.show");
  return out;
}

void paletteGlue::openWith(std::string_view text) {
  // A palette that is already open keeps its text and its lists.
  if (pal.IsOpen()) return;
  // Edits made elsewhere are taken up each time it opens.
  if (base::Error err = a_.bookmarks.Refresh()) a_.current().note = "bookmarks: " + err.Text();
  pal.SetPlaces(a_.palettePlaces());
  pal.SetSuggested(suggestions());
  pal.OpenWith(text);
  pane& p = a_.current();
  // Treats the pointer as outside the pane, so nothing under the palette stays hovered.
  p.ptr.in = false;
  a_.updateHover();
}

void paletteGlue::paletteInput(const input::Event& ev) {
  using input::Kind;
  // A press anywhere closes the palette, even one on the palette itself.
  if (ev.Kind == Kind::PointerDown) {
    pal.Close();
    return;
  }
  if (ev.Kind != Kind::KeyPress && ev.Kind != Kind::TextInput && ev.Kind != Kind::TextEditing) return;
  auto [action, used] = pal.Handle(ev, a_.clipboard);
  // A key the palette leaves runs as it would without the palette, its
  // failure in the note.
  if (!used && ev.Kind == Kind::KeyPress && a_.keys)
    a_.failed(a_.keys->Press(command::Stroke{ev.Key, ev.Mods}, a_.clock->Steady()).Err);
  act(action);
}

void paletteGlue::act(const palette::Action& a) {
  switch (a.Kind) {
    case palette::KindEntity:
      find(a.Ref, a.Add);
      break;
    case palette::KindCommand:
      if (table.run) table.run(a.Command, a.Args);
      break;
    case palette::KindFilter:
      if (table.filterTo) table.filterTo(a.Filter);
      break;
    case palette::KindPlace:
      a_.choosePlace(a.Place);
      break;
    case palette::KindAsk:
      if (table.ask) table.ask(a.Ask);
      break;
    default:
      break;
  }
}

// Adding extends the selection without duplicates and leaves the focus alone. Otherwise the
// selection is dropped and the visit hook, as set in the constructor, moves the focus to the
// entity.
void paletteGlue::find(const model::EntityRef& ref, bool add) {
  if (add) {
    if (std::find(a_.selected.begin(), a_.selected.end(), ref) == a_.selected.end()) a_.selected.push_back(ref);
    return;
  }
  a_.selected.clear();
  if (table.visit) table.visit(ref);
}

bool paletteGlue::pollPalette() {
  if (a_.world) pal.SetWorld(a_.world->snap());
  // Entities linked as the same list once, by their face.
  const model::Groups& merge = a_.current().view.Merge;
  // The shared copy is replaced only when the merge groups differ, so repeated polls hand over the
  // same pointer instead of copying the groups each time.
  if (merge.Absent())
    groups_.reset();
  else if (!groups_ || !groups_->Is(merge))
    groups_ = std::make_shared<const model::Groups>(merge);
  pal.SetGroups(groups_);
  return pal.Poll();
}

std::pair<draw::Rect, float> paletteGlue::paletteCaret() {
  const ui::Palette& v = pal.View();
  const pane& p = a_.current();
  // Without a text engine there is nothing to measure with, so the caller gets an empty rectangle
  // and a zero offset.
  if (!txt) return {draw::Rect{}, 0};
  if (!ui_) ui_ = std::make_unique<ui::UI>(*txt, a_.th);
  ui_->SetScale(p.scale);
  return {ui_->PaletteInput(p.w, p.h), ui_->Caret(v)};
}

void paletteGlue::drawPalette(draw::List& list) {
  if (!pal.IsOpen() || !txt) return;
  const pane& p = a_.current();
  if (!ui_) ui_ = std::make_unique<ui::UI>(*txt, a_.th);
  // The UI object outlives single frames, so theme and scale are set again before each Begin;
  // otherwise a change to either would not reach the palette.
  ui_->SetTheme(a_.th);
  ui_->SetScale(p.scale);
  ui_->Begin(list, p.w, p.h);
  ui_->DrawPalette(pal.View());
}

}  // namespace vantrel::app
