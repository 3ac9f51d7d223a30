#pragma once
// The glyph atlas: square 8-bit alpha pages that hold glyph bitmaps, packed
// on shelves, with whole pages evicted least recently used first when all
// are full. The renderer uploads the pages that changed once per frame. Main
// thread only, as the text system that owns it.
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "internal/text/source.h"

namespace vantrel::text {

// A glyph of a face at a size: PPEM is device pixels per em in 26.6 fixed
// point (64 × pixels).
struct GlyphKey {
  FaceID Face = 0;
  uint16_t GID = 0;
  int32_t PPEM = 0;
  bool operator==(const GlyphKey&) const = default;
};

struct GlyphKeyHash {
  size_t operator()(const GlyphKey& k) const {
    uint64_t v = (uint64_t{k.Face} << 48) | (uint64_t{k.GID} << 32) | static_cast<uint32_t>(k.PPEM);
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdull;
    v ^= v >> 33;
    return static_cast<size_t>(v);
  }
};

struct PixelRect {
  int X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  bool operator==(const PixelRect&) const = default;
};

// The pixel rectangle of an entry's bitmap in its page.
inline PixelRect Rect(const Entry& e) { return {e.X, e.Y, e.X + e.W, e.Y + e.H}; }

class Atlas {
 public:
  // A value of 0 or less takes 1024-pixel pages and 4 pages. No page exists
  // until the first glyph needs one.
  explicit Atlas(int pageSize = 0, int maxPages = 0);

  // The stored entry, or null; a found entry with W > 0 marks its page as
  // used in this frame. The pointer is valid until the next Place or Reset.
  const Entry* Lookup(const GlyphKey& key);

  // Reserves room for a w × h bitmap, stores and returns its entry; the
  // caller then writes the pixels (PagePixels). A w or h of 0 or less stores
  // an empty entry. Fails with "text: %d×%d glyph exceeds %dpx atlas page"
  // or ErrAtlasFull (source.h: every page holds glyphs used this frame).
  [[nodiscard]] base::Result<Entry> Place(const GlyphKey& key, int w, int h, int offX, int offY);

  void BeginFrame() { frame_++; }
  void Reset();

  int Pages() const { return static_cast<int>(pages_.size()); }
  // Page i's pixels, side × side bytes, rows packed.
  std::span<const uint8_t> Page(int i) const { return pages_[static_cast<size_t>(i)].img; }
  uint8_t* PagePixels(int i) { return pages_[static_cast<size_t>(i)].img.data(); }
  int PageSize() const { return pageSize_; }
  int MaxPages() const { return maxPages_; }
  size_t Len() const { return count_; }
  bool Dirty(int i) const { return pages_[static_cast<size_t>(i)].dirty; }
  void ClearDirty(int i) { pages_[static_cast<size_t>(i)].dirty = false; }
  uint64_t Frame() const { return frame_; }
  // Pages evicted or dropped so far: a count that stays means every placed
  // glyph still has its pixels.
  uint64_t Evictions() const { return evictions_; }

 private:
  struct page {
    std::vector<uint8_t> img;
    int shelfX = 1, shelfY = 1, shelfH = 0;
    uint64_t lastUsed = 0;
    bool dirty = false;
  };

  // The entries: open addressing with linear probing, at most half full,
  // so a warm frame's lookups touch one or two slots each.
  struct slot {
    GlyphKey key;
    Entry e;
    bool used = false;
  };

  base::Result<int> pageWithRoom(int w, int h);
  void evict(int index);
  slot* findSlot(const GlyphKey& key);
  void store(const GlyphKey& key, const Entry& e);
  void rehash(size_t cap);

  int pageSize_;
  int maxPages_;
  std::vector<page> pages_;
  std::vector<slot> slots_;  // empty or a power of two
  size_t count_ = 0;
  uint64_t frame_ = 1;
  uint64_t evictions_ = 0;
};

// NewAtlas is the constructor under the name the text system's options use.
inline Atlas NewAtlas(int pageSize, int maxPages) { return Atlas(pageSize, maxPages); }

}  // namespace vantrel::text
