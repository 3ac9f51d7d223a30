#pragma once
// The drawable nodes and links of the topology view, carried from one world
// to the next: arrivals fade in, departures leave ghosts that fade out where
// they were, status changes blend from the old look, and every node eases
// towards the layout's position. A uniform grid over the nodes' boxes
// answers culling and hit queries.
//
// Threads: a Nodes belongs to its view's thread. Large scenes (Aside) are
// built on a background thread that writes only the pending build; the
// shown lists keep serving meanwhile. Destroying a Nodes waits for a build.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/layout/layout.h"
#include "internal/scene/camera.h"
#include "sdk/model/groups.h"
#include "sdk/model/snapshot.h"

namespace vantrel::scene {

using Glyph = uint8_t;
// The symbol code of a kind; 0 for kinds without one.
Glyph GlyphOf(std::string_view kind);
// A node's radius in world units.
double radiusOf(Glyph g);

struct Link {
  int32_t A = 0, B = 0;  // A < B
  bool Quiet = false;
  bool Touches(int32_t i) const { return A == i || B == i; }
  bool operator==(const Link&) const = default;
};

struct Ghost {
  model::EntityRef Ref;
  Vec Pos;
  double Radius = 0;
  model::StatusLevel Status = model::StatusLevel::Unknown;
  model::ModuleID Source;
  scene::Glyph Glyph = 0;
  float Fade = 0;  // from the presence it left with down to 0
};

// Boxes in uniform cells; boxes larger than a cell are kept apart.
class Grid {
 public:
  void Reset(std::span<const Box> boxes, double cell);
  // Appends the indexes of the boxes overlapping q: by row, cell and index,
  // then the large boxes.
  void Query(const Box& q, std::vector<uint32_t>& out) const {
    each(q, [&](uint32_t id) { out.push_back(id); });
  }
  // The same boxes as ranks: a box's place in the grid's order, which is
  // the order Query gives (small boxes by row, cell and index, then the
  // large ones). Ranks of one query ascend.
  void QueryRanks(const Box& q, std::vector<uint32_t>& out) const {
    eachRank(q, [&](uint32_t rank) { out.push_back(rank); });
  }
  // Replaces out with the box indexes in rank order.
  void Order(std::vector<uint32_t>& out) const;
  size_t Len() const { return count_; }

  template <class F>
  void each(const Box& q, F&& f) const {
    eachRank(q, [&](uint32_t rank) { f(rank < ids_.size() ? ids_[rank] : large_[rank - ids_.size()]); });
  }
  template <class F>
  void eachRank(const Box& q, F&& f) const;

 private:
  int64_t col(double x) const;
  int64_t row(double y) const;

  Vec origin_;
  double cell_ = 64;
  int64_t nx_ = 0, ny_ = 0;
  size_t count_ = 0;
  std::vector<uint32_t> start_, ids_, large_;
  std::vector<Box> boxes_, largeB_;
  std::vector<int32_t> cellOf_;
  std::vector<uint32_t> next_;
  bool tidy_ = false;  // every small box finite, its minimum below its maximum
};

// A small box reaches at most one cell beyond the cell of its minimum
// corner, so the scan starts one cell before the query.
//
// A small box whose minimum corner lies in a cell strictly inside the
// query's span of cells (a cell in from each side) overlaps the query: its
// corner's cell is worked out by the same rounding as the query's, and it
// is no larger than a cell. Those cells are taken whole, unless a small box
// is not finite or not ordered.
template <class F>
inline void Grid::eachRank(const Box& q, F&& f) const {
  if (count_ == 0) return;
  if (!(q.MaxX < origin_.X || q.MaxY < origin_.Y)) {
    int64_t c0 = col(q.MinX - cell_), c1 = col(q.MaxX), r0 = row(q.MinY - cell_), r1 = row(q.MaxY);
    const bool whole = tidy_ && q.MinX <= q.MaxX && q.MinY <= q.MaxY;
    const int64_t i0 = col(q.MinX) + 1, i1 = c1 - 1, j0 = row(q.MinY) + 1, j1 = r1 - 1;
    for (int64_t r = r0; r <= r1; r++) {
      const int64_t at = nx_ * r;
      uint32_t k = start_[static_cast<size_t>(c0 + at)];
      const uint32_t end = start_[static_cast<size_t>(c1 + at + 1)];
      if (whole && r >= j0 && r <= j1 && i0 <= i1) {
        for (const uint32_t inside = start_[static_cast<size_t>(i0 + at)]; k < inside; k++) {
          if (boxes_[k].Overlaps(q)) f(k);
        }
        for (const uint32_t past = start_[static_cast<size_t>(i1 + at + 1)]; k < past; k++) f(k);
      }
      for (; k < end; k++) {
        if (boxes_[k].Overlaps(q)) f(k);
      }
    }
  }
  const auto small = static_cast<uint32_t>(ids_.size());
  for (size_t k = 0; k < large_.size(); k++) {
    if (largeB_[k].Overlaps(q)) f(small + static_cast<uint32_t>(k));
  }
}

class Nodes {
 public:
  Nodes() = default;
  ~Nodes();
  Nodes(const Nodes&) = delete;
  Nodes& operator=(const Nodes&) = delete;

  // Takes new inputs; true when what is shown changed. A null placement is
  // the empty one; a null world changes nothing.
  bool Update(model::SnapshotPtr world, layout::PlacementPtr placement, const model::Groups& groups);
  // Advances presences, blends and ghosts by dt/fade and positions by a
  // spring of stiffness k (≤ 0: at once). Negative times count as 0.
  void Step(int64_t dt, int64_t fade, double k);

  float Presence(size_t i) const { return appear_[i]; }
  std::pair<model::StatusLevel, float> Mix(size_t i) const { return {was_[i], mix_[i]}; }
  bool Settled() const { return !easing_ && !fading_ && Ghosts.empty(); }
  size_t Len() const { return Refs.size(); }
  scene::Box Box(size_t i) const { return boxes_[i]; }
  void Cull(const scene::Box& q, std::vector<uint32_t>& out) const { grid_.Query(q, out); }
  // Cull as ranks of the grid's order (see Grid::QueryRanks).
  void CullRanks(const scene::Box& q, std::vector<uint32_t>& out) const { grid_.QueryRanks(q, out); }

  // The nodes in the grid's order, and copies of their positions, radii,
  // presences and glyphs by rank, so that a frame over the nodes in view
  // reads them in sequence. A new order (each re-index) counts up Ordered.
  const std::vector<uint32_t>& Order() const { return order_; }
  Vec RankPos(uint32_t r) const { return rPos_[r]; }
  double RankRadius(uint32_t r) const { return rRadius_[r]; }
  float RankPresence(uint32_t r) const { return rAppear_[r]; }
  scene::Glyph RankGlyph(uint32_t r) const { return rGlyph_[r]; }
  // The same copies whole, for loops that keep them in registers.
  std::span<const Vec> RankPositions() const { return rPos_; }
  std::span<const double> RankRadii() const { return rRadius_; }
  std::span<const float> RankPresences() const { return rAppear_; }
  std::span<const scene::Glyph> RankGlyphs() const { return rGlyph_; }
  uint64_t Ordered() const { return ordered_; }
  // The node under p within tol: inside ones first (highest index), then the
  // nearest rim; (-1, false) when none.
  std::pair<int32_t, bool> Hit(Vec p, double tol) const;
  std::string RegionName(int32_t r) const;

  std::vector<model::EntityRef> Refs;
  std::vector<Vec> Pos;
  std::vector<double> Radius;
  std::vector<model::StatusLevel> Status;
  std::vector<model::ModuleID> Source;
  std::vector<scene::Glyph> Glyph;
  std::vector<uint16_t> Sources;
  std::vector<int32_t> Region;
  std::vector<Link> Links;
  std::vector<Ghost> Ghosts;
  int64_t Aside = 0;

 private:
  struct built {
    model::SnapshotPtr w;
    layout::PlacementPtr p;
    model::Groups g;
    std::vector<model::EntityRef> refs;
    std::vector<double> radius;
    std::vector<model::StatusLevel> status;
    std::vector<model::ModuleID> source;
    std::vector<scene::Glyph> glyph;
    std::vector<uint16_t> sources;
    std::vector<int32_t> region, src;
    std::vector<Link> links;
    std::vector<int32_t> nodeOf;  // by placement index
  };
  struct generation {
    std::vector<model::EntityRef> refs;
    std::vector<Vec> pos, vel;
    std::vector<double> radius;
    std::vector<model::StatusLevel> status;
    std::vector<model::ModuleID> source;
    std::vector<scene::Glyph> glyph;
    std::vector<float> appear, mix;
    std::vector<model::StatusLevel> was;
  };

  static void build(built& b);
  void show();
  void carry(bool atOnce);
  void move();
  void restatus();
  void reindex();
  void depart(size_t j);
  void finishBuild();

  std::vector<int32_t> src_;
  std::vector<Vec> vel_, target_;
  std::vector<float> appear_, mix_;
  std::vector<model::StatusLevel> was_;
  generation prev_;
  std::vector<uint32_t> ghostOf_;  // ghost indexes sorted by ref
  bool easing_ = false, fading_ = false;
  std::vector<scene::Box> boxes_;
  Grid grid_;
  std::vector<uint32_t> order_;
  std::vector<Vec> rPos_;
  std::vector<double> rRadius_;
  std::vector<float> rAppear_;
  std::vector<scene::Glyph> rGlyph_;
  uint64_t ordered_ = 0;
  model::SnapshotPtr world_;
  model::Groups groups_;
  layout::PlacementPtr placed_;
  bool shown_ = false;
  built next_;
  std::thread building_;
  std::atomic<bool> built_{false};
  std::vector<model::EntityRef> changed_;
  mutable std::vector<uint32_t> hits_;
};

}  // namespace vantrel::scene
