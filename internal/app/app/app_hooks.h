#pragma once
// What the application object asks of the pieces that the palette, the
// tour and the overlays, navigation and the side panels, the assistant, the
// control socket, actions and index checks, the sources panel, the
// what-changed glue, the version notice and the configuration reload
// provide. Each operation keeps its owner's name and signature; the base
// class answers as if the piece were absent (nothing open, nothing taken,
// nothing due), so the shell runs before every piece exists and a test can
// put a recording double in every slot.
//
// Threads: the main thread only, like the application object.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "internal/draw/geom.h"
#include "internal/input/input.h"

namespace vantrel::ui {
struct Hint;
}
namespace vantrel::kernel {
struct Config;
struct Geo;
}  // namespace vantrel::kernel
namespace vantrel::modhost {
struct Instance;
}
namespace vantrel::grid {
struct Metric;
}
namespace vantrel::draw {
class List;
}
namespace vantrel::nav {
struct Place;
}
namespace vantrel::command {
class Args;
}
namespace vantrel::nl {
class Run;
struct Step;
}  // namespace vantrel::nl

namespace vantrel::app {

class pane;
class seriesFeed;

class appHooks {
 public:
  virtual ~appHooks() = default;

  // ---- palette, tour, lens bar and hint chips ----
  virtual bool paletteOpen() { return false; }
  // The palette takes the event, whatever it does with it.
  virtual void paletteInput(const input::Event&) {}
  // An entity search of the palette is pending.
  virtual bool paletteSearching() { return false; }
  // A finished entity search was taken in.
  virtual bool pollPalette() { return false; }
  // The palette's input field and caret offset, logical units.
  virtual std::pair<draw::Rect, float> paletteCaret() { return {draw::Rect{}, 0}; }
  // Draws the open palette last in the current window's frame.
  virtual void drawPalette(draw::List&) {}
  virtual bool tourOn() { return false; }
  // The tour's current stop counts pointer use.
  virtual bool tourCountsPointer() { return false; }
  virtual void tourNext() {}
  virtual void tourEnd() {}
  // The tour's card is still moving.
  virtual bool ringing() { return false; }
  virtual void stepTour(base::Duration) {}
  virtual bool lensBarClick(const input::Event&) { return false; }
  virtual bool hintClick(const input::Event&) { return false; }

  // ---- navigation and side panels ----
  virtual bool narrationKey(const input::Event&) { return false; }
  virtual bool narrationPointer(const input::Event&) { return false; }
  virtual bool timeInput(const input::Event&) { return false; }
  // Offered each pointer event after the application's own pointer
  // handling.
  virtual void point(const input::Event&) {}
  // The flow lens's resolved choice as "source/unit"; empty for the zero
  // choice.
  virtual std::string flowChoice(pane&) { return {}; }
  // A place's flow text: when it parses, the flow lens wants that choice
  // (and rebuilds when open on a world).
  virtual void wantFlow(pane&, const std::string&) {}
  virtual void collectEvents() {}
  // The comparison's two feeds are polled and handed to the compare lens;
  // true when something arrived.
  virtual bool pollCompare(pane&) { return false; }
  // The pane's grid and treemap lenses take the metric catalogue.
  virtual void setCatalogue(pane&, const std::vector<grid::Metric>&) {}
  // Sets the current pane's filter to the text (the palette's filterTo).
  virtual void filterTo(const std::string&) {}
  // Shows the named lens in the current pane.
  virtual void switchTo(const std::string&) {}
  // The narration panel as the assistant uses it; until the panel exists a
  // run is served, not shown. A new question's title opens it in the
  // current window; a new conversation shows the hint in place of the
  // question; the request log's view is a finished text under a title.
  virtual void narrate(std::string_view /*title*/) {}
  virtual void resetNarration() {}
  virtual void narrateText(std::string_view /*title*/, std::string_view /*text*/) {}
  // The question line under the text; true when it changed.
  virtual bool narrationAsk(std::string_view) { return false; }
  virtual bool narrationShown() { return false; }
  virtual void toggleNarration() {}
  // The run's text, step labels, tokens, pending step (showPending of the
  // assistant) and end in the panel; true when anything changed. The
  // assistant's per-tick poll calls it within the window that asked.
  virtual bool showRun(const nl::Run&) { return false; }
  // The words of one step of the model; empty: the tool's name.
  virtual std::string stepAction(const nl::Step&) { return {}; }
  // The panel links only these cited refs (explain's package).
  virtual void citeOnly(std::vector<std::string> /*refs*/) {}

  // ---- assistant ----
  // Cancels the running model request; true when one was running.
  virtual bool cancelAsk() { return false; }
  virtual bool confirmKey(const input::Event&) { return false; }
  // A model request is in flight (its done signal not yet given).
  virtual bool asking() { return false; }
  virtual bool pollAsk() { return false; }

  // ---- control socket, actions, index and update checks ----
  virtual bool actionsOpen() { return false; }
  virtual bool actionRunning() { return false; }
  virtual void clearActionLine() {}
  virtual bool actionKey(const input::Event&) { return false; }
  // The shared proposal path of the person and of control: the action of
  // args (action, ref, params) proposed by the proposer through the confirm
  // panel; the proposal as people read it (actionWhat).
  [[nodiscard]] virtual base::Result<std::string> proposeAs(const command::Args&, std::string_view /*by*/) {
    return base::Fail(base::New("actions need the action log, which is off"));
  }
  virtual bool updatesKey(const input::Event&) { return false; }
  virtual bool updatesPointer(const input::Event&) { return false; }
  virtual bool pollAction() { return false; }
  virtual bool pollRefusals() { return false; }
  virtual bool pollLeftOut() { return false; }
  virtual bool pollInstalls() { return false; }
  virtual bool pollDownloaded() { return false; }
  virtual bool pollReleaseDownloaded() { return false; }
  virtual bool pollReleaseInstalled() { return false; }
  virtual bool pollChecks() { return false; }
  virtual bool lapseProposal() { return false; }
  // The updates panel opens or closes (updates.show).
  virtual void toggleUpdates() {}
  // Rebuilds the updates panel's rows; true when it changed.
  virtual bool updateUpdates() { return false; }
  // The hint bar for a lens; null for none.
  virtual const std::vector<ui::Hint>* hintBar(const std::string&) { return nullptr; }

  // ---- sources, what changed, version notice, reload ----
  virtual bool sourcesKey(const input::Event&) { return false; }
  virtual bool sourcesPointer(const input::Event&) { return false; }
  virtual bool sourceClick(const input::Event&) { return false; }
  virtual bool pollSources() { return false; }
  virtual bool changesKey(const input::Event&) { return false; }
  virtual bool changesPointer(const input::Event&) { return false; }
  virtual bool newsClick(const input::Event&) { return false; }
  virtual bool newsFading() { return false; }
  // What the current pane now shows, for the what-changed log.
  virtual void seeShown() {}
  virtual bool versionClick(const input::Event&) { return false; }
  virtual bool askMissing() { return false; }
  // A reload applied: the index checks restart with the new settings; the
  // pieces take the new instances.
  virtual void useChecks(const kernel::Config&) {}
  virtual void useInstances(const std::vector<modhost::Instance>&) {}
};

}  // namespace vantrel::app
