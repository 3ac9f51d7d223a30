// Drawing: the head line with its legend and the tiles, snapped to device
// pixels, with names, values, spark lines and rings.
#include <cmath>

#include "internal/draw/list.h"
#include "internal/lens/grid/grid.h"
#include "internal/lens/grid/heat.h"
#include "internal/text/text.h"
#include "internal/theme/theme.h"

namespace vantrel::grid {

namespace {

draw::Color colour(const theme::Colour& c) { return {c.R, c.G, c.B, c.A}; }

constexpr std::string_view kSep = "  \u00b7  ";

}  // namespace

// layout comes first because the scale-dependent steps and refresh need its tile width, which is
// passed on in device pixels. The head and tiles follow, with rank_ turning a place on screen into
// an index in cells_.
void Lens::Draw(draw::List& list, const theme::Theme& th, const lens::Frame& f) {
  layout(th, f.Content);
  geom_.scale = f.Scale;
  geom_.hair = 1 / std::max(f.Scale, 0.001f);
  refresh(f.Window, static_cast<int64_t>(geom_.tiles.W * f.Scale));
  drawHead(list, th);
  if (cells_.empty() || geom_.tiles.Cols <= 0) return;
  list.PushClip(geom_.area);
  int64_t shown = Shown();
  const inks k = inksOf(th);
  for (int64_t i = 0; i < shown; i++) drawTile(list, th, k, cells_[rank_[i]], snapRect(tileRect(i)));
  list.PopClip();
}

float Lens::snap(float v) const {
  double s = geom_.scale;
  return static_cast<float>(std::round(static_cast<double>(v) * s) / s);
}

// Edges are snapped rather than the size, so rectangles that share an edge still meet. At scale 1,
// X 0.4 and W 10.2 become 0 and 11, and a neighbour starting at 10.6 also starts at 11.
draw::Rect Lens::snapRect(const draw::Rect& r) const {
  float x = snap(r.X), y = snap(r.Y);
  return {x, y, snap(r.X + r.W) - x, snap(r.Y + r.H) - y};
}

// y is the baseline, not the top. The returned x is where the text ends, so calls can be chained
// along a line.
float Lens::text(draw::List& list, std::string_view s, float x, float y, draw::Color c, const std::string& family,
                 theme::Weight w, float size) {
  text::Style st{family, w, size};
  list.Text(txt_->ShapeBytes(s, st), {x, y}, c);
  return x + txt_->MeasureBytes(s, st);
}

void Lens::drawHead(draw::List& list, const theme::Theme& th) {
  const auto& ty = th.Type;
  const draw::Rect& h = geom_.head;
  float ascent = txt_->Metrics({ty.UIFamily, theme::Weight::SemiBold, ty.Body}).Ascent;
  float base = h.Y + ascent;
  if (choice_.Metric.empty()) {
    text(list, "no metrics to show", h.X, base, colour(th.Colours.TextMuted), ty.UIFamily, theme::Weight::Regular,
         ty.Body);
    return;
  }
  // Here head_ is a whole sentence that already names the metric, so it is drawn alone, without
  // the legend. Otherwise head_ starts with a separator and continues the metric name.
  if (isEmpty()) {
    text(list, head_, h.X, base, colour(th.Colours.Text), ty.UIFamily, theme::Weight::Regular, ty.Body);
    return;
  }
  float left = legendLeft(th);
  // The clip keeps long text off the legend; the lower bound avoids a negative width when the head
  // is too narrow.
  list.PushClip({h.X, h.Y, std::max(left - th.Spacing.L - h.X, 0.0f), h.H});
  float x = text(list, choice_.Metric, h.X, base, colour(th.Colours.Text), ty.UIFamily, theme::Weight::SemiBold,
                 ty.Body);
  x = text(list, head_, x, base, colour(th.Colours.TextMuted), ty.UIFamily, theme::Weight::Regular, ty.Body);
  // Tiles below 40 high carry no text of their own, so the head names the pointed one. The limit
  // has to agree with the one in drawTile.
  if (!cells_.empty() && geom_.tiles.H < 40) drawPointed(list, th, x, base);
  list.PopClip();
  drawLegend(list, th, base - 0.5f * ascent);
}

// Has to add up the same widths as drawLegend: high label, gap, bar of 160, gap, low label. With
// the right edge at 640, labels of 30 and 10 and gaps of 8, both arrive at 424.
float Lens::legendLeft(const theme::Theme& th) {
  text::Style st{th.Type.ValueFamily, theme::Weight::Regular, th.Type.Caption};
  const draw::Rect& h = geom_.head;
  return h.X + h.W - (160 + txt_->MeasureBytes(legend_[1], st) + txt_->MeasureBytes(legend_[0], st) + 2 * th.Spacing.S);
}

void Lens::drawLegend(draw::List& list, const theme::Theme& th, float y) {
  text::Style st{th.Type.ValueFamily, theme::Weight::Regular, th.Type.Caption};
  text::LineMetrics m = txt_->Metrics(st);
  const draw::Rect& h = geom_.head;
  float hiX = h.X + h.W - txt_->MeasureBytes(legend_[1], st);
  float barX = hiX - th.Spacing.S - 160;
  for (int i = 0; i < 32; i++) {
    // Each step ends at the snapped x where the next begins, so the 32 steps of 5 leave no gaps.
    // The colour is taken at the middle of a step.
    float x0 = snap(barX + 5.0f * static_cast<float>(i)), x1 = snap(barX + 5.0f * static_cast<float>(i + 1));
    list.FillRect({x0, y - 4, x1 - x0, 8}, Heat((i + 0.5) / 32), 0);
  }
  // y is the middle of the bar, so the line's top lies half its height above it, and the ascent
  // leads down to the baseline.
  float ty = y - 0.5f * m.Height() + m.Ascent;
  draw::Color muted = colour(th.Colours.TextMuted);
  float loW = txt_->MeasureBytes(legend_[0], st);
  text(list, legend_[0], barX - th.Spacing.S - loW, ty, muted, st.Family, st.Weight, st.Size);
  text(list, legend_[1], hiX, ty, muted, st.Family, st.Weight, st.Size);
}

// The hint is shown when nothing is pointed at, and also when the pointed entity has no cell or
// ranks beyond the tiles shown.
void Lens::drawPointed(draw::List& list, const theme::Theme& th, float x, float y) {
  const auto& ty = th.Type;
  draw::Color muted = colour(th.Colours.TextMuted);
  x = text(list, kSep, x, y, muted, ty.UIFamily, theme::Weight::Regular, ty.Body);
  if (!hover_.empty()) {
    if (auto c = cellOf(hover_)) {
      auto pos = std::find(rank_.begin(), rank_.end(), *c) - rank_.begin();
      if (pos < Shown()) {
        const cell& cl = cells_[*c];
        x = text(list, cl.name, x, y, colour(th.Colours.Text), ty.UIFamily, theme::Weight::Regular, ty.Body);
        x = text(list, "  ", x, y, muted, ty.UIFamily, theme::Weight::Regular, ty.Body);
        text(list, cl.text, x, y, muted, ty.ValueFamily, theme::Weight::Regular, ty.Caption);
        return;
      }
    }
  }
  text(list, "point at a tile for its name", x, y, muted, ty.UIFamily, theme::Weight::Regular, ty.Body);
}

void Lens::drawTile(draw::List& list, const theme::Theme& th, const inks& k, const cell& c, const draw::Rect& r) {
  draw::Color inkC;
  // NaN means no value, so there is no place on the heat scale and the tile gets a plain bordered
  // surface. Otherwise the value is placed between lo_ and hi_: 75 between 50 and 100 gives 0.5.
  if (!std::isnan(c.value)) {
    draw::Color col = Heat((c.value - lo_) / (hi_ - lo_));
    list.FillRect(r, col, 2);
    inkC = ink(k, col);
  } else {
    list.FillRect(r, colour(th.Colours.Surface), 2);
    draw::Color border = colour(th.Colours.Border);
    border.A *= 0.6f;
    list.StrokeRect(r, border, 2, geom_.hair);
    inkC = colour(th.Colours.Text);
  }
  // Without text the spark line takes the lower half less a margin of 4: on a tile 30 high it
  // starts at 15 and is 11 high. With text it starts 2 below drawText's last line.
  float sparkTop = r.Y + 0.5f * r.H;
  if (r.H >= 40) sparkTop = drawText(list, th, c, r, inkC) + 2;
  if (c.hasSpark && r.H >= 20)
    c.spark.Draw(list, {r.X + 4, sparkTop, r.W - 8, r.Y + r.H - 4 - sparkTop}, inkC, 0.45f);
  // Tile and ref are compared by their Face when groups are in use, so a focused or selected ref
  // also rings the tile that stands for its group.
  auto face = [&](const model::EntityRef& ref) { return groups_.Absent() ? ref : groups_.Face(ref); };
  model::EntityRef mine = face(c.ref);
  draw::Rect ring{r.X - 1, r.Y - 1, r.W + 2, r.H + 2};
  if (!focus_.empty() && face(focus_) == mine) {
    list.StrokeRect(ring, colour(th.Colours.Focus), 3, 2);
    // Returning here gives the focus ring precedence; a tile both focused and selected gets one
    // ring.
    return;
  }
  for (const auto& s : selected_) {
    if (face(s) == mine) {
      list.StrokeRect(ring, colour(th.Colours.Text), 3, 1);
      return;
    }
  }
}

float Lens::drawText(draw::List& list, const theme::Theme& th, const cell& c, const draw::Rect& r, draw::Color inkC) {
  const auto& ty = th.Type;
  text::LineMetrics m1 = txt_->Metrics({ty.UIFamily, theme::Weight::Regular, ty.Caption});
  text::LineMetrics m2 = txt_->Metrics({ty.ValueFamily, theme::Weight::Regular, ty.Caption});
  list.PushClip({r.X + 4, r.Y, r.W - 8, r.H});
  text(list, c.name, r.X + 4, r.Y + 4 + m1.Ascent, inkC, ty.UIFamily, theme::Weight::Regular, ty.Caption);
  float top = r.Y + 4 + m1.Height();
  text(list, c.text, r.X + 4, top + m2.Ascent, inkC, ty.ValueFamily, theme::Weight::Regular, ty.Caption);
  list.PopClip();
  return top + m2.Height();
}

}  // namespace vantrel::grid
