/*
 * Checks the immutable snapshots that transactions produce: lookups, walks, diffs, change tokens,
 * the freeing of replaced records, and reads that run alongside commits. The fixture's commit
 * helper builds a transaction on the current snapshot and a shared event log, then makes the
 * result current, so its commits form one line while tests hold older snapshots to compare
 * against. The lifetime tests plant a list in a record and watch it through a weak pointer,
 * because a record's end shows in no snapshot. The last test has one writer publish snapshots to
 * three readers, which check old ones again against sums taken earlier.
 */
#include "sdk/model/snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "base/published.h"
#include "sdk/model/txn.h"

namespace vantrel::model {
namespace {

// The ref is built from the same source and kind that the fields carry. Two calls with equal
// arguments give equal entities, which the tests use for upserts that must not count as changes.
Entity snapHost(const std::string& id, double cpu = 0) {
  Entity e;
  e.Ref = "p/host/" + id;
  e.Kind = "host";
  e.Source = "p";
  e.Name = id;
  e.Attrs["cpu"] = Number(cpu);
  return e;
}

// Source stays unset, so a test can set it to get an edge with the same key but different content.
Edge link(const std::string& a, const std::string& b, const char* rel = "talks_to") {
  return Edge{.From = "p/host/" + a, .To = "p/host/" + b, .Rel = rel};
}

// Keeps the order of the walk, which is the order the edges were added, so callers compare without
// sorting. A ref without edges gives an empty list.
std::vector<std::string> snapOutOf(const Snapshot& s, const std::string& id) {
  std::vector<std::string> out;
  s.Out(EntityRef("p/host/" + id), [&](const Edge& e) { out.push_back(e.To.String() + " " + e.Rel.String()); });
  return out;
}

class SnapshotTest : public ::testing::Test {
 protected:
  template <class F>
  SnapshotPtr commit(F&& body) {
    // The base must be the newest snapshot of its line; replacing cur after each commit keeps that
    // true for the next call.
    txn t(cur, &log);
    body(t);
    cur = t.commit();
    return cur;
  }
  // Shared by all commits of a test, so event positions run on from one commit to the next.
  eventLog log;
  SnapshotPtr cur = Snapshot::First();
};

TEST_F(SnapshotTest, First) {
  const Snapshot& s = *cur;
  EXPECT_EQ(s.Version(), 0u);
  EXPECT_EQ(s.Len(), 0);
  EXPECT_EQ(s.EdgeLen(), 0);
  EXPECT_EQ(s.EventRange(), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_TRUE(s.SameShape(&s));
  EXPECT_TRUE(s.SameGraph(&s));
  EXPECT_FALSE(s.SameShape(nullptr));
  EXPECT_FALSE(Snapshot::SameGraph(nullptr, &s));
  // Tokens compare by serial, not by content: two empty first snapshots draw different serials and
  // so do not match.
  EXPECT_FALSE(Snapshot::First()->SameShape(&s));
  EXPECT_NE(s.Shape().serial, s.Graph().serial);
}

TEST_F(SnapshotTest, TokensAndDiff) {
  SnapshotPtr s0 = cur;
  SnapshotPtr s1 = commit([](txn& t) {
    t.upsertEntity(snapHost("a"));
    t.upsertEntity(snapHost("b"));
  });
  EXPECT_EQ(s1->Diff().Added, (std::vector<EntityRef>{"p/host/a", "p/host/b"}));
  EXPECT_FALSE(s1->SameShape(s0.get()));
  EXPECT_FALSE(s1->SameGraph(s0.get()));

  // A commit of events alone still makes a new version, but leaves both tokens as they were.
  SnapshotPtr s2 = commit([](txn& t) {
    t.appendEvent(Event{.ID = "e1"});
    t.appendEvent(Event{.ID = "e2"});
  });
  EXPECT_EQ(s2->Version(), 2u);
  EXPECT_TRUE(s2->SameShape(s1.get()));
  EXPECT_TRUE(s2->SameGraph(s1.get()));
  EXPECT_EQ(s2->Diff().Events, 2);
  EXPECT_TRUE(s2->Diff().Added.empty());
  // Positions count from 0, so e1 is at 0 and e2 at 1.
  EXPECT_EQ(s2->EventAt(1)->ID, "e2");
  // The log now has an event at 0, yet s1 keeps the range it was published with, which was empty.
  EXPECT_EQ(s1->EventAt(0), nullptr);

  // Changing cpu from 0 to 5 renews the shape token but not the graph token: no entity or edge
  // came or went.
  SnapshotPtr s3 = commit([](txn& t) { t.upsertEntity(snapHost("a", 5)); });
  EXPECT_EQ(s3->Diff().Changed, (std::vector<EntityRef>{"p/host/a"}));
  EXPECT_FALSE(s3->SameShape(s2.get()));
  EXPECT_TRUE(s3->SameGraph(s2.get()));
  EXPECT_EQ(s3->Shape().since, 3u);

  SnapshotPtr s4 = commit([](txn& t) { EXPECT_TRUE(t.upsertEdge(link("a", "b"))); });
  EXPECT_EQ(s4->Diff().EdgesAdded, (std::vector<EdgeKey>{{"p/host/a", "p/host/b", "talks_to"}}));
  EXPECT_FALSE(s4->SameGraph(s3.get()));
  EXPECT_EQ(snapOutOf(*s4, "a"), std::vector<std::string>{"p/host/b talks_to"});
  EXPECT_TRUE(snapOutOf(*s3, "a").empty());

  // An entity equal to the stored one makes the upsert return false; the shape token stays and the
  // record is shared with s4, not rebuilt.
  SnapshotPtr s5 = commit([](txn& t) { EXPECT_FALSE(t.upsertEntity(snapHost("a", 5))); });
  EXPECT_TRUE(s5->SameShape(s4.get()));
  EXPECT_EQ(s5->Entity("p/host/a"), s4->Entity("p/host/a"));  // the same record
}

TEST_F(SnapshotTest, Lookups) {
  commit([](txn& t) {
    for (const char* id : {"a", "b", "c"}) t.upsertEntity(snapHost(id));
    t.upsertEdge(link("a", "b"));
    t.upsertEdge(link("c", "a", "runs_on"));
    t.upsertEdge(link("a", "c", "same_as"));
  });
  const Snapshot& s = *cur;
  EXPECT_EQ(s.Len(), 3);
  EXPECT_EQ(s.EdgeLen(), 3);
  EXPECT_EQ(s.Entity("p/host/a")->Name, "a");
  EXPECT_EQ(s.Entity("p/host/x"), nullptr);
  EXPECT_NE(s.Edge({"p/host/c", "p/host/a", "runs_on"}), nullptr);
  // The relation is part of the key: a to c exists, but as same_as.
  EXPECT_EQ(s.Edge({"p/host/a", "p/host/c", "runs_on"}), nullptr);
  int n = 0;
  s.ByKind("host", [&](const EntityRef&) { n++; });
  EXPECT_EQ(n, 3);
  // No entity has this kind, so the visitor is never called and the walk counts as complete,
  // although the visitor would return false.
  EXPECT_TRUE(s.ByKind("pod", [](const EntityRef&) { return false; }));
  EXPECT_EQ(s.SourceLen("p"), 3);
  EXPECT_EQ(s.SourceLen("q"), 0);
  EXPECT_EQ(snapOutOf(s, "a"), (std::vector<std::string>{"p/host/b talks_to", "p/host/c same_as"}));
  std::vector<EntityRef> in;
  s.In("p/host/a", [&](const Edge& e) { in.push_back(e.From); });
  EXPECT_EQ(in, std::vector<EntityRef>{"p/host/c"});
  // Asked from c, the target end of the edge, so links must be followed against their direction
  // too.
  EXPECT_EQ(s.SameAs("p/host/c"), (std::vector<EntityRef>{"p/host/a", "p/host/c"}));
  EXPECT_EQ(s.SameAs("p/host/zz"), std::vector<EntityRef>{"p/host/zz"});
  EXPECT_TRUE(snapOutOf(s, "zz").empty());
  std::vector<EntityRef> grouped;
  s.Grouped([&](const EntityRef& r) { grouped.push_back(r); });
  // Walk order differs from run to run, so the refs are sorted before comparing.
  std::sort(grouped.begin(), grouped.end());
  EXPECT_EQ(grouped, (std::vector<EntityRef>{"p/host/a", "p/host/c"}));
  int visited = 0;
  // The visitor returns true at 1 and false at 2, so the walk stops with one of the three entities
  // unseen.
  EXPECT_FALSE(s.Entities([&](const Entity&) { return ++visited < 2; }));
  EXPECT_EQ(visited, 2);
}

TEST_F(SnapshotTest, RemovalsAndOrder) {
  commit([](txn& t) {
    for (const char* id : {"2", "10", "x"}) t.upsertEntity(snapHost(id));
    t.upsertEdge(link("2", "x"));
    t.upsertEdge(link("x", "10"));
    t.upsertEdge(link("10", "2", "same_as"));
  });
  // Sorted by bytes, not by number or by insertion: "10" comes before "2".
  EXPECT_EQ(cur->Diff().Added, (std::vector<EntityRef>{"p/host/10", "p/host/2", "p/host/x"}));
  SnapshotPtr before = cur;
  // Removing an entity takes its edges in both directions with it: 2 to x and 10 to 2. The second
  // was the one same_as edge, so nothing stays grouped.
  commit([](txn& t) { t.removeEntity("p/host/2"); });
  const Diff& d = cur->Diff();
  EXPECT_EQ(d.Removed, std::vector<EntityRef>{"p/host/2"});
  EXPECT_EQ(d.EdgesRemoved, (std::vector<EdgeKey>{{"p/host/10", "p/host/2", "same_as"},
                                                   {"p/host/2", "p/host/x", "talks_to"}}));
  std::vector<EntityRef> in;
  cur->In("p/host/x", [&](const Edge& e) { in.push_back(e.From); });
  EXPECT_TRUE(in.empty());
  EXPECT_EQ(snapOutOf(*cur, "x"), std::vector<std::string>{"p/host/10 talks_to"});
  int grouped = 0;
  cur->Grouped([&](const EntityRef&) { grouped++; });
  EXPECT_EQ(grouped, 0);
  EXPECT_EQ(cur->SourceLen("p"), 2);
  EXPECT_EQ(before->Len(), 3);  // the old snapshot is untouched
  EXPECT_EQ(snapOutOf(*before, "2"), std::vector<std::string>{"p/host/x talks_to"});

  // Removed and added again within one commit: changed, keeping its place.
  commit([](txn& t) {
    t.upsertEntity(snapHost("y"));
    t.upsertEdge(link("x", "y"));
  });
  EXPECT_EQ(snapOutOf(*cur, "x"), (std::vector<std::string>{"p/host/10 talks_to", "p/host/y talks_to"}));
  commit([](txn& t) {
    // The edge that returns has the same content, yet the diff lists it as changed, unlike a plain
    // equal upsert. It also stays ahead of y, where a new edge would come last.
    t.removeEdge({"p/host/x", "p/host/10", "talks_to"});
    t.upsertEdge(link("x", "10"));
  });
  EXPECT_EQ(cur->Diff().EdgesChanged, (std::vector<EdgeKey>{{"p/host/x", "p/host/10", "talks_to"}}));
  EXPECT_EQ(snapOutOf(*cur, "x"), (std::vector<std::string>{"p/host/10 talks_to", "p/host/y talks_to"}));
}

TEST_F(SnapshotTest, AppendChanged) {
  commit([](txn& t) {
    for (int i = 0; i < 50; i++) t.upsertEntity(snapHost(std::to_string(i)));
  });
  SnapshotPtr a = cur;
  std::vector<EntityRef> all;
  a->AppendChanged(all, nullptr);
  EXPECT_EQ(all.size(), 50u);
  std::vector<EntityRef> none;
  a->AppendChanged(none, a.get());
  EXPECT_TRUE(none.empty());
  commit([](txn& t) {
    t.upsertEntity(snapHost("1"));  // equal: not a change
    // Differs from the stored record in Seen alone, which is enough to be reported.
    Entity moved = snapHost("2");
    moved.Seen = TimePoint(std::chrono::seconds(9));
    t.upsertEntity(moved);
    // A removed ref is reported as well, though the newer snapshot no longer has it.
    t.removeEntity("p/host/3");
  });
  std::vector<EntityRef> changed;
  cur->AppendChanged(changed, a.get());
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(changed, (std::vector<EntityRef>{"p/host/2", "p/host/3"}));

  // Edges: added, removed and changed keys; an equal upsert is no change.
  commit([](txn& t) {
    t.upsertEdge(link("1", "2"));
    t.upsertEdge(link("2", "4"));
  });
  SnapshotPtr b = cur;
  commit([](txn& t) {
    t.upsertEdge(link("1", "2"));
    Edge e = link("2", "4");
    e.Source = "p";
    t.upsertEdge(e);
    t.upsertEdge(link("4", "5", "parent_of"));
  });
  // A second commit after b, so the comparison spans more than one step. Edge 1 to 2 was upserted
  // unchanged in the first and is reported because of this removal.
  commit([](txn& t) { t.removeEdge({"p/host/1", "p/host/2", "talks_to"}); });
  std::vector<EdgeKey> edges;
  cur->AppendChangedEdges(edges, b.get());
  std::sort(edges.begin(), edges.end(), [](const EdgeKey& x, const EdgeKey& y) { return compareEdgeKey(x, y) < 0; });
  EXPECT_EQ(edges, (std::vector<EdgeKey>{{"p/host/1", "p/host/2", "talks_to"},
                                         {"p/host/2", "p/host/4", "talks_to"},
                                         {"p/host/4", "p/host/5", "parent_of"}}));
  // The call appends to the list, so the earlier keys must go before the count.
  edges.clear();
  b->AppendChangedEdges(edges, nullptr);
  EXPECT_EQ(edges.size(), 2u);
}

// A host whose record can be watched: its "seen" list lives as long as
// the record (and any copy of the list).
Entity watched(const std::string& id, double cpu) {
  Entity e = snapHost(id, cpu);
  e.Attrs["seen"] = List(ValueList{Number(cpu)});
  return e;
}
// The weak pointer does not keep the list alive, so it expires once the record and any copies of
// the list are gone. The entity must exist in s.
std::weak_ptr<const ValueList> watch(const Snapshot& s, const std::string& id) {
  return s.Entity("p/host/" + id)->Attrs.at("seen").ListPtr();
}

// Readers walk snapshots, old and new, while a writer commits; every
// snapshot must stay exactly as it was published.
// Waits up to five seconds for the snapshots' thread to free a record.
bool freedSoon(const std::weak_ptr<const ValueList>& w) {
  // Polls because dropping the last older snapshot does not free records on the spot. It ends as
  // soon as the list is gone.
  for (int i = 0; i < 5000 && !w.expired(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return w.expired();
}

// A record lives while any copy does, and its block goes back to the list
// current where the last copy goes, for the next record made under it.
TEST(EntityPtr, CountsAndKeptBlocks) {
  trie::retired list;
  std::weak_ptr<const ValueList> seen;
  const Entity* at = nullptr;
  {
    EntityPtr a = EntityPtr::make(watched("a", 1));
    at = a.get();
    seen = a->Attrs.at("seen").ListPtr();
    EntityPtr b = a;
    EXPECT_EQ(a.useCount(), 2u);
    EXPECT_TRUE(a == b);
    a.reset();
    EXPECT_FALSE(a);
    EXPECT_EQ(b.useCount(), 1u);
    EXPECT_FALSE(seen.expired());
    // A move hands the record over and leaves b empty, so c is now its one holder.
    EntityPtr c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(c->Name, "a");
    // Must come before the reset: the block goes to whichever list is current when the last copy
    // is dropped.
    trie::retired::use here(&list);
    c.reset();
    EXPECT_TRUE(seen.expired());
  }
  EXPECT_GT(list.keptBytes(), 0u);
  {
    trie::retired::use here(&list);
    EntityPtr again = EntityPtr::make(snapHost("b", 2));
    // Compares addresses alone, since the first record is gone: the new record took over its
    // block, which leaves the list empty.
    EXPECT_EQ(again.get(), at);
    EXPECT_EQ(list.keptBytes(), 0u);
    EXPECT_EQ(again->Attrs.at("cpu").Num(), 2);
  }
}

// What a commit replaced stays while any older snapshot is held, copies of
// a snapshot included, and is freed once the last of them goes.
TEST_F(SnapshotTest, ReplacedRecordsLiveAsLongAsOlderSnapshots) {
  commit([](txn& t) { t.upsertEntity(watched("a", 1)); });
  SnapshotPtr old = cur;
  std::weak_ptr<const ValueList> was = watch(*old, "a");
  // The 38 rounds each replace a and add one host, which gives the 39 entities expected at the
  // end.
  for (int i = 2; i < 40; i++) {
    commit([&](txn& t) {
      t.upsertEntity(watched("a", i));
      t.upsertEntity(snapHost(std::to_string(i), i));
    });
  }
  // The copy has to hold back freeing by itself, because the original is dropped next.
  auto copy = std::make_shared<Snapshot>(*old);
  old.reset();
  // Leaves time for a wrong early free to show; that nothing happens cannot be polled for.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(was.expired());
  EXPECT_EQ(copy->Entity("p/host/a")->Attrs.at("cpu").Num(), 1);
  EXPECT_EQ(copy->Len(), 1);
  std::weak_ptr<const ValueList> later = watch(*cur, "a");
  copy.reset();
  EXPECT_TRUE(freedSoon(was));
  EXPECT_FALSE(later.expired());  // the newest snapshot's own record stays
  EXPECT_EQ(cur->Len(), 39);
}

// Only the newest snapshot of a line can be committed on: a second commit
// on one base would free what the first commit's result still reaches.
TEST_F(SnapshotTest, SecondCommitOnOneBaseStops) {
  SnapshotPtr base = commit([](txn& t) { t.upsertEntity(snapHost("a")); });
  // Moves the line past base, which is then no longer the newest.
  commit([](txn& t) { t.upsertEntity(snapHost("b")); });
  // The body runs in a child process, so its abort leaves this process's log and snapshots as they
  // were.
  EXPECT_DEATH(
      {
        txn t(base, &log);
        t.upsertEntity(snapHost("c"));
        t.commit();
      },
      "not the newest");
}

TEST(SnapshotConcurrency, ReadersWhileCommitting) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(VANTREL_TSAN)
  const int commits = 40;
#else
  const int commits = 400;
#endif
  base::Published<Snapshot> published(Snapshot::First());
  std::atomic<bool> done{false};
  eventLog log(1000);

  // Each snapshot's entities all carry attribute "v" <= its version, and it
  // holds exactly one event per version.
  auto check = [](const Snapshot& s) {
    int64_t n = 0;
    double sum = 0;
    s.Entities([&](const Entity& e) {
      n++;
      sum += e.Attrs.at("v").Num();
      EXPECT_LE(e.Attrs.at("v").Num(), double(s.Version()));
    });
    EXPECT_EQ(n, s.Len());
    int64_t edges = 0;
    s.Edges([&](const Edge& e) {
      edges++;
      EXPECT_NE(s.Entity(e.From), nullptr);
      EXPECT_NE(s.Entity(e.To), nullptr);
    });
    EXPECT_EQ(edges, s.EdgeLen());
    auto [first, end] = s.EventRange();
    EXPECT_EQ(end, s.Version());
    // The range excludes its end, and IDs start at 1 while positions start at 0, so position q
    // holds ID q + 1.
    for (uint64_t q = first; q < end; q++) EXPECT_EQ(s.EventAt(q)->ID, std::to_string(q + 1));
    return sum;
  };

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    // r is captured by value because the loop variable changes while the threads run; what is
    // captured by reference outlives them through the join below.
    readers.emplace_back([&, r] {
      std::vector<std::pair<SnapshotPtr, double>> held;
      std::mt19937 rng(r);
      while (!done.load()) {
        SnapshotPtr s = published.Load();
        double sum = check(*s);
        held.emplace_back(s, sum);
        // At nine held snapshots a random one is checked again and dropped, so snapshots of mixed
        // ages stay in use during commits.
        if (held.size() > 8) {
          size_t i = rng() % held.size();
          EXPECT_EQ(check(*held[i].first), held[i].second);
          held.erase(held.begin() + i);  // may free nodes on this thread
        }
      }
      for (auto& [s, sum] : held) EXPECT_EQ(check(*s), sum);
    });
  }

  std::mt19937 rng(7);
  // Starts at 1 so that c equals the version its commit produces, which the checks on v and on
  // event IDs rely on.
  for (int c = 1; c <= commits; c++) {
    // This is the one thread that commits, so the loaded snapshot is the newest, as a base must
    // be.
    txn t(published.Load(), &log);
    for (int i = 0; i < 40; i++) {
      std::string id = std::to_string(rng() % 400);
      if (rng() % 5 == 0) {
        t.removeEntity("p/host/" + id);
      } else {
        Entity e = snapHost(id);
        e.Attrs["v"] = Number(c);
        t.upsertEntity(e);
        // The target is picked at random and may not exist; the readers' check demands that no
        // edge in a snapshot lacks either end.
        t.upsertEdge(link(id, std::to_string(rng() % 400)));
      }
    }
    t.appendEvent(Event{.ID = std::to_string(c)});
    published.Store(t.commit());
  }
  // Must precede the joins, as the readers loop until they see it. Each then checks what it still
  // holds once more.
  done.store(true);
  for (auto& th : readers) th.join();
  EXPECT_EQ(published.Load()->Version(), uint64_t(commits));
}

}  // namespace
}  // namespace vantrel::model
