#include "sdk/model/attrmap.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::model {
namespace {

using Plain = std::map<std::string, double, std::less<>>;

void expectSame(const AttrMap& got, const Plain& want, int step) {
  ASSERT_EQ(got.size(), want.size()) << "step " << step;
  auto w = want.begin();
  for (const auto& [k, v] : got) {
    EXPECT_EQ(std::string_view(k), w->first) << "step " << step;
    EXPECT_EQ(v.Num(), w->second) << "step " << step << " key " << w->first;
    ++w;
  }
}

// Keys of every length class: inline, at the inline limit, just past it, long.
std::string keyOf(int i) {
  static const std::vector<std::string> keys = {
      "a", "cpu", "mem", "os", "up", "boot", "fourteen-bytes", "fifteen-bytes..", "a-rather-longer-attribute-key",
      "label.app", "label.tier", "z", "", "mounts", "swap_total", "label.com.example.version"};
  return keys[size_t(i) % keys.size()];
}

// Random edits, applied to an AttrMap and to a std::map side by side, with
// copies taken and changed between them: every map stays equal to its twin.
TEST(AttrMap, DoesWhatAStdMapDoesThroughEditsAndCopies) {
  std::mt19937 rng(7);
  std::vector<AttrMap> maps(4);
  std::vector<Plain> twins(4);
  for (int step = 0; step < 20000; step++) {
    size_t m = rng() % maps.size();
    AttrMap& a = maps[m];
    Plain& p = twins[m];
    std::string k = keyOf(int(rng() % 16));
    double v = double(rng() % 1000);
    switch (rng() % 10) {
      case 0:
        a[k] = Number(v);
        p[k] = v;
        break;
      case 1: {
        bool fresh = a.emplace(k, Number(v)).second;
        EXPECT_EQ(fresh, p.emplace(k, v).second);
        break;
      }
      case 2: {
        bool fresh = a.insert_or_assign(k, Number(v)).second;
        EXPECT_EQ(fresh, p.insert_or_assign(k, v).second);
        break;
      }
      case 3:
        EXPECT_EQ(a.erase(k), p.erase(k));
        break;
      case 4: {
        // A write through a found entry.
        auto it = a.find(k);
        ASSERT_EQ(it == a.end(), !p.contains(k));
        if (it != a.end()) {
          it->second = Number(v);
          p[k] = v;
        }
        break;
      }
      case 5: {
        // A copy, then a write through an entry the copy's source handed out
        // before: only the source changes.
        size_t to = rng() % maps.size();
        if (to == m) break;
        Value* at = a.empty() ? nullptr : &a.begin()->second;
        maps[to] = a;
        twins[to] = p;
        if (at) {
          *at = Number(-v);
          p.begin()->second = -v;
        }
        break;
      }
      case 6: {
        size_t to = rng() % maps.size();
        if (to == m) break;
        a.seal();
        maps[to] = a;
        twins[to] = p;
        break;
      }
      case 7: {
        // An erasure of up to two entries from a key on.
        auto pf = p.lower_bound(k), pu = pf;
        for (int j = 0; j < 2 && pu != p.end(); j++) ++pu;
        ptrdiff_t n = std::distance(pf, pu);
        p.erase(pf, pu);
        auto from = a.lower_bound(k);
        a.erase(from, from + n);
        break;
      }
      case 8:
        if (rng() % 20 == 0) {
          a.clear();
          p.clear();
        }
        break;
      default:
        EXPECT_EQ(a.contains(k), p.contains(k));
        EXPECT_EQ(a.count(k), p.count(k));
        if (p.contains(k)) {
          EXPECT_EQ(std::as_const(a).at(k).Num(), p.at(k));
        }
        break;
    }
    for (size_t i = 0; i < maps.size(); i++) expectSame(maps[i], twins[i], step);
    if (HasFailure()) return;
  }
}

TEST(AttrMap, BuildsFromAListSortedKeepingTheFirstOfAKeyGivenTwice) {
  AttrMap a{{"os", String("linux")}, {"cpu", Number(1)}, {"os", String("bsd")}, {"a-rather-longer-key", Bool(true)}};
  std::vector<std::string> keys;
  for (const auto& [k, v] : a) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a-rather-longer-key", "cpu", "os"}));
  EXPECT_EQ(a.at("os").Str(), "linux");
  Plain from{{"b", 2}, {"a", 1}};
  std::map<std::string, Value> values;
  for (const auto& [k, v] : from) values.emplace(k, Number(v));
  AttrMap b(values.begin(), values.end());
  EXPECT_EQ(b.begin()->first, "a");
  EXPECT_THROW((void)std::as_const(b).at("c"), std::out_of_range);
  EXPECT_THROW((void)b.at("c"), std::out_of_range);
}

TEST(AttrMap, CopiesShareTheEntriesUntilOneChanges) {
  AttrMap a{{"cpu", Number(1)}, {"mem", Number(2)}};
  const AttrMap b = a;
  EXPECT_EQ(std::as_const(a).begin(), b.begin());  // one block
  a["cpu"] = Number(3);
  EXPECT_NE(std::as_const(a).begin(), b.begin());
  EXPECT_EQ(b.at("cpu").Num(), 1);
  EXPECT_EQ(a.at("cpu").Num(), 3);
  // Entries handed out for writing are the map's own: a copy takes its own
  // until the map is sealed.
  const AttrMap c = a;
  EXPECT_NE(std::as_const(a).begin(), c.begin());
  a.seal();
  const AttrMap d = a;
  EXPECT_EQ(std::as_const(a).begin(), d.begin());
  EXPECT_TRUE(a == d);
  EXPECT_FALSE(a == b);
  AttrMap e = d;
  EXPECT_EQ(erase_if(e, [](const auto& kv) { return kv.first == "cpu"; }), 1u);
  EXPECT_FALSE(e.contains("cpu"));
  EXPECT_TRUE(d.contains("cpu"));
  EXPECT_EQ(e.size(), 1u);
}

// Copies of one block taken, changed and dropped on several threads at once
// while the first map lets go of it: each thread sees its own changes only.
TEST(AttrMap, CopiesOnManyThreadsShareOneBlockSafely) {
  auto shared = std::make_unique<AttrMap>(
      AttrMap{{"cpu", Number(1)}, {"a-key-longer-than-fourteen", String("x")}, {"os", String("linux")}});
  std::vector<AttrMap> seeds(4, *shared);
  shared.reset();
  std::vector<std::thread> threads;
  std::vector<int> wrong(seeds.size());
  for (size_t t = 0; t < seeds.size(); t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        AttrMap mine = seeds[t];
        mine["cpu"] = Number(double(t));
        mine.seal();
        AttrMap again = mine;
        if (again.at("cpu").Num() != double(t) || seeds[t].at("cpu").Num() != 1 ||
            again.at("a-key-longer-than-fourteen").Str() != "x") {
          wrong[t]++;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(seeds.size(), 0));
}

TEST(AttrKey, KeepsTextOfEveryLengthAndReadsAsAString) {
  for (std::string s : {std::string(), std::string("a"), std::string(14, 'x'), std::string(15, 'y'),
                        std::string(200, 'z')}) {
    AttrKey k(s);
    EXPECT_EQ(k.view(), s);
    EXPECT_EQ(std::string(k.c_str()), s);  // ends with a zero byte
    AttrKey copy = k;
    AttrKey moved = std::move(copy);
    EXPECT_EQ(moved, s);
    k = AttrKey("other");
    EXPECT_EQ(moved.view(), s);
  }
  AttrKey k("label.app");
  std::string line = k + ": " + "web";
  EXPECT_EQ(line, "label.app: web");
  EXPECT_TRUE(k.starts_with("label."));
  EXPECT_TRUE(k < "label.b" && "label" < k);
}

}  // namespace
}  // namespace vantrel::model
