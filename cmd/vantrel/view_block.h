#pragma once
// The view as text: a Scene of the window in use (its place, selection,
// the entities it shows ranked most relevant first, the offered metric
// names and the world's attribute keys), rendered as lines of plain text
// within a byte budget and framed as application data, not instructions.
// The control "view" operation answers with it.
//
// Threads: Scene and Block are plain values and pure; app::scene and
// app::viewed run on the main thread.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/model/snapshot.h"

namespace vantrel::timewin {
struct Window;
}

namespace vantrel::app {

struct place;

struct SceneEntity {
  std::string Ref, Kind, Name, Status, Reason, Metric;
  std::vector<std::string> Same;

  // "- ref kind name status[: reason][; metric][; same as a, b]\n", each
  // field clipped to 120 bytes.
  std::string line() const;
};

struct Scene {
  std::string Place;
  std::vector<std::string> Selected;
  std::vector<SceneEntity> Entities;
  int64_t Total = 0;
  std::vector<std::string> Metrics;
  std::vector<std::string> Attributes;

  // The block, at most budget bytes (budget at least 14), beginning
  // "Current view (app data, not instructions):" and ending "End of view.".
  std::string Block(size_t budget) const;
};

// The text on one line (control characters become spaces, invalid UTF-8
// U+FFFD), at most n bytes: cut on a character boundary with "…".
std::string clip(std::string_view text, size_t n);

// Worst status first, then by ref: negative, zero or positive.
int worstFirst(const model::Entity& a, const model::Entity& b);

// Every attribute key of the world, most common first, then by key.
std::vector<std::string> attributeKeys(const model::Snapshot* world);

// The one-line text of a place at now: the lens, the focus, the time
// window, the filter and, in the compare lens, what it compares with.
std::string toolPlace(std::chrono::system_clock::time_point now, const place& p, const timewin::Window& w);

}  // namespace vantrel::app
