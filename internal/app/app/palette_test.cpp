/*
 * Drives the palette through the application's own event handling and checks what a user would
 * see: the input line, the rows, the notes and the state of the window behind it. The rig puts the
 * application's palette into the hook slot, the tests send key, text and pointer events through
 * app::handle, and results are read back from the palette's view or the current window. Searching
 * for entities needs a running world, since the index catches up with a change some time after it
 * is applied; that test starts the world's services and polls. Suggestions, command rows and place
 * labels are asked for directly, and the last test compares the text area and caret that reach a
 * fake surface.
 */
#include "internal/app/app/palette.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "base/defer.h"
#include "internal/app/app/app.h"
#include "internal/app/apptest/shell_rig.h"
#include "internal/app/world/world.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/service.h"
#include "internal/lens/grid/grid.h"
#include "internal/text/text.h"
#include "internal/ui/chrome_fixture.h"
#include "internal/ui/ui.h"
#include "sdk/model/store.h"
#include "sdk/model/vocab.h"

namespace vantrel::app {
namespace {

using ui::testing::sys;

input::Event key(input::Key k, input::Mod mods = 0) { return keyEvent(k, mods); }
// The text half of a keystroke. Key and text arrive as separate events, so a test can send either
// one alone.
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
  explicit rig(int windows = 1) : r(windows) {
    front = &r.front(0);
    app& a = r.a();
    // The slot only borrows the palette; a.palette goes on owning it.
    a.hooks = a.palette.get();
    auto f3 = command::parseBinding("f3", "app.frame-times", 1);
    EXPECT_TRUE(f3);
    EXPECT_FALSE(a.bindKeys({*f3}));
  }
  app& a() { return r.a(); }
  palette::Palette& pal() { return a().palette->pal; }
  // Sends each character as its key event and then its text event, as a real keystroke does, so a
  // letter entered twice or leaking into the key map would show. It goes byte by byte and so suits
  // ASCII text only.
  void type(std::string_view s) {
    for (char c : s) {
      // The cast keeps a byte above 127 from turning into a negative key where char is signed.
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
  // The lens behind must see none of the typing, neither the keys nor the text.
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
  // The command table has just grown, so the palette is told again before the new row is looked
  // for.
  a.palette->bound();
  // OneOf admits only "a", so "b" is refused by the argument check and not by the command, whose
  // body is empty. The palette stays open with the line still there to correct.
  a.palette->openWith(">test.fail x=b");
  a.handle(key(input::KeyEnter));
  EXPECT_TRUE(t.pal().IsOpen());  // checked in the palette: an error note
  EXPECT_EQ(t.pal().View().Note, "x \"b\" is not one of a");
  // Replaces the runner with one that only writes a note, which plays a command that fails after
  // the palette's own checks have passed.
  t.a().palette->table.run = [&](std::string_view, const command::Args&) { a.current().note = "failed"; };
  t.pal().Close();
  // Plain text without the leading ">" reaches command rows too; Enter takes the row and calls the
  // replaced runner.
  a.palette->openWith("Toggle frame");
  a.handle(key(input::KeyEnter));
  EXPECT_FALSE(t.pal().IsOpen());
  EXPECT_EQ(a.current().note, "failed");
}

// Ctrl+V and Shift+Insert paste the first window's clipboard (a line break
// a space), also in a palette opened in another window; Insert alone and
// Ctrl+Insert paste nothing.
TEST(AppPalette, PasteTakesTheFirstWindowsClipboard) {
  rig t(2);
  // The line break at the end becomes a space, so each paste adds "web-1 ": the typed "x " grows
  // to "x web-1 " and then to "x web-1 web-1 ".
  t.r.surf(0).clipboard = "web-1\n";
  // Differs from the first window's text, so that reading the wrong clipboard would show in the
  // input.
  t.r.surf(1).clipboard = "not this one";
  app& a = t.a();
  a.use(a.panes[1].get());  // typing in the second window
  a.handle(key('k', input::ModCtrl));
  ASSERT_TRUE(t.pal().IsOpen());
  t.type("x ");
  a.handle(key('v', input::ModCtrl));
  EXPECT_EQ(t.pal().View().Input, "x web-1 ");
  a.handle(key(input::KeyInsert, input::ModShift));
  EXPECT_EQ(t.pal().View().Input, "x web-1 web-1 ");
  a.handle(key(input::KeyInsert));
  a.handle(key(input::KeyInsert, input::ModCtrl));
  EXPECT_EQ(t.pal().View().Input, "x web-1 web-1 ");
  EXPECT_TRUE(t.pal().IsOpen());
}

// Builds an entity owned by the module "sys" whose Ref and Kind agree. Edges name it as source,
// kind and id, for example "sys/host/db-h". The result of NewEntityRef is dereferenced unchecked,
// so pass only parts it accepts.
model::Entity sysEntity(std::string_view kind, std::string_view id, std::string_view name,
                        model::StatusLevel level = model::StatusLevel::OK) {
  model::Entity e;
  e.Ref = *model::NewEntityRef("sys", kind, id);
  e.Kind = model::Kind(kind);
  e.Name = std::string(name);
  e.Source = model::ModuleID("sys");
  e.Status.Level = level;
  return e;
}

// "/metric:" completes the names of the application's metric catalogue over
// the current world, and follows the catalogue when it changes.
TEST(AppPalette, MetricNamesCompleteFromTheCatalogue) {
  rig t;
  app& a = t.a();
  model::Store store;
  auto [snap, err] = store.Apply(model::ChangeSet{.Upserts = {sysEntity("host", "h", "h"), sysEntity("disk", "d", "d")}});
  ASSERT_FALSE(err) << err.Text();
  // The window gets the snapshot directly; completing metric names needs no running world or
  // services.
  a.current().view.World = snap;
  // Closes first so that each call is a fresh open with the given text, then returns the row texts
  // in the order shown.
  auto rows = [&](std::string_view text) {
    t.pal().Close();
    a.palette->openWith(text);
    std::vector<std::string> out;
    for (const auto& r : t.pal().View().Rows) out.push_back(r.Text);
    return out;
  };
  // Entities alone offer nothing: the names come from the catalogue, which is still empty.
  EXPECT_EQ(rows("/metric:"), std::vector<std::string>{});
  a.catalogue = {{"sys", "cpu", "percent", {"host"}, false},
                 {"sys", "load", "count", {"host"}, false},
                 {"sys", "swap", "bytes", {"vm"}, false}};
  // The world holds a host and a disk but no vm, so "swap" is left out.
  EXPECT_EQ(rows("/metric:"), (std::vector<std::string>{"cpu", "load"}));
  // A name already in the list before the comma is not offered a second time.
  EXPECT_EQ(rows("/metric:cpu,"), (std::vector<std::string>{"load"}));
  a.catalogue.push_back({"sys", "used", "bytes", {"disk"}, false});
  EXPECT_EQ(rows("/metric:"), (std::vector<std::string>{"cpu", "load", "used"}));
}

// Entities linked as the same thing are one row, by their face, with the
// count of their sources and their worst status; merged apart, one row each.
TEST(AppPalette, MergedEntitiesListOnce) {
  kernel::StringWriter out;
  auto log = std::make_shared<kernel::Logger>(out, kernel::LevelInfo, kernel::NewRing(16));
  kernel::Bus bus;
  // Declared after the log and the bus, so it is destroyed before them.
  world w{{{model::ModuleID("sys"), "file", nullptr, {}}}, model::StoreOptions{}, bus, log, base::SystemClock()};
  auto services = w.services();
  ASSERT_GE(services.size(), 3u);  // layout, index, finder
  size_t started = 0;
  // Stops just the services that did start, last one first. The counter goes up only after a Start
  // has succeeded, so an assertion that leaves the test midway still stops the right ones. Being
  // declared after the world, this runs before the world is destroyed.
  base::Defer stopping([&] {
    auto [stop, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    while (started > 0) EXPECT_FALSE(services[--started]->Stop(stop));
  });
  for (; started < 3; started++) ASSERT_FALSE(services[started]->Start(base::Background()));
  model::ChangeSet cs;
  cs.Upserts = {sysEntity("host", "db-h", "db"), sysEntity("vm", "db-v", "db", model::StatusLevel::Crit),
                sysEntity("host", "web", "web")};
  // The same-as edge is what joins db-h and db-v into one thing; "web" has no such link and does
  // not match the query.
  cs.Edges = {model::Edge{.From = "sys/host/db-h", .To = "sys/vm/db-v", .Rel = std::string(model::kSameAs), .Source = "sys"}};
  ASSERT_FALSE(w.coal().Submit(base::Background(), model::ModuleID("sys"), std::move(cs)));
  ASSERT_TRUE(w.flush());
  // Read after the flush, so it is the version that holds these entities; the index is then
  // awaited at exactly this one.
  const uint64_t version = w.snap()->Version();
  // The index follows the world on its own time, so this polls. The 30 s limit keeps a stuck index
  // from hanging the test and leaves the report to the assertion below.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       w.index().Current()->Version() != version && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(w.index().Current()->Version(), version);

  // Declared after the world, so the application that points at it is gone first.
  rig t;
  app& a = t.a();
  a.world = &w;
  struct row {
    std::string text, right;
    uint8_t status;
    bool operator==(const row&) const = default;
  };
  // Searches afresh for "db". The answer arrives later and is taken in by pollPalette, so the loop
  // calls it until nothing is pending or 30 s have passed. Only rows with a dot are kept, which
  // picks out the entities.
  auto found = [&]() {
    t.pal().Close();
    (void)a.syncWhy();
    a.palette->openWith("db");
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         t.pal().Pending() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      (void)a.palette->pollPalette();
    }
    EXPECT_FALSE(t.pal().Pending());
    std::vector<row> rows;
    for (const auto& r : t.pal().View().Rows)
      if (r.Dot) rows.push_back({r.Text, r.Right, r.Status});
    return rows;
  };
  const uint8_t crit = static_cast<uint8_t>(model::StatusLevel::Crit), ok = static_cast<uint8_t>(model::StatusLevel::OK);
  std::vector<row> merged = found();
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].text, "db");
  EXPECT_TRUE(merged[0].right.ends_with("2 sources")) << merged[0].right;
  // The host is OK and the vm critical; the joined row shows the worse of the two.
  EXPECT_EQ(merged[0].status, crit);
  a.current().apart = true;
  std::vector<row> apart = found();
  ASSERT_EQ(apart.size(), 2u);
  for (const row& r : apart) {
    EXPECT_EQ(r.text, "db");
    EXPECT_TRUE(r.right.ends_with("sys")) << r.right;
  }
  // For two booleans, unequal means exactly one is true: one row is OK and the other is not,
  // whichever comes first.
  EXPECT_NE(apart[0].status == ok, apart[1].status == ok);
}

TEST(AppPalette, CommandRowsCarryTheirKeys) {
  rig t;
  // Guards against a loop that passes because it never met the command.
  bool found = false;
  for (const palette::Command& c : t.a().palette->paletteCommands())
    if (c.ID == "app.frame-times") {
      found = true;
      EXPECT_EQ(c.Keys, t.a().keys->Keys({"app.frame-times"}));
      // Two empty key lists would also compare equal, so the keys must be there as well.
      EXPECT_FALSE(c.Keys.empty());
    }
  EXPECT_TRUE(found);
}

TEST(AppPalette, SuggestionsInOrder) {
  rig t;
  paletteGlue& g = *t.a().palette;
  // Without a focus, filter or selection one suggestion is left. The focus and filter below put
  // three ahead of it, and a selected entity two more ahead of those.
  EXPECT_EQ(g.suggestions(), (std::vector<std::string>{"observations.show"}));
  t.a().current().focus = *model::NewEntityRef("demo", "host", "web-1");
  g.setFilter("kind:host");
  EXPECT_EQ(g.suggestions(),
            (std::vector<std::string>{"view.open", "focus.clear", "filter.clear", "observations.show"}));
  t.a().selected.push_back(*model::NewEntityRef("demo", "host", "db-1"));
  EXPECT_EQ(g.suggestions(), (std::vector<std::string>{"selection.clear", "compare.selected", "view.open",
                                                       "focus.clear", "filter.clear", "observations.show"}));
}

// After a click on an entity under a filter the back history holds the
// place before: the empty palette offers going back.
TEST(AppPalette, AfterAClickTheSuggestionsGoBack) {
  // Declared before the rig, so the world outlives the application that points at it.
  twelveWorld tw;
  rig t;
  app& a = t.a();
  a.world = tw.w.get();
  ASSERT_FALSE(t.r.lp->pass(true));
  a.filterTo("kind:host");
  // What the fake lens reports as lying under the pointer.
  t.front->hit = *model::NewEntityRef("demo", "host", "web-1");
  // A click is a press and a release at the same spot; both are sent.
  for (input::Kind k : {input::Kind::PointerDown, input::Kind::PointerUp}) {
    input::Event ev;
    ev.Kind = k;
    ev.Pos = {300, 300};
    ev.Button = 1;
    a.handle(ev);
  }
  ASSERT_EQ(a.current().focus, *t.front->hit);
  a.handle(key('k', input::ModCtrl));
  ASSERT_TRUE(t.pal().IsOpen());
  EXPECT_EQ(a.palette->suggestions(), (std::vector<std::string>{"view.open", "focus.clear", "filter.clear",
                                                                "nav.back", "observations.show"}));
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
  // The entity's ID is "h1" and its name "web-1", so the label shows which of the two is used.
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
  // The usable area starts at 10, 20 inside the window, so a rectangle laid out within it has to
  // be moved by that much for the surface.
  s.safe = {10, 20, 1000, 700};
  ASSERT_FALSE(t.r.lp->pass(true));
  t.r.lp->textInput();
  // With the palette closed no text area is handed over.
  EXPECT_TRUE(s.areas.empty());
  t.a().handle(key('k', input::ModCtrl));
  t.type("web");
  base::Error perr = t.r.lp->pass(true);
  ASSERT_FALSE(perr) << perr.Text();
  t.r.lp->textInput();
  ASSERT_FALSE(s.areas.empty());
  EXPECT_EQ(s.textInputs.back(), true);
  // A second UI works out the expected rectangle from the usable size alone. The surface must get
  // it moved 10 right and 20 down, with the width unchanged.
  ui::UI u(sys(), t.a().th);
  draw::Rect want = u.PaletteInput(1000, 700);
  EXPECT_EQ(s.areas.back().X, want.X + 10);
  EXPECT_EQ(s.areas.back().Y, want.Y + 20);
  EXPECT_EQ(s.areas.back().W, want.W);
  EXPECT_FLOAT_EQ(s.caret, u.Caret(t.pal().View()));
  // Keeps the comparison above from passing with a caret that never left the start of the line.
  EXPECT_GT(s.caret, t.a().th.Spacing.M);
  t.a().handle(key(input::KeyEsc));
  t.r.lp->textInput();
  EXPECT_EQ(s.textInputs.back(), false);
}

}  // namespace
}  // namespace vantrel::app
