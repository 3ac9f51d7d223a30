// Module threads submit at random while a tick thread flushes; after Settle
// the world must equal a plain reference fed each module's accepted stream.
// Each module writes only its own entities and edges, so the outcome does
// not depend on how the modules interleave.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <unordered_map>

#include "sdk/data/coalescer.h"

namespace vantrel::data {
namespace {

using model::ChangeSet;
using model::Edge;
using model::EdgeKey;
using model::Entity;
using model::EntityRef;

// The world as plain maps, changed one submission at a time.
struct Reference {
  std::unordered_map<EntityRef, Entity> ents;
  // Live edges have both ends in ents; pending ones lack at least one. A key is in one map at a
  // time.
  std::unordered_map<EdgeKey, Edge> live, pending;
  int64_t events = 0;

  // Takes the edges at either end along, waiting ones included.
  void removeEntity(const EntityRef& r) {
    ents.erase(r);
    for (auto* m : {&live, &pending}) {
      std::erase_if(*m, [&](const auto& kv) { return kv.first.From == r || kv.first.To == r; });
    }
  }
  // Removals come before upserts, so a ref that is in both ends up present but without its old
  // edges. Edges come last and can go live on entities of the same set.
  void delta(const ChangeSet& cs) {
    for (const auto& r : cs.Removes) removeEntity(r);
    for (const auto& k : cs.RemoveEdges) {
      live.erase(k);
      pending.erase(k);
    }
    for (const auto& e : cs.Upserts) {
      // Only an entity that was absent can complete a waiting edge, so replacing a present one
      // skips the scan.
      bool fresh = !ents.count(e.Ref);
      ents[e.Ref] = e;
      if (!fresh) continue;
      for (auto it = pending.begin(); it != pending.end();) {
        if (ents.count(it->first.From) && ents.count(it->first.To)) {
          live[it->first] = it->second;
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& e : cs.Edges) {
      if (ents.count(e.From) && ents.count(e.To)) {
        live[e.Key()] = e;
      } else {
        pending[e.Key()] = e;
      }
    }
    events += static_cast<int64_t>(cs.Events.size());
  }
  // Drops what the source has and the set does not name, entities first and then edges, and
  // applies the rest as a delta. An empty set therefore removes everything of the source.
  void replace(const model::ModuleID& src, const ChangeSet& cs) {
    std::unordered_map<EntityRef, bool> keptRefs;
    std::unordered_map<EdgeKey, bool> keptKeys;
    for (const auto& e : cs.Upserts) keptRefs[e.Ref] = true;
    for (const auto& e : cs.Edges) keptKeys[e.Key()] = true;
    // Collected first, because removeEntity erases from the map this loop walks.
    std::vector<EntityRef> gone;
    for (const auto& [r, e] : ents) {
      if (e.Source == src && !keptRefs.count(r)) gone.push_back(r);
    }
    for (const auto& r : gone) removeEntity(r);
    for (auto* m : {&live, &pending}) {
      std::erase_if(*m, [&](const auto& kv) { return kv.second.Source == src && !keptKeys.count(kv.first); });
    }
    delta(cs);
  }
};

constexpr int kModules = 8;
constexpr int kOps = 250;
constexpr int kIds = 30;

// One writer with its own random stream and its own reference, which changes only after a call was
// accepted.
struct Module {
  model::ModuleID src;
  std::mt19937 rng;
  Reference ref;
  uint64_t calls = 0;
  bool removedLast = false;
  bool everAccepted = false;

  // Gives 0 to n - 1, so pick(3) == 0 holds about one time in three.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  // The ref starts with the module's name, which keeps the modules' entities and edges apart.
  EntityRef refOf(int id) const { return EntityRef(src.str() + "/host/" + std::to_string(id)); }
  Entity entity(int id) {
    Entity e;
    e.Ref = refOf(id);
    e.Kind = "host";
    e.Source = src;
    e.Name = "h" + std::to_string(id);
    // Few possible values, so a repeated upsert may or may not change the entity.
    e.Attrs["cpu"] = model::Number(pick(4));
    if (pick(3) == 0) e.Tags = {"a", pick(2) ? "b" : "c"};
    return e;
  }
  Edge edge(int a, int b) {
    return Edge{.From = refOf(a), .To = refOf(b), .Rel = pick(5) ? "talks_to" : "same_as",
                .Weight = static_cast<double>(pick(3)), .Source = src};
  }
  void addEdges(ChangeSet& cs, int n) {
    for (int i = 0; i < n; i++) {
      int a = pick(kIds), b = pick(kIds + 5);  // ids past kIds never arrive: pending for good
      if (a != b) cs.Edges.push_back(edge(a, b));
    }
  }
  // At most 2 removals, 1 edge removal, 1 to 5 upserts and up to 3 edges. At least one upsert
  // means the set is never empty.
  ChangeSet randomDelta() {
    ChangeSet cs;
    for (int i = pick(3); i > 0; i--) cs.Removes.push_back(refOf(pick(kIds)));
    for (int i = pick(2); i > 0; i--) cs.RemoveEdges.push_back(edge(pick(kIds), pick(kIds)).Key());
    for (int i = 1 + pick(5); i > 0; i--) cs.Upserts.push_back(entity(pick(kIds)));
    addEdges(cs, pick(4));
    if (pick(2)) cs.Events.push_back(model::Event{.ID = "ev", .Source = src});
    return cs;
  }

  // Of 100 draws, 55 are deltas, 15 snapshots, 5 source removals, 5 confinements, 10 foreign
  // entities and 10 namespaced kinds.
  void run(Coalescer& c) {
    base::Context ctx = base::Background();
    for (int op = 0; op < kOps; op++) {
      int what = pick(100);
      calls++;
      base::Error err;
      if (what < 55) {
        ChangeSet cs = randomDelta();
        // The submission is moved away, so the reference needs a copy to apply once the call has
        // succeeded.
        ChangeSet copy = cs;
        err = c.Submit(ctx, src, std::move(cs));
        if (!err) ref.delta(copy);
      } else if (what < 70) {
        ChangeSet cs;
        for (int id = 0; id < kIds; id++) {
          // Leaves out about a third of the ids, which the snapshot must then remove if they were
          // present.
          if (pick(3)) cs.Upserts.push_back(entity(id));
        }
        addEdges(cs, 5);
        ChangeSet copy = cs;
        err = c.SubmitSnapshot(ctx, src, std::move(cs));
        if (!err) ref.replace(src, copy);
      } else if (what < 75) {
        // This also lifts an earlier confinement, so kinds of "zz" are accepted again until the
        // next Confine.
        err = c.RemoveSource(ctx, src);
        if (!err) ref.replace(src, ChangeSet{});
      } else if (what < 80) {
        // Confine enters no queue, so it must not count among the calls compared with Submitted
        // and Rejected.
        calls--;
        c.Confine(src, src.str());
        continue;
      } else if (what < 90) {
        // Another module's entity: always refused.
        ChangeSet cs{.Upserts = {entity(1)}};
        cs.Upserts[0].Source = "other";
        cs.Upserts[0].Ref = "other/host/1";
        err = c.Submit(ctx, src, std::move(cs));
        EXPECT_TRUE(base::Is(err, ErrNotOwned));
      } else {
        // A kind of its own namespace or a foreign one: refused only when confined.
        Entity e = entity(kIds + 10);
        // Once confined, m0 may send "m0/widget" but not "zz/widget"; before that both are
        // accepted and belong in the reference.
        e.Kind = pick(2) ? model::Kind(src.str() + "/widget") : model::Kind("zz/widget");
        e.Ref = model::NewEntityRef(src.str(), e.Kind.str(), "w").value();
        ChangeSet cs{.Upserts = {e}};
        ChangeSet copy = cs;
        err = c.Submit(ctx, src, std::move(cs));
        if (!err) ref.delta(copy);
        if (err) {
          EXPECT_TRUE(base::As<ForeignKindError>(err) != nullptr) << err.Text();
        }
      }
      if (!err) {
        everAccepted = true;
        // Remembers whether the last accepted call was a removal, because such a source must be
        // missing from Freshness at the end.
        removedLast = what >= 70 && what < 75;
      }
      // Pauses of up to 4 ms spread the calls over many ticks.
      if (pick(4) == 0) std::this_thread::sleep_for(std::chrono::microseconds(pick(4000)));
    }
  }
};

TEST(CoalescerStress, MatchesReference) {
  auto store = model::NewStore();
  std::atomic<uint64_t> published{0};
  // A queue of 64 can fill up and make writers wait, and a threshold of 32 lets drains go both
  // ways, inline and in the background.
  auto c = NewCoalescer(store, 64, [&](const model::SnapshotPtr&) { published++; }, nullptr, base::Duration{}, 32);

  std::vector<Module> mods(kModules);
  for (int i = 0; i < kModules; i++) {
    mods[i].src = "m" + std::to_string(i);
    // Fixed seeds repeat each module's choices, since no draw depends on a result; only the
    // interleaving varies.
    mods[i].rng.seed(1234 + i);
  }
  std::atomic<bool> done{false};
  std::jthread tick([&] {
    while (!done.load()) {
      c->Flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
  });
  {
    // Leaving the block joins the writers. The tick thread must still be flushing then, or a
    // writer waiting on a full queue would never finish.
    std::vector<std::jthread> threads;
    for (Module& m : mods) threads.emplace_back([&m, &c] { m.run(*c); });
  }
  done = true;
  // Joined before Settle, because only one thread at a time may drain.
  tick.join();
  auto [snap, err] = c->Settle();
  EXPECT_FALSE(err) << err.Text();
  ASSERT_EQ(snap, store->Current());

  Reference all;
  uint64_t calls = 0;
  std::vector<model::ModuleID> present;
  for (Module& m : mods) {
    calls += m.calls;
    // A plain insert is enough, as no key occurs in two modules.
    all.ents.insert(m.ref.ents.begin(), m.ref.ents.end());
    all.live.insert(m.ref.live.begin(), m.ref.live.end());
    all.pending.insert(m.ref.pending.begin(), m.ref.pending.end());
    all.events += m.ref.events;
    if (m.everAccepted && !m.removedLast) present.push_back(m.src);
  }
  // Equal sizes together with a match for each expected entity rule out extra ones; the edges
  // below are checked the same way.
  EXPECT_EQ(snap->Len(), static_cast<int64_t>(all.ents.size()));
  for (const auto& [r, want] : all.ents) {
    const Entity* got = snap->Entity(r);
    ASSERT_NE(got, nullptr) << r.str();
    EXPECT_TRUE(model::entityEqual(*got, want)) << r.str();
  }
  EXPECT_EQ(snap->EdgeLen(), static_cast<int64_t>(all.live.size()));
  for (const auto& [k, want] : all.live) {
    const Edge* got = snap->Edge(k);
    ASSERT_NE(got, nullptr) << k.String();
    EXPECT_TRUE(model::edgeEqual(*got, want)) << k.String();
    int seen = 0;
    snap->Out(k.From, [&](const Edge& e) { seen += e.Key() == k; });
    snap->In(k.To, [&](const Edge& e) { seen += e.Key() == k; });
    // One hit among the edges leaving From and one among those entering To. A sum of 1 would mean
    // that one direction lost the edge.
    EXPECT_EQ(seen, 2) << k.String();
  }
  EXPECT_EQ(store->PendingLen(), all.pending.size());
  EXPECT_EQ(snap->EventRange().second, static_cast<uint64_t>(all.events));

  CoalescerStats st = c->Stats();
  // The context used by the writers never ends, so each counted call was either queued or refused
  // and none was abandoned.
  EXPECT_EQ(st.Submitted + st.Rejected, calls);
  EXPECT_EQ(st.Abandoned, 0u);
  EXPECT_GT(st.Rejected, 0u);
  EXPECT_EQ(st.Commits, published.load());
  // Compared as a list, so the order of the modules matters too: m0 first, then upwards.
  EXPECT_EQ(c->Freshness().Modules(), present);
}

}  // namespace
}  // namespace vantrel::data
