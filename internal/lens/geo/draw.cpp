// Drawing: the layout of the head line and the map area, the head text, the
// land outlines thinned to device pixels, the marks with their rings,
// status marks and counts, and the notice of a map without entities.
#include <algorithm>
#include <cmath>

#include "internal/draw/list.h"
#include "internal/lens/geo/geo.h"
#include "internal/mark/mark.h"
#include "internal/text/text.h"
#include "internal/theme/theme.h"
#include "sdk/units/units.h"

namespace vantrel::geolens {

namespace {

// Paints one frame of the map into a draw list. Draw calls layout first, because the area, scale
// and camera viewport that the later steps read are set there; then come the head line and,
// clipped to the area, land, lines, trails and marks, each over the one before. The head's strings
// are not built while drawing: describe fills title_ and desc_, and drawHead only shapes what they
// hold.
constexpr std::string_view kSep = "  \u00b7  ";
// Numbers per mark in marks_.mot.pos: world x and y, screen offset x and y, radius. Radius() in
// geo.h has the same stride written out as 5, so the two must change together.
constexpr int kVals = 5;

draw::Color colour(const theme::Colour& c) { return {c.R, c.G, c.B, c.A}; }
// a towards b by k, with a's alpha.
draw::Color mix(const theme::Colour& a, const theme::Colour& b, float k) {
  return {a.R + (b.R - a.R) * k, a.G + (b.G - a.G) * k, a.B + (b.B - a.B) * k, a.A};
}

text::Style body(const theme::Theme& th, theme::Weight w) { return {th.Type.UIFamily, w, th.Type.Body}; }
text::Style caption(const theme::Theme& th, theme::Weight w) { return {th.Type.UIFamily, w, th.Type.Caption}; }
text::Style countStyle(const theme::Theme& th) {
  return {th.Type.ValueFamily, theme::Weight::Regular, th.Type.Caption};
}

// Callers pass the words with their leading space. Only 1 takes the singular, so 0 reads as many.
void counted(std::string& out, int64_t n, std::string_view one, std::string_view many) {
  units::AppendCount(out, n);
  out += n == 1 ? one : many;
}

bool worseThanOK(model::StatusLevel s) {
  return s == model::StatusLevel::Warn || s == model::StatusLevel::Crit || s == model::StatusLevel::Down;
}

}  // namespace

// Rounds to the nearest device pixel: at scale 2, 10.3 becomes 21 pixels, which is 10.5. The floor
// on the scale keeps a zero from dividing.
float Lens::snap(float v) const {
  float s = std::max(geom_.scale, 0.001f);
  return std::round(v * s) / s;
}

draw::Point Lens::screen(scene::Vec w) const {
  draw::Point p = cam_.WorldToScreen(w);
  return {p.X + geom_.area.X, p.Y + geom_.area.Y};
}

// The floors of 1 keep the viewport positive when the content is smaller than its margins.
// firstLayout comes last, once the viewport and geom_ are set.
void Lens::layout(const theme::Theme& th, const lens::Frame& f) {
  const draw::Rect& c = f.Content;
  float L = th.Spacing.L, M = th.Spacing.M;
  float hb = txt_->Metrics(body(th, theme::Weight::Regular)).Height();
  float headH = hb + M;
  geom_.head = {c.X + L, c.Y + M, c.W - 2 * L, headH};
  geom_.area = {c.X + L, c.Y + M + headH, std::max(c.W - 2 * L, 1.0f), std::max(c.H - M - L - headH, 1.0f)};
  geom_.scale = f.Scale;
  geom_.valid = true;
  cam_.SetViewport(geom_.area.W, geom_.area.H);
  firstLayout();
}

void Lens::Draw(draw::List& list, const theme::Theme& th, const lens::Frame& f) {
  layout(th, f);
  drawHead(list, th);
  list.PushClip(geom_.area);
  drawLand(list, th);
  drawLines(list, th);
  drawTrails(list, th, f);
  scene::Projection pr = cam_.Projection();
  const draw::Rect& a = geom_.area;
  const double* pos = marks_.mot.pos.data();
  for (int32_t i : marks_.order) {
    const double* p = pos + kVals * size_t(i);
    draw::Point c = pr.WorldToScreen({p[0], p[1]});
    // The added 3 covers the focus ring, which drawMark puts at r + 3, so a mark is not dropped
    // while its ring still shows.
    float cx = c.X + a.X + float(p[2]), cy = c.Y + a.Y + float(p[3]), r = float(p[4]) + 3;
    // Wholly outside the area (the right side keeps room for the glyph and count).
    if (cx + r + 64 < a.X || cx - r > a.X + a.W || cy + r < a.Y || cy - r > a.Y + a.H) continue;
    drawMark(list, th, size_t(i));
  }
  list.PopClip();
  if (world_ && ents_.empty()) drawEmpty(list, th);
}

// desc_ opens with the separator because drawHead sets it straight after the title. Unplaced
// entities and lines are left out when there are none.
void Lens::describe() {
  title_.clear();
  counted(title_, Placed(), " entity", " entities");
  title_ += " on the map";
  desc_.clear();
  desc_ += kSep;
  counted(desc_, Places(), " place", " places");
  if (unplaced_ > 0) {
    desc_ += kSep;
    units::AppendCount(desc_, unplaced_);
    desc_ += " without a place";
  }
  if (lines_.total > 0) {
    desc_ += kSep;
    counted(desc_, lines_.total, " line", " lines");
  }
}

void Lens::drawHead(draw::List& list, const theme::Theme& th) {
  text::Style bold = body(th, theme::Weight::SemiBold), plain = body(th, theme::Weight::Regular);
  // Both weights share the bold face's ascent, so title and description sit on one baseline.
  float base = snap(geom_.head.Y + txt_->Metrics(bold).Ascent);
  list.Text(txt_->ShapeBytes(title_, bold), {geom_.head.X, base}, colour(th.Colours.Text));
  float x = snap(geom_.head.X + txt_->MeasureBytes(title_, bold));
  list.Text(txt_->ShapeBytes(desc_, plain), {x, base}, colour(th.Colours.TextMuted));
}

void Lens::drawLand(draw::List& list, const theme::Theme& th) {
  scene::Box v = cam_.View();
  runs_.clear();
  geo::BuiltinLand().Visible(runs_, geo::Box{v.MinX, v.MinY, v.MaxX, v.MaxY});
  const theme::Colours& cs = th.Colours;
  // mix keeps the background's alpha, so the muted colour's own alpha goes into the weight
  // instead: at alpha 0.5 the land takes 0.21 of it.
  draw::Color col = mix(cs.Background, cs.TextMuted, 0.42f * cs.TextMuted.A);
  // One device pixel and three quarters of one, in screen units: 0.5 and 0.375 at scale 2.
  float hair = 1 / std::max(geom_.scale, 0.001f), thin = 0.75f * hair;
  scene::Projection pr = cam_.Projection();
  float ox = geom_.area.X, oy = geom_.area.Y;
  for (std::span<const geo::XY> run : runs_) {
    if (run.size() < 2) continue;
    draw::Point last = pr.WorldToScreen({run[0].X, run[0].Y});
    last = {last.X + ox, last.Y + oy};
    for (size_t i = 1; i < run.size(); i++) {
      draw::Point p = pr.WorldToScreen({run[i].X, run[i].Y});
      p = {p.X + ox, p.Y + oy};
      // A skipped point leaves last where it was, so short steps add up until they are worth a
      // line. The run's final point is never skipped, or the outline would stop short of its end.
      if (i + 1 < run.size() && std::abs(p.X - last.X) + std::abs(p.Y - last.Y) < thin) continue;
      list.Line(last, p, col, hair);
      last = p;
    }
  }
}

void Lens::drawMark(draw::List& list, const theme::Theme& th, size_t i) {
  const Item& it = marks_.items[i];
  const double* p = &marks_.mot.pos[kVals * i];
  float r = float(p[4]);
  // Under half a pixel in radius nothing is drawn, neither ring nor count: at scale 2 that is r
  // below 0.25.
  if (r * geom_.scale < 0.5f) return;
  const theme::Colours& cs = th.Colours;
  draw::Color fill = it.worst == model::StatusLevel::Warn ? colour(th.Status.Warn)
                     : it.worst == model::StatusLevel::Crit || it.worst == model::StatusLevel::Down
                         ? colour(th.Status.Fail)
                         : mix(cs.Background, cs.Text, 0.62f * cs.Text.A);
  draw::Point c = screen({p[0], p[1]});
  float sx = snap(c.X + float(p[2])), sy = snap(c.Y + float(p[3]));
  list.FillRect({sx - r, sy - r, 2 * r, 2 * r}, fill, r);
  // Ghosts are only the shrinking disc; rings, status marks and counts belong to live marks.
  if (it.ghost) return;
  // The focus ring replaces the hot ring, so a mark that is both gets just one.
  if (int32_t(i) == marks_.focus) {
    float q = r + 3;
    list.StrokeRect({sx - q, sy - q, 2 * q, 2 * q}, colour(cs.Focus), q, 2);
  } else if (Hot(i)) {
    float q = r + 2;
    list.StrokeRect({sx - q, sy - q, 2 * q, 2 * q}, colour(cs.Text), q, 1);
  }
  float lx = sx + r + 5;
  if (worseThanOK(it.worst)) {
    auto [m, col] = mark::OfStatus(th, it.worst);
    mark::DrawOnGrid(m, list, col, {sx + r + 9, sy}, 4, geom_.scale);
    // The count moves right to clear the status mark: with sx 100 and r 10 it starts at 126
    // instead of 115.
    lx = sx + r + 16;
  }
  std::string_view n = Count(i);
  if (n.empty()) return;
  text::Style st = countStyle(th);
  text::LineMetrics lm = txt_->Metrics(st);
  // Centres the line's box on the mark, then goes down by the ascent, as text is placed by its
  // baseline.
  list.Text(txt_->ShapeBytes(n, st), {snap(lx), snap(sy - lm.Height() / 2 + lm.Ascent)}, colour(cs.TextMuted));
}

void Lens::drawEmpty(draw::List& list, const theme::Theme& th) {
  struct line {
    std::string_view text;
    text::Style style;
    theme::Colour colour;
  } lines[] = {
      {filter_ ? "No entity that passes the filter has a place" : "No entity has a place",
       body(th, theme::Weight::SemiBold), th.Colours.Text},
      {"Places come from modules that send them, or from places: in config naming a region, zone or city",
       caption(th, theme::Weight::Regular), th.Colours.TextMuted},
  };
  // The heights are summed first so that both lines are centred as one block.
  float total = 0;
  for (const line& l : lines) total += txt_->Metrics(l.style).Height();
  const draw::Rect& a = geom_.area;
  float y = a.Y + (a.H - total) / 2;
  for (const line& l : lines) {
    text::LineMetrics lm = txt_->Metrics(l.style);
    float w = txt_->MeasureBytes(l.text, l.style);
    float x = a.X + (a.W - w) / 2;
    float base = y + lm.Ascent;
    // A patch of background, 4 wider on each side, goes under the text so that land outlines do
    // not run through it.
    list.FillRect({x - 4, base - lm.Ascent, w + 8, lm.Height()}, colour(th.Colours.Background), 0);
    list.Text(txt_->ShapeBytes(l.text, l.style), {snap(x), snap(base)}, colour(l.colour));
    y += lm.Height();
  }
}

}  // namespace vantrel::geolens
