#pragma once
// The view as text: the application collects a Scene of the window in use
// (its place, selection, the entities it shows ranked most relevant first,
// the lookup's metric names and the world's attribute keys), which
// internal/nl renders. The control "view" operation answers with it.
//
// The control "view" operation takes what the scene is made of on the main
// thread (viewInputs, the grid lens's table copied) and gathers and writes
// the scene on the connection's task (sceneOf).
//
// Threads: app::scene, app::viewed and app::takeView run on the main
// thread; sceneOf on any thread, with inputs no other thread writes.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/nav/history.h"
#include "internal/nl/lookup/lookup.h"
#include "internal/nl/scene.h"
#include "internal/timewin/timewin.h"
#include "sdk/model/groups.h"
#include "sdk/model/snapshot.h"

namespace vantrel::data {
struct Filter;
}

namespace vantrel::timewin {
struct Window;
}

namespace vantrel::nav {
struct Place;
}

namespace vantrel::app {

using lookup::attributeKeys;
using lookup::worstFirst;
using nl::clip;
using nl::Scene;
using nl::SceneEntity;

// The one-line text of a place at now: the lens, the focus, the time
// window, the filter and, in the compare lens, what it compares with.
std::string toolPlace(std::chrono::system_clock::time_point now, const nav::Place& p, const timewin::Window& w);

// What the scene of a window is made of, taken on the main thread: handles
// on immutable values (the world, its groups, the filter, the metric names)
// and copies into kept buffers, so that taking them again allocates nothing
// once the buffers have grown.
struct viewInputs {
  timewin::Time now;
  nav::Place at;
  timewin::Window win;
  model::SnapshotPtr world;
  model::Groups merge;
  std::shared_ptr<const data::Filter> filter;
  model::EntityRef focus;
  std::vector<model::EntityRef> selected;
  std::shared_ptr<const std::vector<std::string>> metrics;
  // The window shows the grid lens; its table, when it has one
  // (grid::Lens::CopyTable).
  bool gridLens = false;
  bool table = false;
  std::string metric;
  std::vector<model::EntityRef> ranked;
  std::vector<std::string> values;
  std::vector<uint8_t> valued;
};

// The attribute keys of one world, counted once per world; the world is
// not kept alive for them.
struct attributeCache {
  std::weak_ptr<const model::Snapshot> world;
  std::vector<std::string> keys;

  const std::vector<std::string>& of(const model::SnapshotPtr& w);
};

// The scene of what in holds; the inputs' handles are let go afterwards.
Scene sceneOf(viewInputs& in, attributeCache& attrs);

}  // namespace vantrel::app
