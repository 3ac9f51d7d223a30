/*
 * Checks the tree that Build makes from small in-memory worlds: which entities get a node, under
 * which parent, in what order, and with what size and fill. Each world goes through a real store,
 * so Build reads a proper snapshot. The build helper then supplies defaults for whatever a test
 * doesn't vary, and shape flattens the nodes into strings, so that one comparison covers order and
 * nesting together. NaN stands for a missing size or fill throughout.
 */
#include "internal/lens/treemap/tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "internal/lens/treemap/fixture.h"
#include "sdk/model/groups.h"
#include "sdk/model/store.h"

namespace vantrel::treemap {
namespace {

using model::EntityRef;

model::Entity ent(const std::string& ref, model::AttrMap attrs = {}) { return fixtureEntity(ref, std::move(attrs)); }

model::AttrMap bytes(double size) { return {{"size_bytes", model::Number(size).In("bytes")}}; }

model::Edge edge(const std::string& a, const std::string& b, std::string_view rel = model::kParentOf) {
  return model::Edge{.From = a, .To = b, .Rel = rel, .Source = EntityRef(a).Module()};
}

// A failed Apply is reported but doesn't stop the test, so the caller still gets whatever snapshot
// came back.
model::SnapshotPtr world(model::ChangeSet cs) {
  auto st = model::NewStore();
  auto [snap, err] = st->Apply(std::move(cs));
  EXPECT_FALSE(err) << err.Text();
  return snap;
}

const Measure kSize{.Name = "size_bytes", .Unit = "bytes"};

// Passes no source of latest values, so it only suits attribute measures; a metric measure has to
// call Build itself.
Tree build(const model::SnapshotPtr& w, const Measure& m = kSize, const Passes& passes = {},
           const model::Groups& groups = {}) {
  return Build(*w, groups, {}, passes, m);
}

// "parent-index:ref" per node; kind nodes as "-1:<kind>".
std::vector<std::string> shape(const Tree& t) {
  std::vector<std::string> out;
  for (const Node& n : t.Nodes) {
    out.push_back(std::to_string(n.Parent) + ":" + (n.Ref.empty() ? "<" + n.Kind.String() + ">" : n.Ref.String()));
  }
  return out;
}

// The entities go in as c, a, b and come out in ref order. The disk has no size and nothing sized
// below it, so neither it nor a disk kind node appears.
TEST(Build, HostsWithoutEdgesStandUnderTheirKind) {
  auto w = world({.Upserts = {ent("p/host/c", bytes(3)), ent("p/host/a", bytes(1)), ent("p/host/b", bytes(2)),
                              ent("p/disk/x")}});
  Tree t = build(w);
  EXPECT_EQ(shape(t), (std::vector<std::string>{"-1:<host>", "0:p/host/a", "0:p/host/b", "0:p/host/c"}));
  EXPECT_TRUE(std::isnan(t.Nodes[0].Size));
  EXPECT_EQ(t.Nodes[3].Size, 3);
  EXPECT_TRUE(std::isnan(t.Nodes[3].Fill));
  // The list starts with one item to show that Items appends: 1 + 4 nodes makes 5. Parents stay
  // tree indexes and aren't shifted by the item already there, so a, at items[2], still has parent
  // 0, the host kind.
  std::vector<tile::Item> items{{-1, 9}};
  t.Items(items);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[2].Parent, 0);
  EXPECT_EQ(items[2].Weight, 1);
}

// In the longer cycle b's parent is c, c's is d and d's is b. Cutting it at b, the smallest ref,
// leaves the chain b, d, c. In the last case the unsized host stays because a sized container
// hangs under it, while d, joined only by talks_to, falls back to its own kind. Nodes come level
// by level, which is why c is last, with parent 3.
TEST(Build, Parents) {
  struct Case {
    const char* name;
    model::ChangeSet cs;
    std::vector<std::string> want;
  } cases[] = {
      {"the smaller of two parents wins, edges p2 then p1",
       {.Upserts = {ent("p/host/p1"), ent("p/host/p2"), ent("p/vm/c", bytes(5))},
        .Edges = {edge("p/host/p2", "p/vm/c"), edge("p/host/p1", "p/vm/c")}},
       {"-1:<host>", "0:p/host/p1", "1:p/vm/c"}},
      {"the smaller of two parents wins, edges p1 then p2",
       {.Upserts = {ent("p/host/p1"), ent("p/host/p2"), ent("p/vm/c", bytes(5))},
        .Edges = {edge("p/host/p1", "p/vm/c"), edge("p/host/p2", "p/vm/c", model::kOwns)}},
       {"-1:<host>", "0:p/host/p1", "1:p/vm/c"}},
      {"a cycle of a and b leaves a as the root",
       {.Upserts = {ent("p/vm/a", bytes(1)), ent("p/vm/b", bytes(1))},
        .Edges = {edge("p/vm/a", "p/vm/b"), edge("p/vm/b", "p/vm/a")}},
       {"-1:<vm>", "0:p/vm/a", "1:p/vm/b"}},
      {"a longer cycle breaks at its smallest ref whatever the walk's start",
       {.Upserts = {ent("p/vm/b", bytes(1)), ent("p/vm/c", bytes(1)), ent("p/vm/d", bytes(1))},
        .Edges = {edge("p/vm/c", "p/vm/b"), edge("p/vm/d", "p/vm/c"), edge("p/vm/b", "p/vm/d")}},
       {"-1:<vm>", "0:p/vm/b", "1:p/vm/d", "2:p/vm/c"}},
      {"a sized container under an unsized host, and other relations ignored",
       {.Upserts = {ent("p/host/h"), ent("p/container/c", bytes(7)), ent("p/container/d", bytes(1))},
        .Edges = {edge("p/host/h", "p/container/c"), edge("p/host/h", "p/container/d", "talks_to")}},
       {"-1:<container>", "-1:<host>", "0:p/container/d", "1:p/host/h", "3:p/container/c"}},
  };
  for (Case& c : cases) {
    auto w = world(std::move(c.cs));
    Tree t = build(w);
    EXPECT_EQ(shape(t), c.want) << c.name;
    // A parent must come before its children, so that one forward pass over the nodes can rely on
    // the parent having been visited.
    for (size_t i = 0; i < t.Nodes.size(); i++) EXPECT_LT(t.Nodes[i].Parent, int64_t(i)) << c.name;
  }
}

// Only a carries a number in bytes. A number in another unit, a number without a unit and a
// numeric string all count as no size, so b, c and d get no node.
TEST(Build, SizesOnlyFromNumbersInTheMeasuresUnit) {
  auto w = world({.Upserts = {
                      ent("p/disk/a", bytes(10)),
                      ent("p/disk/b", {{"size_bytes", model::Number(10).In("count")}}),
                      ent("p/disk/c", {{"size_bytes", model::Number(10)}}),
                      ent("p/disk/d", {{"size_bytes", model::String("10")}}),
                  }});
  EXPECT_EQ(shape(build(w)), (std::vector<std::string>{"-1:<disk>", "0:p/disk/a"}));
}

// Fill is used / size held to 0..1, and Clamped counts the corrections: 150 of 100 gives 1 and -5
// of 100 gives 0, each counted once, while exactly 100 of 100 isn't counted. A zero or negative
// size has no fill and no count. A NaN size has no fill either but is counted. The host keeps its
// node in all of these cases.
TEST(Build, Fill) {
  struct Case {
    double size;
    std::optional<double> used;
    double fill;  // NaN for none
    int64_t clamped;
  } cases[] = {
      {100, 50, 0.5, 0}, {100, 150, 1, 1}, {100, -5, 0, 1},     {100, 100, 1, 0},
      {0, 10, NAN, 0},   {-4, 1, NAN, 0},  {100, std::nullopt, NAN, 0}, {NAN, 1, NAN, 1},
  };
  const Measure m{.Name = "disk_total", .Unit = "bytes", .Used = "disk_used"};
  for (const Case& c : cases) {
    model::AttrMap attrs{{"disk_total", model::Number(c.size).In("bytes")}};
    if (c.used) attrs.emplace("disk_used", model::Number(*c.used).In("bytes"));
    Tree t = build(world({.Upserts = {ent("p/host/h", attrs)}}), m);
    // Stops the case here if the host is missing, since the next line indexes its node.
    ASSERT_EQ(t.Nodes.size(), 2u);
    const Node& n = t.Nodes[1];
    // NaN never equals itself, so an expected NaN needs its own check.
    if (std::isnan(c.fill)) {
      EXPECT_TRUE(std::isnan(n.Fill)) << c.size << " " << n.Fill;
    } else {
      EXPECT_EQ(n.Fill, c.fill) << c.size;
    }
    EXPECT_EQ(t.Clamped, c.clamped) << c.size;
  }
}

// h is refused by the filter but stays as the parent of the container that passes. Its size turns
// to NaN although it has 100 bytes, so only the 7 of c count. x is refused too and has nothing
// below it, so it goes.
TEST(Build, FilterKeepsRefusedAncestors) {
  auto w = world({.Upserts = {ent("p/host/h", bytes(100)), ent("p/container/c", bytes(7)), ent("p/host/x", bytes(1))},
                  .Edges = {edge("p/host/h", "p/container/c")}});
  Passes containers = [](const EntityRef& r) { return r.Kind() == "container"; };
  Tree t = build(w, kSize, containers);
  EXPECT_EQ(shape(t), (std::vector<std::string>{"-1:<host>", "0:p/host/h", "1:p/container/c"}));
  EXPECT_TRUE(std::isnan(t.Nodes[1].Size));
  EXPECT_EQ(t.Nodes[2].Size, 7);
}

TEST(Build, MergedGroupStandsAsItsFaceSizedByItsFirstMember) {
  // a and b are the same host; c lives on b, so it nests under the face;
  // the parent_of edge between a and b joins one face to itself and is ignored.
  auto w = world({.Upserts = {ent("p/host/a"), ent("q/host/b", bytes(40)), ent("p/vm/c", bytes(2))},
                  .Edges = {edge("p/host/a", "q/host/b", "same_as"), edge("q/host/b", "p/vm/c"),
                            edge("p/host/a", "q/host/b")}});
  model::Groups g = model::GroupsOf(w);
  EntityRef face = g.Face(EntityRef("q/host/b"));
  // Makes sure that same_as really merged the two hosts; otherwise the expected shape below would
  // mean nothing.
  ASSERT_EQ(g.Face(EntityRef("p/host/a")), face);
  Tree t = build(w, kSize, {}, g);
  EXPECT_EQ(shape(t), (std::vector<std::string>{"-1:<host>", "0:" + face.String(), "1:p/vm/c"}));
  // The 40 comes from b, as a has no size of its own.
  EXPECT_EQ(t.Nodes[1].Size, 40);
}

// b reports mem_used but no mem_total and gets no node, so a used value alone doesn't place an
// entity. The fills are 1 / 4 for a and 1 / 2 for c.
TEST(Build, MetricMeasureAsksForLatestValues) {
  auto w = world({.Upserts = {ent("p/host/a"), ent("p/host/b"), ent("p/host/c")}});
  Latest latest = [](const EntityRef& r, std::string_view metric) -> std::optional<double> {
    if (metric == "mem_used") return 1.0;
    if (metric != "mem_total" || r.Native() == "b") return std::nullopt;
    return r.Native() == "a" ? 4.0 : 2.0;
  };
  const Measure m{.Name = "mem_total", .Unit = "bytes", .Metric = true, .Used = "mem_used"};
  Tree t = Build(*w, {}, latest, {}, m);
  EXPECT_EQ(shape(t), (std::vector<std::string>{"-1:<host>", "0:p/host/a", "0:p/host/c"}));
  EXPECT_EQ(t.Nodes[1].Fill, 0.25);
  EXPECT_EQ(t.Nodes[2].Fill, 0.5);
}

// Without entities there are no kind nodes either.
TEST(Build, EmptyWorld) {
  Tree t = build(world({}));
  EXPECT_TRUE(t.Nodes.empty());
  EXPECT_EQ(t.Clamped, 0);
}

}  // namespace
}  // namespace vantrel::treemap
