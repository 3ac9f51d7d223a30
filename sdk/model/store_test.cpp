#include "sdk/model/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <thread>

namespace vantrel::model {
namespace {

Entity ent(const std::string& id, double cpu = 0, const std::string& src = "p") {
  Entity e;
  e.Ref = src + "/host/" + id;
  e.Kind = "host";
  e.Source = src;
  e.Name = id;
  e.Attrs["cpu"] = Number(cpu);
  return e;
}

Edge edge(const std::string& a, const std::string& b, double w = 0, const char* rel = "talks_to") {
  return Edge{.From = "p/host/" + a, .To = "p/host/" + b, .Rel = rel, .Weight = w, .Source = "p"};
}

EdgeKey key(const std::string& a, const std::string& b, const char* rel = "talks_to") {
  return edge(a, b, 0, rel).Key();
}

EntityRef ref(const std::string& id) { return EntityRef("p/host/" + id); }

std::vector<std::string> refs(const std::vector<EntityRef>& v) {
  std::vector<std::string> out;
  for (const auto& r : v) out.push_back(r.String());
  return out;
}

std::vector<std::string> keys(const std::vector<EdgeKey>& v) {
  std::vector<std::string> out;
  for (const auto& k : v) out.push_back(k.From.String() + ">" + k.To.String());
  return out;
}

std::vector<std::string> outOf(const Snapshot& s, const std::string& id) {
  std::vector<std::string> out;
  s.Out(ref(id), [&](const Edge& e) { out.push_back(e.To.String()); });
  return out;
}
std::vector<std::string> inOf(const Snapshot& s, const std::string& id) {
  std::vector<std::string> out;
  s.In(ref(id), [&](const Edge& e) { out.push_back(e.From.String()); });
  return out;
}

using Strings = std::vector<std::string>;

TEST(Store, EventCapDefault) {
  for (int64_t cap : {int64_t{0}, int64_t{-5}}) {
    Store st(StoreOptions{.EventCap = cap});
    ChangeSet cs;
    cs.Events.resize(10241, Event{.ID = "e", .Source = "p"});
    auto [snap, err] = st.Apply(cs);
    EXPECT_FALSE(err);
    EXPECT_EQ(snap->EventRange(), (std::pair<uint64_t, uint64_t>{256, 10241})) << cap;
    EXPECT_EQ(snap->Diff().Events, 10241);
  }
}

TEST(Store, EmptyChangeSetCommits) {
  Store st;
  SnapshotPtr first = st.Current();
  auto [snap, err] = st.Apply(ChangeSet{});
  EXPECT_FALSE(err);
  EXPECT_EQ(snap->Version(), 1u);
  EXPECT_EQ(st.Current(), snap);
  EXPECT_TRUE(snap->SameShape(first.get()));
  EXPECT_TRUE(snap->SameGraph(first.get()));
  EXPECT_TRUE(snap->Diff().Added.empty());
}

TEST(Store, InvalidItemsSkippedAndJoined) {
  Store st;
  Entity badKind = ent("b");
  badKind.Kind = "pod";
  Edge badEdge{.From = "nope", .To = "p/host/a", .Rel = "", .Traffic = {.Rate = -1, .Unit = TrafficUnit::Bytes}};
  ChangeSet cs;
  cs.Upserts = {ent("a"), badKind};
  cs.Edges = {badEdge, edge("a", "a")};
  cs.Events = {Event{.ID = "x", .Entity = "bad ref"}, Event{.ID = "ok"}};
  auto [snap, err] = st.Apply(cs);
  ASSERT_TRUE(err);
  EXPECT_EQ(snap->Len(), 1);
  EXPECT_EQ(snap->Diff().Events, 1);
  std::vector<std::string> lines;
  std::string text = err.Text();
  for (size_t p = 0, q; p <= text.size(); p = q + 1) {
    q = std::min(text.find('\n', p), text.size());
    lines.push_back(text.substr(p, q - p));
  }
  ASSERT_EQ(lines.size(), 6u) << text;
  EXPECT_NE(lines[0].find("kind \"pod\" differs from ref"), std::string::npos);
  EXPECT_NE(lines[1].find("nope"), std::string::npos);
  EXPECT_NE(lines[2].find("relation"), std::string::npos);
  EXPECT_NE(lines[3].find("rate -1 is not a rate"), std::string::npos);
  EXPECT_EQ(lines[4], "invalid edge: p/host/a relates to itself");
  EXPECT_EQ(lines[5].rfind("event \"x\": ", 0), 0u);
  EXPECT_TRUE(base::Is(err, ErrInvalidRecord));
}

// A stored ref sent again is checked as a new one is: each bad record is
// refused with its reason, alone or after a good change to the same ref,
// and the good record stays.
TEST(Store, InvalidUpsertOfStoredRefIsRefused) {
  struct bad {
    const char* name;
    void (*spoil)(Entity&);
    const char* reason;
  };
  const bad cases[] = {
      {"kind", [](Entity& e) { e.Kind = "pod"; }, "kind \"pod\" differs from ref"},
      {"source", [](Entity& e) { e.Source = "q"; }, "source \"q\" differs from ref"},
      {"place", [](Entity& e) { e.Place = Place{0, 200, true}; }, "0, 200 is not on Earth"},
      {"unknown place", [](Entity& e) { e.Place = Place{1, 0, false}; }, "is not marked known"},
  };
  for (const bad& c : cases) {
    for (bool afterGood : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (afterGood ? " after a good change" : ""));
      Store st;
      st.Apply(ChangeSet{.Upserts = {ent("a", 1)}});
      Entity spoilt = ent("a", 2);
      c.spoil(spoilt);
      ChangeSet cs;
      if (afterGood) cs.Upserts.push_back(ent("a", 3));
      cs.Upserts.push_back(spoilt);
      auto [snap, err] = st.Apply(std::move(cs));
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.reason), std::string::npos) << err.Text();
      EXPECT_TRUE(base::Is(err, ErrInvalidRecord));
      const Entity* kept = snap->Entity(ref("a"));
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(kept->Kind, "host");
      EXPECT_EQ(kept->Source, "p");
      EXPECT_FALSE(kept->Place.Known);
      EXPECT_TRUE(kept->Attrs.at("cpu").Equal(Number(afterGood ? 3 : 1)));
    }
  }
}

TEST(Store, PendingEdgeWaitsForItsEnd) {
  Store st;
  st.Apply(ChangeSet{.Upserts = {ent("a")}, .Edges = {edge("a", "b", 1)}});
  auto [s1, e1] = st.Apply(ChangeSet{.Edges = {edge("a", "b", 2)}});
  EXPECT_EQ(s1->EdgeLen(), 0);
  EXPECT_TRUE(s1->Diff().EdgesAdded.empty());
  EXPECT_EQ(st.PendingLen(), 1u);
  // Sent twice while pending: listed once under each end.
  EXPECT_EQ(st.PendingListed(ref("a")), 1u);
  EXPECT_EQ(st.PendingListed(ref("b")), 1u);

  auto [s2, e2] = st.Apply(ChangeSet{.Upserts = {ent("b")}});
  EXPECT_EQ(keys(s2->Diff().EdgesAdded), Strings{"p/host/a>p/host/b"});
  ASSERT_NE(s2->Edge(key("a", "b")), nullptr);
  EXPECT_EQ(s2->Edge(key("a", "b"))->Weight, 2);
  EXPECT_EQ(outOf(*s2, "a"), Strings{"p/host/b"});
  // Promotion clears both ends' lists.
  EXPECT_EQ(st.PendingLen(), 0u);
  EXPECT_EQ(st.PendingListed(ref("a")), 0u);
  EXPECT_EQ(st.PendingListed(ref("b")), 0u);
}

TEST(Store, EntityAndEdgeInOneChangeSet) {
  Store st;
  auto [snap, err] = st.Apply(ChangeSet{.Upserts = {ent("a"), ent("b")}, .Edges = {edge("a", "b")}});
  EXPECT_EQ(snap->EdgeLen(), 1);
  EXPECT_EQ(keys(snap->Diff().EdgesAdded), Strings{"p/host/a>p/host/b"});
  EXPECT_EQ(inOf(*snap, "b"), Strings{"p/host/a"});
}

TEST(Store, RemoveEndAndSendEdgeToIt) {
  Store st;
  st.Apply(ChangeSet{.Upserts = {ent("a"), ent("b"), ent("c")}, .Edges = {edge("c", "b")}});
  auto [snap, err] = st.Apply(ChangeSet{.Removes = {ref("b")}, .Edges = {edge("a", "b")}});
  EXPECT_EQ(keys(snap->Diff().EdgesRemoved), Strings{"p/host/c>p/host/b"});
  EXPECT_EQ(snap->EdgeLen(), 0);
  EXPECT_EQ(st.PendingLen(), 1u);
  auto [back, e2] = st.Apply(ChangeSet{.Upserts = {ent("b")}});
  EXPECT_EQ(keys(back->Diff().EdgesAdded), Strings{"p/host/a>p/host/b"});
}

TEST(Store, RemovingEntityDropsItsEdgesAndPending) {
  Store st;
  st.Apply(ChangeSet{.Upserts = {ent("a"), ent("b"), ent("c")},
                     .Edges = {edge("a", "b"), edge("c", "a"), edge("a", "x"), edge("y", "a")}});
  EXPECT_EQ(st.PendingLen(), 2u);
  auto [snap, err] = st.Apply(ChangeSet{.Removes = {ref("a")}});
  EXPECT_EQ(keys(snap->Diff().EdgesRemoved), (Strings{"p/host/a>p/host/b", "p/host/c>p/host/a"}));
  EXPECT_EQ(refs(snap->Diff().Removed), Strings{"p/host/a"});
  EXPECT_TRUE(inOf(*snap, "b").empty());
  EXPECT_TRUE(outOf(*snap, "c").empty());
  EXPECT_EQ(st.PendingLen(), 0u);
  EXPECT_EQ(st.PendingListed(ref("x")), 0u);
  EXPECT_EQ(st.PendingListed(ref("y")), 0u);
  auto [back, e2] = st.Apply(ChangeSet{.Upserts = {ent("a"), ent("x"), ent("y")}});
  EXPECT_EQ(back->EdgeLen(), 0);
}

TEST(Store, RemovingPendingEdgeKey) {
  Store st;
  st.Apply(ChangeSet{.Upserts = {ent("a")}, .Edges = {edge("a", "b")}});
  st.Apply(ChangeSet{.RemoveEdges = {key("a", "b")}});
  EXPECT_EQ(st.PendingLen(), 0u);
  EXPECT_EQ(st.PendingListed(ref("a")), 0u);
  EXPECT_EQ(st.PendingListed(ref("b")), 0u);
  auto [snap, err] = st.Apply(ChangeSet{.Upserts = {ent("b")}});
  EXPECT_EQ(snap->EdgeLen(), 0);
}

TEST(Store, RemoveAndUpsertSameEntity) {
  Store st;
  st.Apply(ChangeSet{.Upserts = {ent("a"), ent("b"), ent("c")}, .Edges = {edge("a", "b"), edge("a", "c")}});
  auto [snap, err] =
      st.Apply(ChangeSet{.Removes = {ref("a")}, .Upserts = {ent("a")}, .Edges = {edge("a", "c")}});
  EXPECT_EQ(refs(snap->Diff().Changed), Strings{"p/host/a"});
  EXPECT_TRUE(snap->Diff().Added.empty());
  EXPECT_EQ(keys(snap->Diff().EdgesRemoved), Strings{"p/host/a>p/host/b"});
  EXPECT_EQ(keys(snap->Diff().EdgesChanged), Strings{"p/host/a>p/host/c"});
  EXPECT_EQ(outOf(*snap, "a"), Strings{"p/host/c"});
}

TEST(Store, EqualUpsertKeepsRecord) {
  Store st;
  auto [s1, e1] = st.Apply(ChangeSet{.Upserts = {ent("a")}});
  const Entity* before = s1->Entity(ref("a"));
  auto [s2, e2] = st.Apply(ChangeSet{.Upserts = {ent("a")}});
  EXPECT_EQ(s2->Entity(ref("a")), before);
  EXPECT_TRUE(s2->Diff().Changed.empty());
  EXPECT_TRUE(s2->SameShape(s1.get()));
  Entity moved = ent("a");
  moved.Seen = TimePoint(std::chrono::seconds(5));
  auto [s3, e3] = st.Apply(ChangeSet{.Upserts = {moved}});
  EXPECT_EQ(refs(s3->Diff().Changed), Strings{"p/host/a"});
  EXPECT_FALSE(s3->SameShape(s2.get()));
  EXPECT_TRUE(s3->SameGraph(s2.get()));
}

TEST(Store, PlacesModulesSend) {
  Store st;
  Entity own = ent("a");
  own.Place = Place{.Lat = 10, .Lon = 20, .Known = true};
  Entity named = ent("b");
  named.Place = Place{.Lat = 10, .Lon = 20, .Known = true, .From = PlaceSource::Named};
  auto [snap, err] = st.Apply(ChangeSet{.Upserts = {own, named}});
  EXPECT_FALSE(err);
  EXPECT_TRUE(snap->Entity(ref("a"))->Place.Known);
  EXPECT_EQ(snap->Entity(ref("a"))->Place.Lat, 10);
  EXPECT_FALSE(snap->Entity(ref("b"))->Place.Known);
}

TEST(Store, EventsAndGrouped) {
  Store st;
  auto [s1, e1] = st.Apply(ChangeSet{.Upserts = {ent("a"), ent("b")},
                                     .Edges = {edge("a", "b", 0, "same_as")},
                                     .Events = {Event{.ID = "free"}, Event{.ID = "bad", .Entity = "x"}}});
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1.Text().rfind("event \"bad\": ", 0), 0u);
  EXPECT_EQ(s1->Diff().Events, 1);
  Strings grouped;
  s1->Grouped([&](const EntityRef& r) { grouped.push_back(r.String()); });
  std::sort(grouped.begin(), grouped.end());
  EXPECT_EQ(grouped, (Strings{"p/host/a", "p/host/b"}));
  auto [s2, e2] = st.Apply(ChangeSet{.RemoveEdges = {key("a", "b", "same_as")}});
  int n = 0;
  s2->Grouped([&](const EntityRef&) { n++; });
  EXPECT_EQ(n, 0);
}

TEST(Store, PendingOfSource) {
  Store st;
  Edge theirs{.From = "q/host/x", .To = "p/host/zz", .Rel = "talks_to", .Source = "q"};
  st.Apply(ChangeSet{.Edges = {edge("a", "b"), theirs}});
  EXPECT_EQ(keys(st.PendingOf("p")), Strings{"p/host/a>p/host/b"});
  EXPECT_EQ(st.PendingSource(theirs.Key()), "q");
  EXPECT_TRUE(st.PendingSource(key("b", "a")).empty());
}

TEST(Store, PendingEdgesAreBoundedPerSourceOldestFirst) {
  Store st(StoreOptions{.PendingPerSource = 3});
  // a>b1 is sent again (keeps its place), a>b2 is promoted (frees a slot).
  st.Apply(ChangeSet{.Edges = {edge("a", "b1"), edge("a", "b2"), edge("a", "b3")}});
  st.Apply(ChangeSet{.Upserts = {ent("a"), ent("b2")}, .Edges = {edge("a", "b1", 5)}});
  EXPECT_EQ(st.PendingLen(), 2u);
  st.Apply(ChangeSet{.Edges = {edge("a", "b4")}});
  EXPECT_EQ(st.PendingDropped("p"), 0u);
  // Another source's edges count against its own bound only.
  Edge theirs{.From = "q/host/x", .To = "q/host/y", .Rel = "talks_to", .Source = "q"};
  st.Apply(ChangeSet{.Edges = {theirs}});
  auto [snap, err] = st.Apply(ChangeSet{.Edges = {edge("a", "b5"), edge("a", "b6")}});
  EXPECT_FALSE(err);
  EXPECT_EQ(st.PendingDropped("p"), 2u);
  EXPECT_EQ(st.PendingDropped("q"), 0u);
  EXPECT_EQ(keys(st.PendingOf("p")), (Strings{"p/host/a>p/host/b4", "p/host/a>p/host/b5", "p/host/a>p/host/b6"}));
  EXPECT_EQ(st.PendingLen(), 4u);
  EXPECT_EQ(st.PendingListed(ref("b1")), 0u);
  EXPECT_EQ(st.PendingListed(ref("a")), 3u);
  // A dropped edge is gone: its end arriving adds nothing.
  auto [s2, e2] = st.Apply(ChangeSet{.Upserts = {ent("b1"), ent("b4")}});
  EXPECT_EQ(keys(s2->Diff().EdgesAdded), Strings{"p/host/a>p/host/b4"});
}

TEST(Store, ManyPendingEdgesComingAndGoingStayBounded) {
  Store st(StoreOptions{.PendingPerSource = 10});
  for (int round = 0; round < 300; round++) {
    ChangeSet cs;
    for (int i = 0; i < 20; i++) cs.Edges.push_back(edge("a", "r" + std::to_string(round) + "_" + std::to_string(i)));
    // Half of the previous round's ends arrive.
    for (int i = 0; round > 0 && i < 10; i++) cs.Upserts.push_back(ent("r" + std::to_string(round - 1) + "_" + std::to_string(i)));
    st.Apply(std::move(cs));
    ASSERT_LE(st.PendingLen(), 10u);
  }
  EXPECT_EQ(st.PendingOf("p").size(), st.PendingLen());
}

// One change set that names refs again, near and far apart, among new,
// removed and invalid ones, ends as the same upserts applied one at a time;
// its diff names each changed ref once.
// The refs a dropped snapshot's diff holds go with what a later commit
// replaced, on the snapshots' thread: they are let go of, just not at once.
TEST(Store, DroppedDiffsLetGoOfTheirRefs) {
  auto s = NewStore();
  EntityRef gone("p/host/gone");
  auto apply = [&](ChangeSet cs) { ASSERT_FALSE(s->Apply(std::move(cs)).second); };
  apply(ChangeSet{.Upserts = {ent("gone")}});
  apply(ChangeSet{.Removes = {gone}});
  for (int i = 0; i < 3; i++) apply(ChangeSet{.Upserts = {ent("other", i)}});
  for (int i = 0; i < 5000 && gone.useCount() > 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(gone.useCount(), 1u);
}

TEST(Store, RepeatedRefsInOneSet) {
  auto world = [] {
    auto st = NewStore();
    ChangeSet cs;
    for (int i = 0; i < 30; i++) cs.Upserts.push_back(ent(std::to_string(i)));
    st->Apply(std::move(cs));
    return st;
  };
  ChangeSet cs;
  cs.Removes = {ref("5")};
  int n = 0;
  for (int round = 0; round < 3; round++) {
    // Gaps of 1 to 12 between repeats of a ref, a removed ref upserted
    // again, refs the world does not hold, and one invalid upsert.
    for (int i : {0, 1, 0, 2, 3, 1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 2, 40, 41, 40, 13}) {
      cs.Upserts.push_back(ent(std::to_string(i), ++n));
    }
    cs.Upserts.push_back(Entity{.Ref = "p/Host/x", .Kind = "host", .Source = "p"});
    // A change, then back to the stored record, a few upserts apart.
    for (int i : {20 + round, 23 + round}) cs.Upserts.push_back(ent(std::to_string(i), 7));
    for (int i : {20 + round, 23 + round}) cs.Upserts.push_back(ent(std::to_string(i)));
  }
  auto one = world();
  one->Apply(ChangeSet{.Removes = cs.Removes});
  for (const Entity& e : cs.Upserts) one->Apply(ChangeSet{.Upserts = {e}});
  auto all = world();
  auto [snap, err] = all->Apply(cs);
  EXPECT_TRUE(err);
  ASSERT_EQ(snap->Len(), one->Current()->Len());
  one->Current()->Entities([&](const Entity& want) {
    const Entity* got = snap->Entity(want.Ref);
    ASSERT_TRUE(got) << want.Ref.str();
    EXPECT_TRUE(entityEqual(*got, want)) << want.Ref.str();
  });
  Strings changed = refs(snap->Diff().Changed);
  EXPECT_TRUE(std::is_sorted(changed.begin(), changed.end()));
  EXPECT_EQ(std::adjacent_find(changed.begin(), changed.end()), changed.end());
  EXPECT_EQ(changed.size(), 20u);  // 0 to 13 with 5, and 20 to 25: written, if back as they were
  EXPECT_EQ(refs(snap->Diff().Added), (Strings{"p/host/40", "p/host/41"}));
  EXPECT_TRUE(snap->Diff().Removed.empty());  // 5 came back
}

// Random change sets over a small world, each applied whole and one upsert
// at a time, end in equal worlds and diffs. The attribute values come from
// a small pool with values that differ only past a text's first bytes or in
// a key, and half the upserts send an entity's last record again with its
// zeros written the other way: records are often equal without being
// alike, often differ in what the digest reads and sometimes only in what
// it does not.
TEST(Store, ChangeSetsAsOneUpsertAtATime) {
  std::mt19937 rng(7);
  auto pick = [&](size_t n) { return size_t(rng() % n); };
  const std::vector<Value> pool = {
      Number(0),
      Number(-0.0),
      Number(1),
      Number(1).In("bytes"),
      String("abcdefgh-1"),
      String("abcdefgh-2"),
      String(std::string(30, 'x') + "1"),
      String(std::string(30, 'x') + "2"),
      Bool(true),
      List({Number(1), String("a")}),
      List({Number(1), String("b")}),
      Time(TimePoint(std::chrono::seconds(9))),
  };
  std::map<int, Entity> last;
  auto record = [&](int id) {
    Entity e = ent(std::to_string(id));
    if (auto it = last.find(id); it != last.end() && pick(2) == 0) {
      // The last one sent again, its zeros written the other way.
      e = it->second;
      for (auto& [_, v] : e.Attrs) {
        if (v.Type() == Type::Number && v.UnitIndex() == 0 && v.Num() == 0) v = Number(std::signbit(v.Num()) ? 0.0 : -0.0);
      }
    } else {
      e.Attrs.clear();
      for (const char* k : {"a", "b", "c"}) {
        if (pick(4) != 0) e.Attrs[k] = pool[pick(pool.size())];
      }
      if (pick(8) == 0) e.Attrs["d"] = pool[pick(pool.size())];  // the same values under another key
      if (pick(8) == 0) e.Name = "renamed";
    }
    last[id] = e;
    return e;
  };
  auto one = NewStore(), all = NewStore();
  for (int round = 0; round < 40; round++) {
    ChangeSet cs;
    if (round % 4 == 3) cs.Removes.push_back(EntityRef("p/host/" + std::to_string(pick(60))));
    // Sets shorter and longer than the store's look-ahead, with repeats.
    size_t n = round % 2 ? 3 + pick(10) : 40 + pick(80);
    for (size_t i = 0; i < n; i++) cs.Upserts.push_back(record(int(pick(60))));
    one->Apply(ChangeSet{.Removes = cs.Removes});
    SnapshotPtr before = one->Current();
    for (const Entity& e : cs.Upserts) one->Apply(ChangeSet{.Upserts = {e}});
    SnapshotPtr want = one->Current();
    SnapshotPtr base = all->Current();
    auto [got, err] = all->Apply(std::move(cs));
    ASSERT_FALSE(err);
    ASSERT_EQ(got->Len(), want->Len());
    Strings added, changed;
    want->Entities([&](const Entity& w) {
      const Entity* g = got->Entity(w.Ref);
      ASSERT_TRUE(g) << w.Ref.str();
      EXPECT_TRUE(entityEqual(*g, w)) << w.Ref.str();
      // A record is kept exactly when the one-at-a-time world kept it.
      EXPECT_EQ(g == base->Entity(w.Ref), want->Entity(w.Ref) == before->Entity(w.Ref)) << w.Ref.str();
      const Entity* b = base->Entity(w.Ref);
      if (!b) {
        added.push_back(w.Ref.String());
      } else if (g != b) {
        changed.push_back(w.Ref.String());
        // A replaced record's successor shares the stored text of its ref.
        if (before->Entity(w.Ref)) {
          EXPECT_EQ(g->Ref.str().data(), b->Ref.str().data()) << w.Ref.str();
        }
      }
    });
    std::sort(added.begin(), added.end());
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(refs(got->Diff().Added), added);
    EXPECT_EQ(refs(got->Diff().Changed), changed);
    // The diff's refs share their records' texts too (but for those first
    // touched by a removal, which keep the removal's).
    for (const auto* list : {&got->Diff().Added, &got->Diff().Changed}) {
      for (const EntityRef& ref : *list) {
        if (before->Entity(ref) || !base->Entity(ref)) {
          EXPECT_EQ(ref.str().data(), got->Entity(ref)->Ref.str().data()) << ref.str();
        }
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::model
