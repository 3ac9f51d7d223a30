#include "internal/text/atlas.h"

#include <algorithm>

#include "base/format.h"

namespace vantrel::text {

Atlas::Atlas(int pageSize, int maxPages)
    : pageSize_(pageSize > 0 ? pageSize : 1024), maxPages_(maxPages > 0 ? maxPages : 4) {}

const Entry* Atlas::Lookup(const GlyphKey& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  if (it->second.W > 0) pages_[static_cast<size_t>(it->second.Page)].lastUsed = frame_;
  return &it->second;
}

base::Result<Entry> Atlas::Place(const GlyphKey& key, int w, int h, int offX, int offY) {
  Entry e{0, 0, 0, std::max(w, 0), std::max(h, 0), offX, offY};
  if (w <= 0 || h <= 0) {
    e.W = e.H = 0;
    entries_.insert_or_assign(key, e);
    return e;
  }
  // Compared in 64 bits: w + 2 must not overflow for any int.
  if (int64_t{pageSize_} < int64_t{w} + 2 || int64_t{pageSize_} < int64_t{h} + 2) {
    return base::Fail(base::Errorf("text: %d×%d glyph exceeds %dpx atlas page", w, h, pageSize_));
  }
  auto index = pageWithRoom(w, h);
  if (!index) return base::Fail(index.error());
  page& p = pages_[static_cast<size_t>(*index)];
  e.Page = *index;
  e.X = p.shelfX;
  e.Y = p.shelfY;
  p.shelfX += w + 1;
  p.shelfH = std::max(p.shelfH, h);
  p.lastUsed = frame_;
  p.dirty = true;
  entries_.insert_or_assign(key, e);
  return e;
}

base::Result<int> Atlas::pageWithRoom(int w, int h) {
  for (size_t i = 0; i < pages_.size(); i++) {
    page& p = pages_[i];
    if (p.shelfX + w + 1 > pageSize_) {
      // A new shelf one pixel below the tallest bitmap of this one; the
      // space left on the old shelf stays empty.
      int c = p.shelfY + p.shelfH;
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
  if (pages_[lru].lastUsed == frame_) return base::Fail(ErrAtlasFull);
  evict(static_cast<int>(lru));
  return static_cast<int>(lru);
}

void Atlas::evict(int index) {
  std::erase_if(entries_, [index](const auto& kv) { return kv.second.W > 0 && kv.second.Page == index; });
  page& p = pages_[static_cast<size_t>(index)];
  std::fill(p.img.begin(), p.img.end(), uint8_t{0});
  p.shelfX = p.shelfY = 1;
  p.shelfH = 0;
  p.dirty = true;
}

void Atlas::Reset() {
  pages_.clear();
  entries_.clear();
}

}  // namespace vantrel::text
