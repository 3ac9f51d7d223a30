#include "internal/search/searcher.h"

#include <gtest/gtest.h>

#include "base/pcg.h"
#include "base/utf8.h"
#include "internal/search/fuzzy/fuzzy.h"
#include "internal/search/summary.h"
#include "sdk/model/store.h"

namespace vantrel::search {
namespace {

// An index over entities given as (native identifier, name).
GenerationPtr indexed(const std::vector<std::pair<std::string, std::string>>& entities) {
  model::Store store;
  model::ChangeSet cs;
  for (const auto& [native, name] : entities) {
    model::Entity e;
    e.Ref = *model::NewEntityRef("m", "host", native);
    e.Kind = model::Kind("host");
    e.Name = name;
    e.Source = model::ModuleID("m");
    cs.Upserts.push_back(std::move(e));
  }
  auto [snap, err] = store.Apply(std::move(cs));
  EXPECT_FALSE(err) << err.Text();
  Index x;
  x.Apply(snap);
  return x.Current();
}

std::vector<std::string> refsOf(const std::vector<Result>& rs) {
  std::vector<std::string> out;
  for (const Result& r : rs) out.push_back(r.Ref.String());
  return out;
}

TEST(SearchSet, RanksByScoreThenLengthThenBytes) {
  Searcher s;
  std::vector<SetHit> hits{{9, 9}};
  const std::vector<std::string> list{"web-10", "web-1", "db"};
  s.SearchSet(list, "web", 50, hits);
  EXPECT_EQ(hits, (std::vector<SetHit>{{1, 96}, {0, 96}}));
  s.SearchSet(list, "web", 1, hits);
  EXPECT_EQ(hits, (std::vector<SetHit>{{1, 96}}));
  for (int64_t k : {0, -1}) {
    s.SearchSet(list, "web", k, hits);
    EXPECT_TRUE(hits.empty());
  }
  s.SearchSet(list, "", 5, hits);
  EXPECT_TRUE(hits.empty());
  // Equal texts keep their order; views work the same.
  const std::vector<std::string_view> views{"b-a", "ab", "ab", "a"};
  s.SearchSet(views, "a", 10, hits);
  EXPECT_EQ(hits, (std::vector<SetHit>{{3, 40}, {1, 40}, {2, 40}, {0, 30}}));
}

TEST(Search, Ranking) {
  GenerationPtr g = indexed({{"n1", "nginx-gateway"},
                             {"n2", "nginx"},
                             {"n3", "nginx"},
                             {"w1", "web"},
                             {"w3", "web"},
                             {"w2", "web"},
                             {"web", "my-web"},  // native identifier matches better than the name
                             {"d1", "db"}});
  Searcher s;
  std::vector<Result> out;
  s.Search(g, "ng", 10, out);
  EXPECT_EQ(refsOf(out), (std::vector<std::string>{"m/host/n2", "m/host/n3", "m/host/n1"}));
  EXPECT_EQ(out[0].Text, "nginx");
  EXPECT_EQ(out[0].Score, 68);
  EXPECT_EQ(out[2].Text, "nginx-gateway");
  EXPECT_EQ(out[2].Score, 68);

  // The three sharing the best text come together in byte order; the one
  // found through both texts comes once, with the better.
  s.Search(g, "web", 10, out);
  EXPECT_EQ(refsOf(out), (std::vector<std::string>{"m/host/w1", "m/host/w2", "m/host/w3", "m/host/web"}));
  EXPECT_EQ(out[3].Text, "web");
  EXPECT_EQ(out[3].Score, 96);
  s.Search(g, "web", INT64_MAX, out);  // fewer matches than k: all of them
  EXPECT_EQ(out.size(), 4u);
  s.Search(g, "web", 2, out);
  EXPECT_EQ(refsOf(out), (std::vector<std::string>{"m/host/w1", "m/host/w2"}));

  // A letter no text holds: nothing, and no text scored.
  s.Search(g, "wq", 10, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(s.Scored(), 0);
  s.Search(g, "web", 0, out);
  EXPECT_TRUE(out.empty());
  s.Search(g, "", 10, out);
  EXPECT_TRUE(out.empty());
  Index empty;
  s.Search(empty.Current(), "web", 10, out);
  EXPECT_TRUE(out.empty());
}

// A text's summary is the mask and pair signature of its folded characters,
// whether it is read byte by byte as ASCII or decoded.
TEST(Search, SummaryOfFoldedCharacters) {
  auto slow = [](std::string_view text) {
    Summary s;
    uint32_t p = kStartMarker;
    text = fuzzy::Prefix(text);
    for (size_t pos = 0; pos < text.size();) {
      base::Rune r = base::DecodeRune(text, pos);
      pos += r.size;
      const auto c = static_cast<uint32_t>(fuzzy::Fold(r.r));
      s.mask |= maskBit(c);
      s.sig.set(pairBit(p, c));
      p = c;
    }
    return s;
  };
  const std::string cases[] = {
      "",        "a",           "Web-01",   "web_01 Z~",  "\x01\x7f", "iad1-app-58.inv", "caf\xc3\xa9", "\xc3\xa9t\xc3\xa9",
      "x\xc3",  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", std::string(1030, 'q') + "r",
  };
  for (const std::string& t : cases) {
    Summary got = summarize(t), want = slow(t);
    EXPECT_EQ(got.mask, want.mask) << t;
    EXPECT_EQ(got.sig.w, want.sig.w) << t;
  }
}

// The bucket of a text is never below the score the query reaches in it.
TEST(Search, BucketBoundsTheScore) {
  base::PCG rng(3, 4);
  const std::vector<std::string> alphabet{"a", "b", "A", "B", "-", "_", " ", "0", "x", "1", "é", "É"};
  auto word = [&](int min, int max) {
    std::string s;
    for (int i = 0, n = min + rng.IntN(max - min + 1); i < n; i++) s += alphabet[static_cast<size_t>(rng.IntN(12))];
    return s;
  };
  fuzzy::Matcher m;
  uint64_t qmask;
  std::vector<uint8_t> pairs;
  int matched = 0;
  for (int i = 0; i < 100000; i++) {
    std::string q = word(1, 4), t = word(1, 20);
    m.SetQuery(q);
    fuzzy::Scored sc = m.Score(t);
    if (!sc.OK) continue;
    matched++;
    queryFilters(m.Query(), qmask, pairs);
    Summary sum = summarize(t);
    ASSERT_EQ(sum.mask & qmask, qmask) << q << " / " << t;
    auto lead = static_cast<uint8_t>(fuzzy::Lead(t));
    auto has = [&](uint8_t bit) { return sum.sig.has(bit); };
    ASSERT_GE(bucketOf(has, lead, pairs), sc.Score) << q << " / " << t;
    ASSERT_LE(bucketOf(has, lead, pairs), 28 * static_cast<int64_t>(pairs.size()) + 12);
    const int64_t ceiling = bucketCeiling(has(pairs[0]), lead, pairs.size());
    ASSERT_GE(ceiling, bucketOf(has, lead, pairs)) << q << " / " << t;
    ASSERT_LE(ceiling, 28 * static_cast<int64_t>(pairs.size()) + 12) << q << " / " << t;
  }
  EXPECT_GT(matched, 20000);
}

// On seeded random data a search gives exactly what scoring every text gives,
// on one task and split over two and eight.
TEST(Search, EqualsScanningEveryText) {
  base::PCG rng(11, 12);
  const std::string alphabet = "abcdefgh-01 ";
  std::vector<std::pair<std::string, std::string>> entities;
  for (int i = 0; i < 75000; i++) {
    std::string name;
    if (rng.IntN(10) == 0) {
      name = "shared-" + std::to_string(rng.IntN(50));
    } else {
      for (int j = 0, n = 3 + rng.IntN(10); j < n; j++) name += alphabet[static_cast<size_t>(rng.IntN(12))];
    }
    entities.emplace_back("n" + std::to_string(i), name);
  }
  GenerationPtr g = indexed(entities);
  ASSERT_GE(g->Chunks(), 512u);  // enough for eight workers
  std::vector<std::string> queries{"a", "ab", "shared", "n12", "h-0", "fe", "zz", "1", "n", "bad"};
  for (int i = 0; i < 8; i++) {
    std::string q;
    for (int j = 0, n = 1 + rng.IntN(4); j < n; j++) q += alphabet[static_cast<size_t>(rng.IntN(12))];
    queries.push_back(q);
  }
  Searcher one, two, eight;
  one.SetProcessors(1);
  two.SetProcessors(3);
  eight.SetProcessors(9);
  std::vector<Result> want, got;
  for (const std::string& q : queries) {
    for (int64_t k : {1, 50}) {
      ScanAll(*g, q, k, want);
      for (Searcher* s : {&one, &two, &eight}) {
        s->Search(g, q, k, got);
        ASSERT_EQ(got, want) << "query " << q << " k " << k << " workers " << s->Workers();
      }
    }
  }
  EXPECT_EQ(one.Workers(), 1);
  EXPECT_EQ(two.Workers(), 2);
  EXPECT_EQ(eight.Workers(), 8);
  one.Search(g, "ab", 50, got);
  EXPECT_GT(one.Scored(), 0);
  EXPECT_LT(one.Scored(), 10000);  // stopped early: most texts hold "a" and "b"
}

// Left to itself, the searcher gives each task at least 65,536 slots, so a
// smaller index is searched on the calling task whatever the machine; a set
// processor count splits it into shares of 16,384 and answers the same.
TEST(Search, ASmallIndexIsSearchedOnOneTaskByDefault) {
  std::vector<std::pair<std::string, std::string>> entities;
  for (int i = 0; i < 40000; i++) entities.emplace_back("n" + std::to_string(i), "svc-" + std::to_string(i % 700));
  GenerationPtr g = indexed(entities);
  ASSERT_GE(g->Chunks(), 128u);
  ASSERT_LT(g->Chunks(), 256u);
  Searcher automatic, set;
  set.SetProcessors(9);
  std::vector<Result> a, b;
  automatic.Search(g, "svc-1", 50, a);
  set.Search(g, "svc-1", 50, b);
  EXPECT_EQ(automatic.Workers(), 1);
  EXPECT_EQ(set.Workers(), 2);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.size(), 50u);
}

// Thousands of texts of one length tie on the best score a query can reach:
// once the kept set is full, one that loses on bytes is not scored, and the
// answer stays that of scoring every text.
TEST(Search, TiesOfOneLengthAreCutByBytes) {
  base::PCG rng(5, 8);
  std::vector<std::pair<std::string, std::string>> entities;
  for (int i = 0; i < 6000; i++) {
    const int at = rng.IntN(10000);
    entities.emplace_back("n" + std::to_string(i), "iad1-app-" + std::to_string(10000 + at));
  }
  GenerationPtr g = indexed(entities);
  std::vector<Result> want, got;
  for (int procs : {1, 3}) {
    Searcher s;
    s.SetProcessors(procs);
    for (const char* q : {"iad1-app", "iad1-app-1", "app"}) {
      for (int64_t k : {1, 50}) {
        ScanAll(*g, q, k, want);
        s.Search(g, q, k, got);
        ASSERT_EQ(got, want) << "query " << q << " k " << k;
      }
    }
    s.Search(g, "iad1-app", 50, got);
    EXPECT_LT(s.Scored(), 2000) << procs;  // of about 4,500 distinct tied texts
  }
}

}  // namespace
}  // namespace vantrel::search
