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
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "cmd/vantrel/app_hooks.h"
#include "cmd/vantrel/pane.h"
#include "cmd/vantrel/reasons.h"
#include "cmd/vantrel/version.h"
#include "internal/observe/observe.h"
#include "internal/command/command.h"
#include "internal/command/keymap.h"
#include "internal/kernel/config.h"
#include "internal/theme/theme.h"
#include "internal/timewin/timewin.h"

namespace vantrel::draw {
class List;
}
namespace vantrel::text {
class System;
}

namespace vantrel::app {

class world;
class observing;

// Appends the zoom for the strip: no decimals from 1000, three significant
// digits from 10 or below 0.01, else two decimals; then "×".
void appendZoom(std::string& out, double z);

class app {
 public:
  using wallTime = std::chrono::system_clock::time_point;

  // Makes the first pane (current), registers the commands and binds the
  // default keys; a failure here is a faulty built-in table.
  [[nodiscard]] static base::Result<std::unique_ptr<app>> make(bool reduceMotion, std::string goos,
                                                               std::string driver, const theme::Theme& th,
                                                               base::Clock& clock);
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

  // ---- commands and keys ----
  void registerCommands();
  // The default bindings, then the configured overrides.
  [[nodiscard]] base::Error bindKeys(const command::Overrides& overrides);

  // ---- look ----
  void setReduceMotion(bool on);
  void useChrome(const kernel::Chrome& c);
  void acted() { showMachine = false; }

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
  bool breathFrameDue();
  bool liveFrameDue();

  // ---- panels, module dots, the status strip (app_draw.cpp) ----
  bool syncPanels(bool changed);
  bool redot();
  // The strip's content, rebuilt into strip's buffers.
  const ui::Status& status(float scale);
  // Lens bar, hint bar, frame-time overlay, time bar and status strip.
  void drawChrome(draw::List& list, float scale);

  // ---- sources on and off (sources.cpp) ----
  std::vector<command::Command> sourceCommands();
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
  void sourceNames(std::vector<std::string>& list);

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
  // The what-changed log and its panel (observing.cpp); never null.
  std::unique_ptr<observing> obs;
  observe::Log* observed = nullptr;
  // The chrome's text; null in runs without a window.
  text::System* txt = nullptr;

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
  frameTimes frames;
  frameReasons why;
  std::string whyText;
  bool overlay = false;
  bool hints = true;
  bool quit = false;
  bool latency = false;
  draw::Point raw;
  command::Registry cmds;
  std::optional<command::Keymap> keys;
  std::vector<model::EntityRef> selected;
  timewin::Window win = timewin::Live(15 * base::Minute);
  std::string home;
  bool showMachine = false;
  std::function<wallTime()> now;
  base::Clock* clock;
  // Never null: the absent pieces when nothing else is set.
  appHooks* hooks;

 private:
  explicit app(base::Clock& clock);

 public:
  ~app();

 private:
  bool tourKey(const input::Event& ev);
  void tourPointer(const input::Event& ev);

  pane* pane_ = nullptr;
  appHooks absent_;
  updateNotices noNotices_;
  // The filter count of the strip, kept until snapshot or filter change.
  model::SnapshotPtr countedSnap_;
  std::shared_ptr<const data::Filter> countedFilter_;
  int64_t counted_ = 0;
  ui::LensBar lensBar_;
  ui::FrameStats stats_;
  ui::TimeBar timeBar_;
};

}  // namespace vantrel::app
