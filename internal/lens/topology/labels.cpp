// Node labels placed greedily in priority order under the frame's budget
// of new text shapings.
#include <algorithm>
#include <charconv>
#include <string_view>

#include "internal/draw/list.h"
#include "internal/lens/lens.h"
#include "internal/lens/topology/topology.h"
#include "internal/text/text.h"
#include "internal/theme/theme.h"
#include "sdk/units/units.h"

namespace vantrel::topology {

namespace {

// Limits the work of one frame: at most this many nodes are tried, and trying stops early once
// kPlaced labels are down.
constexpr size_t kTried = 512;
constexpr size_t kPlaced = 256;
constexpr size_t kShort = 32;

// The attributes are in order of preference, and an empty name ends the list.
struct primary {
  std::string_view kind;
  std::string_view attrs[2];
};
constexpr primary kPrimary[] = {
    {"host", {"role", "os"}},     {"service", {"tier", "state"}}, {"container", {"image", {}}},
    {"database", {"engine", {}}}, {"table", {"rows", {}}},        {"queue", {"broker", {}}},
    {"disk", {"size_bytes", "model"}}, {"process", {"user", {}}},  {"cluster", {"region", {}}},
};

void appendInt(std::string& buf, int64_t n) {
  char d[24];
  auto r = std::to_chars(d, d + sizeof d, n);
  buf.append(d, r.ptr);
}

}  // namespace

void Lens::setStyles(const theme::Theme& th) {
  auto set = [](text::Style& st, const std::string& family, theme::Weight w, float size) {
    st.Family.assign(family);  // keeps the storage
    st.Weight = w;
    st.Size = size;
  };
  set(*labelStyle_, th.Type.UIFamily, theme::Weight::Regular, th.Type.Caption);
  set(*valueStyle_, th.Type.ValueFamily, theme::Weight::Regular, th.Type.Caption);
  set(*regionStyle_, th.Type.UIFamily, theme::Weight::Medium, th.Type.Body);
  // The styles are filled in even without a text system, but the metrics then keep their earlier
  // values.
  if (sys_ == nullptr) return;
  auto of = [&](const text::Style& st) {
    text::LineMetrics m = sys_->Metrics(st);
    return metrics{m.Ascent, m.Descent, m.LineGap};
  };
  labelM_ = of(*labelStyle_);
  valueM_ = of(*valueStyle_);
  regionM_ = of(*regionStyle_);
}

// Cached text costs nothing, so the budget is spent only on text not shaped before. When it runs
// out, pending_ records that something was left out and the caller has to do without the text.
std::optional<draw::RunID> Lens::shaped(std::string_view bytes, const text::Style& st) {
  if (sys_ == nullptr) return std::nullopt;
  if (auto id = sys_->Cached(bytes, st)) return id;
  if (budget_ < 1) {
    pending_ = true;
    return std::nullopt;
  }
  budget_--;
  return sys_->ShapeBytes(bytes, st);
}

int Lens::shapings() const { return kShapings - budget_; }

// Packs the sort keys into one integer where smaller comes first: rank from bit 48, then the
// inverted level, the inverted radius and the node index. For equal rank, a higher level wins,
// then a larger radius. The index makes every key distinct, so the order is stable from frame to
// frame.
uint64_t Lens::priority(size_t i) const {
  const auto level = std::min<uint64_t>(static_cast<uint64_t>(nodes_.Status[i]), 4);
  // Clamped to 8 bits so that a large radius cannot spill into the level's bits. A radius of 20.7
  // becomes 20 and is stored as 235.
  const auto radius = static_cast<uint64_t>(std::clamp(nodes_.Radius[i], 0.0, 255.0));
  return static_cast<uint64_t>(rank(i)) << 48 | (4 - level) << 40 | (255 - radius) << 32 | static_cast<uint32_t>(i);
}

void Lens::drawLabels(draw::List& list, float weight) {
  if (sys_ == nullptr || !world_) return;
  order_.clear();
  for (uint32_t i : visible_) order_.push_back(priority(i));
  const size_t tried = std::min(order_.size(), kTried);
  // Only the front that will be tried needs sorting; the rest stays in no particular order.
  std::partial_sort(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(tried), order_.end());
  placed_.clear();
  for (size_t k = 0; k < tried && placed_.size() < kPlaced; k++) {
    // The cast keeps the low 32 bits of the key, which are the node index.
    drawLabel(list, static_cast<uint32_t>(order_[k]), weight);
  }
}

// Works in three stages: labelLines shapes the text into lines_, fitLabel looks for a free box of
// that size, and only then is anything drawn. A label that fails either stage leaves no trace in
// placed_.
void Lens::drawLabel(draw::List& list, size_t i, float weight) {
  const model::EntityRef& ref = nodes_.Refs[i];
  const model::Entity* e = world_->Entity(ref);
  if (e == nullptr || nodes_.Presence(i) == 0) return;
  model::EntityPtr worstRec = groups_.Worst(ref);
  // Level and reason come from the worst record of the group when there is one, while name,
  // attributes and staleness stay those of the entity itself.
  const model::Entity& worst = worstRec ? *worstRec : *e;
  const model::StatusLevel level = worst.Status.Level;
  const style st = pal_.of(staleSource(e->Source), static_cast<uint8_t>(level));
  if (!labelLines(*e, level, worst.Status.Reason, nodes_.Sources[i], st)) return;
  float W = 0, H = 0;
  for (const labelLine& l : lines_) {
    W = std::max(W, l.w);
    H += l.m.height();
  }
  const bool urgent = static_cast<uint8_t>(level) >= static_cast<uint8_t>(model::StatusLevel::Warn) ||
                      (!emph_.focus.empty() && ref == faceOf(emph_.focus));
  auto spot = fitLabel(i, st, urgent, W, H);
  if (!spot) return;
  const auto [box, align] = *spot;
  // Recorded so that later labels, which have lower priority, keep clear of this box.
  placed_.push_back({box, urgent});
  const float a = alpha(i);
  toLayer(list, far(i) ? draw::LayerFar : draw::LayerBase);
  draw::Color plate = colour(th_->Colours.Background);
  plate.A *= 0.7f * weight * a;
  list.FillRect({box.X - 2, box.Y - 2, box.W + 4, box.H + 4}, plate, 2);
  float y = box.Y;
  for (const labelLine& l : lines_) {
    draw::Color c = l.col;
    c.A *= weight * a;
    // The spare width is shared out by align. A 50-pixel line in an 80-pixel box starts at 0, 15
    // or 30 for align 0, 0.5 or 1.
    list.Text(l.id, {box.X + (box.W - l.w) * align, y + l.m.ascent}, c);
    y += l.m.height();
  }
}

// Builds up to four lines: name, number of sources, primary attribute and reason. If one of them
// cannot be shaped, the whole label is dropped, so a partial one is never shown.
bool Lens::labelLines(const model::Entity& e, model::StatusLevel level, std::string_view reason, int sources,
                      const style& st) {
  lines_.clear();
  buf_.clear();
  if (!e.Name.empty()) {
    lens::AppendShort(buf_, e.Name, kShort);
  } else if (auto parts = model::ParseEntityRef(e.Ref.view())) {
    lens::AppendShort(buf_, parts->Native(), kShort);
  }
  if (!line(*labelStyle_, labelM_, buf_, colour(th_->Colours.Text))) return false;
  const draw::Color muted = colour(th_->Colours.TextMuted);
  if (sources > 1) {
    buf_.clear();
    appendInt(buf_, sources);
    buf_.append(" sources");
    if (!line(*valueStyle_, valueM_, buf_, muted)) return false;
  }
  appendPrimary(e);
  if (!buf_.empty() && !line(*valueStyle_, valueM_, buf_, muted)) return false;
  if (!reason.empty() && level != model::StatusLevel::OK) {
    buf_.clear();
    lens::AppendShort(buf_, reason, kShort);
    draw::Color c = st.col;
    // The reason is written at full strength, whatever alpha the status style carries.
    c.A = 1;
    if (!line(*labelStyle_, labelM_, buf_, c)) return false;
  }
  return true;
}

bool Lens::line(const text::Style& st, const metrics& m, std::string_view text, draw::Color col) {
  auto id = shaped(text, st);
  if (!id) return false;
  const text::Run* run = sys_->Run(*id);
  // Stores the run's ID and not the text, because callers pass buf_ and overwrite it for the next
  // line.
  lines_.push_back({*id, &st, col, run ? run->Advance : 0, m});
  return true;
}

// Leaves buf_ empty when the kind has no entry or none of its attributes is usable, and labelLines
// then skips the line. A disk without size_bytes falls back to its model.
void Lens::appendPrimary(const model::Entity& e) {
  buf_.clear();
  for (const primary& p : kPrimary) {
    if (e.Kind.view() != p.kind) continue;
    for (std::string_view name : p.attrs) {
      if (name.empty()) break;
      auto it = e.Attrs.find(name);
      if (it == e.Attrs.end()) continue;
      const model::Value& v = it->second;
      tmp_.assign(name);
      tmp_.push_back(' ');
      if (v.Type() == model::Type::String) {
        std::string_view s = v.Str();
        size_t slash = s.rfind('/');
        // Keeps what follows the last slash, so an image "team/app:2" reads "image app:2".
        tmp_.append(slash == std::string_view::npos ? s : s.substr(slash + 1));
      } else if (v.Type() == model::Type::Number) {
        units::AppendValue(tmp_, v);
      } else {
        continue;
      }
      lens::AppendShort(buf_, tmp_, kShort);
      return;
    }
    return;
  }
}

// Boxes closer than 2 pixels count as overlapping. Next to a label ending at x = 100, one starting
// at 101 is refused and one at 102 fits.
bool Lens::overlapsPlaced(const draw::Rect& b) const {
  return std::any_of(placed_.begin(), placed_.end(), [&](const placedLabel& l) {
    const draw::Rect& p = l.box;
    return b.X < p.X + p.W + 2 && b.X + b.W + 2 > p.X && b.Y < p.Y + p.H + 2 && b.Y + b.H + 2 > p.Y;
  });
}

bool Lens::coversNode(size_t i, const draw::Rect& b) {
  // The corners are put in order by min and max below, so the box is valid whichever way the world
  // axes run on screen.
  const scene::Vec p0 = cam_->ScreenToWorld({b.X, b.Y}), p1 = cam_->ScreenToWorld({b.X + b.W, b.Y + b.H});
  near_.clear();
  nodes_.Cull({std::min(p0.X, p1.X), std::min(p0.Y, p1.Y), std::max(p0.X, p1.X), std::max(p0.Y, p1.Y)}, near_);
  for (uint32_t j : near_) {
    if (j == i) continue;
    const float rj = screenRadius(j);
    const shape& sh = shapeOf(nodes_.Glyph[j]);
    const draw::Point c = screenOf(j);
    // Cull only supplies candidates. The test itself uses the glyph's own proportions, so a pod of
    // radius 10 blocks 10 pixels to each side but only 6 up and down.
    const float hw = sh.w * rj, hh = sh.h * rj;
    if (b.X < c.X + hw && b.X + b.W > c.X - hw && b.Y < c.Y + hh && b.Y + b.H > c.Y - hh) return true;
  }
  return false;
}

std::optional<std::pair<draw::Rect, float>> Lens::fitLabel(size_t i, const style& st, bool urgent, float W,
                                                            float H) {
  const float r = screenRadius(i);
  const shape& sh = shapeOf(nodes_.Glyph[i]);
  const draw::Point c = screenOf(i);
  const int mw = markWidth(i);
  // The gap leaves room for the mark and the status rings. Two rings and no mark give 6.5 + 3 =
  // 9.5 pixels.
  const float P = (mw > 0 ? static_cast<float>(mw) + 3 : 0) + ringsPad * static_cast<float>(st.rings) + 3;
  // Tried in this order: below, above, right, left. The second value is the text alignment, which
  // turns side labels towards their node.
  const std::pair<draw::Rect, float> spots[4] = {
      {{c.X - W / 2, c.Y + sh.h * r + P, W, H}, 0.5f},
      {{c.X - W / 2, c.Y - (sh.h * r + P) - H, W, H}, 0.5f},
      {{c.X + sh.w * r + P, c.Y - H / 2, W, H}, 0},
      {{c.X - (sh.w * r + P) - W, c.Y - H / 2, W, H}, 1},
  };
  for (const auto& s : spots) {
    if (!overlapsPlaced(s.first) && !coversNode(i, s.first)) return s;
  }
  // An urgent label may cover other nodes rather than go missing, but it still never overlaps a
  // placed label.
  if (urgent) {
    for (const auto& s : spots) {
      if (!overlapsPlaced(s.first)) return s;
    }
  }
  return std::nullopt;
}

}  // namespace vantrel::topology
