/*
 * Checks who receives an input event and in what order, then a few basics of the shell: the quit
 * key, the content rectangle and the registered lenses. The rig's hooks write their names to a log
 * while the fake front lens notes that it handled something; routed joins the two into one list.
 * The routing tests compare that whole list, so an extra receiver fails a case just as a missing
 * one does. Other tests set state on the application or the pane directly and read it back after
 * an event.
 */
#include "internal/app/app/app.h"

#include <gtest/gtest.h>

#include "internal/app/apptest/shell_rig.h"

namespace vantrel::app {
namespace {

using Strings = std::vector<std::string>;

input::Event ev(input::Kind k, input::Key key = 0, input::Mod mods = 0) {
  input::Event e;
  e.Kind = k;
  e.Key = key;
  e.Mods = mods;
  return e;
}

// The key map's slot: a command bound to Escape and to F2 that records.
struct routed {
  shellRig r;
  lens::FakeLens* front;
  // The command's handler captures this to reach the log, so a routed has to stay where it was
  // built.
  routed() {
    front = &r.front(0);
    app& a = r.a();
    (void)a.cmds.Add(command::Command{"test.key", "Key", {}, [this](const command::Args&) { r.hooks.log.push_back("keymap"); }});
    auto esc = command::parseBinding("esc", "test.key", 1);
    auto f2 = command::parseBinding("f2", "test.key", 2);
    EXPECT_TRUE(esc && f2);
    EXPECT_FALSE(a.bindKeys({*esc, *f2}));
  }
  // Who handled the event; "lens" first when the front lens saw it.
  Strings send(const input::Event& e) {
    // Log and lens flag are both reset, so a result holds the receivers of this one event even
    // when a test sends several through the same rig.
    r.hooks.log.clear();
    front->handled = 0;
    r.a().handle(e);
    Strings got = r.hooks.log;
    // The lens keeps a flag rather than a log entry, so its place at the front of the list is
    // fixed here and does not show whether it ran before the hooks.
    if (front->handled) got.insert(got.begin(), "lens");
    return got;
  }
};

// The table pins the order of precedence. cancelAsk is logged when it is asked, even if no request
// was running, so an Escape that passes it by still starts with that name: with the palette open
// the list is "cancelAsk", "palette".
TEST(Routing, TableOfWhoReceivesWhat) {
  using input::Kind;
  const input::Event esc = ev(Kind::KeyPress, input::KeyEsc), enter = ev(Kind::KeyPress, input::KeyEnter);
  struct tc {
    const char* name;
    std::function<void(recordingHooks&)> set;
    input::Event event;
    Strings want;
  };
  std::vector<tc> cases = {
      {"palette open takes a key", [](auto& h) { h.palette = true; }, ev(Kind::KeyPress, 'a'), {"palette"}},
      {"palette open takes a move", [](auto& h) { h.palette = true; }, ev(Kind::PointerMove), {"palette"}},
      {"palette open takes text", [](auto& h) { h.palette = true; }, ev(Kind::TextInput), {"palette"}},
      {"escape with a request running cancels only", [](auto& h) { h.running = true; }, esc, {"cancelAsk"}},
      {"escape, running, palette open: still cancels only",
       [](auto& h) {
         // Both could claim the Escape; the request wins, and the palette must not appear in the
         // log, so it stays open for a second Escape.
         h.running = true;
         h.palette = true;
       },
       esc,
       {"cancelAsk"}},
      {"escape, no request, palette open", [](auto& h) { h.palette = true; }, esc, {"cancelAsk", "palette"}},
      {"escape, no request, a panel takes it", [](auto& h) { h.takes = "changesKey"; }, esc,
       {"cancelAsk", "changesKey"}},
      {"escape, no request, nothing open: the key map", [](auto&) {}, esc, {"cancelAsk", "keymap"}},
      {"escape with the actions panel open goes to it, never to the request",
       [](auto& h) {
         // The request is running too, yet cancelAsk is missing from the expected list: the
         // actions panel comes before the request is even asked.
         h.actions = true;
         h.running = true;
         h.takes = "actionKey";
       },
       esc,
       {"actionKey"}},
      {"tour on takes escape", [](auto& h) { h.tour = true; }, esc, {"cancelAsk", "tourEnd"}},
      {"tour on takes enter", [](auto& h) { h.tour = true; }, enter, {"tourNext"}},
      {"tour on, enter with a modifier passes on", [](auto& h) { h.tour = true; },
       ev(Kind::KeyPress, input::KeyEnter, input::ModShift), {}},
      {"tour on, f2 passes on to the key map", [](auto& h) { h.tour = true; }, ev(Kind::KeyPress, input::KeyF2),
       {"keymap"}},
      {"confirmation before the tour", [](auto& h) {
         // Enter would advance the tour, so with both set the lack of "tourNext" shows that the
         // confirmation is asked first.
         h.tour = true;
         h.takes = "confirmKey";
       },
       enter, {"confirmKey"}},
      {"text input, palette closed: nowhere", [](auto&) {}, ev(Kind::TextInput), {}},
      {"text editing, palette closed: nowhere", [](auto&) {}, ev(Kind::TextEditing), {}},
      {"a move no overlay takes: front lens and pointer tracking", [](auto&) {}, ev(Kind::PointerMove),
       {"lens", "point"}},
      {"a wheel over the sources panel stays there", [](auto& h) { h.takes = "sourcesPointer"; }, ev(Kind::Wheel),
       {"sourcesPointer"}},
      {"the time bar is the last overlay", [](auto& h) { h.takes = "timeInput"; }, ev(Kind::PointerDown),
       {"timeInput"}},
      {"a key never reaches the overlays or the lens", [](auto& h) { h.takes = "timeInput"; },
       ev(Kind::KeyPress, 'z'), {}},
  };
  for (const tc& c : cases) {
    // A new rig for each row, since the hook settings and whatever an event changes would
    // otherwise carry over into the next.
    routed t;
    c.set(t.r.hooks);
    EXPECT_EQ(t.send(c.event), c.want) << c.name;
  }
}

// Quit and close requests bypass the palette, which would otherwise take the event; the empty logs
// prove that it never saw them.
TEST(Routing, QuitIsSetEvenWithThePaletteOpenAndCloseClosesTheCurrentWindow) {
  routed t;
  t.r.hooks.palette = true;
  EXPECT_EQ(t.send(ev(input::Kind::Quit)), Strings{});
  EXPECT_TRUE(t.r.a().quit);

  shellRig two(2);
  two.hooks.palette = true;
  // Makes the second window current, so the close request has a window to act on while another
  // remains: two panes become one and the application does not quit.
  two.a().use(two.a().panes[1].get());
  two.a().handle(ev(input::Kind::CloseRequest));
  EXPECT_EQ(two.hooks.log, Strings{});
  EXPECT_FALSE(two.a().quit);
  EXPECT_EQ(two.a().panes.size(), 1u);
}

// The two effects differ by kind: a wheel ends the machine focus but leaves the note, a key or
// pointer press does both, and a bare move does neither.
TEST(Routing, PressesClearTheNoteAndEndTheFirstRunFocus) {
  struct tc {
    input::Kind kind;
    bool clears, acts;
  };
  for (tc c : {tc{input::Kind::KeyPress, true, true}, tc{input::Kind::PointerDown, true, true},
               tc{input::Kind::Wheel, false, true}, tc{input::Kind::PointerMove, false, false}}) {
    routed t;
    t.r.a().current().note = "bookmarks: bad";
    t.r.a().showMachine = true;
    t.r.a().handle(ev(c.kind, 'q'));
    EXPECT_EQ(t.r.a().current().note.empty(), c.clears) << static_cast<int>(c.kind);
    EXPECT_EQ(!t.r.a().showMachine, c.acts) << static_cast<int>(c.kind);
  }
}

// The tour's step is the last entry in each list, so it comes after routing, and it comes even
// when the palette took the event.
TEST(Routing, TourAdvancesOnPointerUseAfterRoutingWhateverTookTheEvent) {
  routed t;
  t.r.hooks.tour = true;
  t.r.hooks.counts = true;
  t.r.hooks.palette = true;
  EXPECT_EQ(t.send(ev(input::Kind::Wheel)), (Strings{"palette", "tourNext"}));
  t.r.hooks.palette = false;
  EXPECT_EQ(t.send(ev(input::Kind::Pinch)), (Strings{"lens", "point", "tourNext"}));
  pane& p = t.r.a().current();
  p.ptr.pressed = true;
  // With the pointer pressed, a travel of 3 does not yet count as pointer use and a travel of 4
  // does; the two sends pin the threshold from both sides.
  p.ptr.travel = 3;
  EXPECT_EQ(t.send(ev(input::Kind::PointerMove)), (Strings{"lens", "point"}));
  p.ptr.travel = 4;
  EXPECT_EQ(t.send(ev(input::Kind::PointerMove)), (Strings{"lens", "point", "tourNext"}));
}

TEST(App, QuitCommandIsBoundToPrimaryQ) {
  shellRig r;
  r.a().handle(ev(input::Kind::KeyPress, 'q', input::ModCtrl));
  EXPECT_TRUE(r.a().quit);
}

// The lens bar takes 26 from the top and the bars below take 74 plus two small spacings. Were that
// spacing 8, the height would be 700 - 26 - 90 = 584, and 610 once the lens bar is off.
TEST(App, ContentLeavesTheBarsAndGrowsWithoutTheLensBar) {
  shellRig r;
  pane& p = r.a().current();
  p.w = 1000;
  p.h = 700;
  float s = r.a().th.Spacing.S;
  draw::Rect with = p.content(r.a().th);
  EXPECT_EQ(with.Y, 26);
  EXPECT_EQ(with.H, 700 - 26 - (74 + 2 * s));
  kernel::Chrome off;
  off.LensBar = false;
  r.a().useChrome(off);
  draw::Rect without = p.content(r.a().th);
  EXPECT_EQ(without.Y, 0);
  EXPECT_EQ(without.H, with.H + 26);
  EXPECT_EQ(without.W, 1000);
}

// The comparison includes the order of registration, so adding or moving a lens means changing
// this list too.
TEST(App, PanesRegisterTheNineLensesWithTopologyInFront) {
  shellRig r;
  pane& p = r.a().current();
  Strings names;
  for (const auto& e : p.lenses.Entries()) names.push_back(e.Name);
  EXPECT_EQ(names, (Strings{"topology", "timeline", "grid", "stream", "detail", "treemap", "flow", "geo", "compare"}));
  EXPECT_EQ(p.lensName(), "topology");
}

}  // namespace
}  // namespace vantrel::app
