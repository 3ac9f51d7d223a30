#pragma once
// The compare lens: two sides side by side, each an entity over a time
// window. A pair is two entities over one window, or one entity over the
// view's window and an earlier one of the same length. Rows compare one
// metric over both sides (statistics per side, differences rounded to what
// the display shows); for two entities the attributes follow, with those
// that differ marked. The lens is an overlay: a centred panel slides up
// over the lens beneath, which fades behind it.
//
// The lens fetches nothing: its pair and each side's series are handed in.
// Rows are rebuilt into the lens's storage and spark lines are refitted
// only when their width or window changed, so a live comparison whose pair
// moves every tick allocates nothing once warm.
//
// Threads: the main thread only; the series handed in are immutable.
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "internal/draw/geom.h"
#include "internal/lens/lens.h"
#include "internal/lens/spark/spark.h"
#include "internal/timeaxis/timeaxis.h"
#include "internal/timewin/timewin.h"
#include "sdk/data/series.h"
#include "sdk/data/window.h"
#include "sdk/model/groups.h"
#include "sdk/model/snapshot.h"

namespace vantrel::text {
class System;
struct Style;
}

namespace vantrel::compare {

using SeriesPtr = std::shared_ptr<const data::Series>;

// One entity over a half-open window [From, To).
struct Side {
  model::EntityRef Ref;
  data::TimeWindow Window;
  bool operator==(const Side& o) const {
    return Ref == o.Ref && Window.From == o.Window.From && Window.To == o.Window.To;
  }
};

// A is the left side, B the right; every difference is B − A.
struct Pair {
  Side A, B;
  bool operator==(const Pair&) const = default;
};

// Which sides carry a metric.
enum class Only : uint8_t { Both = 0, A = 1, B = 2 };
// A side: 0 = A, 1 = B.
using Which = uint8_t;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One side of one metric. Unit views the series' own unit text.
struct Stats {
  SeriesPtr Series;
  std::string_view Unit;
  int64_t N = 0;
  double Mean = kNaN, Latest = kNaN, Lo = kNaN, Hi = kNaN;
};

// One metric compared. Metric views the name inside a side's series, which
// the row holds.
struct Row {
  std::string_view Metric;
  compare::Only Only = compare::Only::Both;
  bool Shared = false;  // one unit on both sides: differences mean something
  Stats A, B;

  double MeanDiff() const;
  double LatestDiff() const;
  std::string& AppendMeanDiff(std::string& dst) const;
  std::string& AppendLatestDiff(std::string& dst) const;
  // The latest values differ by less than half the shown resolution.
  bool LatestSame() const;
  // b − a rounded to the coarser shown resolution of the two; NaN unless
  // shared.
  double shown(double a, double b) const;
};

// "compare: both sides are the same entity over the same window"
extern const base::Error ErrSameEntity;
// "compare: the windows differ in length"
extern const base::Error ErrLengths;

// Two entities (their faces under groups) over one window.
[[nodiscard]] base::Result<Pair> Entities(const model::EntityRef& a, const model::EntityRef& b,
                                          const timewin::Window& w, timewin::Time now, const model::Groups& groups);
// The view's window (A) and the window of the same length just before (B).
[[nodiscard]] base::Result<Pair> Before(const model::EntityRef& ref, const timewin::Window& w,
                                        const model::Groups& groups, timewin::Time now);
// The view's window (A) and another window of the same length (B).
[[nodiscard]] base::Result<Pair> Windows(const model::EntityRef& ref, const timewin::Window& w,
                                         const model::Groups& groups, const timewin::Window& other,
                                         timewin::Time now);

// The scratch lists Rows works in; kept by a caller that rebuilds often.
struct scratch {
  std::vector<const SeriesPtr*> picked;
  std::vector<size_t> rank;
};

// The rows of a pair from the series delivered for A and for B: both sides
// first, then A only, then B only, each by metric name in byte order. dst
// is refilled from its start, its storage kept.
std::vector<Row>& Rows(const Pair& pair, std::span<const SeriesPtr> a, std::span<const SeriesPtr> b,
                       const model::Groups& groups, std::vector<Row>& dst);
std::vector<Row>& Rows(const Pair& pair, std::span<const SeriesPtr> a, std::span<const SeriesPtr> b,
                       const model::Groups& groups, std::vector<Row>& dst, scratch& s);

// The counted points of a series within the window: not NaN, From ≤ T < To.
Stats statsOf(const SeriesPtr& series, const data::TimeWindow& w);
// Appends "0" for zero, "+" and the value above it, the value alone below
// (and "–" for NaN).
std::string& appendSigned(std::string& dst, std::string_view unit, double x);
// "Mar 5 09:30 – 10:30"; the end in full when it falls on another day.
std::string& appendWindow(std::string& dst, model::TimePoint from, model::TimePoint to, timeaxis::Location loc);

// A Row with what the lens draws of it.
struct row : Row {
  std::array<spark::Line, 2> sparks;
  std::array<std::string, 2> latest;
  std::string diff, mean;
  bool taken = false;  // matched during a rebuild
};

// One attribute over both sides; "—" where a side lacks it.
struct attr {
  std::string key;
  std::array<std::string, 2> vals;
  bool differs = false;
};

class Lens final : public lens::Overlay, public lens::Locator {
 public:
  // txt must outlive the lens. Closed, no pair, no layout.
  explicit Lens(text::System* txt, timeaxis::Location loc = {});

  void Close() override { target_ = 0; }
  bool Covers() override { return t_ >= 1; }
  void Draw(draw::List& list, const theme::Theme& th, const lens::Frame& f) override;
  bool Handle(const input::Event& ev) override;
  std::optional<model::EntityRef> Hit(draw::Point p) override;
  void Open(const lens::View& v, draw::Point from) override;
  bool Settled() override { return t_ == target_; }
  void Step(base::Duration dt, const theme::Theme& th) override;
  bool Update(const lens::View& v) override;
  bool Visible() override { return target_ == 1 || t_ > 0; }
  std::optional<draw::Point> ScreenOf(const model::EntityRef& ref) override;

  const compare::Pair& Pair() const { return pair_; }
  // A side whose ref changed drops its series and waits for new ones; the
  // rows are rebuilt.
  void SetPair(const compare::Pair& p);
  // A and B exchange places with their series; the scroll stays.
  void Swap();
  void SetSeries(Which which, std::span<const SeriesPtr> series);
  // Appends a copy of each row's Row part.
  std::vector<Row>& Rows(std::vector<Row>& dst) const;
  // Lays the lens out; one column's width in device pixels.
  int64_t SparkPixels(const draw::Rect& r, const theme::Theme& th, float scale);
  void SetLocation(timeaxis::Location loc) { loc_ = loc; }
  void SetReduceMotion(bool on) { reduce_ = on; }

  bool Have(Which i) const { return have_[i & 1]; }
  const std::vector<attr>& Attrs() const { return attrs_; }
  float Scroll() const { return scroll_; }
  float Opened() const { return t_; }

 private:
  friend struct lensProbe;
  struct head {
    model::EntityRef ref;
    std::string name;
    model::Status status;
    std::string statusText;
    std::string source;
    data::TimeWindow win;
    bool written = false;
    std::string when;
  };
  struct geometry {
    bool valid = false;
    draw::Rect content;
    float scale = 1;
    draw::Rect panel, in, mid, body;
    std::array<draw::Rect, 2> cols, heads;
    float tall = 0;
  };

  void describe();
  void describeSide(int i, const Side& s);
  void listAttrs();
  void build();
  void layout(const theme::Theme& th, const draw::Rect& c, float scale);
  float snap(float v) const;
  // Draws one line of text at (x, y), its top; the next line's top.
  float line(draw::List& list, std::string_view s, const text::Style& st, float x, float y, draw::Color c);
  float centred(draw::List& list, std::string_view s, const text::Style& st, const draw::Rect& r, float y,
                draw::Color c);
  float lineH(const text::Style& st) const;
  void drawHead(draw::List& list, const theme::Theme& th, int i, float dy, float e);
  float drawRows(draw::List& list, const theme::Theme& th, float y, float dy, float e);
  void drawRow(draw::List& list, const theme::Theme& th, row& r, float y, float e);
  float drawAttrs(draw::List& list, const theme::Theme& th, float y, float e);

  text::System* txt_;
  timeaxis::Location loc_;
  bool reduce_ = false;
  model::SnapshotPtr world_;
  model::Groups groups_;
  compare::Pair pair_;
  std::array<std::vector<SeriesPtr>, 2> series_;
  std::array<bool, 2> have_{};
  std::array<head, 2> heads_;
  std::vector<compare::Row> fresh_;
  scratch scratch_;
  std::vector<row> rows_, old_;
  std::vector<attr> attrs_;
  float t_ = 0, target_ = 0;
  float scroll_ = 0;
  geometry geom_;
  std::string buf_;
};

}  // namespace vantrel::compare
