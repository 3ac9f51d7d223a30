#include "sdk/model/pmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <deque>
#include <string>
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

// Runs a map's history the way snapshots do: the changes of commit d go to
// list d, which is freed once no map older than d is kept and then serves
// the next commit, whose copies take its blocks; the newest map and what is
// left go at the end.
template <class M>
class Line {
 public:
  explicit Line(M first) : newest(first) {}
  Line(const Line&) = delete;
  ~Line() {
    lists_.clear();
    open_.free();
    M::freeAll(newest);
  }
  // The token of the open commit, or no token (every change copies).
  edit token() const { return e_; }
  edit plain() { return edit{0, &open_}; }
  // Ends the open commit; oldest is the commit number of the oldest map
  // still in use (the one just ended: commits()).
  void commit(int oldest) {
    lists_.emplace_back(++commits_, std::move(open_));
    open_ = trie::retired{};
    while (!lists_.empty() && lists_.front().first <= oldest) {
      lists_.front().second.free();
      open_ = std::move(lists_.front().second);
      lists_.pop_front();
    }
    e_ = edit::fresh(&open_);
  }
  const trie::retired& open() const { return open_; }
  int commits() const { return commits_; }

  M newest;  // what ~Line frees: the test keeps it current

 private:
  trie::retired open_;
  edit e_ = edit::fresh(&open_);
  std::deque<std::pair<int, trie::retired>> lists_;
  int commits_ = 0;
};

TEST(Pmap, BitsSet) {
  for (uint32_t x : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0x55555555u, 0x0F0F00F0u, 12345u, 0xDEADBEEFu}) {
    EXPECT_EQ(trie::bitsSet(x), unsigned(std::popcount(x))) << x;
  }
  EXPECT_EQ(trie::index(0b101101u, 0b100000u), 3u);
}

TEST(Pmap, Empty) {
  Map m(realHash);
  Line<Map> line(m);
  EXPECT_EQ(m.get(1), nullptr);
  EXPECT_EQ(m.len(), 0);
  EXPECT_TRUE(keysOf(m).empty());
  Map d = m.del(line.plain(), 1);
  EXPECT_EQ(d.root(), nullptr);
  Map zero;  // the zero value: measured and walked only
  EXPECT_EQ(zero.len(), 0);
  EXPECT_TRUE(zero.all([](const uint64_t&, const Val&) { return true; }));
}

TEST(Pmap, SetReplaceDelete) {
  Line<Map> line{Map(realHash)};
  Val ten = v(10), eleven = v(11);
  Map m0 = line.newest.set(line.plain(), 1, ten);
  Map m1 = m0.set(line.plain(), 1, eleven);
  EXPECT_EQ(m1.len(), 1);
  EXPECT_EQ(**m1.get(1), 11);
  EXPECT_EQ(**m0.get(1), 10);  // the earlier value is untouched
  Map same = m1.del(line.plain(), 2);
  EXPECT_EQ(same.root(), m1.root());
  Map gone = m1.del(line.plain(), 1);
  EXPECT_EQ(gone.root(), nullptr);
  EXPECT_EQ(gone.len(), 0);
  line.newest = gone;
  // Changes move values as bytes: a replaced or removed value is held
  // once, by the retired list, until it is freed.
  EXPECT_EQ(ten.use_count(), 2);
  EXPECT_EQ(eleven.use_count(), 2);
  line.commit(line.commits() + 1);
  EXPECT_EQ(ten.use_count(), 1);
  EXPECT_EQ(eleven.use_count(), 1);
}

// Keys 0x100 and 0x200 share the full hash under this function.
uint64_t pairHash(const uint64_t& k) { return k == 0x200 ? 0x100 : k; }

// A freed list keeps the blocks it held, and the next commit's copies of
// the same nodes take them; values made by keptAlloc come back the same way.
TEST(Pmap, FreedListsServeTheNextCommit) {
  using Rec = std::shared_ptr<const int>;
  using Recs = pmap<uint64_t, Rec>;
  auto make = [](int x) { return std::allocate_shared<const int>(trie::keptAlloc<int>{}, x); };
  Line<Recs> line{Recs(realHash)};
  for (uint64_t k = 0; k < 2000; k++) line.newest = line.newest.set(line.token(), k, make(int(k)));
  line.commit(line.commits() + 1);
  std::set<const void*> replaced;
  for (int round = 1; round <= 3; round++) {
    for (uint64_t k = 0; k < 200; k++) {
      replaced.insert(line.newest.get(k)->get());
      trie::retired::use from(const_cast<trie::retired*>(&line.open()));
      line.newest = line.newest.set(line.token(), k, make(round * 10000 + int(k)));
    }
    size_t before = line.open().keptBytes();
    if (round > 1) {
      EXPECT_LT(before, size_t{200 * 64});  // the copies took what was kept
    }
    line.commit(line.commits() + 1);
    EXPECT_GT(line.open().keptBytes(), before) << round;
  }
  // The last round's values sit in blocks of values freed before.
  size_t reused = 0;
  for (uint64_t k = 0; k < 2000; k++) {
    const Rec* r = line.newest.get(k);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(**r, k < 200 ? 30000 + int(k) : int(k));
    if (k < 200 && replaced.count(r->get())) reused++;
  }
  EXPECT_GT(reused, 100u);
}

// Kept blocks go only to asks of their exact size: a size between two
// steps gets none.
TEST(Pmap, KeptBlocksFitExactly) {
  trie::retired list;
  void* block = ::operator new(16);
  list.keep(block, 16);
  EXPECT_EQ(list.take(20), nullptr);
  EXPECT_EQ(list.take(24), nullptr);
  EXPECT_EQ(list.take(16), block);
  EXPECT_EQ(list.keptBytes(), 0u);
  ::operator delete(block);
}

// An owned object lives until its list is freed, or goes at once when the
// list is forgotten (its change given up), unlike a value the maps reach.
TEST(Pmap, OwnedObjectsGoWithTheirList) {
  for (bool forget : {false, true}) {
    auto held = std::make_shared<int>(2);
    std::weak_ptr<int> watch = held;
    trie::retired list;
    list.own(held);
    new (&held) Val();
    EXPECT_FALSE(list.empty());
    EXPECT_FALSE(watch.expired());
    if (forget) {
      list.forget();
    } else {
      list.free();
    }
    EXPECT_TRUE(watch.expired()) << (forget ? "forget" : "free");
    EXPECT_TRUE(list.empty());
  }
}

TEST(Pmap, CollisionNodes) {
  Line<Map> line{Map(pairHash)};
  Map& m = line.newest;
  m = m.set(line.plain(), 0x100, v(1));
  ASSERT_EQ(m.root()->nleaves, 1u);
  m = m.set(line.plain(), 0x200, v(2));
  const auto* root = m.root();
  ASSERT_EQ(root->nleaves, 0u);
  ASSERT_EQ(root->nkids, 1u);
  ASSERT_TRUE(root->kids()[0]->collision);
  EXPECT_EQ(root->kids()[0]->leaves()[0].key(), 0x100u);
  EXPECT_EQ(root->kids()[0]->leaves()[1].key(), 0x200u);
  // A key sharing only the root slot joins the collision node.
  m = m.set(line.plain(), 0x300, v(3));
  EXPECT_EQ(m.root()->kids()[0]->nleaves, 3u);
  EXPECT_EQ(**m.get(0x300), 3);
  m = m.set(line.plain(), 0x300, v(4));
  EXPECT_EQ(**m.get(0x300), 4);
  EXPECT_EQ(m.len(), 3);
  m = m.del(line.plain(), 0x300);
  EXPECT_EQ(m.get(0x300), nullptr);
  Map both = m;
  Map a = m.del(line.plain(), 0x100);
  ASSERT_EQ(a.root()->nleaves, 1u);
  EXPECT_EQ(a.root()->nkids, 0u);
  EXPECT_EQ(a.root()->leaves()[0].key(), 0x200u);
  EXPECT_EQ(**both.get(0x100), 1);  // the map before stays whole
  m = a.set(line.plain(), 0x100, v(1)).del(line.plain(), 0x200);
  ASSERT_EQ(m.root()->nleaves, 1u);
  EXPECT_EQ(m.root()->leaves()[0].key(), 0x100u);
}

TEST(Pmap, TopBitChainCollapses) {
  uint64_t k1 = 5, k2 = 5 | (uint64_t{1} << 63);
  Line<Map> line{Map(identityHash)};
  Map m = line.newest.set(line.plain(), k1, v(1)).set(line.plain(), k2, v(2));
  int depth = 0;
  const Map::Node* n = m.root();
  while (n->nkids == 1 && n->nleaves == 0) {
    n = n->kids()[0];
    depth++;
  }
  EXPECT_EQ(depth, 12);  // parted at level 12
  EXPECT_EQ(n->nleaves, 2u);
  EXPECT_FALSE(n->collision);
  Map d = m.del(line.plain(), k2);
  line.newest = d;
  EXPECT_EQ(d.root()->nkids, 0u);
  ASSERT_EQ(d.root()->nleaves, 1u);
  EXPECT_EQ(d.root()->leaves()[0].key(), k1);
  EXPECT_EQ(**d.get(k1), 1);
}

TEST(Pmap, EditTokens) {
  Line<Map> line{Map(realHash)};
  Map base = line.newest;
  for (uint64_t k = 0; k < 200; k++) base = base.set(line.plain(), k, v(int(k)));
  line.commit(0);
  edit e = line.token();
  Map a = base.set(e, 1000, v(1));
  Map b = a.set(e, 1001, v(2)).set(e, 1001, v(5));
  Map b2 = b.set(e, 1001, v(2));
  EXPECT_EQ(b2.root(), b.root());  // a value replaced in place under one token
  EXPECT_EQ(**b.get(1001), 2);
  EXPECT_EQ(base.get(1000), nullptr);
  line.commit(1);
  Map c = b.set(line.token(), 1002, v(3));
  EXPECT_NE(c.root(), b.root());  // another token copies
  EXPECT_EQ(b.get(1002), nullptr);
  Map d = c.set(line.plain(), 1003, v(4));
  EXPECT_NE(d.root(), c.root());  // no token copies too
  EXPECT_EQ(c.get(1003), nullptr);
  EXPECT_EQ(**d.get(1002), 3);
  line.newest = d;
}

TEST(Pmap, WalkStopsAndRepeats) {
  Line<Map> line{Map(realHash)};
  Map& m = line.newest;
  for (uint64_t k = 0; k < 100; k++) m = m.set(line.token(), k, v(0));
  int n = 0;
  EXPECT_FALSE(m.all([&](const uint64_t&, const Val&) { return ++n < 7; }));
  EXPECT_EQ(n, 7);
  EXPECT_EQ(keysOf(m), keysOf(m));
}

TEST(Pmap, AppendChanged) {
  Line<Map> line{Map(realHash)};
  Map a = line.newest;
  for (uint64_t k = 0; k < 300; k++) a = a.set(line.token(), k, v(int(k)));
  line.commit(0);
  std::vector<uint64_t> out{999};
  Map::appendChanged(out, a, a);
  EXPECT_EQ(out, std::vector<uint64_t>{999});
  Val same = *a.get(7);
  edit e = line.token();
  Map b = a.del(e, 3).set(e, 500, v(1)).set(e, 4, v(2)).set(e, 7, same);
  line.newest = b;
  Map::appendChanged(out, a, b);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], 999u);
  std::vector<uint64_t> got(out.begin() + 1, out.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<uint64_t>{3, 4, 500}));
}

// Keys that hold a std::string go from node to node as copies, not bytes.
struct TextKey {
  std::string s;
  bool operator==(const TextKey&) const = default;
};
static_assert(Map::Node::kBytes && !pmap<TextKey, Val>::Node::kBytes);

template <class Key>
Key keyOf(uint64_t k) {
  if constexpr (std::is_same_v<Key, TextKey>) {
    // Long enough to live outside the string itself.
    return TextKey{"key number " + std::to_string(k) + " of the differential test"};
  } else {
    return k;
  }
}

// Random operations against std::unordered_map, committed under fresh
// tokens, with appendChanged checked against a naive difference, old
// published maps checked to stay as they were while retired lists are freed
// behind them, and every value destroyed exactly once at the end.
template <class Key>
void differential(uint64_t (*hash)(const uint64_t&), uint32_t seed, int ops, uint64_t keySpace) {
  using M = pmap<Key, Val>;
  struct hashOf {
    static uint64_t (*&fn())(const uint64_t&) {
      static uint64_t (*f)(const uint64_t&) = nullptr;
      return f;
    }
  };
  hashOf::fn() = hash;
  typename M::HashFn keyHash;
  if constexpr (std::is_same_v<Key, TextKey>) {
    keyHash = [](const TextKey& k) { return hashOf::fn()(std::stoull(k.s.substr(11))); };
  } else {
    keyHash = [](const uint64_t& k) { return hashOf::fn()(k); };
  }
  std::mt19937_64 rng(seed);
  using Ref = std::unordered_map<uint64_t, Val>;
  std::vector<std::weak_ptr<int>> made;
  Ref ref, publishedRef, keptRef;
  {
    Line<M> line{M(keyHash)};
    M& cur = line.newest;
    M published = cur;
    M kept = cur;  // an older published map, checked later
    int keptAt = 0;  // the commit that made kept
    auto checkWhole = [](const M& m, const Ref& r) {
      ASSERT_EQ(m.len(), static_cast<int64_t>(r.size()));
      int64_t seen = 0;
      m.all([&](const Key& k, const Val& val) {
        uint64_t n;
        if constexpr (std::is_same_v<Key, TextKey>) {
          n = std::stoull(k.s.substr(11));
        } else {
          n = k;
        }
        auto it = r.find(n);
        EXPECT_TRUE(it != r.end() && it->second == val) << n;
        seen++;
        return true;
      });
      ASSERT_EQ(seen, m.len());
    };
    for (int i = 0; i < ops; i++) {
      uint64_t k = rng() % keySpace;
      unsigned op = rng() % 16;
      edit use = (op == 15) ? line.plain() : line.token();
      // Every other write of a held key goes through replace.
      bool replace = i % 2 == 0 && ref.count(k) != 0;
      if (op < 8) {
        Val val = v(i);
        made.push_back(val);
        cur = replace ? cur.replace(use, keyOf<Key>(k), val) : cur.set(use, keyOf<Key>(k), val);
        ref[k] = val;
      } else if (op < 13) {
        cur = cur.del(use, keyOf<Key>(k));
        ref.erase(k);
      } else if (auto it = ref.find(k); it != ref.end()) {
        // The same object again.
        cur = replace ? cur.replace(use, keyOf<Key>(k), it->second) : cur.set(use, keyOf<Key>(k), it->second);
      }
      ASSERT_EQ(cur.len(), static_cast<int64_t>(ref.size())) << "step " << i;
      const Val* got = cur.get(keyOf<Key>(k));
      auto it = ref.find(k);
      ASSERT_EQ(got != nullptr, it != ref.end()) << "step " << i;
      if (got) {
        ASSERT_EQ(*got, it->second);
      }

      if (rng() % 200 == 0) {  // commit: publish and take a fresh token
        checkWhole(cur, ref);
        std::vector<Key> changedKeys;
        M::appendChanged(changedKeys, published, cur);
        std::vector<uint64_t> changed;
        for (const Key& ck : changedKeys) {
          if constexpr (std::is_same_v<Key, TextKey>) {
            changed.push_back(std::stoull(ck.s.substr(11)));
          } else {
            changed.push_back(ck);
          }
        }
        std::vector<uint64_t> naive;
        for (uint64_t key = 0; key < keySpace; key++) {
          auto a = publishedRef.find(key);
          auto b = ref.find(key);
          bool inA = a != publishedRef.end(), inB = b != ref.end();
          if (inA != inB || (inA && a->second != b->second)) naive.push_back(key);
        }
        std::sort(changed.begin(), changed.end());
        ASSERT_EQ(changed, naive) << "commit " << line.commits();
        published = cur;
        publishedRef = ref;
        if ((line.commits() + 1) % 25 == 0) {
          checkWhole(kept, keptRef);
          kept = published;
          keptRef = publishedRef;
          keptAt = line.commits() + 1;
        }
        line.commit(keptAt);
      }
    }
    checkWhole(cur, ref);
    checkWhole(kept, keptRef);
    published = kept = M();
  }
  publishedRef.clear();
  keptRef.clear();
  for (auto& [k, val] : ref) EXPECT_EQ(val.use_count(), 1) << k;
  ref.clear();
  size_t alive = 0;
  for (const auto& w : made) alive += !w.expired();
  EXPECT_EQ(alive, 0u);
}

// Maps held inside maps, changed as the snapshot's index sets are: the inner
// value is copied out (its root then has two holders), changed under the
// commit's token and stored back. Published versions must not move.
TEST(Pmap, NestedMapsUnderTokens) {
  using Set = pmap<uint64_t, Empty>;
  using Index = pmap<uint64_t, Set>;
  using Want = std::map<uint64_t, std::set<uint64_t>>;
  std::mt19937_64 rng(7);
  Line<Index> line{Index(realHash)};
  Index& cur = line.newest;
  Want want;
  Index kept = cur;
  Want keptWant;
  int keptAt = 0;
  auto check = [](const Index& m, const Want& w) {
    ASSERT_EQ(m.len(), int64_t(w.size()));
    for (const auto& [k, members] : w) {
      const Set* got = m.get(k);
      ASSERT_NE(got, nullptr) << k;
      ASSERT_EQ(got->len(), int64_t(members.size())) << k;
      for (uint64_t x : members) ASSERT_NE(got->get(x), nullptr) << k << " " << x;
    }
  };
  for (int i = 0; i < 20000; i++) {
    edit e = line.token();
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
        keptAt = line.commits() + 1;
      }
      line.commit(keptAt);
    }
  }
  check(cur, want);
  check(kept, keptWant);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(VANTREL_TSAN)
constexpr int kOps = 15000;
#else
constexpr int kOps = 250000;
#endif

// A million operations in all (fewer under sanitizers).
TEST(Pmap, DifferentialRealHash) {
  differential<uint64_t>(realHash, 1, kOps * 6 / 5, 3000);
  differential<uint64_t>(realHash, 2, kOps * 3 / 5, 200);
}
TEST(Pmap, DifferentialCollisions) { differential<uint64_t>(collideHash, 3, kOps * 6 / 5, 400); }
TEST(Pmap, DifferentialTopBits) { differential<uint64_t>(topHash, 4, kOps, 6000); }
// Keys copied from node to node: each node owns its copies.
TEST(Pmap, DifferentialCopiedKeys) {
  differential<TextKey>(realHash, 5, kOps / 2, 3000);
  differential<TextKey>(collideHash, 6, kOps / 4, 400);
}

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
