// Drawing: the axis with its ticks, and each lane in view with its
// background, status bands, spark line, event marks and label.
#include <algorithm>
#include <cmath>

#include "internal/draw/list.h"
#include "internal/lens/timeline/timeline.h"
#include "internal/mark/mark.h"
#include "internal/text/text.h"
#include "internal/theme/theme.h"
#include "sdk/units/units.h"

namespace vantrel::timeline {

namespace {

// alpha scales the theme colour's own A instead of replacing it: A 0.8 with alpha 0.5 gives 0.4.
draw::Color colour(const theme::Colour& c, float alpha = 1) { return {c.R, c.G, c.B, c.A * alpha}; }

int64_t unixNano(model::TimePoint t) { return t.time_since_epoch().count(); }

constexpr size_t kTextBytes = 512;
constexpr float kMarkR = 3.5f, kStrip = 3;

}  // namespace

// Rounds a logical coordinate to the nearest device pixel: at scale 2, 10.3 becomes 20.6, then 21,
// then 10.5. The floor on the scale keeps a zero scale from dividing by zero.
float Lens::snap(float v) const {
  double s = std::max(geom_.scale, 0.001f);
  return static_cast<float>(std::round(static_cast<double>(v) * s) / s);
}

// Splits the content into the axis strip on top, the list below it and the plot to the right of
// the label column. The column takes 22% of the inner width, held to 150..240: an inner width of
// 1000 gives 220, one of 500 gives 110 and so 150. The plot stays at least 1 wide and the list
// never gets a negative height.
void Lens::layout(const theme::Theme& th, const draw::Rect& c, float scale) {
  const auto& sp = th.Spacing;
  text::LineMetrics m = txt_->Metrics({th.Type.ValueFamily, theme::Weight::Regular, th.Type.Caption});
  float axisH = m.Height() + sp.S;
  float r = std::clamp(0.22f * (c.W - 2 * sp.L), 150.0f, 240.0f);
  geom_.list = {c.X + sp.L, c.Y + sp.M + axisH, c.W - 2 * sp.L, std::max(0.0f, c.H - sp.M - axisH)};
  geom_.plot = {c.X + sp.L + r + sp.M, geom_.list.Y, std::max(1.0f, c.W - 2 * sp.L - r - sp.M), geom_.list.H};
  geom_.axis = {geom_.plot.X, c.Y + sp.M, geom_.plot.W, axisH};
  geom_.valid = true;
  geom_.scale = scale;
  // One device pixel in logical units, 0.5 at scale 2.
  geom_.hair = 1 / std::max(scale, 0.001f);
  // Must come last, since the scroll limit depends on the list height just set.
  clampScroll();
}

// Runs the same layout as Draw, so the pixel count matches the plot that will be drawn. It
// overwrites geom_ as a side effect.
int64_t Lens::SparkPixels(const draw::Rect& r, const theme::Theme& th, float scale) {
  layout(th, r, scale);
  return static_cast<int64_t>(scale * geom_.plot.W);
}

void Lens::Draw(draw::List& list, const theme::Theme& th, const lens::Frame& f) {
  // x() maps times through win_ and geom_, so both are set before anything is drawn; picking
  // between frames reads the same values.
  win_ = f.Window;
  layout(th, f.Content, f.Scale);
  const auto& ty = th.Type;
  const draw::Rect& l = geom_.list;
  // Returning here also guards drawAxis, whose lanes_.size() - 1 would wrap around with no lanes.
  if (lanes_.empty()) {
    text::Style st{ty.UIFamily, theme::Weight::Regular, ty.Body};
    std::string_view s = "no entities to show";
    text::LineMetrics m = txt_->Metrics(st);
    float x0 = l.X + (l.W - txt_->MeasureBytes(s, st)) / 2;
    list.Text(txt_->ShapeBytes(s, st), {x0, l.Y + (l.H - m.Height()) / 2 + m.Ascent}, colour(th.Colours.TextMuted));
    return;
  }
  drawAxis(list, th);
  list.PushClip(l);
  // Starts at the first lane still partly in view: a scroll of 2.5 lane heights starts at lane 2,
  // and the clip trims its hidden part.
  for (auto i = static_cast<size_t>(std::max(0.0f, std::floor(scroll_ / kLaneH)));
       i < lanes_.size() && laneY(i) < l.Y + l.H; i++)
    drawLane(list, th, i);
  list.PopClip();
}

void Lens::drawAxis(draw::List& list, const theme::Theme& th) {
  const auto& ty = th.Type;
  const draw::Rect& a = geom_.axis;
  const draw::Rect& l = geom_.list;
  base::Duration step = timeaxis::Step(win_.Span(), geom_.plot.W);
  text::Style st{ty.ValueFamily, theme::Weight::Regular, ty.Caption};
  // One template width decides for every label at this step whether it fits, so the test doesn't
  // vary with the digits shown.
  float sample = txt_->MeasureBytes(timeaxis::Template(step), st);
  float ascent = txt_->Metrics(st).Ascent;
  // Tick lines stop at the last lane when the lanes don't fill the list.
  float bottom = std::min(laneY(lanes_.size() - 1) + kLaneH, l.Y + l.H);
  draw::Color line = colour(th.Colours.Border, 0.6f), muted = colour(th.Colours.TextMuted);
  for (timeaxis::Tick t = timeaxis::First(win_.From, step, loc_); t.At < win_.To; t = timeaxis::Next(t, step)) {
    float tx = snap(x(unixNano(t.At)));
    list.FillRect({tx, l.Y, geom_.hair, bottom - l.Y}, line, 0);
    // A label that would cross either end of the axis is dropped, but its tick line is already
    // drawn.
    if (tx - sample / 2 < a.X || tx + sample / 2 > a.X + a.W) continue;
    buf_.clear();
    timeaxis::AppendLabel(buf_, t, step);
    list.Text(txt_->Compose(buf_, st), {tx - txt_->MeasureBytes(buf_, st) / 2, a.Y + ascent}, muted);
  }
}

// Paints back to front: background, bands, spark line, event marks, then label and lower border.
// Focus takes precedence over selection for the background.
void Lens::drawLane(draw::List& list, const theme::Theme& th, size_t i) {
  lane& ln = lanes_[i];
  const auto& c = th.Colours;
  const auto& sp = th.Spacing;
  const auto& ty = th.Type;
  const draw::Rect& l = geom_.list;
  const draw::Rect& p = geom_.plot;
  const float y = laneY(i), hair = geom_.hair;
  const bool focused = !focus_.empty() && ln.ref == focus_;
  if (focused) {
    list.FillRect({l.X, y, l.W, kLaneH}, colour(c.SurfaceRaised), 0);
    list.FillRect({l.X, y, 2, kLaneH}, colour(c.Focus), 0);
  } else if (std::find(selected_.begin(), selected_.end(), ln.ref) != selected_.end()) {
    list.FillRect({l.X, y, l.W, kLaneH}, colour(c.Surface), 0);
  }

  // Status bands.
  int64_t from = unixNano(win_.From), to = unixNano(win_.To);
  for (size_t k = 0; k < ln.changes.size(); k++) {
    const Change& ch = ln.changes[k];
    // A level holds until the next change, the last one until the end of the window. With a window
    // of 0..100, Warn at 10 and OK at 30 give one band from 10 to 30, as OK draws none.
    int64_t end = std::min(k + 1 < ln.changes.size() ? ln.changes[k + 1].At : to, to);
    if (ch.Level == model::StatusLevel::OK || end <= from || ch.At >= to) continue;
    float x0 = snap(x(std::max(ch.At, from))), x1 = snap(x(end));
    auto [m, mc] = mark::OfStatus(th, ch.Level);
    list.FillRect({x0, y, x1 - x0, kLaneH}, colour(mc, 0.07f), 0);
    list.FillRect({x0, y + kLaneH - hair - kStrip, x1 - x0, kStrip}, colour(mc), 0);
    // The mark is left out of bands too narrow to hold it with sp.XS on both sides.
    if (x1 - x0 >= 2 * (kMarkR + sp.XS)) mark::Draw(m, list, mc, {x0 + sp.XS + kMarkR, y + sp.XS + kMarkR}, kMarkR, 1);
  }

  // The spark line; a new fit names the metric and its last value.
  if (ln.hasSpark) {
    // Fit takes the width in device pixels. The caption is rewritten only when it returns true, so
    // otherwise the text must already belong to this spark line.
    if (ln.spark.Fit(static_cast<int>(geom_.scale * p.W), win_)) {
      ln.caption.clear();
      lens::AppendShort(ln.caption, ln.spark.Ref.Metric, kTextBytes);
      ln.caption.append("  ");
      units::Append(ln.caption, ln.spark.Unit.view(), ln.spark.Last);
    }
    ln.spark.Draw(list, {p.X, y + sp.S, p.W, kLaneH - 2 * sp.S - kStrip}, colour(c.TextMuted), 0.75f);
  }

  // Event marks within the window.
  auto lo = std::lower_bound(ln.events.begin(), ln.events.end(), from,
                             [](const model::Event* e, int64_t t) { return unixNano(e->At) < t; });
  for (auto it = lo; it != ln.events.end() && unixNano((*it)->At) < to; ++it) {
    float cx = snap(x(unixNano((*it)->At)));
    auto [m, mc] = mark::OfSeverity(th, (*it)->Severity);
    list.FillRect({cx - hair / 2, y + sp.XS, hair, kLaneH - 2 * sp.XS}, colour(mc, 0.35f), 0);
    mark::Draw(m, list, mc, {cx, y + kLaneH / 2}, kMarkR, 1);
  }

  // The label.
  text::Style nameSt{ty.UIFamily, focused ? theme::Weight::SemiBold : theme::Weight::Regular, ty.Body};
  text::Style capSt{ty.UIFamily, theme::Weight::Regular, ty.Caption};
  text::LineMetrics nm = txt_->Metrics(nameSt), cm = txt_->Metrics(capSt);
  float top = y + (kLaneH - nm.Height() - cm.Height()) / 2;
  auto [sm, sc] = mark::OfStatus(th, ln.level);
  mark::Draw(sm, list, sc, {l.X + 12, top + nm.Height() / 2}, 4, 1);
  float tx = l.X + 16 + sp.S;
  // Keeps a long name or caption from running into the plot.
  list.PushClip({tx, y, p.X - sp.M - tx, kLaneH});
  list.Text(txt_->ShapeBytes(ln.name, nameSt), {tx, top + nm.Ascent}, colour(c.Text));
  list.Text(txt_->ShapeBytes(ln.caption, capSt), {tx, top + nm.Height() + cm.Ascent}, colour(c.TextMuted));
  list.PopClip();
  list.FillRect({l.X, y + kLaneH - hair, l.W, hair}, colour(c.Border), 0);
}

}  // namespace vantrel::timeline
