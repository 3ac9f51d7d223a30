// The placed entities and their grouping into marks: sites of one exact
// spot, seeded largest first, each absorbing the untaken sites within its
// reach through a uniform grid searched 3 × 3; at the spread zoom a lone
// site's members fan out on a sunflower spiral.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "internal/lens/geo/geo.h"
#include "sdk/data/filter.h"
#include "sdk/model/snapshot.h"

namespace vantrel::geolens {

namespace {

// Turns the world's entities into map marks in two stages. build() keeps the visible entities that
// pass the filter and have a place, sorts them so that equal positions lie side by side, and cuts
// that list into sites. regroup() needs only a new camera level and reuses those lists. group()
// writes marks_ as ranges of entity indices, and index() derives the lookups back from entities to
// marks, so it has to follow each grouping.
const double kGolden = std::numbers::pi * (3 - std::sqrt(5.0));

// The h-th place of the spiral, for h below 1,000 (a fan's most members):
// worked out once.
draw::Point spreadAt(int h) {
  // h must lie in 0 to 999; group() keeps to that by fanning out no site of more than 1,000
  // members.
  static const std::vector<draw::Point> at = [] {
    std::vector<draw::Point> out(1000);
    for (int i = 0; i < 1000; i++) {
      double a = i * kGolden, d = 5.2 * std::sqrt(i + 0.5);
      out[size_t(i)] = {float(std::cos(a) * d), float(std::sin(a) * d)};
    }
    return out;
  }();
  return at[size_t(h)];
}

uint64_t cellKey(int32_t x, int32_t y) { return (uint64_t(uint32_t(x)) << 32) | uint32_t(y); }

// The clamp keeps the cast within int32_t and leaves room for group() to add or subtract 1 for the
// neighbouring cells.
int32_t cellOf(double v, double c) {
  double f = std::floor(v / c);
  return int32_t(std::clamp(f, -2.0e9, 2.0e9));
}

}  // namespace

// For a merged entity only its members' records are matched, and one match is enough; members the
// world lacks are passed over.
bool Lens::passes(const model::Entity& e) const {
  if (!filter_) return true;
  const std::vector<model::EntityRef>& ms = groups_.Members(e.Ref);
  if (ms.empty()) return filter_->Match(e);
  for (const model::EntityRef& m : ms)
    if (const model::Entity* rec = world_->Entity(m); rec && filter_->Match(*rec)) return true;
  return false;
}

std::optional<model::Place> Lens::placeOf(const model::Entity& e) const {
  if (e.Place.Known) return e.Place;
  for (const model::EntityRef& m : groups_.Members(e.Ref))
    if (const model::Entity* rec = world_->Entity(m); rec && rec->Place.Known) return rec->Place;
  return std::nullopt;
}

void Lens::build() {
  ents_.clear();
  unplaced_ = 0;
  world_->Entities([&](const model::Entity& e) {
    if (groups_.Hidden(e.Ref) || !passes(e)) return;
    std::optional<model::Place> p = placeOf(e);
    if (!p) {
      unplaced_++;
      return;
    }
    model::StatusLevel s = e.Status.Level;
    if (model::EntityPtr w = groups_.Worst(e.Ref)) s = w->Status.Level;
    ents_.push_back({e.Ref, e.Ref.hash(), geo::Project(p->Lat, p->Lon), s});
  });
  // Position comes first so that a site is one unbroken run. Within a run the worst status leads,
  // then the lower ref, because group() takes a mark's status from its first member.
  std::sort(ents_.begin(), ents_.end(), [](const ent& a, const ent& b) {
    if (a.at.Y != b.at.Y) return a.at.Y < b.at.Y;
    if (a.at.X != b.at.X) return a.at.X < b.at.X;
    if (a.status != b.status) return a.status > b.status;
    return a.ref < b.ref;
  });
  sites_.clear();
  siteOf_.resize(ents_.size());
  // Positions A, A, B give the half-open sites {0, 2} and {2, 3}, with siteOf_ 0, 0, 1.
  for (size_t i = 0; i < ents_.size();) {
    size_t j = i + 1;
    while (j < ents_.size() && ents_[j].at == ents_[i].at) j++;
    for (size_t k = i; k < j; k++) siteOf_[k] = int32_t(sites_.size());
    sites_.push_back({int32_t(i), int32_t(j)});
    i = j;
  }
  // Groups of several sites sort their members by this rank.
  std::vector<int32_t>& by = byRank_;
  by.resize(ents_.size());
  std::iota(by.begin(), by.end(), 0);
  std::sort(by.begin(), by.end(), [&](int32_t a, int32_t b) {
    const ent &ea = ents_[size_t(a)], &eb = ents_[size_t(b)];
    if (ea.status != eb.status) return ea.status > eb.status;
    return ea.ref < eb.ref;
  });
  // The inverse of byRank_: if that is {2, 0, 1}, rank_ becomes {1, 2, 0}.
  rank_.resize(ents_.size());
  for (size_t i = 0; i < by.size(); i++) rank_[size_t(by[i])] = int32_t(i);
  index_.clear();
  for (size_t i = 0; i < ents_.size(); i++) index_[ents_[i].ref] = int32_t(i);
  lines_.edgesOf = nullptr;  // ends are places in ents
  regroup();
}

void Lens::regroup(bool linesLater) {
  level_ = levelNow();
  // The scale comes from the level and not the exact zoom, so marks hold still between levels:
  // level 22 gives 2,048.
  double x = std::exp(level_ * std::numbers::ln2 / 2);
  animate(x, x >= kSpread);
  lines_.stale = linesLater;
  if (!linesLater) buildLines();
  heat();
  describe();
}

// The capacity is a power of two for the mask and at least twice the sites, so a probe meets an
// empty slot: 10 sites get 32. Old keys and tails may remain, since they are read only where
// cellHead is set.
void Lens::grouper::resetCells(size_t sites) {
  size_t cap = 16;
  while (cap < 2 * sites) cap <<= 1;
  cellKey.resize(cap);
  cellHead.assign(cap, -1);
  cellTail.resize(cap);
  next.assign(sites, -1);
  mask = cap - 1;
}

size_t Lens::grouper::slotOf(uint64_t key) const {
  uint64_t h = (key ^ (key >> 31)) * 0x9e3779b97f4a7c15ULL;
  for (size_t i = size_t(h ^ (h >> 32)) & mask;; i = (i + 1) & mask)
    if (cellHead[i] < 0 || cellKey[i] == key) return i;
}

// Appends at the tail of the cell's chain. A site has a single next link, so add it once per
// reset.
void Lens::grouper::addCell(uint64_t key, int32_t site) {
  size_t i = slotOf(key);
  if (cellHead[i] < 0) {
    cellKey[i] = key;
    cellHead[i] = site;
  } else {
    next[size_t(cellTail[i])] = site;
  }
  cellTail[i] = site;
}

int32_t Lens::grouper::firstIn(uint64_t key) const { return cellHead[slotOf(key)]; }

void Lens::group(double x, bool spread) {
  grouper& g = g_;
  size_t n = sites_.size();
  g.reach.assign(n, 16);
  for (size_t i = 0; i < n; i++) {
    int32_t size = sites_[i].hi - sites_[i].lo;
    // The fan's outermost disc has to fit: 100 members need 5.2 × 10 + 3 = 55, while 5 need only
    // 14.6 and get 16, the largest radius of a group mark.
    if (spread && size >= 2 && size <= 1000) g.reach[i] = std::max(5.2 * std::sqrt(double(size)) + 3, 16.0);
  }
  g.order.resize(n);
  std::iota(g.order.begin(), g.order.end(), 0);
  // Stable, so sites of equal size seed in site order: smaller Y first, then smaller X.
  std::stable_sort(g.order.begin(), g.order.end(), [&](int32_t a, int32_t b) {
    return sites_[size_t(a)].hi - sites_[size_t(a)].lo > sites_[size_t(b)].hi - sites_[size_t(b)].lo;
  });
  g.taken.assign(n, 0);
  double R = n ? *std::max_element(g.reach.begin(), g.reach.end()) : 0;
  // A cell is as wide as the largest lim below can be, so a site within reach lies in the seed's
  // cell or one of its eight neighbours. Without spread both are 36 / x.
  double c = (2 * R + 4) / x;
  auto posOf = [&](size_t s) -> const geo::XY& { return ents_[size_t(sites_[s].lo)].at; };
  g.resetCells(n);
  for (size_t i = 0; i < n; i++) {
    const geo::XY& p = posOf(i);
    g.addCell(cellKey(cellOf(p.X, c), cellOf(p.Y, c)), int32_t(i));
  }

  marks& m = marks_;
  m.items.clear();
  m.anchor.clear();
  // Fanned out, a mark per member.
  if (spread) m.items.reserve(ents_.size());
  m.members.clear();
  auto append = [&](size_t s) {
    for (int32_t e = sites_[s].lo; e < sites_[s].hi; e++) m.members.push_back(e);
  };
  for (int32_t d : g.order) {
    size_t ds = size_t(d);
    if (g.taken[ds]) continue;
    g.taken[ds] = 1;
    int32_t start = int32_t(m.members.size());
    append(ds);
    const geo::XY& at = posOf(ds);
    double lim = (g.reach[ds] + R + 4) / x;
    int32_t cx = cellOf(at.X, c), cy = cellOf(at.Y, c);
    bool absorbed = false;
    for (int32_t dx = -1; dx <= 1; dx++) {
      for (int32_t dy = -1; dy <= 1; dy++) {
        for (int32_t s = g.firstIn(cellKey(cx + dx, cy + dy)); s >= 0; s = g.next[size_t(s)]) {
          if (g.taken[size_t(s)]) continue;
          const geo::XY& q = posOf(size_t(s));
          if (std::hypot(q.X - at.X, q.Y - at.Y) >= lim) continue;
          g.taken[size_t(s)] = 1;
          append(size_t(s));
          absorbed = true;
        }
      }
    }
    int32_t end = int32_t(m.members.size()), size = end - start;
    if (spread && !absorbed && size >= 2 && size <= 1000) {
      for (int32_t h = 0; h < size; h++) {
        // Copying a ref counts in its text: ask for those ahead.
        if (h + 8 < size) ents_[size_t(m.members[size_t(start + h + 8)])].ref.prefetch();
        const ent& e = ents_[size_t(m.members[size_t(start + h)])];
        // The forced low bit makes a member's refHash nonzero whatever its ref hashes to.
        m.items.push_back({{at, e.ref, e.refHash | 1}, start + h, start + h + 1, spreadAt(h), 3, e.status, false});
      }
      m.anchor.insert(m.anchor.end(), size_t(size), d);
      continue;
    }
    // A lone site is already in this order from build(). Joined sites are not, so entity indices
    // are swapped for ranks, sorted as plain integers and swapped back.
    if (absorbed) {
      // By rank: the ranks sorted, then their entities.
      auto first = m.members.begin() + start;
      for (auto k = first; k != m.members.end(); ++k) *k = rank_[size_t(*k)];
      std::sort(first, m.members.end());
      for (auto k = first; k != m.members.end(); ++k) *k = byRank_[size_t(*k)];
    }
    // One member gives 3, ten give 8.07, and from 369 on the cap of 16 holds.
    float r = float(std::min(2.2 * std::log(double(size)) + 3, 16.0));
    m.items.push_back({{at, {}}, start, end, {0, 0}, r, ents_[size_t(m.members[size_t(start)])].status, false});
    m.anchor.push_back(d);
  }
  m.live = int(m.items.size());
}

void Lens::index() {
  marks& m = marks_;
  m.keys.reset(size_t(m.live));
  m.hashes.resize(size_t(m.live));
  m.sites.clear();
  m.itemOf.assign(ents_.size(), -1);
  m.siteMark.assign(sites_.size(), -1);
  m.refsStale = true;
  for (int32_t i = 0; i < m.live; i++) {
    const Item& it = m.items[size_t(i)];
    m.keys.add(m.hashes[size_t(i)] = keyHash{}(it.key), i);
    for (int32_t k = it.lo; k < it.hi; k++) {
      int32_t e = m.members[size_t(k)];
      m.itemOf[size_t(e)] = i;
      int32_t& first = m.siteMark[size_t(siteOf_[size_t(e)])];
      if (first < 0) first = i;
    }
  }
  // Each exact position's first mark.
  m.sites.reserve(sites_.size());
  for (size_t s = 0; s < sites_.size(); s++) m.sites.emplace(ents_[size_t(sites_[s].lo)].at, m.siteMark[s]);
}

// Filled on the first request after index() has marked it stale. The places match those of
// members, so an item's lo and hi cut both lists alike.
const std::vector<model::EntityRef>& Lens::memberRefs() const {
  const marks& m = marks_;
  if (m.refsStale) {
    m.refs.resize(m.members.size());
    for (size_t i = 0; i < m.members.size(); i++) m.refs[i] = ents_[size_t(m.members[i])].ref;
    m.refsStale = false;
  }
  return m.refs;
}

}  // namespace vantrel::geolens
