#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "base/yaml.h"
#include "internal/demo/files.h"
#include "modules/file/demo_files.h"
#include "modules/file/module.h"
#include "modules/file/state.h"

namespace {

// Loading and merging the demo's thirteen files, as the module's first
// refresh does.
void BM_LoadDemo(benchmark::State& state) {
  char tmpl[] = "/tmp/vt-file-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  auto written = vantrel::file::writeDemo(tmpl);
  auto opts = written ? vantrel::file::demoOptions(tmpl) : vantrel::base::Result<vantrel::file::options>(vantrel::base::Fail(written.error()));
  if (!opts) {
    state.SkipWithError(opts.error().Text().c_str());
    std::filesystem::remove_all(tmpl);
    return;
  }
  for (auto _ : state) {
    std::vector<vantrel::file::loaded> files;
    files.reserve(opts->files.size());
    for (const auto& s : opts->files) files.push_back(vantrel::file::load(s, "demo"));
    vantrel::file::state st = vantrel::file::combine(opts->files, files);
    benchmark::DoNotOptimize(st.ents.size());
  }
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_LoadDemo)->Unit(benchmark::kMillisecond);

// The demo's files in a fresh folder with a module configured on them.
struct DemoModule {
  std::string dir;
  vantrel::file::Module mod;
  vantrel::yaml::Node root;
  std::string err;

  DemoModule() {
    char tmpl[] = "/tmp/vt-file-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      err = "mkdtemp failed";
      return;
    }
    dir = tmpl;
    if (auto written = vantrel::file::writeDemo(dir); !written) {
      err = written.error().Text();
      return;
    }
    err = configure();
  }
  ~DemoModule() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // Configures the module afresh: the next rescan reads and sends everything.
  std::string configure() {
    auto parsed = vantrel::yaml::Parse(vantrel::demo::Profile(dir));
    if (!parsed) return parsed.error().Text();
    root = *parsed;
    for (const vantrel::yaml::Node& m : root.Find("modules").Resolve().Content()) {
      if (m.Find("kind").value() != "file") continue;
      vantrel::module::Config cfg{"demo", m.line(), m.Find("options")};
      if (auto e = mod.Configure(vantrel::base::Background(), cfg)) return e.Text();
      return {};
    }
    return "the demo profile has no file module";
  }
};

// The first refresh after configuration: every file read, merged and sent.
void BM_FirstRefreshDemo(benchmark::State& state) {
  DemoModule d;
  if (!d.err.empty()) return state.SkipWithError(d.err.c_str());
  size_t upserts = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (auto e = d.configure(); !e.empty()) return state.SkipWithError(e.c_str());
    state.ResumeTiming();
    upserts = d.mod.Rescan().Upserts.size();
  }
  state.counters["upserts"] = double(upserts);
}
BENCHMARK(BM_FirstRefreshDemo)->Unit(benchmark::kMillisecond);

// A periodic rescan that finds no file changed (the idle cost of the demo).
void BM_RescanUnchangedDemo(benchmark::State& state) {
  DemoModule d;
  if (!d.err.empty()) return state.SkipWithError(d.err.c_str());
  (void)d.mod.Rescan();
  size_t changes = 0;
  for (auto _ : state) {
    auto cs = d.mod.Rescan();
    changes = cs.Upserts.size() + cs.Edges.size() + cs.Events.size() + cs.Removes.size();
  }
  state.counters["changes"] = double(changes);
}
BENCHMARK(BM_RescanUnchangedDemo)->Unit(benchmark::kMicrosecond);

}  // namespace
