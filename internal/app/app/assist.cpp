// The application as the assistant's host: windows and notes, the palette,
// the narration hooks, the command registry and the view, and the palette's
// router and ask action.
#include "internal/control/acting/acting.h"
#include <algorithm>

#include "internal/app/app/app.h"
#include "internal/app/app/controlling.h"
#include "internal/app/app/flowchoice.h"
#include "internal/app/app/geoshow.h"
#include "internal/app/app/narration.h"
#include "internal/app/app/palette.h"
#include "internal/app/world/world.h"
#include "internal/nl/assist/assist.h"
#include "internal/nl/scene.h"
#include "sdk/data/filter.h"

namespace vantrel::app {

namespace {

// Answers the assistant from the application object. It holds a reference and no state of its own,
// so each answer is read at the moment of the call, and the application must outlive it.
class host : public assist::Host {
 public:
  explicit host(app& a) : a_(a) {}

  assist::Pane current() override { return &a_.current(); }
  // The window that asked may have closed since, so the handle is looked up first; if it is gone,
  // fn does not run and the answer is false.
  bool within(assist::Pane p, const std::function<bool()>& fn) override {
    pane* at = find(p);
    if (!at) return false;
    return a_.within(at, fn);
  }
  // Marks the pane as changed for its next sync pass; a poke for a closed window is dropped.
  void poke(assist::Pane p) override {
    if (pane* at = find(p)) at->poked = true;
  }
  std::string note() override { return a_.current().note; }
  // status puts this text at the start of the strip's right side; an empty one takes it away.
  void setNote(std::string text) override { a_.current().note = std::move(text); }

  void canAsk(bool can) override { a_.palette->pal.SetAsk(can); }
  void paletteAsking() override { a_.palette->pal.Asking(); }
  void paletteAsked(std::string_view err) override { a_.palette->pal.Asked(err); }
  bool proposing() override { return a_.acts && a_.acts->proposal != nullptr; }

  void narrate(std::string_view title) override { a_.hooks->narrate(title); }
  void resetNarration() override { a_.hooks->resetNarration(); }
  void narrateText(std::string_view title, std::string_view text) override { a_.hooks->narrateText(title, text); }
  bool narrationAsk(std::string_view q) override { return a_.hooks->narrationAsk(q); }
  bool narrationShown() override { return a_.hooks->narrationShown(); }
  void toggleNarration() override { a_.hooks->toggleNarration(); }
  bool showRun(const nl::Run& run) override { return a_.hooks->showRun(run); }
  bool narrationBehind() override { return a_.narr && a_.narr->behind(); }
  // The hook's words come first. When it has none the tool's name is made readable, so a tool
  // called "find_entities" reads "find entities".
  std::string stepWords(const nl::Step& s) override {
    std::string words = a_.hooks->stepAction(s);
    if (!words.empty()) return words;
    words = s.Tool;
    std::replace(words.begin(), words.end(), '_', ' ');
    return words;
  }
  void clearNarrating() override {
    if (a_.ctl) a_.ctl->narrating = false;
  }

  const command::Registry& commands() override { return a_.cmds; }
  base::Error run(std::string_view id, const command::Args& args) override { return a_.cmds.Run(id, args); }
  nav::Place here() override { return a_.here(); }
  assist::Time now() override { return a_.now(); }
  timeaxis::Location zone() override { return a_.loc; }
  // No value means there is no world or no filter, which callers can tell apart from a filter in
  // force that matches nothing.
  std::optional<int64_t> matchingFilter() override {
    const pane& p = a_.current();
    if (!p.view.World || !p.view.Filter) return std::nullopt;
    return a_.matchingOn();
  }
  // Without the sources turned off: a tool that turned one off counts
  // what is left, not the entities the world holds until it stops.
  int64_t viewedCount() override { return a_.viewed(0, true).second; }
  std::string viewBlock(size_t budget) override { return a_.scene().Block(budget); }
  std::shared_ptr<const lookup::Lookup> lookup() override { return a_.lookup(); }
  std::vector<nl::Tool> actionTools(std::shared_ptr<const lookup::Lookup> l) override {
    if (!a_.acts) return {};
    return a_.acts->actionTools(std::move(l));
  }
  model::SnapshotPtr snapshot() override { return a_.current().view.World; }
  std::shared_ptr<const search::Index> index() override {
    return a_.world ? a_.world->sharedIndex() : nullptr;
  }
  std::optional<std::string> measureFor(std::string_view word) override {
    std::vector<std::string> names;
    a_.lensList("measure", names);
    // The qualified name is needed: inside the class the plain one would find this method, not the
    // free function. placeNamed and flowSource below have the same need.
    std::string m = vantrel::app::measureFor(word, names);
    if (m.empty()) return std::nullopt;
    return m;
  }
  std::optional<std::string> placeNamed(std::string_view text) override { return vantrel::app::placeNamed(a_, text); }
  std::optional<std::string> flowSource(std::string_view name) override { return vantrel::app::flowSource(a_, name); }
  // Translates in both directions: the assistant's entity match becomes the reference and name
  // pair that acts expects, and the route found becomes a Local. Without acts there is no route.
  // The inner lambda holds match by reference, so it must not be kept beyond this call.
  std::optional<assist::Local> routeAction(
      std::string_view text, const std::function<std::optional<nl::FoundEntity>(std::string_view)>& match) override {
    if (!a_.acts) return std::nullopt;
    auto r = a_.acts->routeAction(text, [&](std::string_view words) -> std::optional<std::pair<std::string, std::string>> {
      auto f = match(words);
      if (!f) return std::nullopt;
      return std::make_pair(f->Ref, f->Name);
    });
    if (!r) return std::nullopt;
    return assist::Local{r->label, r->id, r->args};
  }
  std::optional<assist::Local> routeSource(std::string_view text) override {
    auto r = a_.routeSource(text);
    if (!r) return std::nullopt;
    return assist::Local{r->title, r->id, r->args};
  }

  model::EntityRef focus() override { return a_.current().focus; }
  std::vector<model::EntityRef> selection() override { return a_.selected; }
  // Falls back to the native part of the reference when there is no world, the entity is not in
  // the pane's snapshot, or its name is empty.
  std::string entityName(const model::EntityRef& ref) override {
    if (const model::Snapshot* w = a_.current().view.World.get())
      if (const model::Entity* e = w->Entity(ref); e && !e->Name.empty()) return e->Name;
    return std::string(ref.Native());
  }
  std::vector<model::EntityRef> viewed(size_t limit) override { return a_.viewed(limit).first; }
  void citeOnly(std::vector<std::string> refs) override { a_.hooks->citeOnly(std::move(refs)); }

 private:
  // Compares addresses without reading through the handle, so one whose window has closed just
  // finds no pane and gives null.
  pane* find(assist::Pane p) {
    for (auto& q : a_.panes)
      if (q.get() == p) return q.get();
    return nullptr;
  }

  app& a_;
};

}  // namespace

// The host is made first because the assistant is built on it. The palette has to exist already,
// as its ask action and its router are set here.
void app::makeAssistant() {
  nlHost = std::make_unique<host>(*this);
  nl = std::make_unique<assist::asking>(*nlHost);
  palette->table.ask = [this](std::string question) { nl->askFromPalette(std::move(question)); };
  // The flag tells whether the text was routed; when it is false the Local beside it is empty and
  // must not be run.
  palette->pal.SetRouter([this](std::string_view text) -> std::pair<palette::Local, bool> {
    auto r = nl->routeText(text);
    if (!r) return {palette::Local{}, false};
    return {palette::Local{r->Label, r->Command, r->Args}, true};
  });
}

// These hooks reach the assistant without a null check, so makeAssistant must have run before the
// first key or tick.
bool paletteGlue::cancelAsk() { return a_.nl->cancelAsk(); }
bool paletteGlue::confirmKey(const input::Event& ev) { return a_.nl->confirmKey(ev); }
// Also while an ended run's end is still to be told.
bool paletteGlue::asking() { return a_.nl->running() || (a_.nl->run && !a_.nl->told); }
// syncWhy comes here on ticks without a world too, so a request can finish before any world is
// open.
bool paletteGlue::pollAsk() { return a_.nl->pollAsk(); }

}  // namespace vantrel::app
