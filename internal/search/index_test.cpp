#include "internal/search/index.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <thread>

#include "base/pcg.h"
#include "internal/search/searcher.h"
#include "sdk/model/store.h"

namespace vantrel::search {
namespace {

model::EntityRef refOf(const std::string& native) { return *model::NewEntityRef("m", "host", native); }

model::Entity indexHost(const std::string& native, const std::string& name) {
  model::Entity e;
  e.Ref = refOf(native);
  e.Kind = model::Kind("host");
  e.Name = name;
  e.Source = model::ModuleID("m");
  return e;
}

// Every text of a generation with its entities.
std::map<std::string, std::vector<std::string>> contents(const Generation& g) {
  std::map<std::string, std::vector<std::string>> out;
  for (size_t c = 0; c < g.Chunks(); c++) {
    for (int s = 0; s < kChunkSlots; s++) {
      const Slot* slot = g.chunk(c).slot[s].get();
      if (!slot) {
        EXPECT_EQ(g.chunk(c).mask[s], 0u);
        EXPECT_EQ(g.chunk(c).lead[s], 0);
        EXPECT_EQ(g.chunk(c).len[s], 0u);
        for (const auto& word : g.chunk(c).sig) EXPECT_EQ(word[s], 0u);
        continue;
      }
      EXPECT_NE(g.chunk(c).mask[s], 0u);
      EXPECT_EQ(g.chunk(c).len[s], slot->text.size());
      EXPECT_FALSE(slot->refs.empty()) << slot->text;
      EXPECT_TRUE(out.emplace(slot->text, std::vector<std::string>{}).second) << "two slots for " << slot->text;
      for (const auto& r : slot->refs) out[slot->text].push_back(r.String());
    }
  }
  return out;
}

// The slot identifier of text, or -1.
int32_t idOf(const Generation& g, std::string_view text) {
  for (size_t c = 0; c < g.Chunks(); c++) {
    for (int s = 0; s < kChunkSlots; s++) {
      const Slot* slot = g.chunk(c).slot[s].get();
      if (slot && slot->text == text) return static_cast<int32_t>(c) * kChunkSlots + s;
    }
  }
  return -1;
}

struct World {
  model::Store store;
  model::SnapshotPtr commit(model::ChangeSet cs) { return store.Apply(std::move(cs)).first; }
  model::SnapshotPtr upsert(std::vector<model::Entity> es) {
    model::ChangeSet cs;
    cs.Upserts = std::move(es);
    return commit(std::move(cs));
  }
  model::SnapshotPtr remove(std::vector<std::string> natives) {
    model::ChangeSet cs;
    for (const auto& n : natives) cs.Removes.push_back(refOf(n));
    return commit(std::move(cs));
  }
};

TEST(Index, StartsEmptyWithTwoFields) {
  Index x;
  GenerationPtr g = x.Current();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Version(), 0u);
  EXPECT_EQ(g->Chunks(), 0u);
  EXPECT_EQ(g->Fields(), 2);
  EXPECT_EQ(Index({"city", "role"}).Current()->Fields(), 4);
  EXPECT_FALSE(x.Busy());
}

TEST(Index, SharedTextsRenamesAndFreedSlots) {
  World w;
  Index x;
  x.Apply(w.upsert({indexHost("b", "db"), indexHost("a", "db")}));
  GenerationPtr g1 = x.Current();
  EXPECT_EQ(g1->Version(), 1u);
  using Refs = std::vector<std::string>;
  // One slot for "db" with both, in byte order; the natives are texts too.
  EXPECT_EQ(contents(*g1), (std::map<std::string, Refs>{
                               {"db", {"m/host/a", "m/host/b"}}, {"a", {"m/host/a"}}, {"b", {"m/host/b"}}}));
  const int32_t db = idOf(*g1, "db");

  x.Apply(w.upsert({indexHost("a", "web")}));
  EXPECT_EQ(contents(*x.Current()),
            (std::map<std::string, Refs>{
                {"db", {"m/host/b"}}, {"web", {"m/host/a"}}, {"a", {"m/host/a"}}, {"b", {"m/host/b"}}}));
  EXPECT_EQ(idOf(*x.Current(), "db"), db);
  // The generation published before is untouched.
  EXPECT_EQ(contents(*g1)["db"], (Refs{"m/host/a", "m/host/b"}));

  x.Apply(w.remove({"a", "b"}));
  EXPECT_TRUE(contents(*x.Current()).empty());
  EXPECT_EQ(x.Current()->Chunks(), 1u);  // chunks stay
  // The identifier freed last is the first taken again.
  x.Apply(w.upsert({indexHost("solo", "solo")}));
  const int32_t solo = idOf(*x.Current(), "solo");
  x.Apply(w.remove({"solo"}));
  EXPECT_EQ(idOf(*x.Current(), "solo"), -1);
  x.Apply(w.upsert({indexHost("next", "next")}));
  EXPECT_EQ(idOf(*x.Current(), "next"), solo);
  EXPECT_EQ(contents(*x.Current()), (std::map<std::string, Refs>{{"next", {"m/host/next"}}}));
}

TEST(Index, TextsAreKeptAsTheEntityHoldsThem) {
  World w;
  Index x({"city", "cores"});
  model::Entity a = indexHost("Web", "web");
  model::Entity b = indexHost("db-1", "db-1");  // native identifier equal to the name
  b.Attrs.emplace("city", model::String("Paris"));
  b.Attrs.emplace("cores", model::Number(8));  // not a text: not indexed
  model::Entity c = indexHost("c", "");            // no name: only its native identifier
  x.Apply(w.upsert({a, b, c}));
  using Refs = std::vector<std::string>;
  EXPECT_EQ(contents(*x.Current()), (std::map<std::string, Refs>{{"Web", {"m/host/Web"}},
                                                                {"web", {"m/host/Web"}},
                                                                {"db-1", {"m/host/db-1"}},
                                                                {"Paris", {"m/host/db-1"}},
                                                                {"c", {"m/host/c"}}}));
  EXPECT_EQ(x.Current()->Fields(), 4);
}

// A reference's native identifier is indexed decoded, whether the entity
// comes through a diff or a resync, and also under an escaped kind.
TEST(Index, EscapedReferencesGiveTheirDecodedNativeIdentifier) {
  struct Case {
    const char* kind;
    const char* native;
  };
  const Case cases[] = {{"host", "rack/7"}, {"host", "100%"}, {"host", "%2F/%25"}, {"ns/box", "plain"},
                        {"ns/box", "a/b%"}};
  World w;
  std::vector<model::Entity> es;
  std::map<std::string, std::vector<std::string>> want;
  for (const Case& c : cases) {
    model::Entity e;
    e.Ref = *model::NewEntityRef("m", c.kind, c.native);
    e.Kind = model::Kind(c.kind);
    e.Source = model::ModuleID("m");
    es.push_back(e);
    want[c.native].push_back(e.Ref.String());
    ASSERT_EQ(model::ParseEntityRef(e.Ref.view())->Native(), c.native);
  }
  model::SnapshotPtr snap = w.upsert(es);
  Index diffs, resync;
  diffs.Apply(snap);
  resync.Apply(w.commit({}));  // version 2 first: a resync
  EXPECT_EQ(contents(*diffs.Current()), want);
  EXPECT_EQ(contents(*resync.Current()), want);
}

TEST(Index, BatchesFollowDiffsAndResyncOnAGap) {
  World w;
  Index x;
  model::SnapshotPtr s1 = w.upsert({indexHost("a", "alpha")});
  model::SnapshotPtr s2 = w.upsert({indexHost("b", "beta")});
  model::SnapshotPtr s3 = w.upsert({indexHost("c", "gamma")});
  for (const auto& s : {s1, s2, s3}) x.Apply(s);
  EXPECT_EQ(x.Stats().Resyncs, 0u);
  const uint64_t before = x.Stats().Generations;

  // Versions 4, 5 and 6 as one batch: their diffs, against the newest.
  model::SnapshotPtr s4 = w.upsert({indexHost("d", "delta")});
  model::SnapshotPtr s5 = w.upsert({indexHost("d", "delta2"), indexHost("a", "alpha2")});
  model::SnapshotPtr s6 = w.remove({"b"});
  x.Update(s4);
  x.Update(s5);
  x.Update(s6);
  EXPECT_TRUE(x.Busy());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread run([&, ctx = ctx] { x.Run(ctx); });
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       x.Busy() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(x.Busy());
  EXPECT_EQ(x.Current()->Version(), 6u);
  EXPECT_EQ(x.Stats().Generations, before + 1);
  EXPECT_EQ(x.Stats().Resyncs, 0u);
  using Refs = std::vector<std::string>;
  auto want = std::map<std::string, Refs>{{"alpha2", {"m/host/a"}}, {"gamma", {"m/host/c"}},
                                          {"delta2", {"m/host/d"}}, {"a", {"m/host/a"}},
                                          {"c", {"m/host/c"}},      {"d", {"m/host/d"}}};
  EXPECT_EQ(contents(*x.Current()), want);

  // Version 8 without 7: a resync, which also finds what 7 changed.
  (void)w.upsert({indexHost("e", "epsilon")});
  x.Update(w.upsert({indexHost("f", "phi")}));
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       (x.Busy() || x.Current()->Version() != 8) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(x.Current()->Version(), 8u);
  EXPECT_EQ(x.Stats().Resyncs, 1u);
  want.insert({{"epsilon", {"m/host/e"}}, {"e", {"m/host/e"}}, {"phi", {"m/host/f"}}, {"f", {"m/host/f"}}});
  EXPECT_EQ(contents(*x.Current()), want);
  cancel();
  run.join();

  // A first snapshot at version 7 is taken up by a resync; so is a repeat.
  Index y;
  y.Apply(w.store.Current());
  EXPECT_EQ(y.Stats().Resyncs, 1u);
  EXPECT_EQ(contents(*y.Current()), want);
  y.Apply(w.store.Current());
  EXPECT_EQ(y.Stats().Resyncs, 2u);
}

TEST(Index, RemovedAndAddedAgainInOneBatchAndABatchWithoutChange) {
  World w;
  Index x;
  x.Apply(w.upsert({indexHost("a", "alpha"), indexHost("b", "beta")}));
  model::SnapshotPtr gone = w.remove({"a"});
  model::SnapshotPtr back = w.upsert({indexHost("a", "alpha")});
  x.Update(gone);
  x.Update(back);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread run([&, ctx = ctx] { x.Run(ctx); });
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       x.Busy() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cancel();
  run.join();
  EXPECT_EQ(x.Current()->Version(), 3u);
  EXPECT_EQ(contents(*x.Current())["alpha"], std::vector<std::string>{"m/host/a"});

  const uint64_t copied = x.Stats().ChunksCopied;
  GenerationPtr before = x.Current();
  x.Apply(w.upsert({indexHost("b", "beta")}));  // no change: a new version all the same
  EXPECT_EQ(x.Current()->Version(), 4u);
  EXPECT_NE(x.Current(), before);
  EXPECT_EQ(x.Stats().ChunksCopied, copied);
}

// Random churn in random batches, with gaps: every generation holds exactly
// the texts of its snapshot's entities.
TEST(Index, FollowsRandomChurn) {
  World w;
  Index x;
  base::PCG rng(7, 9);
  const char* names[] = {"web", "Web", "db", "api", "cache-1", "cache-2", "é", "x"};
  std::vector<model::SnapshotPtr> batch;
  for (int round = 0; round < 300; round++) {
    model::ChangeSet cs;
    for (int i = 0, n = rng.IntN(20); i < n; i++) {
      std::string native = "h" + std::to_string(rng.IntN(600));
      if (rng.IntN(4) == 0) {
        cs.Removes.push_back(refOf(native));
      } else {
        std::string name = rng.IntN(3) == 0 ? native : names[rng.IntN(8)];
        cs.Upserts.push_back(indexHost(native, name));
      }
    }
    model::SnapshotPtr s = w.commit(std::move(cs));
    if (rng.IntN(10) == 0) continue;  // never handed in: the next batch has a gap
    batch.push_back(s);
    if (rng.IntN(3) == 0) continue;
    for (const auto& b : batch) x.Update(b);
    batch.clear();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // One pass of the loop: the wake is pending, the cancel ends the next wait.
    std::thread run([&, ctx = ctx] { x.Run(ctx); });
    while (x.Busy()) std::this_thread::yield();
    cancel();
    run.join();
    std::map<std::string, std::vector<std::string>> want;
    s->Entities([&](const model::Entity& e) {
      std::set<std::string> texts{e.Name, e.Ref.Native()};
      for (const auto& t : texts) want[t].push_back(e.Ref.String());
    });
    for (auto& [t, refs] : want) std::sort(refs.begin(), refs.end());
    ASSERT_EQ(x.Current()->Version(), s->Version());
    ASSERT_EQ(contents(*x.Current()), want) << "round " << round;
  }
  EXPECT_GT(x.Stats().Resyncs, 0u);
}

// Slot by slot the same chunks: filters, texts and entities.
void expectSameGeneration(const Generation& a, const Generation& b) {
  ASSERT_EQ(a.Chunks(), b.Chunks());
  EXPECT_EQ(a.Version(), b.Version());
  for (size_t c = 0; c < a.Chunks(); c++) {
    const Chunk& x = a.chunk(c);
    const Chunk& y = b.chunk(c);
    ASSERT_EQ(x.mask, y.mask) << "chunk " << c;
    ASSERT_EQ(x.sig, y.sig) << "chunk " << c;
    ASSERT_EQ(x.lead, y.lead) << "chunk " << c;
    ASSERT_EQ(x.len, y.len) << "chunk " << c;
    for (int s = 0; s < kChunkSlots; s++) {
      ASSERT_EQ(x.slot[s] == nullptr, y.slot[s] == nullptr) << "slot " << c * kChunkSlots + s;
      if (!x.slot[s]) continue;
      ASSERT_EQ(x.slot[s]->text, y.slot[s]->text);
      ASSERT_EQ(x.slot[s]->refs, y.slot[s]->refs);
    }
  }
}

// The answers of two generations to a table of queries are the same.
void expectSameAnswers(const GenerationPtr& a, const GenerationPtr& b) {
  const char* queries[] = {"web", "Web", "db", "cache", "api-gw", "name-1", "name-29999", "h1", "h19999", "e-2", "zzz"};
  Searcher s;
  s.SetProcessors(1);
  std::vector<Result> x, y;
  int found = 0;
  for (const char* q : queries) {
    s.Search(a, q, 50, x);
    s.Search(b, q, 50, y);
    EXPECT_EQ(x, y) << q;
    found += !x.empty();
  }
  EXPECT_GE(found, 9);
}

// A resync spread over several tasks makes the generation that one task
// makes, from an empty index and over one that must free, replace and add
// slots; both hold what following every diff holds, and answer queries alike.
// Disks of two kinds' references with escaped native identifiers share two
// names, so that two text shards hold thousands of one text's references.
TEST(Index, ParallelResyncEqualsSequential) {
  World w;
  base::PCG rng(3, 5);
  const char* shared[] = {"web", "db", "cache", "api-gateway", "Web"};
  auto hostAt = [&](int i) {
    std::string native = "h" + std::to_string(i);
    return indexHost(native, rng.IntN(5) == 0 ? shared[rng.IntN(5)] : "name-" + std::to_string(rng.IntN(30000)));
  };
  auto diskRef = [](int i) { return *model::NewEntityRef("m", "disk", "h" + std::to_string(i) + "/nvme" + std::to_string(i % 2) + "n1"); };
  auto diskAt = [&](int i) {
    model::Entity e;
    e.Ref = diskRef(i);
    e.Kind = model::Kind("disk");
    e.Name = "nvme" + std::to_string(i % 2) + "n1";
    e.Source = model::ModuleID("m");
    return e;
  };
  Index diffs;
  std::vector<model::Entity> hosts;
  for (int i = 0; i < 20000; i++) hosts.push_back(hostAt(i));
  for (int i = 0; i < 6000; i++) hosts.push_back(diskAt(i));
  diffs.Apply(w.upsert({indexHost("first", "first")}));
  diffs.Apply(w.upsert(hosts));

  Index one, three, four;
  one.SetProcessors(1);
  three.SetProcessors(3);
  four.SetProcessors(4);
  one.Apply(w.store.Current());  // version 2 first: a resync
  three.Apply(w.store.Current());
  four.Apply(w.store.Current());
  expectSameGeneration(*one.Current(), *three.Current());
  expectSameGeneration(*one.Current(), *four.Current());
  EXPECT_EQ(contents(*four.Current()), contents(*diffs.Current()));
  EXPECT_EQ(contents(*four.Current())["nvme1n1"].size(), 3000u);
  expectSameAnswers(one.Current(), four.Current());

  for (int round = 0; round < 2; round++) {
    model::ChangeSet cs;
    for (int i = 0; i < 3000; i++) {
      const int at = rng.IntN(24000);
      if (rng.IntN(3) == 0) {
        cs.Removes.push_back(refOf("h" + std::to_string(at)));
      } else {
        cs.Upserts.push_back(hostAt(at));
      }
      if (i % 4 == 0) cs.Removes.push_back(diskRef(rng.IntN(6000)));
    }
    model::SnapshotPtr skipped = w.commit(std::move(cs));
    diffs.Apply(skipped);
    model::SnapshotPtr last = w.upsert({hostAt(rng.IntN(24000)), hostAt(rng.IntN(24000))});
    diffs.Apply(last);
    one.Apply(last);  // a gap: another resync, now over a full index
    three.Apply(last);
    four.Apply(last);
    expectSameGeneration(*one.Current(), *three.Current());
    expectSameGeneration(*one.Current(), *four.Current());
    EXPECT_EQ(contents(*four.Current()), contents(*diffs.Current()));
    expectSameAnswers(one.Current(), four.Current());
  }
  EXPECT_EQ(four.Stats().Resyncs, 3u);
  EXPECT_EQ(diffs.Stats().Resyncs, 0u);
}

// Run stopped part-way through a large batch returns soon, publishes
// nothing and keeps the batch queued; the next Run ends as one uncut Apply
// would. Cases stop in the diff, in the resync after a gap and, with fewer
// entities than the diff looks at its context after, in the writing of the
// texts.
TEST(Index, AStopPartWayKeepsTheBatchForTheNextRun) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    int hosts;
    bool gap;
  } cases[] = {{"diff", 30000, false}, {"resync", 30000, true}, {"commit", 4000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    std::vector<model::Entity> hosts;
    for (int i = 0; i < c.hosts; i++) hosts.push_back(indexHost("h" + std::to_string(i), "web-" + std::to_string(i)));
    if (c.gap) w.upsert({indexHost("first", "first")});
    model::SnapshotPtr snap = w.upsert(hosts);
    Index x;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto run = std::async(std::launch::async, [&] { x.Run(ctx); });
    // Queued before the stop, so Run takes it up whenever it gets there.
    x.Update(snap);
    cancel();
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(x.Current()->Version(), 0u);
    EXPECT_TRUE(x.Busy());

    auto [again, end] = base::WithCancel(base::Background());
    auto rerun = std::async(std::launch::async, [&] { x.Run(again); });
    for (int i = 0; i < 60000 && x.Current()->Version() != snap->Version(); i++) std::this_thread::sleep_for(1ms);
    end();
    ASSERT_EQ(rerun.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(x.Current()->Version(), snap->Version());
    EXPECT_FALSE(x.Busy());
    Index whole;
    whole.Apply(snap);
    EXPECT_EQ(contents(*x.Current()), contents(*whole.Current()));
    EXPECT_EQ(x.Stats().Resyncs, c.gap ? 1u : 0u);
  }
}

// The identifier table against a plain map, with few distinct hashes so
// that probe runs collide, wrap around the end and are shifted back on
// erasure.
TEST(IdTable, FindsWhatAMapFinds) {
  base::PCG rng(7, 9);
  for (uint32_t mult : {0x51ED2701u, 0x9E3779B9u, 0x85EBCA6Bu, 0xC2B2AE35u, 0x27D4EB2Fu}) {
    for (int range : {14, 60, 400}) {
      SCOPED_TRACE(testing::Message() << mult << " " << range);
      idTable t;
      std::map<int32_t, uint64_t> want;  // id -> hash
      auto hashOf = [&](int32_t id) { return uint64_t(uint32_t(id % 3 + range) * mult) << 32 | uint64_t(id); };
      for (int step = 0; step < 5000; step++) {
        const auto id = static_cast<int32_t>(rng.IntN(range));
        const uint64_t h = hashOf(id);
        const bool held = want.count(id) > 0;
        ASSERT_EQ(t.find(h, [&](int32_t x) { return x == id; }), held ? id : -1) << step;
        if (held && rng.IntN(2) == 0) {
          t.erase(h, id);
          want.erase(id);
        } else if (!held) {
          t.insert(h, id);
          want.emplace(id, h);
        }
        ASSERT_EQ(t.size(), want.size());
      }
      for (const auto& [id, h] : want) EXPECT_EQ(t.find(h, [&](int32_t x) { return x == id; }), id);
    }
  }
}

}  // namespace
}  // namespace vantrel::search
