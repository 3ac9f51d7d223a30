/*
 * Drives the coalescer over a real store with a fake clock. Change sets go in through Submit or
 * SubmitSnapshot and wait in a queue until Flush or Settle drains them into a commit, and the
 * publish callback records the resulting snapshots. A drain that reaches the aside threshold is
 * applied in the background, so Flush hands back the previous snapshot until that work lands; the
 * tests tell the two apart by comparing snapshot pointers. Other tests cover refusal at submit,
 * edges whose ends are absent, waiting on a full queue, and errors carried over from a background
 * apply.
 */
#include "sdk/data/coalescer.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "base/testing/alloc_counter.h"

namespace vantrel::data {
namespace {

using model::ChangeSet;
using model::Edge;
using model::Entity;
using model::EntityRef;
using model::SnapshotPtr;

// The kind goes into both the ref and the Kind field, since validation refuses an entity whose two
// disagree. value() unwraps without a check, so the parts must form a valid ref.
Entity ent(const std::string& src, const std::string& id, const char* kind = "host") {
  Entity e;
  e.Ref = model::NewEntityRef(src, kind, id).value();
  e.Kind = kind;
  e.Source = src;
  return e;
}
// Both ends are refs of kind host, the default of ent, so edge("q", "a", "b") joins ent("q", "a")
// and ent("q", "b"). The ends need not exist; tests of waiting edges rely on that.
Edge edge(const std::string& src, const std::string& a, const std::string& b) {
  return Edge{.From = src + "/host/" + a, .To = src + "/host/" + b, .Rel = "talks_to", .Source = src};
}
// Ids run from `from` to from + n - 1, so calls with distant starts give disjoint entities:
// upserts("a", 256, 1000) makes a/host/1000 to a/host/1255.
ChangeSet upserts(const std::string& src, int n, int from = 0) {
  ChangeSet cs;
  for (int i = 0; i < n; i++) cs.Upserts.push_back(ent(src, std::to_string(from + i)));
  return cs;
}

class CoalescerTest : public ::testing::Test {
 protected:
  // Hands over the store as it is at this moment, so a test that wants other store options must
  // replace the store first.
  void make(int queue = 0, int aside = 256) {
    c = NewCoalescer(store, queue, [this](const SnapshotPtr& s) { published.push_back(s); }, &clock,
                     base::Duration{}, aside);
  }
  // Flushes until a background apply has landed (bounded).
  std::pair<SnapshotPtr, base::Error> flushUntilLanded(const SnapshotPtr& before) {
    // At a millisecond or more per try this waits at least five seconds before giving up. Landing
    // is recognised by a snapshot pointer other than `before`, and the error of that same Flush is
    // passed on with it.
    for (int i = 0; i < 5000; i++) {
      auto r = c->Flush();
      if (r.first != before) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "background apply did not land";
    return {before, {}};
  }
  // An error converts to true, so ASSERT_FALSE(submit(...)) means the change set was accepted.
  base::Error submit(const std::string& src, ChangeSet cs) { return c->Submit(base::Background(), src, std::move(cs)); }

  std::shared_ptr<model::Store> store = model::NewStore();
  base::FakeClock clock;
  std::vector<SnapshotPtr> published;
  // Declared last and so destroyed first: the coalescer holds a pointer to clock and a callback
  // that writes to published, and both must outlive it.
  std::unique_ptr<Coalescer> c;
};

TEST_F(CoalescerTest, EmptyQueueAndEmptyChangeSets) {
  make();
  auto [s0, e0] = c->Flush();
  EXPECT_EQ(s0, store->Current());
  EXPECT_FALSE(e0);
  ASSERT_FALSE(submit("a", ChangeSet{}));
  ASSERT_FALSE(c->SubmitSnapshot(base::Background(), "b", ChangeSet{}));
  auto [s1, e1] = c->Flush();
  // Empty reports leave the snapshot pointer unchanged and publish nothing, yet they still make
  // both modules known to Freshness.
  EXPECT_EQ(s1, s0);
  EXPECT_TRUE(published.empty());
  EXPECT_EQ(c->Stats().Commits, 0u);
  EXPECT_EQ(c->Freshness().Modules(), (std::vector<model::ModuleID>{"a", "b"}));
  EXPECT_EQ(c->Freshness().State("a", clock.Steady()), State::Live);
}

TEST_F(CoalescerTest, AsideThreshold) {
  make();
  // One short of the default threshold of 256, so this drain is committed within Flush itself.
  ASSERT_FALSE(submit("a", upserts("a", 255)));
  auto [s1, e1] = c->Flush();
  EXPECT_EQ(s1->Len(), 255);
  ASSERT_EQ(published.size(), 1u);

  // Exactly 256 operations reach the threshold. Starting at 1000 keeps the ids clear of the first
  // 255, so the lengths simply add up.
  ASSERT_FALSE(submit("a", upserts("a", 256, 1000)));
  auto [s2, e2] = c->Flush();
  EXPECT_EQ(s2, s1);  // the previous snapshot while the background apply runs
  ASSERT_FALSE(submit("a", upserts("a", 1, 5000)));
  auto [s3, e3] = flushUntilLanded(s1);
  // 255 + 256 = 511: the single entity submitted after the background drain began must not be part
  // of what lands.
  EXPECT_EQ(s3->Len(), 511);
  EXPECT_EQ(published.size(), 2u);
  EXPECT_EQ(c->Stats().Commits, 2u);
  // The submission that came meanwhile waits for the next flush.
  auto [s4, e4] = c->Flush();
  EXPECT_EQ(s4->Len(), 512);
}

TEST_F(CoalescerTest, SettleTakesUpBackgroundAndQueue) {
  make();
  ASSERT_FALSE(submit("a", upserts("a", 300)));
  // 300 operations exceed the threshold, so the apply is started in the background and this call
  // still returns the old snapshot.
  SnapshotPtr before = c->Flush().first;
  // These stay in the queue behind the running apply. Settle has to finish that apply first and
  // then drain the queue.
  ASSERT_FALSE(submit("a", upserts("a", 300, 1000)));
  auto [s, err] = c->Settle();
  EXPECT_FALSE(err);
  EXPECT_EQ(s->Len(), 600);
  EXPECT_EQ(s, store->Current());
  // One publication for the background apply and one for the queue drained after it.
  EXPECT_EQ(published.size(), 2u);
  // aside is back: a large drain goes to the background again.
  ASSERT_FALSE(submit("a", upserts("a", 300, 2000)));
  EXPECT_EQ(c->Flush().first, s);
  EXPECT_EQ(flushUntilLanded(s).first->Len(), 900);
  (void)before;
}

TEST_F(CoalescerTest, SeenAndRemovedWithinOneDrain) {
  make();
  ASSERT_FALSE(submit("a", upserts("a", 1)));
  ASSERT_FALSE(submit("b", upserts("b", 1)));
  c->Flush();
  // Within one drain the order of operations decides. For a the removal comes first and the upsert
  // after it, so a stays known with its new entity; for b the upsert comes first and the removal
  // wipes it.
  ASSERT_FALSE(c->RemoveSource(base::Background(), "a"));
  ASSERT_FALSE(submit("a", upserts("a", 1, 10)));
  ASSERT_FALSE(submit("b", upserts("b", 1, 10)));
  ASSERT_FALSE(c->RemoveSource(base::Background(), "b"));
  auto [s, err] = c->Flush();
  EXPECT_EQ(c->Freshness().Modules(), (std::vector<model::ModuleID>{"a"}));
  // Only a/host/10 is left; a/host/0 went with the removal.
  EXPECT_EQ(s->SourceLen("a"), 1);
  EXPECT_EQ(s->SourceLen("b"), 0);
  // Removing a module with nothing in the world drains and commits nothing.
  uint64_t commits = c->Stats().Commits;
  ASSERT_FALSE(c->RemoveSource(base::Background(), "nobody"));
  c->Flush();
  EXPECT_EQ(c->Stats().Commits, commits);
}

// A source that reports nothing new, as a quiet module's every report:
// once it is known, draining its reports allocates nothing.
TEST_F(CoalescerTest, QuietReportsOfKnownSourcesDrainWithoutAllocating) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "allocation counting unavailable";
  make();
  // At 35 characters this is longer than the small-string buffer of the common standard libraries,
  // so a std::string copy of the name would show up as an allocation.
  const std::string quiet = "a-source-named-past-the-inline-room";
  ASSERT_FALSE(submit(quiet, upserts(quiet, 1)));
  ASSERT_FALSE(submit("b", upserts("b", 1)));
  SnapshotPtr s = c->Flush().first;
  // Uncounted rounds first, so that one-time growth of reused storage is not charged to the drains
  // measured below.
  for (int i = 0; i < 3; i++) {
    ASSERT_FALSE(submit(quiet, ChangeSet{}));
    ASSERT_FALSE(submit("b", ChangeSet{}));
    c->Flush();
  }
  for (int i = 0; i < 5; i++) {
    clock.Advance(std::chrono::seconds(1));
    ASSERT_FALSE(submit(quiet, ChangeSet{}));
    ASSERT_FALSE(submit("b", ChangeSet{}));
    // Started after the two submits, which are free to allocate; just the Flush is measured.
    base::AllocCounter allocs;
    EXPECT_EQ(c->Flush().first, s);
    EXPECT_EQ(allocs.Count(), 0u) << "drain " << i;
  }
  EXPECT_EQ(c->Freshness().Modules(), (std::vector<model::ModuleID>{quiet, "b"}));
  // The clock moved with the reports, so two seconds past the last one the module still counts as
  // live, though none of its recent reports changed the snapshot.
  EXPECT_EQ(c->Freshness().State(quiet, clock.Steady() + std::chrono::seconds(2)), State::Live);
}

TEST_F(CoalescerTest, Confinement) {
  make();
  // Confined to acme, m may send acme/... kinds and the plain kind host, but not another prefix
  // nor the unknown plain kind widget. With an empty namespace, core may send plain kinds alone.
  // The module free is not confined at all.
  c->Confine("m", "acme");
  c->Confine("core", "");
  struct Case {
    const char* src;
    const char* kind;
    bool ok;
  };
  for (Case k : std::vector<Case>{{"m", "acme/widget", true},
                                  {"m", "host", true},
                                  {"m", "other/widget", false},
                                  {"m", "widget", false},
                                  {"core", "host", true},
                                  {"core", "acme/widget", false},
                                  {"free", "other/widget", true},
                                  {"free", "widget", true}}) {
    // The first entity is an ordinary host that passes in each row, so a refusal comes from the
    // second one.
    ChangeSet cs{.Upserts = {ent(k.src, "x", "host"), ent(k.src, "y", k.kind)}};
    base::Error err = submit(k.src, std::move(cs));
    EXPECT_EQ(err.ok(), k.ok) << k.src << " " << k.kind << ": " << err.Text();
    if (!k.ok) {
      // The typed error must be reachable through the returned one, with the kind and the source
      // that caused it, besides matching the general ErrForeignKind.
      const ForeignKindError* fk = base::As<ForeignKindError>(err);
      ASSERT_NE(fk, nullptr);
      EXPECT_EQ(fk->Kind, k.kind);
      EXPECT_EQ(fk->Source, k.src);
      EXPECT_TRUE(base::Is(err, ErrForeignKind));
      EXPECT_EQ(err.Text(), base::Sprintf("kind outside the module's namespace: %s sends kind %s", k.src, k.kind));
    }
  }
  // Removal drops the confinement.
  ASSERT_FALSE(c->RemoveSource(base::Background(), "m"));
  // The table above had m refused for this same kind.
  EXPECT_FALSE(submit("m", ChangeSet{.Upserts = {ent("m", "z", "other/widget")}}));
}

TEST_F(CoalescerTest, OwnershipRefusesWhole) {
  make();
  // Flushed before the cases run, because removals of entities and edges are checked against what
  // the current snapshot holds.
  ASSERT_FALSE(submit("q", ChangeSet{.Upserts = {ent("q", "a"), ent("q", "b")}, .Edges = {edge("q", "a", "b")}}));
  c->Flush();
  struct Case {
    const char* name;
    ChangeSet cs;
    std::string want;
  };
  std::vector<Case> cases;
  // The foreign entity is followed by one that p does own. The whole set has to be refused, which
  // the SourceLen check on p at the end confirms.
  cases.push_back({"other's upsert first",
                   ChangeSet{.Upserts = {ent("q", "x"), ent("p", "ok")}},
                   "change to another module's data: p upserts q/host/x"});
  cases.push_back({"removal",
                   ChangeSet{.Removes = {"q/host/a"}},
                   "change to another module's data: p removes q/host/a"});
  // An empty `want` means the error is matched by its kind, ErrInvalidRef, instead of by its full
  // text.
  cases.push_back({"bad removal ref", ChangeSet{.Removes = {"junk"}}, ""});
  cases.push_back({"edge", ChangeSet{.Edges = {edge("q", "a", "b")}},
                   "change to another module's data: p writes edge {q/host/a q/host/b talks_to}"});
  cases.push_back({"edge removal", ChangeSet{.RemoveEdges = {edge("q", "a", "b").Key()}},
                   "change to another module's data: p removes edge {q/host/a q/host/b talks_to}"});
  // The quote inside the id shows that event ids are escaped in the message.
  cases.push_back({"event", ChangeSet{.Events = {model::Event{.ID = "e\"1", .Source = "q"}}},
                   "change to another module's data: p emits event \"e\\\"1\""});
  for (Case& k : cases) {
    base::Error err = submit("p", std::move(k.cs));
    ASSERT_TRUE(err) << k.name;
    if (k.want.empty()) {
      EXPECT_TRUE(base::Is(err, model::ErrInvalidRef)) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), k.want) << k.name;
      EXPECT_TRUE(base::Is(err, ErrNotOwned)) << k.name;
    }
  }
  // The name identity is refused even for entities under its own prefix, and for RemoveSource as
  // well.
  base::Error id = submit("identity", ChangeSet{.Upserts = {ent("identity", "x")}});
  EXPECT_TRUE(base::Is(id, ErrNotOwned)) << id.Text();
  EXPECT_TRUE(base::Is(c->RemoveSource(base::Background(), "identity"), ErrNotOwned));
  // Several problems: one per line, an item's validation before its owner.
  Entity bad = ent("q", "v");
  // The ref says host and the field says pod, so this one entity fails validation and, being q's,
  // the ownership check too; both lines must appear, in that order.
  bad.Kind = "pod";
  base::Error two = submit("p", ChangeSet{.Upserts = {bad}});
  EXPECT_NE(two.Text().find("differs from ref\nchange to another module's data: p upserts q/host/v"),
            std::string::npos)
      << two.Text();
  // The six cases plus three more: the identity submit, the identity RemoveSource and the set with
  // two problems. A refused removal counts like a refused submit.
  EXPECT_EQ(c->Stats().Rejected, cases.size() + 3);
  EXPECT_EQ(c->Stats().Submitted, 1u);
  auto [s, err] = c->Flush();
  EXPECT_EQ(s->SourceLen("p"), 0);
  // q's edge is still there although p tried both to write it and to remove it.
  EXPECT_EQ(s->EdgeLen(), 1);
}

TEST_F(CoalescerTest, PendingEdgesStayWithTheirSource) {
  make();
  // q's edge waits for its end; p's removal of it passes submit (not in the
  // snapshot) and is not honoured at apply.
  Edge pend{.From = "q/host/a", .To = "p/host/later", .Rel = "talks_to", .Source = "q"};
  // p/host/later does not exist yet, so the edge waits in the store and is absent from the
  // snapshot.
  ASSERT_FALSE(c->SubmitSnapshot(base::Background(), "q", ChangeSet{.Upserts = {ent("q", "a")}, .Edges = {pend}}));
  c->Flush();
  ASSERT_FALSE(submit("p", ChangeSet{.RemoveEdges = {pend.Key()}}));
  c->Flush();
  EXPECT_EQ(store->PendingSource(pend.Key()), "q");
  // A full view that no longer sends it drops it.
  ASSERT_FALSE(c->SubmitSnapshot(base::Background(), "q", ChangeSet{.Upserts = {ent("q", "a")}}));
  c->Flush();
  EXPECT_EQ(store->PendingLen(), 0u);
  // So does removing the source.
  ASSERT_FALSE(c->SubmitSnapshot(base::Background(), "q", ChangeSet{.Upserts = {ent("q", "a")}, .Edges = {pend}}));
  c->Flush();
  ASSERT_FALSE(c->RemoveSource(base::Background(), "q"));
  c->Flush();
  EXPECT_EQ(store->PendingLen(), 0u);
  // Now both ends exist. Had the dropped edge still been waiting, this flush would have linked it
  // and the edge count would be 1.
  ASSERT_FALSE(submit("p", ChangeSet{.Upserts = {ent("p", "later")}}));
  ASSERT_FALSE(submit("q", ChangeSet{.Upserts = {ent("q", "a")}}));
  EXPECT_EQ(c->Flush().first->EdgeLen(), 0);
}

TEST_F(CoalescerTest, DroppedPendingEdgesBecomeAHealthNote) {
  // Must come before make(), which passes the store to the coalescer. Two edges per source may
  // wait here.
  store = model::NewStore(model::StoreOptions{.PendingPerSource = 2});
  make();
  c->Freshness().SetHealth("p", Health{.Note = "polling"});
  // Neither end exists, so both edges wait. They fill the allowance of two exactly and nothing is
  // dropped, hence the unchanged note.
  ASSERT_FALSE(submit("p", ChangeSet{.Edges = {edge("p", "a", "b"), edge("p", "a", "c")}}));
  c->Flush();
  EXPECT_EQ(c->Freshness().Health("p").Note, "polling");
  // With two already waiting, three more make five, so three are dropped; the remark is joined to
  // the module's own note with a semicolon.
  ASSERT_FALSE(submit("p", ChangeSet{.Edges = {edge("p", "a", "d"), edge("p", "a", "e"), edge("p", "a", "f")}}));
  c->Flush();
  EXPECT_EQ(c->Freshness().Health("p").Note, "polling; 3 links dropped whose ends never arrived (2 wait at most)");
  // The module's next report keeps the store's remark.
  c->Freshness().SetHealth("p", Health{});
  EXPECT_EQ(c->Freshness().Health("p").Note, "3 links dropped whose ends never arrived (2 wait at most)");
  // Gone and back: the old drops are not noted again.
  ASSERT_FALSE(c->RemoveSource(base::Background(), "p"));
  c->Flush();
  ASSERT_FALSE(submit("p", ChangeSet{.Upserts = {ent("p", "a")}}));
  c->Flush();
  EXPECT_EQ(c->Freshness().Health("p").Note, "");
}

TEST_F(CoalescerTest, FullQueueCancelled) {
  make(1);
  // Takes the queue's single place. Nothing drains it, so the next Submit has to wait until its
  // context is cancelled.
  ASSERT_FALSE(submit("a", ChangeSet{}));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread later([&cancel] {
    // Gives Submit time to start waiting, so that the cancellation ends a wait and Waits goes up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  base::Error err = c->Submit(ctx, "a", ChangeSet{});
  later.join();
  EXPECT_EQ(err.Text(), "context canceled");
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  CoalescerStats st = c->Stats();
  EXPECT_EQ(st.Abandoned, 1u);
  EXPECT_EQ(st.Waits, 1u);
  // The abandoned submission is not counted as submitted; the one from before it is.
  EXPECT_EQ(st.Submitted, 1u);
  // A waiting submission gets in once the tick drains.
  std::thread waiter([&] { EXPECT_FALSE(submit("a", ChangeSet{})); });
  while (c->Stats().Waits < 2) std::this_thread::yield();
  // Waits has reached 2, so the second submission is known to be waiting before this drain makes
  // room for it.
  c->Flush();
  waiter.join();
  EXPECT_EQ(c->Stats().Submitted, 2u);
}

TEST_F(CoalescerTest, SetPlacesKeepsBackgroundErrorForNextFlush) {
  // With a threshold of 4, the five upserts and the event below are enough for a background apply.
  make(0, 4);
  ChangeSet cs = upserts("a", 5);
  // The entity ref does not parse, but this is found when the set is applied and not at submit.
  // The five upserts land regardless.
  cs.Events.push_back(model::Event{.ID = "bad", .Entity = "not a ref", .Source = "a"});
  ASSERT_FALSE(submit("a", std::move(cs)));
  SnapshotPtr before = c->Flush().first;
  // SetPlaces first takes up the running apply and then commits the places, which makes two
  // commits and two publications. It returns a snapshot and no error, so the apply's error has to
  // be kept for later.
  SnapshotPtr placed = c->SetPlaces(nullptr);
  EXPECT_EQ(placed, store->Current());
  EXPECT_EQ(placed->Len(), 5);
  EXPECT_EQ(c->Stats().Commits, 2u);
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published.back(), placed);
  auto [s, err] = c->Flush();
  EXPECT_EQ(err.Text().rfind("event \"bad\": ", 0), 0u) << err.Text();
  // The kept error is reported once; the following Flush is clear of it.
  EXPECT_FALSE(c->Flush().second);
  (void)before;
}

// Drains past the batch's keep bound, which makes Reset release its storage:
// the merged set must survive that and reach the store whole.
TEST_F(CoalescerTest, LargeDrainsCommitEverything) {
  make();
  ASSERT_FALSE(c->SubmitSnapshot(base::Background(), "a", upserts("a", 70000)));
  auto [full, err] = c->Settle();
  EXPECT_FALSE(err);
  EXPECT_EQ(full->Len(), 70000);
  EXPECT_EQ(full->SourceLen("a"), 70000);

  // A second full report replaces the first.
  ASSERT_FALSE(c->SubmitSnapshot(base::Background(), "a", upserts("a", 70000, 100000)));
  auto [again, err2] = c->Settle();
  EXPECT_FALSE(err2);
  EXPECT_EQ(again->Len(), 70000);
  // The second report covers ids 100000 to 169999, so its last id must exist and the first
  // report's id 0 must be gone.
  EXPECT_TRUE(again->Entity(EntityRef("a/host/169999")));
  EXPECT_FALSE(again->Entity(EntityRef("a/host/0")));

  // One drain of 1,000,000 operations: ten rounds over 100,000 entities of
  // another module; the last round's word stands for each.
  ChangeSet round = upserts("b", 100000);
  // Nothing drains during this loop, so all ten sets must fit in the queue; a full one would leave
  // submit waiting for good.
  for (int k = 0; k < 10; k++) {
    ChangeSet cs = round;
    for (Entity& e : cs.Upserts) e.Name = "round " + std::to_string(k);
    ASSERT_FALSE(submit("b", std::move(cs)));
  }
  auto [big, err3] = c->Settle();
  EXPECT_FALSE(err3);
  EXPECT_EQ(big->SourceLen("b"), 100000);
  // 70,000 of a and 100,000 of b: the ten rounds repeat the same refs and add no further entities.
  EXPECT_EQ(big->Len(), 170000);
  int stale = 0;
  big->BySource("b", [&](const EntityRef& r) {
    if (big->Entity(r)->Name != "round 9") stale++;
  });
  EXPECT_EQ(stale, 0);
  // One commit per Settle, so the ten rounds were merged into a single one.
  EXPECT_EQ(c->Stats().Commits, 3u);
}

}  // namespace
}  // namespace vantrel::data
