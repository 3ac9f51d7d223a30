#pragma once
// What the view shows, as text for the model: a Scene (the place, the
// selection, the entities shown ranked most relevant first, the offered
// metric names and the world's attribute keys) rendered as lines of plain
// text within a byte budget and framed as application data, not
// instructions. clip and the entity line serve the explain package too.
//
// Threads: plain values and pure functions; any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::nl {

// The most bytes of one value in a line, and of a place or subject.
inline constexpr size_t kField = 120;
inline constexpr size_t kPlace = 512;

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

// n, or less so that s is not cut inside a character.
size_t cutAt(std::string_view s, size_t n);

}  // namespace vantrel::nl
