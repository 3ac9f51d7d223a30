#pragma once
// A text source for tests and benchmarks: runs come from a table, atlas
// entries from a table or are made up from the size, and the atlas can be
// made to fill after a number of new glyphs. It records what it was asked so
// tests can check the sizes and the frame calls. Once every glyph a frame
// needs is stored, lookups allocate nothing. Main thread only.
#include <cstdint>
#include <unordered_map>

#include "internal/text/source.h"

namespace vantrel::text {

class FakeSource final : public Source {
 public:
  // Runs by id; a run that is set again replaces the old one.
  void SetRun(draw::RunID id, text::Run run) { runs_[id] = std::move(run); }
  void RemoveRun(draw::RunID id) { runs_.erase(id); }

  // The entry of glyph gid of face at every size. A glyph without one gets a
  // made-up box about half an em wide and 0.7 em tall, above the baseline,
  // in cells of 64 pixels across the pages in the order glyphs first come.
  void SetEntry(FaceID face, uint16_t gid, Entry e) { fixed_[fixedKey(face, gid)] = e; }

  // After n new glyphs (of any size, empty ones aside) the atlas is full:
  // later new glyphs fail with ErrAtlasFull, stored ones are still found.
  // A negative n (the default) never fills.
  void SetCapacity(int n) { capacity_ = n; }
  void SetPageSize(int side) { pageSize_ = side; }

  void SetScale(float scale) override { scale_ = scale; }
  float Scale() const override { return scale_; }
  void BeginFrame() override { frames_++; }
  const text::Run* Run(draw::RunID id) override;
  base::Result<Entry> Glyph(const text::Glyph& g, float px) override;
  int PageSize() const override { return pageSize_; }

  // What it was asked: BeginFrame calls, the px of the last Glyph call, the
  // glyphs stored so far and the refusals because the atlas was full.
  int Frames() const { return frames_; }
  float LastPx() const { return lastPx_; }
  int Stored() const { return placed_; }
  int Refused() const { return refused_; }

 private:
  static uint32_t fixedKey(FaceID f, uint16_t gid) { return uint32_t(f) << 16 | gid; }

  std::unordered_map<draw::RunID, text::Run> runs_;
  std::unordered_map<uint32_t, Entry> fixed_;
  std::unordered_map<uint64_t, Entry> stored_;  // by face, glyph and 26.6 size
  float scale_ = 1;
  int pageSize_ = 1024;
  int capacity_ = -1;
  int placed_ = 0;
  int refused_ = 0;
  int frames_ = 0;
  float lastPx_ = 0;
};

}  // namespace vantrel::text
