/*
 * Turns a world, a placement and groups into flat lists of nodes and links, and animates the
 * change from one set of lists to the next. New inputs either patch the shown lists in place or
 * are built into a pending set, in the call or on a thread, which is then swapped in and matched
 * by ref with the lists it replaces. Stepping then moves presences, blends and positions towards
 * their goals. Whenever positions or lists change, the grid and the copies in its order are made
 * anew, since culling and hits read them. The pending set belongs to the thread from its start
 * until the finished flag is seen.
 */
#include "internal/scene/nodes.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantrel::scene {

namespace {

// The largest radius is 16, so a node's box is 32 wide and fits in a cell.
constexpr double kCell = 64;

struct kindGlyph {
  std::string_view kind;
  Glyph glyph;
};
constexpr kindGlyph kGlyphs[] = {
    {"host", 1},   {"service", 2},    {"container", 3}, {"pod", 4},     {"node", 5},    {"cluster", 6},
    {"database", 7}, {"table", 8},    {"queue", 9},     {"disk", 10},   {"interface", 11}, {"process", 12},
    {"person", 13}, {"team", 14},     {"repo", 15},     {"alert", 16},
};

// A ref that comes back unchanged stands for itself; build keeps only those as nodes.
const model::EntityRef& follow(const model::Groups& g, const model::EntityRef& ref) { return g.FaceOf(ref); }

// With groups, a node shows the status of the worst entity behind it. Its own status serves when
// groups are absent or name no worst one.
model::StatusLevel statusOf(const model::Groups& g, const model::Entity& e) {
  if (!g.Absent()) {
    if (model::EntityPtr w = g.Worst(e.Ref)) return w->Status.Level;
  }
  return e.Status.Level;
}

// Overwrites slot i or appends, so lists recycled from an older generation keep their storage. i
// must not exceed v.size(), or x would land in an earlier slot than i.
template <class T>
void put(std::vector<T>& v, size_t i, const T& x) {
  if (i < v.size()) {
    v[i] = x;
  } else {
    v.push_back(x);
  }
}

}  // namespace

Glyph GlyphOf(std::string_view kind) {
  for (const kindGlyph& k : kGlyphs) {
    if (k.kind == kind) return k.glyph;
  }
  return 0;
}

// Glyph 0, a kind without a symbol, falls to the default of 6.
double radiusOf(Glyph g) {
  switch (g) {
    case 1: case 2: case 5: case 7: case 9: return 10;
    case 6: return 16;
    default: return 6;
  }
}

// ---- grid

int64_t Grid::col(double x) const {
  double c = std::floor((x - origin_.X) / cell_);
  // Clamped while still a double, so a far-off query edge becomes the first or last column instead
  // of overflowing the cast. With origin 0 and cell 64, x = 130 gives column 2 and x = -5 column
  // 0.
  return static_cast<int64_t>(std::clamp(c, 0.0, static_cast<double>(nx_ - 1)));
}
int64_t Grid::row(double y) const {
  double r = std::floor((y - origin_.Y) / cell_);
  return static_cast<int64_t>(std::clamp(r, 0.0, static_cast<double>(ny_ - 1)));
}

// A counting sort by the cell of each box's minimum corner: count per cell, sum the counts into
// start offsets, then place. Boxes larger than a cell go to a list of their own.
void Grid::Reset(std::span<const Box> boxes, double cell) {
  cell_ = cell;
  count_ = boxes.size();
  nx_ = ny_ = 0;
  ids_.clear(), boxes_.clear(), large_.clear(), largeB_.clear(), start_.clear();
  // No cells exist now; count_ is 0, which makes queries return before they look up a column.
  if (boxes.empty()) return;
  Box all = boxes[0];
  for (const Box& b : boxes) all = all.Union(b);
  origin_ = Vec{all.MinX, all.MinY};
  // Caps the number of cells, so a few boxes spread far apart can't demand a huge table. 100 boxes
  // over 6400 by 6400 with cell 64 need 101², then 51², then 26² = 676 cells, which fits in 1024
  // at cell 256.
  const double limit = std::max<double>(1024, 4.0 * static_cast<double>(boxes.size()));
  for (;;) {
    nx_ = static_cast<int64_t>(std::floor((all.MaxX - all.MinX) / cell_)) + 1;
    ny_ = static_cast<int64_t>(std::floor((all.MaxY - all.MinY) / cell_)) + 1;
    if (static_cast<double>(nx_) * static_cast<double>(ny_) <= limit) break;
    cell_ *= 2;
  }
  const size_t cells = static_cast<size_t>(nx_ * ny_);
  start_.assign(cells + 1, 0);
  tidy_ = true;
  cellOf_.resize(boxes.size());
  for (uint32_t i = 0; i < boxes.size(); i++) {
    const Box& b = boxes[i];
    // Measured against the cell after doubling. Queries look back by only one cell, so a wider box
    // filed here could be missed.
    if (b.MaxX - b.MinX > cell_ || b.MaxY - b.MinY > cell_) {
      cellOf_[i] = -1;
      large_.push_back(i);
      largeB_.push_back(b);
      continue;
    }
    // A NaN fails these tests too. One such box turns off the shortcut that takes whole cells
    // without an overlap test.
    if (!(std::isfinite(b.MinX) && std::isfinite(b.MinY) && std::isfinite(b.MaxX) && std::isfinite(b.MaxY) &&
          b.MinX <= b.MaxX && b.MinY <= b.MaxY)) {
      tidy_ = false;
    }
    cellOf_[i] = static_cast<int32_t>(col(b.MinX) + nx_ * row(b.MinY));
    // Counting one slot ahead makes the sums below come out as start offsets: counts 2, 0, 1
    // become 0, 2, 2, 3, so cell c spans start_[c] to start_[c + 1].
    start_[static_cast<size_t>(cellOf_[i]) + 1]++;
  }
  for (size_t c = 0; c < cells; c++) start_[c + 1] += start_[c];
  const size_t small = start_[cells];
  ids_.resize(small);
  boxes_.resize(small);
  // A write cursor per cell, separate because start_ must stay intact for queries. Placing by
  // rising i keeps indexes ascending within a cell.
  next_.assign(start_.begin(), start_.end() - 1);
  for (uint32_t i = 0; i < boxes.size(); i++) {
    if (cellOf_[i] < 0) continue;
    uint32_t at = next_[static_cast<size_t>(cellOf_[i])]++;
    ids_[at] = i;
    boxes_[at] = boxes[i];
  }
}

// Must number boxes as eachRank does: small ones first, then the large ones from ids_.size() on.
void Grid::Order(std::vector<uint32_t>& out) const {
  out.assign(ids_.begin(), ids_.end());
  out.insert(out.end(), large_.begin(), large_.end());
}

// ---- nodes

Nodes::~Nodes() {
  // The thread writes into this object, and destroying a std::thread that is still joinable ends
  // the program.
  if (building_.joinable()) building_.join();
}

// Static and confined to b, so it can run on the thread while the shown lists are in use. b.w must
// not be null; a null placement gives empty lists.
void Nodes::build(built& b) {
  const layout::Placement* p = b.p.get();
  const model::Snapshot& w = *b.w;
  const size_t n = p && p->Refs ? p->Refs->size() : 0;
  size_t k = 0;
  b.nodeOf.assign(n, -1);
  for (size_t i = 0; i < n; i++) {
    const model::EntityRef& ref = (*p->Refs)[i];
    const model::Entity* e = w.Entity(ref);
    // Leaves out refs the world lacks and members that another entity stands for. Their nodeOf
    // stays -1, which also drops their links unless a face takes them over.
    if (!e || !(follow(b.g, ref) == ref)) continue;
    scene::Glyph gl = GlyphOf(e->Kind.str());
    put(b.refs, k, ref);
    put(b.glyph, k, gl);
    put(b.radius, k, radiusOf(gl));
    put(b.status, k, statusOf(b.g, *e));
    put(b.src, k, static_cast<int32_t>(i));
    put(b.source, k, e->Source);
    size_t members = b.g.Absent() ? 0 : b.g.Members(ref).size();
    // A node without members counts as one source, and the count stops at 65535 to fit its type.
    put(b.sources, k, static_cast<uint16_t>(members == 0 ? 1 : std::min<size_t>(members, UINT16_MAX)));
    auto [grp, named] = p->GroupOf(static_cast<int64_t>(i));
    put(b.region, k, named ? static_cast<int32_t>(grp) : -1);
    b.nodeOf[i] = static_cast<int32_t>(k);
    k++;
  }
  // Cuts off what an earlier, longer build left behind the k nodes written now.
  b.refs.resize(k), b.glyph.resize(k), b.radius.resize(k), b.status.resize(k), b.src.resize(k), b.source.resize(k),
      b.sources.resize(k), b.region.resize(k);
  // Links through the placement's index and the placement-to-node table.
  b.links.clear();
  auto nodeOf = [&](const model::EntityRef& ref) -> int32_t {
    if (!p) return -1;
    // An edge of a group member is moved to the member's face.
    auto [at, ok] = p->Index(follow(b.g, ref));
    return ok ? b.nodeOf[static_cast<size_t>(at)] : -1;
  };
  w.Edges([&](const model::Edge& e) {
    int32_t a = nodeOf(e.From), c = nodeOf(e.To);
    // Edges inside one group end up with both ends on the same node and are dropped.
    if (a < 0 || c < 0 || a == c) return;
    b.links.push_back(Link{std::min(a, c), std::max(a, c), false});
  });
  std::sort(b.links.begin(), b.links.end(), [](const Link& x, const Link& y) { return x.A != y.A ? x.A < y.A : x.B < y.B; });
  // Sorting has put equal links side by side. Quiet is still false in all of them, so only the
  // ends decide: edges 3 to 5 and 5 to 3 were both stored as (3, 5) and leave one link.
  b.links.erase(std::unique(b.links.begin(), b.links.end()), b.links.end());
  // Quiet takes placement indexes, hence the way back through src. p can't be null here, as
  // without it no link was made.
  for (Link& l : b.links) l.Quiet = p->Quiet(b.src[static_cast<size_t>(l.A)], b.src[static_cast<size_t>(l.B)]);
}

void Nodes::finishBuild() {
  if (building_.joinable()) building_.join();
  built_.store(false);
  show();
}

// Tries the cheapest way first: nothing to do, then patching status and positions in place, then a
// full build.
bool Nodes::Update(model::SnapshotPtr w, layout::PlacementPtr p, const model::Groups& g) {
  if (!w) return false;
  bool showed = false;
  if (building_.joinable()) {
    // Acquire pairs with the thread's release store, so its writes to next_ are visible here.
    // While it is busy the new inputs are not kept; a later call has to bring them again.
    if (!built_.load(std::memory_order_acquire)) return false;
    finishBuild();
    // The result stays true even if the inputs turn out to equal what was just put on show.
    showed = true;
  }
  if (shown_ && w == world_ && p == placed_ && g.World() == groups_.World() && g.Absent() == groups_.Absent()) return showed;

  const bool sameGroups = (g.World() == groups_.World() && g.Absent() == groups_.Absent()) ||
                          (!g.Absent() && !groups_.Absent() && g.World()->SameGraph(groups_.World().get()));
  const size_t pn = p && p->Refs ? p->Refs->size() : 0;
  const size_t sn = placed_ && placed_->Refs ? placed_->Refs->size() : 0;
  // With the same graph, groups and list of refs, the nodes and their indexes stay valid, so
  // running fades and springs go on undisturbed.
  if (shown_ && world_ && w->SameGraph(world_.get()) && sameGroups && pn == sn &&
      (pn == 0 || p->Refs == placed_->Refs)) {
    const bool reshaped = !w->SameShape(world_.get());
    // Holds the old snapshot, which the comparison below needs after world_ is replaced. restatus
    // reads the new world_ and groups_, so both are set first.
    model::SnapshotPtr before = world_;
    world_ = w;
    groups_ = g;
    if (reshaped) {
      changed_.clear();
      w->AppendChanged(changed_, before.get());
      restatus();
    }
    if (p != placed_) {
      placed_ = p;
      move();
    }
    return true;
  }

  next_.w = std::move(w);
  next_.p = std::move(p);
  next_.g = g;
  // Read through next_.w, as w has been moved from.
  const int64_t size = next_.w->Len() + static_cast<int64_t>(pn) + next_.w->EdgeLen();
  if (Aside <= 0 || size < Aside) {
    build(next_);
    show();
    return true;
  }
  built_.store(false);
  // From here next_ is the thread's; this thread must leave it alone until built_ reads true.
  building_ = std::thread([this] {
    build(next_);
    built_.store(true, std::memory_order_release);
  });
  return showed;
}

// Each list rotates: shown to previous, built to shown, and the old previous one to next_, where
// the next build reuses its storage. Lists that need no blending only trade places with next_.
void Nodes::show() {
  const bool wasEmpty = Refs.empty();
  // The shown lists become the previous generation; the build's lists are shown.
  std::swap(prev_.refs, Refs), std::swap(Refs, next_.refs);
  std::swap(prev_.pos, Pos);
  std::swap(prev_.vel, vel_);
  std::swap(prev_.radius, Radius), std::swap(Radius, next_.radius);
  std::swap(prev_.status, Status), std::swap(Status, next_.status);
  std::swap(prev_.source, Source), std::swap(Source, next_.source);
  std::swap(prev_.glyph, Glyph), std::swap(Glyph, next_.glyph);
  std::swap(prev_.appear, appear_);
  std::swap(prev_.was, was_);
  std::swap(prev_.mix, mix_);
  std::swap(Sources, next_.sources);
  std::swap(Region, next_.region);
  std::swap(src_, next_.src);
  std::swap(Links, next_.links);
  // Reads next_.p for the positions of arrivals, so it has to run before next_ is emptied below.
  carry(wasEmpty);
  world_ = std::move(next_.w);
  placed_ = std::move(next_.p);
  groups_ = std::move(next_.g);
  next_.g = model::Groups();
  shown_ = true;
  move();
}

void Nodes::depart(size_t j) {
  // A node that never became visible leaves no ghost.
  if (prev_.appear[j] == 0) return;
  Ghosts.push_back(Ghost{prev_.refs[j], prev_.pos[j], prev_.radius[j], prev_.status[j], prev_.source[j], prev_.glyph[j],
                         prev_.appear[j]});
}

// Walks the previous and the new refs side by side, which needs both in ascending order. A ref
// found only in the old list departs, one in both keeps its motion, and one only in the new list
// arrives.
void Nodes::carry(bool atOnce) {
  const size_t n = Refs.size();
  ghostOf_.clear();
  // Covers the ghosts present before the walk. depart appends behind them, so these indexes stay
  // valid even if Ghosts reallocates.
  for (uint32_t k = 0; k < Ghosts.size(); k++) ghostOf_.push_back(k);
  std::sort(ghostOf_.begin(), ghostOf_.end(), [&](uint32_t a, uint32_t b) { return Ghosts[a].Ref < Ghosts[b].Ref; });
  Pos.resize(n), vel_.resize(n), appear_.resize(n), was_.resize(n), mix_.resize(n);
  const layout::Placement* p = next_.p.get();
  size_t j = 0;
  for (size_t i = 0; i < n; i++) {
    while (j < prev_.refs.size() && prev_.refs[j] < Refs[i]) depart(j++);
    if (j < prev_.refs.size() && prev_.refs[j] == Refs[i]) {
      Pos[i] = prev_.pos[j], vel_[i] = prev_.vel[j], appear_[i] = prev_.appear[j];
      if (prev_.status[j] == Status[i]) {
        was_[i] = prev_.was[j], mix_[i] = prev_.mix[j];
      } else {
        // The blend restarts at 0 from the status last held.
        was_[i] = prev_.status[j], mix_[i] = 0;
      }
      j++;
      continue;
    }
    vel_[i] = Vec{};
    auto g = std::lower_bound(ghostOf_.begin(), ghostOf_.end(), i,
                              [&](uint32_t a, size_t r) { return Ghosts[a].Ref < Refs[r]; });
    if (g != ghostOf_.end() && Ghosts[*g].Ref == Refs[i] && Ghosts[*g].Fade >= 0) {
      Ghost& gh = Ghosts[*g];
      // A node that returns while its ghost fades goes on from there: a ghost at 0.3 gives a
      // presence of 0.3, not a new start at 0.
      Pos[i] = gh.Pos, appear_[i] = gh.Fade, was_[i] = gh.Status, mix_[i] = gh.Status == Status[i] ? 1 : 0;
      // Only marked, as erasing now would shift the indexes in ghostOf_. The sweep after the loop
      // removes it.
      gh.Fade = -1;  // taken back
    } else {
      layout::Vec at = p ? p->At(src_[i]) : layout::Vec{};
      Pos[i] = Vec{at.X, at.Y}, appear_[i] = atOnce ? 1 : 0, was_[i] = Status[i], mix_[i] = 1;
    }
  }
  while (j < prev_.refs.size()) depart(j++);
  std::erase_if(Ghosts, [](const Ghost& g) { return g.Fade < 0; });
  fading_ = false;
  for (size_t i = 0; i < n; i++) fading_ = fading_ || appear_[i] < 1 || mix_[i] < 1;
}

// Sets goals without moving the nodes; Step brings them there. The index is rebuilt even if
// nothing has to ease, because the lists themselves may be new.
void Nodes::move() {
  const size_t n = Refs.size();
  target_.resize(n);
  easing_ = false;
  for (size_t i = 0; i < n; i++) {
    layout::Vec at = placed_ ? placed_->At(src_[i]) : layout::Vec{};
    target_[i] = Vec{at.X, at.Y};
    easing_ = easing_ || !(Pos[i] == target_[i]);
  }
  reindex();
}

void Nodes::restatus() {
  for (const model::EntityRef& ref : changed_) {
    const model::EntityRef& face = follow(groups_, ref);
    // The binary search relies on Refs being in ascending order. Changed entities that aren't
    // shown are passed over.
    auto it = std::lower_bound(Refs.begin(), Refs.end(), face);
    if (it == Refs.end() || !(*it == face)) continue;
    const model::Entity* e = world_->Entity(face);
    if (!e) continue;
    size_t i = static_cast<size_t>(it - Refs.begin());
    model::StatusLevel s = statusOf(groups_, *e);
    if (s != Status[i]) {
      was_[i] = Status[i], mix_[i] = 0, Status[i] = s;
      fading_ = true;
    }
  }
}

void Nodes::reindex() {
  boxes_.resize(Refs.size());
  for (size_t i = 0; i < Refs.size(); i++) {
    // Uses the current position, not the target, so hits and culling agree with a node in
    // mid-movement.
    boxes_[i] = scene::Box{Pos[i].X - Radius[i], Pos[i].Y - Radius[i], Pos[i].X + Radius[i], Pos[i].Y + Radius[i]};
  }
  grid_.Reset(boxes_, kCell);
  grid_.Order(order_);
  const size_t n = order_.size();
  rPos_.resize(n), rRadius_.resize(n), rAppear_.resize(n), rGlyph_.resize(n);
  for (size_t r = 0; r < n; r++) {
    const uint32_t i = order_[r];
    rPos_[r] = Pos[i], rRadius_[r] = Radius[i], rAppear_[r] = appear_[i], rGlyph_[r] = Glyph[i];
  }
  // Ranks taken before this point may now mean other nodes; the count lets a reader notice.
  ordered_++;
}

void Nodes::Step(int64_t dt, int64_t fade, double k) {
  dt = std::max<int64_t>(dt, 0);
  // The share of a full fade covered by this step: 16 ms of 200 ms is 0.08. Without a fade time
  // everything completes at once, even if dt is 0.
  const float c = fade <= 0 ? 1.0f : static_cast<float>(dt) / static_cast<float>(fade);
  if (fading_) {
    fading_ = false;
    for (size_t i = 0; i < appear_.size(); i++) {
      appear_[i] = std::min(appear_[i] + c, 1.0f);
      mix_[i] = std::min(mix_[i] + c, 1.0f);
      fading_ = fading_ || appear_[i] < 1 || mix_[i] < 1;
    }
    for (float& a : rAppear_) a = std::min(a + c, 1.0f);  // the same sums by rank
  }
  for (Ghost& g : Ghosts) g.Fade -= c;
  std::erase_if(Ghosts, [](const Ghost& g) { return g.Fade <= 0; });
  if (!easing_) return;
  easing_ = false;
  const double t = static_cast<double>(dt / 1000000000) + static_cast<double>(dt % 1000000000) / 1e9;
  const double e = std::exp(-k * t);
  for (size_t i = 0; i < Pos.size(); i++) {
    Vec& p = Pos[i];
    Vec& v = vel_[i];
    const Vec g = target_[i];
    // The exact solution of a critically damped spring, so the path doesn't depend on how time is
    // cut into steps. From rest 100 short of the goal, with k = 10 and t = 0.1, dx is -100 and jx
    // -1000; (-100 - 100) · 0.368 leaves about 73.6 to go.
    if (k > 0) {
      double dx = p.X - g.X, jx = v.X + k * dx;
      double dy = p.Y - g.Y, jy = v.Y + k * dy;
      p = Vec{g.X + (dx + jx * t) * e, g.Y + (dy + jy * t) * e};
      v = Vec{(v.X - k * jx * t) * e, (v.Y - k * jy * t) * e};
      // Speed counts as well as distance, since a node may cross its goal while still moving.
      if (!(std::abs(p.X - g.X) + std::abs(p.Y - g.Y) < 0.01 && std::abs(v.X) + std::abs(v.Y) < 0.01)) {
        easing_ = true;
        continue;
      }
    }
    // Lands exactly on the goal, so that the equality test in move finds nothing left to ease.
    // With k at or below 0 every node comes straight here.
    p = g;
    v = Vec{};
  }
  reindex();
}

// The grid yields nodes whose boxes come near p, and the distance to each rim then decides. Up to
// 32 candidates fit on the stack; the rest go to hits_, a mutable member that keeps its capacity
// between calls.
std::pair<int32_t, bool> Nodes::Hit(Vec p, double tol) const {
  uint32_t stack[32];
  size_t n = 0;
  hits_.clear();
  grid_.each(scene::Box{p.X - tol, p.Y - tol, p.X + tol, p.Y + tol}, [&](uint32_t id) {
    if (n < 32) {
      stack[n++] = id;
    } else {
      hits_.push_back(id);
    }
  });
  int32_t inside = -1, best = -1;
  double bestD = std::numeric_limits<double>::infinity();
  auto look = [&](uint32_t id) {
    // Distance to the rim, zero or less inside. A node of radius 10 whose centre is 13 away gives
    // 3, a hit if tol is at least 3.
    double d = std::hypot(p.X - Pos[id].X, p.Y - Pos[id].Y) - Radius[id];
    if (d <= 0) {
      inside = std::max(inside, static_cast<int32_t>(id));
    } else if (d <= tol && d < bestD) {
      bestD = d;
      best = static_cast<int32_t>(id);
    }
  };
  for (size_t k = 0; k < n; k++) look(stack[k]);
  for (uint32_t id : hits_) look(id);
  if (inside >= 0) return {inside, true};
  if (best >= 0) return {best, true};
  return {-1, false};
}

std::string Nodes::RegionName(int32_t r) const {
  // build stores -1 for a node outside any named region.
  if (!placed_ || r < 0) return "";
  return placed_->GroupName(static_cast<uint32_t>(r));
}

}  // namespace vantrel::scene
