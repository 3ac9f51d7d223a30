#include "internal/app/app/palette.h"

#include <gtest/gtest.h>

#include <memory>

#include "internal/app/app/app.h"
#include "internal/app/apptest/shell_rig.h"
#include "internal/text/text.h"
#include "internal/ui/chrome_fixture.h"
#include "internal/ui/ui.h"
#include "sdk/model/store.h"

namespace vantrel::app {
namespace {

using ui::testing::sys;

input::Event key(input::Key k, input::Mod mods = 0) { return keyEvent(k, mods); }
input::Event typed(std::string s) {
  input::Event e;
  e.Kind = input::Kind::TextInput;
  e.Text = std::move(s);
  return e;
}

// The shell with its own palette in the slot and a recording fake lens in
// front; "app.frame-times" (the table's, flipping the overlay) is on F3.
struct rig {
  shellRig r;
  lens::FakeLens* front;
  rig() {
    front = &r.front(0);
    app& a = r.a();
    a.hooks = a.palette.get();
    auto f3 = command::parseBinding("f3", "app.frame-times", 1);
    EXPECT_TRUE(f3);
    EXPECT_FALSE(a.bindKeys({*f3}));
  }
  app& a() { return r.a(); }
  palette::Palette& pal() { return a().palette->pal; }
  void type(std::string_view s) {
    for (char c : s) {
      a().handle(key(static_cast<unsigned char>(c)));
      a().handle(typed(std::string(1, c)));
    }
  }
};

TEST(AppPalette, OpenTypeKeysAndClick) {
  rig t;
  app& a = t.a();
  a.handle(key('k', input::ModCtrl));
  ASSERT_TRUE(t.pal().IsOpen());
  t.type("ab");
  EXPECT_EQ(t.pal().View().Input, "ab");  // a letter goes into the input only
  EXPECT_EQ(t.front->handled, 0);
  // Opening while open changes nothing.
  ASSERT_FALSE(a.cmds.Run("palette.open", {}));
  EXPECT_EQ(t.pal().View().Input, "ab");
  // A key the palette leaves reaches the key map; the palette stays.
  a.handle(key(input::KeyF3));
  EXPECT_TRUE(a.overlay);
  EXPECT_TRUE(t.pal().IsOpen());
  // A click closes it and goes no further.
  input::Event click;
  click.Kind = input::Kind::PointerDown;
  click.Button = 1;
  click.Pos = {600, 400};
  a.handle(click);
  EXPECT_FALSE(t.pal().IsOpen());
  EXPECT_EQ(t.front->handled, 0);
  // Enter on a command row runs it through the runner; a failing one puts
  // its error into the window's note and the palette still closes.
  (void)a.cmds.Add(command::Command{"test.fail", "Fail loudly", {command::Param{"x", "", false, command::OneOf("a")}},
                                    [](const command::Args&) {}});
  a.palette->bound();
  a.palette->openWith(">test.fail x=b");
  a.handle(key(input::KeyEnter));
  EXPECT_TRUE(t.pal().IsOpen());  // checked in the palette: an error note
  EXPECT_EQ(t.pal().View().Note, "x \"b\" is not one of a");
  t.a().palette->table.run = [&](std::string_view, const command::Args&) { a.current().note = "failed"; };
  t.pal().Close();
  a.palette->openWith("Toggle frame");
  a.handle(key(input::KeyEnter));
  EXPECT_FALSE(t.pal().IsOpen());
  EXPECT_EQ(a.current().note, "failed");
}

TEST(AppPalette, CommandRowsCarryTheirKeys) {
  rig t;
  bool found = false;
  for (const palette::Command& c : t.a().palette->paletteCommands())
    if (c.ID == "app.frame-times") {
      found = true;
      EXPECT_EQ(c.Keys, t.a().keys->Keys({"app.frame-times"}));
      EXPECT_FALSE(c.Keys.empty());
    }
  EXPECT_TRUE(found);
}

TEST(AppPalette, SuggestionsInOrder) {
  rig t;
  paletteGlue& g = *t.a().palette;
  EXPECT_EQ(g.suggestions(), (std::vector<std::string>{"observations.show"}));
  t.a().current().focus = *model::NewEntityRef("demo", "host", "web-1");
  g.setFilter("kind:host");
  EXPECT_EQ(g.suggestions(),
            (std::vector<std::string>{"view.open", "focus.clear", "filter.clear", "observations.show"}));
  t.a().selected.push_back(*model::NewEntityRef("demo", "host", "db-1"));
  EXPECT_EQ(g.suggestions(), (std::vector<std::string>{"selection.clear", "compare.selected", "view.open",
                                                       "focus.clear", "filter.clear", "observations.show"}));
}

TEST(AppPalette, PlaceLabel) {
  model::Store store;
  model::ChangeSet cs;
  model::Entity e;
  e.Ref = *model::NewEntityRef("demo", "host", "h1");
  e.Kind = model::Kind("host");
  e.Name = "web-1";
  e.Source = model::ModuleID("demo");
  cs.Upserts.push_back(e);
  auto [snap, err] = store.Apply(std::move(cs));
  ASSERT_FALSE(err) << err.Text();
  placeView p{"topology", e.Ref, timewin::Live(15 * base::Minute), "kind:host"};
  EXPECT_EQ(placeLabel(p, snap.get(), {}), "Topology \xc2\xb7 web-1 \xc2\xb7 live 15m \xc2\xb7 /kind:host");
  // A focus the world does not hold shows its native ID; no filter, no part.
  p.Focus = *model::NewEntityRef("demo", "host", "gone");
  p.Filter.clear();
  p.Lens = "grid";
  EXPECT_EQ(placeLabel(p, snap.get(), {}), "Grid \xc2\xb7 gone \xc2\xb7 live 15m");
}

TEST(AppPalette, TextInputAreaIsTheInputRectAndCaretMovedByTheInset) {
  rig t;
  t.a().palette->txt = &sys();
  fakeSurface& s = t.r.surf(0);
  s.safe = {10, 20, 1000, 700};
  ASSERT_FALSE(t.r.lp->pass(true));
  t.r.lp->textInput();
  EXPECT_TRUE(s.areas.empty());
  t.a().handle(key('k', input::ModCtrl));
  t.type("web");
  base::Error perr = t.r.lp->pass(true);
  ASSERT_FALSE(perr) << perr.Text();
  t.r.lp->textInput();
  ASSERT_FALSE(s.areas.empty());
  EXPECT_EQ(s.textInputs.back(), true);
  ui::UI u(sys(), t.a().th);
  draw::Rect want = u.PaletteInput(1000, 700);
  EXPECT_EQ(s.areas.back().X, want.X + 10);
  EXPECT_EQ(s.areas.back().Y, want.Y + 20);
  EXPECT_EQ(s.areas.back().W, want.W);
  EXPECT_FLOAT_EQ(s.caret, u.Caret(t.pal().View()));
  EXPECT_GT(s.caret, t.a().th.Spacing.M);
  t.a().handle(key(input::KeyEsc));
  t.r.lp->textInput();
  EXPECT_EQ(s.textInputs.back(), false);
}

}  // namespace
}  // namespace vantrel::app
