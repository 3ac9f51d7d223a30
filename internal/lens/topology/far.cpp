// The far view: region discs for small layout groups, power-of-two cell
// blobs for every other node, shrunk apart and labelled.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "internal/draw/list.h"
#include "internal/lens/topology/topology.h"
#include "internal/text/text.h"
#include "internal/theme/theme.h"

namespace vantrel::topology {

// Splits 128 / zoom into mantissa and exponent and rounds the exponent up. Zoom 0.3 gives q =
// 426.7 = 0.83 × 2^9, so the cell is 512 units, about 154 pixels wide.
double cellFor(double zoom) {
  const double q = 128 / zoom;
  // Catches a zoom that is zero, negative, infinite or NaN, so callers get a usable cell size in
  // those cases too.
  if (!(q > 0) || !std::isfinite(q)) return 128;
  int e = 0;
  const double m = std::frexp(q, &e);  // q = m × 2^e, m in [0.5, 1)
  // An exact power of two comes back from frexp as 0.5 × 2^e and is already the answer. Zoom 1
  // gives 128 = 0.5 × 2^8, so e - 1 = 7 keeps 128 where e would double it.
  return std::ldexp(1.0, m == 0.5 ? e - 1 : e);
}

int32_t cellOf(double v, double cell) {
  // Floor rather than truncation, so -0.5 lands in cell -1 and the cells on either side of zero
  // keep the same width.
  const double q = std::floor(v / cell);
  if (!std::isfinite(v) || std::isnan(q)) return 0;
  constexpr double lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  // Clamped while still a double, because casting a double outside the int32_t range is undefined.
  return static_cast<int32_t>(std::clamp(q, lo, hi));
}

// Radii 30 and 20 with centres 40 apart scale to 24 and 16, which just touch. Radii only shrink as
// long as least is at most r, so a pair already parted stays parted. Discs whose floors add up to
// more than their distance still overlap.
void separate(std::vector<farDisc>& discs) {
  for (size_t i = 0; i < discs.size(); i++) {
    for (size_t j = i + 1; j < discs.size(); j++) {
      farDisc &a = discs[i], &b = discs[j];
      const float d = std::hypot(b.c.X - a.c.X, b.c.Y - a.c.Y);
      if (!(d < a.r + b.r)) continue;
      a.r = std::max(a.least, a.r * d / (a.r + b.r));
      b.r = std::max(b.least, std::min(b.r, d - a.r));
      // Takes back what b could not give up. With a.r = 100, b.r = 10, b.least = 5 and d = 44, a
      // first becomes 40, b stops at 5 instead of 4, and this line brings a down to 39.
      a.r = std::max(a.least, std::min(a.r, d - b.r));
    }
  }
}

// The capacity is a power of two so that mask_ can replace a modulo, and at least 2n so that n
// cells fill at most half the slots. For n = 100 it is 256.
void cellIndex::reset(size_t n) {
  size_t cap = 16;
  while (cap < 2 * n) cap <<= 1;
  keys_.assign(cap, 0);
  // The slot value marks a free place, not the key, because key 0 is the real cell (0, 0).
  slots_.assign(cap, -1);
  mask_ = cap - 1;
}

int32_t cellIndex::findOrAdd(int32_t x, int32_t y, int32_t next) {
  // The casts to uint32_t stop a negative y from sign-extending over the bits that hold x.
  const uint64_t key = uint64_t(uint32_t(x)) << 32 | uint32_t(y);
  uint64_t h = key * 0x9E3779B97F4A7C15ull;
  // The low bits of the product depend on y alone, and the mask keeps only low bits. The shift
  // folds in higher bits that x reaches.
  h ^= h >> 29;
  // Linear probing. It ends because reset() leaves free slots for the promised number of cells,
  // and nothing is removed between resets, so a free slot proves the cell absent.
  for (size_t s = h & mask_;; s = (s + 1) & mask_) {
    if (slots_[s] < 0) {
      keys_[s] = key;
      slots_[s] = next;
      return next;
    }
    if (keys_[s] == key) return slots_[s];
  }
}

// The steps depend on their order: buildBins leaves out the nodes of regions that chooseRegions
// made discs, separate needs both kinds of disc in discs_, and labelRegions reads the list that
// drawDiscs fills with the separated radii.
void Lens::drawBlobs(draw::List& list, float weight) {
  const double zoom = proj_.Zoom();
  auto [vw, vh] = cam_->Viewport();
  buildRegions();
  chooseRegions(zoom, std::min(vw, vh));
  buildBins(cellFor(zoom));
  discs_.clear();
  regionDiscs(zoom, vw, vh);
  cellDiscs(zoom, vw, vh);
  separate(discs_);
  draw::Color text = colour(th_->Colours.Text);
  text.A *= weight;
  drawDiscs(list, text, weight);
  labelRegions(list, weight);
}

// Does nothing until regionsStale_ is set again. Otherwise it sums positions, derives the centres,
// then walks the nodes a second time for the squared distances, which need the finished centres.
void Lens::buildRegions() {
  regionSet& R = regions_;
  if (R.built && !regionsStale_) return;
  regionsStale_ = false;
  R.built = true;
  R.list.clear();
  const size_t n = nodes_.Len();
  for (size_t i = 0; i < n; i++) {
    const int32_t g = nodes_.Region[i];
    if (g < 0) continue;
    // Group numbers index the list directly, so a gap in the numbering leaves a region with n = 0
    // that later steps must skip.
    if (R.list.size() <= static_cast<size_t>(g)) R.list.resize(static_cast<size_t>(g) + 1);
    region& r = R.list[static_cast<size_t>(g)];
    r.sum = r.sum.Add(nodes_.Pos[i]);
    r.n++;
    if (model::Worse(nodes_.Status[i], r.worst)) r.worst = nodes_.Status[i];
    r.entities += nodes_.Sources[i];
    if (!staleSource(nodes_.Source[i])) r.live++;
  }
  for (region& r : R.list) {
    if (r.n > 0) r.centre = r.sum.Scale(1.0 / r.n);
  }
  for (size_t i = 0; i < n; i++) {
    const int32_t g = nodes_.Region[i];
    if (g < 0) continue;
    region& r = R.list[static_cast<size_t>(g)];
    const double dx = nodes_.Pos[i].X - r.centre.X, dy = nodes_.Pos[i].Y - r.centre.Y;
    r.sq += dx * dx + dy * dy;
  }
  R.order.clear();
  R.names.resize(R.list.size());
  for (size_t g = 0; g < R.list.size(); g++) {
    region& r = R.list[g];
    if (r.n == 0) continue;
    // Points spread evenly over a disc of radius R have a mean squared distance of R²/2 from its
    // centre, so doubling the mean recovers R. A single node gives 0, which regionDiscs raises to
    // its minimum.
    r.radius = std::sqrt(2 * r.sq / r.n);
    R.order.push_back(static_cast<int32_t>(g));
    R.names[g] = nodes_.RegionName(static_cast<int32_t>(g));
  }
  // Most entities first, ties in index order.
  std::sort(R.order.begin(), R.order.end(), [&](int32_t a, int32_t b) {
    // This order carries through to discs_ and shown, so groups with more entities are separated
    // first and get first choice of name spots.
    const int32_t ea = R.list[static_cast<size_t>(a)].entities, eb = R.list[static_cast<size_t>(b)].entities;
    return ea != eb ? ea > eb : a < b;
  });
}

// m is the shorter viewport side, so a region's disc may span at most 90% of it. With m = 800 the
// limit is 360 pixels: a radius of 800 units is a disc at zoom 0.4 (320) but splits into cells at
// 0.5 (400).
void Lens::chooseRegions(double zoom, double m) {
  regions_.disc.assign(regions_.list.size(), 0);
  for (size_t g = 0; g < regions_.list.size(); g++) {
    const region& r = regions_.list[g];
    regions_.disc[g] = r.n > 0 && 0.45 * m >= r.radius * zoom;
  }
}

void Lens::buildBins(double cell) {
  binning& B = bins_;
  // Exact comparison of the cell size works because cellFor returns powers of two, so zooming
  // within one step reuses the bins. A change in the set of region discs forces a rebuild, as it
  // changes which nodes are binned.
  if (!binsStale_ && B.cell == cell && !B.index.empty() && B.discs == regions_.disc) return;
  B.cell = cell;
  binsStale_ = false;
  B.bins.clear();
  B.discs = regions_.disc;
  const size_t n = nodes_.Len();
  B.index.reset(n);
  for (size_t i = 0; i < n; i++) {
    const int32_t g = nodes_.Region[i];
    if (g >= 0 && static_cast<size_t>(g) < B.discs.size() && B.discs[static_cast<size_t>(g)]) continue;
    const scene::Vec p = nodes_.Pos[i];
    const auto next = static_cast<int32_t>(B.bins.size());
    const int32_t k = B.index.findOrAdd(cellOf(p.X, cell), cellOf(p.Y, cell), next);
    // Getting next back means the cell is new, so its bin is appended at once. This keeps the
    // stored indexes in step with B.bins.
    if (k == next) B.bins.emplace_back();
    bin& b = B.bins[static_cast<size_t>(k)];
    b.sum = b.sum.Add(p);
    b.n++;
    if (model::Worse(nodes_.Status[i], b.worst)) b.worst = nodes_.Status[i];
    if (!staleSource(nodes_.Source[i])) b.live++;
  }
}

void Lens::regionDiscs(double zoom, float vw, float vh) {
  for (int32_t g : regions_.order) {
    if (!regions_.disc[static_cast<size_t>(g)]) continue;
    const region& rg = regions_.list[static_cast<size_t>(g)];
    const draw::Point c = proj_.WorldToScreen(rg.centre);
    // The minimum equals the floor of 10 passed to separate() below, so separation cannot enlarge
    // a small region.
    const float r = std::max(static_cast<float>(rg.radius * zoom), 10.0f);
    if (c.X + r < 0 || c.Y + r < 0 || c.X - r > vw || c.Y - r > vh) continue;
    discs_.push_back({c, r, 10, g, -1});
  }
}

void Lens::cellDiscs(double zoom, float vw, float vh) {
  const auto half = static_cast<float>(zoom * bins_.cell * 0.5);
  for (size_t k = 0; k < bins_.bins.size(); k++) {
    const bin& b = bins_.bins[k];
    const draw::Point c = proj_.WorldToScreen(b.sum.Scale(1.0 / b.n));
    // Capped at half the cell's width on screen. At zoom 0.3 with 512-unit cells half is 76.8
    // pixels, so 1000 nodes get that instead of blobRadius's 84.
    const float r = std::min(blobRadius(b.n), half);
    const float out = r + 6.5f;
    if (c.X < -out || c.Y < -out || c.X > vw + out || c.Y > vh + out) continue;
    // The floor is held to r as well, because a floor above the radius would let separate() grow
    // the disc.
    discs_.push_back({c, r, std::min(r, 5.0f), -1, static_cast<int32_t>(k)});
  }
}

void Lens::drawDiscs(draw::List& list, draw::Color countCol, float weight) {
  regions_.boxes.clear();
  regions_.shown.clear();
  for (const farDisc& d : discs_) {
    if (d.region < 0) {
      const bin& b = bins_.bins[static_cast<size_t>(d.bin)];
      drawBlob(list, pal_.of(b.live == 0, static_cast<uint8_t>(b.worst)), d.c, d.r, weight);
      // Tested on the radius after separation. Without shrinking, 8 nodes (12.07) show their count
      // and 7 nodes (11.6) do not.
      if (d.r >= 12) drawCount(list, b.n, d.c.X, d.c.Y, countCol);
    } else {
      const region& rg = regions_.list[static_cast<size_t>(d.region)];
      drawBlob(list, pal_.of(rg.live == 0, static_cast<uint8_t>(rg.worst)), d.c, d.r, weight);
      regions_.shown.push_back({d.region, d.c, d.r});
    }
  }
}

void Lens::drawBlob(draw::List& list, const style& st, draw::Point c, float r, float weight) {
  const draw::Rect sq{c.X - r, c.Y - r, 2 * r, 2 * r};
  draw::Color col = st.col;
  if (st.hollow) {
    col.A = st.col.A * weight;
    list.StrokeRect(sq, col, r, 1.5f);
  } else {
    // The fill is two stacked translucent discs, the inner one at 60% of the radius, which makes
    // the centre denser than the rim.
    col.A = 0.3f * weight * st.col.A;
    list.FillRect(sq, col, r);
    const float q = 0.6f * r;
    col.A = 0.35f * weight * st.col.A;
    list.FillRect({c.X - q, c.Y - q, 2 * q, 2 * q}, col, q);
  }
  decorate(list, st, sq.X, sq.Y, sq.W, sq.H, r, weight);
}

void Lens::drawCount(draw::List& list, int64_t n, float x, float y, draw::Color col) {
  if (sys_ == nullptr) return;
  char d[24];
  auto end = std::to_chars(d, d + sizeof d, n).ptr;
  // Shapes directly rather than through shaped(), so counts use none of the frame's budget and are
  // never put off.
  const draw::RunID id = sys_->ShapeBytes(std::string_view(d, static_cast<size_t>(end - d)), *valueStyle_);
  const text::Run* run = sys_->Run(id);
  const float w = run ? run->Advance : 0;
  // Text is placed by its baseline. With ascent 10 and descent 3 it sits 3.5 below y, so the line
  // spans y - 6.5 to y + 6.5.
  list.Text(id, {x - w / 2, y + (valueM_.ascent - valueM_.descent) / 2}, col);
}

void Lens::labelRegions(draw::List& list, float weight) {
  draw::Color name = colour(th_->Colours.Text), count = colour(th_->Colours.TextMuted);
  name.A *= weight;
  count.A *= weight;
  for (const shownRegion& k : regions_.shown) {
    const bool centred = nameRegion(list, k, name);
    const float y = centred ? k.c.Y + 1.1f * th_->Type.Body : k.c.Y;
    drawCount(list, regions_.list[static_cast<size_t>(k.g)].entities, k.c.X, y, count);
  }
}

// Returns true only when the name sits in the disc's centre, which tells labelRegions to move the
// count down a line. A name placed outside, or none at all, leaves the centre to the count.
bool Lens::nameRegion(draw::List& list, const shownRegion& k, draw::Color col) {
  const std::string& name = regions_.names[static_cast<size_t>(k.g)];
  if (name.empty()) return false;
  auto id = shaped(name, *regionStyle_);
  if (!id) return false;
  const text::Run* run = sys_->Run(*id);
  const float w = run ? run->Advance : 0, A = regionM_.ascent, D = regionM_.descent;
  const float cx = k.c.X, cy = k.c.Y, r = k.rad;
  const draw::Point spots[5] = {
      {cx, cy},
      {cx, cy - r - D - 4},
      {cx, cy + r + A + 4},
      {cx + r + 4 + w / 2, cy + (A - D) / 2},
      {cx - r - 4 - w / 2, cy + (A - D) / 2},
  };
  for (int s = 0; s < 5; s++) {
    const draw::Point p = spots[s];
    draw::Rect b{p.X - w / 2 - 4, p.Y - A - 4, w + 8, A + D + 8};
    // The centre spot also reserves the line below the name, where the count will go.
    if (s == 0) b.H += 1.1f * th_->Type.Body;
    const bool taken = std::any_of(regions_.boxes.begin(), regions_.boxes.end(), [&](const draw::Rect& o) {
      return b.X < o.X + o.W && b.X + b.W > o.X && b.Y < o.Y + o.H && b.Y + b.H > o.Y;
    });
    if (taken) continue;
    // Outside spots must also keep clear of the other regions' discs. The test clamps a disc's
    // centre into the box to find the box's nearest point and compares that distance with the
    // radius.
    if (s > 0) {
      const bool reached = std::any_of(regions_.shown.begin(), regions_.shown.end(), [&](const shownRegion& o) {
        if (o.g == k.g) return false;
        const float nx = std::clamp(o.c.X, b.X, b.X + b.W), ny = std::clamp(o.c.Y, b.Y, b.Y + b.H);
        return std::hypot(nx - o.c.X, ny - o.c.Y) < o.rad;
      });
      if (reached) continue;
    }
    regions_.boxes.push_back(b);
    list.Text(*id, {p.X - w / 2, p.Y}, col);
    return s == 0;
  }
  return false;
}

}  // namespace vantrel::topology
