#pragma once
// Persistent hash map: a compressed hash array mapped trie whose nodes keep
// leaves and children in two exact-size arrays under two bitmaps. A published
// map is frozen; a change yields a new map sharing every untouched node.
//
// Lifetimes: nodes carry no reference counts. A change copies the nodes on
// its path and hands what the new map no longer reaches (the replaced nodes,
// the replaced and removed keys and values) to its edit's retired list. The
// owner of the maps frees a list once no map value older than the change is
// in use (Snapshot does this per commit) and frees the newest map's nodes
// with freeAll. So a map's history is a line: a map value is changed at most
// once, except the newest under its own token, over and over.
//
// Nodes made under an edit token are changed in place by later calls under
// the same token; tokens are unique serials, so a token of a finished commit
// never matches a later one. Rules for writers: take a fresh token per commit
// and drop it once the result is published; under one token use only the
// newest map value.
//
// Keys and values whose bytes may move (shared pointers, shared texts, maps,
// plain data: see bytesMove) go from node to node as bytes, without touching
// their counts. Others (a std::string inside) are copied, and a replaced
// node then destroys its own copies when it is freed.
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantrel::model {

namespace trie {

// True for types whose bytes can be moved to another address and the object
// used there: no pointer into itself. Types say so with a member
// `using movesAsBytes = void;`.
template <class T>
struct bytesMove : std::bool_constant<std::is_trivially_copyable_v<T>> {};
template <class T>
struct bytesMove<std::shared_ptr<T>> : std::true_type {};
template <class T>
  requires requires { typename T::movesAsBytes; }
struct bytesMove<T> : std::true_type {};

// What a change took out of its maps: node blocks the new maps no longer
// reach, and keys and values it replaced or removed. free() destroys the
// values and what the blocks hold, and keeps the blocks for the next change
// that uses the list (take), freeing those kept before and not taken; the
// destructor frees everything.
class retired {
 public:
  // Blocks up to this size are kept, at most kKeptBytes of them a list.
  static constexpr size_t kMaxKept = 2048, kKeptBytes = size_t{16} << 20;

  retired() = default;
  retired(const retired&) = delete;
  retired& operator=(const retired&) = delete;
  retired(retired&& o) noexcept
      : blocks_(std::move(o.blocks_)),
        values_(std::move(o.values_)),
        owned_(std::move(o.owned_)),
        kept_(std::move(o.kept_)),
        keptBytes_(o.keptBytes_) {
    o.keptBytes_ = 0;
  }
  retired& operator=(retired&& o) noexcept {
    if (this != &o) {
      free();
      freeKept();
      blocks_ = std::move(o.blocks_);
      values_ = std::move(o.values_);
      owned_ = std::move(o.owned_);
      kept_ = std::move(o.kept_);
      keptBytes_ = o.keptBytes_;
      o.keptBytes_ = 0;
    }
    return *this;
  }
  ~retired() {
    free();
    freeKept();
  }

  // Takes over obj's bytes; its storage is raw memory afterwards.
  template <class T>
  void value(T& obj) {
    keep(values_, obj);
  }
  // The same for an object no map reaches: the list owns it, and forget
  // destroys it too.
  template <class T>
  void own(T& obj) {
    keep(owned_, obj);
  }
  // Room for n owned objects.
  void reserveOwned(size_t n) { owned_.reserve(n); }
  // A block of `bytes` from ::operator new; release (null: nothing to do)
  // destroys what it holds and leaves raw memory.
  void block(void* p, size_t bytes, void (*release)(void*)) { blocks_.push_back({p, release, bytes}); }

  // A kept block of exactly `bytes`, or null. The blocks next in line for
  // the same size are asked into the cache, so that the copies written
  // into them find them there.
  void* take(size_t bytes) {
    size_t i = bytes / 8;
    if (bytes % 8 != 0 || i >= kept_.size() || kept_[i].empty()) return nullptr;
    std::vector<void*>& b = kept_[i];
    void* p = b.back();
    b.pop_back();
    keptBytes_ -= bytes;
    if (b.size() >= 2) {
      const char* next = static_cast<const char*>(b[b.size() - 2]);
      for (size_t at = 0; at < bytes; at += 64) __builtin_prefetch(next + at, 1);
    }
    return p;
  }

  // Keeps a free block of `bytes` from ::operator new for take, or frees it.
  void keep(void* p, size_t bytes) {
    if (bytes > kMaxKept || bytes % 8 != 0 || keptBytes_ + bytes > kKeptBytes) {
      ::operator delete(p);
      return;
    }
    size_t i = bytes / 8;
    if (i >= kept_.size()) kept_.resize(i + 1);
    kept_[i].push_back(p);
    keptBytes_ += bytes;
  }

  void free() {
    freeKept();
    {
      // Values allocated by keptAlloc come back here as they go.
      use here(this);
      destroyAll(values_);
      destroyAll(owned_);
    }
    values_.clear();
    owned_.clear();
    for (const held& b : blocks_) {
      if (b.release) b.release(b.p);
      keep(b.p, b.bytes);
    }
    blocks_.clear();
  }
  // Lets go of everything without freeing: for a change given up whose
  // blocks still belong to the maps it started from.
  void forget() {
    blocks_.clear();
    values_.clear();
    destroyAll(owned_);
    owned_.clear();
  }
  bool empty() const { return blocks_.empty() && values_.empty() && owned_.empty(); }
  size_t blocks() const { return blocks_.size(); }
  size_t values() const { return values_.size(); }
  size_t keptBytes() const { return keptBytes_; }

  // The list keptAlloc takes blocks from and keeps freed ones in on this
  // thread; null: plain new and delete.
  static inline thread_local retired* current = nullptr;
  // Makes a list current for the scope.
  class use {
   public:
    explicit use(retired* r) : was_(current) { current = r; }
    ~use() { current = was_; }
    use(const use&) = delete;
    use& operator=(const use&) = delete;

   private:
    retired* was_;
  };

 private:
  struct held {
    void* p;
    void (*release)(void*);
    size_t bytes;
  };
  // destroy(p, -1) destroys the object at p; destroy(p, step) with step
  // 0, 1, 2 asks the cache for what destroying it reads, a step at a time
  // (types with `prefetchFreed(int step)`; others ignore it).
  struct dead {
    void (*destroy)(void*, int);
    alignas(8) unsigned char bytes[16];
  };
  // Takes over obj's bytes into list (nothing for a trivial type).
  template <class T>
  static void keep(std::vector<dead>& list, T& obj) {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      static_assert(sizeof(T) <= sizeof(dead::bytes) && alignof(T) <= 8, "a retired value must fit its slot");
      dead& d = list.emplace_back();
      d.destroy = &destroyOrAsk<T>;
      std::memcpy(d.bytes, static_cast<const void*>(&obj), sizeof(T));
    }
  }
  template <class T>
  static void destroyOrAsk(void* p, int step) {
    T* obj = std::launder(reinterpret_cast<T*>(p));
    if (step < 0) {
      obj->~T();
    } else if constexpr (requires { obj->prefetchFreed(step); }) {
      obj->prefetchFreed(step);
    }
  }
  // Destroys the objects in order, asking for each one's parts 16, 8 and 4
  // ahead: they are seldom in the cache when a list is freed, and each
  // step reads only what the step before asked for.
  static void destroyAll(std::vector<dead>& list) {
    const size_t n = list.size();
    for (size_t i = 0; i < n; i++) {
      if (i + 16 < n) list[i + 16].destroy(list[i + 16].bytes, 0);
      if (i + 8 < n) list[i + 8].destroy(list[i + 8].bytes, 1);
      if (i + 4 < n) list[i + 4].destroy(list[i + 4].bytes, 2);
      list[i].destroy(list[i].bytes, -1);
    }
  }
  void freeKept() {
    for (std::vector<void*>& b : kept_) {
      for (void* p : b) ::operator delete(p);
      b.clear();
    }
    keptBytes_ = 0;
  }

  std::vector<held> blocks_;
  std::vector<dead> values_;
  std::vector<dead> owned_;
  std::vector<std::vector<void*>> kept_;  // by size in 8-byte steps
  size_t keptBytes_ = 0;
};

// Allocates from and frees to retired::current, when set: objects made
// while a change's list is current take the blocks of those its lists freed.
template <class T>
struct keptAlloc {
  using value_type = T;
  keptAlloc() = default;
  template <class U>
  keptAlloc(const keptAlloc<U>&) {}
  T* allocate(size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    size_t bytes = n * sizeof(T);
    void* p = retired::current ? retired::current->take(bytes) : nullptr;
    return static_cast<T*>(p ? p : ::operator new(bytes));
  }
  void deallocate(T* p, size_t n) {
    if (retired::current) {
      retired::current->keep(p, n * sizeof(T));
    } else {
      ::operator delete(p);
    }
  }
  template <class U>
  bool operator==(const keptAlloc<U>&) const {
    return true;
  }
};

}  // namespace trie

// An edit token: a process-wide unique serial (0 is no token, so nothing is
// changed in place) and where the change's replaced parts go.
struct edit {
  uint64_t id = 0;
  trie::retired* out = nullptr;
  static edit fresh(trie::retired* out) {
    static std::atomic<uint64_t> next{1};
    return edit{next.fetch_add(1, std::memory_order_relaxed), out};
  }
};

// The value of a set: nothing.
struct Empty {
  bool operator==(const Empty&) const = default;
};

namespace trie {

// Maps whose values hold their keys say so by specialising keyIn with
// `static const K& of(const V&)`: their leaves keep only the value, and the
// key given with each value must be the one it holds.
template <class K, class V>
struct keyIn : std::false_type {};

template <class K, class V, bool = keyIn<K, V>::value>
struct Leaf {
  K k;
  [[no_unique_address]] V val;  // takes no room in a set
  const K& key() const { return k; }
};
template <class K, class V>
struct Leaf<K, V, true> {
  V val;
  const K& key() const { return keyIn<K, V>::of(val); }
};

// Hash bits a level consumes: nodes have up to 1 << kBits slots.
constexpr unsigned kBits = 5;
inline uint32_t slotBit(uint64_t hash, unsigned shift) {
  return shift < 64 ? uint32_t{1} << ((hash >> shift) & ((1u << kBits) - 1)) : 1u;
}
#if !defined(__POPCNT__) && defined(__x86_64__) && defined(__GNUC__)
// Whether the processor has the popcnt instruction, which the baseline
// build may not assume. False until set, during static initialisation.
inline const bool hasPopcnt = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("popcnt") != 0;
}();
#endif
// The bits set in x, inline: without the popcnt instruction in the build
// the compiler calls out for std::popcount. Each level of a walk waits for
// it before loading the next node, so the instruction is used where the
// processor has it.
inline unsigned bitsSet(uint32_t x) {
#if defined(__POPCNT__)
  return std::popcount(x);
#else
#if defined(__x86_64__) && defined(__GNUC__)
  if (hasPopcnt) {
    uint32_t r;
    asm("popcntl %1, %0" : "=r"(r) : "r"(x) : "cc");
    return r;
  }
#endif
  x = x - ((x >> 1) & 0x55555555u);
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0Fu;
  return (x * 0x01010101u) >> 24;
#endif
}
inline unsigned index(uint32_t bitmap, uint32_t bit) { return bitsSet(bitmap & (bit - 1)); }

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
  // Leaves move as bytes; else each node holds copies of its own.
  static constexpr bool kBytes = bytesMove<K>::value && bytesMove<V>::value;
  static constexpr bool kKeyless = keyIn<K, V>::value;

  // Makes at a leaf of k and v (k is not kept when v holds it).
  template <class KK>
  static void makeLeaf(void* at, KK&& k, V&& v) {
    if constexpr (kKeyless) {
      new (at) L{std::move(v)};
    } else {
      new (at) L{K(std::forward<KK>(k)), std::move(v)};
    }
  }

  uint32_t datamap = 0;
  uint32_t nodemap = 0;
  uint32_t nleaves = 0;
  uint16_t nkids = 0;
  bool collision = false;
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

  static size_t bytes(uint32_t nl, uint32_t nk) { return leafOffset(nk) + nl * sizeof(L); }
  size_t bytes() const { return bytes(nleaves, nkids); }

  // One block for nl leaves and nk children, owned by e, from the blocks
  // kept in from when it has one; the caller fills both (leaves by
  // placeLeaf or placement new).
  static Node* alloc(uint32_t nl, uint32_t nk, uint64_t e, retired* from = nullptr) {
    size_t size = bytes(nl, nk);
    void* p = from ? from->take(size) : nullptr;
    if (!p) p = ::operator new(size);
    Node* n = new (p) Node;
    n->nleaves = nl;
    n->nkids = static_cast<uint16_t>(nk);
    n->owner = e;
    return n;
  }

  bool owned(uint64_t e) const { return e != 0 && owner == e; }
  bool soleLeaf() const { return nleaves == 1 && nkids == 0; }

  // Puts a leaf at dst from src, which is spent: as bytes, or moved from
  // (the caller still destroys a moved-from src).
  static void placeLeaf(L* dst, L* src) {
    if constexpr (kBytes) {
      std::memcpy(static_cast<void*>(dst), static_cast<const void*>(src), sizeof(L));
    } else {
      new (dst) L(std::move(*src));
    }
  }
  // Puts at dst the leaf src of a node that keeps it: its bytes (the object
  // changes hands) or a copy.
  static void takeLeaf(L* dst, const L* src) {
    if constexpr (kBytes) {
      std::memcpy(static_cast<void*>(dst), static_cast<const void*>(src), sizeof(L));
    } else {
      new (dst) L(*src);
    }
  }

  // Frees a block the current change made and nobody else reaches; its
  // leaves went elsewhere as bytes, or are destroyed here.
  static void dropOwned(Node* n) {
    if constexpr (!kBytes) destroyLeaves(n);
    n->~Node();
    ::operator delete(n);
  }
  // Hands a published block the new maps no longer reach to out.
  static void retire(const Node* n, retired& out) {
    static_assert(std::is_trivially_destructible_v<Node>);
    if constexpr (kBytes) {
      out.block(const_cast<Node*>(n), n->bytes(), nullptr);
    } else {
      out.block(const_cast<Node*>(n), n->bytes(), [](void* p) { destroyLeaves(static_cast<Node*>(p)); });
    }
  }
  // Replaces a leaf's value in a node the change owns.
  static void putValue(L& leaf, V&& v, retired& out) {
    if constexpr (kBytes) {
      out.value(leaf.val);
      new (&leaf.val) V(std::move(v));
    } else {
      leaf.val = std::move(v);
    }
  }

  // A copy owned by e, of the same shape; n goes to out. Leaves that move
  // as bytes go with the child pointers in one copy of the block's tail.
  static Node* copyOf(const Node* n, uint64_t e, retired& out) {
    Node* c = alloc(n->nleaves, n->nkids, e, &out);
    c->collision = n->collision;
    c->datamap = n->datamap;
    c->nodemap = n->nodemap;
    if constexpr (kBytes) {
      std::memcpy(static_cast<void*>(c->kids()), n->kids(), n->bytes() - sizeof(Node));
    } else {
      std::memcpy(static_cast<void*>(c->kids()), n->kids(), n->nkids * sizeof(Node*));
      const L* lf = n->leaves();
      L* lt = c->leaves();
      for (uint32_t i = 0; i < n->nleaves; i++) new (&lt[i]) L(lf[i]);
    }
    retire(n, out);
    return c;
  }

  // A node owned by e like src under new bitmaps, without leaf dropLeaf and
  // kid dropKid (old indexes; -1: none), with *addLeaf (spent, see
  // placeLeaf) and addKid at addLeafAt and addKidAt of the new arrays (null:
  // none). A dropped leaf goes to out when retireDropped, else the caller
  // has placed it elsewhere; a dropped kid is the caller's. src is freed
  // when it is e's, else it goes to out.
  static Node* reshape(const Node* src, uint64_t e, retired& out, uint32_t datamap, uint32_t nodemap, int dropLeaf,
                       bool retireDropped, L* addLeaf, uint32_t addLeafAt, int dropKid, Node* addKid,
                       uint32_t addKidAt) {
    Node* n = const_cast<Node*>(src);
    bool mine = n->owned(e);
    uint32_t nl = n->nleaves - (dropLeaf >= 0 ? 1 : 0) + (addLeaf ? 1 : 0);
    uint32_t nk = n->nkids - (dropKid >= 0 ? 1 : 0) + (addKid ? 1 : 0);
    Node* c = alloc(nl, nk, e, &out);
    c->collision = n->collision;
    c->datamap = datamap;
    c->nodemap = nodemap;
    Node** kf = n->kids();
    Node** kt = c->kids();
    uint32_t w = 0;
    for (uint32_t i = 0;; i++) {
      if (addKid && w == addKidAt) kt[w++] = addKid;
      if (i == n->nkids) break;
      if (int(i) != dropKid) kt[w++] = kf[i];
    }
    L* lf = n->leaves();
    L* lt = c->leaves();
    w = 0;
    for (uint32_t i = 0;; i++) {
      if (addLeaf && w == addLeafAt) placeLeaf(&lt[w++], addLeaf);
      if (i == n->nleaves) break;
      if (int(i) == dropLeaf) continue;
      if (mine) {
        placeLeaf(&lt[w++], &lf[i]);
      } else {
        takeLeaf(&lt[w++], &lf[i]);
      }
    }
    if constexpr (kBytes) {
      if (dropLeaf >= 0 && retireDropped) {
        if constexpr (!kKeyless) out.value(lf[dropLeaf].k);
        out.value(lf[dropLeaf].val);
      }
    }
    if (mine) {
      dropOwned(n);
    } else {
      retire(n, out);
    }
    return c;
  }

  // Destroys the live tree under n: every leaf (and the trees of map
  // values) and every block.
  static void freeTree(Node* n) {
    if (!n) return;
    Node** k = n->kids();
    for (uint32_t i = 0; i < n->nkids; i++) freeTree(k[i]);
    if constexpr (requires(V& v) { V::freeAll(v); }) {
      L* lf = n->leaves();
      for (uint32_t i = 0; i < n->nleaves; i++) V::freeAll(lf[i].val);
    }
    destroyLeaves(n);
    n->~Node();
    ::operator delete(n);
  }

  static void prefetchLeaf(const L& l) {
    if constexpr (!kKeyless && requires { l.k.prefetch(); }) l.k.prefetch();
    // A value that knows where its counts sit asks for them itself; with
    // make_shared they sit just before the object.
    if constexpr (requires { l.val.prefetch(); }) {
      l.val.prefetch();
    } else if constexpr (requires { l.val.get(); }) {
      if (const auto* p = l.val.get()) __builtin_prefetch(reinterpret_cast<const char*>(p) - 16, 1);
    }
  }

 private:
  Node() = default;

  static void destroyLeaves(Node* n) {
    L* lf = n->leaves();
    for (uint32_t i = 0; i < n->nleaves; i++) lf[i].~L();
  }
};

// A leaf made on the stack and handed to a node (see Node::placeLeaf).
template <class K, class V>
class looseLeaf {
  using L = Leaf<K, V>;
  using N = Node<K, V>;

 public:
  template <class KK>
  looseLeaf(KK&& k, V&& v) {
    N::makeLeaf(raw_, std::forward<KK>(k), std::move(v));
  }
  // The leaf of a node that keeps it (see Node::takeLeaf).
  explicit looseLeaf(const L& from) { N::takeLeaf(get(), &from); }
  looseLeaf(const looseLeaf&) = delete;
  looseLeaf& operator=(const looseLeaf&) = delete;
  // Bytes that went to a node are not destroyed; a moved-from copy is.
  ~looseLeaf() {
    if constexpr (!N::kBytes) get()->~L();
  }
  L* get() { return std::launder(reinterpret_cast<L*>(raw_)); }

 private:
  alignas(L) unsigned char raw_[sizeof(L)];
};

}  // namespace trie

template <class K, class V>
class pmap {
 public:
  using HashFn = uint64_t (*)(const K&);
  using Node = trie::Node<K, V>;
  using L = trie::Leaf<K, V>;
  // A map value is its root and count: copying one copies two words.
  using movesAsBytes = void;

  // The zero value: no hash; it may only be measured and walked.
  pmap() = default;
  explicit pmap(HashFn hash) : hash_(hash) {}

  // Same root and count: the same map value.
  bool operator==(const pmap& o) const { return root_ == o.root_ && n_ == o.n_; }

  int64_t len() const { return n_; }
  HashFn hash() const { return hash_; }
  const Node* root() const { return root_; }

  // Frees every node m reaches and destroys its keys and values; m and
  // every value sharing its nodes are spent.
  static void freeAll(pmap& m) {
    Node::freeTree(m.root_);
    m.root_ = nullptr;
    m.n_ = 0;
  }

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
        return leaf.key() == k ? &leaf.val : nullptr;
      }
      if (!(node->nodemap & bit)) return nullptr;
      node = node->kids()[trie::index(node->nodemap, bit)];
      shift += trie::kBits;
    }
    return nullptr;
  }

  // Brings the paths to n keys (keyAt(i)) into the cache, a level at a time
  // across a group of keys, so that their misses overlap. Once a group's walk
  // is done, met(i, leaf) is called for each key whose walk ended at a leaf
  // (the only one that can hold the key: get gives it when its key is the
  // one asked for) or at an empty slot (leaf null: the key is absent); not
  // for keys whose walk ends at a node of full-hash collisions. met may ask
  // for more and must not keep the leaf. Reads like get and changes nothing.
  template <class KeyAt, class Met>
  void warm(size_t n, KeyAt&& keyAt, Met&& met) const {
    constexpr size_t kGroup = 32, kNodeLines = 4;
    if (!root_) return;
    for (size_t from = 0; from < n; from += kGroup) {
      size_t m = n - from < kGroup ? n - from : kGroup;
      const Node* at[kGroup];
      const L* ends[kGroup];
      uint8_t ended[kGroup];
      size_t nended = 0;
      uint64_t h[kGroup];
      for (size_t i = 0; i < m; i++) {
        h[i] = hash_(keyAt(from + i));
        at[i] = root_;
      }
      for (unsigned shift = 0; shift < 64; shift += trie::kBits) {
        bool more = false;
        for (size_t i = 0; i < m; i++) {
          const Node* node = at[i];
          if (!node) continue;
          at[i] = nullptr;
          if (node->collision) continue;
          uint32_t bit = trie::slotBit(h[i], shift);
          if (node->datamap & bit) {
            // The node holding the leaf is the one the change copies: the
            // rest of its block past the lines asked for with it.
            const char* p = reinterpret_cast<const char*>(node);
            for (size_t at = 64 * kNodeLines; at < node->bytes(); at += 64) __builtin_prefetch(p + at);
            const L& leaf = node->leaves()[trie::index(node->datamap, bit)];
            Node::prefetchLeaf(leaf);
            ends[nended] = &leaf;
            ended[nended++] = uint8_t(i);
          } else if (node->nodemap & bit) {
            const Node* kid = node->kids()[trie::index(node->nodemap, bit)];
            // A block's header, child pointers and first leaves.
            const char* p = reinterpret_cast<const char*>(kid);
            for (size_t line = 0; line < kNodeLines; line++) __builtin_prefetch(p + 64 * line);
            at[i] = kid;
            more = true;
          } else {
            ends[nended] = nullptr;
            ended[nended++] = uint8_t(i);
          }
        }
        if (!more) break;
      }
      for (size_t i = 0; i < nended; i++) met(from + ended[i], ends[i]);
    }
  }

  // The key is copied only when it is added. e.out receives what the result
  // no longer reaches.
  template <class KK>
  [[nodiscard]] pmap set(edit e, KK&& k, V v) const {
    if constexpr (!std::is_same_v<std::remove_cvref_t<KK>, K>) {
      return set(e, K(std::forward<KK>(k)), std::move(v));
    } else {
      uint64_t h = hash_(k);
      bool added = false;
      Node* root = setNode(root_, e.id, *e.out, 0, h, std::forward<KK>(k), std::move(v), added);
      return pmap(root, added ? n_ + 1 : n_, hash_);
    }
  }

  // set for a key that is likely held already: one walk down without
  // recursion, and set's when k is absent or among full-hash collisions.
  [[nodiscard]] pmap replace(edit e, const K& k, V v) const {
    if (Node* root = replaceAt(e, hash_(k), k, v)) return pmap(root, n_, hash_);
    return set(e, k, std::move(v));
  }

  [[nodiscard]] pmap del(edit e, const K& k) const {
    if (!root_) return *this;
    bool removed = false;
    Node* root = delNode(root_, e.id, *e.out, 0, hash_(k), k, removed);
    if (!removed) return *this;
    if (root->nleaves == 0 && root->nkids == 0) {
      Node::dropOwned(root);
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
  using loose = trie::looseLeaf<K, V>;
  using retired = trie::retired;

  pmap(Node* root, int64_t n, HashFn hash) : root_(root), n_(n), hash_(hash) {}

  static const V* findLeaf(const Node* node, const K& k) {
    const L* lf = node->leaves();
    for (uint32_t i = 0; i < node->nleaves; i++) {
      if (lf[i].key() == k) return &lf[i].val;
    }
    return nullptr;
  }

  static Node* editable(const Node* node, uint64_t e, retired& out) {
    if (node->owned(e)) return const_cast<Node*>(node);
    return Node::copyOf(node, e, out);
  }

  // A node holding two spent leaves that met at the slot above this shift.
  static Node* pair(uint64_t e, unsigned shift, L* resident, uint64_t hr, uint64_t hn, L* fresh) {
    if (shift >= 64 || hr == hn) {
      Node* n = Node::alloc(2, 0, e);
      n->collision = true;
      Node::placeLeaf(&n->leaves()[0], resident);
      Node::placeLeaf(&n->leaves()[1], fresh);
      return n;
    }
    uint32_t br = trie::slotBit(hr, shift), bn = trie::slotBit(hn, shift);
    if (br == bn) {
      Node* kid = pair(e, shift + trie::kBits, resident, hr, hn, fresh);
      Node* n = Node::alloc(0, 1, e);
      n->nodemap = br;
      n->kids()[0] = kid;
      return n;
    }
    Node* n = Node::alloc(2, 0, e);
    n->datamap = br | bn;
    L* lf = n->leaves();
    Node::placeLeaf(&lf[bn < br ? 0 : 1], fresh);
    Node::placeLeaf(&lf[bn < br ? 1 : 0], resident);
    return n;
  }

  // When k is held at a leaf outside the nodes of full-hash collisions: puts
  // v there and returns the root, with the nodes on the path that e does not
  // own copied (top down, each hung in its parent's copy). Else null, and
  // nothing changed. A replacement changes no node's shape, so the path is
  // walked once to find the leaf and once more to make it e's, without the
  // recursion of setNode.
  Node* replaceAt(edit e, uint64_t h, const K& k, V& v) const {
    constexpr unsigned kMaxDepth = 64 / trie::kBits + 2;
    const Node* path[kMaxDepth];
    uint32_t at[kMaxDepth];
    const Node* node = root_;
    unsigned depth = 0;
    for (unsigned shift = 0; node && depth < kMaxDepth; shift += trie::kBits) {
      if (node->collision) return nullptr;
      uint32_t bit = trie::slotBit(h, shift);
      path[depth] = node;
      if (node->datamap & bit) {
        uint32_t i = trie::index(node->datamap, bit);
        if (!(node->leaves()[i].key() == k)) return nullptr;
        at[depth++] = i;
        Node* parent = editable(path[0], e.id, *e.out);
        Node* root = parent;
        for (unsigned d = 1; d < depth; d++) {
          Node* n = editable(path[d], e.id, *e.out);
          if (n != path[d]) parent->kids()[at[d - 1]] = n;
          parent = n;
        }
        Node::putValue(parent->leaves()[at[depth - 1]], std::move(v), *e.out);
        return root;
      }
      if (!(node->nodemap & bit)) return nullptr;
      uint32_t j = trie::index(node->nodemap, bit);
      at[depth++] = j;
      node = node->kids()[j];
    }
    return nullptr;
  }

  // Returns the changed node: node itself when changed in place, else a new
  // node owned by e.
  template <class KK>
  Node* setNode(const Node* node, uint64_t e, retired& out, unsigned shift, uint64_t h, KK&& k, V&& v,
                bool& added) const {
    uint32_t bit = trie::slotBit(h, shift);
    if (!node) {
      Node* n = Node::alloc(1, 0, e);
      n->datamap = bit;
      Node::makeLeaf(&n->leaves()[0], std::forward<KK>(k), std::move(v));
      added = true;
      return n;
    }
    if (node->collision) {
      for (uint32_t i = 0; i < node->nleaves; i++) {
        if (node->leaves()[i].key() == k) {
          Node* n = editable(node, e, out);
          Node::putValue(n->leaves()[i], std::move(v), out);
          return n;
        }
      }
      loose fresh(std::forward<KK>(k), std::move(v));
      added = true;
      return Node::reshape(node, e, out, node->datamap, node->nodemap, -1, false, fresh.get(), node->nleaves, -1,
                           nullptr, 0);
    }
    if (node->datamap & bit) {
      uint32_t i = trie::index(node->datamap, bit);
      if (node->leaves()[i].key() == k) {
        Node* n = editable(node, e, out);
        Node::putValue(n->leaves()[i], std::move(v), out);
        return n;
      }
      // The resident leaf moves down beside the new one.
      loose resident(node->leaves()[i]);
      uint64_t hr = hash_(resident.get()->key());
      loose fresh(std::forward<KK>(k), std::move(v));
      Node* child = pair(e, shift + trie::kBits, resident.get(), hr, h, fresh.get());
      uint32_t dm = node->datamap & ~bit, nm = node->nodemap | bit;
      added = true;
      return Node::reshape(node, e, out, dm, nm, int(i), false, nullptr, 0, -1, child, trie::index(nm, bit));
    }
    if (node->nodemap & bit) {
      uint32_t j = trie::index(node->nodemap, bit);
      Node* child = setNode(node->kids()[j], e, out, shift + trie::kBits, h, std::forward<KK>(k), std::move(v), added);
      Node* n = editable(node, e, out);
      n->kids()[j] = child;
      return n;
    }
    loose fresh(std::forward<KK>(k), std::move(v));
    added = true;
    uint32_t dm = node->datamap | bit;
    return Node::reshape(node, e, out, dm, node->nodemap, -1, false, fresh.get(), trie::index(dm, bit), -1, nullptr,
                         0);
  }

  // Returns node itself when nothing was removed or it changed in place,
  // else a new node owned by e.
  Node* delNode(const Node* node, uint64_t e, retired& out, unsigned shift, uint64_t h, const K& k,
                bool& removed) const {
    Node* self = const_cast<Node*>(node);
    if (node->collision) {
      for (uint32_t i = 0; i < node->nleaves; i++) {
        if (node->leaves()[i].key() == k) {
          removed = true;
          return Node::reshape(node, e, out, node->datamap, node->nodemap, int(i), true, nullptr, 0, -1, nullptr, 0);
        }
      }
      return self;
    }
    uint32_t bit = trie::slotBit(h, shift);
    if (node->datamap & bit) {
      uint32_t i = trie::index(node->datamap, bit);
      if (!(node->leaves()[i].key() == k)) return self;
      removed = true;
      return Node::reshape(node, e, out, node->datamap & ~bit, node->nodemap, int(i), true, nullptr, 0, -1, nullptr,
                           0);
    }
    if (node->nodemap & bit) {
      uint32_t j = trie::index(node->nodemap, bit);
      Node* child = delNode(node->kids()[j], e, out, shift + trie::kBits, h, k, removed);
      if (!removed) return self;
      if (child->soleLeaf()) {
        // The child's one leaf moves up into this node's slot; the child is
        // this change's own block (a removal always makes a new one).
        loose up(child->leaves()[0]);
        uint32_t dm = node->datamap | bit;
        Node* n = Node::reshape(node, e, out, dm, node->nodemap & ~bit, -1, false, up.get(), trie::index(dm, bit),
                                int(j), nullptr, 0);
        Node::dropOwned(child);
        return n;
      }
      Node* n = editable(node, e, out);
      n->kids()[j] = child;
      return n;
    }
    return self;
  }

  template <class F>
  static bool each(const Node* node, F& visit) {
    if (!node) return true;
    // The children lie elsewhere on the heap: ask for them while this
    // node's leaves are visited.
    Node* const* kids = node->kids();
    for (uint32_t i = 0; i < node->nkids; i++) __builtin_prefetch(kids[i]);
    const L* lf = node->leaves();
    for (uint32_t i = 0; i < node->nleaves; i++) {
      if (!visit(lf[i].key(), lf[i].val)) return false;
    }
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
        if (lx.key() == ly.key()) {
          if (!trie::sameObject(lx.val, ly.val)) out.push_back(lx.key());
        } else {
          out.push_back(lx.key());
          out.push_back(ly.key());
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
      const V* found = b.get(l.key());
      if (!found || !trie::sameObject(*found, l.val)) out.push_back(l.key());
    }
    void leafMissing(const L& l) {
      if (!a.get(l.key())) out.push_back(l.key());
    }
  };

  Node* root_ = nullptr;
  int64_t n_ = 0;
  HashFn hash_ = nullptr;
};

}  // namespace vantrel::model
