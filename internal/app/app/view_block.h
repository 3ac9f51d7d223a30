#pragma once
// The view as text: the application collects a Scene of the window in use
// (its place, selection, the entities it shows ranked most relevant first,
// the lookup's metric names and the world's attribute keys), which
// internal/nl renders. The control "view" operation answers with it.
//
// Threads: app::scene and app::viewed run on the main thread.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/nl/lookup/lookup.h"
#include "internal/nl/scene.h"
#include "sdk/model/snapshot.h"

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

}  // namespace vantrel::app
