// Reloading the configuration: a reload task's parse, diff and build for the
// default file and for fifty file entries of which one changed, and the time
// from a sed -i save to the content waiting for the main thread (the 250 ms
// quiet time included).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/app/reload/reload.h"
#include "internal/kernel/log.h"
#include "internal/kernel/string_writer.h"
#include "modules/file/module.h"
#include "modules/localhost/module.h"
#include "modules/self/module.h"
#include "sdk/module/registry.h"

namespace vantrel::app {
namespace {

// Times the parse of a configuration change and, separately, the delivery of a saved file. kinds()
// calls Registered for the file, localhost and self modules before it returns the default
// registry, which the parse benchmarks pass to parseChange with the new text and an old
// configuration. The save benchmark edits a real file through sed and polls the watcher until the
// content arrives.
const module::Registry& kinds() {
  (void)file::Registered();
  (void)localhost::Registered();
  (void)self::Registered();
  return module::DefaultRegistry();
}

void BM_ParseChangeDefault(benchmark::State& state) {
  const module::Registry& reg = kinds();
  std::string text(kernel::DefaultConfigText());
  kernel::Config none;
  for (auto _ : state) {
    auto c = parseChange(base::Background(), reg, text, none);
    // Returning from inside the loop is allowed once SkipWithError has been called.
    if (!c) return state.SkipWithError(c.error().Text().c_str());
    benchmark::DoNotOptimize(c->built.size());
  }
}
BENCHMARK(BM_ParseChangeDefault)->Unit(benchmark::kMillisecond);

// Entry number changed gets "-new" in its path: fileEntries(2, 1) lists /tmp/f0.csv and
// /tmp/f1-new.csv. With -1 no entry matches, which gives the old side of the comparison.
std::string fileEntries(int n, int changed) {
  std::string text = "modules:\n";
  for (int i = 0; i < n; i++)
    text += "  - {kind: file, name: f" + std::to_string(i) + ", options: {files: [{path: /tmp/f" + std::to_string(i) +
            (i == changed ? "-new" : "") + ".csv, entities: {kind: host, id: name}}]}}\n";
  return text;
}

void BM_ParseChange50FilesOneChanged(benchmark::State& state) {
  const module::Registry& reg = kinds();
  auto old = kernel::ParseConfig(fileEntries(50, -1));
  if (!old) return state.SkipWithError(old.error().Text().c_str());
  std::string text = fileEntries(50, 17);
  for (auto _ : state) {
    auto c = parseChange(base::Background(), reg, text, *old);
    if (!c) return state.SkipWithError(c.error().Text().c_str());
    // Any other count would mean that unchanged entries were built too, or the changed one missed.
    if (c->built.size() != 1) return state.SkipWithError("not one entry built");
  }
}
BENCHMARK(BM_ParseChange50FilesOneChanged)->Unit(benchmark::kMillisecond);

void BM_SedSaveToContentReady(benchmark::State& state) {
  char tmpl[] = "/tmp/vantrel-reload-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl), path = dir + "/config.yaml";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // watch begins.
  std::ofstream(path) << "home: a\n";
  kernel::StringWriter out;
  kernel::Logger log(out, kernel::LevelInfo, kernel::NewRing(8));
  auto w = configWatch::watchFile(path, log, "home: a\n");
  if (!w) return state.SkipWithError(w.error().Text().c_str());
  bool b = false;
  for (auto _ : state) {
    // Alternates between b and a so that each save changes the content. sed -i puts a new file in
    // the old one's place, so the path stays but the inode does not.
    std::string cmd = std::string("sed -i 's/home: .*/home: ") + (b ? "a" : "b") + "/' " + path;
    b = !b;
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("sed failed");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(*w)->saved().TryRecv()) {
      if (std::chrono::steady_clock::now() > end) return state.SkipWithError("nothing delivered");
      // Polling adds a fraction of a millisecond to a sample, little beside the quiet time.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  (*w)->close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SedSaveToContentReady)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
}  // namespace vantrel::app
