#pragma once
// The frame benchmarks (--bench-start, --bench-field, --bench-topology,
// --bench-windows) and their helpers.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace vantrel::scene {
class Nodes;
struct Place;
}  // namespace vantrel::scene

namespace vantrel::app {

class world;

// The configured instances whose data has not arrived: neither live nor
// failed.
std::vector<std::string> waitingModules(world& w);


class loop;

// The timing line of a benchmark: frame count, p50, p95, p99 and max of the
// intervals, the frame budget and the most topology nodes in view; empty
// when there is no interval.
std::string benchLine(const std::string& label, std::vector<base::Duration> intervals, int64_t nodes);
// Writes benchLine to out (nothing without intervals).
[[nodiscard]] base::Error printBench(std::FILE* out, const std::string& label,
                                     const std::vector<base::Duration>& intervals, int64_t nodes);

// The flight path over laid-out scene nodes in a window of that size.
std::vector<scene::Place> overview(const scene::Nodes& nodes, double width, double height);

// Times the main loop's passes for within, running step (if any) before
// each, and prints the timing line and the windows drawn a pass. The number
// of passes that drew.
[[nodiscard]] base::Result<int> benchPassesWith(const base::Context& ctx, loop& lp, std::FILE* out,
                                                base::Duration within, const std::string& label,
                                                const std::function<void()>& step);

// --bench-field: flies the focused window's world camera around a fixed
// path, drawing frames back to back for within, and prints the timing line.
// A cancelled ctx or a quit ends the run early with what was measured.
[[nodiscard]] base::Error benchField(const base::Context& ctx, loop& lp, std::FILE* out, base::Duration within);

// --bench-topology: steps the world and draws until it is laid out, prints
// how long that took, then flies over its overview for within and prints
// the timing line. Cut short while laying out, it prints no timing line.
[[nodiscard]] base::Error benchTopology(const base::Context& ctx, loop& lp, world& w, std::FILE* out,
                                        base::Duration within);

// --bench-windows (with --bench-topology): lays the estate out, then times
// the main loop's passes for within with one window flying, two flying, and
// the second flying while the first is still; each run prints its timing
// line and "… windows drawn a pass". The second window stays open.
[[nodiscard]] base::Error benchWindows(const base::Context& ctx, loop& lp, world& w, std::FILE* out,
                                       base::Duration within);

// --bench-start: draws the first frame at once, then takes input, steps the
// world and draws until every module is live or failed (at most within),
// and prints the time to the first frame and to the frame that holds every
// module's data, then ends with benchTwoWindows. A cancelled ctx or a quit
// ends the run without failure.
[[nodiscard]] base::Error benchStart(const base::Context& ctx, loop& lp, world& w, std::FILE* out,
                                     std::chrono::nanoseconds within = std::chrono::seconds(30));

// The end of --bench-start: opens a second window showing what the first
// shows, draws both, closes each (the last first) through its close request
// and prints that the last close quit; fails when no second window opens or
// windows are left after closing both.
[[nodiscard]] base::Error benchTwoWindows(loop& lp, std::FILE* out);

}  // namespace vantrel::app
