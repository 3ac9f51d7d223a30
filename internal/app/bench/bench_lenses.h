#pragma once
// The lens benchmark (--bench-lenses): the configured world settled, the
// busiest entity focused, each lens timed while time is scrubbed and then
// standing still, then the palette, narration, ripple, control and
// two-window runs. Each run prints its timing line with allocations per
// frame, the sites that allocated and its slow frames; the benchmark fails
// when a still run allocated on the render path.
//
// Threads: the main thread only; it draws every frame itself. The control
// run's client has tasks of its own (bench_client.h).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "internal/app/bench/allocs.h"
#include "sdk/model/ref.h"
#include "sdk/model/snapshot.h"

namespace vantrel::scene {
struct Place;
}

namespace vantrel::app {

class app;
class loop;

// Where one frame's time went.
struct frameCause {
  base::Duration tick;   // the tick function, from the end of the previous frame
  base::Duration pump;   // taking input
  base::Duration frame;  // drawing
  bool applied = false;  // the world's snapshot version changed
  uint64_t steps = 0;    // layout steps during the frame
  uint64_t gcs = 0;      // collection cycles during the frame

  base::Duration total() const { return tick + pump + frame; }
  // "12.50 ms: tick 0.10, pump 0.20, frame 12.20; a change applied, 3 layout steps, 0 gc"
  std::string String() const;
};

// One timed run.
struct lensRun {
  std::vector<base::Duration> intervals;
  int64_t most = 0;     // most draw commands of the focused window after a frame
  uint64_t allocs = 0;  // render-path objects (counted runs)
  uint64_t changed = 0; // change-path objects (counted runs)
  uint64_t process = 0; // the main thread's allocations in its frames, the benchmark's records left out
  bool counted = false;
  std::vector<frameCause> causes;
  allocSites render;  // the render path's sites (counted runs)
};

// Completed collection cycles of the memory manager: 0, there is none.
uint64_t gcCounter();

// The run's line: the timing line's part before "  up to", then the draw
// commands and the allocations per frame ("-" for render when not counted).
std::string lensBenchLine(const std::string& label, double process, double render,
                          const std::vector<base::Duration>& intervals, int64_t most, uint64_t changed, bool counted);
[[nodiscard]] base::Error printLensBench(std::FILE* out, const std::string& label, double process, double render,
                                         const std::vector<base::Duration>& intervals, int64_t most,
                                         uint64_t changed, bool counted);
// The slow frames (above 16 ms): a summary line and the n longest; empty
// when none is slow.
std::string slowText(const std::vector<frameCause>& causes, size_t n);
[[nodiscard]] base::Error printSlow(std::FILE* out, const std::vector<frameCause>& causes, size_t n);

// The accepted entity with the most edges (out and in); among equals the
// one whose reference sorts first. None without a snapshot or a match.
std::optional<model::EntityRef> busiest(const model::Snapshot* snap,
                                        const std::function<bool(const model::Entity&)>& keep);

// Up to n references in ascending order whose entities have a known place
// not taken by an earlier one; with none placed, the first n sorted.
std::vector<model::EntityRef> followRefs(const model::Snapshot* snap, size_t n);

// The verdict over the still runs: a failure naming each label that ends in
// " still" with render allocations above 0 per frame.
[[nodiscard]] base::Error stillAllocs(const std::map<std::string, double>& still);

// The still two-window run's length: d, at most 2 s.
base::Duration stillFor(base::Duration d);

// What the palette run types: the first three bytes of the native id, not
// splitting a character (all of it when shorter).
std::string typedNative(std::string_view native);

// The narration run's canned answer about ref and its latency metric.
std::string cannedNarration(const model::EntityRef& ref, const std::string& metric);

// The ripple run's pacing: 40 events the first time, then 12 once 100 ms
// have passed since the previous burst.
struct rippleSender {
  std::chrono::steady_clock::time_point next{};
  bool started = false;
  int64_t sent = 0;

  // How many events to send now; 0 when not due.
  int64_t due(std::chrono::steady_clock::time_point now) const;
  // A burst went out: accepted events are counted and the next is 100 ms on.
  void burst(int64_t accepted, std::chrono::steady_clock::time_point now);
};

// Submits n ripple events from index first over the entities (cycled):
// "bench-ripple-<i>", now, warn for even i and error for odd, one change
// set per instance. The number of events in the sets that were accepted.
int64_t sendBenchEvents(const base::Context& ctx, app& a, const std::vector<model::EntityRef>& entities,
                        int64_t first, int64_t n);
// The topology lens's nodes on screen, in its order, at most 64.
std::vector<model::EntityRef> inView(app& a);
// Shows a lens for the benchmark; "compare" opens on the entity alone.
[[nodiscard]] base::Error benchOpen(app& a, const std::string& lens, const model::EntityRef& entity);

// ---- the runs (bench_lenses.cpp, bench_follow.cpp, bench_control.cpp) ----

// The whole benchmark; a cancelled ctx or a quit ends it without failure.
[[nodiscard]] base::Error benchLenses(const base::Context& ctx, loop& lp, std::FILE* out, base::Duration within);
// Steps and draws until every module reported, the world has entities (or
// has stayed empty for 5 s), the layout is idle and no new snapshot came for
// a second.
[[nodiscard]] base::Error settle(const base::Context& ctx, loop& lp);
// Draws until the view is at rest (at most 5 s), then 250 ms more.
[[nodiscard]] base::Error calm(const base::Context& ctx, loop& lp);
// The timed frames of one run; a run that scrubs ends on the time window it
// found.
[[nodiscard]] base::Result<lensRun> scrubbing(const base::Context& ctx, loop& lp, base::Duration within,
                                              base::Duration scrub, const std::vector<scene::Place>& path);
// One labelled run with its lines; a scrub period of 0 makes it a still run
// that counts allocations by path. Render allocations per frame.
[[nodiscard]] base::Result<double> benchLens(const base::Context& ctx, loop& lp, std::FILE* out,
                                             const std::string& label, base::Duration within, base::Duration scrub,
                                             const std::vector<scene::Place>& path);
[[nodiscard]] base::Result<double> benchPalette(const base::Context& ctx, loop& lp, std::FILE* out,
                                                const model::EntityRef& focus);
[[nodiscard]] base::Result<double> benchNarration(const base::Context& ctx, loop& lp, std::FILE* out,
                                                  const model::EntityRef& focus);
[[nodiscard]] base::Result<double> benchRipples(const base::Context& ctx, loop& lp, std::FILE* out);
// Passes until 30 in a row drew nothing with the layout idle.
[[nodiscard]] base::Error rest(const base::Context& ctx, loop& lp);
// The two-window run: a second window on the map following the first.
[[nodiscard]] base::Result<double> benchFollow(const base::Context& ctx, loop& lp, std::FILE* out,
                                               base::Duration within);
// The control run: control load, a source off and on, a forced reload,
// then a silent client.
[[nodiscard]] base::Result<double> benchControl(const base::Context& ctx, loop& lp, std::FILE* out,
                                                const model::EntityRef& focus, base::Duration within);
[[nodiscard]] base::Error benchSource(const base::Context& ctx, loop& lp, std::FILE* out, const std::string& instance,
                                      base::Duration within, const std::vector<scene::Place>& path);
[[nodiscard]] base::Error benchReload(const base::Context& ctx, loop& lp, std::FILE* out, const std::string& instance,
                                      base::Duration within, const std::vector<scene::Place>& path);

}  // namespace vantrel::app
