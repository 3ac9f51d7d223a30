#include "internal/app/loop/loop.h"

#include <gtest/gtest.h>

#include "base/testing/alloc_counter.h"
#include "internal/app/apptest/shell_rig.h"
#include "internal/desktop/desktop.h"
#include "internal/layout/layout.h"
#include "internal/scene/camera.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;
using self::FrameReason;

input::Event ev(input::Kind k, uint32_t win = 0) {
  input::Event e;
  e.Kind = k;
  e.Window = win;
  return e;
}

input::Event key(input::Key k, uint32_t win = 0, input::Mod mods = 0) {
  input::Event e = ev(input::Kind::KeyPress, win);
  e.Key = k;
  e.Mods = mods;
  return e;
}

TEST(Loop, FirstPassWaitsNothingDrawsEveryWindowAndCountsOneWorldFrame) {
  shellRig r(2);
  EXPECT_EQ(r.lp->wait(true), base::Duration());
  ASSERT_FALSE(r.lp->pass(true));
  EXPECT_EQ(r.surf(0).renders, 1);
  EXPECT_EQ(r.surf(1).renders, 1);
  EXPECT_EQ(r.probe.Frames(FrameReason::World), 1u);
  for (auto why : {FrameReason::Input, FrameReason::Animation, FrameReason::Live})
    EXPECT_EQ(r.probe.Frames(why), 0u);
  EXPECT_NE(r.out.get().find("first frame"), std::string::npos);
  EXPECT_NE(r.out.get().find("since_start="), std::string::npos);
}

TEST(Loop, NothingDueDrawsNothingAndTheIdleGapIsNotAnInterval) {
  shellRig r;
  ASSERT_FALSE(r.lp->pass(true));
  r.clock.Advance(100ms);
  ASSERT_FALSE(r.lp->pass(false));
  EXPECT_EQ(r.surf(0).renders, 1);
  EXPECT_EQ(r.lp->last, steadyTime{});
  // Woken by input 300 ms later: no interval across the gap; the next one
  // is measured from that frame.
  r.clock.Advance(300ms);
  r.surf(0).queue.push_back(key('a'));
  r.lp->pump(*r.lp->win, base::Duration());
  ASSERT_FALSE(r.lp->pass(false));
  EXPECT_EQ(r.a().frames.Len(), 0);
  r.clock.Advance(10ms);
  r.surf(0).queue.push_back(key('b'));
  r.lp->pump(*r.lp->win, base::Duration());
  ASSERT_FALSE(r.lp->pass(false));
  ASSERT_EQ(r.a().frames.Len(), 1);
  EXPECT_EQ(r.a().frames.Last(), 10 * base::Millisecond);
  EXPECT_EQ(r.probe.Frames(FrameReason::Input), 2u);
}

TEST(Loop, TimeStepIsOneFrameAfterAnUndrawnPassElseTheGapCappedAt50ms) {
  shellRig r;
  r.hooks.tour = true;  // the tour's age records the focused window's step
  auto& fake = r.front(0);
  ASSERT_FALSE(r.lp->pass(true));
  ASSERT_EQ(r.hooks.tourSteps.size(), 1u);
  EXPECT_EQ(r.hooks.tourSteps[0], base::Duration(8'333'333));
  fake.settled = false;  // animating: drawn every pass
  r.clock.Advance(200ms);
  ASSERT_FALSE(r.lp->pass(false));
  EXPECT_EQ(r.hooks.tourSteps.back(), 50 * base::Millisecond);
  r.clock.Advance(20ms);
  ASSERT_FALSE(r.lp->pass(false));
  EXPECT_EQ(r.hooks.tourSteps.back(), 20 * base::Millisecond);
  // Not drawn in one pass: the next frame steps one frame again.
  fake.settled = true;
  r.clock.Advance(20ms);
  ASSERT_FALSE(r.lp->pass(false));
  EXPECT_EQ(r.hooks.tourSteps.size(), 3u);
  fake.settled = false;
  r.clock.Advance(30ms);
  ASSERT_FALSE(r.lp->pass(false));
  EXPECT_EQ(r.hooks.tourSteps.back(), base::Duration(8'333'333));
  // Every lens of the pane steps, shown or not.
  EXPECT_EQ(fake.steps, 4);
}

TEST(Loop, TwoDueWindowsMakeOneFrameUnderTheFirstWindowsCause) {
  shellRig r(2);
  ASSERT_FALSE(r.lp->pass(true));
  r.front(0).settled = false;                        // window 1 animates
  r.surf(0).queue.push_back(ev(input::Kind::PointerMove, 2));  // input for window 2
  r.lp->pump(*r.lp->win, base::Duration());
  ASSERT_FALSE(r.lp->pass(false));
  EXPECT_EQ(r.surf(0).renders, 2);
  EXPECT_EQ(r.surf(1).renders, 2);
  EXPECT_EQ(r.probe.Frames(FrameReason::Animation), 1u);
  EXPECT_EQ(r.probe.Frames(FrameReason::Input), 0u);
}

TEST(Loop, EventsFindTheirWindowAndFocusMovesBeforeTheKeyIsHandled) {
  shellRig r(2);
  pane* second = r.a().panes[1].get();
  ASSERT_EQ(r.lp->focus, r.lp->wins[0].get());
  // A move does not take the focus; a key does, before the app sees it.
  r.surf(0).queue.push_back(ev(input::Kind::PointerMove, 2));
  r.lp->pump(*r.lp->win, base::Duration());
  EXPECT_EQ(r.lp->focus, r.lp->wins[0].get());
  r.surf(0).queue.push_back(key('x', 2));
  r.lp->pump(*r.lp->win, base::Duration());
  EXPECT_EQ(r.lp->focus, r.lp->wins[1].get());
  EXPECT_EQ(r.hooks.keyboardSeen, second);
  EXPECT_EQ(r.a().before, r.a().panes[0].get());
  // Window 0 and an unknown id go to the focused window.
  r.lp->wins[1]->input = false;
  r.surf(0).queue.push_back(key('y', 0));
  r.surf(0).queue.push_back(key('z', 99));
  r.lp->pump(*r.lp->win, base::Duration());
  EXPECT_TRUE(r.lp->wins[1]->input);
  EXPECT_FALSE(r.lp->wins[0]->input);
}

TEST(Loop, PointerEventsArriveInSafeAreaCoordinates) {
  shellRig r(1, 640, 400);
  r.surf(0).safe = {10, 20, 600, 380};
  ASSERT_FALSE(r.lp->pass(true));  // the render takes up the inset
  input::Event m = ev(input::Kind::PointerMove);
  m.Pos = {110, 220};
  r.surf(0).queue.push_back(m);
  r.lp->pump(*r.lp->win, base::Duration());
  EXPECT_EQ(r.lp->events[0].Pos, (input::Point{100, 200}));
}

TEST(Loop, StillDropsPointerEventsButKeepsKeys) {
  shellRig r;
  r.lp->still = true;
  auto& fake = r.front(0);
  input::Event wheel = ev(input::Kind::Wheel);
  wheel.Delta = {0, 1};
  r.surf(0).queue = {ev(input::Kind::PointerMove), wheel, key(input::KeyF1)};
  r.hooks.takes = "actionKey";
  EXPECT_EQ(r.lp->pump(*r.lp->win, base::Duration()), 3);
  EXPECT_EQ(fake.handled, 0);
  EXPECT_EQ(r.hooks.log, std::vector<std::string>{"actionKey"});
}

// A desktop look that answers a dark preference once read.
class lookSource final : public desktop::Source {
 public:
  base::Chan<desktop::Change>& Changes() override { return changes_; }
  base::Result<desktop::Variant> Read(const std::string&, const std::string& key) override {
    if (key == "color-scheme") return desktop::Variant::Wrap(desktop::Variant::OfU32(1));
    return base::Fail(base::New("no such setting"));
  }

 private:
  base::Chan<desktop::Change> changes_{1};
};

TEST(Loop, ADesktopLookChangeRedrawsEveryWindowUnderWorld) {
  shellRig r(2);
  ASSERT_FALSE(r.lp->pass(true));
  auto src = std::make_shared<lookSource>();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  r.lp->desk = desktop::Follow(ctx, [src](const base::Context&) -> base::Result<std::shared_ptr<desktop::Source>> {
    return std::shared_ptr<desktop::Source>(src);
  });
  ASSERT_NE(desktop::LookOf(r.lp->desk.get()).second, 0u);
  ASSERT_FALSE(r.lp->pass(false));
  EXPECT_EQ(r.surf(0).renders, 2);
  EXPECT_EQ(r.surf(1).renders, 2);
  EXPECT_EQ(r.probe.Frames(FrameReason::World), 2u);
  EXPECT_EQ(r.probe.Frames(FrameReason::Desktop), 0u);
  // Applied once.
  ASSERT_FALSE(r.lp->pass(false));
  EXPECT_EQ(r.surf(0).renders, 2);
  cancel();
}

TEST(Reasons, RatesCloseEachSecondAndTheClosingFrameCountsInTheNext) {
  frameReasons why;
  steadyTime t0 = steadyTime{} + 1h;
  for (int i = 0; i <= 100; i++) why.add(FrameReason::Input, t0 + i * 10ms);
  EXPECT_DOUBLE_EQ(why.rate[0], 100.0);
  EXPECT_EQ(why.count[0], 1);
  std::string text;
  EXPECT_EQ(why.appendRates(text), "input 100.0/s");
  frameReasons two;
  two.rate[0] = 2;
  two.rate[2] = 1;
  text.clear();
  EXPECT_EQ(two.appendRates(text), "input 2.0/s  world 1.0/s");
}

// The F3 overlay's text grows when more causes show at once: a buffer
// warmed on one cause takes every cause without allocating.
TEST(Loop, RatesTextOfEveryCauseFitsAWarmBuffer) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "no allocation counter here";
  frameReasons one;
  one.rate[0] = 1;
  std::string text;
  one.appendRates(text);
  frameReasons all;
  for (double& r : all.rate) r = 123456.7;
  base::AllocCounter allocs;
  text.clear();
  all.appendRates(text);
  EXPECT_EQ(allocs.Count(), 0u) << text;
}

// A window fixed in time: its bar needs no frames.
void fixTime(app& a) { a.win = a.win.Pan(0, a.now()); }

TEST(Loop, WaitIsIdleAtMost250msZeroWhileAnimatingAnd10msWhileAsking) {
  shellRig r(2);
  fixTime(r.a());
  EXPECT_EQ(r.lp->wait(false), 250 * base::Millisecond);
  r.hooks.asks = true;
  EXPECT_EQ(r.lp->wait(false), 10 * base::Millisecond);
  r.front(1).settled = false;  // the second window animates
  EXPECT_EQ(r.lp->wait(false), base::Duration());
  // The focused pane is current again afterwards.
  EXPECT_EQ(&r.a().current(), r.lp->focus->pane);
}

TEST(Loop, ClosingTheLastWindowQuitsAndRunSucceedsAtTheNextPass) {
  shellRig r;
  r.surf(0).queue.push_back(ev(input::Kind::CloseRequest, 1));
  EXPECT_FALSE(r.lp->run(base::Background()));
  EXPECT_TRUE(r.a().quit);
  EXPECT_EQ(r.surf(0).renders, 1);
  EXPECT_EQ(r.surf(0).timeouts, std::vector<base::Duration>{base::Duration()});
}

TEST(Loop, ClosingOneOfTwoWindowsClosesItsSurfaceAndKeepsTheFocusAlive) {
  shellRig r(2);
  r.surf(0).queue.push_back(key('a', 2));
  r.surf(0).queue.push_back(ev(input::Kind::CloseRequest, 2));
  fakeSurface* second = &r.surf(1);
  r.lp->pump(*r.lp->win, base::Duration());
  EXPECT_FALSE(r.a().quit);
  ASSERT_EQ(r.lp->wins.size(), 1u);
  EXPECT_EQ(r.a().panes.size(), 1u);
  EXPECT_EQ(r.lp->focus, r.lp->wins[0].get());
  (void)second;  // closed and freed with its window
}

TEST(Loop, ARenderErrorEndsRun) {
  shellRig r;
  r.surf(0).renderErr = base::New("swapchain: lost");
  base::Error err = r.lp->run(base::Background());
  EXPECT_EQ(err.Text(), "swapchain: lost");
}

TEST(Loop, SafeAreaTranslatesAndClipsOnlyWhenSmaller) {
  struct tc {
    draw::Rect safe;
    const char* head;
  };
  for (const tc& c : {tc{{10, 20, 600, 380}, "transform [1 0 0 1 10 20]\nclip 0,0 600x380\n"},
                      tc{{0, 0, 640, 400}, ""}}) {
    shellRig r(1, 640, 400);
    r.surf(0).safe = c.safe;
    ASSERT_FALSE(r.lp->pass(true));
    const std::string& dump = r.surf(0).lastDump;
    EXPECT_EQ(dump.substr(0, std::string(c.head).size()), c.head) << dump;
    // The lens moves to its content rectangle; nothing moves the whole frame.
    if (std::string(c.head).empty()) {
      EXPECT_EQ(dump.find("transform [1 0 0 1 0 0]"), std::string::npos) << dump;
      EXPECT_EQ(dump.find("clip 0,0 640x400"), std::string::npos) << dump;
    }
    EXPECT_EQ(r.a().current().w, c.safe.W);
  }
}

TEST(Loop, WarmIdlePassAndWarmFrameAllocateNothing) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "no allocation counter here";
  shellRig r;
  r.surf(0).dumps = false;
  auto& fake = r.front(0);
  fake.settled = false;
  for (int i = 0; i < 3; i++) {
    r.clock.Advance(10ms);
    r.surf(0).queue.push_back(ev(input::Kind::PointerMove));
    r.lp->pump(*r.lp->win, base::Duration());
    ASSERT_FALSE(r.lp->pass(i == 0));
  }
  {
    base::AllocCounter allocs;
    r.clock.Advance(10ms);
    ASSERT_FALSE(r.lp->frame(FrameReason::Input));
    input::Event m = ev(input::Kind::PointerMove);
    r.a().handle(m);
    EXPECT_EQ(allocs.Count(), 0u);
  }
  fake.settled = true;
  ASSERT_FALSE(r.lp->pass(false));
  {
    base::AllocCounter allocs;
    r.lp->pump(*r.lp->win, base::Duration());
    ASSERT_FALSE(r.lp->pass(false));
    EXPECT_EQ(allocs.Count(), 0u);
  }
}

TEST(Loop, TenIdleSecondsOverASettledWorldDrawNothingAndAllocateNothing) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "no allocation counter here";
  twelveWorld tw;
  shellRig r;
  r.surf(0).dumps = false;
  r.a().world = tw.w.get();
  // Fixed and under reduced motion, nothing of the window moves by itself:
  // its warning halos hold still.
  fixTime(r.a());
  r.a().setReduceMotion(true);
  ASSERT_FALSE(r.lp->pass(true));
  ASSERT_FALSE(r.lp->pass(false));
  base::Duration waits[40];
  bool failed = false;
  r.surf(0).timeouts.reserve(64);  // the double's own record
  base::AllocCounter allocs;
  // Ten seconds of idle passes, each after the longest wait.
  for (int i = 0; i < 40; i++) {
    r.clock.Advance(250ms);
    waits[i] = r.lp->wait(false);
    r.lp->pump(*r.lp->win, base::Duration());
    failed = failed || !r.lp->pass(false).ok();
  }
  size_t n = allocs.Count();
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(failed);
  for (base::Duration w : waits) EXPECT_EQ(w, 250 * base::Millisecond);
  EXPECT_EQ(r.surf(0).renders, 1);
  for (size_t why = 0; why < self::kFrameReasons; why++)
    EXPECT_EQ(r.probe.Frames(FrameReason(why)), why == size_t(FrameReason::World) ? 1u : 0u) << why;
}

// A live bar draws when the present has moved a pixel along its track
// (here every third 250 ms wait), a breathing lens every 1/30 s, and a
// settled, fixed, still window not at all; none of these frames allocates.
TEST(Loop, TheLiveBarAndABreathingLensDrawAtTheirCadences) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "no allocation counter here";
  twelveWorld tw;
  shellRig r(1, 1280, 800, true);  // with the chrome, whose track the bar's step is measured on
  r.surf(0).dumps = false;
  app& a = r.a();
  a.world = tw.w.get();
  a.setReduceMotion(true);  // the world's warning halos hold still
  ASSERT_TRUE(a.win.Live);
  a.win.Span = base::Hour;
  ASSERT_FALSE(r.lp->pass(true));
  auto [step, pending] = a.timeDue();
  ASSERT_TRUE(pending);
  EXPECT_GE(step, 250 * base::Millisecond);
  EXPECT_LE(step, base::Second);
  const int every = int((step.Nanoseconds() + 249'999'999) / 250'000'000);
  EXPECT_EQ(every, 4) << "an hour over the track: a pixel a second or more";
  r.surf(0).timeouts.reserve(128);
  for (int i = 0; i < 8; i++) {  // warm: two live frames
    r.clock.Advance(250ms);
    ASSERT_FALSE(r.lp->pass(false));
  }
  const uint64_t lived = r.probe.Frames(FrameReason::Live);
  const int drawn = r.surf(0).renders;
  {
    base::AllocCounter allocs;
    for (int i = 0; i < 40; i++) {
      base::Duration w = r.lp->wait(false);
      EXPECT_LE(w, 250 * base::Millisecond);
      r.clock.Advance(250ms);
      r.lp->pump(*r.lp->win, base::Duration());
      ASSERT_FALSE(r.lp->pass(false));
    }
    EXPECT_EQ(allocs.Count(), 0u);
  }
  EXPECT_EQ(r.surf(0).renders - drawn, 40 / every);
  EXPECT_EQ(r.probe.Frames(FrameReason::Live) - lived, uint64_t(40 / every));

  // Breathing: the wait is the rest of 1/30 s, then a frame under animation.
  fixTime(a);
  lens::FakeLens& lung = r.front(0);
  lung.breathing = true;
  ASSERT_FALSE(r.lp->pass(false));
  r.clock.Advance(40ms);
  ASSERT_FALSE(r.lp->pass(false));
  const uint64_t breaths = r.probe.Frames(FrameReason::Animation);
  const int before = r.surf(0).renders;
  for (int i = 0; i < 30; i++) {
    base::Duration w = r.lp->wait(false);
    EXPECT_GT(w, base::Duration());
    EXPECT_LE(w, base::Duration(33'333'333));
    r.clock.Advance(std::chrono::nanoseconds(w.Nanoseconds()));
    ASSERT_FALSE(r.lp->pass(false));
  }
  EXPECT_EQ(r.surf(0).renders - before, 30);
  EXPECT_EQ(r.probe.Frames(FrameReason::Animation) - breaths, 30u);
  // A surface that keeps its frame takes a breath at the lens's pulse
  // instead: no list is built, and the cadence stays 1/30 s.
  r.surf(0).breathes = true;
  lung.pulse = 0.7f;
  {
    base::AllocCounter allocs;
    for (int i = 0; i < 30; i++) {
      base::Duration w = r.lp->wait(false);
      EXPECT_GT(w, base::Duration());
      EXPECT_LE(w, base::Duration(33'333'333));
      r.clock.Advance(std::chrono::nanoseconds(w.Nanoseconds()));
      ASSERT_FALSE(r.lp->pass(false));
    }
    EXPECT_EQ(allocs.Count(), 0u);
  }
  EXPECT_EQ(r.surf(0).renders - before, 30);
  EXPECT_EQ(r.surf(0).breaths, 30);
  EXPECT_EQ(r.surf(0).lastPulse, 0.7f);
  EXPECT_EQ(r.probe.Frames(FrameReason::Animation) - breaths, 60u);
  // Input still draws a whole frame.
  r.surf(0).queue.push_back(ev(input::Kind::PointerMove, 1));
  r.lp->pump(*r.lp->win, base::Duration());
  ASSERT_FALSE(r.lp->pass(false));
  EXPECT_EQ(r.surf(0).renders - before, 31);
  r.surf(0).breathes = false;
  // Still and fixed: nothing is due.
  lung.breathing = false;
  EXPECT_EQ(r.lp->wait(false), 250 * base::Millisecond);
  r.clock.Advance(250ms);
  ASSERT_FALSE(r.lp->pass(false));
  EXPECT_EQ(r.surf(0).renders - before, 31);
}

// An open, untouched tour card rings for a bounded time; then its ring
// stands and the loop draws nothing more than an idle window does.
TEST(Loop, AnUntouchedTourCardRingsABoundedTimeThenTheLoopRests) {
  shellRig r;
  app& a = r.a();
  fixTime(a);
  a.setReduceMotion(false);
  a.startTour();
  ASSERT_TRUE(a.keyTour.on);
  ASSERT_FALSE(r.lp->pass(true));
  base::Duration rang;
  while (a.animating() && rang < 20 * base::Second) {
    EXPECT_EQ(r.lp->wait(false), base::Duration());
    r.clock.Advance(16ms);
    rang = rang + 16 * base::Millisecond;
    ASSERT_FALSE(r.lp->pass(false));
  }
  EXPECT_GE(rang, 4 * base::Second);
  EXPECT_LE(rang, 5 * base::Second);
  EXPECT_TRUE(a.keyTour.on);
  // The ringing frames are the animation's; the standing card draws none.
  const uint64_t rung = r.probe.Frames(FrameReason::Animation);
  EXPECT_GE(rung, uint64_t(4 * base::Second / (16 * base::Millisecond)) - 1);
  const int renders = r.surf(0).renders;
  for (int i = 0; i < 40; i++) {
    EXPECT_EQ(r.lp->wait(false), 250 * base::Millisecond);
    r.clock.Advance(250ms);
    ASSERT_FALSE(r.lp->pass(false));
  }
  EXPECT_EQ(r.surf(0).renders, renders);
  EXPECT_EQ(r.probe.Frames(FrameReason::Animation), rung);
  // The next card rings again.
  a.advanceTour();
  EXPECT_TRUE(a.animating());
}

// A layout that keeps shuffling its nodes (a machine whose processes come
// and go) costs a frame for each new placement, but the view is flown to a
// new framing only when the framing would change much; between placements
// the loop rests.
TEST(Loop, NewPlacementsThatKeepTheViewAreNotFlownTo) {
  shellRig r;
  app& a = r.a();
  fixTime(a);
  a.setReduceMotion(false);
  pane& p = a.current();
  ASSERT_NE(p.topo, nullptr);
  auto placed = [](double dx, double scale) {
    auto out = std::make_shared<layout::Placement>();
    std::vector<layout::Vec> at;
    for (auto [x, y] : {std::pair{0.0, 0.0}, {100.0, 0.0}, {0.0, 100.0}, {100.0, 100.0}, {50.0, 40.0}})
      at.push_back({50 + (x - 50) * scale + dx, 50 + (y - 50) * scale});
    out->Positions = layout::Snapshot(std::move(at));
    return std::shared_ptr<const layout::Placement>(std::move(out));
  };
  // A key nobody binds: its frame draws the placement in place.
  auto place = [&](std::shared_ptr<const layout::Placement> pl) {
    p.view.Placement = std::move(pl);
    r.surf(0).queue.push_back(key(input::KeyF2));
    r.lp->pump(*r.lp->win, base::Duration());
    ASSERT_FALSE(r.lp->pass(false));
  };
  // Passes until nothing animates; the animation frames they drew.
  auto settle = [&] {
    const uint64_t before = r.probe.Frames(FrameReason::Animation);
    for (int i = 0; i < 1000 && r.lp->wait(false) == base::Duration(); i++) {
      r.clock.Advance(16ms);
      EXPECT_FALSE(r.lp->pass(false));
    }
    return r.probe.Frames(FrameReason::Animation) - before;
  };
  p.view.Placement = placed(0, 1);
  ASSERT_FALSE(r.lp->pass(true));
  EXPECT_EQ(settle(), 0u);  // the first placement is framed at once
  const scene::Place framed = p.cam->Target();

  const struct {
    const char* name;
    double dx, scale;
    bool flies;
  } cases[] = {
      {"a node nudged by the layout", 0.5, 1.0, false},
      {"the whole drifting by 3 %", 3, 1.0, false},
      {"grown by 5 %", 0, 1.05, false},
      {"moved by a third", 35, 1.0, true},
      {"grown to twice the size", 0, 2.0, true},
  };
  for (const auto& c : cases) {
    place(placed(0, 1));
    (void)settle();
    ASSERT_EQ(p.cam->Target(), framed) << c.name;
    const uint64_t keyed = r.probe.Frames(FrameReason::Input);
    place(placed(c.dx, c.scale));
    EXPECT_EQ(r.probe.Frames(FrameReason::Input), keyed + 1) << c.name;
    EXPECT_EQ(settle() > 0, c.flies) << c.name;
    EXPECT_EQ(!(p.cam->Target() == framed), c.flies) << c.name;
    // Then nothing more is drawn.
    const int drawn = r.surf(0).renders;
    for (int i = 0; i < 8; i++) {
      EXPECT_EQ(r.lp->wait(false), 250 * base::Millisecond) << c.name;
      r.clock.Advance(250ms);
      ASSERT_FALSE(r.lp->pass(false));
    }
    EXPECT_EQ(r.surf(0).renders, drawn) << c.name;
  }
}

// A chord's hint bar goes when the chord lapses: the loop wakes at the
// chord's deadline and draws one frame, so the hints and the keys agree.
TEST(Loop, ALapsedChordWakesTheLoopOnceAtItsDeadline) {
  shellRig r;
  app& a = r.a();
  fixTime(a);
  ASSERT_FALSE(r.lp->pass(true));
  r.surf(0).queue.push_back(key('t', 0, input::ModCtrl));
  r.lp->pump(*r.lp->win, base::Duration());
  ASSERT_FALSE(r.lp->pass(false));
  ASSERT_TRUE(a.chordWaiting());
  const int drawn = r.surf(0).renders;
  const uint64_t keyed = r.probe.Frames(FrameReason::Input);
  // Waiting for the second stroke draws nothing.
  for (int i = 0; i < 3; i++) {
    r.clock.Advance(300ms);
    ASSERT_FALSE(r.lp->pass(false));
  }
  EXPECT_EQ(r.surf(0).renders, drawn);
  // The wait ends just past the chord's deadline, then one frame is drawn.
  base::Duration left = r.lp->wait(false);
  EXPECT_GT(left, 99 * base::Millisecond);
  EXPECT_LE(left, 100 * base::Millisecond + base::Duration(1));
  r.clock.Advance(std::chrono::nanoseconds(left.Nanoseconds()));
  EXPECT_FALSE(a.chordWaiting());
  ASSERT_FALSE(r.lp->pass(false));
  EXPECT_EQ(r.surf(0).renders, drawn + 1);
  EXPECT_EQ(r.probe.Frames(FrameReason::Input), keyed + 1);  // a key's outcome
  EXPECT_EQ(a.shownHints(), &a.hintsBy.bars["topology"]);
  ASSERT_FALSE(r.lp->pass(false));
  EXPECT_EQ(r.surf(0).renders, drawn + 1);
  EXPECT_EQ(r.lp->wait(false), 250 * base::Millisecond);
}

}  // namespace
}  // namespace vantrel::app
