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
#include <memory>
#include <string>

#include "base/error.h"
#include "cmd/vantrel/missing.h"
#include "cmd/vantrel/sources_panel.h"
#include "internal/draw/geom.h"
#include "internal/lens/lens.h"
#include "internal/lens/stage.h"

namespace vantrel::theme {
struct Theme;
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
  // Until the person moves the view, each new placement is framed whole
  // and becomes the field's home: the first at once, later ones by a flight.
  void frameNew();
  // The one-redraw flag, cleared.
  bool takePoke() {
    bool p = poked;
    poked = false;
    return p;
  }
  // The name of the lens in front.
  const std::string& lensName() const { return stage->Front().Name; }

  paneUI ui;
  std::unique_ptr<scene::Camera> cam;
  lens::View view;
  lens::Frame lensFrame;
  float w = 0, h = 0;
  std::unique_ptr<lens::Stage> stage;
  lens::Registry lenses;
  model::EntityRef focus;
  model::EntityRef hover;
  pointer ptr;
  std::string note;
  pane* follows = nullptr;  // the pane whose focus this one follows
  bool poked = false;
  float scale = 1;
  std::chrono::system_clock::time_point drawnAt{};
  topology::Pane* topo = nullptr;
  // The grid and treemap lenses; null where the text is not the real system.
  grid::Lens* grid = nullptr;
  treemap::Lens* treemap = nullptr;
  // The series of the grid or treemap in front (a sibling of the app's feed).
  std::unique_ptr<seriesFeed> lensFeed;
  detail::Pane* detail = nullptr;  // null where the text is not the real system
  std::shared_ptr<seriesFeed> detailFeed;  // the detail lens's series, once opened
  model::EntityRef detailFed;              // the entity they were asked for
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
  sourcesPanel sources;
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
};

// The grid or treemap lens for the entry of that name, noted in p; null for
// another name or when txt is not the real text system (lenses.cpp).
std::shared_ptr<lens::Lens> metricLens(std::string_view name, text::Source* txt, pane& p);
// The detail lens over a real text system (detail.cpp); null for any other.
std::shared_ptr<lens::Lens> newDetail(text::Source* txt, detail::Pane*& out);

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
