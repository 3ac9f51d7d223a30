// The quadtree is built top-down: each cell's bodies are partitioned stably
// by quadrant into the next depth's buffer, so the cells come out depth
// first and the bodies of every cell stay in node order. That gives the same
// cells, masses and running means as inserting the nodes one by one in
// index order, without chasing cell pointers.
#include <algorithm>

#include "internal/layout/force.h"

namespace vantrel::layout {

namespace {
constexpr int kMaxDepth = 32;
}

void quadtree::reset(size_t n) {
  used_ = 0;
  for (int b = 0; b < 2; b++) {
    if (x_[b].size() < n) {
      x_[b].resize(n);
      y_[b].resize(n);
      id_[b].resize(n);
    }
  }
  if (leafOf.size() != n) leafOf.resize(n);
  if (bodies.size() != n) bodies.resize(n), bx.resize(n), by.resize(n);
}

bool quadtree::build(std::span<const Vec> pos, const base::Context& ctx) {
  const size_t n = pos.size();
  reset(n);
  if (n == 0) return true;
  double x0 = pos[0].X, x1 = x0, y0 = pos[0].Y, y1 = y0;
  for (size_t i = 0; i < n; i++) {
    x_[0][i] = pos[i].X;
    y_[0][i] = pos[i].Y;
    id_[0][i] = static_cast<uint32_t>(i);
    x0 = std::min(x0, pos[i].X), x1 = std::max(x1, pos[i].X);
    y0 = std::min(y0, pos[i].Y), y1 = std::max(y1, pos[i].Y);
  }
  const double half = std::max(x1 - x0, y1 - y0) / 2 + 1;
  const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  stats root{};
  for (size_t i = 0; i < n; i++) {
    root.m += 1;
    root.mx += (pos[i].X - root.mx) / root.m;
    root.my += (pos[i].Y - root.my) / root.m;
    root.count[(pos[i].X >= cx ? 1 : 0) + (pos[i].Y >= cy ? 2 : 0)]++;
  }
  ctx_ = &ctx;
  stopped_ = false;
  cell(0, static_cast<uint32_t>(n), cx, cy, half, 0, root);
  ctx_ = nullptr;
  return !stopped_;
}

// A cell gets its mean and quadrant counts from its parent's scatter, which
// runs the four children's means side by side.
void quadtree::cell(uint32_t lo, uint32_t hi, double cx, double cy, double half, int d, const stats& st) {
  if (stopped_ || (used_ % kPoll == kPoll - 1 && ctx_->Done())) {
    stopped_ = true;
    return;
  }
  const uint32_t at = static_cast<uint32_t>(used_++);
  if (flat.size() < used_) {
    size_t grow = std::max<size_t>(used_, flat.size() * 2);
    flat.resize(grow), depth.resize(grow), first.resize(grow);
  }
  const int b = d & 1;
  const double* xs = x_[b].data();
  const double* ys = y_[b].data();
  flatCell& fc = flat[at];
  fc.x = st.mx;
  fc.y = st.my;
  fc.mass = hi - lo;
  depth[at] = static_cast<uint8_t>(d);
  first[at] = lo;
  if (hi - lo == 1 || d >= kMaxDepth) {
    fc.open2 = 0;
    for (uint32_t i = lo; i < hi; i++) {
      bodies[i] = id_[b][i];
      bx[i] = xs[i];
      by[i] = ys[i];
      leafOf[id_[b][i]] = at;
    }
    fc.skip = at + 1;
    return;
  }
  fc.open2 = (2 * half) * (2 * half) / 0.64;
  // Stable scatter into the other buffer by quadrant.
  const double ch = half / 2;
  uint32_t start[4];
  double ccx[4], ccy[4];
  stats child[4] = {};
  start[0] = lo;
  for (int q = 1; q < 4; q++) start[q] = start[q - 1] + st.count[q - 1];
  for (int q = 0; q < 4; q++) ccx[q] = cx + ((q & 1) ? ch : -ch), ccy[q] = cy + ((q & 2) ? ch : -ch);
  uint32_t next[4] = {start[0], start[1], start[2], start[3]};
  double* xo = x_[b ^ 1].data();
  double* yo = y_[b ^ 1].data();
  uint32_t* io = id_[b ^ 1].data();
  const uint32_t* ids = id_[b].data();
  for (uint32_t i = lo; i < hi; i++) {
    const double x = xs[i], y = ys[i];
    const int q = (x >= cx ? 1 : 0) + (y >= cy ? 2 : 0);
    const uint32_t o = next[q]++;
    xo[o] = x;
    yo[o] = y;
    io[o] = ids[i];
    stats& c = child[q];
    c.m += 1;
    c.mx += (x - c.mx) / c.m;
    c.my += (y - c.my) / c.m;
    c.count[(x >= ccx[q] ? 1 : 0) + (y >= ccy[q] ? 2 : 0)]++;
  }
  for (int q = 0; q < 4; q++) {
    if (st.count[q] == 0) continue;
    cell(start[q], start[q] + st.count[q], ccx[q], ccy[q], ch, d + 1, child[q]);
  }
  flat[at].skip = static_cast<uint32_t>(used_);
}

}  // namespace vantrel::layout
