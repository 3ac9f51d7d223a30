#pragma once
// The application object: what every window shares (the panes, one per
// window, the world, the configuration and theme in force, the command
// registry and key map, the time window and the selection) and the routing
// of every input event through its consumers in a fixed order. The pieces
// it routes to live behind appHooks (app_hooks.h). The per-tick step and
// the drawing of a window are methods of the same object (app_sync.cpp).
//
// Threads: the main thread only; no locks. Other threads reach it only
// through queues that the per-tick step drains.
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cmd/vantrel/app_hooks.h"
#include "cmd/vantrel/commands.h"
#include "cmd/vantrel/hints.h"
#include "cmd/vantrel/latency.h"
#include "cmd/vantrel/pane.h"
#include "cmd/vantrel/reasons.h"
#include "cmd/vantrel/tour.h"
#include "cmd/vantrel/version.h"
#include "internal/observe/observe.h"
#include "internal/command/command.h"
#include "internal/command/keymap.h"
#include "internal/kernel/config.h"
#include "internal/theme/theme.h"
#include "internal/timeaxis/timeaxis.h"
#include "internal/timewin/timewin.h"

namespace vantrel::draw {
class List;
}
namespace vantrel::text {
class Source;
}
namespace vantrel::lens {
class Mover;
}
namespace vantrel::desktop {
struct Look;
}
namespace vantrel::grid {
struct Metric;
}
namespace vantrel::control {
struct Request;
}

namespace vantrel::app {

class world;
class observing;
class seriesFeed;
class paletteGlue;
class reloads;
struct configChange;
class controlling;
struct controlReply;
struct Scene;
struct SceneEntity;

// The lens bar's entries with the keys bound to their commands.
std::vector<ui::LensEntry> barEntries(const command::Keymap& km);

// Appends the zoom for the strip: no decimals from 1000, three significant
// digits from 10 or below 0.01, else two decimals; then "×".
void appendZoom(std::string& out, double z);

class app {
 public:
  using wallTime = std::chrono::system_clock::time_point;

  // Makes the first pane (current), registers the commands and binds the
  // default keys; a failure here is a faulty built-in table. txt, which may
  // be null, is the text the lenses shape with and outlives the object.
  [[nodiscard]] static base::Result<std::unique_ptr<app>> make(bool reduceMotion, std::string goos,
                                                               std::string driver, const theme::Theme& th,
                                                               base::Clock& clock, text::Source* txt = nullptr);
  ~app();
  app(const app&) = delete;
  app& operator=(const app&) = delete;

  // ---- routing ----
  void handle(const input::Event& ev);
  bool panelKey(const input::Event& ev);
  void route(const input::Event& ev);

  // ---- panes ----
  pane& current() { return *pane_; }
  void use(pane* p) { pane_ = p; }
  [[nodiscard]] base::Result<pane*> newPane();
  // A new pane showing what the current one shows, made current.
  [[nodiscard]] base::Error openView();
  // Drops the pane (its window closes at the next mirror), or sets quit
  // when it is the last.
  void closeView(pane* p);
  // The 1-based place of p among the panes; 0 when absent.
  int64_t placeOf(const pane* p) const;

  // ---- commands and keys (commands.cpp) ----
  // The built-in table in registration order, each handler bound to this.
  std::vector<command::Command> commands();
  [[nodiscard]] base::Error registerCommands();
  // The configured overrides, then the default bindings; on success the hint
  // tables are rebuilt, on failure everything stays as it was.
  [[nodiscard]] base::Error bindKeys(const command::Overrides& overrides);
  // The one runner of keys, palette, chips, lens bar and tour: a failure's
  // text becomes the current window's note.
  base::Error runCommand(std::string_view id, const command::Args& args);
  void failed(const base::Error& err);
  // The hints the current window shows now; null for none.
  const std::vector<ui::Hint>* shownHints();

  // ---- chrome (chrome.cpp) ----
  // The chip tests of the strip and hint bar, from the registry and keys.
  void markHints();
  // The overlay drawer of a pane, when the text is the real system.
  void giveChrome(pane& p);
  void drawChrome(draw::List& list, float scale);
  // The time bar takes the event times of the current pane's world when it
  // changed. The tick calls it as it takes a new world, so that drawing
  // allocates nothing; drawing calls it too, for a view never synced.
  void timeBarEvents();
  // A press on a chip of the strip's right text runs it (runHint).
  bool hintClick(const input::Event& ev);
  // Runs a key or command chip; a call that does not pass the check opens
  // the palette with ">id " to complete it.
  void runHint(std::string_view text, bool key);

  // ---- the lens bar and link modes (lensbar.cpp) ----
  void drawLensBar(ui::UI& u);
  // A primary press in the bar is taken; on an entry it runs its command.
  bool lensBarClick(const input::Event& ev);
  // Line and trail modes of every pane's geo lens.
  void useGeo(const kernel::Geo& g);
  void geoOf(pane& p, const kernel::Geo& g);

  // ---- the key tour (tour.cpp) ----
  // The application's tour, else the tour slot of the hooks.
  bool touring();
  void advanceTour();
  void endTour();
  // At the first card ("app.tour"); the state file is not touched.
  void startTour();
  // The registry ran id: the tour moves on when the card counts it.
  void tourTried(std::string_view id);
  // Starts the tour unless the state file records it as seen, then records
  // it; a read error is returned and nothing starts.
  [[nodiscard]] base::Error firstTour(const std::string& statePath);
  void drawTour(ui::UI& u);

  // ---- view, time and lens commands ----
  lens::Mover* mover();
  [[nodiscard]] base::Error switchTo(std::string_view lens);
  void goHome();
  void focusOn(const model::EntityRef& ref);
  void clearFocus();
  [[nodiscard]] base::Error unfocus();
  [[nodiscard]] base::Error nextMeasure(int step);
  void lastSpan(const command::Args& a);
  void flowShow(const model::EntityRef& ref);
  [[nodiscard]] base::Error treemapShow(const command::Args& a);
  void cycleLinks();
  [[nodiscard]] base::Error checkRef(std::string_view ref) const;
  void instanceNames(std::vector<std::string>& out) const;

  // ---- the detail lens (detail.cpp) ----
  // Clock, zone, motion, actions and the action key of a pane's detail lens.
  void detailOf(pane& p);
  // detailOf for every pane, after the key bindings changed.
  void detailKeys();
  // view.open: openOn the ref when given, else open.
  [[nodiscard]] base::Error viewOpen(const command::Args& a);
  // Opens the detail lens on the focus; a note when there is none.
  [[nodiscard]] base::Error open();
  void openOn(const model::EntityRef& ref);
  // Leaves the detail lens for the lens beneath, keeping the focus.
  void leaveOverlay();
  // Where a place's lens opens from: the focus on screen for "detail".
  draw::Point openFrom(const place& to) const;
  // Starts fetching the series of the detail lens's entity (or of its
  // merged group); without a series feed, or with nothing offered, the lens
  // is told at once that there are none.
  void detailFetch(pane& p);
  // Once per tick: each open detail lens takes the series that arrived.
  bool pollDetail();

  // ---- places, filter and merge (filter.cpp, merge.cpp) ----
  place here() const;
  void visit(const place& to);
  // Applies a place to the current pane at once.
  void show(const place& to);
  std::shared_ptr<const data::Filter> parseFilter(std::string_view text) const;
  void filterTo(std::string_view text);
  void useFilter(std::string_view text);
  int64_t matching();
  void toggleMerge();
  void regroup();

  // ---- look ----
  void setReduceMotion(bool on);
  void useChrome(const kernel::Chrome& c);
  void acted() { showMachine = false; }

  // ---- the topology lens (topo.cpp) ----
  // Link mode and far threshold of every pane's topology lens.
  void useTopology(const kernel::Topology& t);
  void topologyOf(pane& p, const kernel::Topology& t);
  // Pointer position, press and travel of the current pane; the hover.
  void track(const input::Event& ev);
  // What the front lens has under the pointer becomes the hover.
  void hoverNow();

  // ---- the grid and treemap lenses (lenses.cpp) ----
  // Reduced motion and the catalogue into a new pane's grid and treemap.
  void metricLensesOf(pane& p);
  void metricMotion(pane& p);
  // The application's catalogue into the pane's grid and treemap.
  void catalogueOf(pane& p);
  // With the treemap in front, opening a focused group tile drills into it;
  // true when it did.
  bool drillFocus();
  // The series the grid or treemap in front needs, followed and handed to
  // it; true when some arrived.
  bool feedMetricLens();
  // The grid's and treemap's operations of the commands; others go to ops.
  [[nodiscard]] base::Error lensCall(std::string_view op, const command::Args& a);
  // The metric, metric kind and measure names of the current world; other
  // kinds from ops.
  void lensList(std::string_view kind, std::vector<std::string>& out);

  // ---- per tick and per window (app_sync.cpp) ----
  void resize(float w, float h);
  std::pair<cause, bool> syncWhy();
  std::pair<cause, bool> syncView(bool worldMoved);
  bool syncLenses();
  bool updateLenses();
  bool syncFeeds();
  bool pollReplies();
  bool animating();
  bool chordWaiting();
  void stepView(base::Duration dt);
  // stepView of the focused window, with the tour's age.
  void step(base::Duration dt);
  void draw(draw::List& list, float scale);
  data::TimeWindow dataWindow() const;
  // The latency test's two crosshairs on the overlay layer (latency.cpp).
  void drawLatency(draw::List& list, float scale);
  // Where the current pane's world camera sees its viewport from.
  draw::Point cameraOrigin() const;
  bool breathFrameDue();
  bool liveFrameDue();

  // ---- panels, module dots, the status strip (app_draw.cpp) ----
  bool syncPanels(bool changed);
  bool redot();
  // The strip's content, rebuilt into strip's buffers.
  const ui::Status& status(float scale);

  // ---- sources on and off (sources.cpp) ----
  // The handlers of source.list, source.on and source.off.
  base::Error sourceList();
  base::Error sourceTurn(const command::Args& a, bool on);
  void turnSource(const std::string& name, bool on);
  bool pollSources();
  bool updateSources(bool force);
  void restale();
  bool sourcesKey(const input::Event& ev);
  bool sourcesPointer(const input::Event& ev);
  bool sourceClick(const input::Event& ev);
  void sourceAsked(sourceOutcome outcome, const std::string& name);
  struct routed {
    std::string title;
    std::string id;
    command::Args args;
  };
  std::optional<routed> routeSource(std::string_view text);

  // ---- applying a reloaded configuration (reload_apply.cpp) ----
  // The change under the desktop look; a failure leaves everything as it
  // was. The text is what the note adds (a request not queued, sources.yaml
  // not saved), or empty.
  [[nodiscard]] base::Result<std::string> applyConfig(const desktop::Look& look, const configChange& c);
  std::string applyModules(const configChange& c);
  std::string forgetOff(const std::vector<std::string>& removed);
  void useInstances(const std::vector<modhost::Instance>& list);

  // ---- the series feed and the metric catalogue (catalogue.cpp) ----
  // The application's series feed: it skips the turned-off sources, the
  // catalogue and offers are read from it and every pane gets its feeds.
  void setSeries(std::shared_ptr<seriesFeed> f);
  // At most once a second: the catalogue read again, and handed on when it
  // changed.
  void refreshCatalogue();

  // ---- control jobs (controlling.cpp) and the view as text (view_block.cpp) ----
  // Serves every queued control job; true when one was served.
  bool pollControl();
  controlReply serveControl(const base::Context& ctx, const control::Request& r);
  controlReply serveHere(const base::Context& ctx, const control::Request& r);
  // The window in use as a scene: its place, selection, what it shows
  // (at most 50, most relevant first), metric names and attribute keys.
  Scene scene();
  // What the current view shows, most relevant first (at most limit), and
  // how many entities that is in all.
  std::pair<std::vector<model::EntityRef>, int64_t> viewed(size_t limit);
  SceneEntity sceneEntity(const model::Entity& e);

  // ---- the version text and missing modules (version.cpp) ----
  void stripVersion();
  bool versionClick(const input::Event& ev);
  bool askMissing();

  std::vector<ui::ModuleDot> dots, scratch;
  std::vector<model::ModuleID> stale;  // dots not live, neither off nor locked
  ui::Status strip;
  versionState version;
  bool askedMissing = false;
  updateNotices* notices;  // never null
  // The missing external modules; empty: the world's.
  std::function<std::vector<missingModule>()> findMissing;
  // The series cache forgets a source (set with the series feed).
  std::function<void(const model::ModuleID&)> forgetSeries;
  std::shared_ptr<seriesFeed> feed;
  std::vector<grid::Metric> catalogue;
  std::chrono::steady_clock::time_point catalogueAt{};
  // The what-changed log and its panel (observing.cpp); never null.
  std::unique_ptr<observing> obs;
  observe::Log* observed = nullptr;

  // The fields the loop and the other pieces share.
  std::vector<std::unique_ptr<pane>> panes;
  pane* before = nullptr;
  pane* keyboard = nullptr;
  bool reduceMotion = false;
  kernel::Chrome chrome;
  kernel::Config config;
  theme::Theme th;
  vantrel::app::world* world = nullptr;
  bool worldMoved = false;
  std::string driver;
  std::string goos;
  ui::FrameStats frames;
  frameReasons why;
  std::string whyText;
  bool overlay = false;
  bool hints = true;
  bool quit = false;
  vantrel::app::tour keyTour;
  bool latency = false;
  draw::Point raw;  // the pointer read at drawing time
  probe latencyProbe;
  command::Registry cmds;
  std::optional<command::Keymap> keys;
  command::Overrides overrides;
  hintTables hintsBy;
  // The control side; none until startControl (or a benchmark's client).
  std::unique_ptr<controlling> ctl;
  // The attribute keys of the view block, counted once per world.
  model::SnapshotPtr attrWorld;
  std::vector<std::string> attrKeys;
  // The configuration reload driver; none where nothing can be reloaded.
  std::unique_ptr<reloads> reload;
  // The filter's metric and same-as tests.
  std::function<bool(const model::Entity&, std::string_view)> offers;
  std::function<bool(const model::Entity&, const model::EntityRef&)> linked;
  std::vector<model::EntityRef> selected;
  timewin::Window win = timewin::Live(15 * base::Minute);
  std::string home;
  bool showMachine = false;
  std::function<wallTime()> now;
  // The zone printed times are written in: the machine's, read once.
  timeaxis::Location loc = timeaxis::Local();
  base::Clock* clock;
  text::Source* txt = nullptr;
  // The one palette of all windows (palette.h); it fills the palette slot.
  std::unique_ptr<paletteGlue> palette;
  // Never null: the absent pieces when nothing else is set.
  appHooks* hooks;
  cmdHooks* ops;

 private:
  explicit app(base::Clock& clock);
  bool tourKey(const input::Event& ev);
  void tourPointer(const input::Event& ev);

  pane* pane_ = nullptr;
  appHooks absent_;
  updateNotices noNotices_;
  ui::LensBar lensBar_;
  cmdHooks noOps_;
  ui::Hints chipTests_;
  // Display name of a key sequence to its first binding (markHints).
  std::map<std::string, command::Binding, std::less<>> hintKeys_;
  ui::TimeBar timeBar_;
  model::SnapshotPtr timeBarWorld_;  // the world whose events timeBar_ holds
};

}  // namespace vantrel::app
