#pragma once
// One window's view: its nine lenses in a registry, the stage that shows
// one of them, the world camera, the view and frame handed to them, its
// size, pointer, hover and status note. The "topology" entry is the
// topology lens with its background field (topology::Pane), "detail" the
// detail overlay (detail::Pane); the others are blank until their lenses
// exist.
//
// Threads: the main thread only.
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/app/world/missing.h"
#include "internal/draw/geom.h"
#include "internal/lens/flow/flow.h"
#include "internal/lens/lens.h"
#include "internal/lens/stage.h"
#include "internal/nav/history.h"
#include "internal/timewin/timewin.h"
#include "internal/ui/peek/peek.h"
#include "internal/ui/sources/sources.h"

namespace vantrel::theme {
struct Theme;
}
namespace vantrel::data {
struct Series;
}
namespace vantrel::text {
class Source;
}
namespace vantrel::scene {
class Camera;
}
namespace vantrel::topology {
class Pane;
}
namespace vantrel::grid {
class Lens;
}
namespace vantrel::app {
class seriesFeed;
class eventFeed;
}
namespace vantrel::treemap {
class Lens;
}
namespace vantrel::ui {
class UI;
}
namespace vantrel::detail {
class Pane;
}
namespace vantrel::flow {
class Lens;
}
namespace vantrel::geolens {
class Lens;
}
namespace vantrel::compare {
class Lens;
}

namespace vantrel::app {

class seriesFeed;

// The lens names in registration order.
inline constexpr const char* kLensNames[] = {"topology", "timeline", "grid",    "stream", "detail",
                                             "treemap",  "flow",     "geo",     "compare"};

struct pointer {
  draw::Point pos;
  bool in = false;
  bool pressed = false;
  float travel = 0;  // logical units moved since the press
};

// What the pointer rests on: at most one of an entity, an event mark, a
// flow band and a group (its first entity and size); since it last changed.
struct hover {
  model::EntityRef ref;
  const model::Event* ev = nullptr;
  lens::Flow flow;
  bool onFlow = false;
  model::EntityRef lead;
  int64_t count = 0;
  std::chrono::steady_clock::time_point since{};
  bool any() const { return !ref.empty() || ev || onFlow || !lead.empty(); }
};

// A drag along the time bar: where it began and the window then.
struct timeDrag {
  bool on = false;
  float x = 0;
  timewin::Window from;
};

struct paneUI {
  bool lensBar = true;  // the lens bar shows
  float scale = 1;
};

class pane {
 public:
  // Registers the nine lenses and makes the stage show "topology". The
  // theme's motion tokens steer the camera and the field; th and txt (which
  // may be null) must outlive the pane.
  [[nodiscard]] static base::Result<std::unique_ptr<pane>> make(const theme::Theme& th, text::Source* txt);
  ~pane();

  // The rectangle the bars leave to the lens.
  draw::Rect content(const theme::Theme& th) const;
  // Sizes the camera to the content rectangle, whose origin the lens's
  // drawing moves to.
  void fitCamera(const theme::Theme& th);
  // Until the person moves the view (or a shown place moved the camera, or
  // waits to), new placements are framed whole and
  // become the field's home: the first at once, later ones by a flight when
  // their fitted view moved or zoomed by more than a tenth of the view or
  // part of them would leave it.
  void frameNew();
  // The one-redraw flag, cleared.
  bool takePoke() {
    bool p = poked;
    poked = false;
    return p;
  }
  // The name of the lens in front.
  const std::string& lensName() const { return stage->Front().Name; }
  // The feeds from the application's base series feed (null for none): the
  // base feed itself as series when first, else siblings; cells rank at most
  // 500; an event feed over the base feed's instances that answer events.
  void useFeed(const std::shared_ptr<seriesFeed>& base, bool first);
  // Closes the six series feeds and cancels the event fetch in flight.
  void stop();
  // Reduced motion for everything that animates: the camera, the stage and
  // every lens but the timeline.
  void setReduceMotion(bool on);

  paneUI ui;
  std::unique_ptr<scene::Camera> cam;
  lens::View view;
  lens::Frame lensFrame;
  float w = 0, h = 0;
  std::unique_ptr<lens::Stage> stage;
  lens::Registry lenses;
  model::EntityRef focus;
  // The back and forward places, and a shown place whose anchors wait for
  // the world to be laid out (zero when none waits).
  nav::History history;
  nav::Place waiting;
  pointer ptr;
  hover hov;
  peek::Card peek;
  timeDrag drag;
  std::string note;
  pane* follows = nullptr;  // the pane whose focus this one follows
  model::EntityRef followed;  // the leader's focus last taken
  bool poked = false;
  float scale = 1;
  std::chrono::system_clock::time_point drawnAt{};
  std::chrono::steady_clock::time_point drawnSteady{};  // the same, for cadences
  std::chrono::steady_clock::time_point breathedSteady{};  // the last breath presented (loop)
  topology::Pane* topo = nullptr;
  // The grid and treemap lenses; null where the text is not the real system.
  grid::Lens* grid = nullptr;
  treemap::Lens* treemap = nullptr;
  detail::Pane* detail = nullptr;  // null where the text is not the real system
  geolens::Lens* geo = nullptr;    // the geo lens; null where the text is not the real system
  compare::Lens* cmp = nullptr;    // the compare lens; null where the text is not the real system
  flow::Lens* flow = nullptr;      // the flow lens; null where the text is not the real system
  // The flow choices in view, counted for the world, merging and filter
  // objects held (flowchoice.cpp).
  struct {
    model::SnapshotPtr world;
    model::Groups groups;
    std::shared_ptr<const data::Filter> filter;
    std::vector<flow::ChoiceCount> list;
  } flowChoices;
  // The feeds (useFeed): the detail lens's series (the focus's metrics), the
  // timeline's lane headlines, the grid's cells, the treemap's tile measures,
  // the comparison's two sides and what they follow, and a past window's
  // events for the stream. All absent without a base feed.
  std::shared_ptr<seriesFeed> series, lanes, cells, sizes;
  std::shared_ptr<seriesFeed> cmpFeeds[2];
  model::EntityRef cmpRefs[2];
  std::unique_ptr<eventFeed> events;
  // What the feeds ask of the timeline and stream lenses; empty until those
  // lenses are registered, and then filled by them.
  struct {
    // The lane entities in lane order.
    std::function<const std::vector<model::EntityRef>&()> Entities;
    // Lays the lens out in the rectangle; the plot's width in device pixels.
    std::function<int64_t(const draw::Rect&, const theme::Theme&, float)> SparkPixels;
    std::function<void(std::span<const std::shared_ptr<const data::Series>>)> SetSeries;
  } timeline;
  struct {
    // The window's queried events; a past window rebuilds its rows at once.
    std::function<void(std::vector<model::Event>)> SetEvents;
  } stream;
  // What a click asks of the geo lens; empty until it is registered.
  struct {
    std::function<void(const lens::Group&)> Expand;
  } geoCalls;
  // The reduced-motion setters of the other lenses that animate (stream,
  // flow, geo and its camera, compare), added as they are registered.
  std::vector<std::function<void(bool)>> motion;
  // The overlay drawer; null where the text is not the real system.
  std::unique_ptr<ui::UI> chrome;
  // The person moved the world camera; new placements are no longer framed.
  bool moved = false;
  // The filter as typed (empty for none) and the match count of the view's
  // world and filter, kept by the pointers compared.
  std::string filterText;
  struct {
    model::SnapshotPtr world;
    std::shared_ptr<const data::Filter> filter;
    int64_t n = 0;
  } matched;
  // Entities linked as the same are shown apart.
  bool apart = false;
  // The comparison shown: the other entity, the time offset, sides swapped.
  model::EntityRef other;
  base::Duration ago;
  bool swapped = false;
  vantrel::sources::Panel sources;
  bool srcsStale = false;  // the sources rows must be rebuilt
  updatesPanel updates;
  std::vector<model::ModuleID> staleShown;  // what the topology view marks stale
  int64_t staleMarks = 0;                    // times its bins were marked stale
  // The geo lens's line and trail modes (indices), set by useGeo.
  int geoLines = 0, geoTrails = 0;

 private:
  pane() = default;
  std::shared_ptr<const layout::Placement> framed_;  // the placement last framed
  bool shown_ = false;                                // a placement was framed
  struct {
    double cx = 0, cy = 0, z = 0;  // the last framing: world centre and fitted log zoom
  } home_;
};

// The grid or treemap lens for the entry of that name, noted in p; null for
// another name or when txt is not the real text system (lenses.cpp).
std::shared_ptr<lens::Lens> metricLens(std::string_view name, text::Source* txt, pane& p);
// The detail lens over a real text system (detail.cpp); null for any other.
std::shared_ptr<lens::Lens> newDetail(text::Source* txt, detail::Pane*& out);
// The geo lens over a real text system, steered by the theme's motion, noted
// in p with the click's expand hook; null for any other.
std::shared_ptr<lens::Lens> newGeo(text::Source* txt, const theme::Theme& th, pane& p);

// The lens of the entries that have none yet.
class blankLens final : public lens::Lens {
 public:
  void Close() override {}
  void Draw(draw::List&, const theme::Theme&, const lens::Frame&) override {}
  bool Handle(const input::Event&) override { return false; }
  std::optional<model::EntityRef> Hit(draw::Point) override { return std::nullopt; }
  void Open(const lens::View&, draw::Point) override {}
  bool Settled() override { return true; }
  void Step(base::Duration, const theme::Theme&) override {}
  bool Update(const lens::View&) override { return false; }
};

}  // namespace vantrel::app
