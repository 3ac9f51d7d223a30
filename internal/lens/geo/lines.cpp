// Lines and trails: each pair of marks joined by edges is one great-circle
// line, its traffic summed per unit, ranked by its share of the greatest
// rate of a unit and capped at 500; hot when it touches the focus's or a
// selected mark. Trails are the recent places of the focus, the selection
// and, in mode "all", the most recently moved, read from the world's trail
// store at every draw.
#include <algorithm>
#include <cmath>
#include <limits>

#include "internal/draw/list.h"
#include "internal/lens/geo/geo.h"
#include "internal/theme/theme.h"
#include "sdk/model/snapshot.h"
#include "sdk/model/vocab.h"

namespace vantrel::geolens {

namespace {

constexpr int kVals = 5;

// The result keeps a's alpha. Callers fold b's alpha into k instead, so a half-transparent b asked
// for at 0.5 shifts the colour by 0.25.
draw::Color mix(const theme::Colour& a, const theme::Colour& b, float k) {
  return {a.R + (b.R - a.R) * k, a.G + (b.G - a.G) * k, a.B + (b.B - a.B) * k, a.A};
}

// The step is the decade of the rate's share of the greatest: 3 from a tenth up, 2 from a
// hundredth, 1 from a thousandth, 0 below. A rate of 5 against 100 has a logarithm of about -1.3,
// floored to -2, which gives 2.
uint8_t stepOf(double rate, double greatest) {
  if (rate <= 0 || greatest <= 0) return 0;
  // The small addend keeps a share of exactly a tenth from losing a step when its logarithm rounds
  // to just under a whole number.
  double s = 4 + std::floor(std::log10(rate / greatest) + 1e-9);
  return uint8_t(std::clamp(s, 0.0, 3.0));
}

// Adds without passing the largest finite double.
double saturating(double sum, double v) {
  // An infinite sum would reach rankLines as the greatest rate: finite rates would then have a
  // share of 0 and the infinite one a NaN, which std::max there passes over.
  double r = sum + v;
  return std::isfinite(r) ? r : std::numeric_limits<double>::max();
}

}  // namespace

// A negative result means the entity has no mark, so test it before using it as an index into
// marks_.items.
int32_t Lens::markOf(const model::EntityRef& ref) const {
  auto it = index_.find(face(ref));
  if (it == index_.end() || size_t(it->second) >= marks_.itemOf.size()) return -1;
  return marks_.itemOf[size_t(it->second)];
}

// The offset on screen from the mark's place on the map to where its centre is drawn, which
// differs when marks fan out. The index must be a valid one, since it is not checked here.
draw::Point Lens::drift(int32_t mark) const {
  const Item& it = marks_.items[size_t(mark)];
  draw::Point c = Centre(size_t(mark)), at = screen({it.key.at.X, it.key.at.Y});
  return {c.X - at.X, c.Y - at.Y};
}

// Works in two stages: the edges are reduced to ends once per world, then the ends are summed by
// pair of marks on every call, because a regroup changes itemOf but not the ends.
void Lens::buildLines() {
  lineSet& L = lines_;
  L.items.clear();
  if (!world_) {
    L.ends.clear();
    L.edgesOf = nullptr;
  } else if (L.edgesOf != world_) {
    // The ends' places in ents hold until the next build; only a new world
    // walks the edges again.
    L.ends.clear();
    world_->Edges([&](const model::Edge& e) {
      if (e.Rel == model::kSameAs) return;
      auto a = index_.find(face(e.From));
      if (a == index_.end()) return;
      auto b = index_.find(face(e.To));
      if (b == index_.end()) return;
      size_t u = size_t(e.Traffic.Unit);
      // An edge without a usable unit or a positive rate is still kept, with unit 0: it counts
      // towards the line's edges but adds no traffic.
      bool counted = u >= 1 && u <= 3 && e.Traffic.Rate > 0;
      L.ends.push_back({a->second, b->second, uint8_t(counted ? u : 0), counted ? e.Traffic.Rate : 0});
    });
    L.edgesOf = world_;
  }
  // Edges by mark pair, in snapshot order within a pair.
  const std::vector<int32_t>& itemOf = marks_.itemOf;
  const std::vector<int32_t>& anchor = marks_.anchor;
  // Each pair's edges in snapshot order; the lines' order is the ranking's.
  size_t cap = 16;
  while (cap < 2 * L.ends.size()) cap <<= 1;
  // At most half of the table's slots can fill, as there are no more pairs than ends, so probing
  // always meets an empty slot. With 1500 ends the size is 4096.
  L.pairKey.resize(cap);
  // Only pairLine needs resetting: a key left from an earlier build is not read while its slot
  // holds -1.
  L.pairLine.assign(cap, -1);
  L.sums.clear();
  const size_t mask = cap - 1;
  for (const lineSet::end& e : L.ends) {
    int32_t a = itemOf[size_t(e.a)], b = itemOf[size_t(e.b)];
    // Marks on one spot (a fan's members) are not joined.
    if (a < 0 || b < 0 || anchor[size_t(a)] == anchor[size_t(b)]) continue;
    // The smaller mark goes in the upper half, so edges of either direction share a key: marks 7
    // and 3 give the same one as 3 and 7.
    const uint64_t key = (uint64_t(uint32_t(std::min(a, b))) << 32) | uint32_t(std::max(a, b));
    // The slot comes from the low bits, so the shifts bring the upper half, and with it the
    // smaller mark, down into them.
    uint64_t h = (key ^ (key >> 29)) * 0x9e3779b97f4a7c15ULL;
    size_t i = size_t(h ^ (h >> 32)) & mask;
    while (L.pairLine[i] >= 0 && L.pairKey[i] != key) i = (i + 1) & mask;
    if (L.pairLine[i] < 0) {
      L.pairKey[i] = key;
      L.pairLine[i] = int32_t(L.sums.size());
      lineSet::pairSum& made = L.sums.emplace_back();
      // The line takes its direction from the pair's first edge, and the last tie-breaks of the
      // ranking compare a and b as stored here.
      made.a = a;
      made.b = b;
    }
    lineSet::pairSum& l = L.sums[size_t(L.pairLine[i])];
    l.edges++;
    if (e.unit) l.rate[e.unit] = saturating(l.rate[e.unit], e.rate);
  }
  // The total is taken before the cap, so it can exceed the number of lines kept.
  L.total = int64_t(L.sums.size());
  rankLines();
  arcLines();
}

// Units are not comparable, so each rate is set against the greatest of its own unit and the best
// share is the score: 50 of 100 in one unit and 9 of 10 in another score 0.9.
void Lens::rankLines() {
  lineSet& L = lines_;
  std::vector<lineSet::pairSum>& sums = L.sums;
  double greatest[4] = {0, 0, 0, 0};
  for (const lineSet::pairSum& l : sums)
    for (size_t u = 1; u < 4; u++) greatest[u] = std::max(greatest[u], l.rate[u]);
  for (lineSet::pairSum& l : sums) {
    l.score = 0;
    for (size_t u = 1; u < 4; u++)
      if (greatest[u] > 0) l.score = std::max(l.score, l.rate[u] / greatest[u]);
  }
  auto before = [&](int32_t i, int32_t j) {
    const lineSet::pairSum &x = sums[size_t(i)], &y = sums[size_t(j)];
    if (x.score != y.score) return x.score > y.score;
    if (x.edges != y.edges) return x.edges > y.edges;
    if (x.a != y.a) return x.a < y.a;
    return x.b < y.b;
  };
  // No two pairs are equal in that order, so the first kLines are one
  // list however found: picked, then sorted.
  std::vector<int32_t>& rank = L.rank;
  rank.resize(sums.size());
  for (size_t i = 0; i < rank.size(); i++) rank[i] = int32_t(i);
  if (rank.size() > kLines) {
    std::nth_element(rank.begin(), rank.begin() + kLines, rank.end(), before);
    rank.resize(kLines);
  }
  std::sort(rank.begin(), rank.end(), before);
  L.items.clear();
  for (int32_t i : rank) {
    const lineSet::pairSum& p = sums[size_t(i)];
    line& l = L.items.emplace_back();
    l.a = p.a;
    l.b = p.b;
    l.edges = p.edges;
    std::copy_n(p.rate, 4, l.rate);
    l.score = p.score;
    for (size_t u = 1; u < 4; u++)
      if (greatest[u] > 0) l.step = std::max(l.step, stepOf(l.rate[u], greatest[u]));
  }
}

// An arc may consist of several runs. A line holds its runs as the half-open range lo to hi of the
// shared list, by index, because the list may move as it grows.
void Lens::arcLines() {
  lineSet& L = lines_;
  L.runs.clear();
  for (line& l : L.items) {
    const geo::XY &pa = marks_.items[size_t(l.a)].key.at, &pb = marks_.items[size_t(l.b)].key.at;
    geo::LatLon a = geo::Unproject(pa.X, pa.Y), b = geo::Unproject(pb.X, pb.Y);
    l.lo = int32_t(L.runs.size());
    geo::Arc(L.runs, a.Lon, a.Lat, b.Lon, b.Lat);
    l.hi = int32_t(L.runs.size());
    l.boxed = false;
    for (int32_t k = l.lo; k < l.hi; k++) {
      for (const geo::XY& p : L.runs[size_t(k)]) {
        // The first point seeds the box, so that it does not stretch to the origin. An arc without
        // points stays unboxed and drawLine skips it.
        if (!l.boxed) {
          l.box = {p.X, p.Y, p.X, p.Y};
          l.boxed = true;
          continue;
        }
        l.box.MinX = std::min(l.box.MinX, p.X), l.box.MaxX = std::max(l.box.MaxX, p.X);
        l.box.MinY = std::min(l.box.MinY, p.Y), l.box.MaxY = std::max(l.box.MaxY, p.Y);
      }
    }
  }
}

void Lens::heatLines() {
  lineSet& L = lines_;
  // Stale lines hold mark numbers from before a regroup, so testing them now would ask about other
  // marks; they keep the heat they had.
  if (L.stale) return;
  L.anyHot = false;
  for (line& l : L.items) {
    auto hotMark = [&](int32_t m) { return m == marks_.focus || Hot(size_t(m)); };
    l.hot = hotMark(l.a) || hotMark(l.b);
    L.anyHot = L.anyHot || l.hot;
  }
}

void Lens::drawLines(draw::List& list, const theme::Theme& th) {
  const lineSet& L = lines_;
  if (L.mode == LineMode::Off || L.items.empty()) return;
  const theme::Colours& cs = th.Colours;
  draw::Color hot{cs.Accent.R, cs.Accent.G, cs.Accent.B, cs.Accent.A};
  draw::Color cold = mix(cs.Background, cs.Accent, (L.anyHot ? 0.2f : 0.5f) * cs.Accent.A);
  scene::Box view = cam_.View();
  // Cold lines go first so that the hot ones lie on top of them.
  if (L.mode == LineMode::All)
    for (const line& l : L.items)
      if (!l.hot) drawLine(list, l, cold, view);
  for (const line& l : L.items)
    if (l.hot) drawLine(list, l, hot, view);
}

void Lens::drawLine(draw::List& list, const line& l, draw::Color c, const scene::Box& view) {
  if (!l.boxed || !view.Overlaps({l.box.MinX, l.box.MinY, l.box.MaxX, l.box.MaxY})) return;
  lineSet& L = lines_;
  static constexpr float kWidths[] = {0, 1.25f, 2, 3};
  // Step 0 is one device pixel wide, 0.5 at a scale of 2; the lower bound prevents a division by
  // zero.
  float w = l.step == 0 ? 1 / std::max(geom_.scale, 0.001f) : kWidths[l.step];
  L.pts.clear();
  L.cuts.clear();
  scene::Projection pr = cam_.Projection();
  for (int32_t k = l.lo; k < l.hi; k++) {
    // A cut is the index of a run's first point, and the loop below draws no segment into it. Runs
    // of 3 and 4 points give a cut at 3, leaving points 2 and 3 unjoined.
    if (k > l.lo) L.cuts.push_back(L.pts.size());
    for (const geo::XY& p : L.runs[size_t(k)]) {
      draw::Point s = pr.WorldToScreen({p.X, p.Y});
      L.pts.push_back({s.X + geom_.area.X, s.Y + geom_.area.Y});
    }
  }
  size_t n = L.pts.size();
  if (n < 2) return;
  // Stale lines keep to their arcs: their marks are gone.
  draw::Point da, db;
  if (!L.stale) da = drift(l.a), db = drift(l.b);
  // The drift of each end fades along the line, so it starts and ends on the drawn centres while
  // its middle stays near the arc.
  for (size_t i = 0; i < n; i++) {
    float t = float(i) / float(n - 1);
    L.pts[i].X += (1 - t) * da.X + t * db.X;
    L.pts[i].Y += (1 - t) * da.Y + t * db.Y;
  }
  size_t cut = 0;
  for (size_t i = 1; i < n; i++) {
    if (cut < L.cuts.size() && L.cuts[cut] == i) {
      cut++;
      continue;
    }
    draw::Point p = L.pts[i - 1], q = L.pts[i];
    float dx = q.X - p.X, dy = q.Y - p.Y, len = std::hypot(dx, dy);
    // Lengthening a thick segment by half its width at both ends closes the notches at the bends;
    // the test of len prevents a division by zero.
    if (w > 1 && len > 0) {
      float ex = dx / len * w / 2, ey = dy / len * w / 2;
      p = {p.X - ex, p.Y - ey};
      q = {q.X + ex, q.Y + ey};
    }
    list.Line(p, q, c, w);
  }
}

void Lens::SetTrails(TrailMode m) {
  trails_.mode = m;
  pickTrails();
}

// The store is kept as a plain pointer and read at every draw, so it must outlive its use here.
// Null takes the trails away.
void Lens::SetTrailStore(const trail::Store* s) {
  if (s == trails_.store) return;
  trails_.store = s;
  pickTrails();
}

void Lens::pickTrails() {
  trailSet& T = trails_;
  T.refs.clear();
  if (!T.store || T.mode == TrailMode::Off || !world_) return;
  auto listed = [&](const model::EntityRef& r) { return std::find(T.refs.begin(), T.refs.end(), r) != T.refs.end(); };
  if (!focus_.empty() && markOf(focus_) >= 0) T.refs.push_back(focus_);
  for (const model::EntityRef& r : selected_) {
    if (T.refs.size() >= kTrails) break;
    if (markOf(r) >= 0 && !listed(r)) T.refs.push_back(r);
  }
  if (T.mode != TrailMode::All) return;
  // Newest entities are compared only with the focus and selection, the first chosen refs, which
  // relies on Newest naming an entity once.
  size_t chosen = T.refs.size();
  T.store->Newest([&](const model::EntityRef& r) {
    if (T.refs.size() >= kTrails) return false;
    if (markOf(r) >= 0 && std::find(T.refs.begin(), T.refs.begin() + std::ptrdiff_t(chosen), r) ==
                              T.refs.begin() + std::ptrdiff_t(chosen))
      T.refs.push_back(r);
    return true;
  });
}

void Lens::drawTrails(draw::List& list, const theme::Theme& th, const lens::Frame& f) {
  trailSet& T = trails_;
  const data::TimeWindow& win = f.Window;
  if (!T.store || T.refs.empty() || win.To == model::TimePoint{} || !(win.From < win.To)) return;
  const theme::Colours& cs = th.Colours;
  double span = double((win.To - win.From).count());
  scene::Projection pr = cam_.Projection();
  // Drawn in reverse, so the focus, first in the list, ends up on top.
  for (auto r = T.refs.rbegin(); r != T.refs.rend(); ++r) {
    T.pts.clear();
    T.store->Append(T.pts, *r, win.To);
    T.scr.clear();
    size_t kept = 0;
    bool late = false;
    for (const trail::Point& p : T.pts) {
      if (p.At < win.From) continue;
      if (p.At > win.To) {
        late = true;
        continue;
      }
      geo::XY at = geo::Project(p.Lat, p.Lon);
      draw::Point s = pr.WorldToScreen({at.X, at.Y});
      T.scr.push_back({s.X + geom_.area.X, s.Y + geom_.area.Y});
      // Kept points are packed to the front so that T.pts[i] stays the time of T.scr[i]. The write
      // never gets ahead of the read.
      T.pts[kept++] = p;
    }
    if (T.scr.empty()) continue;
    // The newest place is where the mark stands, so it takes the mark's drift. With a later point
    // past the window, the last one shown is an older place and stays put.
    if (int32_t m = markOf(*r); m >= 0 && !late) {
      draw::Point d = drift(m);
      T.scr.back().X += d.X;
      T.scr.back().Y += d.Y;
    }
    for (size_t i = 1; i < T.scr.size(); i++) {
      // A segment's strength follows its newer end, from 0.12 at the window's start to 0.8 at its
      // end; halfway it is 0.46.
      double t = std::clamp(double((T.pts[i].At - win.From).count()) / span, 0.0, 1.0);
      list.Line(T.scr[i - 1], T.scr[i], mix(cs.Background, cs.Text, float(0.12 + 0.68 * t) * cs.Text.A), 1.5f);
    }
  }
}

}  // namespace vantrel::geolens
