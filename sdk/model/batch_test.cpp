/*
 * Feeds small change sets to a Batch and compares the merged lists as sorted strings. The helpers
 * build refs of the form source/host/id, so expected entities are plain text and edges read
 * from>to. The folding table runs its cases through both the copying and the taking merge. The
 * other tests cover full views against a snapshot and against earlier entries of the same batch,
 * repeated merges, and the storage bound of Reset. Sets given to a batch sit in named variables
 * because it keeps pointers into them.
 */
#include "sdk/model/batch.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sdk/model/store.h"

namespace vantrel::model {
namespace {

using BatchStrings = std::vector<std::string>;

Entity batchEnt(const std::string& id, const std::string& src = "s") {
  Entity e;
  e.Ref = src + "/host/" + id;
  e.Kind = "host";
  e.Source = src;
  return e;
}
// Must build the same text as batchEnt, or removals and edge ends would not meet the entities they
// are meant for.
EntityRef srcRef(const std::string& id, const std::string& src = "s") { return EntityRef(src + "/host/" + id); }
Edge batchEdge(const std::string& a, const std::string& b, const std::string& src = "s") {
  return Edge{.From = srcRef(a, src), .To = srcRef(b, src), .Rel = "talks_to", .Source = src};
}

// The merged entity and edge lists come out of unordered maps, so their order is unspecified and
// has to be fixed before comparing.
BatchStrings sorted(BatchStrings v) {
  std::sort(v.begin(), v.end());
  return v;
}
BatchStrings removes(const ChangeSet& cs) {
  BatchStrings out;
  for (const auto& r : cs.Removes) out.push_back(r.String());
  return sorted(out);
}
BatchStrings upserts(const ChangeSet& cs) {
  BatchStrings out;
  for (const auto& e : cs.Upserts) out.push_back(e.Ref.String());
  return sorted(out);
}
BatchStrings edges(const ChangeSet& cs) {
  BatchStrings out;
  for (const auto& e : cs.Edges) out.push_back(e.From.String() + ">" + e.To.String());
  return sorted(out);
}
BatchStrings edgeRemoves(const ChangeSet& cs) {
  BatchStrings out;
  for (const auto& k : cs.RemoveEdges) out.push_back(k.From.String() + ">" + k.To.String());
  return sorted(out);
}

TEST(Batch, FoldingTable) {
  const std::string X = "s/host/x", A = "s/host/a", AB = "s/host/a>s/host/b";
  struct Case {
    const char* name;
    std::vector<ChangeSet> in;
    BatchStrings removes, upserts, edges, edgeRemoves;
  };
  // Two edge cases differ by one detail. A lone upsert of a>b vanishes when a is removed, leaving
  // no edge removal. If a>b was also removed explicitly, removing b drops the upsert but a>b stays
  // in edgeRemoves. In the last case the edge arrives after the removal of a, so it survives.
  std::vector<Case> cases = {
      {"upsert, upsert", {{.Upserts = {batchEnt("x")}}, {.Upserts = {batchEnt("x")}}}, {}, {X}, {}, {}},
      {"upsert, remove", {{.Upserts = {batchEnt("x")}}, {.Removes = {srcRef("x")}}}, {X}, {}, {}, {}},
      {"remove, upsert", {{.Removes = {srcRef("x")}}, {.Upserts = {batchEnt("x")}}}, {X}, {X}, {}, {}},
      {"remove, upsert, remove",
       {{.Removes = {srcRef("x")}}, {.Upserts = {batchEnt("x")}}, {.Removes = {srcRef("x")}}},
       {X}, {}, {}, {}},
      {"edge, then its end removed", {{.Edges = {batchEdge("a", "b")}}, {.Removes = {srcRef("a")}}}, {A}, {}, {}, {}},
      {"edge removed and sent, then end removed",
       {{.RemoveEdges = {batchEdge("a", "b").Key()}, .Edges = {batchEdge("a", "b")}}, {.Removes = {srcRef("b")}}},
       {"s/host/b"}, {}, {}, {AB}},
      {"end removed, then edge", {{.Removes = {srcRef("a")}}, {.Edges = {batchEdge("a", "b")}}}, {A}, {}, {AB}, {}},
  };
  for (const Case& c : cases) {
    Batch b;
    for (const ChangeSet& cs : c.in) b.Add(cs);
    const ChangeSet& out = b.ChangeSet();
    EXPECT_EQ(removes(out), c.removes) << c.name;
    EXPECT_EQ(upserts(out), c.upserts) << c.name;
    EXPECT_EQ(edges(out), c.edges) << c.name;
    EXPECT_EQ(edgeRemoves(out), c.edgeRemoves) << c.name;

    // Taking moves the same records out of sets the caller gives up.
    std::vector<ChangeSet> given = c.in;
    // The taking merge moves records out of its input, so it works on a copy and leaves the
    // table's sets whole.
    Batch t;
    for (const ChangeSet& cs : given) t.Add(cs);
    const ChangeSet& taken = t.TakeChangeSet();
    EXPECT_EQ(removes(taken), c.removes) << c.name;
    EXPECT_EQ(upserts(taken), c.upserts) << c.name;
    EXPECT_EQ(edges(taken), c.edges) << c.name;
    EXPECT_EQ(edgeRemoves(taken), c.edgeRemoves) << c.name;
    // Checks that a taken record arrives with its other fields, not just its ref.
    for (const Entity& e : taken.Upserts) EXPECT_EQ(e.Kind, "host") << c.name;
  }
}

TEST(Batch, ReplaceAgainstSnapshot) {
  Store st;
  // Entity o has another source, so replacing the view of s must not remove it although the view
  // does not name it.
  st.Apply(ChangeSet{.Upserts = {batchEnt("x"), batchEnt("y"), batchEnt("o", "other")},
                     .Edges = {batchEdge("x", "y"), batchEdge("y", "x")}});
  // No entity named gone is ever upserted; this edge stands for the pending ones handed to Replace
  // through PendingOf.
  st.Apply(ChangeSet{.Edges = {batchEdge("y", "gone")}});
  SnapshotPtr snap = st.Current();
  Batch b;
  // Leaves out x but still sends y>x, so x is removed while y>x stays out of the edge removals;
  // x>y is not sent again and is removed.
  ChangeSet view{.Upserts = {batchEnt("y"), batchEnt("z")}, .Edges = {batchEdge("y", "x")}};
  b.Replace("s", *snap, view, st.PendingOf("s"));
  const ChangeSet& out = b.ChangeSet();
  EXPECT_EQ(removes(out), BatchStrings{"s/host/x"});
  EXPECT_EQ(upserts(out), (BatchStrings{"s/host/y", "s/host/z"}));
  EXPECT_EQ(edgeRemoves(out), (BatchStrings{"s/host/x>s/host/y", "s/host/y>s/host/gone"}));
}

TEST(Batch, TwoReplacesInOneCycle) {
  // With nothing in the snapshot, the removal of a can only come from what the first Replace left
  // in the batch.
  SnapshotPtr empty = Snapshot::First();
  Batch b;
  ChangeSet first{.Upserts = {batchEnt("a"), batchEnt("b")}, .Edges = {batchEdge("a", "b")}};
  ChangeSet second{.Upserts = {batchEnt("b")}};
  b.Replace("s", *empty, first);
  b.Replace("s", *empty, second);
  const ChangeSet& out = b.ChangeSet();
  EXPECT_EQ(removes(out), BatchStrings{"s/host/a"});
  EXPECT_EQ(upserts(out), BatchStrings{"s/host/b"});
  // The upsert of a>b goes along with its end a, and the second view does not send it again.
  EXPECT_TRUE(out.Edges.empty());
}

TEST(Batch, ChangeSetTwiceAndEventsOnly) {
  Batch b;
  ChangeSet one{.Events = {Event{.ID = "1"}, Event{.ID = "2"}}};
  ChangeSet two{.Events = {Event{.ID = "3"}}};
  b.Add(one);
  b.Add(two);
  // Merging twice must give the same three events, not six, since merge clears its output before
  // filling it. Events are kept in a list, so their order across sets is exact.
  for (int i = 0; i < 2; i++) {
    const ChangeSet& out = b.ChangeSet();
    ASSERT_EQ(out.Events.size(), 3u);
    EXPECT_EQ(out.Events[0].ID + out.Events[1].ID + out.Events[2].ID, "123");
    EXPECT_TRUE(out.Removes.empty() && out.Upserts.empty() && out.Edges.empty() && out.RemoveEdges.empty());
  }
  b.Reset();
  EXPECT_TRUE(b.ChangeSet().Empty());
}

TEST(Batch, ResetBound) {
  // The bound itself and one past it: Reset keeps storage at 65536 operations and releases it at
  // 65537.
  for (size_t n : {kBatchKeep, kBatchKeep + 1}) {
    Batch b;
    ChangeSet cs;
    cs.RemoveEdges.reserve(n);
    for (size_t i = 0; i < n; i++) {
      // A different end per key makes n separate operations; equal keys would fold into one and
      // never reach the bound.
      cs.RemoveEdges.push_back(EdgeKey{srcRef("a"), model::EntityRef("s/host/" + std::to_string(i)), "talks_to"});
    }
    b.Add(cs);
    b.Reset();
    if (n == kBatchKeep) {
      // At the default load factor of at most 1, that many keys need at least as many buckets, and
      // clearing the map leaves them in place.
      EXPECT_GE(b.Capacity(), kBatchKeep) << n;
    } else {
      EXPECT_LT(b.Capacity(), 1000u) << n;
    }
    // The batch has to work as usual after either way of resetting, with none of the earlier
    // operations left.
    ChangeSet next{.Upserts = {batchEnt("x")}};
    b.Add(next);
    EXPECT_EQ(upserts(b.ChangeSet()), BatchStrings{"s/host/x"}) << n;
  }
}

}  // namespace
}  // namespace vantrel::model
