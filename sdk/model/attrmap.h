#pragma once
// Attribute maps and event fields: entries sorted by key, held in one block
// that the copies of a map share until one of them is changed. A map is one
// pointer wide; an empty one holds no block. An entry is 48 bytes: its key
// holds up to 14 bytes in itself, longer keys in a text its copies share.
//
// It reads and writes like a std::map of text to Value, with two
// differences: an insertion or an erasure moves the entries after it, so it
// invalidates the iterators and references into the map; and a copy of a
// map whose entries were handed out for writing (through a non-const
// iterator, at or operator[]) takes entries of its own, so that a write
// through them changes only the map it was handed out by.
#include <algorithm>
#include <atomic>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "sdk/model/value.h"

namespace vantrel::model {

// An attribute's key: reads as a std::string (it converts to one and to a
// std::string_view) without being one. Immutable but for assignment.
class AttrKey {
 public:
  AttrKey() noexcept { b_[0] = b_[kLenAt] = 0; }
  AttrKey(std::string_view s);                                      // NOLINT: implicit on purpose
  AttrKey(const std::string& s) : AttrKey(std::string_view(s)) {}  // NOLINT
  AttrKey(const char* s) : AttrKey(std::string_view(s)) {}         // NOLINT
  AttrKey(const AttrKey& o) noexcept;
  AttrKey(AttrKey&& o) noexcept;
  AttrKey& operator=(const AttrKey& o) noexcept {
    AttrKey copy(o);
    swap(copy);
    return *this;
  }
  AttrKey& operator=(AttrKey&& o) noexcept {
    AttrKey gone(std::move(*this));
    swap(o);
    return *this;
  }
  ~AttrKey() {
    if (heap()) release();
  }
  void swap(AttrKey& o) noexcept;

  std::string_view view() const {
    if (!heap()) return {b_, size_t(uint8_t(b_[kLenAt]))};
    const rep* r = ptr();
    return {r->chars(), r->size};
  }
  operator std::string_view() const { return view(); }  // NOLINT: implicit on purpose
  operator std::string() const { return std::string(view()); }  // NOLINT
  const char* data() const { return view().data(); }
  const char* c_str() const { return data(); }  // ends with a zero byte
  size_t size() const { return view().size(); }
  size_t length() const { return size(); }
  bool empty() const { return size() == 0; }
  const char* begin() const { return data(); }
  const char* end() const { return data() + size(); }
  char operator[](size_t i) const { return data()[i]; }
  bool starts_with(std::string_view p) const { return view().starts_with(p); }
  bool starts_with(char c) const { return view().starts_with(c); }
  bool ends_with(std::string_view p) const { return view().ends_with(p); }
  bool ends_with(char c) const { return view().ends_with(c); }
  size_t find(std::string_view s, size_t pos = 0) const { return view().find(s, pos); }
  size_t find(char c, size_t pos = 0) const { return view().find(c, pos); }
  size_t rfind(char c, size_t pos = std::string_view::npos) const { return view().rfind(c, pos); }
  int compare(std::string_view s) const { return view().compare(s); }
  std::string substr(size_t pos = 0, size_t n = std::string_view::npos) const {
    return std::string(view().substr(pos, n));
  }

  friend bool operator==(const AttrKey& a, const AttrKey& b) { return a.view() == b.view(); }
  friend bool operator==(const AttrKey& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const AttrKey& a, const char* b) { return a.view() == b; }
  friend bool operator==(const AttrKey& a, const std::string& b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const AttrKey& a, const AttrKey& b) { return a.view() <=> b.view(); }
  friend std::strong_ordering operator<=>(const AttrKey& a, std::string_view b) { return a.view() <=> b; }
  friend std::strong_ordering operator<=>(const AttrKey& a, const char* b) { return a.view() <=> b; }
  friend std::strong_ordering operator<=>(const AttrKey& a, const std::string& b) {
    return a.view() <=> std::string_view(b);
  }
  friend std::string operator+(const AttrKey& a, std::string_view b) { return std::string(a.view()).append(b); }
  friend std::string operator+(std::string_view a, const AttrKey& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(const AttrKey& a, const char* b) { return a + std::string_view(b); }
  friend std::string operator+(const char* a, const AttrKey& b) { return std::string_view(a) + b; }
  friend std::string operator+(const AttrKey& a, const std::string& b) { return a + std::string_view(b); }
  friend std::string operator+(const std::string& a, const AttrKey& b) { return std::string_view(a) + b; }
  friend std::string operator+(const AttrKey& a, char b) { return std::string(a.view()) + b; }
  friend std::ostream& operator<<(std::ostream& o, const AttrKey& k);

 private:
  // A longer key's text, shared by the key's copies.
  struct rep {
    std::atomic<uint32_t> refs;
    uint32_t size;
    const char* chars() const { return reinterpret_cast<const char*>(this + 1); }
  };
  static constexpr size_t kInline = 14;
  static constexpr size_t kLenAt = 15;   // the inline length, or kHeap
  static constexpr char kHeap = char(0xFF);
  bool heap() const { return b_[kLenAt] == kHeap; }
  rep* ptr() const {
    rep* r;
    __builtin_memcpy(&r, b_, sizeof r);
    return r;
  }
  void release() noexcept;

  alignas(8) char b_[16];
};

class AttrMap {
 public:
  struct value_type {
    AttrKey first;
    Value second;
  };
  using key_type = AttrKey;
  using mapped_type = Value;
  using size_type = size_t;
  using difference_type = ptrdiff_t;
  using reference = value_type&;
  using const_reference = const value_type&;
  using iterator = value_type*;
  using const_iterator = const value_type*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  AttrMap() noexcept = default;
  // Of the entries given twice, the first is kept, as a std::map does.
  AttrMap(std::initializer_list<value_type> init) { assign(init.begin(), init.end()); }
  template <class It>
  AttrMap(It first, It last) {
    assign(first, last);
  }
  AttrMap(const AttrMap& o);
  AttrMap(AttrMap&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  AttrMap& operator=(const AttrMap& o) {
    AttrMap copy(o);
    swap(copy);
    return *this;
  }
  // The map moved from is left empty.
  AttrMap& operator=(AttrMap&& o) noexcept {
    AttrMap gone(std::move(*this));
    swap(o);
    return *this;
  }
  AttrMap& operator=(std::initializer_list<value_type> init) {
    AttrMap copy(init);
    swap(copy);
    return *this;
  }
  ~AttrMap() { release(r_); }

  size_t size() const { return r_ ? r_->size : 0; }
  bool empty() const { return size() == 0; }

  const_iterator begin() const { return r_ ? r_->data() : nullptr; }
  const_iterator end() const { return r_ ? r_->data() + r_->size : nullptr; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  iterator begin() { return own(); }
  iterator end() { return own() + size(); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }

  // The first entry whose key is not before k, and the first after k.
  const_iterator lower_bound(std::string_view k) const { return begin() + lowerIndex(k); }
  const_iterator upper_bound(std::string_view k) const {
    size_t i = lowerIndex(k);
    return begin() + (i < size() && begin()[i].first == k ? i + 1 : i);
  }
  iterator lower_bound(std::string_view k) { return own() + lowerIndex(k); }
  iterator upper_bound(std::string_view k) { return own() + (std::as_const(*this).upper_bound(k) - cbegin()); }

  const_iterator find(std::string_view k) const {
    size_t i = lowerIndex(k);
    return i < size() && begin()[i].first == k ? begin() + i : end();
  }
  iterator find(std::string_view k) {
    const_iterator at = std::as_const(*this).find(k);
    size_t i = size_t(at - cbegin());
    return own() + i;
  }
  bool contains(std::string_view k) const { return find(k) != end(); }
  size_t count(std::string_view k) const { return contains(k) ? 1 : 0; }

  // std::out_of_range when k is not a key.
  const Value& at(std::string_view k) const {
    const_iterator it = find(k);
    if (it == end()) throw std::out_of_range("AttrMap::at");
    return it->second;
  }
  Value& at(std::string_view k) {
    iterator it = find(k);
    if (it == end()) throw std::out_of_range("AttrMap::at");
    return it->second;
  }

  // The value at k, a none value put there first if k is not a key.
  template <class K>
  Value& operator[](K&& k) {
    return tryEmplace(std::forward<K>(k)).first->second;
  }

  // These leave an entry already at the key as it is.
  template <class K, class... A>
  std::pair<iterator, bool> try_emplace(K&& k, A&&... a) {
    return tryEmplace(std::forward<K>(k), std::forward<A>(a)...);
  }
  template <class K, class... A>
  std::pair<iterator, bool> emplace(K&& k, A&&... a) {
    return tryEmplace(std::forward<K>(k), std::forward<A>(a)...);
  }
  std::pair<iterator, bool> insert(value_type&& e) { return tryEmplace(std::move(e.first), std::move(e.second)); }
  std::pair<iterator, bool> insert(const value_type& e) { return tryEmplace(e.first, e.second); }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) tryEmplace(first->first, first->second);
  }
  void insert(std::initializer_list<value_type> init) { insert(init.begin(), init.end()); }

  // Puts v at k, replacing the value there; the bool says whether k is new.
  template <class K, class V>
  std::pair<iterator, bool> insert_or_assign(K&& k, V&& v) {
    Value val(std::forward<V>(v));  // v may be an entry of this map
    auto got = tryEmplace(std::forward<K>(k));
    got.first->second = std::move(val);
    return got;
  }

  // The number of entries erased (0 or 1).
  size_t erase(std::string_view k) {
    const_iterator at = find(k);
    if (at == end()) return 0;
    erase(at);
    return 1;
  }
  // The entry after the erased ones.
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last);
  void clear() noexcept {
    release(r_);
    r_ = nullptr;
  }
  void swap(AttrMap& o) noexcept { std::swap(r_, o.r_); }
  friend void swap(AttrMap& a, AttrMap& b) noexcept { a.swap(b); }

  // Lets the copies taken from now on share the entries again: for a map
  // whose entries no longer change, as a record's once it is stored.
  void seal() noexcept {
    if (r_ && r_->owned) r_->owned = 0;  // an owned block is this map's alone
  }
  // Asks the cache for the first `lines` lines of the entries' block
  // without reading it (the block may end sooner).
  void prefetchHead(size_t lines) const {
    if (!r_) return;
    const char* p = reinterpret_cast<const char*>(r_);
    for (size_t at = 0; at < lines * 64; at += 64) __builtin_prefetch(p + at);
  }
  // Asks the cache for the entries' block, up to its first eight lines.
  void prefetch() const {
    if (!r_) return;
    const char* p = reinterpret_cast<const char*>(r_);
    size_t bytes = std::min<size_t>(sizeof(rep) + r_->size * sizeof(value_type), 8 * 64);
    for (size_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at);
  }

  // Equal when the keys are the same and the values at them Equal.
  friend bool operator==(const AttrMap& a, const AttrMap& b);

 private:
  // The block's entries follow it. Its room is capFor(size) entries or more:
  // no more than the entries for small maps.
  struct rep {
    std::atomic<uint32_t> refs{1};
    uint32_t size : 31 = 0;
    // Entries were handed out for writing: a copy takes its own.
    uint32_t owned : 1 = 0;
    value_type* data() { return reinterpret_cast<value_type*>(this + 1); }
  };
  static_assert(sizeof(rep) % alignof(value_type) == 0);
  static size_t capFor(size_t n) {
    if (n <= 8) return n;
    size_t m = std::bit_ceil(n);
    return m / 4 * 3 >= n ? m / 4 * 3 : m;
  }

  static rep* allocate(size_t cap);
  static void release(rep* r) noexcept;
  // A block with copies of r's entries.
  static rep* copied(const rep* r);
  // The block as this map's alone, marked as handed out; its entries.
  value_type* own();
  size_t lowerIndex(std::string_view k) const {
    size_t lo = 0, hi = size();
    const value_type* e = begin();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (std::string_view(e[mid].first) < k) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  // Room for one more entry at index i, its slot left holding a moved-from
  // entry (or none constructed, when the slot is the new last one: then
  // fresh is set).
  value_type* open(size_t i, bool& fresh);
  template <class K, class... A>
  std::pair<iterator, bool> tryEmplace(K&& k, A&&... a) {
    std::string_view key(k);
    size_t i = lowerIndex(key);
    if (i < size() && begin()[i].first == key) return {own() + i, false};
    // Made before the map changes, so that a throw leaves it as it was.
    AttrKey ownKey(std::forward<K>(k));
    Value v(std::forward<A>(a)...);
    bool fresh = false;
    value_type* e = open(i, fresh);
    if (fresh) {
      new (e) value_type{std::move(ownKey), std::move(v)};
    } else {
      e->first = std::move(ownKey);
      e->second = std::move(v);
    }
    return {e, true};
  }
  template <class It>
  void assign(It first, It last) {
    if constexpr (std::forward_iterator<It>) {
      size_t n = size_t(std::distance(first, last));
      if (n == 0) return;
      r_ = allocate(capFor(n));
      value_type* e = r_->data();
      try {
        for (; first != last; ++first, r_->size++) new (e + r_->size) value_type{first->first, first->second};
      } catch (...) {
        clear();
        throw;
      }
      settle();
    } else {
      for (; first != last; ++first) tryEmplace(first->first, first->second);
      seal();
    }
  }
  // Sorts the entries by key, keeping the first of the ones given twice.
  void settle();

  rep* r_ = nullptr;
};

// Erases the entries pred holds for, as std::erase_if does for a std::map;
// the number erased.
template <class Pred>
size_t erase_if(AttrMap& m, Pred pred) {
  AttrMap::iterator from = m.begin();
  AttrMap::iterator kept = std::remove_if(from, m.end(), [&](const AttrMap::value_type& e) { return pred(e); });
  size_t n = size_t(m.end() - kept);
  m.erase(kept, m.end());
  return n;
}

}  // namespace vantrel::model

template <>
struct std::hash<vantrel::model::AttrKey> {
  size_t operator()(const vantrel::model::AttrKey& k) const noexcept { return std::hash<std::string_view>{}(k.view()); }
};
