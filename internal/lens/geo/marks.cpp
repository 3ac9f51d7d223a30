// The marks from one grouping to the next: each new mark springs from the
// old mark it carries on (same key, else the one that held its anchor), or
// grows from nothing; old marks that are gone become ghosts that slide into
// the mark that took their spot and shrink away. Also the count labels, the
// drawing order and the focus and selection highlights.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "internal/lens/geo/geo.h"
#include "sdk/units/units.h"

namespace vantrel::geolens {

namespace {
constexpr int kVals = 5;  // anchor x, y (world), offset x, y, radius (screen)
}

void Lens::remember() {
  marks& m = marks_;
  remembered& o = m.old;
  size_t live = std::min(size_t(m.live), m.items.size());
  o.items.swap(m.items);
  o.items.resize(live);
  o.pos.swap(m.mot.pos);
  o.pos.resize(kVals * live);
  o.vel.swap(m.mot.vel);
  o.vel.resize(kVals * live);
  o.keys.swap(m.keys);
  o.hashes.swap(m.hashes);
  o.hashes.resize(live);
  o.sites.swap(m.sites);
  if (live == 0) {
    o.keys.clear();
    o.sites.clear();
  }
}

void Lens::animate(double x, bool spread) {
  remember();
  group(x, spread);
  index();
  marks& m = marks_;
  springs& s = m.mot;
  size_t n = m.items.size();
  s.to.resize(kVals * n);
  for (size_t i = 0; i < n; i++) {
    const Item& it = m.items[i];
    double* t = &s.to[kVals * i];
    t[0] = it.key.at.X, t[1] = it.key.at.Y, t[2] = it.off.X, t[3] = it.off.Y, t[4] = it.r;
  }
  s.pos.assign(s.to.begin(), s.to.end());
  s.vel.assign(kVals * n, 0);
  if (!m.old.items.empty() && !reduce_) {
    carry();
    leave();
  }
  m.moving = s.pos != s.to || std::any_of(s.vel.begin(), s.vel.end(), [](double v) { return v != 0; });
  label();
  sortMarks();
}

void Lens::carry() {
  marks& m = marks_;
  const remembered& o = m.old;
  springs& s = m.mot;
  // Fanned-out marks of one spot come together: their spot's old mark is
  // looked up once.
  const geo::XY* lastAt = nullptr;
  int32_t lastFrom = -1;
  for (int32_t i = 0; i < m.live; i++) {
    const Item& it = m.items[size_t(i)];
    int32_t from = o.keys.find(m.hashes[size_t(i)], it.key, o.items);
    if (from < 0) {
      if (!lastAt || !(*lastAt == it.key.at)) {
        auto at = o.sites.find(it.key.at);
        lastFrom = at != o.sites.end() ? at->second : -1;
        lastAt = &it.key.at;
      }
      from = lastFrom;
    }
    size_t b = kVals * size_t(i);
    if (from < 0) {
      s.pos[b + 4] = 0;
      continue;
    }
    size_t f = kVals * size_t(from);
    std::copy_n(o.pos.begin() + std::ptrdiff_t(f), kVals, s.pos.begin() + std::ptrdiff_t(b));
    std::copy_n(o.vel.begin() + std::ptrdiff_t(f), kVals, s.vel.begin() + std::ptrdiff_t(b));
  }
}

void Lens::leave() {
  marks& m = marks_;
  remembered& o = m.old;
  springs& s = m.mot;
  // At most every old mark becomes a ghost.
  m.items.reserve(m.items.size() + o.items.size());
  for (std::vector<double>* v : {&s.pos, &s.vel, &s.to}) v->reserve(v->size() + kVals * o.items.size());
  // Ghosts of one spot come together: the mark that took it is looked up once.
  geo::XY lastAt;
  bool lastSet = false;
  int32_t lastInto = -1;
  for (size_t j = 0; j < o.items.size(); j++) {
    Item& was = o.items[j];
    if (m.keys.find(o.hashes[j], was.key, m.items) >= 0) continue;
    Item g;
    // The old list is not read again before the next regroup.
    g.key = std::move(was.key);
    g.worst = was.worst;
    g.r = was.r;
    g.ghost = true;
    const geo::XY at = g.key.at;
    if (!lastSet || !(lastAt == at)) {
      auto hit = m.sites.find(at);
      lastInto = hit != m.sites.end() ? hit->second : -1;
      lastAt = at;
      lastSet = true;
    }
    m.items.push_back(std::move(g));
    const double* p = &o.pos[kVals * j];
    const double* v = &o.vel[kVals * j];
    s.pos.insert(s.pos.end(), p, p + kVals);
    s.vel.insert(s.vel.end(), v, v + kVals);
    s.to.insert(s.to.end(), p, p + kVals);
    double* t = &s.to[s.to.size() - kVals];
    if (lastInto >= 0) {
      const double* into = &s.to[kVals * size_t(lastInto)];
      std::copy_n(into, 4, t);
    }
    t[4] = 0;
  }
}

void Lens::label() {
  marks& m = marks_;
  m.counts.clear();
  m.countAt.clear();
  for (int32_t i = 0; i < m.live; i++) {
    const Item& it = m.items[size_t(i)];
    if (it.size() >= 2) units::AppendCount(m.counts, it.size());
    m.countAt.push_back(int32_t(m.counts.size()));
  }
}

std::string_view Lens::Count(size_t i) const {
  const marks& m = marks_;
  if (i >= m.countAt.size()) return {};
  size_t lo = i ? size_t(m.countAt[i - 1]) : 0, hi = size_t(m.countAt[i]);
  return std::string_view(m.counts).substr(lo, hi - lo);
}

void Lens::sortMarks() {
  // Ghosts first, then by worst status, then the larger first, else in
  // list order: a stable radix sort of one key per mark, a byte a pass,
  // skipping the bytes all keys share.
  marks& m = marks_;
  std::vector<std::pair<uint64_t, int32_t>>&a = m.sortKeys, &b = m.sortTmp;
  const size_t n = m.items.size();
  a.resize(n);
  b.resize(n);
  uint64_t differ = 0;
  for (size_t i = 0; i < n; i++) {
    const Item& it = m.items[i];
    uint32_t r;
    static_assert(sizeof r == sizeof it.r);
    __builtin_memcpy(&r, &it.r, sizeof r);
    // A radius is not negative, so its bits order as it does.
    a[i] = {uint64_t(!it.ghost) << 40 | uint64_t(uint8_t(it.worst)) << 32 | uint32_t(~r), int32_t(i)};
    differ |= a[i].first ^ a[0].first;
  }
  for (int shift = 0; shift < 48; shift += 8) {
    if (((differ >> shift) & 0xff) == 0) continue;
    size_t count[257] = {};
    for (const auto& k : a) count[((k.first >> shift) & 0xff) + 1]++;
    for (size_t d = 1; d < 257; d++) count[d] += count[d - 1];
    for (const auto& k : a) b[count[(k.first >> shift) & 0xff]++] = k;
    a.swap(b);
  }
  m.order.resize(n);
  for (size_t i = 0; i < n; i++) m.order[i] = a[i].second;
}

void Lens::stepMarks(double dt) {
  marks& m = marks_;
  if (!m.moving) return;
  springs& s = m.mot;
  double k = reduce_ ? 0 : 12;
  double e = std::exp(-k * dt);
  bool moving = false;
  for (size_t b = 0; b + kVals <= s.pos.size(); b += kVals)
    for (size_t c = 0; c < size_t(kVals); c++) {
      const size_t i = b + c;
      double& p = s.pos[i];
      double& v = s.vel[i];
      double goal = s.to[i];
      if (p == goal && v == 0) continue;
      if (k > 0) {
        double d = p - goal;
        double j = k * d + v;
        p = goal + (d + dt * j) * e;
        v = (v - j * k * dt) * e;
      }
      double eps = c < 2 ? 1e-7 : 0.01;
      if (k <= 0 || (std::abs(p - goal) < eps && std::abs(v) < eps)) {
        p = goal;
        v = 0;
      } else {
        moving = true;
      }
    }
  m.moving = moving;
}

void Lens::settle() {
  marks& m = marks_;
  if (m.moving || size_t(m.live) == m.items.size()) return;
  m.items.resize(size_t(m.live));
  m.mot.pos.resize(kVals * size_t(m.live));
  m.mot.vel.resize(kVals * size_t(m.live));
  m.mot.to.resize(kVals * size_t(m.live));
  m.hot.resize(size_t(m.live));
  // Ghosts sort first: the live marks keep their order without them.
  std::erase_if(m.order, [&](int32_t i) { return i >= m.live; });
}

void Lens::heat() {
  marks& m = marks_;
  m.hot.assign(m.items.size(), 0);
  m.focus = -1;
  if (!focus_.empty()) m.focus = markOf(focus_);
  for (const model::EntityRef& r : selected_)
    if (int32_t i = markOf(r); i >= 0) m.hot[size_t(i)] = 1;
  heatLines();
  pickTrails();
}

draw::Point Lens::Centre(size_t i) const {
  const double* p = &marks_.mot.pos[kVals * i];
  draw::Point c = screen({p[0], p[1]});
  return {c.X + float(p[2]), c.Y + float(p[3])};
}

}  // namespace vantrel::geolens
