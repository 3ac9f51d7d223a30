#pragma once
// The stream lens: the world's events as a list, newest at the top, one
// 24-unit row per event (time, severity mark, entity name, first line of the
// message). A live window follows the snapshots' event log, taking only the
// sequence numbers not yet seen; a past window shows that window's logged
// events merged with those the modules returned (SetEvents), each once, in
// time order. A severity floor, the view's filter and an optional near scope
// (focus or selection and their neighbours) decide what shows. Scrolling down
// pauses the list: new rows gather beyond the ones on show and the head
// counts them.
//
// A row holds its event, not a copy: a logged event through the snapshot's
// hold on it, a queried one through the list it came in. The row buffer is
// made once at its full capacity and never grows; a frame's texts are built
// in a reused buffer.
//
// Threads: the main thread only. Snapshots and events are immutable.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/duration.h"
#include "internal/draw/geom.h"
#include "internal/lens/lens.h"
#include "internal/timeaxis/timeaxis.h"
#include "sdk/data/window.h"
#include "sdk/model/snapshot.h"

namespace vantrel::text {
class System;
}
namespace vantrel::data {
struct Filter;
}

namespace vantrel::stream {

inline constexpr int64_t kCapacity = 16384;
inline constexpr int64_t kDrop = 2048;
inline constexpr float kRowH = 24;
inline constexpr float kWheel = 40;
inline constexpr base::Duration kHighlight = 1200 * base::Millisecond;

using EventPtr = std::shared_ptr<const model::Event>;

class Lens final : public lens::Lens, public lens::Marker, public lens::Locator {
 public:
  // txt must outlive the lens; the floor starts at info, the list live.
  explicit Lens(text::System* txt, timeaxis::Location loc = {});

  void Close() override;
  void Draw(draw::List& list, const theme::Theme& th, const lens::Frame& f) override;
  bool Handle(const input::Event& ev) override;
  std::optional<model::EntityRef> Hit(draw::Point p) override;
  void Open(const lens::View& v, draw::Point from) override;
  bool Settled() override;
  void Step(base::Duration dt, const theme::Theme& th) override;
  bool Update(const lens::View& v) override;
  // The event of the row under the point; valid until the rows next change.
  const model::Event* MarkAt(draw::Point p) override;
  std::optional<draw::Point> ScreenOf(const model::EntityRef& ref) override;

  void SetLocation(timeaxis::Location loc) { loc_ = loc; }
  void SetReduceMotion(bool on) { reduce_ = on; }
  // Above critical counts as critical.
  void SetMinSeverity(model::Severity s);
  model::Severity MinSeverity() const { return min_; }
  void SetNear(bool on);
  bool Near() const { return near_; }
  // The window's queried events, in the feed's order; a past window rebuilds.
  void SetEvents(std::vector<model::Event> events);
  // Back to the top, showing every row that arrived while paused.
  void Top();
  bool Paused() const { return scroll_ > 0; }
  // Rows beyond those on show.
  int64_t Arrived() const { return static_cast<int64_t>(rows_.size()) - pin_; }
  // Rows on show.
  int64_t Len() const { return pin_; }
  // Row i from the top (0 is the newest on show); null outside 0 … Len() − 1.
  const model::Event* Row(int64_t i) const;
  float Scroll() const { return scroll_; }

 private:
  friend struct lensProbe;
  struct row {
    EventPtr ev;
    base::Duration born;
  };
  struct eventKey {
    model::ModuleID src;
    std::string_view id;
    int64_t at = 0;
    bool operator==(const eventKey& o) const { return at == o.at && id == o.id && src == o.src; }
  };
  struct keyHash {
    size_t operator()(const eventKey& k) const;
  };
  struct geometry {
    draw::Rect head, list;
    float timeX = 0, dotX = 0, nameX = 0, nameW = 0, msgX = 0;
    float hair = 1, scale = 1;
    bool dated = false;  // the visible rows show their dates
    bool valid = false;
  };

  bool keeps(const model::Event& e) const;
  bool take();
  void rebuild();
  void rebuildPast();
  void append(EventPtr ev);
  void computeScope();
  void inScope(const model::EntityRef& ref);
  void clampScroll();
  float rowY(int64_t i) const { return geom_.list.Y + kRowH * static_cast<float>(i) - scroll_; }
  std::optional<int64_t> rowAt(draw::Point p) const;
  std::pair<int64_t, int64_t> visible() const;
  const row& rowOf(int64_t i) const { return rows_[static_cast<size_t>(pin_ - 1 - i)]; }
  float snap(float v) const;
  // The name column's text of an entity ref.
  std::string_view nameOf(const model::EntityRef& ref);

  void layout(const theme::Theme& th, const draw::Rect& c);
  void drawHead(draw::List& list, const theme::Theme& th);
  void drawRows(draw::List& list, const theme::Theme& th);
  void drawRow(draw::List& list, const theme::Theme& th, int64_t i, bool dated);
  std::string_view timeText(model::TimePoint t, bool dated);
  // Draws each character of s alone in cells cell wide from x; the end.
  float cells(draw::List& list, std::string_view s, float x, float y, draw::Color c, float size,
              const std::string& family, float cell);

  text::System* txt_;
  timeaxis::Location loc_;
  bool reduce_ = false;
  bool open_ = false;
  model::SnapshotPtr world_;
  model::EntityRef focus_;
  std::vector<model::EntityRef> selected_;
  model::Severity min_ = model::Severity::Info;
  std::shared_ptr<const data::Filter> filter_;
  bool near_ = false;
  bool hasScope_ = false;
  std::unordered_set<model::EntityRef> scope_;
  bool live_ = true;
  data::TimeWindow win_;
  std::shared_ptr<const std::vector<model::Event>> queried_;
  uint64_t seen_ = 0;
  std::vector<row> rows_;
  int64_t pin_ = 0;
  float scroll_ = 0;
  base::Duration clock_;
  std::unordered_set<eventKey, keyHash> dedup_;
  std::vector<row> candidates_;  // a past window's rows before the newest are kept
  draw::Point pointer_;
  bool pointed_ = false;
  geometry geom_;
  std::string buf_, tbuf_;
};

// The head's floor text: "all severities", "critical only", "warn and above".
std::string_view FloorText(model::Severity s);

}  // namespace vantrel::stream
