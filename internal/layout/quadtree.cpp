// The quadtree is built top-down: each cell's bodies are partitioned stably
// by quadrant into the next depth's buffer, so the cells come out depth
// first and the bodies of every cell stay in node order. That gives the same
// cells, masses and running means as inserting the nodes one by one in
// index order, without chasing cell pointers.
#include <algorithm>
#include <atomic>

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

bool quadtree::start(std::span<const Vec> pos, const base::Context& ctx, job& root) {
  const size_t n = pos.size();
  reset(n);
  if (n == 0) return false;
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
  stats st{};
  for (size_t i = 0; i < n; i++) {
    st.m += 1;
    st.mx += (pos[i].X - st.mx) / st.m;
    st.my += (pos[i].Y - st.my) / st.m;
    st.count[(pos[i].X >= cx ? 1 : 0) + (pos[i].Y >= cy ? 2 : 0)]++;
  }
  root = job{0, static_cast<uint32_t>(n), cx, cy, half, 0, st};
  ctx_ = &ctx;
  return true;
}

bool quadtree::build(std::span<const Vec> pos, const base::Context& ctx) {
  job root;
  if (!start(pos, ctx, root)) return true;
  // The whole tree is one part, made in place.
  std::swap(whole_.flat, flat), std::swap(whole_.depth, depth), std::swap(whole_.first, first);
  whole_.used = 0;
  whole_.stopped = false;
  cell(whole_, root);
  std::swap(whole_.flat, flat), std::swap(whole_.depth, depth), std::swap(whole_.first, first);
  used_ = whole_.used;
  ctx_ = nullptr;
  return !whole_.stopped;
}

// The top two depths are made here (a cell of them that is a leaf as well),
// the subtrees below them as parts on the pool, then the parts are placed
// after one another in depth-first order, their cell numbers moved by the
// cells before them: the same tree the one-task build makes.
bool quadtree::build(std::span<const Vec> pos, const base::Context& ctx, base::Pool& pool, int tasks) {
  constexpr int kTop = 2;
  job root;
  if (!start(pos, ctx, root)) return true;
  std::vector<item>& items = items_;
  items.clear();
  jobs_.clear();
  auto expand = [&](auto& self, const job& j) -> void {
    const bool leaf = j.hi - j.lo == 1 || j.d >= kMaxDepth;
    if (j.d >= kTop && !leaf) {
      items.push_back(item{j, false, 0, jobs_.size()});
      jobs_.push_back(j);
      return;
    }
    const size_t me = items.size();
    items.push_back(item{j, true});
    if (!leaf) {
      job kids[4];
      const size_t k = scatter(j, kids);
      for (size_t q = 0; q < k; q++) self(self, kids[q]);
    }
    items[me].end = items.size();
  };
  expand(expand, root);

  if (parts_.size() < jobs_.size()) parts_.resize(jobs_.size());
  std::atomic<size_t> nextJob{0};
  auto share = [&](int) {
    for (size_t k; (k = nextJob.fetch_add(1)) < jobs_.size();) {
      part& p = parts_[k];
      p.used = 0;
      p.stopped = false;
      cell(p, jobs_[k]);
    }
  };
  pool.run(tasks, [&share](int t) { share(t); });

  bool stopped = false;
  size_t total = 0;
  for (item& it : items) {
    it.at = static_cast<uint32_t>(total);
    total += it.top ? 1 : parts_[it.part].used;
    if (!it.top) stopped |= parts_[it.part].stopped;
  }
  if (stopped) {
    ctx_ = nullptr;
    return false;
  }
  if (flat.size() < total) flat.resize(total), depth.resize(total), first.resize(total);
  for (size_t k = 0; k < items.size(); k++) {
    const item& it = items[k];
    const job& j = it.j;
    if (it.top) {
      flatCell& fc = flat[it.at];
      fc.x = j.st.mx;
      fc.y = j.st.my;
      fc.mass = j.hi - j.lo;
      depth[it.at] = static_cast<uint8_t>(j.d);
      first[it.at] = j.lo;
      fc.skip = it.end < items.size() ? items[it.end].at : static_cast<uint32_t>(total);
      if (j.hi - j.lo == 1 || j.d >= kMaxDepth) {
        fc.open2 = 0;
        const int b = j.d & 1;
        for (uint32_t i = j.lo; i < j.hi; i++) {
          bodies[i] = id_[b][i];
          bx[i] = x_[b][i];
          by[i] = y_[b][i];
          leafOf[id_[b][i]] = it.at;
        }
      } else {
        fc.open2 = (2 * j.half) * (2 * j.half) / 0.64;
      }
      continue;
    }
    const part& p = parts_[it.part];
    for (size_t c = 0; c < p.used; c++) {
      flatCell fc = p.flat[c];
      fc.skip += it.at;
      flat[it.at + c] = fc;
      depth[it.at + c] = p.depth[c];
      first[it.at + c] = p.first[c];
    }
    for (uint32_t i = j.lo; i < j.hi; i++) leafOf[bodies[i]] += it.at;
  }
  used_ = total;
  ctx_ = nullptr;
  return true;
}

size_t quadtree::scatter(const job& j, job (&kids)[4]) {
  const int b = j.d & 1;
  const double* xs = x_[b].data();
  const double* ys = y_[b].data();
  // Stable scatter into the other buffer by quadrant.
  const double ch = j.half / 2;
  uint32_t start[4];
  double ccx[4], ccy[4];
  stats child[4] = {};
  start[0] = j.lo;
  for (int q = 1; q < 4; q++) start[q] = start[q - 1] + j.st.count[q - 1];
  for (int q = 0; q < 4; q++) ccx[q] = j.cx + ((q & 1) ? ch : -ch), ccy[q] = j.cy + ((q & 2) ? ch : -ch);
  uint32_t next[4] = {start[0], start[1], start[2], start[3]};
  double* xo = x_[b ^ 1].data();
  double* yo = y_[b ^ 1].data();
  uint32_t* io = id_[b ^ 1].data();
  const uint32_t* ids = id_[b].data();
  for (uint32_t i = j.lo; i < j.hi; i++) {
    const double x = xs[i], y = ys[i];
    const int q = (x >= j.cx ? 1 : 0) + (y >= j.cy ? 2 : 0);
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
  size_t k = 0;
  for (int q = 0; q < 4; q++) {
    if (j.st.count[q] == 0) continue;
    kids[k++] = job{start[q], start[q] + j.st.count[q], ccx[q], ccy[q], ch, j.d + 1, child[q]};
  }
  return k;
}

// A cell gets its mean and quadrant counts from its parent's scatter, which
// runs the four children's means side by side.
void quadtree::cell(part& out, const job& j) {
  if (out.stopped || (out.used % kPoll == kPoll - 1 && ctx_->Done())) {
    out.stopped = true;
    return;
  }
  const uint32_t at = static_cast<uint32_t>(out.used++);
  if (out.flat.size() < out.used) {
    size_t grow = std::max<size_t>(out.used, out.flat.size() * 2);
    out.flat.resize(grow), out.depth.resize(grow), out.first.resize(grow);
  }
  const int b = j.d & 1;
  flatCell& fc = out.flat[at];
  fc.x = j.st.mx;
  fc.y = j.st.my;
  fc.mass = j.hi - j.lo;
  out.depth[at] = static_cast<uint8_t>(j.d);
  out.first[at] = j.lo;
  if (j.hi - j.lo == 1 || j.d >= kMaxDepth) {
    fc.open2 = 0;
    for (uint32_t i = j.lo; i < j.hi; i++) {
      bodies[i] = id_[b][i];
      bx[i] = x_[b][i];
      by[i] = y_[b][i];
      leafOf[id_[b][i]] = at;
    }
    fc.skip = at + 1;
    return;
  }
  fc.open2 = (2 * j.half) * (2 * j.half) / 0.64;
  job kids[4];
  const size_t k = scatter(j, kids);
  for (size_t q = 0; q < k; q++) cell(out, kids[q]);
  out.flat[at].skip = static_cast<uint32_t>(out.used);
}

}  // namespace vantrel::layout
