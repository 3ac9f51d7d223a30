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
#include "internal/app/app/app_hooks.h"
#include "internal/app/commands/commands.h"
#include "internal/app/commands/hints.h"
#include "internal/app/chrome/latency.h"
#include "internal/app/pane/pane.h"
#include "internal/app/chrome/reasons.h"
#include "internal/app/tour/tour.h"
#include "internal/app/chrome/version.h"
#include "internal/observe/observe.h"
#include "internal/command/command.h"
#include "internal/command/keymap.h"
#include "internal/kernel/config.h"
#include "internal/nav/bookmarks.h"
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
namespace vantrel::lineedit {
class Clipboard;
}
namespace vantrel::nl {
struct Scene;
struct SceneEntity;
}
namespace vantrel::lookup {
struct Lookup;
}
namespace vantrel::palette {
struct Place;
}
namespace vantrel::kernel {
class Logger;
}
namespace vantrel::packages {
class modules;
}
namespace vantrel::updates {
class updater;
}
namespace vantrel::assist {
class Host;
class asking;
}  // namespace vantrel::assist
namespace vantrel::ops {
class App;
class controlling;
}  // namespace vantrel::ops
namespace vantrel::actionlog {
class Log;
}
namespace vantrel::acting {
class acting;
class side;
}  // namespace vantrel::acting

namespace vantrel::app {

class world;
class modulesGlue;
class updatesGlue;
class observing;
class narrating;
class seriesFeed;
class paletteGlue;
class reloads;
struct configChange;
struct viewInputs;

// The lens bar's entries with the keys bound to their commands.
std::vector<ui::LensEntry> barEntries(const command::Keymap& km);

// The top count a grid's cells feed asks for: the limit up to a multiple
// of 50, at most 500.
int64_t topCells(int64_t limit);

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
  // Runs fn with p current; the previous pane is current again however fn
  // ends, also by an exception.
  template <typename F>
  decltype(auto) within(pane* p, F&& fn) {
    struct restore {
      app* a;
      pane* was;
      ~restore() { a->pane_ = was; }
    } r{this, pane_};
    pane_ = p;
    return std::forward<F>(fn)();
  }
  [[nodiscard]] base::Result<pane*> newPane();
  // ---- windows (windows.cpp) and following (follow.cpp) ----
  // A new pane, made current, showing the current place at once: the same
  // world and placement, size, lens, filter and focus, the camera jumped
  // there, nothing fading in. Its window opens at the next mirror.
  [[nodiscard]] base::Error openView();
  // Drops the pane (its window closes at the next mirror), or sets quit
  // when it is the last; its followers stop following, and the pane before
  // it becomes current when it was.
  void closeView(pane* p);
  // What belonged to a closed pane goes to the current one; an assistant
  // request running in it is cancelled.
  void handOver(pane* p);
  // The 1-based place of p among the panes; 0 when absent.
  int64_t placeOf(const pane* p) const;
  // The window's number as the notes say it.
  std::string number(const pane* p) const;
  // The current place with another lens, shown without motion.
  void showLens(std::string_view name);
  // window.follow: stop following, or follow the window last used unless
  // that would close a loop; the outcome is the current window's note.
  void toggleFollow();
  // The current pane takes its leader's focus when it changed.
  void followLeader();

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
  // The narration panel when shown here, then the what-changed panel.
  void drawSidePanels(ui::UI& u);
  // The time bar takes the event times of the current pane's world when it
  // changed. The tick calls it as it takes a new world, so that drawing
  // allocates nothing; drawing calls it too, for a view never synced.
  // The time bar's record for this draw; allocates nothing once the
  // snapshot's event times are taken.
  const ui::TimeBar& timeBar();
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
  // Where a shown place's lens grows from: its focus on screen in the lens
  // in front, else the window's centre.
  draw::Point openFrom(const nav::Place& to) const;

  // ---- places and history (navigate.cpp), camera anchors (anchor.cpp) ----
  // What the current pane shows; the camera where it is headed, no anchors.
  nav::Place here() const;
  // The current pane shows the place; the history is not touched.
  void show(const nav::Place& to);
  // The place left, with its anchors, onto the history, then show.
  void visit(const nav::Place& to);
  // To the previous or next place; nothing when there is none.
  void back();
  void forward();
  // From the comparison to the lens beneath it, focused on ref.
  void leaveCompare(const model::EntityRef& ref);
  // here with its anchors from the topology layout.
  nav::Place kept() const;
  // Where the camera goes to show a place: its anchors when laid out, else
  // everything framed when they have gone (with a note), else its camera;
  // a place shown before the layout waits.
  scene::Place cameraFor(const nav::Place& to);
  // Every frame: a waiting place's camera flies to its anchors once they
  // are laid out, unless the camera moved meanwhile.
  void aimWaiting();

  // ---- the pointer, hover, selection and focus (pointer.cpp) ----
  // The world view's pointer: position, press and travel; a release of the
  // primary button within 4 units is a click; then the hover.
  void point(const input::Event& ev);
  // Button 1 starts a press, 3 and 4 go back, 5 forward.
  void press(const input::Event& ev);
  void click(input::Mod mods, float x, float y);
  // What the pointer rests on, from the stage; its change restarts the
  // peek delay and is emphasised by the grid and topology lenses.
  void updateHover();
  void toggleSelected(const model::EntityRef& ref);
  // The topology framing of the selection with the focus in front.
  std::optional<scene::Place> frameSelection();
  void drill(const model::EntityRef& root, const model::Kind& kind);
  // A click on empty space: the map expands a group, the treemap drills.
  bool openAt(float x, float y);
  bool expandAt(float x, float y);
  bool drillAt(float x, float y);

  // ---- peek cards (peek.cpp) ----
  // Something is hovered and has been for 150 ms.
  bool peeking();
  // Something is hovered and its card is not due yet.
  bool peekDue();
  // The card to draw this frame; null for none.
  const ui::Peek* peekContent();

  // ---- the time bar (timebar.cpp) ----
  // A pointer event for the time bar; true when it took it.
  bool timeInput(const input::Event& ev);
  void dragTime(const draw::Rect& track, const input::Event& ev);
  bool overTime(const draw::Rect& track, const input::Event& ev);
  void zoomTimeAt(float x, float amount, const draw::Rect& track);
  // The time left until the live bar, or a breathing lens, needs a frame;
  // false when nothing is due.
  std::pair<base::Duration, bool> timeDue();
  std::pair<base::Duration, bool> breathDue();
  // The pulse the current pane's breathing lens draws with now, and the
  // note that a breath of its last frame was presented instead of a draw.
  float pulse() const;
  void breathed();
  // drawnSteady + step − the present.
  base::Duration sinceDraw(base::Duration step) const;

  // ---- the current pane's feeds (navigate.cpp) ----
  // The feeds of the base lens follow what it shows: the treemap's tiles,
  // the grid's cells, the timeline's lane headlines; the others close.
  void followBack();
  // The series feed follows every metric offered for the entity, or for
  // each member of its merged group; without a feed, or with nothing
  // offered, the detail lens is told at once that there are none.
  void openSeries(const model::EntityRef& ref);
  // Once per tick, without blocking: the shown lenses ask their feeds for
  // points (the others for none) and take what arrived; true when any did.
  bool pollSeries();
  // A past window's events for the stream as the base lens; a live window,
  // or another lens, asks for none.
  bool pollEvents();

  // ---- bookmarks (places.cpp) and their exchange (share.cpp) ----
  // The places file at start (none: in memory only, with a warning); a bad
  // file is logged and shown in the current window's note.
  void openBookmarks(const base::Result<std::string>& path, kernel::Logger& log);
  void bookmarkNames(std::vector<std::string>& out) const;
  base::Error saveBookmark(const command::Args& a);
  base::Error renameBookmark(const command::Args& a);
  base::Error deleteBookmark(const command::Args& a);
  base::Error exportBookmarks(const command::Args& a);
  base::Error importBookmarks(const command::Args& a);
  // "bookmarks: " and the error, else "bookmark " and what was done; the
  // failure with that text, for the command to answer.
  base::Error noteResult(const base::Error& err, std::string_view done);
  void goBookmark(std::string_view name);
  // Visits a saved place, centred on its focus where the layout has it.
  void goSaved(nav::Place p);
  // The palette's place rows: the bookmarks, then the window's recent
  // places that no bookmark holds; places and marked say what is behind them.
  std::vector<palette::Place> palettePlaces();
  // Enter on the palette's place row i.
  void choosePlace(int64_t i);

  // ---- filter and merge (filter.cpp, merge.cpp) ----
  std::shared_ptr<const data::Filter> parseFilter(std::string_view text) const;
  void filterTo(std::string_view text);
  void useFilter(std::string_view text);
  int64_t matching();
  // The entities of the current world the filter matches, those of sources
  // turned off left out (matching when none is off).
  int64_t matchingOn();
  void toggleMerge();
  void regroup();

  // ---- look (appearance.cpp) ----
  // The configuration's theme and reduced motion for the desktop look; a
  // failure leaves both as they were.
  [[nodiscard]] base::Error applyLook(const desktop::Look& look, const kernel::Config& cfg);
  void setReduceMotion(bool on);
  void useChrome(const kernel::Chrome& c);
  void acted() { showMachine = false; }
  // ---- the first run (firstrun.cpp) ----
  // Once the layout is idle and this machine's host is known to the
  // topology lens, shows it there with its neighbours, at once; true when
  // the view moved.
  bool focusMachine();
  // This machine's host: the first host entity of the first localhost
  // instance that has one in the current pane's world.
  std::pair<model::EntityRef, bool> machine() const;

  // ---- the topology lens (topo.cpp) ----
  // Link mode and far threshold of every pane's topology lens.
  void useTopology(const kernel::Topology& t);
  void topologyOf(pane& p, const kernel::Topology& t);

  // ---- the grid and treemap lenses (lenses.cpp) ----
  // Reduced motion and the catalogue into a new pane's grid and treemap.
  void metricLensesOf(pane& p);
  void metricMotion(pane& p);
  // The application's catalogue into the pane's grid and treemap.
  void catalogueOf(pane& p);
  // With the treemap in front, opening a focused group tile drills into it;
  // true when it did.
  bool drillFocus();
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
  // How long the armed chord still waits for its second stroke; none when
  // no chord waits.
  std::optional<base::Duration> chordLeft();
  // The last frame showed a chord's hints and the chord has lapsed since:
  // one frame brings the hint bar back in step with the keys.
  bool chordLapsed() { return chordShown && !chordWaiting(); }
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
  void sourceAsked(vantrel::sources::Outcome outcome, const std::string& name);
  // What an external module's package declares, once its manifest is known.
  static std::vector<std::string> declaredRows(const modhost::Instance& inst);
  // The current window's sources panel while it is open.
  void drawSources(ui::UI& u);
  struct routed {
    std::string title;
    std::string id;
    command::Args args;
  };
  std::optional<routed> routeSource(std::string_view text);

  // ---- module packages and index checks (modules.cpp) ----
  bool pollRefusals();
  bool pollLeftOut();
  bool pollInstalls();
  bool pollChecks();
  void useChecks(const kernel::Config& cfg);
  void stopChecks();
  base::Error installPackage(const command::Args& a);
  base::Error addRevocations(const command::Args& a);
  // The packages side; null without a world, made at its first use.
  packages::modules* modules();
  // The first pause of the index checks; zero: the random one.
  base::Duration firstCheck;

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
  // The window in use as a scene: its place, selection, what it shows
  // (at most 50, most relevant first), metric names and attribute keys.
  nl::Scene scene();
  // What the window in use's scene is made of, into in's kept buffers.
  void takeView(viewInputs& in);
  // The offered metrics' names for the view block, read again after the
  // sources or the catalogue changed.
  const std::shared_ptr<const std::vector<std::string>>& offeredNames();
  // What the current view shows, most relevant first (at most limit), and
  // how many entities that is in all; withoutOff leaves out the entities of
  // sources turned off, which the world still holds until they stop.
  std::pair<std::vector<model::EntityRef>, int64_t> viewed(size_t limit, bool withoutOff = false);
  nl::SceneEntity sceneEntity(const model::Entity& e);
  // The current window as the model's tools read it (lookup.cpp): the
  // pane's world and filter, the window shown, the series feed's instances
  // and what they offer, the change groups, the index and gazetteer.
  std::shared_ptr<const vantrel::lookup::Lookup> lookup();

  // ---- the assistant (assist.cpp) ----
  void makeAssistant();

  // ---- actions (acting.cpp) ----
  // The action state over log (none: actions are off), replacing the one
  // the application starts with.
  void useActions(std::shared_ptr<actionlog::Log> log);
  // The actions panel in the window that has the keyboard: its list, or
  // its confirm step, which is then marked drawn.
  void drawActions(ui::UI& u);
  // The pointer moving over the actions panel or the confirm step where it
  // was drawn: no world hover under it.
  bool actionsPointer(const input::Event& ev);
  // The action commands' operations; false for another op.
  bool actionCall(std::string_view op, const command::Args& a);

  // ---- updates (updating.cpp) ----
  // The updates side; null without a world, made at its first use (the
  // copy located, a cut-off swap rolled back, the notices read).
  updates::updater* updater();
  // The update and marketplace commands' operations; false for another op.
  bool updatesCall(std::string_view op, const command::Args& a);
  bool pollDownloaded();
  bool pollReleaseDownloaded();
  bool pollReleaseInstalled();
  bool updateUpdates();
  bool updatesKey(const input::Event& ev);
  bool updatesPointer(const input::Event& ev);
  // The current window's updates panel, when open, after the other side
  // panels.
  void drawUpdates(ui::UI& u);

  // ---- the version text and missing modules (version.cpp) ----
  void stripVersion();
  bool versionClick(const input::Event& ev);
  bool askMissing();

  std::vector<ui::ModuleDot> dots, scratch;
  std::vector<ui::SourceRow> sourceRows_;  // updateSources' rows, reused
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
  // The narration panel (narration.cpp); never null. narrIn is the window
  // it is shown in, none until something opens it.
  std::unique_ptr<narrating> narr;
  pane* narrIn = nullptr;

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
  bool chordShown = false;  // the last drawn hint bar was a chord's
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
  std::unique_ptr<ops::controlling> ctl;
  // The application as the control operations see it; made at the first
  // poll with a control side.
  std::unique_ptr<ops::App> ctlApp;
  // The attribute keys of the view block, counted once per world.
  model::SnapshotPtr attrWorld;
  std::vector<std::string> attrKeys;
  // Counts the changes of the sources and the catalogue; metricNames were
  // read when it was metricNamesAt.
  uint64_t offeredGen = 0;
  uint64_t metricNamesAt = 0;
  std::shared_ptr<const std::vector<std::string>> metricNames;
  // The configuration reload driver; none where nothing can be reloaded.
  std::unique_ptr<reloads> reload;
  // The filter's metric and same-as tests.
  std::function<bool(const model::Entity&, std::string_view)> offers;
  std::function<bool(const model::Entity&, const model::EntityRef&)> linked;
  std::vector<model::EntityRef> selected;
  timewin::Window win = timewin::Live(15 * base::Minute);
  std::string home;
  nav::Bookmarks bookmarks;
  std::vector<nav::Place> places, recent;  // behind the palette's place rows
  size_t marked = 0;                       // how many of places are bookmarks
  bool showMachine = false;
  std::function<wallTime()> now;
  // The zone printed times are written in: the machine's, read once.
  timeaxis::Location loc = timeaxis::Local();
  base::Clock* clock;
  text::Source* txt = nullptr;
  // The application's clipboard (the first window's); none without windows.
  lineedit::Clipboard* clipboard = nullptr;
  // The one palette of all windows (palette.h); it fills the palette slot.
  std::unique_ptr<paletteGlue> palette;
  // The packages side and its view of the application (modules.cpp).
  std::shared_ptr<modulesGlue> modules_;
  // The updates side (updating.cpp); gone before the packages side.
  std::shared_ptr<updatesGlue> updates_;
  // Never null: the absent pieces when nothing else is set.
  appHooks* hooks;
  cmdHooks* ops;
  // The assistant (internal/nl/assist) and its host, this object
  // (assist.cpp); made with the application, dropped before the panes.
  std::unique_ptr<assist::Host> nlHost;
  std::unique_ptr<assist::asking> nl;
  // The action log (none: off) and the action state over the application.
  std::shared_ptr<actionlog::Log> actlog;
  std::unique_ptr<acting::side> actSide;
  std::unique_ptr<acting::acting> acts;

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
