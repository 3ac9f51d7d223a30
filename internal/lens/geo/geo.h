#pragma once
// The geo lens: every entity with a place on Earth (its own, else that of a
// member of its merge group) is a mark on the Equal Earth map over the land.
// Close entities cluster into one mark sized by its count, regrouped at every
// half-octave of zoom; from zoom 2,000 the members of one exact spot fan out
// on a sunflower spiral. Marks spring from the previous grouping (carried,
// grown from nothing, or ghosts shrinking into the mark that took their
// entities). The lens has its own camera, separate from the world views'.
//
// Threads: the main thread only; the snapshot and groups it holds are
// immutable and shared.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <algorithm>
#include <vector>

#include "internal/draw/geom.h"
#include "internal/geo/geo.h"
#include "internal/lens/lens.h"
#include "internal/scene/camera.h"
#include "internal/trail/trail.h"
#include "sdk/data/window.h"
#include "sdk/model/groups.h"
#include "sdk/model/record.h"

namespace vantrel::text {
class System;
}
namespace vantrel::theme {
struct Motion;
}


namespace vantrel::geolens {

// A mark's identity across groupings: its anchor, and for a fanned-out
// member its own ref (empty otherwise).
struct ItemKey {
  geo::XY at;
  model::EntityRef ref;
  uint64_t refHash = 0;  // ref's hash, kept beside it; 0 for none
  bool operator==(const ItemKey& o) const {
    return at.X == o.at.X && at.Y == o.at.Y && refHash == o.refHash && ref == o.ref;
  }
};

// One mark. Its entities are the lens's member refs from lo up to hi.
struct Item {
  ItemKey key;
  int32_t lo = 0, hi = 0;
  draw::Point off;  // screen offset from the anchor
  float r = 0;      // radius, screen units
  model::StatusLevel worst = model::StatusLevel::Unknown;
  bool ghost = false;
  int32_t size() const { return hi - lo; }
};

// Which lines are drawn: every kept line, only hot ones, none.
enum class LineMode : uint8_t { All = 0, Selection = 1, Off = 2 };
// Whose trails are drawn: the focus's and the selection's; those and the
// most recently moved; none.
enum class TrailMode : uint8_t { Selection = 0, All = 1, Off = 2 };

struct xyHash {
  // -0 and +0 hash as one, as they compare equal.
  size_t operator()(const geo::XY& p) const;
};
struct keyHash {
  size_t operator()(const ItemKey& k) const;
};

// Marks by key: an open-addressed table of mark indices that compares keys
// through the marks it indexes. Reset keeps its storage.
class keyTable {
 public:
  void reset(size_t n);
  void add(size_t h, int32_t mark);
  // The mark whose key is k among items; -1 for none.
  int32_t find(size_t h, const ItemKey& k, const std::vector<Item>& items) const;
  void swap(keyTable& o) noexcept {
    slot_.swap(o.slot_);
    hash_.swap(o.hash_);
    std::swap(mask_, o.mask_);
  }
  void clear() { std::fill(slot_.begin(), slot_.end(), -1); }

 private:
  std::vector<int32_t> slot_;
  std::vector<size_t> hash_;
  size_t mask_ = 0;
};

class Lens final : public lens::Lens, public lens::Mover, public lens::Locator, public lens::GroupPicker {
 public:
  // Zoom, in screen units per world unit, from which one spot's members fan out.
  static constexpr double kSpread = 2000;

  // txt and motion must outlive the lens; motion may be null.
  Lens(text::System* txt, const theme::Motion* motion);

  void SetReduceMotion(bool on);

  // lens::Lens
  void Open(const lens::View& v, draw::Point from) override;
  void Close() override { open_ = false; }
  bool Update(const lens::View& v) override;
  void Step(base::Duration dt, const theme::Theme& th) override;
  bool Settled() override;
  void Draw(draw::List& list, const theme::Theme& th, const lens::Frame& f) override;
  std::optional<model::EntityRef> Hit(draw::Point p) override;
  bool Handle(const input::Event& ev) override;
  // lens::GroupPicker: the refs share the lens's storage until the next regroup.
  std::optional<lens::Group> GroupAt(draw::Point p) override;
  // lens::Locator: the unsnapped centre of the ref's mark.
  std::optional<draw::Point> ScreenOf(const model::EntityRef& ref) override;
  // lens::Mover
  void Home() override;
  void Pan(draw::Point d, bool far) override;
  void ZoomStep(int n) override;

  // Flies to the place's latitude and longitude.
  void ShowPlace(const model::Place& p);
  // Flies so the group's entities spread out: at least one octave deeper.
  void Expand(const lens::Group& g);

  // Read-outs for the shell and tests.
  const scene::Camera& Camera() const { return cam_; }
  // How much closer than the whole Earth the map shows: 1 at home.
  double Magnification() const;
  int Level() const { return level_; }
  // Entities on the map, and those that pass but have no place.
  int64_t Placed() const { return static_cast<int64_t>(ents_.size()); }
  int64_t Unplaced() const { return unplaced_; }
  int64_t Places() const { return static_cast<int64_t>(sites_.size()); }
  // Every mark, the live ones first, then ghosts.
  std::span<const Item> Items() const { return marks_.items; }
  int Live() const { return marks_.live; }
  std::span<const model::EntityRef> Members(const Item& it) const {
    return std::span<const model::EntityRef>(memberRefs()).subspan(size_t(it.lo), size_t(it.size()));
  }
  // The animated centre and radius of mark i, screen units.
  draw::Point Centre(size_t i) const;
  float Radius(size_t i) const { return float(marks_.mot.pos[5 * i + 4]); }
  // The count label of live mark i; empty for none.
  std::string_view Count(size_t i) const;
  // The marks in drawing order, bottom first.
  std::span<const int32_t> Order() const { return marks_.order; }
  // The mark holding the focus, -1 for none, and whether mark i is hot.
  int32_t FocusMark() const { return marks_.focus; }
  bool Hot(size_t i) const { return i < marks_.hot.size() && marks_.hot[i]; }
  std::string_view Title() const { return title_; }
  std::string_view Description() const { return desc_; }
  // The map area of the last layout.
  draw::Rect Area() const { return geom_.area; }
  // Lines and trails (lines.cpp). A line mode takes effect at the next
  // draw; a trail mode or another store chooses the trails again at once.
  void SetLines(LineMode m) { lines_.mode = m; }
  LineMode Lines() const { return lines_.mode; }
  void SetTrails(TrailMode m);
  TrailMode Trails() const { return trails_.mode; }
  // The world's store of recent places; shared, not owned; null for none.
  void SetTrailStore(const trail::Store* s);
  const trail::Store* TrailStore() const { return trails_.store; }
  // Chooses whose trails are drawn.
  void pickTrails();
  // The mark pairs joined by edges before the cap of 500.
  int64_t LineTotal() const { return lines_.total; }
  // The kept lines in rank order: their marks, edges, traffic step and heat.
  struct LineView {
    int32_t a, b, edges;
    uint8_t step;
    bool hot;
  };
  size_t LineCount() const { return lines_.items.size(); }
  LineView LineAt(size_t i) const {
    const line& l = lines_.items[i];
    return {l.a, l.b, l.edges, l.step, l.hot};
  }
  // Whose trails are drawn, in choice order.
  std::span<const model::EntityRef> TrailRefs() const { return trails_.refs; }
  // The most lines kept, and the most trails chosen.
  static constexpr size_t kLines = 500;
  static constexpr size_t kTrails = 200;

 private:
  struct ent {
    model::EntityRef ref;
    uint64_t refHash = 0;
    geo::XY at;
    model::StatusLevel status = model::StatusLevel::Unknown;
  };
  struct site {
    int32_t lo = 0, hi = 0;
  };
  struct grouper {
    // Sites by grid cell: an open-addressed table of cells, each holding
    // its sites in ascending order, linked through next.
    std::vector<uint64_t> cellKey;
    std::vector<int32_t> cellHead, cellTail, next;
    size_t mask = 0;
    void resetCells(size_t sites);
    void addCell(uint64_t key, int32_t site);
    // The first site of the cell, -1 for none.
    int32_t firstIn(uint64_t key) const;
    size_t slotOf(uint64_t key) const;
    std::vector<uint8_t> taken;
    std::vector<int32_t> order;
    std::vector<double> reach;
  };
  struct springs {
    std::vector<double> pos, vel, to;
  };
  struct remembered {
    keyTable keys;
    std::vector<size_t> hashes;
    std::unordered_map<geo::XY, int32_t, xyHash> sites;
    std::vector<Item> items;
    std::vector<double> pos, vel;
  };
  struct marks {
    std::vector<Item> items;
    int live = 0;
    std::vector<int32_t> members;
    // The members' refs, copied when first asked for after a regroup.
    mutable std::vector<model::EntityRef> refs;
    mutable bool refsStale = false;
    std::vector<int32_t> itemOf;
  std::vector<int32_t> siteMark;  // scratch of index: each site's first mark
    keyTable keys;
    std::unordered_map<geo::XY, int32_t, xyHash> sites;
    springs mot;
    bool moving = false;
    remembered old;
    std::vector<uint8_t> hot;
    int32_t focus = -1;
    std::vector<int32_t> order;
    std::vector<int32_t> anchor;     // per live mark: the site it stands on
    std::vector<size_t> hashes;      // per live mark: its key's hash
    std::vector<std::pair<uint64_t, int32_t>> sortKeys, sortTmp;  // scratch of sortMarks
    std::string counts;
    std::vector<int32_t> countAt;
  };
  struct geometry {
    draw::Rect head, area;
    float scale = 1;
    bool valid = false;
  };
  enum pending : uint8_t { none = 0, goHome = 1, toFocus = 2, toAim = 3 };
  struct line {
    int32_t a = 0, b = 0;
    double rate[4] = {0, 0, 0, 0};
    int32_t edges = 0;
    double score = 0;
    uint8_t step = 0;
    bool hot = false;
    int32_t lo = 0, hi = 0;
    geo::Box box;
    bool boxed = false;  // box holds at least one point
  };
  struct lineSet {
    LineMode mode = LineMode::All;
    std::vector<line> items;
    // The items are of an earlier grouping: their marks are not these.
    bool stale = false;
    int64_t total = 0;
    bool anyHot = false;
    std::vector<geo::Run> runs;
    // The line-bearing edges of the world edgesOf: their ends' places in
    // ents, unit and rate; refreshed at a regroup when the world moved on.
    struct end {
      int32_t a = 0, b = 0;
      uint8_t unit = 0;
      double rate = 0;
    };
    std::vector<end> ends;
    model::SnapshotPtr edgesOf;
    // Scratch: lines by mark pair, an open-addressed table of pair keys
    // and line indices (-1 for a free slot).
    std::vector<uint64_t> pairKey;
    std::vector<int32_t> pairLine;
    // Every mark pair's sums before the cap, and their ranking.
    struct pairSum {
      int32_t a = 0, b = 0, edges = 0;
      double rate[4] = {0, 0, 0, 0};
      double score = 0;
    };
    std::vector<pairSum> sums;
    std::vector<int32_t> rank;
    std::vector<draw::Point> pts;
    std::vector<size_t> cuts;
  };
  struct trailSet {
    TrailMode mode = TrailMode::Selection;
    const trail::Store* store = nullptr;
    std::vector<model::EntityRef> refs;
    std::vector<trail::Point> pts;
    std::vector<draw::Point> scr;
  };

  // the lens (lens.cpp)
  scene::Place homePlace() const;
  void flyTo(scene::Vec p);
  void flyToFocus();
  void follow();
  void firstLayout();
  int levelNow() const;
  const model::EntityRef& face(const model::EntityRef& ref) const;
  // grouping (group.cpp)
  void build();
  bool passes(const model::Entity& e) const;
  std::optional<model::Place> placeOf(const model::Entity& e) const;
  // Groups the marks for the camera's level; with linesLater the lines
  // are left to the next step, and drawn as they were until then.
  void regroup(bool linesLater = false);
  void group(double x, bool spread);
  void index();
  const std::vector<model::EntityRef>& memberRefs() const;
  // marks (marks.cpp)
  void animate(double x, bool spread);
  void remember();
  void carry();
  void leave();
  void label();
  void sortMarks();
  void stepMarks(double dt);
  void settle();
  void heat();
  // drawing (draw.cpp)
  void layout(const theme::Theme& th, const lens::Frame& f);
  void describe();
  void drawHead(draw::List& list, const theme::Theme& th);
  void drawLand(draw::List& list, const theme::Theme& th);
  void drawMark(draw::List& list, const theme::Theme& th, size_t i);
  void drawEmpty(draw::List& list, const theme::Theme& th);
  draw::Point screen(scene::Vec w) const;
  float snap(float v) const;
  // lines and trails (lines.cpp)
  int32_t markOf(const model::EntityRef& ref) const;
  draw::Point drift(int32_t mark) const;
  void buildLines();
  void rankLines();
  void arcLines();
  void heatLines();
  void drawLines(draw::List& list, const theme::Theme& th);
  void drawLine(draw::List& list, const line& l, draw::Color c, const scene::Box& view);
  void drawTrails(draw::List& list, const theme::Theme& th, const lens::Frame& f);
  // picking (pick.cpp)
  int32_t markAt(draw::Point p) const;

  text::System* txt_;
  const theme::Motion* motion_;
  scene::Camera cam_;
  bool open_ = false;
  bool reduce_ = false;
  model::SnapshotPtr world_;
  model::Groups groups_;
  std::shared_ptr<const data::Filter> filter_;
  model::EntityRef focus_;
  std::vector<model::EntityRef> selected_;
  std::vector<ent> ents_;
  std::vector<site> sites_;
  std::vector<int32_t> siteOf_;  // ents_ index to its site
  std::vector<int32_t> rank_;    // ents_ index to its place in worst-first, then ref order
  std::vector<int32_t> byRank_;  // the inverse: place to ents_ index
  std::unordered_map<model::EntityRef, int32_t> index_;
  int64_t unplaced_ = 0;
  grouper g_;
  int level_ = 0;
  marks marks_;
  lineSet lines_;
  trailSet trails_;
  geometry geom_;
  uint8_t pending_ = goHome;
  scene::Vec aim_;
  bool dragging_ = false;
  std::vector<std::span<const geo::XY>> runs_;
  std::string title_, desc_;
};

}  // namespace vantrel::geolens
