/*
 * Tests how groups are formed from same_as edges, how a face is chosen, and how a Groups value
 * behaves when moved to another snapshot. The graphs are built through a real store, with talks_to
 * edges serving only to raise a member's degree. Absent values are checked beside empty ones,
 * since they agree on most answers but not on Worst. The last test covers the SameAsIn callback,
 * which has to notice when the store moves to a new snapshot.
 */
#include "sdk/model/groups.h"

#include <gtest/gtest.h>

#include "sdk/model/store.h"

namespace vantrel::model {
namespace {

Entity groupsEnt(const std::string& ref, StatusLevel level = StatusLevel::OK) {
  Entity e;
  e.Ref = ref;
  e.Kind = EntityRef(ref).Kind();
  e.Source = EntityRef(ref).Module();
  e.Name = EntityRef(ref).Native();
  e.Status.Level = level;
  return e;
}

Edge groupsEdge(const std::string& a, const std::string& b, const char* rel = "talks_to") {
  return Edge{.From = a, .To = b, .Rel = rel, .Source = EntityRef(a).Module()};
}

// Adds n talks_to edges from ref to fresh peers.
void fan(ChangeSet& cs, const std::string& ref, int n) {
  // Peers are named from Native() and the index, so refs with equal Native() would share them; the
  // members within each case below have different ones.
  for (int i = 0; i < n; i++) {
    std::string peer = "z/svc/" + EntityRef(ref).Native() + std::to_string(i);
    cs.Upserts.push_back(groupsEnt(peer));
    cs.Edges.push_back(groupsEdge(ref, peer));
  }
}

std::vector<std::string> strs(const std::vector<EntityRef>& v) {
  std::vector<std::string> out;
  for (const auto& r : v) out.push_back(r.String());
  return out;
}

TEST(Groups, WithoutSameAsEveryRefStandsAlone) {
  auto st = NewStore();
  auto [snap, err] = st->Apply(ChangeSet{.Upserts = {groupsEnt("p/host/a"), groupsEnt("p/host/b")},
                                         .Edges = {groupsEdge("p/host/a", "p/host/b")}});
  // The two hosts are joined by talks_to only, so the result is present but holds no group.
  Groups g = GroupsOf(snap);
  EXPECT_FALSE(g.Absent());
  EXPECT_EQ(g.World(), snap);
  EXPECT_EQ(g.Len(), 0);
  EXPECT_EQ(g.Face(EntityRef("p/host/a")), EntityRef("p/host/a"));
  EXPECT_FALSE(g.Hidden(EntityRef("p/host/a")));
  EXPECT_TRUE(g.Members(EntityRef("p/host/a")).empty());
  ASSERT_NE(g.Worst(EntityRef("p/host/a")), nullptr);
  EXPECT_EQ(g.Worst(EntityRef("p/host/a"))->Ref, EntityRef("p/host/a"));
  // An ungrouped ref falls back to its own record, and this ref has none in the snapshot.
  EXPECT_EQ(g.Worst(EntityRef("p/host/none")), nullptr);

  Groups absent;
  // Carrying an absent value forward does not make it present, and the snapshot passed in is
  // dropped.
  EXPECT_TRUE(absent.In(snap).Absent());
  EXPECT_EQ(absent.World(), nullptr);
  EXPECT_EQ(absent.Len(), 0);
  EXPECT_EQ(absent.Face(EntityRef("p/host/a")), EntityRef("p/host/a"));
  EXPECT_FALSE(absent.Hidden(EntityRef("p/host/a")));
  EXPECT_TRUE(absent.Members(EntityRef("p/host/a")).empty());
  // Differs from the empty groups above, which return the host's own record: an absent value has
  // no snapshot to read from.
  EXPECT_EQ(absent.Worst(EntityRef("p/host/a")), nullptr);
  EXPECT_TRUE(GroupsOf(nullptr).Absent());
}

TEST(Groups, SameByFacesAndMembers) {
  auto st = NewStore();
  auto [one, err] = st->Apply(ChangeSet{.Upserts = {groupsEnt("p/host/a"), groupsEnt("q/node/a"), groupsEnt("p/host/b")},
                                        .Edges = {groupsEdge("p/host/a", "q/node/a", "same_as")}});
  ASSERT_FALSE(err) << err.Text();
  Groups g = GroupsOf(one);
  // Another graph with the same groups: an entity and a link that join none.
  auto [two, err2] = st->Apply(ChangeSet{.Upserts = {groupsEnt("p/host/c")}, .Edges = {groupsEdge("p/host/b", "p/host/c")}});
  ASSERT_FALSE(err2) << err2.Text();
  // These two were built separately, so their maps are compared by content. The next check shares
  // one state and is settled by pointer.
  EXPECT_TRUE(g.Same(GroupsOf(two)));
  EXPECT_TRUE(g.Same(g.In(two)));
  // A new member, or none at all, differs.
  auto [three, err3] = st->Apply(ChangeSet{.Edges = {groupsEdge("p/host/b", "q/node/a", "same_as")}});
  ASSERT_FALSE(err3) << err3.Text();
  // Host b joins the existing group through q/node/a. There is still one group, so the lengths
  // agree and only the content tells them apart.
  EXPECT_FALSE(g.Same(GroupsOf(three)));
  EXPECT_FALSE(g.Same(Groups()));
  // Absent and empty both group nothing.
  auto [plain, err4] = NewStore()->Apply(ChangeSet{.Upserts = {groupsEnt("p/host/a")}});
  ASSERT_FALSE(err4) << err4.Text();
  // One side has no state and the other has empty maps; both orders are checked because either
  // operand may be the absent one.
  EXPECT_TRUE(Groups().Same(GroupsOf(plain)));
  EXPECT_TRUE(GroupsOf(plain).Same(Groups()));
}

TEST(Groups, FaceChoice) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> members;  // ref, other edges
    std::vector<std::pair<std::string, std::string>> links;
    std::vector<std::string> want;  // members, face first
  };
  // The number beside a member is how many talks_to edges it gets. Same_as links add nothing to
  // that: in the chain, m is the face for its 4 talks_to edges, and the others tie at 0.
  const Case cases[] = {
      {"more other edges win",
       {{"p/host/a", 3}, {"q/node/b", 5}},
       {{"p/host/a", "q/node/b"}},
       {"q/node/b", "p/host/a"}},
      {"equal edges: smaller ref",
       {{"q/node/b", 2}, {"p/host/a", 2}},
       {{"q/node/b", "p/host/a"}},
       {"p/host/a", "q/node/b"}},
      {"a process is never preferred",
       {{"a/process/1", 9}, {"q/svc/x", 1}},
       {{"a/process/1", "q/svc/x"}},
       {"q/svc/x", "a/process/1"}},
      {"a chain is one group, the rest ascending",
       {{"p/host/c", 0}, {"p/host/b", 0}, {"p/host/a", 0}, {"p/host/m", 4}},
       {{"p/host/a", "p/host/m"}, {"p/host/m", "p/host/c"}, {"p/host/c", "p/host/b"}},
       {"p/host/m", "p/host/a", "p/host/b", "p/host/c"}},
  };
  for (const Case& c : cases) {
    auto st = NewStore();
    ChangeSet cs;
    for (const auto& [ref, n] : c.members) {
      cs.Upserts.push_back(groupsEnt(ref));
      fan(cs, ref, n);
    }
    // Added as same_as edges, these join the members into one group; each case expects exactly
    // one.
    for (const auto& [a, b] : c.links) cs.Edges.push_back(groupsEdge(a, b, "same_as"));
    auto [snap, err] = st->Apply(std::move(cs));
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.Text();
    Groups g = GroupsOf(snap);
    EXPECT_EQ(g.Len(), 1) << c.name;
    // Asks through each member in turn, since any of them must lead to the same list and the same
    // face.
    for (const auto& [ref, n] : c.members) {
      EntityRef r(ref);
      EXPECT_EQ(strs(g.Members(r)), c.want) << c.name << " " << ref;
      EXPECT_EQ(g.Face(r), EntityRef(c.want[0])) << c.name;
      EXPECT_EQ(g.Hidden(r), ref != c.want[0]) << c.name;
    }
  }
}

TEST(Groups, WorstAndCarryingForward) {
  auto st = NewStore();
  auto [s1, e1] = st->Apply(ChangeSet{
      .Upserts = {groupsEnt("p/host/a", StatusLevel::OK), groupsEnt("p/host/b", StatusLevel::Warn),
                  groupsEnt("p/host/c", StatusLevel::Warn)},
      .Edges = {groupsEdge("p/host/a", "p/host/b", "same_as"), groupsEdge("p/host/c", "p/host/b", "same_as")}});
  Groups g = GroupsOf(s1);
  // No member has an edge other than same_as, so all degrees are 0 and the smallest ref becomes
  // the face.
  ASSERT_EQ(strs(g.Members(EntityRef("p/host/c"))), (std::vector<std::string>{"p/host/a", "p/host/b", "p/host/c"}));
  // Hosts b and c are both at Warn; b comes earlier in the list and wins the tie.
  EXPECT_EQ(g.Worst(EntityRef("p/host/c"))->Ref, EntityRef("p/host/b"));

  // Only a status changes: the graph is the same, groups carry forward.
  auto [s2, e2] = st->Apply(ChangeSet{.Upserts = {groupsEnt("p/host/c", StatusLevel::Down)}});
  // In expects a snapshot whose graph is unchanged, so that is checked before the groups are
  // carried over.
  ASSERT_TRUE(s2->SameGraph(s1.get()));
  Groups h = g.In(s2);
  EXPECT_EQ(h.World(), s2);
  EXPECT_EQ(h.Face(EntityRef("p/host/b")), EntityRef("p/host/a"));
  // Equal addresses show that the carried value shares the stored lists instead of copying them.
  EXPECT_EQ(&h.Members(EntityRef("p/host/b")), &g.Members(EntityRef("p/host/b")));
  EXPECT_EQ(h.Worst(EntityRef("p/host/a"))->Status.Level, StatusLevel::Down);
  // The earlier value still reads the snapshot it was built from, where host c is at Warn.
  EXPECT_EQ(g.Worst(EntityRef("p/host/a"))->Status.Level, StatusLevel::Warn);

  // A member the snapshot no longer holds is skipped.
  auto [s3, e3] = st->Apply(ChangeSet{.Removes = {EntityRef("p/host/c")}});
  // The shared list still names host c, but s3 has no record of it, so the worst of the remaining
  // two is b.
  EXPECT_EQ(g.In(s3).Worst(EntityRef("p/host/a"))->Ref, EntityRef("p/host/b"));
}

TEST(Groups, SameAsInFollowsTheWorld) {
  auto st = NewStore();
  auto [s1, e1] = st->Apply(ChangeSet{.Upserts = {groupsEnt("p/host/a"), groupsEnt("p/host/b"), groupsEnt("p/host/c")},
                                      .Edges = {groupsEdge("p/host/a", "p/host/b", "same_as")}});
  // The callback fetches the store's current snapshot at each call, so later commits are seen
  // without making a new Linked.
  Linked linked = SameAsIn([&] { return st->Current(); });
  const Entity a = groupsEnt("p/host/a"), b = groupsEnt("p/host/b"), c = groupsEnt("p/host/c");
  EXPECT_TRUE(linked(b, a.Ref));
  EXPECT_TRUE(linked(a, a.Ref));
  EXPECT_FALSE(linked(c, a.Ref));
  // An entity counts as linked to its own ref even when it is in no group.
  EXPECT_TRUE(linked(c, c.Ref));
  EXPECT_FALSE(linked(a, c.Ref));

  // Moves host a from b's group into c's. The sets for a and c were cached by the calls above, so
  // the checks below fail if the cache outlives its snapshot.
  st->Apply(ChangeSet{.RemoveEdges = {groupsEdge("p/host/a", "p/host/b", "same_as").Key()},
                      .Edges = {groupsEdge("p/host/c", "p/host/a", "same_as")}});
  EXPECT_FALSE(linked(b, a.Ref));
  EXPECT_TRUE(linked(c, a.Ref));
  EXPECT_TRUE(linked(a, c.Ref));

  Linked none = SameAsIn([] { return SnapshotPtr(); });
  // Without a snapshot even an entity's own ref is not linked; a missing callback, tested next,
  // gives the same answer.
  EXPECT_FALSE(none(a, a.Ref));
  Linked empty = SameAsIn(nullptr);
  EXPECT_FALSE(empty(a, a.Ref));
}

}  // namespace
}  // namespace vantrel::model
