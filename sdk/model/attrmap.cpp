/*
 * Manages the shared storage behind AttrKey and AttrMap. A map's block is written only while one
 * map holds it: own and open give the map a block of its own when needed and set owned, which
 * makes later copies duplicate the entries until seal clears it. Blocks are raw memory with
 * entries constructed in place, and release destroys as many as size says.
 */
#include "sdk/model/attrmap.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <ostream>

namespace vantrel::model {

// A 14-byte key fills bytes 0 to 13, with its zero at 14 and its length at 15. A longer one keeps
// a pointer in the first bytes and kHeap at 15, a value no inline length reaches.
AttrKey::AttrKey(std::string_view s) {
  if (s.size() <= kInline) {
    std::memcpy(b_, s.data(), s.size());
    b_[s.size()] = 0;
    b_[kLenAt] = char(s.size());
    return;
  }
  if (s.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("AttrKey: key too long");
  void* p = ::operator new(sizeof(rep) + s.size() + 1);
  rep* r = new (p) rep{{1}, uint32_t(s.size())};
  char* chars = reinterpret_cast<char*>(r + 1);
  std::memcpy(chars, s.data(), s.size());
  chars[s.size()] = 0;
  std::memcpy(b_, &r, sizeof r);
  b_[kLenAt] = kHeap;
}

AttrKey::AttrKey(const AttrKey& o) noexcept {
  std::memcpy(b_, o.b_, sizeof b_);
  if (heap()) ptr()->refs.fetch_add(1, std::memory_order_relaxed);
}

AttrKey::AttrKey(AttrKey&& o) noexcept {
  std::memcpy(b_, o.b_, sizeof b_);
  // Leaves an empty inline key, so that o's destructor doesn't drop the reference that moved.
  o.b_[0] = o.b_[kLenAt] = 0;
}

void AttrKey::swap(AttrKey& o) noexcept {
  char t[sizeof b_];
  std::memcpy(t, b_, sizeof b_);
  std::memcpy(b_, o.b_, sizeof b_);
  std::memcpy(o.b_, t, sizeof b_);
}

void AttrKey::release() noexcept {
  rep* r = ptr();
  if (r->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  r->~rep();
  ::operator delete(r);
}

std::ostream& operator<<(std::ostream& o, const AttrKey& k) { return o << k.view(); }

AttrMap::AttrMap(const AttrMap& o) {
  if (!o.r_) return;
  if (o.r_->owned) {
    r_ = copied(o.r_);
    return;
  }
  o.r_->refs.fetch_add(1, std::memory_order_relaxed);
  r_ = o.r_;
}

AttrMap::rep* AttrMap::allocate(size_t cap) {
  if (cap >= (size_t{1} << 31)) throw std::length_error("AttrMap: too many entries");
  void* p = ::operator new(sizeof(rep) + cap * sizeof(value_type));
  return new (p) rep;
}

void AttrMap::release(rep* r) noexcept {
  if (!r || r->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  value_type* e = r->data();
  for (uint32_t i = 0; i < r->size; i++) e[i].~value_type();
  r->~rep();
  ::operator delete(r);
}

AttrMap::rep* AttrMap::copied(const rep* r) {
  const size_t n = r->size;
  rep* to = allocate(capFor(n));
  value_type* e = to->data();
  const value_type* from = const_cast<rep*>(r)->data();
  try {
    // size grows with each finished entry, so if the third copy throws, release destroys exactly
    // two.
    for (; to->size < n; to->size++) new (e + to->size) value_type(from[to->size]);
  } catch (...) {
    release(to);
    throw;
  }
  return to;
}

AttrMap::value_type* AttrMap::own() {
  if (!r_) return nullptr;
  if (r_->refs.load(std::memory_order_acquire) != 1) {
    rep* mine = copied(r_);
    release(r_);
    r_ = mine;
  }
  r_->owned = 1;
  return r_->data();
}

AttrMap::value_type* AttrMap::open(size_t i, bool& fresh) {
  const size_t n = size();
  const bool alone = r_ && r_->refs.load(std::memory_order_acquire) == 1;
  // The room isn't stored but derived: 9 entries imply room for 12, so a tenth fits, while a
  // thirteenth takes a new block of 16. Up to 8 entries there is no spare room to count on.
  if (alone && n + 1 <= capFor(n)) {
    value_type* e = r_->data();
    fresh = i == n;
    if (!fresh) {
      // The slot past the end is raw memory and needs construction; the others are assigned from
      // the back, so none is overwritten before it has moved.
      new (e + n) value_type(std::move(e[n - 1]));
      for (size_t j = n - 1; j > i; j--) e[j] = std::move(e[j - 1]);
    }
    r_->size = uint32_t(n + 1);
    r_->owned = 1;
    return e + i;
  }
  // A new block: the entries are moved when this map holds the old one
  // alone, else copied; slot i is left unconstructed.
  rep* to = allocate(capFor(n + 1));
  value_type* e = to->data();
  if (r_) {
    value_type* from = r_->data();
    if (alone) {
      for (size_t j = 0; j < n; j++) new (e + (j < i ? j : j + 1)) value_type(std::move(from[j]));
    } else {
      size_t j = 0;
      try {
        for (; j < n; j++) new (e + (j < i ? j : j + 1)) value_type(from[j]);
      } catch (...) {
        for (size_t k = 0; k < j; k++) e[k < i ? k : k + 1].~value_type();
        ::operator delete(to);
        throw;
      }
    }
    release(r_);
  }
  // size already counts the empty slot, so the caller must construct it before the block can be
  // released.
  to->size = uint32_t(n + 1);
  to->owned = 1;
  r_ = to;
  fresh = true;
  return e + i;
}

AttrMap::iterator AttrMap::erase(const_iterator first, const_iterator last) {
  // Taken as offsets first, because own may replace the block that first and last point into.
  const size_t a = size_t(first - cbegin()), b = size_t(last - cbegin());
  value_type* e = own();
  if (a == b) return e + a;
  const size_t n = size();
  std::move(e + b, e + n, e + a);
  for (size_t j = n - (b - a); j < n; j++) e[j].~value_type();
  r_->size = uint32_t(n - (b - a));
  return e + a;
}

void AttrMap::settle() {
  if (!r_) return;
  value_type* e = r_->data();
  const size_t n = r_->size;
  auto before = [](const value_type& x, const value_type& y) { return x.first.view() < y.first.view(); };
  // Stability decides which duplicate stays: b=1, a=2, b=3 sorts to a=2, b=1, b=3, and unique then
  // keeps b=1.
  if (!std::is_sorted(e, e + n, before)) std::stable_sort(e, e + n, before);
  value_type* kept = std::unique(e, e + n, [](const value_type& x, const value_type& y) { return x.first == y.first; });
  for (value_type* x = kept; x != e + n; ++x) x->~value_type();
  r_->size = uint32_t(kept - e);
  r_->owned = 0;
}

bool operator==(const AttrMap& a, const AttrMap& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->first != y->first || !x->second.Equal(y->second)) return false;
  }
  return true;
}

}  // namespace vantrel::model
