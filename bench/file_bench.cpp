#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "modules/file/demo_files.h"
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

}  // namespace
