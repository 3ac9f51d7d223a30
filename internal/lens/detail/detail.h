#pragma once
// The detail lens: one entity up close, drawn over the lens beneath. The
// entity's glyph sits in the middle of the content area with its name, its
// neighbours unfold on a ring around it grouped by relation as seen from it
// ("runs on", "used by", …), and a side panel slides in with the header
// (name, status, gone time, kind and source, actions), the metrics as spark
// lines with the last events ticked on them, the last events, and the
// attributes or one block per merged source. GroupNeighbours, the grouping
// of an entity's links, also serves other lenses.
//
// The lens rebuilds only for a new snapshot (by identity) while visible, and
// lays out only for a new content rectangle; every text of a frame goes into
// reused buffers, so a warm frame allocates nothing. Pane wraps the lens
// into the overlay value the stage shows under the name "detail".
//
// Threads: the lens and its pane belong to the main thread. GroupNeighbours
// only reads an immutable snapshot and may run on any thread.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "internal/draw/geom.h"
#include "internal/lens/lens.h"
#include "internal/lens/spark/spark.h"
#include "internal/timeaxis/timeaxis.h"
#include "sdk/data/series.h"
#include "sdk/data/window.h"
#include "sdk/model/groups.h"
#include "sdk/model/snapshot.h"

namespace vantrel::theme {
struct Spacing;
}
namespace vantrel::text {
class System;
struct Style;
}  // namespace vantrel::text

namespace vantrel::detail {

// The neighbours of an entity under one relation label: Total counts them
// all, Members holds the first 8, worst status first.
struct Group {
  std::string Label;
  int64_t Total = 0;
  std::vector<model::EntityRef> Members;
  bool operator==(const Group&) const = default;
};

// The non-empty neighbour groups of ref in a fixed label order; each
// neighbour is listed once. With groups (not absent), ref must be a face:
// the links of every member count and neighbours are reported by their face.
std::vector<Group> GroupNeighbours(const model::Snapshot& snap, const model::Groups& groups,
                                   const model::EntityRef& ref);

// The status level used to order neighbours: the worst member's through the
// groups, else the snapshot's entity, else unknown.
model::StatusLevel levelOf(const model::Snapshot& snap, const model::Groups& groups, const model::EntityRef& ref);

// The width of a byte text in some style.
using Measure = std::function<float(std::string_view)>;

// Up to three consecutive pieces of a text (views into it); Cut tells that
// text was left over after the third.
struct Wrapped {
  std::array<std::string_view, 3> Pieces;
  int N = 0;
  bool Cut = false;
};

// Breaks a value onto at most three lines of width, the third shortened for
// an ellipsis of width ew when more follows.
Wrapped wrapValue(std::string_view text, const Measure& measure, float width, float ew);
// The longest prefix that fits, on a character boundary; at least one character.
size_t fitting(std::string_view text, const Measure& measure, float width);
// Where to end a piece that was cut: after the last blank or "/" of its
// second half, else its whole length.
size_t softBreak(std::string_view piece);
// Appends the span of a time window: "15 min", "2 h", "30 s".
std::string& appendSpan(std::string& buf, base::Duration d);

class Lens {
 public:
  // txt must outlive the lens.
  explicit Lens(text::System* txt);
  ~Lens();
  Lens(const Lens&) = delete;
  Lens& operator=(const Lens&) = delete;

  // Opens on the entity (its face under merge groups), the centre flying in
  // from the screen point.
  void Open(model::SnapshotPtr snap, const model::EntityRef& ref, draw::Point from);
  void Close() { target_ = 0; }
  // Rebuilds from a new snapshot while visible.
  void Update(model::SnapshotPtr snap);
  void Step(base::Duration elapsed, const theme::Theme& th);
  void Draw(draw::List& list, const theme::Theme& th, const draw::Rect& full, const draw::Rect& content);
  // The centre or a neighbour under the point, only while fully open.
  std::optional<model::EntityRef> Hit(draw::Point p) const;
  // Where the centre or a neighbour is placed, fully open.
  std::optional<draw::Point> ScreenOf(const model::EntityRef& ref) const;

  bool Visible() const { return target_ == 1 || t_ > 0; }
  bool Covers() const { return t_ == 1; }
  bool Settled() const { return t_ == target_; }
  bool Opened() const { return target_ == 1; }
  const model::EntityRef& Ref() const { return ref_; }
  // The merged group of the entity shown; null when not merged.
  const std::vector<model::EntityRef>* Members() const { return merged_ ? &members_ : nullptr; }

  void SetMerge(const model::Groups& groups);
  // offered gives the action identifiers for an entity (may be empty); key
  // is the key text of the command that offers an action.
  void SetActions(std::function<std::vector<std::string>(const model::Entity&)> offered, std::string key);
  void SetLocation(timeaxis::Location loc) { loc_ = loc; }
  void SetClock(std::function<model::TimePoint()> now) { now_ = std::move(now); }
  void SetReduceMotion(bool on) { reduce_ = on; }
  // Takes the series of the entity shown; other entities' are ignored.
  void SetSeries(const model::EntityRef& ref, std::span<const std::shared_ptr<const data::Series>> series);
  void SetWindow(const data::TimeWindow& w) { win_ = w; }
  // Pixel columns a panel spark line spans for the content rectangle.
  int64_t SparkPixels(const draw::Rect& content, const theme::Spacing& spacing, float scale);

  // Read by tests and the application.
  float Progress() const { return t_; }
  const std::vector<Group>& Groups() const { return groups_; }
  const model::Entity* Entity() const { return entity_; }
  std::string_view Gone() const { return gone_; }
  std::string_view Actions() const { return acts_; }
  bool HaveSeries() const { return have_; }
  size_t Sparks() const { return sparks_.size(); }

 private:
  friend struct lensProbe;

  struct node {
    model::EntityRef ref;
    uint8_t glyph = 0;
    model::StatusLevel level = model::StatusLevel::Unknown;
    std::string name;
    double angle = 0;
    draw::Point at;
  };
  struct arc {
    std::string label;
    double angle = 0;
  };
  struct geometry {
    bool valid = false;
    draw::Rect content, ring;
    draw::Point centre;
    float radius = 0;
    draw::Rect panel;
  };
  struct source {
    model::EntityPtr e;
    std::vector<std::string> attrs;
  };
  struct styles;

  void reset();
  void leave();
  void buildActions();
  void buildEvents();
  void buildSources();
  void buildRing();
  node newNode(const model::EntityRef& ref, double angle) const;
  void layout(const theme::Spacing& spacing, const draw::Rect& content);
  float eased() const { return t_ * t_ * (3 - 2 * t_); }

  // Ring (ring.cpp).
  void drawRing(draw::List& list, const theme::Theme& th, float e);
  void drawCentreLabel(draw::List& list, const theme::Theme& th, float x, float y, float e);
  void nodeLabel(draw::List& list, const theme::Theme& th, const node& n, float x, float y, float e);
  void label(draw::List& list, std::string_view text, const text::Style& st, bool fixed, float x, float y, float ax,
             float ay, draw::Color colour);
  std::string_view nameBytes();

  // Panel (panel.cpp).
  void drawPanel(draw::List& list, const theme::Theme& th, float e);
  float drawHeader(draw::List& list, const theme::Theme& th, float x0, float w, float y, float e);
  float drawMetrics(draw::List& list, const theme::Theme& th, float x0, float w, float y, float e);
  void drawTicks(draw::List& list, const theme::Theme& th, const spark::Line& line, float x, float y, float w,
                 float h, float e);
  float drawEvents(draw::List& list, const theme::Theme& th, float x0, float w, float y, float e);
  void drawAttrs(draw::List& list, const theme::Theme& th, float x0, float w, float y, float e);
  void drawSources(draw::List& list, const theme::Theme& th, float x0, float w, float y, float e);
  float drawAttrsOf(draw::List& list, const theme::Theme& th, const model::Entity& ent,
                    const std::vector<std::string>& keys, float x0, float w, float y, float e);
  float heading(draw::List& list, const theme::Theme& th, std::string_view text, float x, float y, float e);
  float line(draw::List& list, std::string_view text, const text::Style& st, float x, float y, draw::Color colour);
  // Wrapped value (wrap.cpp).
  float wrapped(draw::List& list, std::string_view text, const text::Style& st, float x, float y, float width,
                draw::Color colour);
  void setStyles(const theme::Theme& th);

  text::System* txt_;
  const theme::Theme* th_ = nullptr;
  std::unique_ptr<styles> st_;
  bool reduce_ = false;
  timeaxis::Location loc_;
  std::function<model::TimePoint()> now_;
  model::SnapshotPtr world_;
  model::Groups merge_;
  model::EntityRef ref_;
  const model::Entity* entity_ = nullptr;
  model::EntityPtr held_;  // keeps entity_ alive past the snapshot it came from
  model::Entity placeholder_;
  model::Status status_;
  std::vector<model::EntityRef> members_;
  bool merged_ = false;  // members_ holds a merged group
  std::vector<source> sources_;
  bool known_ = false;
  std::string gone_;
  draw::Point from_;
  float t_ = 0, target_ = 0;
  std::vector<Group> groups_;
  std::vector<node> nodes_;
  std::vector<arc> arcs_;
  std::vector<const model::Event*> events_;
  std::vector<std::string> evTime_;
  std::vector<std::string> evText_;  // each event's message, bounded
  std::vector<spark::Line> sparks_;
  std::vector<std::string> vals_;
  data::TimeWindow win_;
  bool have_ = false;
  std::vector<std::string> attrs_;
  std::function<std::vector<std::string>(const model::Entity&)> offered_;
  std::string actKey_;
  std::string acts_;
  geometry geom_;
  std::vector<draw::Rect> placed_;
  std::string buf_, tail_, val_;
  std::string name_;  // the bounded display name
};

// The lens as the stage's overlay: the view's merge groups and world in,
// the frame's window and rectangles handed on, no input taken.
class Pane final : public lens::Overlay, public lens::Locator {
 public:
  explicit Pane(text::System* txt) : lens_(txt) {}

  detail::Lens& Detail() { return lens_; }

  void Close() override { lens_.Close(); }
  void Draw(draw::List& list, const theme::Theme& th, const lens::Frame& f) override;
  bool Handle(const input::Event&) override { return false; }
  std::optional<model::EntityRef> Hit(draw::Point p) override { return lens_.Hit(p); }
  void Open(const lens::View& v, draw::Point from) override;
  bool Settled() override { return lens_.Settled(); }
  void Step(base::Duration dt, const theme::Theme& th) override { lens_.Step(dt, th); }
  bool Update(const lens::View& v) override;
  bool Covers() override { return lens_.Covers(); }
  bool Visible() override { return lens_.Visible(); }
  std::optional<draw::Point> ScreenOf(const model::EntityRef& ref) override { return lens_.ScreenOf(ref); }

 private:
  detail::Lens lens_;
};

}  // namespace vantrel::detail
