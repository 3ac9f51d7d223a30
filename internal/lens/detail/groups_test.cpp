/*
 * Commits small sets of entities and edges to a store and checks the groups that GroupNeighbours
 * derives from the snapshot. The table test flattens the result to one string, while the others
 * look at members, totals and levels directly. Merged cases need their groups built from the same
 * snapshot that is then searched, and the entity passed in as its face. The fixture's helper
 * covers both the plain and the merged way of asking.
 */
#include <gtest/gtest.h>

#include "internal/lens/detail/fixture.h"

namespace vantrel::detail {
namespace {

using namespace testing;
using model::StatusLevel;

// Joins label and total of each group, as in "talks to:1;parent of:1;", so one comparison checks
// labels, counts and order together; no groups give an empty string.
std::string labels(const std::vector<Group>& gs) {
  std::string s;
  for (const auto& g : gs) s += g.Label + ":" + std::to_string(g.Total) + ";";
  return s;
}

struct Groups : Detail {
  model::EntityRef me = ref("a", "service", "me");
  // Without merging, a default Groups is passed and r is used as it stands; with merging, r is
  // first turned into its face, as GroupNeighbours expects.
  std::vector<Group> of(const model::EntityRef& r, bool merged = false) {
    model::Groups g = merged ? model::GroupsOf(snap) : model::Groups();
    return GroupNeighbours(*snap, g, merged ? g.Face(r) : r);
  }
};

TEST_F(Groups, LabelsAndOrder) {
  // Each case: the edges around me, the groups seen from me.
  auto n = [](std::string_view id) { return ref("a", "service", id); };
  // want also shows which label wins: in "out before in" x is linked both ways, "depends on"
  // claims it first, and the emptied "used by" group is left out.
  struct tc {
    const char* name;
    std::vector<std::tuple<bool, std::string_view, std::string_view>> edges;  // out?, rel, neighbour
    std::string want;
  } cases[] = {
      {"no edges", {}, ""},
      {"talks_to wins over parent_of", {{true, "talks_to", "x"}, {true, "parent_of", "x"}}, "talks to:1;"},
      {"hierarchy keeps others", {{true, "talks_to", "x"}, {true, "parent_of", "y"}}, "talks to:1;parent of:1;"},
      {"out before in", {{true, "depends_on", "x"}, {false, "depends_on", "x"}}, "depends on:1;"},
      {"same as both ways", {{true, "same_as", "x"}, {false, "same_as", "y"}}, "same as:2;"},
      {"outside the tables after same as",
       {{false, "routes_to", "p"}, {true, "routes_to", "q"}, {true, "same_as", "r"}},
       "same as:1;routes_to:1;routes_to (from):1;"},
      {"known labels in order",
       {{false, "parent_of", "a1"}, {false, "owns", "a2"}, {false, "member_of", "a3"}, {false, "runs_on", "a4"},
        {false, "talks_to", "a5"}, {false, "depends_on", "a6"}, {true, "parent_of", "a7"}, {true, "owns", "a8"},
        {true, "member_of", "a9"}, {true, "talks_to", "b1"}, {true, "depends_on", "b2"}, {true, "runs_on", "b3"}},
       "runs on:1;depends on:1;talks to:1;member of:1;owns:1;parent of:1;used by:1;talked to by:1;runs here:1;"
       "members:1;owned by:1;child of:1;"},
      {"two edges to one neighbour", {{true, "talks_to", "x"}, {false, "talks_to", "x"}}, "talks to:1;"},
  };
  for (const auto& c : cases) {
    // A fresh store for each case keeps the entities and edges of the one before out of the
    // snapshot.
    store = std::make_unique<model::Store>();
    std::vector<model::Entity> es{entity("a", "service", "me")};
    std::vector<model::Edge> edges;
    for (const auto& [out, rel, id] : c.edges) {
      es.push_back(entity("a", "service", id));
      // The flag picks which end me stands at: true makes me the source, false the target.
      edges.push_back(out ? edge(me, rel, n(id)) : edge(n(id), rel, me));
    }
    commit(es, edges);
    EXPECT_EQ(labels(of(me)), c.want) << c.name;
  }
}

// One runs_on edge reads differently from its two ends: the host sees its containers under "runs
// here", and a container sees the host under "runs on".
TEST_F(Groups, HostWithContainers) {
  auto host = ref("d", "host", "h1");
  std::vector<model::Entity> es{entity("d", "host", "h1")};
  std::vector<model::Edge> edges;
  for (const char* id : {"c1", "c2", "c3"}) {
    es.push_back(entity("d", "container", id));
    edges.push_back(edge(ref("d", "container", id), "runs_on", host));
  }
  commit(es, edges);
  auto gs = of(host);
  ASSERT_EQ(gs.size(), 1u);
  EXPECT_EQ(gs[0].Label, "runs here");
  EXPECT_EQ(gs[0].Total, 3);
  EXPECT_EQ(labels(of(ref("d", "container", "c2"))), "runs on:1;");
}

TEST_F(Groups, WorstFirstThenKindThenRef) {
  // 12 neighbours: levels and kinds mixed; the first 8 of the order shown.
  struct nb {
    const char* kind;
    const char* id;
    StatusLevel level;
  } nbs[] = {
      {"service", "s1", StatusLevel::OK},      {"host", "h1", StatusLevel::OK},     {"disk", "d1", StatusLevel::Unknown},
      {"service", "s2", StatusLevel::Down},    {"host", "h2", StatusLevel::Crit},   {"service", "s3", StatusLevel::Warn},
      {"host", "h3", StatusLevel::Down},       {"service", "s0", StatusLevel::Down}, {"disk", "d2", StatusLevel::Warn},
      {"service", "s4", StatusLevel::Unknown}, {"host", "h4", StatusLevel::OK},     {"disk", "d3", StatusLevel::OK},
  };
  std::vector<model::Entity> es{entity("a", "service", "me")};
  std::vector<model::Edge> edges;
  for (const auto& b : nbs) {
    es.push_back(entity("a", b.kind, b.id, "", b.level));
    edges.push_back(edge(me, "depends_on", ref("a", b.kind, b.id)));
  }
  commit(es, edges);
  auto gs = of(me);
  ASSERT_EQ(gs.size(), 1u);
  EXPECT_EQ(gs[0].Total, 12);
  std::vector<std::string> got;
  for (const auto& m : gs[0].Members) got.push_back(m.Native());
  // Down comes first with h3, then s0 and s2, since host sorts before service and the reference
  // settles the rest. Crit h2 follows, then Warn d2 and s3. OK ranks above Unknown, so d3 and h1
  // take the last two places, and h4, s1, d1 and s4 are cut.
  EXPECT_EQ(got, (std::vector<std::string>{"h3", "s0", "s2", "h2", "d2", "s3", "d3", "h1"}));
}

TEST_F(Groups, MergedMembersCountANeighbourOnce) {
  // a/service/me and b/service/me are one entity; both use db, and b's copy
  // also links to a's (an edge inside the merged entity).
  auto other = ref("b", "service", "me"), db = ref("a", "database", "db"), dbB = ref("b", "database", "db");
  commit({entity("a", "service", "me"), entity("b", "service", "me"), entity("a", "database", "db", "", StatusLevel::Crit),
          entity("b", "database", "db")},
         {edge(me, "same_as", other), edge(db, "same_as", dbB), edge(me, "depends_on", db),
          edge(other, "depends_on", dbB), edge(other, "talks_to", me)});
  model::Groups g = model::GroupsOf(snap);
  auto gs = GroupNeighbours(*snap, g, g.Face(me));
  // Both members are scanned: their two depends_on edges lead to db and dbB, which share one face
  // and count once. The same_as and talks_to edges between the members fold into self-links and
  // vanish.
  ASSERT_EQ(gs.size(), 1u) << labels(gs);
  EXPECT_EQ(gs[0].Label, "depends on");
  EXPECT_EQ(gs[0].Total, 1);
  EXPECT_EQ(gs[0].Members[0], g.Face(db));
  // db was committed as Crit, and the merged database takes its level from there.
  EXPECT_EQ(levelOf(*snap, g, g.Face(db)), StatusLevel::Crit) << "the worst member's level";
  // Linked by same_as only: after merging, nothing but a self-loop is left.
  EXPECT_EQ(labels(GroupNeighbours(*snap, g, g.Face(dbB))), "used by:1;");
  commit({entity("c", "host", "lone"), entity("d", "host", "lone")},
         {edge(ref("c", "host", "lone"), "same_as", ref("d", "host", "lone"))});
  // The groups are rebuilt because the second commit made a new snapshot; the earlier ones know
  // nothing of the two lone hosts.
  g = model::GroupsOf(snap);
  EXPECT_TRUE(GroupNeighbours(*snap, g, g.Face(ref("c", "host", "lone"))).empty());
}

// A default Groups sends levelOf straight to the snapshot: a recorded entity gives its own level,
// and one that was never committed gives Unknown instead of failing.
TEST_F(Groups, LevelOfUnknownNeighbour) {
  commit({entity("a", "service", "me", "", StatusLevel::Warn)});
  EXPECT_EQ(levelOf(*snap, model::Groups(), me), StatusLevel::Warn);
  EXPECT_EQ(levelOf(*snap, model::Groups(), ref("a", "host", "nowhere")), StatusLevel::Unknown);
}

}  // namespace
}  // namespace vantrel::detail
