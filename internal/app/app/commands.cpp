// The command table: every built-in command in registration order, its
// parameters and what it runs, and the one runner that reports a failure in
// the window's note.
#include <algorithm>

#include "base/format.h"
#include "base/timefmt.h"
#include "internal/app/app/app.h"
#include "internal/command/checks.h"
#include "internal/app/app/compare.h"
#include "internal/app/app/flowchoice.h"
#include "internal/app/app/geoshow.h"
#include "internal/app/app/narration.h"
#include "internal/app/app/observing.h"
#include "internal/app/app/palette.h"
#include "internal/app/app/share.h"
#include "internal/app/reload/reload.h"
#include "internal/app/world/world.h"
#include "internal/control/acting/acting.h"
#include "internal/nl/assist/assist.h"
#include "internal/lens/topology/pane.h"
#include "internal/packages/packages.h"
#include "internal/timewin/timewin.h"
#include "sdk/data/filter.h"

namespace vantrel::app {

using command::Args;
using command::Command;
using command::Control;
using command::Param;

namespace {

// Turns command IDs with text arguments into calls on the app, its lenses and its panels.
// commands() builds the table from shared parameters and small handler factories,
// registerCommands() wraps the handlers and adds them to cmds, and runCommand() runs one by ID and
// puts a failure's text in the current window's note. Handlers capture the app and look up the
// current window, front lens and world when they run, so the table is built once and must not
// outlive the app. Optional pieces such as the palette and reload are tested for null at the time
// of the call.
base::Error anything(std::string_view) { return {}; }

// Panning and time scrubbing share this parameter. A pan passes it to the lens as a flag, while
// time.back and time.forward turn it into a step of 1 instead of 0.25.
Param farParam() { return {"far", "true for a longer step", false, command::OneOf("true", "false")}; }

}  // namespace

// The error goes to the note and back to the caller as well, so a caller such as runHint can drop
// it and the user still sees the reason. The note is written after the run, to whichever window is
// current by then.
base::Error app::runCommand(std::string_view id, const command::Args& args) {
  base::Error err = cmds.Run(id, args);
  failed(err);
  return err;
}

// Success leaves an earlier note standing, and so does an error without text, which lets a handler
// fail without saying anything here.
void app::failed(const base::Error& err) {
  if (err && !err.Text().empty()) pane_->note = err.Text();
}

// Builds the table afresh on each call. The factories below are locals that end with this
// function, so the handlers they return capture the app pointer and their own settings by value,
// never the factory.
std::vector<Command> app::commands() {
  // Makes a handler that passes its arguments on to a named operation through lensCall. The name
  // is resolved when the command runs, not when the table is built. Only the pointer to the name
  // is captured, so pass string literals.
  auto fwd = [this](const char* op) { return [this, op](const Args& a) { return lensCall(op, a); }; };
  // The list counterpart of fwd: it returns a callback that fills in the names of one sort, so
  // suggestions come from the lenses' present state and not from a copy made at registration.
  auto listOf = [this](const char* kind) { return [this, kind](std::vector<std::string>& out) { lensList(kind, out); }; };
  // The check runs against the current window's world at the moment a value is tested. Pass true
  // where the handler dereferences the ref without a null test, as view.focus and flow.show do;
  // view.open and geo.show accept its absence.
  auto ref = [this](bool required) {
    return Param{"ref", "an entity's ref, as the context or search_entities gives it", required,
                 command::Free([this](std::string_view v) { return checkRef(v); })};
  };
  // lens.show hands the chosen word to switchTo unchanged, and the lens.* rows pass the same eight
  // words. A new lens therefore needs its name in this list as well as a row of its own.
  const Param lens{"lens", "the lens to bring to the front; detail needs a focus", true,
                   command::OneOf("topology", "timeline", "grid", "stream", "detail", "treemap", "flow", "geo")};
  const Param text{"text", "a filter in the palette's syntax; without it, everything", false,
                   command::Free(
                       [](std::string_view v) {
                         // Parsed only for its error: the filter built here is thrown away, and
                         // filter.set later passes the text itself to filterTo.
                         auto f = data::ParseFilter(v);
                         return f ? base::Error() : f.error();
                       },
                       "status:warn,crit", "kind:service", "team=storefront", "cores>=16", "name~payments", "#prod")};
  // Has to stay required, because lastSpan dereferences the value without testing it.
  const Param span{"span", "how far back, such as 15m, 6h or 7d", true,
                   command::Free(command::CheckSpan, "15m", "1h", "6h", "1d", "7d")};
  // Leaving this out is a choice of its own: lastSpan then makes the window live instead of ending
  // it at a fixed time.
  const Param until{"until", "when the span ends, in RFC 3339; without it, now and following the clock", false,
                    command::Free(checkUntil, kUntilExample())};
  const Param ago{"ago",
                  "how much earlier, such as 1d for yesterday or 7d for last week; without it, the window just before",
                  false, command::Free(command::CheckSpan, "1d", "7d")};
  const Param level{"level", "the least severity shown; without it, the next up", false,
                    command::Severities()};
  const Param near{"near", "true for the focus and its neighbours, false for all; without it, the other", false,
                   command::OneOf("true", "false")};
  const Param by{"by", "value or name; without it, the other order", false, command::OneOf("value", "name")};
  // The local name hides the member function of the same name, hence the explicit this-> in the
  // call. Both the single bookmark parameter and the comma-separated names of place.export draw on
  // it.
  auto bookmarkNames = [this](std::vector<std::string>& out) { this->bookmarkNames(out); };
  const Param bookmark{"name", "a bookmark", true, command::Listed(bookmarkNames)};
  const Param file{"file", "a file, from your home folder or starting ~/ or /", true,
                   command::Free(checkFileArg, "~/bookmarks.yaml")};
  // For names that need not exist yet, so it checks their form where the bookmark parameter asks
  // for one from the list. place.rename takes one of each: an existing bookmark, then a free new
  // name.
  auto newName = [&](const char* name, const char* doc) {
    return Param{name, doc, true, command::Free(nav::CheckName, "work", "incident")};
  };
  // Takes a callback and not a finished list, since the world may be null or hold other instances
  // by the time the names are wanted.
  const Param instance{"name", "the name of a module instance in config", true,
                       command::Listed([this](std::vector<std::string>& out) { instanceNames(out); })};
  // The kinds are read once, while the table is built, so the choices of treemap.show are fixed
  // from then on, unlike the lists that come from callbacks.
  std::vector<std::string> kinds;
  for (const model::Kind& k : model::CoreKinds()) kinds.push_back(k.str());

  // x and y give a direction, such as -1, 0 for left, and the lens decides how far that goes. The
  // pane is marked as moved even when its front lens cannot pan, so the flag records the request
  // and not a change of camera.
  auto pan = [this](float x, float y) {
    return [this, x, y](const Args& a) {
      if (lens::Mover* m = mover()) m->Pan({x, y}, a.Bool("far"));
      pane_->moved = true;
    };
  };
  // Works as pan does, with 1 for closer and -1 for further away; moved is again set whether or
  // not the front lens can zoom.
  auto zoom = [this](int step) {
    return [this, step](const Args&) {
      if (lens::Mover* m = mover()) m->ZoomStep(step);
      pane_->moved = true;
    };
  };
  // Returns switchTo's error, so a refusal, such as Detail without a focus, ends up in the note.
  auto lensTo = [this](const char* name) { return [this, name](const Args&) { return switchTo(name); }; };
  auto next = [this](int step) { return [this, step](const Args&) { return nextMeasure(step); }; };
  // Makes a handler from a function that takes the present window, the time and the arguments and
  // returns a new window. The parameter is auto because each lambda passed in has its own type.
  // The change itself stays free of app state, and only this handler assigns win.
  auto timeTo = [this](auto change) {
    return [this, change](const Args& a) { win = change(win, now(), a); };
  };
  const Control open = Control::Open, closed = Control::Closed;

  // The order of the rows is the order of registration. A handler may return nothing, which suits
  // actions that cannot fail or that write their own note, or a base::Error, whose text runCommand
  // shows.
  std::vector<Command> t = {
      {"app.quit", "Quit", {}, [this](const Args&) { quit = true; }, closed},
      {"window.new", "Open a window showing what this one shows", {}, [this](const Args&) { return openView(); },
       closed},
      {"window.close", "Close this window; closing the last quits", {}, [this](const Args&) { closeView(pane_); },
       closed},
      {"window.follow", "Follow the focus of the window last used, or stop", {}, [this](const Args&) { toggleFollow(); },
       closed},
      {"app.frame-times", "Toggle frame times", {}, [this](const Args&) { overlay = !overlay; }, open},
      {"app.hints", "Toggle key hints", {}, [this](const Args&) { hints = !hints; }, open},
      {"app.tour", "Show the tour of the keys", {}, [this](const Args&) { startTour(); }, open},
      {"config.reload", "Reload config now, as saving the file does", {},
       [this](const Args&) {
         // Writes the note itself and returns success. An error returned here would have its text
         // put in the note by failed() and would also tell the caller that the command failed.
         if (!reload) {
           pane_->note = "the config cannot be reloaded here";
           return base::Error();
         }
         reload->start(std::nullopt, true, config);
         return base::Error();
       },
       open},
      {"palette.open", "Find entities, commands and places", {},
       [this](const Args& a) {
         // Without a palette the request goes to ops under another name. The explicit
         // base::Error() at the end is needed because a lambda's return statements must agree on
         // one type.
         if (!palette) return ops->call("openPalette", a);
         // A palette that is already open is left alone, so pressing the key again does not wipe
         // what has been typed.
         if (!palette->paletteOpen()) palette->openWith("");
         return base::Error();
       },
       closed},
      {"ask.new", "Start a new conversation with the model", {},
       [this](const Args&) {
         nl->newConversation();
         return base::Error();
       },
       closed},
      {"nl.explain", "Explain the focus, selection or view with the model", {},
       [this](const Args&) {
         nl->explain();
         return base::Error();
       },
       closed},
      {"nl.ask", "Ask the model a question; Enter on an empty one explains", {},
       [this](const Args& a) {
         if (!palette) return ops->call("openPaletteAsk", a);
         // Unlike palette.open this does not ask whether the palette is open: the prefix has to be
         // put in its line either way to turn it into a question.
         palette->openWith("? ");
         return base::Error();
       },
       closed},
      {"nl.panel", "Show or hide the model's narration", {}, [this](const Args&) { narr->toggle(); }, closed},
      {"observations.show", "Show or hide what changed out of view", {}, [this](const Args&) { obs->toggle(); },
       open},
      {"nl.log", "Show the last requests sent to the model", {},
       [this](const Args&) {
         nl->showLog();
         return base::Error();
       },
       closed},
      {"actions.log", "Show the last actions proposed and how they ended", {}, fwd("showActions"), open},
      {"action.offer", "List the actions allowed on the focus", {}, fwd("offerActions"), open},
      {"action.run",
       "Propose an action on an entity, or the focus, to confirm",
       {{"action", "the action's ID, such as restart", true, command::Suggested(acting::checkActionID, listOf("action"))},
        ref(false),
        {"params", "its parameters, such as replicas=3,for=1h", false,
         command::Free(acting::checkActionParams, "replicas=3")}},
       fwd("runActionCommand"),
       open},
      {"view.pan-left", "Pan left", {farParam()}, pan(-1, 0), open},
      {"view.pan-right", "Pan right", {farParam()}, pan(1, 0), open},
      {"view.pan-up", "Pan up", {farParam()}, pan(0, -1), open},
      {"view.pan-down", "Pan down", {farParam()}, pan(0, 1), open},
      {"view.zoom-in", "Zoom in", {}, zoom(1), open},
      {"view.zoom-out", "Zoom out", {}, zoom(-1), open},
      {"view.home", "Go to the home bookmark, or frame everything", {}, [this](const Args&) { goHome(); }, open},
      {"view.focus", "Focus an entity", {ref(true)}, [this](const Args& a) { focusOn(*a.Get("ref")); }, open},
      {"view.open", "Open the focused entity", {ref(false)}, [this](const Args& a) { return viewOpen(a); }, open},
      {"view.unfocus", "Close Detail, or clear the focus, the selection or the filter", {},
       [this](const Args&) { return unfocus(); }, open},
      {"focus.clear", "Clear the focus", {}, [this](const Args&) { clearFocus(); }, open},
      {"selection.clear", "Clear the selection", {},
       [this](const Args&) {
         // The selection is emptied before the lenses are updated; the other way round they would
         // be updated while the old selection still stood.
         selected.clear();
         updateLenses();
       },
       open},
      {"view.merge", "Show entities that are the same as one, or apart", {}, [this](const Args&) { toggleMerge(); },
       open},
      {"view.links",
       "Draw Geo's lines all, the selection's only, or none; elsewhere, Topology's links between groups on hover, "
       "only on hover, or always",
       {},
       [this](const Args&) { cycleLinks(); },
       open},
      {"filter.edit", "Filter what every lens shows", {},
       [this](const Args& a) {
         if (!palette) return ops->call("editFilter", a);
         palette->editFilter();
         return base::Error();
       },
       closed},
      {"filter.clear", "Clear the filter", {},
       [this](const Args&) {
         // When no filter is set, filterTo is not called at all, so a repeated clear does nothing.
         if (!pane_->filterText.empty()) filterTo("");
       },
       open},
      {"filter.set", "Filter what every lens shows", {text},
       [this](const Args& a) {
         // No text means an empty filter, which shows everything. Unlike filter.clear, this calls
         // filterTo even when the filter is already empty.
         const std::string* t = a.Get("text");
         filterTo(t ? *t : std::string());
       },
       open},
      {"nav.back", "Go back", {}, [this](const Args&) { back(); }, open},
      {"nav.forward", "Go forward", {}, [this](const Args&) { forward(); }, open},
      {"time.back", "Scrub back in time", {farParam()},
       timeTo([](const timewin::Window& w, timewin::Time n, const Args& a) {
         // Negative steps go back in time. The far step is four times the plain one, and
         // time.forward mirrors both, so one press each way cancels out unless Pan limits the
         // window.
         return w.Pan(a.Bool("far") ? -1 : -0.25, n);
       }),
       open},
      {"time.forward", "Scrub forward in time", {farParam()},
       timeTo([](const timewin::Window& w, timewin::Time n, const Args& a) {
         return w.Pan(a.Bool("far") ? 1 : 0.25, n);
       }),
       open},
      {"time.zoom-in", "Show a shorter time span", {},
       timeTo([](const timewin::Window& w, timewin::Time n, const Args&) { return w.Zoom(0.5, w.Pivot(n), n); }),
       open},
      {"time.zoom-out", "Show a longer time span", {},
       timeTo([](const timewin::Window& w, timewin::Time n, const Args&) { return w.Zoom(2, w.Pivot(n), n); }),
       open},
      {"time.live", "Follow the clock", {},
       timeTo([](const timewin::Window& w, timewin::Time, const Args&) { return w.GoLive(); }), open},
      {"time.last", "Show a span ending now, live, or ending at a time", {span, until},
       [this](const Args& a) { lastSpan(a); }, open},
      {"lens.show", "Show a lens", {lens}, [this](const Args& a) { return switchTo(*a.Get("lens")); }, open},
      {"lens.topology", "Show Topology", {}, lensTo("topology"), open},
      {"lens.timeline", "Show Timeline", {}, lensTo("timeline"), open},
      {"lens.grid", "Show Grid", {}, lensTo("grid"), open},
      {"lens.stream", "Show Stream", {}, lensTo("stream"), open},
      {"lens.detail", "Open the focused entity in Detail", {}, lensTo("detail"), open},
      {"lens.treemap", "Show Treemap", {}, lensTo("treemap"), open},
      {"lens.flow", "Show Flow", {}, lensTo("flow"), open},
      {"lens.geo", "Show Geo, the map", {}, lensTo("geo"), open},
      {"grid.next", "Show the next metric in Grid, measure in Treemap, or source and unit in Flow", {}, next(1), open},
      {"grid.previous", "Show the previous metric in Grid, measure in Treemap, or source and unit in Flow", {},
       next(-1), open},
      {"grid.show",
       "Show a metric in Grid",
       {{"metric", "a catalogue metric, such as cpu.utilisation", true, command::Listed(listOf("metric"))},
        {"kind", "the kind of entity, if the metric has several", false, command::Listed(listOf("metric kind"))}},
       [this](const Args& a) {
         // The metric is chosen before the lens is switched, so a refused metric leaves the window
         // on the lens it was showing. treemap.show behaves differently and switches anyway.
         if (base::Error err = lensCall("grid.Choose", a)) return err;
         return switchTo("grid");
       },
       open},
      {"flow.show", "Show Flow narrowed to an entity's traffic", {ref(true)},
       [this](const Args& a) { flowShow(*a.Get("ref")); }, open},
      {"flow.choose",
       "Show one source's traffic in Flow, in one unit",
       {{"choice", "a source and unit, such as this-machine/bytes, or */bytes for every source's", true,
         command::Suggested(checkChoice, [this](std::vector<std::string>& out) { flowChoiceNames(*this, out); })
             .Noted([this](std::string_view v) { return flowChoiceNote(*this, v); })}},
       [this](const Args& a) { return flowChoose(*this, a); },
       open},
      {"geo.show",
       "Show Geo at a place, or following an entity",
       {ref(false),
        {"place", "a place config names, or a point as lat, lon, instead of ref", false,
         command::Suggested([this](std::string_view v) { return checkPlace(*this, v); },
                            [this](std::vector<std::string>& out) { placeNames(*this, out); })}},
       [this](const Args& a) { return geoShow(*this, a); },
       open},
      {"treemap.show",
       "Show Treemap, sized by a measure, of one kind of entity",
       {{"by", "what sizes the tiles: an attribute or metric that adds up, such as bytes or requests per second", false,
         command::Listed([this](std::vector<std::string>& out) { lensList("measure", out); })},
        {"kind", "show only entities of this kind; without it, the filter stays", false,
         command::oneOfValues(kinds)}},
       [this](const Args& a) { return treemapShow(a); },
       open},
      {"grid.sort", "Sort Grid hottest first or by name", {by}, fwd("grid.SetOrder"), open},
      {"stream.severity", "Show events of a severity and above in Stream", {level}, fwd("stream.SetMinSeverity"),
       open},
      {"stream.scope", "Show events near the focus, or all, in Stream", {near}, fwd("stream.SetNear"), open},
      {"stream.top", "Scroll Stream to the newest event", {}, fwd("stream.Top"), open},
      // bookmarks
      {"place.save", "Bookmark this place", {newName("name", "one word to find it by")},
       [this](const Args& a) { return saveBookmark(a); }, open},
      {"place.go", "Go to a bookmark", {bookmark},
       [this](const Args& a) {
         if (const std::string* name = a.Get("name")) goBookmark(*name);
       },
       open},
      {"place.rename", "Rename a bookmark", {bookmark, newName("to", "its new name")},
       [this](const Args& a) { return renameBookmark(a); }, open},
      {"place.delete", "Delete a bookmark", {bookmark}, [this](const Args& a) { return deleteBookmark(a); }, open},
      // bookmark exchange
      {"place.export",
       "Export bookmarks to a file to share",
       {file,
        {"names", "the bookmarks to export, separated by commas; without it, all of them", false,
         command::Several(bookmarkNames)}},
       [this](const Args& a) { return exportBookmarks(a); },
       closed},
      {"place.import",
       "Import bookmarks from a file",
       {file,
        {"replace",
         "true takes the imported bookmark where a name is already used, instead of adding it as name-2", false,
         command::OneOf("true", "false")}},
       [this](const Args& a) { return importBookmarks(a); },
       closed},
      // compare
      {"compare.selected", "Compare the two selected entities, or the focus with the one selected", {},
       [this](const Args&) { return compareSelected(*this); }, open},
      {"compare.entities",
       "Compare two entities side by side",
       {{"a", "the entity on the left, by ref, as the context or search_entities gives it", true,
         command::Free([this](std::string_view v) { return checkRef(v); })},
        {"b", "the entity on the right, by ref", true,
         command::Free([this](std::string_view v) { return checkRef(v); })}},
       [this](const Args& a) {
         // An absent ref becomes an empty one, which avoids dereferencing null. The command
         // reports success whatever compareOn does with the two.
         const std::string *l = a.Get("a"), *r = a.Get("b");
         compareOn(*this, model::EntityRef(l ? *l : std::string()), model::EntityRef(r ? *r : std::string()), {});
         return base::Error();
       },
       open},
      {"compare.before", "Compare the focus with the window just before, or with the same window earlier", {ago},
       [this](const Args& a) { return compareBefore(*this, a); }, open},
      {"compare.swap", "Swap Compare's sides", {}, [this](const Args&) { return compareSwap(*this); }, open},
      // sources
      {"source.list", "Show or hide the sources, to turn them on and off", {}, [this](const Args&) { return sourceList(); },
       open},
      {"source.on", "Turn a source on", {instance}, [this](const Args& a) { return sourceTurn(a, true); }, open},
      {"source.off", "Turn a source off; its entities leave the view until it is on again", {instance},
       [this](const Args& a) { return sourceTurn(a, false); }, open},
      // updates
      {"updates.show", "Show or hide what is newer than this release", {}, fwd("toggleUpdates"), open},
      {"updates.install", "Download the newer Vantrel, check its signature, and install it on Y", {},
       fwd("installRelease"), open},
      {"updates.undo", "Undo the last update, bringing back the release it replaced", {}, fwd("undoUpdate"), closed},
      // modules
      {"modules.install", "Install a signed module package",
       {{"file", "a module package, .vtmod.tar.gz or .vtmod.zip", true,
         command::Free(packages::checkPackageName, "~/Downloads/acme-widget-1.4.0-linux-amd64.vtmod.tar.gz")}},
       [this](const Args& a) { return installPackage(a); }, closed},
      {"modules.get",
       "Download a marketplace module, show what it declares, and install it on Y",
       {{"id", "a module the marketplace offers, such as acme/compass", true,
         command::Suggested(packages::checkModuleID, listOf("module id"))}},
       fwd("modules.get"),
       open},
      {"modules.update",
       "Download a newer marketplace module, show what it changes, and install it on Y",
       {{"id", "an installed marketplace module, such as acme/gauge", true,
         command::Free(packages::checkModuleID, "acme/gauge")}},
       fwd("modules.update"),
       open},
      {"modules.revocations.add", "Add a signed revocation list",
       {{"file", "a revocation list signed by Vantrel", true, command::Free(anything, "~/Downloads/index")}},
       [this](const Args& a) { return addRevocations(a); }, closed},
  };
  return t;
}

// Adds the commands in table order and stops at the first one cmds refuses. Those added before it
// stay registered, so an error here means a partly filled table and not an empty one.
base::Error app::registerCommands() {
  for (Command& c : commands()) {
    // A command whose piece is not in this build says so instead of
    // succeeding without doing anything.
    if (c.Run)
      c.Run = [id = c.ID, run = std::move(c.Run)](const Args& a) -> base::Error {
        // The wrapper owns its handler and a copy of the ID, because c itself is moved into cmds
        // below. If the lens call behind modules.get returns errNotBuilt, the note reads
        // "modules.get is not in this build yet"; other errors pass through unchanged.
        base::Error err = run(a);
        if (base::Is(err, errNotBuilt)) return base::Errorf("%s is not in this build yet", id);
        return err;
      };
    // Moving out of c is allowed because the loop runs over a temporary vector that lives until
    // the loop ends and is read by nobody else. A command with an empty Run skips the wrapper and
    // is added as it is.
    if (base::Error err = cmds.Add(std::move(c))) return err;
  }
  return {};
}

// Gives null when the front lens does not implement Mover, so callers must test the result. The
// stage keeps ownership; fetch the pointer anew for each use, as another lens may have come to the
// front.
lens::Mover* app::mover() { return dynamic_cast<lens::Mover*>(pane_->stage->Front().Lens.get()); }

// Picks the target by the front lens. Flow and Treemap step their own choice, and with any other
// lens in front the step goes to Grid, even though Grid is not showing.
base::Error app::nextMeasure(int step) {
  // Arguments are text and only the sign of step survives: 1 gives "1" and -1 gives "-1", while a
  // step of 3 would also give "1" and 0 would give "-1". Flow does not use these arguments and
  // receives the number itself.
  Args a{{"step", step > 0 ? "1" : "-1"}};
  const std::string& front = pane_->lensName();
  if (front == "flow") {
    flowNext(*this, step);
    return {};
  }
  if (front == "treemap") return lensCall("treemap.Next", a);
  return lensCall("grid.Next", a);
}

// Sets the shared time window in one of two ways. A span of 6h alone gives a live window of six
// hours; 1h with until 2026-03-07T10:00:00Z gives the hour that ends at that instant.
void app::lastSpan(const command::Args& a) {
  auto span = timewin::ParseSpan(*a.Get("span"));
  // An unreadable span leaves the window as it was and says nothing. The parameter has its own
  // check, CheckSpan, whose error is where a user would read the reason.
  if (!span) return;
  const std::string* until = a.Get("until");
  if (!until) {
    win = timewin::Live(*span);
    return;
  }
  // Parsed before win is touched, so a bad end time cannot leave the window half changed or fall
  // back to live.
  auto ns = base::ParseRFC3339(*until);
  if (!ns) return;
  // The parsed value is a count of nanoseconds, and the clock's own duration may be coarser. The
  // cast makes that conversion explicit and cuts off whatever does not fit.
  win = timewin::Until(timewin::Time(std::chrono::duration_cast<timewin::Time::duration>(std::chrono::nanoseconds(*ns))),
                       *span, now());
}

// Starts from the place the window is at, so whatever is not set here carries over, and goes there
// by visit instead of changing the pane directly.
void app::flowShow(const model::EntityRef& ref) {
  nav::Place p = here();
  p.Lens = "flow";
  p.Focus = ref;
  // ops may have no camera to offer for this entity; the camera of the present place is then kept.
  if (auto cam = ops->focusPlace(*pane_, ref)) p.Camera = *cam;
  visit(p);
}

// Both arguments are optional. With neither, this simply visits Treemap from the present place,
// leaving the filter and the measure alone.
base::Error app::treemapShow(const command::Args& a) {
  nav::Place p = here();
  p.Lens = "treemap";
  // Replaces the whole filter and does not add to it: with kind service, a filter of status:warn
  // becomes kind:service.
  if (const std::string* kind = a.Get("kind")) p.Filter = "kind:" + *kind;
  // A measure that is refused does not stop the visit. The note names it, Treemap is still shown,
  // and the command returns success, so failed() does not write the lens's own error over this
  // note.
  if (const std::string* by = a.Get("by"))
    if (lensCall("treemap.Choose", a)) pane_->note = "Treemap cannot size tiles by " + *by;
  visit(p);
  return {};
}

// Answers for the current window's snapshot only, so a ref that passes now may be gone from a
// later one. Handlers still have to cope with an entity that is not there.
base::Error app::checkRef(std::string_view v) const {
  const model::SnapshotPtr& w = pane_->view.World;
  // The null test must come first. A window without a snapshot refuses every ref, since nothing
  // can be looked up yet.
  if (!w || !w->Entity(model::EntityRef(v))) return base::New("not in the world");
  return {};
}

// Appends to out without clearing it, and adds nothing while there is no world.
void app::instanceNames(std::vector<std::string>& out) const {
  if (!world) return;
  // Several instances can share a name, and the list should offer it once. Instances demo, web,
  // demo give demo, web, in order of first appearance; a name the caller had already put in out is
  // not added again either.
  for (const auto& inst : *world->instances())
    if (std::find(out.begin(), out.end(), inst.Name.str()) == out.end()) out.push_back(inst.Name.str());
}

}  // namespace vantrel::app
