/*
 * Drives the application over its windows, one pass after another: sleep until something is due,
 * hand the input to the panes, sync, then draw the windows that need it. Every window has its own
 * pane, and the application works on one pane at a time, chosen with use. Code that walks the
 * windows therefore has to end with useFocus, or later calls would act on the wrong pane. The
 * per-window input flag links the steps: pump sets it, reason reads it and pass clears it. Errors
 * from drawing end run, while text input and tour errors are only logged.
 */
#include "internal/app/loop/loop.h"

#include <algorithm>

#include "base/alloc_hook.h"
#include "internal/app/app/app.h"
#include "internal/app/app/palette.h"
#include "internal/kernel/log.h"
#include "internal/kernel/memory.h"
#include "internal/kernel/paths.h"
#include "internal/text/text.h"
#include "modules/self/probe.h"

namespace vantrel::app {

namespace {
// Taken when this file's statics are initialised, so the time logged with the first frame includes
// the startup work done between then and the loop.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();
}  // namespace

std::chrono::steady_clock::time_point processStart() { return kProcessStart; }

std::string ms(base::Duration d) { return d.Round(base::Millisecond).String(); }

namespace {
constexpr base::Duration kIdleWait = 250 * base::Millisecond;
constexpr base::Duration kAskWait = 10 * base::Millisecond;
// In nanoseconds, about 8.3 ms: the step for a window that has no previous frame to measure from.
constexpr base::Duration kFirstStep{8'333'333};
constexpr auto kMaxStep = std::chrono::milliseconds(50);

// Pointer moves are not among these, so passing over a window doesn't give it the focus.
bool takesFocus(input::Kind k) {
  return k == input::Kind::PointerDown || k == input::Kind::KeyPress || k == input::Kind::TextInput ||
         k == input::Kind::FocusGained;
}

base::Duration since(std::chrono::steady_clock::time_point t) {
  return base::Duration((std::chrono::steady_clock::now() - t).count());
}
}  // namespace

loop::loop(std::unique_ptr<surface> first, std::unique_ptr<vantrel::app::app> a, std::unique_ptr<text::System> txtOwned,
           text::Source& txt, base::Clock& clock, kernel::Logger& l, self::Probe& p)
    : probe(&p),
      log(l),
      first_(std::move(first)),
      app_(std::move(a)),
      txtOwned_(std::move(txtOwned)),
      txt_(txt),
      clock_(clock) {
  app_->clipboard = &clip_;
  // Must come before useTheme, which sets the bloom on the windows in wins and would find none.
  windows();
  useTheme();
  if (app_->palette) app_->palette->txt = dynamic_cast<text::System*>(&txt_);
}

loop::~loop() { close(); }

void loop::windows() {
  // The constructor and run both call this. Once first_ has been moved out or a window exists, it
  // does nothing.
  if (!first_ || !wins.empty()) return;
  auto w = std::make_unique<window>();
  w->surf = std::move(first_);
  w->pane = &app_->current();
  win = w->surf.get();
  // Sized at once: a quit before the first frame remembers the real size.
  draw::Rect area = win->SafeArea();
  app_->resize(area.W, area.H);
  waker->use(win);
  wins.push_back(std::move(w));
  focus = wins.front().get();
  app_->keyboard = focus->pane;
}

void loop::close() {
  // The waker lets go of the surface before it is closed, so a later poke isn't sent to a closed
  // one.
  waker->use(nullptr);
  for (auto& w : wins) w->surf->Close();
}

// An id of 0 or one that matches no window falls back to the focused window, which is null when
// there are no windows.
window* loop::windowOf(uint32_t id) {
  if (id != 0)
    for (auto& w : wins)
      if (w->surf->ID() == id) return w.get();
  return focus;
}

base::Error loop::run(const base::Context& ctx) {
  windows();
  for (bool first = true;; first = false) {
    // Checked before waiting, so a quit handled in one pass ends the loop without another sleep or
    // frame.
    if (app_->quit || ctx.Done()) return base::Error();
    base::Duration timeout = wait(first);
    pump(*win, timeout);
    textInput();
    if (base::Error err = pass(first)) return err;
  }
}

// Starts from the idle wait and takes the nearest deadline: with a breath due in 40 ms and a chord
// lapsing in 15 ms it gives 15 ms, or 10 ms while hooks is asking. An animation in any window
// means no wait at all.
base::Duration loop::wait(bool first) {
  if (first) return base::Duration();
  base::Duration d = kIdleWait;
  for (auto& w : wins) {
    app_->use(w->pane);
    if (app_->animating()) {
      useFocus();
      return base::Duration();
    }
    for (auto [due, pending] : {app_->breathDue(), app_->timeDue()})
      if (pending) d = std::min(d, std::max(due, base::Duration()));
  }
  if (app_->hooks->asking()) d = std::min(d, kAskWait);
  if (auto left = app_->chordLeft()) d = std::min(d, *left);
  useFocus();
  return d;
}

int loop::pump(inputSource& src, base::Duration timeout) {
  events.clear();
  src.Events(events, timeout);
  for (input::Event& ev : events) {
    bool pointing = input::IsPointer(ev.Kind);
    // While still is set, pointer events are dropped before they can mark a window as having input
    // or move the focus.
    if (still && pointing) continue;
    window* t = windowOf(ev.Window);
    // A window closed earlier in this batch takes no more events of its own;
    // the others go to the current pane.
    if (t && app_->placeOf(t->pane) == 0) {
      if (ev.Window != 0) continue;
      t = nullptr;
    }
    if (t) {
      if (pointing) {
        // Turns surface coordinates into pane coordinates, the reverse of the transform in render:
        // with an inset of 20, a pointer at 50 becomes 30.
        ev.Pos.X -= t->inset.X;
        ev.Pos.Y -= t->inset.Y;
      }
      t->input = true;
      if (takesFocus(ev.Kind)) setFocus(*t);
      app_->use(t->pane);
    }
    app_->handle(ev);
  }
  mirror();
  return static_cast<int>(events.size());
}

// The first match wins, so a window with both input and a world change is counted as Input. When
// the flag is false the cause means nothing.
std::pair<cause, bool> loop::reason(window& w, cause c, bool synced, bool changed) {
  if (w.input) return {cause::Input, true};
  if (changed) return {cause::World, true};
  if (app_->animating()) return {cause::Animation, true};
  // A lapsed chord is a key's outcome: its hint bar goes.
  if (app_->chordLapsed()) return {cause::Input, true};
  if (synced) return {c, true};
  if (app_->breathFrameDue()) return {cause::Animation, true};
  if (app_->liveFrameDue()) return {cause::Live, true};
  return {cause::Input, false};
}

base::Error loop::pass(bool first) {
  auto [c, needs] = app_->syncWhy();
  bool moved = app_->worldMoved;
  // When the desktop look has changed, pollReload is not called in this pass; its turn comes in
  // the next one.
  bool changed = followDesktop() || pollReload();
  kernel::TrimAboveLimit();
  due.clear();
  cause drawCause = cause::World;
  for (auto& wp : wins) {
    window& w = *wp;
    app_->use(w.pane);
    // The focused window uses the result of syncWhy from the top of the pass; the others sync only
    // their view, told whether the world moved.
    auto [wc, flag] = &w == focus ? std::pair{c, needs} : app_->syncView(moved);
    auto [rc, yes] = reason(w, wc, flag, changed);
    if (first) {
      rc = cause::World;
      yes = true;
    }
    // Due only because the lens breathes: the last list is presented again
    // at the new pulse (render).
    w.breath = yes && !first && rc == cause::Animation && !app_->animating() && !app_->liveFrameDue();
    w.input = false;
    if (yes) {
      // One draw covers all due windows but records one cause, that of the first due window in
      // order.
      if (due.empty()) drawCause = rc;
      due.push_back(&w);
    } else {
      // Forgetting the time makes the next frame start with kFirstStep instead of a step as long
      // as the pause.
      w.last = steadyTime{};
    }
  }
  useFocus();
  if (!due.empty()) return draw(drawCause, due);
  // Likewise for the loop: the idle gap must not be counted as a frame interval in draw.
  last = steadyTime{};
  return base::Error();
}

base::Error loop::draw(cause c, const std::vector<window*>& list) {
  base::AllocTag watched(base::AllocPath::Render);
  // Allocates on purpose inside the Render tag, plantAllocs times, so there are allocations for it
  // to watch.
  for (int i = 0; i < plantAllocs; i++) planted_ = std::make_unique<int>(i);
  auto start = std::chrono::steady_clock::now();
  steadyTime now = clock_.Steady();
  if (last != steadyTime{}) app_->frames.Add(base::Duration(std::max((now - last).count(), int64_t{0})));
  last = now;
  app_->why.add(c, now);
  base::Duration waited;
  for (window* w : list) {
    app_->use(w->pane);
    if (base::Error err = render(*w, now)) {
      useFocus();
      return err;
    }
    waited = waited + w->surf->AcquireWait();
  }
  useFocus();
  // Time spent waiting for surfaces is taken out: 16 ms in all with 10 ms of waiting is recorded
  // as 6 ms.
  probe->RecordFrame(since(start) - waited, c);
  if (!shown) {
    shown = true;
    log.Info("first frame", {{"since_start", ms(since(processStart()))}});
  }
  return base::Error();
}

base::Error loop::render(window& w, steadyTime now) {
  base::Duration dt = kFirstStep;
  if (w.last != steadyTime{}) {
    // After a 200 ms stall the step is 50 ms, so animations don't jump.
    auto d = std::clamp(now - w.last, std::chrono::steady_clock::duration::zero(),
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(kMaxStep));
    dt = base::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
  w.last = now;
  surface& s = *w.surf;
  const bool resized = s.Sync();
  draw::Rect area = s.SafeArea();
  const bool moved = w.inset.X != area.X || w.inset.Y != area.Y;
  w.inset = {area.X, area.Y};
  app_->resize(area.W, area.H);
  // Only the focused window steps the whole application. Doing so for each window would advance
  // shared state several times per frame.
  if (&w == focus) app_->step(dt);
  else app_->stepView(dt);
  // The last list can be reused only if size and inset are unchanged. When Breathe answers false,
  // the full draw below follows.
  if (w.breath && !resized && !moved) {
    auto breathed = s.Breathe(app_->pulse(), bg);
    if (!breathed) return breathed.error();
    if (*breathed) {
      app_->breathed();
      return base::Error();
    }
  }
  if (app_->latency) {
    draw::Point p = s.PointerNow();
    app_->raw = {p.X - w.inset.X, p.Y - w.inset.Y};
  }
  w.list.Reset();
  const bool inset = w.inset.X != 0 || w.inset.Y != 0;
  if (inset) w.list.PushTransform({1, 0, 0, 1, w.inset.X, w.inset.Y});
  auto [lw, lh] = s.LogicalSize();
  bool clipped = lw > area.W || lh > area.H;
  if (clipped) w.list.PushClip({0, 0, area.W, area.H});
  app_->draw(w.list, s.Scale());
  // Popped in the reverse order of the pushes, under the same conditions, so the list ends
  // balanced.
  if (clipped) w.list.PopClip();
  if (inset) w.list.PopTransform();
  return s.Render(w.list, txt_, bg);
}

// Draws the focused window outside a pass, without syncing or asking for a reason. It reuses due,
// so whatever was listed there is lost.
base::Error loop::frame(cause c) {
  base::AllocTag watched(base::AllocPath::Render);
  if (!focus) return base::Error();
  due.clear();
  due.push_back(focus);
  return draw(c, due);
}

void loop::typeIn(window& w, bool on) {
  // The surface is told only when the state changes, though this runs on every turn of the loop.
  if (on != w.typing) {
    w.typing = on;
    if (base::Error err = w.surf->TextInput(on)) log.Warn("text input", {{"err", err}});
  }
  if (!on) return;
  auto [r, caret] = app_->hooks->paletteCaret();
  if (r.X == w.area.X && r.Y == w.area.Y && r.W == w.area.W && r.H == w.area.H && caret == w.caret) return;
  w.area = r;
  w.caret = caret;
  draw::Rect moved{r.X + w.inset.X, r.Y + w.inset.Y, r.W, r.H};
  if (base::Error err = w.surf->TextInputArea(moved, caret)) log.Warn("text input area", {{"err", err}});
}

void loop::textInput() {
  bool open = app_->hooks->paletteOpen();
  // Text input is on for the focused window at most. When the focus moves with the palette open,
  // the old window is switched off here.
  for (auto& w : wins) typeIn(*w, open && w.get() == focus);
}

void loop::firstTour() {
  auto path = kernel::StatePath();
  base::Error err = path ? app_->firstTour(*path) : path.error();
  if (err) log.Warn("tour state", {{"err", err}});
}

}  // namespace vantrel::app
