/*
 * Scripted SDL events go through pumpEvents by way of a source that needs no SDL queue or window,
 * and the resulting input events are compared with what is expected. A test queues raw events,
 * makes one pass over them, then checks the output along with the state left behind: the waits
 * asked for, the pointer kept in the window. Window state lasts from pass to pass, so a test that
 * depends on the starting pointer, scale or pinch state builds its own window. The key and pinch
 * functions are also called directly.
 */
#include "internal/render/sdlgpu/events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "base/testing/alloc_counter.h"

namespace vantrel::sdlgpu {
namespace {

namespace s = sdl3;
using input::Kind;

// Events handed out in order; records the waits asked for.
class injected final : public eventSource {
 public:
  std::deque<s::SDL_Event> queue;
  // One entry for each poll, the failing ones included, so a pass that drains n events adds at
  // least n + 1 entries.
  std::vector<int32_t> waits;
  // Stands for the live keyboard state. Key events carry their own modifiers in key.mod, so a test
  // can tell the two sources apart by setting just one.
  s::SDL_Keymod mods = 0;

  // Never sleeps: an empty queue fails at once whatever the timeout, so tests of long waits still
  // run instantly.
  bool poll(int32_t timeoutMs) override {
    waits.push_back(timeoutMs);
    if (queue.empty()) return false;
    current_ = queue.front();
    queue.pop_front();
    return true;
  }
  const s::SDL_Event& event() const override { return current_; }
  s::SDL_Keymod modState() override { return mods; }

 private:
  // Holds the event last taken. A failed poll leaves it alone, and the next successful one
  // overwrites what event() refers to.
  s::SDL_Event current_{};
};

// The rest of the event is zeroed, so until a test fills them in, the window id is 0 and text
// pointers are null.
s::SDL_Event ev(s::SDL_EventType t) {
  s::SDL_Event e{};
  e.type = t;
  return e;
}

s::SDL_Event key(s::SDL_Keycode k, s::SDL_Keymod mod = 0) {
  s::SDL_Event e = ev(s::SDL_EVENT_KEY_DOWN);
  e.key.key = k;
  e.key.mod = mod;
  e.key.windowID = 1;
  return e;
}

s::SDL_Event pinch(float scale, s::SDL_EventType t = s::SDL_EVENT_PINCH_UPDATE) {
  s::SDL_Event e = ev(t);
  e.pinch.scale = scale;
  e.pinch.windowID = 1;
  return e;
}

// One window serves both as the only listed window and as the called one, so events with id 0
// reach it too. At point scale 1 coordinates come through unchanged unless a test sets another
// scale.
struct pass {
  injected src;
  eventWindow win;
  std::vector<input::Event> out;
  pass() {
    win.id = 1;
    win.pointScale = 1;
    win.logicalW = 800;
    win.logicalH = 500;
  }
  // Returns the fixture's own vector, which the next run clears. The source and the window keep
  // their state between runs.
  std::vector<input::Event>& run(base::Duration wait = base::Duration(0)) {
    eventWindow* ws[] = {&win};
    out.clear();
    pumpEvents(src, ws, win, wait, out);
    return out;
  }
};

// The first poll always has timeout 0, and the real wait follows only when that finds nothing. 300
// µs rounds down to 0 and is raised to 1, since a 0 would poll again instead of waiting; 2500 µs
// rounds down to 2. A wait of 0 or less ends after the single poll.
TEST(Events, WaitsInWholeMillisecondsAtLeastOne) {
  struct Case {
    base::Duration wait;
    std::vector<int32_t> polls;
  } cases[] = {
      {base::Duration(0), {0}},
      {base::Duration(-5), {0}},
      {300 * base::Microsecond, {0, 1}},
      {2500 * base::Microsecond, {0, 2}},
  };
  for (const auto& c : cases) {
    pass p;
    p.run(c.wait);
    EXPECT_EQ(p.src.waits, c.polls) << c.wait.String();
  }
  pass busy;  // an event at once: no wait
  busy.src.queue.push_back(ev(s::SDL_EVENT_QUIT));
  busy.run(2500 * base::Microsecond);
  // The first poll takes the quit event and the second finds the queue empty. Having an event
  // already, the pass ends without the 2 ms wait.
  EXPECT_EQ(busy.src.waits, (std::vector<int32_t>{0, 0}));
}

TEST(Events, Keys) {
  struct Case {
    s::SDL_Keycode code;
    std::optional<input::Key> want;
  } cases[] = {
      {0x7E, 0x7E},
      {0x20, 0x20},
      {0x7F, input::KeyDelete},
      {s::SDLK_RETURN, input::KeyEnter},
      {s::SDLK_KP_ENTER, input::KeyEnter},
      {s::SDLK_ESCAPE, input::KeyEsc},
      {s::SDLK_F1, input::KeyF1},
      {s::SDLK_F4, input::KeyF4},
      {s::SDLK_INSERT, input::KeyInsert},
      {s::SDLK_F4 + 1, std::nullopt},  // F5
      {s::SDLK_KP_PLUS, '+'},
      {s::SDLK_KP_MINUS, '-'},
      {s::SDLK_KP_EQUALS, '='},
      {s::SDLK_KP_0, '0'},
      {0x1F, std::nullopt},
      {0xE9, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each code is checked twice: directly, then through a whole pass, where a key with no mapping
    // must yield no event at all.
    EXPECT_EQ(keyFrom(c.code), c.want) << std::hex << c.code;
    pass p;
    p.src.queue.push_back(key(c.code));
    auto& got = p.run();
    // An assertion that ends the test, because got[0] is read next and must exist.
    ASSERT_EQ(got.size(), c.want ? 1u : 0u) << std::hex << c.code;
    if (c.want) {
      EXPECT_EQ(got[0].Key, *c.want);
    }
  }
}

TEST(Events, KeyModsRepeatAndReleases) {
  pass p;
  // Left and right sides are mixed to show that either sets the bit. The source's own mods stay 0,
  // so the expected bits can only come from the event.
  s::SDL_Event down = key('a', s::SDL_KMOD_RSHIFT | s::SDL_KMOD_LCTRL | s::SDL_KMOD_RALT | s::SDL_KMOD_LGUI);
  down.key.repeat = true;
  p.src.queue.push_back(down);
  s::SDL_Event up = down;
  up.type = s::SDL_EVENT_KEY_UP;
  p.src.queue.push_back(up);
  auto& got = p.run();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, Kind::KeyPress);
  EXPECT_EQ(got[0].Mods, input::ModShift | input::ModCtrl | input::ModAlt | input::ModSuper);
  EXPECT_TRUE(got[0].Repeat);
  EXPECT_EQ(got[0].Window, 1u);
}

TEST(Events, PointerInLogicalUnits) {
  pass p;
  p.win.pointScale = 1 / 1.5f;  // a driver reporting pixels at scale 1.5
  s::SDL_Event motion = ev(s::SDL_EVENT_MOUSE_MOTION);
  // Filled by position in SDL's field order: window id 1, position (300, 150), relative motion (3,
  // -6). Times 1 / 1.5 these become (200, 100) and (2, -4).
  motion.motion = {s::SDL_EVENT_MOUSE_MOTION, 0, 0, 1, 0, 0, 300, 150, 3, -6};
  s::SDL_Event press = ev(s::SDL_EVENT_MOUSE_BUTTON_DOWN);
  press.button.windowID = 1;
  press.button.button = 7;
  press.button.x = 30;
  press.button.y = 60;
  s::SDL_Event wheel = ev(s::SDL_EVENT_MOUSE_WHEEL);
  wheel.wheel.windowID = 1;
  wheel.wheel.x = 0.5f;
  // Wheel amounts are not lengths in the window, so the point scale leaves them at 0.5 and -2,
  // while the wheel's mouse position is scaled: 450 to 300 and 15 to 10.
  wheel.wheel.y = -2;
  wheel.wheel.direction = 1;  // flipped: not applied
  wheel.wheel.mouse_x = 450;
  wheel.wheel.mouse_y = 15;
  for (auto e : {motion, press, wheel}) p.src.queue.push_back(e);
  // Button events have no modifier field, so the translation asks the source for this value.
  p.src.mods = s::SDL_KMOD_LCTRL;
  auto& got = p.run();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Kind, Kind::PointerMove);
  EXPECT_FLOAT_EQ(got[0].Pos.X, 200);
  EXPECT_FLOAT_EQ(got[0].Pos.Y, 100);
  EXPECT_FLOAT_EQ(got[0].Delta.X, 2);
  EXPECT_FLOAT_EQ(got[0].Delta.Y, -4);
  EXPECT_EQ(got[1].Kind, Kind::PointerDown);
  EXPECT_EQ(got[1].Button, 0);  // button 7
  EXPECT_EQ(got[1].Mods, input::ModCtrl);
  EXPECT_FLOAT_EQ(got[1].Pos.X, 20);
  EXPECT_EQ(got[2].Kind, Kind::Wheel);
  EXPECT_FLOAT_EQ(got[2].Delta.X, 0.5f);
  EXPECT_FLOAT_EQ(got[2].Delta.Y, -2);
  EXPECT_FLOAT_EQ(got[2].Pos.X, 300);
  EXPECT_FLOAT_EQ(p.win.pointer.X, 300);  // the last pointer position is kept
  EXPECT_FLOAT_EQ(p.win.pointer.Y, 10);
}

// SDL gives finger positions and motion as fractions of the window, so they are multiplied by the
// logical size: 0.5 × 800 = 400, 0.1 × 800 = 80, -0.1 × 500 = -50.
TEST(Events, FingersSpanTheLogicalSize) {
  pass p;
  p.win.logicalW = 1600 / 2.f;  // 1600 x 1000 pixels at scale 2
  p.win.logicalH = 1000 / 2.f;
  s::SDL_Event f = ev(s::SDL_EVENT_FINGER_MOTION);
  f.tfinger.fingerID = 42;
  f.tfinger.x = 0.5f;
  f.tfinger.y = 0.5f;
  f.tfinger.dx = 0.1f;
  f.tfinger.dy = -0.1f;
  f.tfinger.windowID = 1;
  p.src.queue.push_back(f);
  auto& got = p.run();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, Kind::TouchMove);
  EXPECT_EQ(got[0].Finger, 42u);
  EXPECT_FLOAT_EQ(got[0].Pos.X, 400);
  EXPECT_FLOAT_EQ(got[0].Pos.Y, 250);
  EXPECT_FLOAT_EQ(got[0].Delta.X, 80);
  EXPECT_FLOAT_EQ(got[0].Delta.Y, -50);
}

TEST(Events, PinchRatios) {
  struct Case {
    bool cumulative;
    // A cumulative driver's scale is divided by the one before, starting from 1: 1.1 / 1, 1.21 /
    // 1.1 = 1.1, then 1.1 / 1.21, about 0.91, as the fingers close again. Otherwise each scale is
    // already a ratio and passes through.
    std::vector<float> want;
  } cases[] = {{true, {1.1f, 1.1f, 1.1f / 1.21f}}, {false, {1.1f, 1.21f, 1.1f}}};
  for (const auto& c : cases) {
    pass p;
    p.win.pinch.cumulative = c.cumulative;
    p.win.pointer = {5, 6};
    p.src.queue.push_back(pinch(0, s::SDL_EVENT_PINCH_BEGIN));
    for (float sc : {1.1f, 1.21f, 1.1f}) p.src.queue.push_back(pinch(sc));
    p.src.queue.push_back(pinch(0, s::SDL_EVENT_PINCH_END));
    auto& got = p.run();
    // Begin and end produce no events of their own, leaving the three updates. Each is placed at
    // the window's last pointer position.
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(got[i].Kind, Kind::Pinch);
      EXPECT_NEAR(got[i].Scale, c.want[i], 1e-6) << c.cumulative << " " << i;
      EXPECT_EQ(got[i].Pos, (input::Point{5, 6}));
    }
  }
  // Without a begin the last scale of the gesture before divides.
  eventWindow w;
  w.pinch.cumulative = true;
  // The order of these calls matters, as each leaves its scale as the next divisor: 2 / 1 = 2,
  // then 3 / 2 = 1.5.
  EXPECT_FLOAT_EQ(pinchRatio(w, 2), 2);
  EXPECT_FLOAT_EQ(pinchRatio(w, 3), 1.5f);
  EXPECT_FLOAT_EQ(pinchRatio(w, -1), 0);  // negative passes as 0
  w.pinch.cumulative = false;
  EXPECT_FLOAT_EQ(pinchRatio(w, -1), 0);
}

TEST(Events, TextAndComposition) {
  pass p;
  const char* composed = "\xe6\x97\xa5\xe6\x9c\xac";  // two three-byte characters
  // SDL counts the start in characters, while Cursor is a byte offset: 1 becomes 3. A start past
  // the end (5) or a negative one puts the cursor at the end, byte 6.
  for (int start : {1, 5, -1, 0}) {
    s::SDL_Event e = ev(s::SDL_EVENT_TEXT_EDITING);
    e.edit.windowID = 1;
    e.edit.text = composed;
    e.edit.start = start;
    p.src.queue.push_back(e);
  }
  s::SDL_Event none = ev(s::SDL_EVENT_TEXT_EDITING);  // SDL gives no text
  p.src.queue.push_back(none);
  s::SDL_Event typed = ev(s::SDL_EVENT_TEXT_INPUT);
  typed.text.text = "h\xc3\xa9";
  p.src.queue.push_back(typed);
  s::SDL_Event empty = typed;
  empty.text.text = "";
  p.src.queue.push_back(empty);
  auto& got = p.run();
  // Four compositions, the one without text, and the typed text. A composition with null text
  // still arrives, as an empty one, but empty typed text is dropped.
  ASSERT_EQ(got.size(), 6u);
  std::vector<int> cursors;
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(got[i].Kind, Kind::TextEditing);
    EXPECT_EQ(got[i].Text, composed);
    cursors.push_back(got[i].Cursor);
  }
  EXPECT_EQ(cursors, (std::vector<int>{3, 6, 6, 0}));
  EXPECT_EQ(got[4].Text, "");
  EXPECT_EQ(got[4].Cursor, 0);
  EXPECT_EQ(got[5].Kind, Kind::TextInput);
  EXPECT_EQ(got[5].Text, "h\xc3\xa9");
}

TEST(Events, WindowEventsAndTheirTargets) {
  pass p;
  eventWindow other;
  other.id = 2;
  other.pointScale = 0.5f;
  struct Case {
    s::SDL_EventType type;
    std::optional<Kind> want;
  } cases[] = {
      {s::SDL_EVENT_WINDOW_SHOWN, Kind::WindowChanged},
      {s::SDL_EVENT_WINDOW_EXPOSED, Kind::WindowChanged},
      {s::SDL_EVENT_WINDOW_RESIZED, Kind::WindowChanged},
      {s::SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED, Kind::WindowChanged},
      {s::SDL_EVENT_WINDOW_RESTORED, Kind::WindowChanged},
      {s::SDL_EVENT_WINDOW_DISPLAY_SCALE_CHANGED, Kind::WindowChanged},
      {s::SDL_EVENT_WINDOW_MOUSE_LEAVE, Kind::PointerLeave},
      {s::SDL_EVENT_WINDOW_CLOSE_REQUESTED, Kind::CloseRequest},
      {s::SDL_EVENT_WINDOW_FOCUS_GAINED, Kind::FocusGained},
      {s::SDL_EVENT_WINDOW_FOCUS_LOST, std::nullopt},
      {s::SDL_EVENT_WINDOW_MOVED, std::nullopt},
      {s::SDL_EVENT_WINDOW_HIDDEN, std::nullopt},
      {s::SDL_EVENT_WINDOW_MINIMIZED, std::nullopt},
      {s::SDL_EVENT_WINDOW_MAXIMIZED, std::nullopt},
      {s::SDL_EVENT_WINDOW_MOUSE_ENTER, std::nullopt},
      {s::SDL_EVENT_USER, std::nullopt},  // the wake event
  };
  for (const auto& c : cases) {
    s::SDL_Event e = ev(c.type);
    e.window.windowID = 2;
    p.src.queue.push_back(e);
    eventWindow* ws[] = {&p.win, &other};
    p.out.clear();
    // Called directly rather than through run, which lists only one window. The called window is
    // 1, so an event landing in window 2 got there by its id.
    pumpEvents(p.src, ws, p.win, base::Duration(0), p.out);
    ASSERT_EQ(p.out.size(), c.want ? 1u : 0u) << std::hex << c.type;
    if (c.want) {
      EXPECT_EQ(p.out[0].Kind, *c.want);
      EXPECT_EQ(p.out[0].Window, 2u);
    }
  }

  // Motion in window 2 uses its scale; in an unknown window the called one's,
  // keeping the unknown id; quit belongs to no window.
  s::SDL_Event m = ev(s::SDL_EVENT_MOUSE_MOTION);
  m.motion.x = 100;
  m.motion.windowID = 2;
  s::SDL_Event unknown = m;
  unknown.motion.windowID = 9;
  p.src.queue.push_back(m);
  p.src.queue.push_back(unknown);
  p.src.queue.push_back(ev(s::SDL_EVENT_QUIT));
  eventWindow* ws[] = {&p.win, &other};
  p.out.clear();
  pumpEvents(p.src, ws, p.win, base::Duration(0), p.out);
  ASSERT_EQ(p.out.size(), 3u);
  // 100 × 0.5 by window 2's scale; the same motion under id 9 falls back to the called window's
  // scale of 1 and stays 100.
  EXPECT_FLOAT_EQ(p.out[0].Pos.X, 50);
  EXPECT_FLOAT_EQ(other.pointer.X, 50);
  EXPECT_EQ(p.out[1].Window, 9u);
  EXPECT_FLOAT_EQ(p.out[1].Pos.X, 100);
  EXPECT_EQ(p.out[2].Kind, Kind::Quit);
  EXPECT_EQ(p.out[2].Window, 0u);
}

TEST(Events, AWarmPassAllocatesNothing) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "no allocation counting here";
  pass p;
  p.out.reserve(8);
  base::AllocCounter allocs;
  // Warms up whatever the first pass may set up, before counting starts.
  p.run(base::Duration(0));
  s::SDL_Event m = ev(s::SDL_EVENT_MOUSE_MOTION);
  m.motion.windowID = 1;
  p.src.queue.push_back(m);
  std::vector<input::Event> out;
  out.reserve(4);
  p.src.waits.reserve(16);  // the test source's own record
  // Must come after the queue push and the reserves, whose allocations belong to the test and
  // would otherwise be counted.
  allocs.Reset();
  eventWindow* ws[] = {&p.win};
  pumpEvents(p.src, ws, p.win, base::Duration(0), out);
  pumpEvents(p.src, ws, p.win, base::Duration(0), out);  // empty queue
  EXPECT_EQ(allocs.Count(), 0u);
  // Shows that the measured passes did translate the motion, so the zero count is not that of idle
  // passes.
  EXPECT_EQ(out.size(), 1u);
}

}  // namespace
}  // namespace vantrel::sdlgpu
