// The bookmarks file: a refresh that finds the file unchanged (one status
// call, no allocation; counter allocs, goal 0), the palette pays it at every
// opening; and reading a file of N bookmarks.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "base/testing/alloc_counter.h"
#include "internal/nav/bookmarks.h"

namespace {

using namespace vantrel;

struct folder {
  std::string dir;
  folder() {
    // mkdtemp fills in the X's of tmpl itself, which is why dir is copied from it only after the
    // call succeeds.
    std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/vt-bench-XXXXXX";
    if (mkdtemp(tmpl.data())) dir = tmpl;
  }
  ~folder() { (void)std::system(("rm -rf '" + dir + "'").c_str()); }
};

// Bookmarks with distinct names and varied places: i = 3 gives place-3 with the grid lens, camera
// position (3.75, -1.5) and 0.3 as the camera's last value.
std::vector<nav::Bookmark> many(int n) {
  std::vector<nav::Bookmark> out;
  for (int i = 0; i < n; i++) {
    nav::Place p;
    p.Lens = i % 2 ? "grid" : "topology";
    p.Camera = {{i * 1.25, -i * 0.5}, 0.1 * i};
    p.Focus = model::EntityRef("demo/host/web-" + std::to_string(i));
    p.Anchors[0] = {p.Focus, {3.5, -2}};
    p.Window = timewin::Live(15 * base::Minute);
    p.Filter = "kind:host status:warn";
    p.Flow = "this-machine/bytes";
    out.push_back({"place-" + std::to_string(i), p});
  }
  return out;
}

void BM_RefreshUnchanged(benchmark::State& state) {
  folder f;
  auto [b, err] = nav::OpenBookmarks(f.dir + "/places.yaml");
  // Save yields an error that tests true on failure. The Refresh after the saves runs uncounted,
  // so the loop measures only refreshes of a file nobody has touched since.
  for (const nav::Bookmark& m : many(20))
    if (b.Save(m.Name, m.Place)) state.SkipWithError("save");
  (void)b.Refresh();
  size_t allocated = 0;
  for (auto _ : state) {
    // Counts just this round's Refresh; the sum is divided by the rounds below, so a single stray
    // allocation still shows as a fraction.
    base::AllocCounter allocs;
    benchmark::DoNotOptimize(b.Refresh());
    allocated += allocs.Count();
  }
  state.counters["allocs"] = double(allocated) / double(state.iterations());
}
BENCHMARK(BM_RefreshUnchanged);

void BM_ParseBookmarks(benchmark::State& state) {
  // Formatted once, outside the loop, so that only parsing is timed.
  auto text = nav::formatBookmarks(many(int(state.range(0))), nav::kPlacesComment);
  if (!text) {
    state.SkipWithError("format");
    return;
  }
  for (auto _ : state) {
    auto list = nav::parseBookmarks(*text);
    if (!list) state.SkipWithError("parse");
    benchmark::DoNotOptimize(list);
  }
  state.counters["bytes"] = double(text->size());
}
BENCHMARK(BM_ParseBookmarks)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
