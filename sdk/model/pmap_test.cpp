#include "sdk/model/pmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include "sdk/model/keyhash.h"

namespace vantrel::model {
namespace {

using Val = std::shared_ptr<int>;
using Map = pmap<uint64_t, Val>;

uint64_t mix(uint64_t k) { return hashText(std::string_view(reinterpret_cast<const char*>(&k), sizeof k)); }
uint64_t realHash(const uint64_t& k) { return mix(k); }
// Few distinct hashes: most keys share a full hash with others.
uint64_t collideHash(const uint64_t& k) { return mix(k % 7); }
// Hashes that differ only in their top 12 bits.
uint64_t topHash(const uint64_t& k) { return mix(k) << 52; }
// Keys chosen by the test: the hash is the key itself.
uint64_t identityHash(const uint64_t& k) { return k; }

Val v(int x) { return std::make_shared<int>(x); }

std::vector<uint64_t> keysOf(const Map& m) {
  std::vector<uint64_t> out;
  m.all([&](const uint64_t& k, const Val&) {
    out.push_back(k);
    return true;
  });
  return out;
}

TEST(Pmap, Empty) {
  Map m(realHash);
  EXPECT_EQ(m.get(1), nullptr);
  EXPECT_EQ(m.len(), 0);
  EXPECT_TRUE(keysOf(m).empty());
  Map d = m.del(edit{}, 1);
  EXPECT_EQ(d.root(), nullptr);
  Map zero;  // the zero value: measured and walked only
  EXPECT_EQ(zero.len(), 0);
  EXPECT_TRUE(zero.all([](const uint64_t&, const Val&) { return true; }));
}

TEST(Pmap, SetReplaceDelete) {
  Map m0 = Map(realHash).set(edit{}, 1, v(10));
  Map m1 = m0.set(edit{}, 1, v(11));
  EXPECT_EQ(m1.len(), 1);
  EXPECT_EQ(**m1.get(1), 11);
  EXPECT_EQ(**m0.get(1), 10);  // the earlier value is untouched
  Map same = m1.del(edit{}, 2);
  EXPECT_EQ(same.root(), m1.root());
  Map gone = m1.del(edit{}, 1);
  EXPECT_EQ(gone.root(), nullptr);
  EXPECT_EQ(gone.len(), 0);
}

TEST(Pmap, CollisionNodes) {
  // Keys 0x100 and 0x200 share the full hash under this function.
  auto h = +[](const uint64_t& k) -> uint64_t { return k == 0x200 ? 0x100 : k; };
  Map m = Map(h).set(edit{}, 0x100, v(1));
  ASSERT_EQ(m.root()->nleaves, 1u);
  m = m.set(edit{}, 0x200, v(2));
  const auto* root = m.root();
  ASSERT_EQ(root->nleaves, 0u);
  ASSERT_EQ(root->nkids, 1u);
  ASSERT_TRUE(root->kids()[0]->collision);
  EXPECT_EQ(root->kids()[0]->leaves()[0].key, 0x100u);
  EXPECT_EQ(root->kids()[0]->leaves()[1].key, 0x200u);
  // A key sharing only the root slot joins the collision node.
  m = m.set(edit{}, 0x300, v(3));
  EXPECT_EQ(m.root()->kids()[0]->nleaves, 3u);
  EXPECT_EQ(**m.get(0x300), 3);
  m = m.set(edit{}, 0x300, v(4));
  EXPECT_EQ(**m.get(0x300), 4);
  EXPECT_EQ(m.len(), 3);
  m = m.del(edit{}, 0x300);
  EXPECT_EQ(m.get(0x300), nullptr);
  Map a = m.del(edit{}, 0x100);
  ASSERT_EQ(a.root()->nleaves, 1u);
  EXPECT_EQ(a.root()->nkids, 0u);
  EXPECT_EQ(a.root()->leaves()[0].key, 0x200u);
  Map b = m.del(edit{}, 0x200);
  ASSERT_EQ(b.root()->nleaves, 1u);
  EXPECT_EQ(b.root()->leaves()[0].key, 0x100u);
}

TEST(Pmap, TopBitChainCollapses) {
  uint64_t k1 = 5, k2 = 5 | (uint64_t{1} << 63);
  Map m = Map(identityHash).set(edit{}, k1, v(1)).set(edit{}, k2, v(2));
  int depth = 0;
  const Map::Node* n = m.root();
  while (n->nkids == 1 && n->nleaves == 0) {
    n = n->kids()[0];
    depth++;
  }
  EXPECT_EQ(depth, 12);  // parted at level 12
  EXPECT_EQ(n->nleaves, 2u);
  EXPECT_FALSE(n->collision);
  Map d = m.del(edit{}, k2);
  EXPECT_EQ(d.root()->nkids, 0u);
  ASSERT_EQ(d.root()->nleaves, 1u);
  EXPECT_EQ(d.root()->leaves()[0].key, k1);
  EXPECT_EQ(**d.get(k1), 1);
}

TEST(Pmap, EditTokens) {
  Map base(realHash);
  for (uint64_t k = 0; k < 200; k++) base = base.set(edit{}, k, v(int(k)));
  edit e = edit::fresh();
  Map a = base.set(e, 1000, v(1));
  Map b = a.set(e, 1001, v(2)).set(e, 1001, v(5));
  Map b2 = b.set(e, 1001, v(2));
  EXPECT_EQ(b2.root(), b.root());  // a value replaced in place under one token
  EXPECT_EQ(**b.get(1001), 2);
  EXPECT_EQ(base.get(1000), nullptr);
  edit other = edit::fresh();
  Map c = b.set(other, 1002, v(3));
  EXPECT_NE(c.root(), b.root());
  EXPECT_EQ(b.get(1002), nullptr);
  Map d = b.set(edit{}, 1003, v(4));
  EXPECT_NE(d.root(), b.root());
  EXPECT_EQ(b.get(1003), nullptr);
}

TEST(Pmap, WalkStopsAndRepeats) {
  Map m(realHash);
  for (uint64_t k = 0; k < 100; k++) m = m.set(edit{}, k, v(0));
  int n = 0;
  EXPECT_FALSE(m.all([&](const uint64_t&, const Val&) { return ++n < 7; }));
  EXPECT_EQ(n, 7);
  EXPECT_EQ(keysOf(m), keysOf(m));
}

TEST(Pmap, AppendChanged) {
  Map a(realHash);
  for (uint64_t k = 0; k < 300; k++) a = a.set(edit{}, k, v(int(k)));
  std::vector<uint64_t> out{999};
  Map::appendChanged(out, a, a);
  EXPECT_EQ(out, std::vector<uint64_t>{999});
  Val same = *a.get(7);
  Map b = a.del(edit{}, 3).set(edit{}, 500, v(1)).set(edit{}, 4, v(2)).set(edit{}, 7, same);
  Map::appendChanged(out, a, b);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], 999u);
  std::vector<uint64_t> got(out.begin() + 1, out.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<uint64_t>{3, 4, 500}));
}

// Random operations against std::unordered_map, committed under fresh
// tokens, with appendChanged checked against a naive difference and old
// published maps checked to stay as they were.
void differential(Map::HashFn hash, uint32_t seed, int ops, uint64_t keySpace) {
  std::mt19937_64 rng(seed);
  using Ref = std::unordered_map<uint64_t, Val>;
  Map cur(hash);
  Ref ref;
  Map published = cur;
  Ref publishedRef;
  Map kept = cur;  // an older published map, checked later
  Ref keptRef;
  edit e = edit::fresh();
  int commits = 0;
  auto checkWhole = [](const Map& m, const Ref& r) {
    ASSERT_EQ(m.len(), static_cast<int64_t>(r.size()));
    int64_t seen = 0;
    m.all([&](const uint64_t& k, const Val& val) {
      auto it = r.find(k);
      EXPECT_TRUE(it != r.end() && it->second == val) << k;
      seen++;
      return true;
    });
    ASSERT_EQ(seen, m.len());
  };
  for (int i = 0; i < ops; i++) {
    uint64_t k = rng() % keySpace;
    unsigned op = rng() % 16;
    edit use = (op == 15) ? edit{} : e;
    if (op < 8) {
      Val val = v(i);
      cur = cur.set(use, k, val);
      ref[k] = val;
    } else if (op < 13) {
      cur = cur.del(use, k);
      ref.erase(k);
    } else if (auto it = ref.find(k); it != ref.end()) {
      cur = cur.set(use, k, it->second);  // same object again
    }
    ASSERT_EQ(cur.len(), static_cast<int64_t>(ref.size())) << "step " << i;
    const Val* got = cur.get(k);
    auto it = ref.find(k);
    ASSERT_EQ(got != nullptr, it != ref.end()) << "step " << i;
    if (got) {
      ASSERT_EQ(*got, it->second);
    }

    if (rng() % 200 == 0) {  // commit: publish and take a fresh token
      checkWhole(cur, ref);
      std::vector<uint64_t> changed;
      Map::appendChanged(changed, published, cur);
      std::vector<uint64_t> naive;
      for (uint64_t key = 0; key < keySpace; key++) {
        auto a = publishedRef.find(key);
        auto b = ref.find(key);
        bool inA = a != publishedRef.end(), inB = b != ref.end();
        if (inA != inB || (inA && a->second != b->second)) naive.push_back(key);
      }
      std::sort(changed.begin(), changed.end());
      ASSERT_EQ(changed, naive) << "commit " << commits;
      published = cur;
      publishedRef = ref;
      e = edit::fresh();
      if (++commits % 25 == 0) {
        checkWhole(kept, keptRef);
        kept = published;
        keptRef = publishedRef;
      }
    }
  }
  checkWhole(cur, ref);
  checkWhole(kept, keptRef);
}

// Maps held inside maps, changed as the snapshot's index sets are: the inner
// value is copied out (its root then has two holders), changed under the
// commit's token and stored back. Published versions must not move.
TEST(Pmap, NestedMapsUnderTokens) {
  using Set = pmap<uint64_t, Empty>;
  using Index = pmap<uint64_t, Set>;
  using Want = std::map<uint64_t, std::set<uint64_t>>;
  std::mt19937_64 rng(7);
  Index cur(realHash);
  Want want;
  Index kept = cur;
  Want keptWant;
  auto check = [](const Index& m, const Want& w) {
    ASSERT_EQ(m.len(), int64_t(w.size()));
    for (const auto& [k, members] : w) {
      const Set* got = m.get(k);
      ASSERT_NE(got, nullptr) << k;
      ASSERT_EQ(got->len(), int64_t(members.size())) << k;
      for (uint64_t x : members) ASSERT_NE(got->get(x), nullptr) << k << " " << x;
    }
  };
  edit e = edit::fresh();
  for (int i = 0; i < 20000; i++) {
    uint64_t k = rng() % 5, x = rng() % 300;
    bool add = rng() % 3 != 0;
    const Set* found = cur.get(k);
    Set inner = found ? *found : Set(realHash);
    inner = add ? inner.set(e, x, Empty{}) : inner.del(e, x);
    cur = inner.len() > 0 ? cur.set(e, k, std::move(inner)) : cur.del(e, k);
    if (add) {
      want[k].insert(x);
    } else if (auto w = want.find(k); w != want.end()) {
      w->second.erase(x);
      if (w->second.empty()) want.erase(w);
    }
    if (rng() % 100 == 0) {
      check(cur, want);
      check(kept, keptWant);
      if (rng() % 4 == 0) {
        kept = cur;
        keptWant = want;
      }
      e = edit::fresh();
    }
  }
  check(cur, want);
  check(kept, keptWant);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kOps = 15000;
#else
constexpr int kOps = 250000;
#endif

// A million operations in all (fewer under sanitizers).
TEST(Pmap, DifferentialRealHash) {
  differential(realHash, 1, kOps * 6 / 5, 3000);
  differential(realHash, 2, kOps * 3 / 5, 200);
}
TEST(Pmap, DifferentialCollisions) { differential(collideHash, 3, kOps * 6 / 5, 400); }
TEST(Pmap, DifferentialTopBits) { differential(topHash, 4, kOps, 6000); }

}  // namespace
}  // namespace vantrel::model

namespace vantrel::model {
namespace {

TEST(KeyHash, EdgeKeyFieldsStayApart) {
  EXPECT_NE(hashEdgeKey({"a", "bc", "r"}), hashEdgeKey({"ab", "c", "r"}));
  EXPECT_NE(hashEdgeKey({"a", "b", "r"}), hashEdgeKey({"b", "a", "r"}));
  EXPECT_EQ(hashEdgeKey({"a", "b", "r"}), hashEdgeKey({"a", "b", "r"}));
  EXPECT_EQ(hashRef("p/host/x"), hashKind("p/host/x"));  // the same bytes hash alike
}

}  // namespace
}  // namespace vantrel::model
