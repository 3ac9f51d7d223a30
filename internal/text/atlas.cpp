/*
 * Reserves room for glyph bitmaps on square pages, filled in rows called shelves, and remembers
 * each place in a hash table with linear probing. After a Lookup miss, Place asks pageWithRoom for
 * a page, which may add one or evict the least recently used, and stores the entry. Both stamp the
 * page with frame_, which protects pages used in the current frame from eviction.
 */
#include "internal/text/atlas.h"

#include <algorithm>
#include <utility>

#include "base/format.h"

namespace vantrel::text {

Atlas::Atlas(int pageSize, int maxPages)
    : pageSize_(pageSize > 0 ? pageSize : 1024), maxPages_(maxPages > 0 ? maxPages : 4) {}

// The probe ends at a free slot, and store guarantees one by keeping the table at most half full.
Atlas::slot* Atlas::findSlot(const GlyphKey& key) {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = GlyphKeyHash{}(key) & mask;; i = (i + 1) & mask) {
    slot& s = slots_[i];
    if (!s.used) return nullptr;
    if (s.key == key) return &s;
  }
}

void Atlas::rehash(size_t cap) {
  std::vector<slot> old = std::exchange(slots_, std::vector<slot>(cap));
  count_ = 0;
  for (const slot& s : old) {
    if (s.used) store(s.key, s.e);
  }
}

void Atlas::store(const GlyphKey& key, const Entry& e) {
  // 64 slots hold 32 entries; the 33rd gives 66 > 64 and doubles the table. Sizes stay powers of
  // two, which the mask needs.
  if ((count_ + 1) * 2 > slots_.size()) rehash(std::max<size_t>(64, slots_.size() * 2));
  const size_t mask = slots_.size() - 1;
  for (size_t i = GlyphKeyHash{}(key) & mask;; i = (i + 1) & mask) {
    slot& s = slots_[i];
    if (!s.used) {
      s = {key, e, true};
      count_++;
      return;
    }
    if (s.key == key) {
      s.e = e;
      return;
    }
  }
}

// The result points into slots_, so it must not be kept across a Place or Reset.
const Entry* Atlas::Lookup(const GlyphKey& key) {
  slot* s = findSlot(key);
  if (s == nullptr) return nullptr;
  // Empty glyphs are stored with page 0 without owning room there, and that page may not exist
  // yet.
  if (s->e.W > 0) pages_[static_cast<size_t>(s->e.Page)].lastUsed = frame_;
  return &s->e;
}

base::Result<Entry> Atlas::Place(const GlyphKey& key, int w, int h, int offX, int offY) {
  Entry e{0, 0, 0, std::max(w, 0), std::max(h, 0), offX, offY};
  if (w <= 0 || h <= 0) {
    e.W = e.H = 0;
    store(key, e);
    return e;
  }
  // Compared in 64 bits: w + 2 must not overflow for any int.
  if (int64_t{pageSize_} < int64_t{w} + 2 || int64_t{pageSize_} < int64_t{h} + 2) {
    return base::Fail(base::Errorf("text: %d×%d glyph exceeds %dpx atlas page", w, h, pageSize_));
  }
  auto index = pageWithRoom(w, h);
  if (!index) return base::Fail(index.error());
  // Taken only now, because pageWithRoom may grow pages_ and move its elements.
  page& p = pages_[static_cast<size_t>(*index)];
  e.Page = *index;
  e.X = p.shelfX;
  e.Y = p.shelfY;
  p.shelfX += w + 1;
  p.shelfH = std::max(p.shelfH, h);
  p.lastUsed = frame_;
  p.dirty = true;
  store(key, e);
  return e;
}

base::Result<int> Atlas::pageWithRoom(int w, int h) {
  for (size_t i = 0; i < pages_.size(); i++) {
    page& p = pages_[i];
    // With 64-pixel pages, shelfX = 50 and w = 20 give 71, so a new shelf is needed; shelfY = 1
    // and shelfH = 12 put it at 14.
    if (p.shelfX + w + 1 > pageSize_) {
      // A new shelf one pixel below the tallest bitmap of this one; the
      // space left on the old shelf stays empty.
      int c = p.shelfY + p.shelfH;
      // Skips the page with its shelf unchanged, so a smaller glyph can still use it.
      if (c + 1 + h + 1 > pageSize_) continue;
      p.shelfX = 1;
      p.shelfY = c + 1;
      p.shelfH = 0;
    }
    if (p.shelfY + h + 1 <= pageSize_) return static_cast<int>(i);
  }
  if (static_cast<int>(pages_.size()) < maxPages_) {
    page p;
    p.img.assign(static_cast<size_t>(pageSize_) * pageSize_, 0);
    pages_.push_back(std::move(p));
    return static_cast<int>(pages_.size()) - 1;
  }
  size_t lru = 0;
  for (size_t i = 1; i < pages_.size(); i++) {
    if (pages_[i].lastUsed < pages_[lru].lastUsed) lru = i;
  }
  // If even the oldest page was used in this frame, all were, and evicting one would break entries
  // already handed out.
  if (pages_[lru].lastUsed == frame_) return base::Fail(ErrAtlasFull);
  evict(static_cast<int>(lru));
  return static_cast<int>(lru);
}

void Atlas::evict(int index) {
  evictions_++;
  // Rebuilt without the page's entries: probing needs no holes.
  std::vector<slot> old = std::exchange(slots_, std::vector<slot>(slots_.size()));
  count_ = 0;
  for (const slot& s : old) {
    if (s.used && !(s.e.W > 0 && s.e.Page == index)) store(s.key, s.e);
  }
  page& p = pages_[static_cast<size_t>(index)];
  std::fill(p.img.begin(), p.img.end(), uint8_t{0});
  p.shelfX = p.shelfY = 1;
  p.shelfH = 0;
  p.dirty = true;
}

void Atlas::Reset() {
  evictions_++;
  pages_.clear();
  slots_.clear();
  count_ = 0;
}

}  // namespace vantrel::text
