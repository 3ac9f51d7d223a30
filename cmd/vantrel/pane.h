#pragma once
// One window's view: its nine lenses in a registry, the stage that shows
// one of them, the view and frame handed to them, its size, pointer and
// status note. Until the topology lens exists, the "topology" entry is a
// plain picture of the layout's placement (discs.h); the other eight are
// blank.
//
// Threads: the main thread only.
#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "cmd/vantrel/missing.h"
#include "cmd/vantrel/sources_panel.h"
#include "internal/draw/geom.h"
#include "internal/lens/field/field.h"
#include "internal/lens/lens.h"
#include "internal/lens/stage.h"

namespace vantrel::theme {
struct Theme;
}

namespace vantrel::app {

class discs;
class viewCamera;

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
  // theme's motion tokens steer the field; th must outlive the pane.
  [[nodiscard]] static base::Result<std::unique_ptr<pane>> make(const theme::Theme& th);
  ~pane();

  // The rectangle the bars leave to the lens.
  draw::Rect content(const theme::Theme& th) const;
  // The one-redraw flag, cleared.
  bool takePoke() {
    bool p = poked;
    poked = false;
    return p;
  }
  // The name of the lens in front.
  const std::string& lensName() const { return stage->Front().Name; }

  paneUI ui;
  std::unique_ptr<viewCamera> cam;
  std::unique_ptr<field::Field> field;
  lens::View view;
  lens::Frame lensFrame;
  float w = 0, h = 0;
  std::unique_ptr<lens::Stage> stage;
  lens::Registry lenses;
  model::EntityRef focus;
  pointer ptr;
  std::string note;
  pane* follows = nullptr;  // the pane whose focus this one follows
  bool poked = false;
  float scale = 1;
  std::chrono::system_clock::time_point drawnAt{};
  discs* topo = nullptr;
  std::string filterText;  // the filter as typed; empty for none
  sourcesPanel sources;
  bool srcsStale = false;  // the sources rows must be rebuilt
  updatesPanel updates;
  std::vector<model::ModuleID> staleShown;  // what the topology view marks stale
  int64_t staleMarks = 0;                    // times its bins were marked stale
  // The chrome drawer, made when the application has a text system.
  std::unique_ptr<ui::UI> chrome;

 private:
  pane() = default;
};

}  // namespace vantrel::app
