// The grid and treemap lenses in the shell: registered in each pane, shown
// by the lens commands, stepped and chosen by the measure commands, drilled
// by the view keys.
#include <gtest/gtest.h>

#include "internal/app/app/app.h"
#include "internal/app/pane/pane.h"
#include "internal/app/world/world.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/log.h"
#include "internal/kernel/string_writer.h"
#include "internal/lens/grid/grid.h"
#include "internal/lens/treemap/treemap.h"
#include "internal/text/texttest/texttest.h"

namespace vantrel::app {
namespace {

// Makes an OK entity of module "sys" whose ref reads sys/kind/id, the form the edges below spell
// out as "sys/disk/a". NewEntityRef is dereferenced unchecked, so kind and id have to be valid.
model::Entity ent(std::string_view kind, std::string_view id, model::AttrMap attrs = {}) {
  model::Entity e;
  e.Ref = *model::NewEntityRef("sys", kind, id);
  e.Kind = model::Kind(kind);
  e.Name = std::string(id);
  e.Source = model::ModuleID("sys");
  e.Status.Level = model::StatusLevel::OK;
  e.Attrs = std::move(attrs);
  return e;
}

model::AttrMap bytes(double n) { return {{"size_bytes", model::Number(n).In("bytes")}}; }

// Member order matters here: the logger writes to out, the world takes bus and log, and the app is
// pointed at the world. Members are destroyed in reverse, so the app goes before the world it
// uses.
struct Shell : ::testing::Test {
  kernel::StringWriter out;
  std::shared_ptr<kernel::Logger> log = std::make_shared<kernel::Logger>(out, kernel::LevelInfo, kernel::NewRing(16));
  kernel::Bus bus;
  world w{{{model::ModuleID("sys"), "file", nullptr, {}}}, model::StoreOptions{}, bus, log, base::SystemClock()};
  std::unique_ptr<app> a =
      std::move(*app::make(false, "linux", "x11", theme::Default(), base::SystemClock(), texttest::Shared()));
  model::EntityRef host = *model::NewEntityRef("sys", "host", "h");

  Shell() {
    a->world = &w;
    a->current().w = 960;
    a->current().h = 600;
    // The catalogue is set after the pane exists, so catalogueOf has to hand it on to the pane's
    // grid and treemap. Both metrics apply to hosts; the tests expect load among the treemap's
    // measures, but not the percentage cpu.
    a->catalogue = {{"sys", "cpu", "percent", {"host"}, false}, {"sys", "load", "count", {"host"}, false}};
    a->catalogueOf(p());
    model::ChangeSet cs;
    cs.Upserts = {ent("host", "h"), ent("disk", "a", bytes(3e9)), ent("disk", "b", bytes(1e9)),
                  ent("vm", "v", {{"rows", model::Number(4).In("count")}})};
    // The host becomes the parent of both disks, while the vm stays without an edge. The drill
    // tests rely on the host having children.
    for (const char* d : {"sys/disk/a", "sys/disk/b"})
      cs.Edges.push_back({.From = host, .To = model::EntityRef(d), .Rel = model::kParentOf, .Source = "sys"});
    // Submit returns an error that is false on success. The syncWhy after it brings the world into
    // the pane's view; without a world there lensList would leave the measure and metric names
    // empty.
    EXPECT_FALSE(w.coal().Submit(base::Background(), model::ModuleID("sys"), std::move(cs)));
    (void)a->syncWhy();
  }
  pane& p() { return a->current(); }
  // Syncs the view and draws once into a list that is thrown away. The drawing matters for its
  // side effect: the lens is laid out, so that tiles can be found and hit.
  void frame() {
    (void)a->syncView(false);
    draw::List list;
    a->draw(list, 1);
  }
};

// The pane's raw grid and treemap pointers must be the very objects its lens registry owns, and a
// second view must get a treemap of its own rather than share the first.
TEST_F(Shell, EachPaneHasBothLenses) {
  ASSERT_NE(texttest::Shared(), nullptr);
  ASSERT_NE(p().grid, nullptr);
  ASSERT_NE(p().treemap, nullptr);
  EXPECT_EQ(p().lenses.Get("grid")->Lens.get(), static_cast<lens::Lens*>(p().grid));
  EXPECT_EQ(p().lenses.Get("treemap")->Lens.get(), static_cast<lens::Lens*>(p().treemap));
  ASSERT_FALSE(a->openView());
  EXPECT_NE(a->current().treemap, nullptr);
  EXPECT_NE(a->panes[0]->treemap, a->panes[1]->treemap);
}

TEST_F(Shell, TreemapShowSizesByAMeasureOrSaysItCannot) {
  std::vector<std::string> names;
  a->lensList("measure", names);
  // Two disks carry size_bytes, yet the name is listed once. The exact order counts too, because
  // stepping goes through the measures in it.
  EXPECT_EQ(names, (std::vector<std::string>{"size_bytes", "load", "rows"}));
  ASSERT_FALSE(a->runCommand("treemap.show", {{"by", "rows"}}));
  EXPECT_EQ(p().lensName(), "treemap");
  EXPECT_EQ(p().treemap->Measure()->Name, "rows");
  // Leaving the treemap first lets the refused command below prove that it did not change the
  // lens.
  ASSERT_FALSE(a->runCommand("lens.topology", {}));
  // The registry refuses what the measures do not list; the handler, if
  // reached, still shows the treemap with a note.
  EXPECT_TRUE(a->runCommand("treemap.show", {{"by", "watts"}}));
  EXPECT_EQ(p().lensName(), "topology");
  // Called directly, past the registry's parameter check, so the handler itself meets the unknown
  // measure. It shows the treemap, puts the error in the note and keeps sizing by rows.
  ASSERT_FALSE(a->treemapShow({{"by", "watts"}}));
  EXPECT_EQ(p().lensName(), "treemap");
  EXPECT_EQ(p().note, "Treemap cannot size tiles by watts");
  EXPECT_EQ(p().treemap->Measure()->Name, "rows");
  // "m" steps the treemap's measure while it is in front.
  ASSERT_FALSE(a->runCommand("grid.next", {}));
  // From rows, the last of the three measures, one step forward wraps round to size_bytes.
  EXPECT_EQ(p().treemap->Measure()->Name, "size_bytes");
}

TEST_F(Shell, TheViewKeysDrillTheTreemap) {
  a->setReduceMotion(true);  // no fade between lenses
  ASSERT_FALSE(a->runCommand("treemap.show", {{"by", "size_bytes"}}));
  frame();
  // Not laid out in the topology lens, so focused through a place.
  nav::Place focused = a->here();
  focused.Focus = host;
  a->visit(focused);
  ASSERT_TRUE(p().treemap->Drillable(host));
  ASSERT_FALSE(a->runCommand("view.zoom-in", {}));
  // Zooming in drills to the focused host itself, zooming out climbs to the group of its kind, and
  // home returns to the top.
  EXPECT_EQ(p().treemap->Root(), (treemap::Root{.Ref = host}));
  ASSERT_FALSE(a->runCommand("view.zoom-out", {}));
  EXPECT_EQ(p().treemap->Root(), (treemap::Root{.Kind = "host"}));
  ASSERT_FALSE(a->runCommand("view.home", {}));
  EXPECT_TRUE(p().treemap->Root().Top());
  frame();
  // The focus is still the host after going home, so opening drills straight back into it.
  ASSERT_FALSE(a->runCommand("view.open", {}));
  EXPECT_EQ(p().treemap->Root(), (treemap::Root{.Ref = host}));
}

// A click on a tile that names no entity of its own drills into it, as
// the drill key does.
TEST_F(Shell, AClickOnATreemapTileDrills) {
  a->setReduceMotion(true);
  ASSERT_FALSE(a->runCommand("treemap.show", {{"by", "size_bytes"}}));
  frame();
  std::optional<treemap::Root> target;
  draw::Point at;
  // Scans an 8 pixel grid inside the 960 by 600 view for the first point that has a drill target
  // but no stage hit; where the stage is hit, the click would go to an entity instead. Both loops
  // stop once target is set.
  for (float y = 40; y < 560 && !target; y += 8)
    for (float x = 8; x < 952 && !target; x += 8)
      if (auto t = p().treemap->Target({x, y}); t && !p().stage->Hit({x, y})) target = t, at = {x, y};
  ASSERT_TRUE(target.has_value()) << "no tile to drill";
  // Without this check the last expectation could pass even if the click did nothing.
  ASSERT_FALSE(p().treemap->Root() == *target);
  input::Event e;
  e.Pos = {at.X, at.Y};
  e.Button = 1;
  // A click is a press and a release at the same point, so both events are sent.
  for (input::Kind k : {input::Kind::PointerDown, input::Kind::PointerUp}) {
    e.Kind = k;
    a->handle(e);
  }
  EXPECT_EQ(p().treemap->Root(), *target);
}

TEST_F(Shell, GridCommandsReachTheGridFromAnyLens) {
  std::vector<std::string> metrics;
  a->lensList("metric", metrics);
  EXPECT_EQ(metrics, (std::vector<std::string>{"cpu", "load"}));
  ASSERT_FALSE(a->runCommand("grid.show", {{"metric", "cpu"}}));
  EXPECT_EQ(p().lensName(), "grid");
  ASSERT_EQ(p().grid->Choice()->Metric, "cpu");
  ASSERT_FALSE(a->runCommand("lens.topology", {}));
  // No step is given, so stepOf yields 1 and the grid moves from cpu to load. lensCall goes by the
  // pane having a grid, not by the lens in front, which is why topology stays shown.
  ASSERT_FALSE(a->runCommand("grid.next", {}));
  EXPECT_EQ(p().lensName(), "topology");
  EXPECT_EQ(p().grid->Choice()->Metric, "load");
  // Without "by" the order flips, here from value to name; with it, the named order is set
  // whatever it was before.
  ASSERT_FALSE(a->runCommand("grid.sort", {}));
  EXPECT_EQ(p().grid->Order(), grid::Order::ByName);
  ASSERT_FALSE(a->runCommand("grid.sort", {{"by", "value"}}));
  EXPECT_EQ(p().grid->Order(), grid::Order::ByValue);
}

}  // namespace
}  // namespace vantrel::app
