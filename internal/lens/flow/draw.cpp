// Placement and drawing: the head and area, the sankey placement with a gap
// that fits the most crowded column, motion carried over from the last
// placement on critically damped springs, labels placed tallest first where
// they clear other labels and bars, the band order, and the head, empty
// state, bands, node bars and labels.
#include <algorithm>
#include <cmath>

#include "internal/draw/list.h"
#include "internal/lens/flow/lens.h"
#include "internal/mark/mark.h"
#include "internal/text/text.h"
#include "internal/theme/theme.h"

namespace vantrel::flow {

namespace {

constexpr float kBar = 8;       // node bar width
constexpr float kLabelGap = 6;  // bar to label, name to value
// How far a status mark moves the name to the right. label and drawLabel must both use it, or the
// box tested for room is not the one drawn.
constexpr float kMarkRoom = 11;
// From rest, (1 + 6) × e^−6 of the way is left after half a second, about 2 %.
constexpr double kOmega = 12;  // spring stiffness, per second

draw::Color colour(const theme::Colour& c) { return {c.R, c.G, c.B, c.A}; }
// a towards b by k, with a's alpha.
draw::Color mix(const theme::Colour& a, const theme::Colour& b, float k) {
  return {a.R + (b.R - a.R) * k, a.G + (b.G - a.G) * k, a.B + (b.B - a.B) * k, a.A};
}

text::Style body(const theme::Theme& th, theme::Weight w) { return {th.Type.UIFamily, w, th.Type.Body}; }
text::Style caption(const theme::Theme& th) { return {th.Type.UIFamily, theme::Weight::Regular, th.Type.Caption}; }
text::Style valueStyle(const theme::Theme& th) {
  return {th.Type.ValueFamily, theme::Weight::Regular, th.Type.Caption};
}

// Strict comparisons: rectangles that only share an edge do not overlap.
bool overlaps(const draw::Rect& a, const draw::Rect& b) {
  return a.X < b.X + b.W && b.X < a.X + a.W && a.Y < b.Y + b.H && b.Y < a.Y + a.H;
}

}  // namespace

// Rounds to the nearest device pixel: 10.3 at scale 2 is 20.6, then 21, so 10.5. The lower bound
// on the scale keeps 0 from dividing.
float Lens::snap(float v) const {
  float s = std::max(geom_.scale, 0.001f);
  return std::round(v * s) / s;
}

// The edges are rounded, not the size, so rectangles that share an edge still meet afterwards.
// Width and height stay at least one device pixel, so a thin bar does not vanish.
draw::Rect Lens::snapRect(draw::Rect r) const {
  float px = 1 / std::max(geom_.scale, 0.001f);
  float x0 = snap(r.X), y0 = snap(r.Y), x1 = snap(r.X + r.W), y1 = snap(r.Y + r.H);
  return {x0, y0, std::max(x1 - x0, px), std::max(y1 - y0, px)};
}

// Runs at the start of each Draw, but places anew only when the area or scale changed or placed_
// was cleared.
void Lens::layout(const theme::Theme& th, const lens::Frame& f) {
  const draw::Rect& c = f.Content;
  float L = th.Spacing.L, M = th.Spacing.M;
  float lh = txt_->Metrics(body(th, theme::Weight::Regular)).Height();
  draw::Rect head{c.X + L, c.Y + M, c.W - 2 * L, lh + M};
  draw::Rect area{c.X + L, c.Y + M + head.H, c.W - 2 * L, std::max(0.0f, c.H - M - L - head.H)};
  geom_.head = head;
  // A reference to the stored area, so it must be compared before the new area is written below.
  const draw::Rect& was = geom_.area;
  if (geom_.valid && placed_ && was.X == area.X && was.Y == area.Y && was.W == area.W && was.H == area.H &&
      geom_.scale == f.Scale) {
    // Changed names or marks move labels only.
    if (relabel_) label(th);
    return;
  }
  geom_.area = area;
  geom_.scale = f.Scale;
  geom_.valid = true;
  // Needed before place, whose labels are one caption line high.
  geom_.lineH = txt_->Metrics(caption(th)).Height();
  place(th);
}

// The order matters: carry needs the new layout and the former samePlaces_, label needs the sorted
// lists of labelOrder, and clampTop needs the new height.
void Lens::place(const theme::Theme& th) {
  const draw::Rect& a = geom_.area;
  int n = int(g_.refs.size());
  // Room for the last column's labels is kept free on the right, a fifth of the width up to 180:
  // 120 of 600, 180 of 1000. A band is at least one device pixel wide.
  sankey::Options o{.Area = {a.X, a.Y, a.W - std::min(0.2f * a.W, 180.0f), a.H},
                    .NodeWidth = kBar,
                    .Gap = 10,
                    .MinBand = 1 / std::max(geom_.scale, 0.001f),
                    .Sweeps = 0};
  // The gap follows the most nodes a column holds.
  bool ok = !lay_.Arrange(n, links_, o);
  // The number of nodes in a column is known only after a first arrangement, so the gap is worked
  // out here and the layout spaced again. With 20 nodes in a height of 400 it is 400 / 80 = 5,
  // held between 2 and 10.
  if (ok) {
    count_.assign(size_t(std::max(lay_.Columns, 0)), 0);
    for (const sankey::Node& nd : lay_.Nodes)
      if (nd.Shown) count_[size_t(nd.Column)]++;
    // Starts at 1 so that a layout without shown nodes does not divide by 0.
    int most = 1;
    for (int k : count_) most = std::max(most, k);
    o.Gap = std::min(std::max(a.H / (4.0f * float(most)), 2.0f), 10.0f);
    ok = !lay_.Respace(n, links_, o);
  }
  if (!ok) {
    // The layout kept its old lists, which do not match these links: show
    // nothing until a placement succeeds.
    lay_.Nodes.clear();
    lay_.Bands.clear();
    lay_.Columns = 0;
    lay_.Height = 0;
  }
  carry();
  labelOrder();
  label(th);
  sortBands();
  clampTop();
  placed_ = true;
  // Set after carry, which reads the value left from before. After a failed placement it is false,
  // so the next carry goes by the entities instead of by position.
  samePlaces_ = ok;
}

// A height of 900 in an area of 400 scrolls from 0 to 500; a layout that fits stays at 0.
void Lens::clampTop() {
  geom_.top = std::min(std::max(geom_.top, 0.0f), std::max(0.0f, lay_.Height - geom_.area.H));
}

// Sets the new targets and chooses where each value starts. The arrays hold three numbers for each
// node (x, y, height), then five for each band (both ends' x and y, then the width). The swap
// moves the last positions and velocities into keys_, where the offsets stored by remember point.
void Lens::carry() {
  mot_.pos.swap(keys_.pos);
  mot_.vel.swap(keys_.vel);
  size_t n = lay_.Nodes.size(), b = lay_.Bands.size(), total = 3 * n + 5 * b;
  mot_.to.resize(total);
  for (size_t i = 0; i < n; i++) {
    const draw::Rect& r = lay_.Nodes[i].Rect;
    double* t = &mot_.to[3 * i];
    t[0] = r.X, t[1] = r.Y, t[2] = r.H;
  }
  for (size_t j = 0; j < b; j++) {
    const sankey::Band& bd = lay_.Bands[j];
    double* t = &mot_.to[3 * n + 5 * j];
    t[0] = bd.X0, t[1] = bd.Y0, t[2] = bd.X1, t[3] = bd.Y1, t[4] = bd.Width;
  }
  // The default is to stand at the target at rest. It stays so for reduced motion, for hidden
  // nodes and when there was nothing before; the branches below overwrite the rest.
  mot_.pos.assign(mot_.to.begin(), mot_.to.end());
  mot_.vel.assign(total, 0);
  if (samePlaces_ && !keys_.nodes.empty() && !reduce_ && keys_.pos.size() == total) {
    // The same nodes and bands in the same places (new rates only): each
    // springs from where it was, and the keys stay.
    for (size_t i = 0; i < n; i++)
      if (lay_.Nodes[i].Shown) {
        std::copy_n(&keys_.pos[3 * i], 3, &mot_.pos[3 * i]);
        std::copy_n(&keys_.vel[3 * i], 3, &mot_.vel[3 * i]);
      }
    std::copy(keys_.pos.begin() + long(3 * n), keys_.pos.end(), mot_.pos.begin() + long(3 * n));
    std::copy(keys_.vel.begin() + long(3 * n), keys_.vel.end(), mot_.vel.begin() + long(3 * n));
    return;
  }
  // Indexes may have changed, so the old values are found by entity, and bands by the pair of
  // entities they join.
  if (!keys_.nodes.empty() && !reduce_) {
    for (size_t i = 0; i < n; i++) {
      if (!lay_.Nodes[i].Shown) continue;
      double* p = &mot_.pos[3 * i];
      auto it = keys_.nodes.find(g_.refs[i]);
      if (it != keys_.nodes.end()) {
        std::copy_n(&keys_.pos[it->second], 3, p);
        std::copy_n(&keys_.vel[it->second], 3, &mot_.vel[3 * i]);
      } else {
        // Grows from its middle.
        p[1] += p[2] / 2;
        // A bar meant for y 100 and height 40 starts at y 120 with height 0.
        p[2] = 0;
      }
    }
    for (size_t j = 0; j < b; j++) {
      const sankey::Link& l = links_[j];
      double* p = &mot_.pos[3 * n + 5 * j];
      auto it = keys_.bands.find({g_.refs[size_t(l.From)], g_.refs[size_t(l.To)]});
      if (it != keys_.bands.end()) {
        std::copy_n(&keys_.pos[it->second], 5, p);
        std::copy_n(&keys_.vel[it->second], 5, &mot_.vel[3 * n + 5 * j]);
      } else {
        // A new band starts in its place with no width and widens.
        p[4] = 0;
      }
    }
  }
  remember();
}

// Stores offsets into the present mot_ arrays, which the next carry swaps into keys_. links_[j]
// must therefore belong to Bands[j]. Of several links between the same pair, emplace keeps the
// first.
void Lens::remember() {
  keys_.nodes.clear();
  keys_.bands.clear();
  size_t n = lay_.Nodes.size();
  for (size_t i = 0; i < n; i++)
    if (lay_.Nodes[i].Shown) keys_.nodes.emplace(g_.refs[i], 3 * i);
  for (size_t j = 0; j < lay_.Bands.size(); j++) {
    const sankey::Link& l = links_[j];
    keys_.bands.emplace(std::make_pair(g_.refs[size_t(l.From)], g_.refs[size_t(l.To)]), 3 * n + 5 * j);
  }
}

// Uses the exact solution of a critically damped spring, so a long step cannot make it unstable.
// From 100 away and at rest, 0.1 s leaves (100 + 120) × e^−1.2, about 66. Reduced motion sets the
// stiffness to 0, which jumps to the target.
void Lens::Step(base::Duration dt, const theme::Theme&) {
  double w = reduce_ ? 0 : kOmega, s = double(dt.Nanoseconds()) / 1e9;
  double k = std::exp(-w * s);
  std::vector<double>&pos = mot_.pos, &vel = mot_.vel;
  const std::vector<double>& to = mot_.to;
  for (size_t i = 0; i < pos.size(); i++) {
    if (w > 0) {
      double x = pos[i] - to[i], e = w * x + vel[i];
      pos[i] = to[i] + (x + s * e) * k;
      vel[i] = (vel[i] - e * w * s) * k;
    }
    // Both must be small: a value that passes its target at speed has not arrived yet.
    if (w <= 0 || (std::abs(pos[i] - to[i]) < 0.01 && std::abs(vel[i]) < 0.01)) {
      pos[i] = to[i];
      vel[i] = 0;
    }
  }
}

// Exact comparison works because Step writes the target itself once a value is close enough.
bool Lens::Settled() {
  for (size_t i = 0; i < mot_.pos.size(); i++)
    if (mot_.pos[i] != mot_.to[i] || mot_.vel[i] != 0) return false;
  return true;
}

// Prepares what label and clear search: the shown nodes by column and height on the page, the
// start of each column, the extent of the grid, and the nodes from the tallest down. Ties end in
// the index because std::sort does not keep the order of equals.
void Lens::labelOrder() {
  const size_t n = lay_.Nodes.size();
  cols_.clear();
  for (size_t i = 0; i < n; i++)
    if (lay_.Nodes[i].Shown) cols_.push_back(int32_t(i));
  std::sort(cols_.begin(), cols_.end(), [&](int32_t a, int32_t b) {
    const sankey::Node &x = lay_.Nodes[size_t(a)], &y = lay_.Nodes[size_t(b)];
    if (x.Column != y.Column) return x.Column < y.Column;
    if (x.Rect.Y != y.Rect.Y) return x.Rect.Y < y.Rect.Y;
    return a < b;
  });
  // Column c is the range from colAt_[c] to colAt_[c + 1] in cols_; the extra entry closes the
  // last column.
  colAt_.assign(size_t(lay_.Columns) + 1, 0);
  for (int c = 0; c <= lay_.Columns; c++)
    colAt_[size_t(c)] = int32_t(std::lower_bound(cols_.begin(), cols_.end(), c,
                                                 [&](int32_t i, int col) { return lay_.Nodes[size_t(i)].Column < col; }) -
                                cols_.begin());
  // The grid spans the area and every bar, which may lie far below it.
  draw::Rect extent = geom_.area;
  float bottom = extent.Y + extent.H;
  for (int32_t i : cols_) {
    const draw::Rect& r = lay_.Nodes[size_t(i)].Rect;
    extent.Y = std::min(extent.Y, r.Y);
    bottom = std::max(bottom, r.Y + r.H);
  }
  extent.H = bottom - extent.Y;
  extent_ = extent;
  tall_.assign(cols_.begin(), cols_.end());
  std::sort(tall_.begin(), tall_.end(), [&](int32_t a, int32_t b) {
    float ha = lay_.Nodes[size_t(a)].Rect.H, hb = lay_.Nodes[size_t(b)].Rect.H;
    if (ha != hb) return ha > hb;
    return a < b;
  });
}

// Goes through the bars from the tallest down and gives each the first label that fits: name and
// value, the name alone, or none. A label once placed is not moved for a later one. The boxes are
// tested at the resting places of the layout, so running springs do not change which labels show.
void Lens::label(const theme::Theme& th) {
  relabel_ = false;
  for (node& nd : nodes_) nd.labelled = nd.isShort = false;
  boxes_.clear();
  // The grid holds indexes into boxes_, so both are emptied together.
  grid_.reset(extent_);
  text::Style name = caption(th), value = valueStyle(th);
  // Widths are kept while the texts and their styles stay.
  const bool styles = name == nameStyle_ && value == valueStyle_;
  if (!styles) {
    nameStyle_ = name;
    valueStyle_ = value;
  }
  const float right = geom_.area.X + geom_.area.W;
  for (int32_t i : tall_) {
    node& nd = nodes_[size_t(i)];
    const draw::Rect& r = lay_.Nodes[size_t(i)].Rect;
    float m = marked(nd.status) ? kMarkRoom : 0;
    if (!styles || !nd.measured) {
      nd.nameW = txt_->MeasureBytes(nd.name, name);
      nd.valueW = txt_->MeasureBytes(nd.value, value);
      nd.measured = true;
    }
    float nameW = nd.nameW + m;
    float x = r.X + r.W + kLabelGap, y = r.Y + r.H / 2 - geom_.lineH / 2;
    for (int tryShort = 0; tryShort < 2; tryShort++) {
      draw::Rect box{x, y, tryShort ? nameW : nameW + kLabelGap + nd.valueW, geom_.lineH};
      if (box.X + box.W > right || !clear(box)) continue;
      nd.labelled = true;
      nd.isShort = tryShort == 1;
      // Added before push_back, so the size is the index the box is about to get.
      grid_.add(box, int32_t(boxes_.size()));
      boxes_.push_back(box);
      break;
    }
  }
}

namespace {
constexpr float kCellW = 128, kCellH = 32;
// A bound on memory: a very tall extent gets taller cells instead of more. With 8 columns there
// are at most 32768 rows.
constexpr int kMostCells = 1 << 18;
}  // namespace

// Each cell starts a linked list: head holds its newest entry or −1, next the entry before it, and
// box the label's index. An area of 1000 × 600 gets 8 × 19 cells.
void Lens::boxGrid::reset(const draw::Rect& area) {
  x = area.X;
  y = area.Y;
  const float w = area.W > 0 ? area.W : 0, h = area.H > 0 ? area.H : 0;
  cols = std::clamp(int(std::ceil(w / kCellW)), 1, 256);
  rows = std::clamp(int(std::ceil(h / kCellH)), 1, kMostCells / cols);
  cw = std::max(w / float(cols), 1.0f);
  ch = std::max(h / float(rows), 1.0f);
  head.assign(size_t(cols) * size_t(rows), -1);
  box.clear();
  next.clear();
}

void Lens::boxGrid::cells(const draw::Rect& r, int& c0, int& r0, int& c1, int& r1) const {
  // Floats far outside (or NaN) land in the edge cells.
  auto at = [](float v, float cell, int n) {
    const float f = std::floor(v / cell);
    // The limits are compared as floats before the cast, since converting a float that does not
    // fit an int is undefined. NaN fails both tests and gives 0.
    return f >= float(n - 1) ? n - 1 : f > 0 ? int(f) : 0;
  };
  c0 = at(r.X - x, cw, cols);
  c1 = at(r.X + r.W - x, cw, cols);
  r0 = at(r.Y - y, ch, rows);
  r1 = at(r.Y + r.H - y, ch, rows);
}

// Enters the box into each cell it touches, so a search of the cells under another box finds any
// that could overlap it.
void Lens::boxGrid::add(const draw::Rect& r, int32_t index) {
  int c0, r0, c1, r1;
  cells(r, c0, r0, c1, r1);
  for (int row = r0; row <= r1; row++) {
    for (int col = c0; col <= c1; col++) {
      int32_t& h = head[size_t(row) * size_t(cols) + size_t(col)];
      box.push_back(index);
      next.push_back(h);
      h = int32_t(box.size() - 1);
    }
  }
}

// Tests the labels placed so far through the grid, then the bars column by column. A label that
// spans several cells may be tested more than once, which does not change the answer.
bool Lens::clear(const draw::Rect& box) const {
  int c0, r0, c1, r1;
  grid_.cells(box, c0, r0, c1, r1);
  for (int row = r0; row <= r1; row++) {
    for (int col = c0; col <= c1; col++) {
      for (int32_t e = grid_.head[size_t(row) * size_t(grid_.cols) + size_t(col)]; e >= 0; e = grid_.next[size_t(e)])
        if (overlaps(box, boxes_[size_t(grid_.box[size_t(e)])])) return false;
    }
  }
  for (int c = 0; c < lay_.Columns; c++) {
    int32_t lo = colAt_[size_t(c)], hi = colAt_[size_t(c) + 1];
    // An empty column has no first bar to read the x from.
    if (lo == hi) continue;
    float cx = lay_.Nodes[size_t(cols_[size_t(lo)])].Rect.X;
    if (!(box.X < cx + kBar && cx < box.X + box.W)) continue;
    // The first bar of the column whose bottom lies below the box's top.
    auto first = cols_.begin() + lo, last = cols_.begin() + hi;
    // The search needs the bottoms to increase down the column, which holds for bars sorted by y
    // that do not overlap. Later bars start no higher than the one found, so testing that one is
    // enough.
    auto it = std::partition_point(first, last, [&](int32_t i) {
      const draw::Rect& r = lay_.Nodes[size_t(i)].Rect;
      return r.Y + r.H <= box.Y;
    });
    if (it != last && lay_.Nodes[size_t(*it)].Rect.Y < box.Y + box.H) return false;
  }
  return true;
}

// Backward bands come first and lie underneath; then wide before narrow, so a thin band is not
// hidden under a thick one.
void Lens::sortBands() {
  order_.resize(lay_.Bands.size());
  for (size_t j = 0; j < order_.size(); j++) order_[j] = int32_t(j);
  std::sort(order_.begin(), order_.end(), [&](int32_t a, int32_t b) {
    const sankey::Band &x = lay_.Bands[size_t(a)], &y = lay_.Bands[size_t(b)];
    if (x.Back != y.Back) return x.Back;
    if (x.Width != y.Width) return x.Width > y.Width;
    return a < b;
  });
}

// layout must come first, since all later steps read the area, scale and positions it prepares.
void Lens::Draw(draw::List& list, const theme::Theme& th, const lens::Frame& f) {
  layout(th, f);
  drawHead(list, th, f);
  if (g_.choice.Zero()) {
    drawEmpty(list, th);
    return;
  }
  // The clip is set before the scroll shift so that it stays on the area while the content moves.
  // The two are undone in reverse order.
  list.PushClip(geom_.area);
  list.PushTransform({1, 0, 0, 1, 0, -geom_.top});
  // What lies wholly above or below the scrolled area is left out.
  const float lo = geom_.area.Y + geom_.top, hi = lo + geom_.area.H, m = geom_.lineH;
  // The second pass draws the hot bands, which puts them above all others.
  for (int pass = 0; pass < 2; pass++)
    for (int32_t j : order_) {
      if (Hot(size_t(j)) != (pass == 1)) continue;
      const double* b = BandAt(size_t(j));
      // The curve stays between the heights of its two ends, so these and the width bound the
      // whole band.
      if (float(std::max(b[1], b[3]) + b[4]) < lo || float(std::min(b[1], b[3])) > hi) continue;
      drawBand(list, th, size_t(j));
    }
  // All bars come before the first label, so no bar covers a text.
  for (int labels = 0; labels < 2; labels++)
    for (size_t i = 0; i < lay_.Nodes.size(); i++) {
      if (!lay_.Nodes[i].Shown || (labels && !nodes_[i].labelled)) continue;
      const double* n = NodeAt(i);
      // A label can be taller than its bar, so a line height is allowed on both sides.
      if (float(n[1] + n[2]) + m < lo || float(n[1]) - m > hi) continue;
      if (labels)
        drawLabel(list, th, i);
      else
        drawNode(list, th, i);
    }
  list.PopTransform();
  list.PopClip();
}

void Lens::drawHead(draw::List& list, const theme::Theme& th, const lens::Frame& f) {
  text::Style bold = body(th, theme::Weight::SemiBold), plain = body(th, theme::Weight::Regular);
  const draw::Rect& h = geom_.head;
  float base = snap(h.Y + txt_->Metrics(bold).Ascent);
  if (!g_.choice.Zero()) {
    list.Text(txt_->ShapeBytes(title_, bold), {h.X, base}, colour(th.Colours.Text));
    // The description starts right where the title ends; no gap is added here.
    float x = snap(h.X) + txt_->MeasureBytes(title_, bold);
    list.Text(txt_->ShapeBytes(desc_, plain), {x, base}, colour(th.Colours.TextMuted));
  }
  if (!f.Live) {
    constexpr std::string_view note = "Flow shows live rates, not the time window's";
    float w = txt_->MeasureBytes(note, plain);
    list.Text(txt_->ShapeBytes(note, plain), {snap(h.X + h.W - w), base}, colour(th.Colours.TextMuted));
  }
}

void Lens::drawEmpty(draw::List& list, const theme::Theme& th) {
  struct line {
    std::string_view text;
    text::Style style;
    theme::Colour colour;
  } lines[] = {
      {filter_ ? "No traffic flows between entities that pass the filter" : "Nothing in view carries traffic",
       body(th, theme::Weight::SemiBold), th.Colours.Text},
      {"Flows come from edges with a rate, such as the file module's rate columns or Prometheus flow queries",
       caption(th), th.Colours.TextMuted},
  };
  const draw::Rect& a = geom_.area;
  float h1 = txt_->Metrics(lines[0].style).Height(), h2 = txt_->Metrics(lines[1].style).Height();
  // Centres both lines as one block; y then moves down by each line's own height.
  float top = a.Y + (a.H - h1 - h2) / 2, y = top;
  for (const line& l : lines) {
    text::LineMetrics lm = txt_->Metrics(l.style);
    float w = txt_->MeasureBytes(l.text, l.style);
    list.Text(txt_->ShapeBytes(l.text, l.style), {snap(a.X + (a.W - w) / 2), snap(y + lm.Ascent)}, colour(l.colour));
    y += lm.Height();
  }
}

void Lens::drawBand(draw::List& list, const theme::Theme& th, size_t j) {
  const double* p = BandAt(j);
  float x0 = float(p[0]), y0 = float(p[1]), x1 = float(p[2]), y1 = float(p[3]), w = float(p[4]);
  // A new band starts without width and has nothing to draw yet.
  if (w <= 0) return;
  // The colour: the target's status, stronger when hot, weaker backwards.
  const theme::Colours& cs = th.Colours;
  bool hot = Hot(j);
  theme::Colour c;
  float k;
  switch (nodes_[size_t(links_[j].To)].status) {
    case model::StatusLevel::Unknown:
    case model::StatusLevel::OK:
      c = hot ? cs.Accent : cs.TextMuted;
      k = hot ? 0.55f : 0.28f;
      break;
    case model::StatusLevel::Warn:
      c = th.Status.Warn;
      k = hot ? 0.75f : 0.5f;
      break;
    case model::StatusLevel::Crit:
    case model::StatusLevel::Down:
      c = th.Status.Fail;
      k = hot ? 0.75f : 0.5f;
      break;
    default:
      c = th.Status.Unknown;
      k = hot ? 0.75f : 0.5f;
  }
  k *= c.A;
  if (lay_.Bands[j].Back) k *= 0.6f;
  // The strength mixes the colour into the background instead of lowering its alpha, so on an
  // opaque background the overlapping pieces below leave no darker spots.
  draw::Color col = mix(cs.Background, c, k);

  float s = geom_.scale, px = 1 / std::max(s, 0.001f);
  // More pieces for a steeper band, counted from its rise in device pixels: 150 gives √225 = 15, a
  // level band 1, and from about 683 on it stays at 32.
  int n = int(std::ceil(std::sqrt(1.5f * std::abs(s * (y1 - y0)))));
  n = std::clamp(n, 1, 32);
  auto at = [&](int i) {
    float t = float(i) / float(n);
    // x runs evenly and y eases in and out, so the band is level where it meets the bars.
    return draw::Point{x0 + (x1 - x0) * t, y0 + w / 2 + (y1 - y0) * (3 - 2 * t) * t * t};
  };
  // Joint circles round wide bends; a clip to the band's span keeps those
  // near its ends from reaching over the bars.
  bool circles = s * w >= 3 && n > 1;
  // Limits x only; the height is far larger than needed.
  if (circles) list.PushClip({std::min(x0, x1), y0 - 1e6f, std::abs(x1 - x0), 2e6f});
  draw::Point prev = at(0);
  for (int i = 1; i <= n; i++) {
    bool round = circles && i < n;
    draw::Point next = at(i);
    float dx = next.X - prev.X, dy = next.Y - prev.Y, len = std::sqrt(dx * dx + dy * dy);
    float ux = len > 0 ? dx / len : 0, uy = len > 0 ? dy / len : 0;
    draw::Point a = prev, b = next;
    // Inner ends reach one device pixel further so neighbouring pieces overlap without a seam. The
    // outer ends are left alone and stay flush with the bars.
    if (i > 1) a = {prev.X - ux * px, prev.Y - uy * px};
    if (i < n) b = {next.X + ux * px, next.Y + uy * px};
    list.Line(a, b, col, w);
    // A square with a corner radius of half its side is a circle.
    if (round) list.FillRect({next.X - w / 2, next.Y - w / 2, w, w}, col, w / 2);
    prev = next;
  }
  if (circles) list.PopClip();
}

void Lens::drawNode(draw::List& list, const theme::Theme& th, size_t i) {
  const double* p = NodeAt(i);
  // snapRect gives at least one device pixel, so a bar that grows from height 0 shows at once.
  draw::Rect r = snapRect({float(p[0]), float(p[1]), kBar, float(p[2])});
  const theme::Colours& cs = th.Colours;
  draw::Color fill;
  switch (nodes_[i].status) {
    case model::StatusLevel::Unknown:
    case model::StatusLevel::OK:
      fill = mix(cs.Background, cs.Text, 0.75f * cs.Text.A);
      break;
    case model::StatusLevel::Warn:
      fill = colour(th.Status.Warn);
      break;
    case model::StatusLevel::Crit:
    case model::StatusLevel::Down:
      fill = colour(th.Status.Fail);
      break;
    default:
      fill = colour(th.Status.Unknown);
  }
  list.FillRect(r, fill, 1);
  // The focus ring takes precedence over the outline of a chosen node. chosen_ may be shorter than
  // the node list, hence the check of its size.
  if (int32_t(i) == around_)
    list.StrokeRect({r.X - 3, r.Y - 3, r.W + 6, r.H + 6}, colour(cs.Focus), 2, 2);
  else if (i < chosen_.size() && chosen_[i])
    list.StrokeRect({r.X - 2, r.Y - 2, r.W + 4, r.H + 4}, colour(cs.Text), 2, 1);
}

// Follows the bar's moving position, while the choice of a full or short label comes from label.
// The offsets must add up as they do there: mark, name, gap, value.
void Lens::drawLabel(draw::List& list, const theme::Theme& th, size_t i) {
  const node& nd = nodes_[i];
  const double* p = NodeAt(i);
  float x = float(p[0]), y = float(p[1]), h = float(p[2]);
  text::Style name = caption(th);
  float centre = y + h / 2;
  float base = snap(centre - geom_.lineH / 2 + txt_->Metrics(name).Ascent);
  float x0 = x + kBar + kLabelGap, m = 0;
  if (marked(nd.status)) {
    auto [mk, col] = mark::OfStatus(th, nd.status);
    mark::DrawOnGrid(mk, list, col, {x0 + 4, centre}, 4, geom_.scale);
    m = kMarkRoom;
  }
  list.Text(txt_->ShapeBytes(nd.name, name), {snap(x0 + m), base}, colour(th.Colours.Text));
  if (!nd.isShort)
    list.Text(txt_->ShapeBytes(nd.value, valueStyle(th)), {snap(x0 + m + nd.nameW + kLabelGap), base},
              colour(th.Colours.TextMuted));
}

}  // namespace vantrel::flow
