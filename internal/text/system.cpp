/*
 * Turns text into runs of placed glyphs and looks those runs up again by id. New loads the faces
 * in a fixed order and builds a fallback chain for each family and weight. ShapeBytes fills a
 * cache slot through shape on a miss, while Compose joins cached single-character runs in a ring
 * of slots. Both kinds of id go through Run and RunText, which give nothing once the id is stale.
 */
#include "internal/text/text.h"

#include <cmath>

#include "base/format.h"
#include "base/utf8.h"
#include "internal/text/cache.h"
#include "internal/text/face.h"
#include "internal/text/loaded.h"
#include "internal/theme/fonts.h"

namespace vantrel::text {

namespace {

// chainOf indexes by the weight's numeric value, so this order must agree with the enum's.
constexpr theme::Weight kWeights[] = {theme::Weight::Regular, theme::Weight::Medium, theme::Weight::SemiBold};
constexpr int kDefaultRuns = 8192;
constexpr size_t kComposerGlyphs = 64;
constexpr size_t kComposerText = 256;

}  // namespace

// Defined here because the unique_ptr members need the complete types, which text.h only declares.
System::System() = default;
System::~System() = default;

base::Result<std::unique_ptr<System>> System::New(Options opts) {
  std::unique_ptr<System> s(new System());
  int runs = opts.Runs > 0 ? opts.Runs : kDefaultRuns;
  // The cap keeps slot + 1 within the low 20 bits of an id.
  s->runs_ = std::make_unique<RunCache>(std::min(runs, kMaxRuns));
  s->atlas_ = text::Atlas(opts.PageSide, opts.PageLimit);
  s->shaper_ = std::make_unique<Shaper>();
  s->shaper_->SetLanguage(DefaultLanguage());
  s->composer_.resize(kComposerSlots);
  for (auto& c : s->composer_) {
    c.run.Glyphs.reserve(kComposerGlyphs);
    c.text.reserve(kComposerText);
  }

  auto add = [&](std::string_view family, std::unique_ptr<Face> face) {
    auto lf = std::make_unique<loadedFace>();
    lf->family = std::string(family);
    lf->upem = face->Upem();
    lf->fixedPitch = face->FixedPitch();
    lf->face = std::move(face);
    s->faces_.push_back(std::move(lf));
  };
  // Load order fixes the face ids: three weights of the first family, three of the second, then
  // the fallback last. The chains below and chainOf rely on it.
  const auto families = theme::Families();
  for (const auto& family : families) {
    for (theme::Weight w : kWeights) {
      auto data = theme::FontData(family, w);
      if (!data) return base::Fail(base::Errorf("text: %s %v: %w", family, w, data.error()));
      auto face = Face::Load(*data);
      if (!face) return base::Fail(base::Errorf("text: %s %v: %w", family, w, face.error()));
      add(family, std::move(*face));
    }
  }
  auto fallback = Face::Load(theme::FallbackFontData());
  if (!fallback) {
    return base::Fail(base::Errorf("text: %s font: %w", theme::FallbackFamily(), fallback.error()));
  }
  add(theme::FallbackFamily(), std::move(*fallback));

  const FaceID fallbackID = static_cast<FaceID>(s->faces_.size() - 1);
  for (int f = 0; f < 2; f++) {
    for (int w = 0; w < 3; w++) {
      // Own family first, then the other family in the same weight, then the fallback: f = 1, w =
      // 2 gives faces 5, 2 and 6.
      s->chains_[f][w] = {{static_cast<FaceID>(f * 3 + w), static_cast<FaceID>((1 - f) * 3 + w), fallbackID}};
    }
  }
  return s;
}

const System::chain& System::chainOf(const Style& style) const {
  int family = style.Family == "JetBrains Mono" ? 1 : 0;  // any other family: Inter's chain
  int weight = static_cast<int>(style.Weight);
  if (weight > 2) weight = 0;
  return chains_[family][weight];
}

RunID System::ShapeBytes(std::string_view bytes, const Style& style) {
  if (RunID id = runs_->Find(bytes, style)) return id;
  // The slot is taken first so that shape can write straight into its run.
  RunID id = runs_->Insert(bytes, style);
  shape(bytes, style, runs_->RunOf(id));
  return id;
}

std::optional<RunID> System::Cached(std::string_view bytes, const Style& style) {
  if (RunID id = runs_->Find(bytes, style)) return id;
  return std::nullopt;
}

void System::shape(std::string_view bytes, const Style& style, text::Run& out) {
  out.Glyphs.clear();
  out.Size = style.Size;
  runeBuf_.clear();
  for (size_t pos = 0; pos < bytes.size();) {
    base::Rune r = base::DecodeRune(bytes, pos);
    runeBuf_.push_back(r.r);
    pos += r.size;
  }

  // Segments: runs of characters that take the same face of the chain.
  const chain& ch = chainOf(style);
  segments_.clear();
  for (size_t k = 0; k < runeBuf_.size(); k++) {
    // A character that no face in the chain has stays with the first face. The lookup only tests
    // for presence; the glyph index comes from the shaper.
    FaceID face = ch.faces[0];
    uint16_t gid;
    for (FaceID f : ch.faces) {
      if (faces_[f]->face->NominalGlyph(runeBuf_[k], &gid)) {
        face = f;
        break;
      }
    }
    if (!segments_.empty() && segments_.back().face == face) {
      // Ends are exclusive: two characters in face 0 and one in face 6 give {0, 2, 0} and {2, 3,
      // 6}.
      segments_.back().end = static_cast<int>(k + 1);
    } else {
      segments_.push_back({static_cast<int>(k), static_cast<int>(k + 1), face});
    }
  }

  float pen = 0;
  for (const segment& seg : segments_) {
    const loadedFace& lf = *faces_[seg.face];
    shaper_->Shape(*lf.face, runeBuf_, static_cast<size_t>(seg.start), static_cast<size_t>(seg.end), shaped_);
    const float s = style.Size / lf.upem;  // font units to logical units
    for (const ShapedGlyph& g : shaped_) {
      // Offsets move this glyph alone and only the advance moves the pen. Font units have y up and
      // runs have y down, hence the minus sign.
      out.Glyphs.push_back({seg.face, g.gid, pen + static_cast<float>(g.xOffset) * s,
                            -static_cast<float>(g.yOffset) * s});
      pen += static_cast<float>(g.xAdvance) * s;
    }
  }
  out.Advance = pen;
}

RunID System::Compose(std::string_view bytes, const Style& style) {
  // Characters are shaped one at a time below, so nothing that depends on their neighbours is
  // applied; other faces need the whole text shaped together.
  if (!faces_[chainOf(style).faces[0]]->fixedPitch) return ShapeBytes(bytes, style);
  const int index = next_;
  next_ = (next_ + 1) % kComposerSlots;
  composed& c = composer_[static_cast<size_t>(index)];
  // Only the slot in use grows: runs composed earlier keep their glyphs.
  if (c.run.Glyphs.capacity() < bytes.size()) {
    c.run.Glyphs.reserve(2 * bytes.size());
    c.text.reserve(8 * bytes.size());
  }
  // A new stamp makes ids from the slot's earlier use stale. The mask keeps it to the id's 14
  // bits, so 16383 is followed by 0.
  c.use = (c.use + 1) & 0x3FFF;
  c.made = true;
  c.text.assign(bytes);
  c.run.Glyphs.clear();
  c.run.Size = style.Size;
  float advance = 0;
  for (size_t pos = 0; pos < bytes.size();) {
    // At least one byte is taken, so the loop always moves on.
    size_t n = std::max<size_t>(base::DecodeRune(bytes, pos).size, 1);
    // The reference is used up before the next ShapeBytes call, which may insert into the cache.
    const text::Run& one = runs_->RunOf(ShapeBytes(bytes.substr(pos, n), style));
    for (const text::Glyph& g : one.Glyphs) c.run.Glyphs.push_back({g.Face, g.GID, g.X + advance, g.Y});
    advance += one.Advance;
    pos += n;
  }
  c.run.Advance = advance;
  // Slot 5 on its first use has stamp 1, which gives 0xFFF00045.
  return kComposedBase | (c.use << 6) | static_cast<RunID>(index);
}

const text::Run* System::Run(RunID id) const {
  if (isComposed(id)) {
    const composed& c = composer_[id & 63];
    // An unused slot has stamp 0, so the stamp alone would accept an id that carries 0; made rules
    // that out.
    if (!c.made || c.use != ((id >> 6) & 0x3FFF)) return nullptr;
    return &c.run;
  }
  const RunCache::slot* s = runs_->Get(id);
  return s ? &s->run : nullptr;
}

std::optional<std::string_view> System::RunText(RunID id) const {
  if (isComposed(id)) {
    const composed& c = composer_[id & 63];
    if (!c.made || c.use != ((id >> 6) & 0x3FFF)) return std::nullopt;
    return std::string_view(c.text);
  }
  const RunCache::slot* s = runs_->Get(id);
  if (!s) return std::nullopt;
  return std::string_view(s->text);
}

float System::MeasureBytes(std::string_view bytes, const Style& style) {
  // Measuring leaves the run in the cache, so shaping the same text and style next is a hit.
  return runs_->RunOf(ShapeBytes(bytes, style)).Advance;
}

LineMetrics System::Metrics(const Style& style) const {
  const loadedFace& lf = *faces_[chainOf(style).faces[0]];
  if (style.Size == 0) return {};
  FaceExtents e = lf.face->Extents();
  const float k = style.Size / lf.upem;
  // The descender is negative below the baseline: −200 of 1000 units at size 20 gives a descent of
  // 4.
  return {e.ascender * k, -e.descender * k, e.lineGap * k};
}

// The view points into the face's own string, so it must not outlive the system.
std::string_view System::FaceFamily(FaceID face) const {
  if (face >= faces_.size()) return "";
  return faces_[face]->family;
}

}  // namespace vantrel::text
