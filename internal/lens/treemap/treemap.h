#pragma once
// The treemap lens: the world's entities as nested rectangles whose areas
// follow a measure (an additive attribute, or the latest value of an
// additive metric of the catalogue), nested by containment under one tile
// per kind, at most 2,000 tiles with the rest summed per parent. A tile shows
// the entity's name and size, a fill bar against the "used" companion, a
// status strip and mark, and the focus or selection ring. The lens can be
// drilled into an entity or a kind (its root) and back, with a zoom
// transition drawn as one affine transform.
//
// Threads: the main thread only; Choices is pure and any thread may call it.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/draw/geom.h"
#include "internal/lens/grid/grid.h"
#include "internal/lens/lens.h"
#include "internal/lens/treemap/measure.h"
#include "internal/lens/treemap/pick.h"
#include "internal/lens/treemap/tile/tile.h"
#include "internal/lens/treemap/tree.h"
#include "sdk/data/filter.h"
#include "sdk/data/series.h"
#include "sdk/model/groups.h"
#include "sdk/model/keyhash.h"

namespace vantrel::text {
class System;
}

namespace vantrel::treemap {

// What the treemap is drilled into: an entity, else a kind, else the top.
struct Root {
  model::EntityRef Ref;
  model::Kind Kind;
  bool Top() const { return Ref.empty() && Kind.empty(); }
  bool operator==(const Root&) const = default;
};

// The measures a world offers: its additive attributes and the catalogue's
// additive metrics, in offering order.
std::vector<Measure> Choices(const model::Snapshot& world, const std::vector<grid::Metric>& cat);

class Lens final : public lens::Lens, public lens::Mover, public lens::Locator {
 public:
  // At most this many tiles are shown.
  static constexpr int64_t kBudget = 2000;

  explicit Lens(text::System* txt) : txt_(txt) {}

  // lens::Lens
  void Open(const lens::View& v, draw::Point from) override;
  void Close() override { open_ = false; }
  bool Update(const lens::View& v) override;
  void Step(base::Duration dt, const theme::Theme& th) override;
  bool Settled() override;
  void Draw(draw::List& list, const theme::Theme& th, const lens::Frame& f) override;
  std::optional<model::EntityRef> Hit(draw::Point p) override;
  bool Handle(const input::Event&) override { return false; }
  // lens::Locator
  std::optional<draw::Point> ScreenOf(const model::EntityRef& ref) override;
  // lens::Mover: drilling by the view keys.
  void Home() override { SetRoot({}); }
  void Pan(draw::Point, bool) override {}
  void ZoomStep(int n) override;

  // Measures.
  std::optional<treemap::Measure> Measure() const;
  const std::vector<treemap::Measure>& Measures() const { return choices_; }
  void Next(int step);
  // Sizes by the named choice; false when open and no choice has the name.
  bool Choose(std::string_view name);

  // Roots.
  treemap::Root Root() const { return root_; }
  void SetRoot(treemap::Root r);
  std::optional<treemap::Root> Up() const;
  // The root a kind or rest tile under the point opens into.
  std::optional<treemap::Root> Target(draw::Point p) const;
  bool Drillable(const model::EntityRef& ref) const;

  // Series and settings.
  const std::vector<data::SeriesRef>& Series() const { return refs_; }
  void SetSeries(std::span<const std::shared_ptr<const data::Series>> series);
  // Drops the world so the next Update recomputes the choices.
  void SetCatalogue(std::vector<grid::Metric> cat);
  void SetReduceMotion(bool on) { reduce_ = on; }

  // The head's description text, after the measure's name.
  std::string_view Head() const { return desc_; }
  // The shown tiles' count, and their names in order (for callers and tests).
  size_t Tiles() const { return tiles_.size(); }
  std::string_view TileName(size_t i) const { return labels_[i].name; }
  std::string_view TileValue(size_t i) const { return labels_[i].value; }
  const tile::Layout& Laid() const { return lay_; }

 private:
  friend struct lensProbe;
  struct tileLabel {
    model::EntityRef ref;
    std::string name, value;
    double fill = std::numeric_limits<double>::quiet_NaN();
    model::StatusLevel status = model::StatusLevel::Unknown;
  };
  struct geometry {
    draw::Rect head, area;
    float scale = 1, hair = 1, headH = 0;
    bool valid = false;
  };
  enum pending : int { none = 0, opening = 1, drillIn = 2, drillOut = 3 };
  struct transition {
    float t = 1;
    int pend = none;
    draw::Point at;
    draw::Rect in;
    bool known = false;
    treemap::Root out;
    draw::Rect src, dst;
    bool moving() const { return t < 1 || pend != none; }
  };
  using refMap = std::unordered_map<model::EntityRef, double, refHash>;

  // measures (choose.cpp)
  void rechoose();
  void remeasure();
  void pick(const treemap::Measure& m);
  std::optional<treemap::Measure> measureFor() const;
  bool has(const model::EntityRef& ref, const treemap::Measure& m) const;
  // the lens (treemap.cpp)
  void follow();
  void seriesRefs();
  void seriesRefs(std::vector<model::EntityRef>& changed);  // sorts changed
  void offer(const model::Entity& e, std::vector<data::SeriesRef>& out) const;
  std::optional<double> value(const model::EntityRef& ref, std::string_view metric) const;
  void renew(const model::Snapshot& before);
  void build();
  void grow();
  void show();
  bool passes(const model::Snapshot& w, const model::EntityRef& ref) const;
  void label();
  void place();
  int64_t find(const treemap::Root& r) const;
  treemap::Root rootOf(int64_t node) const;
  model::EntityRef face(const model::EntityRef& ref) const;
  bool hasTile() const;
  bool inTree() const;
  std::string nameOf(const model::EntityRef& ref) const;
  model::StatusLevel statusOf(const model::EntityRef& ref) const;
  float snap(float v) const;
  draw::Rect rect(size_t i) const;
  std::optional<size_t> tileAt(draw::Point p) const;
  // roots and the zoom (root.cpp)
  bool within(const treemap::Root& a, const treemap::Root& b) const;
  void start(int kind);
  void startZoom();
  draw::Affine affine() const;
  // drawing (draw.cpp)
  void layout(const theme::Theme& th, const draw::Rect& content, float scale);
  void describe();
  void drawHead(draw::List& list, const theme::Theme& th);
  void drawTile(draw::List& list, const theme::Theme& th, size_t i, bool labels);
  void drawBar(draw::List& list, const theme::Theme& th, double fill, const draw::Rect& r);
  void drawEdge(draw::List& list, const theme::Theme& th, model::StatusLevel s, bool leaf, const draw::Rect& r);
  std::optional<draw::Point> markAt(const theme::Theme& th, bool leaf, const draw::Rect& r) const;
  void drawMark(draw::List& list, const theme::Theme& th, const model::EntityRef& ref, const draw::Rect& r);
  void drawLabel(draw::List& list, const theme::Theme& th, const tileLabel& l, bool leaf, const draw::Rect& r);
  std::string rootName() const;

  text::System* txt_;
  bool open_ = false;
  bool reduce_ = false;
  model::SnapshotPtr world_;
  model::Groups groups_;
  std::shared_ptr<const data::Filter> filter_;
  model::EntityRef focus_;
  std::vector<model::EntityRef> selected_;
  std::vector<grid::Metric> cat_;
  data::Offers offers_;
  std::vector<treemap::Measure> choices_;
  // the attribute and kind counts and the catalogue's choices of world_,
  // kept so that a new snapshot recounts only the entities that differ
  tally tally_;
  grid::KindCounts kinds_;
  std::vector<grid::Choice> metrics_;
  treemap::Measure measure_;
  bool follows_ = false;
  std::string want_;
  bool wanted_ = false;
  // latest value by metric name, then entity
  std::vector<std::pair<std::string, refMap>> latest_;
  // scratch of SetSeries: the values the changed ones had, none when new
  std::vector<std::pair<std::string, std::unordered_map<model::EntityRef, std::optional<double>, refHash>>> was_;
  std::vector<data::SeriesRef> refs_;
  std::vector<data::SeriesRef> spare_;  // the storage refs_ last had
  Tree tree_;
  NodeIndex index_;                      // tree_'s node by ref
  weights weights_;                      // tree_'s totals and children
  std::vector<model::EntityRef> changed_;  // scratch of renew and SetSeries
  std::vector<model::EdgeKey> edges_;      // scratch of renew
  std::vector<int32_t> patched_;           // scratch of renew and SetSeries
  treemap::Root root_;
  int64_t rootAt_ = -1;
  std::vector<shown> tiles_;
  std::vector<tileLabel> labels_;
  std::unordered_map<model::EntityRef, int64_t, refHash> at_;
  std::vector<tile::Item> items_;
  tile::Layout lay_;
  geometry geom_;
  transition move_;
  std::string desc_;
};

}  // namespace vantrel::treemap
