// Drawing: the head line and the tiles with their fills, bars, names and
// values, status strips and marks and rings, under the zoom transform while
// it moves; and the head's description text.
#include <algorithm>
#include <cmath>

#include "internal/draw/list.h"
#include "internal/lens/treemap/treemap.h"
#include "internal/mark/mark.h"
#include "internal/text/text.h"
#include "internal/theme/theme.h"

namespace vantrel::treemap {

namespace {

draw::Color colour(const theme::Colour& c) { return {c.R, c.G, c.B, c.A}; }
// Scales the theme's own alpha instead of replacing it, so an alpha of 0.5 with k 0.6 comes out as
// 0.3.
draw::Color fade(const theme::Colour& c, float k) { return {c.R, c.G, c.B, c.A * k}; }

constexpr std::string_view kSep = "  \u00b7  ";

text::Style caption(const theme::Theme& th) { return {th.Type.UIFamily, theme::Weight::Regular, th.Type.Caption}; }
text::Style valueStyle(const theme::Theme& th) {
  return {th.Type.ValueFamily, theme::Weight::Regular, th.Type.Caption};
}
text::Style body(const theme::Theme& th, theme::Weight w) { return {th.Type.UIFamily, w, th.Type.Body}; }

}  // namespace

// Layout must run first, because the head and the tiles read the geometry it leaves in geom_. The
// clip is pushed outside the transform, so a zooming tile is cut at the still tile area and the
// head stays put. Labels are left out while the zoom moves.
void Lens::Draw(draw::List& list, const theme::Theme& th, const lens::Frame& f) {
  layout(th, f.Content, f.Scale);
  drawHead(list, th);
  bool m = move_.moving();
  list.PushClip(geom_.area);
  if (m) list.PushTransform(affine());
  // The tiles, their places and their labels are parallel arrays read with one index, so the loop
  // stops at the shorter of the first two.
  size_t n = std::min(tiles_.size(), lay_.Tiles.size());
  for (size_t i = 0; i < n; i++) drawTile(list, th, i, !m);
  if (m) list.PopTransform();
  list.PopClip();
}

// Splits the content into the head band and the tile area. With L 16, M 8, a line height of 20 and
// a content of 800 by 500 at the origin, the band is 28 and the area starts at 16,36 and measures
// 768 by 448. A content too low for the band gives an area of height 0.
void Lens::layout(const theme::Theme& th, const draw::Rect& c, float scale) {
  float L = th.Spacing.L, M = th.Spacing.M;
  float band = txt_->Metrics(body(th, theme::Weight::Regular)).Height() + M;
  float x = c.X + L, y = c.Y + M, w = c.W - 2 * L;
  draw::Rect area{x, y + band, w, std::max(c.H - M - L - band, 0.0f)};
  // The comparison is exact because equal inputs give equal floats. An unchanged area skips
  // place(), but a pending zoom must still be started here.
  if (geom_.valid && area.X == geom_.area.X && area.Y == geom_.area.Y && area.W == geom_.area.W &&
      area.H == geom_.area.H && scale == geom_.scale) {
    startZoom();
    return;
  }
  geom_.head = {x, y, w, band};
  geom_.area = area;
  geom_.scale = scale;
  // One device pixel in layout units: 0.5 at scale 2. The lower bound keeps a scale of 0 from
  // dividing by zero.
  geom_.hair = 1 / std::max(scale, 0.001f);
  geom_.headH = std::ceil(txt_->Metrics(caption(th)).Height() + 4);
  geom_.valid = true;
  place();
  startZoom();
}

// Builds the text that drawHead puts after the measure's name. Every part brings its own leading
// separator, so optional parts drop out without leaving a stray one.
void Lens::describe() {
  desc_.clear();
  if (rootAt_ >= 0) {
    desc_ += kSep;
    desc_ += "in ";
    desc_ += rootName();
  }
  // A tile counts as a leaf when it stands for a node and no other tile names it as parent. Rest
  // tiles have a negative node: they add to the summed number instead.
  std::vector<uint8_t> parent(tiles_.size(), 0);
  int64_t more = 0;
  for (const shown& s : tiles_) {
    if (s.parent >= 0) parent[size_t(s.parent)] = 1;
    more += s.more;
  }
  int64_t leaves = 0;
  for (size_t i = 0; i < tiles_.size(); i++)
    if (tiles_[i].node >= 0 && !parent[i]) leaves++;
  desc_ += kSep;
  desc_ += std::to_string(leaves);
  desc_ += " tiles";
  if (more > 0) {
    desc_ += " and ";
    desc_ += std::to_string(more);
    desc_ += " summed as more";
  }
  if (!measure_.Used.empty()) {
    desc_ += kSep;
    desc_ += "filled by ";
    desc_ += measure_.Used;
  }
  if (tree_.Clamped > 0) {
    desc_ += kSep;
    desc_ += std::to_string(tree_.Clamped);
    desc_ += " fills out of range";
  }
}

// Without a measure the explanation replaces both the name and the description.
void Lens::drawHead(draw::List& list, const theme::Theme& th) {
  text::Style bold = body(th, theme::Weight::SemiBold), plain = body(th, theme::Weight::Regular);
  // Name and description share this baseline, taken from the bold face, so the two weights sit on
  // one line.
  float base = snap(geom_.head.Y + txt_->Metrics(bold).Ascent);
  if (measure_.Name.empty()) {
    list.Text(txt_->ShapeBytes("nothing to size by: no numbers in bytes, counts, seconds or rates", plain),
              {geom_.head.X, base}, colour(th.Colours.TextMuted));
    return;
  }
  list.Text(txt_->ShapeBytes(measure_.Name, bold), {geom_.head.X, base}, colour(th.Colours.Text));
  float x = snap(geom_.head.X + txt_->MeasureBytes(measure_.Name, bold));
  list.Text(txt_->ShapeBytes(desc_, plain), {x, base}, colour(th.Colours.TextMuted));
}

// Paints from back to front: fill, bar, label, then the status strip and the ring, so that the
// state stays visible over the rest. A hidden or empty tile gets none of them.
void Lens::drawTile(draw::List& list, const theme::Theme& th, size_t i, bool labels) {
  const tile::Tile& t = lay_.Tiles[i];
  draw::Rect r = rect(i);
  if (!t.Shown || r.W <= 0 || r.H <= 0) return;
  const tileLabel& l = labels_[i];
  const auto& cs = th.Colours;
  if (t.Group) {
    list.FillRect(r, colour(cs.Surface), 2);
    list.StrokeRect(r, colour(cs.Border), 2, geom_.hair);
    if (labels && t.Header > 0) drawLabel(list, th, l, false, {r.X, r.Y, r.W, t.Header});
  } else if (tiles_[i].node < 0) {
    list.FillRect(r, fade(cs.Surface, 0.6f), 2);
    list.StrokeRect(r, colour(cs.Border), 2, geom_.hair);
    if (labels) drawLabel(list, th, l, true, r);
  } else {
    list.FillRect(r, colour(cs.SurfaceRaised), 2);
    drawBar(list, th, l.fill, r);
    if (labels) drawLabel(list, th, l, true, r);
  }
  drawEdge(list, th, l.status, !t.Group, r);
  drawMark(list, th, l.ref, r);
}

// NaN means there is no fill value and draws nothing, whereas 0 still draws the empty track. At
// scale 1 a 40 by 20 tile with fill 0.5 gets a track 40 wide and 3 high with 20 of it in the
// accent colour. The caller has to pass a fraction of the width, as there is no limit here.
void Lens::drawBar(draw::List& list, const theme::Theme& th, double fill, const draw::Rect& r) {
  float bar = snap(3);
  if (std::isnan(fill) || r.H < 3 * bar || r.W < 8) return;
  list.FillRect({r.X, r.Y + r.H - bar, r.W, bar}, fade(th.Colours.Border, 0.5f), 0);
  float u = snap(static_cast<float>(fill) * r.W);
  if (u > 0) list.FillRect({r.X, r.Y + r.H - bar, u, bar}, colour(th.Colours.Accent), 0);
}

// The strip needs a width of two strips, while the mark needs the larger room markAt asks for, so
// a narrow tile can show the strip alone.
void Lens::drawEdge(draw::List& list, const theme::Theme& th, model::StatusLevel s, bool leaf, const draw::Rect& r) {
  if (!model::Worse(s, model::StatusLevel::OK)) return;
  float strip = snap(3);
  if (r.W < 2 * strip) return;
  theme::Colour c = s == model::StatusLevel::Warn                                     ? th.Status.Warn
                    : s == model::StatusLevel::Crit || s == model::StatusLevel::Down ? th.Status.Fail
                                                                                       : th.Status.Unknown;
  list.FillRect({r.X, r.Y, strip, r.H}, colour(c), 0);
  if (auto p = markAt(th, leaf, r)) mark::DrawOnGrid(mark::OfStatus(th, s).first, list, c, *p, 4, geom_.scale);
}

// Centres the mark on the label's first line, 8 in from the right edge. The top offsets of 4 and 2
// must match those in drawLabel. A leaf at the origin, 100 wide with a line height of 14, gets the
// point 92,11.
std::optional<draw::Point> Lens::markAt(const theme::Theme& th, bool leaf, const draw::Rect& r) const {
  float lh = txt_->Metrics(caption(th)).Height();
  float top = r.Y + (leaf ? 4 : 2);
  if (r.W < 24 || r.H < 4 + lh) return std::nullopt;
  return draw::Point{r.X + r.W - 8, top + lh / 2};
}

// Focus and selection are compared through face(), so choosing a merged member rings the tile that
// stands for its group. Focus wins over selection, and a tile gets at most one ring.
void Lens::drawMark(draw::List& list, const theme::Theme& th, const model::EntityRef& ref, const draw::Rect& r) {
  if (ref.empty()) return;
  draw::Rect ring{r.X - 1, r.Y - 1, r.W + 2, r.H + 2};
  if (!focus_.empty() && face(focus_) == ref) {
    list.StrokeRect(ring, colour(th.Colours.Focus), 3, 2);
    return;
  }
  for (const auto& s : selected_) {
    if (face(s) == ref) {
      list.StrokeRect(ring, colour(th.Colours.Text), 3, 1);
      return;
    }
  }
}

// Texts are drawn whole or not at all. A name that does not fit takes its value with it, since a
// bare number would not say what it belongs to.
void Lens::drawLabel(draw::List& list, const theme::Theme& th, const tileLabel& l, bool leaf, const draw::Rect& r) {
  float right = r.X + r.W - 4, left = r.X + 4, limit = right;
  if (model::Worse(l.status, model::StatusLevel::OK)) {
    left += 3;
    // The name ends at least 16 before the tile's edge, which is 8 before the centre of the mark.
    limit = right - 12;
  }
  float lx = snap(left);
  float top = r.Y + (leaf ? 4 : 2);
  text::Style cap = caption(th), val = valueStyle(th);
  text::LineMetrics cm = txt_->Metrics(cap), vm = txt_->Metrics(val);
  float nameEnd = lx + txt_->MeasureBytes(l.name, cap);
  if (nameEnd > limit || top + cm.Height() > r.Y + r.H) return;
  list.Text(txt_->ShapeBytes(l.name, cap), {lx, snap(top + cm.Ascent)}, colour(th.Colours.Text));
  float vx, vtop, bottom;
  // A leaf puts the value on a second line, below the mark, so the full width is free again, and
  // it keeps clear of the bar at the bottom. A group puts it behind the name on the same baseline,
  // where the limit for the mark still holds.
  if (leaf) {
    vx = lx;
    vtop = top + cm.Height();
    limit = right;
    bottom = r.Y + r.H - snap(3);
  } else {
    vx = snap(nameEnd + 8);
    vtop = top + cm.Ascent - vm.Ascent;
    bottom = r.Y + r.H;
  }
  if (vx + txt_->MeasureBytes(l.value, val) <= limit && vtop + vm.Height() <= bottom)
    list.Text(txt_->ShapeBytes(l.value, val), {vx, snap(vtop + vm.Ascent)}, colour(th.Colours.TextMuted));
}

}  // namespace vantrel::treemap
