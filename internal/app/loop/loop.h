#pragma once
// The main loop: one per process, on the main thread, owning every OS
// window. Each pass waits for input for all windows together, hands each
// event to its window, runs the per-tick step once, decides per window
// whether and why it needs a frame, draws the due ones one after another,
// counts frames by cause and feeds the process probe. Frame intervals,
// per-window time steps and cause rates use the steady clock; the
// application's own clock stays for wall times.
//
// Threads: the main thread only; other threads reach it through the first
// surface's Wake.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/app/chrome/reasons.h"
#include "internal/app/loop/surface.h"
#include "internal/draw/list.h"
#include "internal/kernel/state.h"
#include "internal/ui/lineedit/lineedit.h"

namespace vantrel::kernel {
class Logger;
}
namespace vantrel::text {
class Source;
class System;
}  // namespace vantrel::text
namespace vantrel::self {
class Probe;
}
namespace vantrel::desktop {
class Follower;
}
namespace vantrel::kernel {
struct Config;
}
namespace vantrel::module {
class Registry;
}

namespace vantrel::app {

class app;
class pane;
struct configChange;
struct reloaded;

// When the program's variables were set up, before anything else ran.
std::chrono::steady_clock::time_point processStart();

// d to the nearest millisecond as duration text ("1.234s", "850ms").
std::string ms(base::Duration d);

// The follows of the remembered windows that opened (opened[i] for state i):
// for each in order, the place among them (from 1) of the window it
// follows, else 0. A follow of a window that did not open, or one that
// would close a loop, is dropped.
std::vector<int64_t> followsOpened(const std::vector<kernel::WindowState>& states, const std::vector<bool>& opened);

// The surface other threads wake the loop through (the first window's),
// held under a lock so that a window closing never leaves a dangling one.
class wakeVia {
 public:
  void poke();
  void use(surface* s);

 private:
  std::mutex mu_;
  surface* s_ = nullptr;
};

// One OS window's record.
struct window {
  std::unique_ptr<surface> surf;
  vantrel::app::pane* pane = nullptr;
  draw::List list;
  steadyTime last{};  // zero when not drawn in the previous pass
  bool input = false;
  bool breath = false;  // this pass draws only a breath: the pulse moved, nothing else
  bool typing = false;
  draw::Rect area;
  float caret = 0;
  draw::Point inset;
};

class loop {
 public:
  // The first surface, the application built around it, the text the
  // renders draw with (txtOwned may be null when txt lives elsewhere).
  loop(std::unique_ptr<surface> first, std::unique_ptr<vantrel::app::app> a, std::unique_ptr<text::System> txtOwned,
       text::Source& txt, base::Clock& clock, kernel::Logger& log, self::Probe& probe);
  ~loop();
  loop(const loop&) = delete;
  loop& operator=(const loop&) = delete;

  [[nodiscard]] base::Error run(const base::Context& ctx);
  base::Duration wait(bool first);
  int pump(inputSource& src, base::Duration timeout);
  [[nodiscard]] base::Error pass(bool first);
  std::pair<cause, bool> reason(window& w, cause c, bool synced, bool changed);
  [[nodiscard]] base::Error draw(cause c, const std::vector<window*>& due);
  [[nodiscard]] base::Error render(window& w, steadyTime now);
  // The focused window alone, with the cause (benchmarks).
  [[nodiscard]] base::Error frame(cause c);
  void close();
  void textInput();
  void typeIn(window& w, bool on);

  // ---- windows (windows.cpp) and remembered windows (remember.cpp) ----
  // Opens a window for every pane without one, closes those whose pane is
  // gone and keeps the focus on a live window. Nothing without windows.
  void mirror();
  // Opens an OS window for the pane and gives it the focus; on a failure
  // the pane is closed again and the current window notes why.
  bool openFor(pane* p);
  // Reopens the remembered windows (with oneWindow only the first; the rest
  // are held). The text is the failure to open any of them, else empty.
  std::string restore(const std::vector<kernel::WindowState>& remembered, bool oneWindow);
  // Each pane's lens, size and followed window in pane order; with one
  // window, the held states after it.
  std::vector<kernel::WindowState> windowStates() const;
  // windowStates into remember; nothing when remember is empty.
  [[nodiscard]] base::Error saveWindows();
  // The first-run tour, unless the state file records it as seen; a state
  // that cannot be read or saved is logged as "tour state".
  void firstTour();
  // True when the desktop look changed and was applied.
  bool followDesktop();
  void useTheme();
  // Makes the first window record when there is a surface and none yet.
  void windows();
  window* windowOf(uint32_t id);
  void setFocus(window& w);
  void useFocus();

  // Makes the application's control side (16 jobs, woken through the first
  // surface) and opens the control socket when the configuration enables
  // it; the stop function closes the socket and ends what it started.
  std::function<void()> startControl(const base::Context& ctx, const kernel::Config& cfg);

  // ---- configuration reload and watch (reload_apply.cpp) ----
  // The reload driver for the configuration file at path, whose content in
  // force is seen; the application keeps it.
  void startReloads(const base::Context& ctx, const module::Registry& reg, const std::string& path,
                    std::string seen);
  // Starts the watch when cfg wants one and none runs; stops it when cfg
  // does not want one.
  void watchAs(const kernel::Config& cfg);
  void stopReloads();
  // Hands watched content to the driver and applies a finished reload;
  // true when a result was taken.
  bool pollReload();
  void reloaded(vantrel::app::reloaded r);
  [[nodiscard]] base::Result<std::string> applyConfig(const configChange& c);

  vantrel::app::app& application() { return *app_; }
  text::System* textSystem() { return txtOwned_.get(); }

  surface* win = nullptr;
  std::vector<std::unique_ptr<window>> wins;
  window* focus = nullptr;
  std::vector<window*> due;
  opener open;
  self::Probe* probe;
  draw::Color bg;
  std::vector<input::Event> events;
  steadyTime last{};
  kernel::Logger& log;
  bool shown = false;
  std::function<void()> tick;
  bool still = false;
  std::string remember;
  std::vector<kernel::WindowState> held;
  std::shared_ptr<desktop::Follower> desk;
  uint64_t deskSeen = 0;
  std::shared_ptr<wakeVia> waker = std::make_shared<wakeVia>();
  // Tests only: objects draw allocates on every call, so that a test can
  // show the lens benchmark failing on a steady frame that allocates.
  int plantAllocs = 0;

 private:
  // The application's clipboard: the first window's, whichever that is now.
  class firstClipboard final : public lineedit::Clipboard {
   public:
    explicit firstClipboard(loop& l) : l_(l) {}
    std::string ClipboardText() override { return l_.win ? l_.win->ClipboardText() : std::string(); }

   private:
    loop& l_;
  };
  firstClipboard clip_{*this};
  std::unique_ptr<int> planted_;
  std::unique_ptr<surface> first_;  // until windows() takes it
  std::unique_ptr<vantrel::app::app> app_;
  std::unique_ptr<text::System> txtOwned_;
  text::Source& txt_;
  base::Clock& clock_;
};

}  // namespace vantrel::app
