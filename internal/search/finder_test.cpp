/*
 * Two tests drive the finder from outside its loop. The first queues queries before Run starts, so
 * which one is answered is certain, then checks the ranking and that an answer is handed out once.
 * The second runs a snapshot writer, the index loop, the finder and a separate searcher together,
 * checks answers while they race, and compares versions after the writer has stopped.
 */
#include "internal/search/finder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/pcg.h"
#include "sdk/model/store.h"

namespace vantrel::search {
namespace {

using namespace std::chrono_literals;

model::Entity host(int i, const std::string& name) {
  model::Entity e;
  e.Ref = *model::NewEntityRef("m", "host", "h" + std::to_string(i));
  e.Kind = model::Kind("host");
  e.Name = name;
  e.Source = model::ModuleID("m");
  return e;
}

// Polls about once a millisecond for up to 30 s; the last call after the deadline still counts a
// condition that came true during the final sleep.
template <class F>
bool eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST(Finder, AnswersTheLatestQueryOnce) {
  model::Store store;
  model::ChangeSet cs;
  cs.Upserts = {host(1, "web"), host(2, "db"), host(3, "webdb")};
  auto x = New();
  x->Apply(store.Apply(std::move(cs)).first);
  Finder f(x, 50);
  Answer a;
  EXPECT_FALSE(f.Found(a));
  f.Find("web");
  f.Find("db");
  // No loop runs yet, so the waiting query alone makes this true.
  EXPECT_TRUE(f.Busy());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread run([&, ctx = ctx] { f.Run(ctx); });
  ASSERT_TRUE(eventually([&] { return !f.Busy(); }));
  ASSERT_TRUE(f.Found(a));
  EXPECT_EQ(a.Query, "db");
  EXPECT_EQ(a.Version, 1u);
  ASSERT_EQ(a.Results.size(), 2u);
  // In the fuzzy matcher "db" scores 40 + 28 = 68 on "db", where it starts the text, but 13 + 20 =
  // 33 inside "webdb".
  EXPECT_EQ(a.Results[0].Ref.str(), "m/host/h2");
  EXPECT_EQ(a.Results[1].Ref.str(), "m/host/h3");
  EXPECT_FALSE(f.Found(a));  // once per answer

  // The caller's list goes back to the finder for its next answer.
  f.Find("web");
  // Find marks the query as waiting before it returns, so an idle finder here means the new answer
  // is stored, not that the loop has yet to wake.
  ASSERT_TRUE(eventually([&] { return !f.Busy(); }));
  ASSERT_TRUE(f.Found(a));
  EXPECT_EQ(a.Query, "web");
  EXPECT_EQ(a.Results.size(), 2u);
  cancel();
  run.join();
}

// The index follows a snapshot a millisecond for two seconds while the finder
// and a one-off search read its generations.
TEST(Finder, StressWhileTheIndexFollows) {
  model::Store store;
  model::ChangeSet cs;
  for (int i = 0; i < 20000; i++) cs.Upserts.push_back(host(i, "svc-" + std::to_string(i % 5000)));
  auto x = New();
  x->Update(store.Apply(std::move(cs)).first);
  Finder f(x, 50);
  f.searcher().SetProcessors(9);  // two workers over the 157 chunks

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread index([&, ctx = ctx] { x->Run(ctx); });
  std::thread finder([&, ctx = ctx] { f.Run(ctx); });
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> snapshots{0};
  std::thread writer([&] {
    base::PCG rng(5, 6);
    for (auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
      model::ChangeSet c;
      for (int j = 0; j < 10; j++) {
        int i = rng.IntN(20000);
        c.Upserts.push_back(host(i, (rng.IntN(2) ? "svc-" : "web-") + std::to_string(rng.IntN(5000))));
      }
      x->Update(store.Apply(std::move(c)).first);
      snapshots++;
      std::this_thread::sleep_for(1ms);
    }
    stop = true;
  });
  std::thread oneOff([&] {
    Searcher s;
    s.SetProcessors(3);
    std::vector<Result> out;
    while (!stop) {
      s.Search(x->Current(), "web-1", 8, out);
      for (const Result& r : out) EXPECT_GT(r.Score, 0);
    }
  });

  const char* queries[] = {"svc", "web-4", "s1", "w9", "zz"};
  Answer a;
  uint64_t answers = 0, version = 0;
  for (int i = 0; !stop; i++) {
    f.Find(queries[i % 5]);
    if (f.Found(a)) {
      answers++;
      // Equal versions are fine: two queries can be answered from one generation.
      EXPECT_GE(a.Version, version);
      version = a.Version;
      EXPECT_LE(a.Results.size(), 50u);
      for (size_t j = 1; j < a.Results.size(); j++) EXPECT_GE(a.Results[j - 1].Score, a.Results[j].Score);
    }
    std::this_thread::sleep_for(200us);
  }
  writer.join();
  oneOff.join();
  // With the writer joined no snapshot can follow; both loops must drain before cancel, or the
  // index could stop short of the store's last version.
  ASSERT_TRUE(eventually([&] { return !x->Busy() && !f.Busy(); }));
  EXPECT_EQ(x->Current()->Version(), store.Current()->Version());
  EXPECT_GT(answers, 0u);
  EXPECT_GT(snapshots.load(), 100u);
  cancel();
  index.join();
  finder.join();
}

}  // namespace
}  // namespace vantrel::search
