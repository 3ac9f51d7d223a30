#pragma once
// The map command: geo.show switches the current window to the geo lens,
// following an entity or flying to a place that the configuration's places:
// names (case-blind) or to a point written "lat, lon".
//
// Threads: the main thread only, like every command run.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/command/command.h"
#include "sdk/model/record.h"

namespace vantrel::app {

class app;

// The run function of geo.show (parameters ref and place, both optional).
[[nodiscard]] base::Error geoShow(app& a, const command::Args& args);
// A configured place name, else a point as latitude, longitude.
std::optional<model::Place> findPlace(const app& a, std::string_view text);
// No error when findPlace finds the text.
[[nodiscard]] base::Error checkPlace(const app& a, std::string_view text);
// Appends the configured places' display names, sorted.
void placeNames(const app& a, std::vector<std::string>& out);
// A configured place's display name; none when no place has that name.
std::optional<std::string> placeNamed(const app& a, std::string_view text);

}  // namespace vantrel::app
