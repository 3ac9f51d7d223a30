#pragma once
// Persistent hash map: a compressed hash array mapped trie whose nodes keep
// leaves and children in two exact-size arrays under two bitmaps. A published
// map is frozen; a change yields a new map sharing every untouched node.
//
// Lifetimes: nodes carry an atomic intrusive reference count; a map value
// holds its root, a node its children, and a node is freed by whichever
// thread drops the last reference. A node is one block: its header, its
// child pointers and its leaves, so a walk meets one block per level. Nodes made under an edit token may be
// changed in place by later calls under the same token; tokens are unique
// serials, so a token of a finished commit never matches a later one.
//
// Rules for writers: never change a published map under a token that owns
// any of its nodes (take a fresh token per commit and drop it once the
// result is published); under one token use only the newest map value.
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantrel::model {

// An edit token: a process-wide unique serial; 0 is no token.
struct edit {
  uint64_t id = 0;
  static edit fresh() {
    static std::atomic<uint64_t> next{1};
    return edit{next.fetch_add(1, std::memory_order_relaxed)};
  }
};

// The value of a set: nothing.
struct Empty {
  bool operator==(const Empty&) const = default;
};

namespace trie {

template <class K, class V>
struct Leaf {
  K key;
  [[no_unique_address]] V val;  // takes no room in a set
};

inline uint32_t slotBit(uint64_t hash, unsigned shift) {
  return shift < 64 ? uint32_t{1} << ((hash >> shift) & 31) : 1u;
}
inline unsigned index(uint32_t bitmap, uint32_t bit) { return std::popcount(bitmap & (bit - 1)); }

// "The very same object": pointer identity for pointers, equality of small
// values otherwise (sets, inner maps by root).
template <class V>
bool sameObject(const V& a, const V& b) {
  if constexpr (requires { a.get(); }) {
    return a.get() == b.get();
  } else {
    return a == b;
  }
}

template <class K, class V>
struct Node {
  using L = Leaf<K, V>;
  static_assert(alignof(L) <= alignof(std::max_align_t));

  mutable std::atomic<uint32_t> refs{1};
  bool collision = false;
  uint32_t datamap = 0;
  uint32_t nodemap = 0;
  uint32_t nleaves = 0;
  uint32_t nkids = 0;
  uint64_t owner = 0;  // edit token id; 0: never in place
  // The block goes on with nkids child pointers, then nleaves leaves.

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  static size_t leafOffset(uint32_t nk) {
    size_t at = sizeof(Node) + nk * sizeof(Node*);
    return (at + alignof(L) - 1) / alignof(L) * alignof(L);
  }
  Node** kids() { return reinterpret_cast<Node**>(reinterpret_cast<char*>(this) + sizeof(Node)); }
  Node* const* kids() const {
    return reinterpret_cast<Node* const*>(reinterpret_cast<const char*>(this) + sizeof(Node));
  }
  L* leaves() { return std::launder(reinterpret_cast<L*>(reinterpret_cast<char*>(this) + leafOffset(nkids))); }
  const L* leaves() const {
    return std::launder(reinterpret_cast<const L*>(reinterpret_cast<const char*>(this) + leafOffset(nkids)));
  }

  // One block for nl leaves and nk children, owned by e; the caller fills
  // both (leaves by placement new).
  static Node* alloc(uint32_t nl, uint32_t nk, uint64_t e) {
    void* p = ::operator new(leafOffset(nk) + nl * sizeof(L));
    Node* n = new (p) Node;
    n->nleaves = nl;
    n->nkids = nk;
    n->owner = e;
    return n;
  }

  static void ref(const Node* n) {
    if (n) n->refs.fetch_add(1, std::memory_order_relaxed);
  }
  static void unref(const Node* n) {
    if (n && n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(const_cast<Node*>(n));
  }

  static void prefetchLeaf(const L& l) {
    if constexpr (requires { l.key.prefetch(); }) l.key.prefetch();
    // With make_shared the counts sit just before the object.
    if constexpr (requires { l.val.get(); }) {
      if (const auto* p = l.val.get()) __builtin_prefetch(reinterpret_cast<const char*>(p) - 16, 1);
    }
  }

  // The counts live in other blocks: ask for them all before the first
  // locked increment waits on one.
  static void prefetchCounts(const Node* n) {
    Node* const* k = n->kids();
    for (uint32_t i = 0; i < n->nkids; i++) __builtin_prefetch(k[i], 1);
    const L* lf = n->leaves();
    for (uint32_t i = 0; i < n->nleaves; i++) prefetchLeaf(lf[i]);
  }

  bool soleLeaf() const { return nleaves == 1 && nkids == 0; }

  // A copy owned by e, of the same shape.
  static Node* copyOf(const Node* n, uint64_t e) {
    Node* c = alloc(n->nleaves, n->nkids, e);
    c->collision = n->collision;
    c->datamap = n->datamap;
    c->nodemap = n->nodemap;
    Node* const* from = n->kids();
    Node** to = c->kids();
    const L* lf = n->leaves();
    prefetchCounts(n);
    for (uint32_t i = 0; i < n->nkids; i++) {
      ref(from[i]);
      to[i] = from[i];
    }
    L* lt = c->leaves();
    for (uint32_t i = 0; i < n->nleaves; i++) new (&lt[i]) L(lf[i]);
    return c;
  }

  // A node owned by e like n under new bitmaps, without leaf dropLeaf and
  // kid dropKid (old indexes; -1: none), with *addLeaf and addKid (a
  // reference handed over) at addLeafAt and addKidAt of the new arrays
  // (null: none). When n is e's and nobody else holds it, its contents move
  // over and n is left empty for its holder to drop; else they are copied
  // and n is untouched. The new node's one reference goes to the caller.
  static Node* reshape(const Node* src, uint64_t e, uint32_t datamap, uint32_t nodemap, int dropLeaf, L* addLeaf,
                       uint32_t addLeafAt, int dropKid, Node* addKid, uint32_t addKidAt) {
    Node* n = const_cast<Node*>(src);
    bool steal = e != 0 && n->owner == e && n->refs.load(std::memory_order_acquire) == 1;
    uint32_t nl = n->nleaves - (dropLeaf >= 0 ? 1 : 0) + (addLeaf ? 1 : 0);
    uint32_t nk = n->nkids - (dropKid >= 0 ? 1 : 0) + (addKid ? 1 : 0);
    Node* c = alloc(nl, nk, e);
    c->collision = n->collision;
    c->datamap = datamap;
    c->nodemap = nodemap;
    Node** kf = n->kids();
    Node** kt = c->kids();
    uint32_t w = 0;
    for (uint32_t i = 0;; i++) {
      if (addKid && w == addKidAt) kt[w++] = addKid;
      if (i == n->nkids) break;
      if (int(i) == dropKid) {
        if (steal) unref(kf[i]);
        continue;
      }
      if (!steal) ref(kf[i]);
      kt[w++] = kf[i];
    }
    L* lf = n->leaves();
    L* lt = c->leaves();
    w = 0;
    for (uint32_t i = 0;; i++) {
      if (addLeaf && w == addLeafAt) new (&lt[w++]) L(std::move(*addLeaf));
      if (i == n->nleaves) break;
      if (int(i) == dropLeaf) continue;
      if (steal) {
        new (&lt[w++]) L(std::move(lf[i]));
      } else {
        new (&lt[w++]) L(lf[i]);
      }
    }
    if (steal) {
      for (uint32_t i = 0; i < n->nleaves; i++) lf[i].~L();
      n->nleaves = 0;
      n->nkids = 0;
      n->datamap = n->nodemap = 0;
    }
    return c;
  }

  // Puts kid (a reference the caller hands over) in slot i.
  void replaceKid(uint32_t i, Node* kid) {
    Node** k = kids();
    if (k[i] == kid) return;
    unref(k[i]);
    k[i] = kid;
  }

 private:
  Node() = default;

  static void destroy(Node* n) {
    L* lf = n->leaves();
    Node** k = n->kids();
    prefetchCounts(n);
    for (uint32_t i = 0; i < n->nleaves; i++) lf[i].~L();
    for (uint32_t i = 0; i < n->nkids; i++) unref(k[i]);
    n->~Node();
    ::operator delete(n);
  }
};

}  // namespace trie

template <class K, class V>
class pmap {
 public:
  using HashFn = uint64_t (*)(const K&);
  using Node = trie::Node<K, V>;
  using L = trie::Leaf<K, V>;

  // The zero value: no hash; it may only be measured and walked.
  pmap() = default;
  explicit pmap(HashFn hash) : hash_(hash) {}
  pmap(const pmap& o) : root_(o.root_), n_(o.n_), hash_(o.hash_) { Node::ref(root_); }
  pmap(pmap&& o) noexcept : root_(o.root_), n_(o.n_), hash_(o.hash_) {
    o.root_ = nullptr;
    o.n_ = 0;
  }
  pmap& operator=(const pmap& o) {
    Node::ref(o.root_);
    Node::unref(root_);
    root_ = o.root_;
    n_ = o.n_;
    hash_ = o.hash_;
    return *this;
  }
  pmap& operator=(pmap&& o) noexcept {
    if (this != &o) {
      Node::unref(root_);
      root_ = o.root_;
      n_ = o.n_;
      hash_ = o.hash_;
      o.root_ = nullptr;
      o.n_ = 0;
    }
    return *this;
  }
  ~pmap() { Node::unref(root_); }

  // Same root and count: the same map value.
  bool operator==(const pmap& o) const { return root_ == o.root_ && n_ == o.n_; }

  int64_t len() const { return n_; }
  HashFn hash() const { return hash_; }
  const Node* root() const { return root_; }

  // The value under k, or null. Allocates nothing.
  const V* get(const K& k) const {
    if (!root_) return nullptr;
    uint64_t h = hash_(k);
    const Node* node = root_;
    unsigned shift = 0;
    while (node) {
      if (node->collision) return findLeaf(node, k);
      uint32_t bit = trie::slotBit(h, shift);
      if (node->datamap & bit) {
        const L& leaf = node->leaves()[trie::index(node->datamap, bit)];
        return leaf.key == k ? &leaf.val : nullptr;
      }
      if (!(node->nodemap & bit)) return nullptr;
      node = node->kids()[trie::index(node->nodemap, bit)];
      shift += 5;
    }
    return nullptr;
  }

  // Brings the paths to n keys (keyAt(i)) into the cache, a level at a time
  // across a group of keys, so that their misses overlap; found(key, value),
  // called for each leaf met once the group's walk is done, may ask for more.
  // Reads like get and changes nothing.
  template <class KeyAt, class Found>
  void warm(size_t n, KeyAt&& keyAt, Found&& found) const {
    constexpr size_t kGroup = 16;
    if (!root_) return;
    for (size_t from = 0; from < n; from += kGroup) {
      size_t m = n - from < kGroup ? n - from : kGroup;
      const Node* at[kGroup];
      const L* met[kGroup];
      size_t nmet = 0;
      uint64_t h[kGroup];
      for (size_t i = 0; i < m; i++) {
        h[i] = hash_(keyAt(from + i));
        at[i] = root_;
      }
      for (unsigned shift = 0; shift < 64; shift += 5) {
        bool more = false;
        for (size_t i = 0; i < m; i++) {
          const Node* node = at[i];
          if (!node) continue;
          at[i] = nullptr;
          if (node->collision) continue;
          uint32_t bit = trie::slotBit(h[i], shift);
          if (node->datamap & bit) {
            const L& leaf = node->leaves()[trie::index(node->datamap, bit)];
            Node::prefetchLeaf(leaf);
            met[nmet++] = &leaf;
          } else if (node->nodemap & bit) {
            const Node* kid = node->kids()[trie::index(node->nodemap, bit)];
            // A block's header, child pointers and first leaves.
            const char* p = reinterpret_cast<const char*>(kid);
            for (int line = 0; line < 4; line++) __builtin_prefetch(p + 64 * line);
            at[i] = kid;
            more = true;
          }
        }
        if (!more) break;
      }
      for (size_t i = 0; i < nmet; i++) found(met[i]->key, met[i]->val);
    }
  }

  // The key is copied only when it is added.
  template <class KK>
  [[nodiscard]] pmap set(edit e, KK&& k, V v) const {
    if constexpr (!std::is_same_v<std::remove_cvref_t<KK>, K>) {
      return set(e, K(std::forward<KK>(k)), std::move(v));
    } else {
      uint64_t h = hash_(k);
      bool added = false;
      Node* root = setNode(root_, e.id, 0, h, std::forward<KK>(k), std::move(v), added);
      if (root == root_) Node::ref(root);
      return pmap(root, added ? n_ + 1 : n_, hash_);
    }
  }

  [[nodiscard]] pmap del(edit e, const K& k) const {
    if (!root_) return *this;
    bool removed = false;
    Node* root = delNode(root_, e.id, 0, hash_(k), k, removed);
    if (!removed) return *this;
    if (root == root_) Node::ref(root);
    if (root->nleaves == 0 && root->nkids == 0) {
      Node::unref(root);
      root = nullptr;
    }
    return pmap(root, n_ - 1, hash_);
  }

  // Visits every (key, value) depth first: a node's leaves by slot, then its
  // children; stops when visit returns false. True when the walk ran out.
  template <class F>
  bool all(F&& visit) const {
    return each(root_, visit);
  }

  // Appends each key present in only one of a and b, or whose values are
  // not the very same object; skips shared subtrees.
  static void appendChanged(std::vector<K>& out, const pmap& a, const pmap& b) {
    Differ d{a, b, out};
    d.nodes(a.root_, b.root_);
  }

 private:
  pmap(Node* root, int64_t n, HashFn hash) : root_(root), n_(n), hash_(hash) {}

  static const V* findLeaf(const Node* node, const K& k) {
    const L* lf = node->leaves();
    for (uint32_t i = 0; i < node->nleaves; i++) {
      if (lf[i].key == k) return &lf[i].val;
    }
    return nullptr;
  }

  static Node* editable(const Node* node, uint64_t e) {
    if (e != 0 && node->owner == e) return const_cast<Node*>(node);
    return Node::copyOf(node, e);
  }

  // A node holding two leaves that met at the slot above this shift.
  static Node* pair(uint64_t e, unsigned shift, L resident, uint64_t hr, uint64_t hn, L fresh) {
    if (shift >= 64 || hr == hn) {
      Node* n = Node::alloc(2, 0, e);
      n->collision = true;
      new (&n->leaves()[0]) L(std::move(resident));
      new (&n->leaves()[1]) L(std::move(fresh));
      return n;
    }
    uint32_t br = trie::slotBit(hr, shift), bn = trie::slotBit(hn, shift);
    if (br == bn) {
      Node* kid = pair(e, shift + 5, std::move(resident), hr, hn, std::move(fresh));
      Node* n = Node::alloc(0, 1, e);
      n->nodemap = br;
      n->kids()[0] = kid;
      return n;
    }
    Node* n = Node::alloc(2, 0, e);
    n->datamap = br | bn;
    L* lf = n->leaves();
    if (bn < br) {
      new (&lf[0]) L(std::move(fresh));
      new (&lf[1]) L(std::move(resident));
    } else {
      new (&lf[0]) L(std::move(resident));
      new (&lf[1]) L(std::move(fresh));
    }
    return n;
  }

  // Returns the changed node: node itself when changed in place, else a new
  // node whose one reference goes to the caller.
  template <class KK>
  Node* setNode(const Node* node, uint64_t e, unsigned shift, uint64_t h, KK&& k, V&& v, bool& added) const {
    uint32_t bit = trie::slotBit(h, shift);
    if (!node) {
      Node* n = Node::alloc(1, 0, e);
      n->datamap = bit;
      new (&n->leaves()[0]) L{K(std::forward<KK>(k)), std::move(v)};
      added = true;
      return n;
    }
    if (node->collision) {
      for (uint32_t i = 0; i < node->nleaves; i++) {
        if (node->leaves()[i].key == k) {
          Node* n = editable(node, e);
          n->leaves()[i].val = std::move(v);
          return n;
        }
      }
      L fresh{K(std::forward<KK>(k)), std::move(v)};
      added = true;
      return Node::reshape(node, e, node->datamap, node->nodemap, -1, &fresh, node->nleaves, -1, nullptr, 0);
    }
    if (node->datamap & bit) {
      uint32_t i = trie::index(node->datamap, bit);
      if (node->leaves()[i].key == k) {
        Node* n = editable(node, e);
        n->leaves()[i].val = std::move(v);
        return n;
      }
      L resident = node->leaves()[i];
      uint64_t hr = hash_(resident.key);
      Node* child = pair(e, shift + 5, std::move(resident), hr, h, L{K(std::forward<KK>(k)), std::move(v)});
      uint32_t dm = node->datamap & ~bit, nm = node->nodemap | bit;
      added = true;
      return Node::reshape(node, e, dm, nm, int(i), nullptr, 0, -1, child, trie::index(nm, bit));
    }
    if (node->nodemap & bit) {
      uint32_t j = trie::index(node->nodemap, bit);
      Node* child = setNode(node->kids()[j], e, shift + 5, h, std::forward<KK>(k), std::move(v), added);
      Node* n = editable(node, e);
      n->replaceKid(j, child);
      return n;
    }
    L fresh{K(std::forward<KK>(k)), std::move(v)};
    added = true;
    uint32_t dm = node->datamap | bit;
    return Node::reshape(node, e, dm, node->nodemap, -1, &fresh, trie::index(dm, bit), -1, nullptr, 0);
  }

  // Returns node itself when nothing was removed or it changed in place,
  // else a new node whose one reference goes to the caller.
  Node* delNode(const Node* node, uint64_t e, unsigned shift, uint64_t h, const K& k, bool& removed) const {
    Node* self = const_cast<Node*>(node);
    if (node->collision) {
      for (uint32_t i = 0; i < node->nleaves; i++) {
        if (node->leaves()[i].key == k) {
          removed = true;
          return Node::reshape(node, e, node->datamap, node->nodemap, int(i), nullptr, 0, -1, nullptr, 0);
        }
      }
      return self;
    }
    uint32_t bit = trie::slotBit(h, shift);
    if (node->datamap & bit) {
      uint32_t i = trie::index(node->datamap, bit);
      if (!(node->leaves()[i].key == k)) return self;
      removed = true;
      return Node::reshape(node, e, node->datamap & ~bit, node->nodemap, int(i), nullptr, 0, -1, nullptr, 0);
    }
    if (node->nodemap & bit) {
      uint32_t j = trie::index(node->nodemap, bit);
      Node* old = node->kids()[j];
      Node* child = delNode(old, e, shift + 5, h, k, removed);
      if (!removed) return self;
      if (child->soleLeaf()) {
        // The child's one leaf moves up into this node's slot.
        L leaf = child->leaves()[0];
        uint32_t dm = node->datamap | bit;
        Node* n = Node::reshape(node, e, dm, node->nodemap & ~bit, -1, &leaf, trie::index(dm, bit), int(j), nullptr, 0);
        if (child != old) Node::unref(child);
        return n;
      }
      Node* n = editable(node, e);
      n->replaceKid(j, child);
      return n;
    }
    return self;
  }

  template <class F>
  static bool each(const Node* node, F& visit) {
    if (!node) return true;
    const L* lf = node->leaves();
    for (uint32_t i = 0; i < node->nleaves; i++) {
      if (!visit(lf[i].key, lf[i].val)) return false;
    }
    Node* const* kids = node->kids();
    for (uint32_t i = 0; i < node->nkids; i++) {
      if (!each(kids[i], visit)) return false;
    }
    return true;
  }

  struct Differ {
    const pmap& a;
    const pmap& b;
    std::vector<K>& out;

    void nodes(const Node* x, const Node* y) {
      if (x == y) return;
      if (!x || !y || x->collision || y->collision) {
        against(x);
        missing(y);
        return;
      }
      uint32_t bits = x->datamap | x->nodemap | y->datamap | y->nodemap;
      while (bits) {
        uint32_t bit = bits & (~bits + 1);
        bits &= bits - 1;
        slot(x, y, bit);
      }
    }
    void slot(const Node* x, const Node* y, uint32_t bit) {
      bool xl = x->datamap & bit, yl = y->datamap & bit;
      bool xk = x->nodemap & bit, yk = y->nodemap & bit;
      if (xk && yk) {
        nodes(x->kids()[trie::index(x->nodemap, bit)], y->kids()[trie::index(y->nodemap, bit)]);
        return;
      }
      if (xl && yl) {
        const L& lx = x->leaves()[trie::index(x->datamap, bit)];
        const L& ly = y->leaves()[trie::index(y->datamap, bit)];
        if (lx.key == ly.key) {
          if (!trie::sameObject(lx.val, ly.val)) out.push_back(lx.key);
        } else {
          out.push_back(lx.key);
          out.push_back(ly.key);
        }
        return;
      }
      if (xl) leafAgainst(x->leaves()[trie::index(x->datamap, bit)]);
      if (xk) against(x->kids()[trie::index(x->nodemap, bit)]);
      if (yl) leafMissing(y->leaves()[trie::index(y->datamap, bit)]);
      if (yk) missing(y->kids()[trie::index(y->nodemap, bit)]);
    }
    void against(const Node* x) {
      auto visit = [this](const K& k, const V& v) {
        const V* found = b.get(k);
        if (!found || !trie::sameObject(*found, v)) out.push_back(k);
        return true;
      };
      each(x, visit);
    }
    void missing(const Node* y) {
      auto visit = [this](const K& k, const V&) {
        if (!a.get(k)) out.push_back(k);
        return true;
      };
      each(y, visit);
    }
    void leafAgainst(const L& l) {
      const V* found = b.get(l.key);
      if (!found || !trie::sameObject(*found, l.val)) out.push_back(l.key);
    }
    void leafMissing(const L& l) {
      if (!a.get(l.key)) out.push_back(l.key);
    }
  };

  Node* root_ = nullptr;
  int64_t n_ = 0;
  HashFn hash_ = nullptr;
};

}  // namespace vantrel::model
