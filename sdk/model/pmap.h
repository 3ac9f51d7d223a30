#pragma once
// Persistent hash map: a compressed hash array mapped trie whose nodes keep
// leaves and children in two exact-size arrays under two bitmaps. A published
// map is frozen; a change yields a new map sharing every untouched node.
//
// Lifetimes: nodes carry an atomic intrusive reference count; a map value
// holds its root, a node its children, and a node is freed by whichever
// thread drops the last reference. Nodes made under an edit token may be
// changed in place by later calls under the same token; tokens are unique
// serials, so a token of a finished commit never matches a later one.
//
// Rules for writers: never change a published map under a token that owns
// any of its nodes (take a fresh token per commit and drop it once the
// result is published); under one token use only the newest map value.
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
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
  mutable std::atomic<uint32_t> refs{1};
  bool collision = false;
  uint32_t datamap = 0;
  uint32_t nodemap = 0;
  uint32_t nleaves = 0;
  uint32_t nkids = 0;
  uint64_t owner = 0;  // edit token id; 0: never in place
  L* leaves = nullptr;
  Node** kids = nullptr;

  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node() {
    delete[] leaves;
    for (uint32_t i = 0; i < nkids; i++) unref(kids[i]);
    delete[] kids;
  }

  static void ref(const Node* n) {
    if (n) n->refs.fetch_add(1, std::memory_order_relaxed);
  }
  static void unref(const Node* n) {
    if (n && n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete n;
  }

  bool soleLeaf() const { return nleaves == 1 && nkids == 0; }

  // A copy owned by e, with its own arrays of the same lengths.
  static Node* copyOf(const Node* n, uint64_t e) {
    auto* c = new Node;
    c->collision = n->collision;
    c->datamap = n->datamap;
    c->nodemap = n->nodemap;
    c->owner = e;
    if (n->nleaves) {
      c->leaves = new L[n->nleaves];
      for (uint32_t i = 0; i < n->nleaves; i++) c->leaves[i] = n->leaves[i];
      c->nleaves = n->nleaves;
    }
    if (n->nkids) {
      c->kids = new Node*[n->nkids];
      for (uint32_t i = 0; i < n->nkids; i++) {
        ref(n->kids[i]);
        c->kids[i] = n->kids[i];
      }
      c->nkids = n->nkids;
    }
    return c;
  }

  void insertLeaf(uint32_t i, L leaf) {
    L* fresh = new L[nleaves + 1];
    for (uint32_t j = 0; j < i; j++) fresh[j] = std::move(leaves[j]);
    fresh[i] = std::move(leaf);
    for (uint32_t j = i; j < nleaves; j++) fresh[j + 1] = std::move(leaves[j]);
    delete[] leaves;
    leaves = fresh;
    nleaves++;
  }
  void removeLeaf(uint32_t i) {
    for (uint32_t j = i + 1; j < nleaves; j++) leaves[j - 1] = std::move(leaves[j]);
    leaves[nleaves - 1] = L{};
    nleaves--;
  }
  // Takes over the caller's reference to kid.
  void insertKid(uint32_t i, Node* kid) {
    Node** fresh = new Node*[nkids + 1];
    for (uint32_t j = 0; j < i; j++) fresh[j] = kids[j];
    fresh[i] = kid;
    for (uint32_t j = i; j < nkids; j++) fresh[j + 1] = kids[j];
    delete[] kids;
    kids = fresh;
    nkids++;
  }
  void removeKid(uint32_t i) {
    unref(kids[i]);
    for (uint32_t j = i + 1; j < nkids; j++) kids[j - 1] = kids[j];
    kids[nkids - 1] = nullptr;
    nkids--;
  }
  // Puts kid (a reference the caller hands over) in slot i.
  void replaceKid(uint32_t i, Node* kid) {
    if (kids[i] == kid) return;
    unref(kids[i]);
    kids[i] = kid;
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
        const L& leaf = node->leaves[trie::index(node->datamap, bit)];
        return leaf.key == k ? &leaf.val : nullptr;
      }
      if (!(node->nodemap & bit)) return nullptr;
      node = node->kids[trie::index(node->nodemap, bit)];
      shift += 5;
    }
    return nullptr;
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
    for (uint32_t i = 0; i < node->nleaves; i++) {
      if (node->leaves[i].key == k) return &node->leaves[i].val;
    }
    return nullptr;
  }

  static Node* editable(const Node* node, uint64_t e) {
    if (e != 0 && node->owner == e) return const_cast<Node*>(node);
    return Node::copyOf(node, e);
  }

  // A node holding two leaves that met at the slot above this shift.
  static Node* pair(uint64_t e, unsigned shift, L resident, uint64_t hr, uint64_t hn, L fresh) {
    auto* n = new Node;
    n->owner = e;
    if (shift >= 64 || hr == hn) {
      n->collision = true;
      n->leaves = new L[2];
      n->leaves[0] = std::move(resident);
      n->leaves[1] = std::move(fresh);
      n->nleaves = 2;
      return n;
    }
    uint32_t br = trie::slotBit(hr, shift), bn = trie::slotBit(hn, shift);
    if (br == bn) {
      n->nodemap = br;
      n->kids = new Node*[1];
      n->kids[0] = pair(e, shift + 5, std::move(resident), hr, hn, std::move(fresh));
      n->nkids = 1;
      return n;
    }
    n->datamap = br | bn;
    n->leaves = new L[2];
    if (bn < br) {
      n->leaves[0] = std::move(fresh);
      n->leaves[1] = std::move(resident);
    } else {
      n->leaves[0] = std::move(resident);
      n->leaves[1] = std::move(fresh);
    }
    n->nleaves = 2;
    return n;
  }

  // Returns the changed node: node itself when changed in place, else a new
  // node whose one reference goes to the caller.
  template <class KK>
  Node* setNode(const Node* node, uint64_t e, unsigned shift, uint64_t h, KK&& k, V&& v, bool& added) const {
    uint32_t bit = trie::slotBit(h, shift);
    if (!node) {
      auto* n = new Node;
      n->owner = e;
      n->datamap = bit;
      n->leaves = new L[1];
      n->leaves[0] = L{K(std::forward<KK>(k)), std::move(v)};
      n->nleaves = 1;
      added = true;
      return n;
    }
    if (node->collision) {
      Node* n = editable(node, e);
      for (uint32_t i = 0; i < n->nleaves; i++) {
        if (n->leaves[i].key == k) {
          n->leaves[i].val = std::move(v);
          return n;
        }
      }
      n->insertLeaf(n->nleaves, L{K(std::forward<KK>(k)), std::move(v)});
      added = true;
      return n;
    }
    if (node->datamap & bit) {
      uint32_t i = trie::index(node->datamap, bit);
      if (node->leaves[i].key == k) {
        Node* n = editable(node, e);
        n->leaves[i].val = std::move(v);
        return n;
      }
      Node* n = editable(node, e);
      uint64_t hr = hash_(n->leaves[i].key);
      Node* child = pair(e, shift + 5, std::move(n->leaves[i]), hr, h, L{K(std::forward<KK>(k)), std::move(v)});
      n->datamap &= ~bit;
      n->removeLeaf(i);
      n->nodemap |= bit;
      n->insertKid(trie::index(n->nodemap, bit), child);
      added = true;
      return n;
    }
    if (node->nodemap & bit) {
      uint32_t j = trie::index(node->nodemap, bit);
      Node* child = setNode(node->kids[j], e, shift + 5, h, std::forward<KK>(k), std::move(v), added);
      Node* n = editable(node, e);
      n->replaceKid(j, child);
      return n;
    }
    Node* n = editable(node, e);
    n->datamap |= bit;
    n->insertLeaf(trie::index(n->datamap, bit), L{K(std::forward<KK>(k)), std::move(v)});
    added = true;
    return n;
  }

  // Returns node itself when nothing was removed or it changed in place,
  // else a new node whose one reference goes to the caller.
  Node* delNode(const Node* node, uint64_t e, unsigned shift, uint64_t h, const K& k, bool& removed) const {
    Node* self = const_cast<Node*>(node);
    if (node->collision) {
      for (uint32_t i = 0; i < node->nleaves; i++) {
        if (node->leaves[i].key == k) {
          Node* n = editable(node, e);
          n->removeLeaf(i);
          removed = true;
          return n;
        }
      }
      return self;
    }
    uint32_t bit = trie::slotBit(h, shift);
    if (node->datamap & bit) {
      uint32_t i = trie::index(node->datamap, bit);
      if (!(node->leaves[i].key == k)) return self;
      Node* n = editable(node, e);
      n->datamap &= ~bit;
      n->removeLeaf(i);
      removed = true;
      return n;
    }
    if (node->nodemap & bit) {
      uint32_t j = trie::index(node->nodemap, bit);
      Node* child = delNode(node->kids[j], e, shift + 5, h, k, removed);
      if (!removed) return self;
      Node* n = editable(node, e);
      n->replaceKid(j, child);
      if (child->soleLeaf()) {
        L leaf = child->leaves[0];
        n->nodemap &= ~bit;
        n->removeKid(j);
        n->datamap |= bit;
        n->insertLeaf(trie::index(n->datamap, bit), std::move(leaf));
      }
      return n;
    }
    return self;
  }

  template <class F>
  static bool each(const Node* node, F& visit) {
    if (!node) return true;
    for (uint32_t i = 0; i < node->nleaves; i++) {
      if (!visit(node->leaves[i].key, node->leaves[i].val)) return false;
    }
    for (uint32_t i = 0; i < node->nkids; i++) {
      if (!each(node->kids[i], visit)) return false;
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
        nodes(x->kids[trie::index(x->nodemap, bit)], y->kids[trie::index(y->nodemap, bit)]);
        return;
      }
      if (xl && yl) {
        const L& lx = x->leaves[trie::index(x->datamap, bit)];
        const L& ly = y->leaves[trie::index(y->datamap, bit)];
        if (lx.key == ly.key) {
          if (!trie::sameObject(lx.val, ly.val)) out.push_back(lx.key);
        } else {
          out.push_back(lx.key);
          out.push_back(ly.key);
        }
        return;
      }
      if (xl) leafAgainst(x->leaves[trie::index(x->datamap, bit)]);
      if (xk) against(x->kids[trie::index(x->nodemap, bit)]);
      if (yl) leafMissing(y->leaves[trie::index(y->datamap, bit)]);
      if (yk) missing(y->kids[trie::index(y->nodemap, bit)]);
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
