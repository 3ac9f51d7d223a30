// Layout and drawing: the faded lens beneath, the panel with a head per
// side and the middle column, then the scrolling body of metric rows and
// attributes.
#include <algorithm>
#include <cmath>

#include "internal/draw/list.h"
#include "internal/lens/compare/compare.h"
#include "internal/text/text.h"
#include "internal/theme/theme.h"

namespace vantrel::compare {

namespace {

// Multiplies the theme's own alpha instead of replacing it, so translucent colours keep their
// proportion while the lens fades.
draw::Color colour(const theme::Colour& c, float alpha) { return {c.R, c.G, c.B, c.A * alpha}; }

// In layout units, not device pixels: spark height, widest panel, limits of the middle column, the
// distance the panel slides while opening, and the margin below the body in which rows are still
// drawn.
constexpr float kSpark = 28, kPanelMax = 1040, kMidMin = 112, kMidMax = 176, kSlide = 24, kCull = 24;

text::Style style(const std::string& family, theme::Weight w, float size) { return {family, w, size}; }

// Returns a reference into th. Crit and Down share one colour, and a level without a case of its
// own, such as unknown, is muted.
const theme::Colour& statusColour(const theme::Theme& th, model::StatusLevel l) {
  switch (l) {
    case model::StatusLevel::OK:
      return th.Status.OK;
    case model::StatusLevel::Warn:
      return th.Status.Warn;
    case model::StatusLevel::Crit:
    case model::StatusLevel::Down:
      return th.Status.Fail;
    default:
      return th.Colours.TextMuted;
  }
}

}  // namespace

float Lens::snap(float v) const {
  // The floor on the scale keeps the division below away from zero. Values round down to a whole
  // device pixel: at scale 2, 10.7 becomes floor(21.4) / 2 = 10.5.
  double s = std::max(geom_.scale, 0.001f);
  return static_cast<float>(std::floor(static_cast<double>(v) * s) / s);
}

float Lens::lineH(const text::Style& st) const { return txt_->Metrics(st).Height(); }

// Takes y as the top of the line and returns the top of the next. Only the drawing position is
// snapped, so rounding does not add up over many lines, and an empty text still takes its height.
float Lens::line(draw::List& list, std::string_view s, const text::Style& st, float x, float y, draw::Color c) {
  text::LineMetrics m = txt_->Metrics(st);
  if (!s.empty()) list.Text(txt_->ShapeBytes(s, st), {snap(x), snap(y + m.Ascent)}, c);
  return y + m.Height();
}

float Lens::centred(draw::List& list, std::string_view s, const text::Style& st, const draw::Rect& r, float y,
                    draw::Color c) {
  // Text wider than r sticks out equally on both sides; nothing is cut here.
  return line(list, s, st, r.X + (r.W - txt_->MeasureBytes(s, st)) / 2, y, c);
}

void Lens::layout(const theme::Theme& th, const draw::Rect& c, float scale) {
  float s = std::max(scale, 0.001f);
  // Same content rect and scale: the geometry stands, and so does the measured content height,
  // which a new layout would reset.
  if (geom_.valid && geom_.content.X == c.X && geom_.content.Y == c.Y && geom_.content.W == c.W &&
      geom_.content.H == c.H && geom_.scale == s)
    return;
  // Has to come before the first snap, which reads this scale.
  geom_.scale = s;
  const float L = th.Spacing.L, M = th.Spacing.M;
  const auto& ty = th.Type;
  geometry& g = geom_;
  // At scale 1 a content 1400 wide gives a panel of 1040 at X + 180, as long as the two margins
  // take no more than 360.
  g.panel.W = snap(std::min(c.W - 2 * L, kPanelMax));
  g.panel.X = snap(c.X + (c.W - g.panel.W) / 2);
  g.panel.Y = snap(c.Y + L);
  g.panel.H = snap(c.H - 2 * L);
  g.in = {g.panel.X + L, g.panel.Y + L, g.panel.W - 2 * L, g.panel.H - 2 * L};
  // A fifth of the inner width within limits: 700 gives 140, 500 is raised to 112, 1000 is held at
  // 176. The side columns halve what remains after two gaps.
  float midW = snap(std::clamp(0.2f * g.in.W, kMidMin, kMidMax));
  float cw = snap((g.in.W - midW - 2 * M) / 2);
  // Four lines, matching what drawHead writes: name, status, source and window. A line added there
  // needs room here.
  float hh = lineH(style(ty.UIFamily, theme::Weight::SemiBold, ty.Title)) +
             lineH(style(ty.UIFamily, theme::Weight::Regular, ty.Body)) +
             2 * lineH(style(ty.UIFamily, theme::Weight::Regular, ty.Caption));
  g.cols[0] = {g.in.X, g.in.Y, cw, hh};
  // Placed from the right edge, so any rounding ends up in the gap beside the middle column.
  g.cols[1] = {snap(g.in.X + g.in.W - cw), g.in.Y, cw, hh};
  g.mid = {snap(g.in.X + (g.in.W - midW) / 2), g.in.Y, midW, hh};
  g.heads = g.cols;
  g.body = {g.in.X, g.in.Y + hh + M, g.in.W, g.in.H - hh - M};
  g.valid = true;
  g.content = c;
  // Unknown until Draw has gone through the rows and attributes.
  g.tall = 0;
}

int64_t Lens::SparkPixels(const draw::Rect& r, const theme::Theme& th, float scale) {
  // Runs the layout itself, so the width can be asked for before the first frame.
  layout(th, r, scale);
  return static_cast<int64_t>(scale * geom_.cols[0].W);
}

void Lens::Draw(draw::List& list, const theme::Theme& th, const lens::Frame& f) {
  if (!Visible()) return;
  // Eases the linear progress: t_ of 0.25 gives e of about 0.156, so the panel still sits 20.25
  // below its place; at 1 the offset is 0.
  const float e = t_ * t_ * (3 - 2 * t_);
  const float dy = kSlide * (1 - e);
  const auto& c = th.Colours;
  const float M = th.Spacing.M;
  list.FillRect(f.Full, colour(c.Background, e), 0);
  layout(th, f.Content, f.Scale);
  // The slide is added to copies. The stored geometry stays at the resting position.
  draw::Rect panel = geom_.panel;
  panel.Y += dy;
  list.FillRect(panel, colour(c.SurfaceRaised, 0.96f * e), th.Radius.M);
  list.StrokeRect(panel, colour(c.Border, e), th.Radius.M, 1);
  drawHead(list, th, 0, dy, e);
  drawHead(list, th, 1, dy, e);

  const auto& ty = th.Type;
  text::Style capSemi = style(ty.UIFamily, theme::Weight::SemiBold, ty.Caption);
  text::Style cap = style(ty.UIFamily, theme::Weight::Regular, ty.Caption);
  float y = centred(list, "difference", capSemi, geom_.mid, geom_.mid.Y + dy, colour(c.TextMuted, e));
  centred(list, "right \u2212 left", cap, geom_.mid, y, colour(c.TextMuted, e));

  const draw::Rect& in = geom_.in;
  float ly = geom_.body.Y + dy - M / 2;
  list.Line({in.X, ly}, {in.X + in.W, ly}, colour(c.Border, e), 1);

  draw::Rect body = geom_.body;
  body.Y += dy;
  // Keeps scrolled rows from painting over the heads; must be matched by the PopClip below.
  list.PushClip(body);
  float end = drawRows(list, th, body.Y - scroll_, dy, e);
  if (!attrs_.empty()) end = drawAttrs(list, th, end + th.Spacing.L, e);
  // Adding the scroll back gives the full height wherever the body is scrolled to: with the body
  // at 100 and a scroll of 80, content from 20 to 520 measures 500.
  geom_.tall = end + scroll_ - body.Y;
  list.PopClip();
}

void Lens::drawHead(draw::List& list, const theme::Theme& th, int i, float dy, float e) {
  head& h = heads_[i];
  const Side& s = i == 0 ? pair_.A : pair_.B;
  // The window text is rebuilt only when the window changes. The written flag covers the first
  // frame, when a default window could happen to match.
  if (!h.written || !(h.win.From == s.Window.From && h.win.To == s.Window.To)) {
    h.win = s.Window;
    h.written = true;
    h.when.clear();
    appendWindow(h.when, h.win.From, h.win.To, loc_);
  }
  const auto& ty = th.Type;
  const auto& c = th.Colours;
  float x = geom_.cols[i].X, y = geom_.cols[i].Y + dy;
  y = line(list, h.name, style(ty.UIFamily, theme::Weight::SemiBold, ty.Title), x, y, colour(c.Text, e));
  y = line(list, h.statusText, style(ty.UIFamily, theme::Weight::Regular, ty.Body), x, y,
           colour(statusColour(th, h.status.Level), e));
  text::Style cap = style(ty.UIFamily, theme::Weight::Regular, ty.Caption);
  y = line(list, h.source, cap, x, y, colour(c.TextMuted, e));
  line(list, h.when, cap, x, y, colour(c.TextMuted, e));
}

float Lens::drawRows(draw::List& list, const theme::Theme& th, float y, float dy, float e) {
  const auto& ty = th.Type;
  const auto& c = th.Colours;
  text::Style capSemi = style(ty.UIFamily, theme::Weight::SemiBold, ty.Caption);
  text::Style cap = style(ty.UIFamily, theme::Weight::Regular, ty.Caption);
  text::Style val = style(ty.ValueFamily, theme::Weight::Regular, ty.Caption);
  const float x = geom_.in.X;
  y = line(list, "metrics", capSemi, x, y, colour(c.TextMuted, e)) + th.Spacing.XS;
  // Both sides must have answered before rows are shown; only then does an empty list mean "none".
  if (!have_[0] || !have_[1]) return line(list, "loading\u2026", cap, x, y, colour(c.TextMuted, e));
  if (rows_.empty()) return line(list, "none", cap, x, y, colour(c.TextMuted, e));
  // Must equal the height drawRow uses, plus the gap to the next row, or rows would overlap and
  // the culling would miss.
  const float rh = lineH(cap) + lineH(val) + th.Spacing.XS + kSpark + th.Spacing.M;
  const float top = geom_.body.Y + dy;
  for (row& r : rows_) {
    // Rows out of sight are skipped, but y still advances, so the returned end counts them and the
    // scroll range stays right.
    if (y > top - rh && y < top + geom_.body.H + kCull) drawRow(list, th, r, y, e);
    y += rh;
  }
  return y;
}

void Lens::drawRow(draw::List& list, const theme::Theme& th, row& r, float y, float e) {
  const auto& ty = th.Type;
  const auto& c = th.Colours;
  text::Style cap = style(ty.UIFamily, theme::Weight::Regular, ty.Caption);
  text::Style val = style(ty.ValueFamily, theme::Weight::Regular, ty.Caption);
  const float y1 = line(list, r.Metric, cap, geom_.in.X, y, colour(c.TextMuted, e));
  const float sy = y1 + lineH(val) + th.Spacing.XS;
  const Side* sides[2] = {&pair_.A, &pair_.B};
  for (int i = 0; i < 2; i++) {
    const draw::Rect& col = geom_.cols[i];
    // Relies on the numeric values of Only: A has to be 1 and B 2 to match i + 1.
    bool covers = r.Only == Only::Both || static_cast<int>(r.Only) == i + 1;
    if (!covers) {
      line(list, "not on this side", cap, col.X, sy, colour(c.TextMuted, e));
      continue;
    }
    // Right-aligned in its column, on the line above the spark.
    line(list, r.latest[i], val, col.X + col.W - txt_->MeasureBytes(r.latest[i], val), y1, colour(c.Text, e));
    // Fit comes before Draw, with the column width in device pixels, the measure SparkPixels also
    // reports.
    r.sparks[i].Fit(static_cast<int>(geom_.scale * col.W), sides[i]->Window);
    // The colour goes in at full strength because the fade is passed separately.
    r.sparks[i].Draw(list, {col.X, sy, col.W, kSpark}, colour(c.Accent, 1), e);
  }
  if (r.Only != Only::Both) return;
  // Without a shared range the difference stays muted even though LatestSame is false, since the
  // values cannot be compared.
  bool differs = r.Shared && !r.LatestSame();
  centred(list, r.diff, val, geom_.mid, y1, colour(differs ? c.Text : c.TextMuted, e));
  centred(list, r.mean, cap, geom_.mid, sy + (kSpark - lineH(cap)) / 2, colour(c.TextMuted, e));
}

float Lens::drawAttrs(draw::List& list, const theme::Theme& th, float y, float e) {
  const auto& ty = th.Type;
  const auto& c = th.Colours;
  text::Style capSemi = style(ty.UIFamily, theme::Weight::SemiBold, ty.Caption);
  text::Style cap = style(ty.UIFamily, theme::Weight::Regular, ty.Caption);
  text::Style val = style(ty.ValueFamily, theme::Weight::Regular, ty.Caption);
  y = line(list, "attributes", capSemi, geom_.in.X, y, colour(c.TextMuted, e)) + th.Spacing.XS;
  // Keys and the left values share column 0, the values starting at 45 percent of its width. The
  // right values need no offset.
  const float v = snap(0.45f * geom_.cols[0].W);
  for (const attr& a : attrs_) {
    if (a.differs) centred(list, "\u2260", val, geom_.mid, y, colour(c.Accent, e));
    draw::Color vc = colour(a.differs ? c.Text : c.TextMuted, e);
    line(list, a.key, cap, geom_.cols[0].X, y, colour(c.TextMuted, e));
    line(list, a.vals[0], val, geom_.cols[0].X + v, y, vc);
    // The texts of a row use the same y; only this last call moves down to the next row.
    y = line(list, a.vals[1], val, geom_.cols[1].X, y, vc);
  }
  return y;
}

}  // namespace vantrel::compare
