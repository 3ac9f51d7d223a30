#pragma once
// The timeline lens: a few entities as 44-unit lanes across the time
// window. A lane shows the entity's status mark, name and caption (its kind,
// or its headline metric and last value) left of the plot, and over the
// plot the status bands its alert, incident and state events imply, a tick
// and a mark per event and the headline spark line. A time axis runs above.
// The lanes follow the view: the focus and the selection; else the focus
// and its neighbours by event count; else the most eventful entities.
//
// Every new snapshot rebuilds the lanes in one pass over its event log; a
// lane's events point into the snapshot the lens holds, which it keeps until
// the next rebuild. A spark line (with its caption) survives a rebuild for a
// ref that stays. The lens does not animate.
//
// Threads: the main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/draw/geom.h"
#include "internal/lens/lens.h"
#include "internal/lens/spark/spark.h"
#include "internal/timeaxis/timeaxis.h"
#include "sdk/data/series.h"
#include "sdk/data/window.h"
#include "sdk/model/snapshot.h"

namespace vantrel::text {
class System;
}
namespace vantrel::data {
struct Filter;
}

namespace vantrel::timeline {

inline constexpr float kLaneH = 44;
inline constexpr float kWheel = 40;
inline constexpr size_t kMostLanes = 24;
inline constexpr float kPick = 9.5f;

// A status level from a time on, in Unix nanoseconds.
struct Change {
  int64_t At = 0;
  model::StatusLevel Level = model::StatusLevel::Unknown;
  bool operator==(const Change&) const = default;
};

// The lane entities of a view (see the file comment); filter may be null.
std::vector<model::EntityRef> Lanes(const model::Snapshot& world, const model::EntityRef& focus,
                                    const std::vector<model::EntityRef>& selected, const data::Filter* filter);

// The status changes that events (oldest first) imply.
void ChangesOf(std::span<const model::Event* const> events, std::vector<Change>& out);

class Lens final : public lens::Lens, public lens::Marker, public lens::Locator {
 public:
  explicit Lens(text::System* txt, timeaxis::Location loc = {});

  void Close() override { open_ = false; }
  void Draw(draw::List& list, const theme::Theme& th, const lens::Frame& f) override;
  bool Handle(const input::Event& ev) override;
  std::optional<model::EntityRef> Hit(draw::Point p) override;
  void Open(const lens::View& v, draw::Point from) override;
  bool Settled() override { return true; }
  void Step(base::Duration, const theme::Theme&) override {}
  bool Update(const lens::View& v) override;
  // The event whose mark is under the point; valid until the next rebuild.
  const model::Event* MarkAt(draw::Point p) override;
  std::optional<draw::Point> ScreenOf(const model::EntityRef& ref) override;

  void SetLocation(timeaxis::Location loc) { loc_ = loc; }
  // The lane entities in lane order.
  const std::vector<model::EntityRef>& Entities() const { return refs_; }
  // Lays out in the rectangle as Draw would; the plot's width in device pixels.
  int64_t SparkPixels(const draw::Rect& r, const theme::Theme& th, float scale);
  // The lanes' headline series; a later one for the same entity wins.
  void SetSeries(std::span<const std::shared_ptr<const data::Series>> series);

  float Scroll() const { return scroll_; }
  // Lane i's caption, events and status changes (tests and the peek card).
  const std::string& Caption(size_t i) const { return lanes_[i].caption; }
  std::span<const model::Event* const> Events(size_t i) const { return lanes_[i].events; }
  std::span<const Change> Changes(size_t i) const { return lanes_[i].changes; }
  bool HasSpark(size_t i) const { return lanes_[i].hasSpark; }

 private:
  friend struct lensProbe;
  struct lane {
    model::EntityRef ref;
    std::string name;
    model::Kind kind;
    model::StatusLevel level = model::StatusLevel::Unknown;
    std::vector<const model::Event*> events;
    std::vector<Change> changes;
    spark::Line spark;
    bool hasSpark = false;
    std::string caption;
  };
  struct geometry {
    draw::Rect axis, list, plot;
    float hair = 1, scale = 1;
    bool valid = false;
  };

  void build();
  void layout(const theme::Theme& th, const draw::Rect& c, float scale);
  void clampScroll();
  float laneY(size_t i) const { return geom_.list.Y + kLaneH * static_cast<float>(i) - scroll_; }
  std::optional<size_t> laneAt(draw::Point p) const;
  float x(int64_t t) const;
  float snap(float v) const;
  void drawAxis(draw::List& list, const theme::Theme& th);
  void drawLane(draw::List& list, const theme::Theme& th, size_t i);

  text::System* txt_;
  timeaxis::Location loc_;
  bool open_ = false;
  model::SnapshotPtr world_;
  model::EntityRef focus_;
  std::vector<model::EntityRef> selected_;
  std::shared_ptr<const data::Filter> filter_;
  std::vector<model::EntityRef> refs_;
  std::vector<lane> lanes_, spare_;
  std::unordered_map<model::EntityRef, size_t> laneOf_;
  float scroll_ = 0;
  data::TimeWindow win_;
  geometry geom_;
  std::string buf_;
};

}  // namespace vantrel::timeline
