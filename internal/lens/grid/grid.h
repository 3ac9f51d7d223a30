#pragma once
// The grid lens: one metric of one kind of entity from one module instance
// as a wall of heat-coloured tiles, each with the entity's name, its latest
// value and a spark line, under a head with the metric, a description, the
// pointed tile and a legend. The metric catalogue types (Metric, Choice) and
// the functions over them (Choices, Offering) are shared with the other
// metric lenses and the filter's metric terms.
//
// Threads: the lens belongs to the main thread and takes its series from the
// app's series feed. Choices, Offering, Layout and Heat are pure; the
// function Offering returns may be called on any thread.
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/draw/geom.h"
#include "internal/lens/grid/heat.h"
#include "internal/lens/lens.h"
#include "internal/lens/spark/spark.h"
#include "internal/theme/theme.h"
#include "sdk/data/filter.h"
#include "sdk/data/series.h"
#include "sdk/data/window.h"
#include "sdk/model/groups.h"
#include "sdk/model/value.h"

namespace vantrel::text {
class System;
}

namespace vantrel::grid {

// One metric that one module instance serves.
struct Metric {
  std::string Instance;
  std::string Name;
  model::Unit Unit;
  std::vector<model::Kind> Kinds;  // empty: every kind of the instance
  bool Extra = false;              // a secondary metric
};

// What the grid shows: an instance, a kind and a metric.
struct Choice {
  std::string Instance;
  model::Kind Kind;
  std::string Metric;
  model::Unit Unit;
  bool Extra = false;
  int64_t N = 0;  // entities of that kind the instance has

  // c's metric is ours and our kind is empty or c's.
  bool matches(const Choice& c) const;
  // Instance, kind and metric equal.
  bool same(const Choice& c) const;
  bool operator==(const Choice&) const = default;
  auto operator<=>(const Choice&) const = default;
};

// How many entities of each kind each source holds. Entities are counted in
// and out one at a time, so a caller that follows a world's changes need not
// count it anew.
class KindCounts {
 public:
  // Adds d (1 to count e in, -1 to count it out) under e's source and kind.
  void count(const model::Entity& e, int64_t d);
  void clear() { n_.clear(); }

 private:
  friend std::vector<Choice> Choices(const std::vector<Metric>& cat, const KindCounts& counts);
  struct textHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  template <class V>
  using byText = std::unordered_map<std::string, V, textHash, std::equal_to<>>;
  byText<byText<int64_t>> n_;  // source, kind: entities
};

// The choices a catalogue offers in a world: catalogue order, then kind order.
std::vector<Choice> Choices(const std::vector<Metric>& cat, const model::Snapshot& world);
// The same over a world's counts.
std::vector<Choice> Choices(const std::vector<Metric>& cat, const KindCounts& counts);
// Does the catalogue offer a metric for an entity.
data::Offers Offering(const std::vector<Metric>& cat);

enum class Order : int { ByValue = 0, ByName = 1 };

// How final a delivery of series is.
enum class Load : int { LoadPartial = 0, LoadComplete = 1, LoadRanked = 2 };

// A tiling: Cols × Rows tiles of W × H with Gap between them.
struct Tiles {
  int64_t Cols = 0, Rows = 0;
  float W = 0, H = 0, Gap = 2;

  // Tile i, row-major from the area's top left.
  draw::Rect Rect(int64_t i, const draw::Rect& area) const;
  float Height() const;
  bool operator==(const Tiles&) const = default;
};

// The tiling of n tiles in an area; empty for n ≤ 0 or no width.
Tiles Layout(int64_t n, const draw::Rect& area);
// Tile i between two tilings at progress t.
draw::Rect Lerp(const Tiles& from, const Tiles& to, int64_t i, const draw::Rect& area, float t);

// The heat colour of a fraction 0..1 (clamped; NaN gives the coldest).
draw::Color Heat(double x);

class Lens final : public lens::Lens, public lens::Locator {
 public:
  explicit Lens(text::System* txt) : txt_(txt) {}

  // lens::Lens
  void Open(const lens::View& v, draw::Point from) override;
  void Close() override;
  bool Update(const lens::View& v) override;
  void Step(base::Duration dt, const theme::Theme& th) override;
  bool Settled() override;
  void Draw(draw::List& list, const theme::Theme& th, const lens::Frame& f) override;
  std::optional<model::EntityRef> Hit(draw::Point p) override;
  bool Handle(const input::Event&) override { return false; }
  std::optional<draw::Point> ScreenOf(const model::EntityRef& ref) override;

  // Drops the world so the next Update rebuilds, and forgets empty choices.
  void SetCatalogue(std::vector<Metric> cat);
  // Shows a metric, optionally of one kind; false when open and not offered.
  bool Choose(std::string_view metric, std::string_view kind);
  // Steps through the choices, over empty ones.
  void Next(int delta);
  std::optional<grid::Choice> Choice() const;
  grid::Order Order() const { return order_; }
  void SetOrder(grid::Order o);
  void SetHover(const model::EntityRef& ref) { hover_ = ref; }
  void SetReduceMotion(bool on) { reduce_ = on; }
  int64_t Limit() const { return limit_; }
  const std::vector<data::SeriesRef>& Series() const { return refs_; }
  void SetSeries(std::span<const std::shared_ptr<const data::Series>> series, grid::Load load);
  // Points per tile the feed should ask for.
  int64_t SparkPixels(const draw::Rect& rect, const theme::Theme& th, float scale);
  // The formatted latest value of an entity's tile.
  std::optional<std::string> Value(const model::EntityRef& ref) const;
  // Every cell's ref in display order, hidden ones last.
  std::vector<model::EntityRef> Ranked() const;
  // The chosen metric ("" when none), Ranked and each ranked cell's Value
  // (valued[i]: whether ranked[i] has one), written over what the lists
  // held so that their room is reused: a copy for another thread.
  void CopyTable(std::string& metric, std::vector<model::EntityRef>& ranked, std::vector<std::string>& values,
                 std::vector<uint8_t>& valued) const;
  // The head's description text.
  std::string_view Head() const { return head_; }
  // The legend's low and high texts.
  std::string_view LegendLow() const { return legend_[0]; }
  std::string_view LegendHigh() const { return legend_[1]; }
  // The current tiling (for callers and tests).
  const Tiles& Tiling() const { return geom_.tiles; }
  int64_t Shown() const;

 private:
  friend struct lensProbe;
  struct cell {
    model::EntityRef ref;
    std::string name;
    spark::Line spark;
    bool hasSpark = false;
    double value = std::numeric_limits<double>::quiet_NaN();
    std::string text;
  };
  struct geometry {
    draw::Rect head, area;
    Tiles tiles;
    int64_t n = 0;
    float hair = 1, scale = 1;
    bool valid = false;
  };
  struct motion {
    Tiles from;
    float t = 1;
  };

  void rebuild(const lens::View& v);
  void takeWanted();
  void showMatches(bool anyMetric);
  void follow();
  void pick(const grid::Choice& c);
  void build();
  bool passes(const model::EntityRef& ref) const;
  std::optional<size_t> cellOf(const model::EntityRef& ref) const;
  void newCell(cell& c, const model::EntityRef& ref);
  void recount();
  bool isEmpty() const;
  void remember();
  void describe();
  void refresh(const data::TimeWindow& w, int64_t px);
  void rescale();
  void sort();
  void layout(const theme::Theme& th, const draw::Rect& content);
  void setLimit(int64_t n);
  draw::Rect tileRect(int64_t i) const;
  std::optional<int64_t> tileAt(draw::Point p) const;
  std::optional<int64_t> movingTileAt(draw::Point p) const;
  float snap(float v) const;
  draw::Rect snapRect(const draw::Rect& r) const;
  void drawHead(draw::List& list, const theme::Theme& th);
  float legendLeft(const theme::Theme& th);
  void drawLegend(draw::List& list, const theme::Theme& th, float y);
  void drawPointed(draw::List& list, const theme::Theme& th, float x, float y);
  void drawTile(draw::List& list, const theme::Theme& th, const inks& k, const cell& c, const draw::Rect& r);
  float drawText(draw::List& list, const theme::Theme& th, const cell& c, const draw::Rect& r, draw::Color ink);
  float text(draw::List& list, std::string_view s, float x, float y, draw::Color c, const std::string& family,
             theme::Weight w, float size);

  text::System* txt_;
  bool open_ = false;
  model::SnapshotPtr world_;
  model::EntityRef focus_;
  std::vector<model::EntityRef> selected_;
  std::shared_ptr<const data::Filter> filter_;
  model::Groups groups_;
  int64_t total_ = 0;
  std::vector<Metric> cat_;
  std::vector<grid::Choice> choices_;
  grid::Choice choice_;
  bool chosen_ = false;
  grid::Choice want_;
  grid::Order order_ = grid::Order::ByValue;
  bool pruned_ = false, ranked_ = false;
  grid::Choice builtFor_;
  std::map<grid::Choice, bool> empty_;
  int64_t hidden_ = 0;
  std::vector<cell> cells_;
  std::unordered_map<model::EntityRef, size_t> at_;
  std::vector<data::SeriesRef> refs_;
  std::vector<size_t> rank_;
  bool dirty_ = false;
  double lo_ = 0, hi_ = 1;
  data::TimeWindow win_;
  int64_t px_ = 0;
  int64_t limit_ = 500;
  model::EntityRef hover_;
  geometry geom_;
  motion move_;
  bool reduce_ = false;
  std::string head_;
  std::string legend_[2];
};

}  // namespace vantrel::grid
