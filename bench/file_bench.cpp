#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/context.h"
#include "base/yaml.h"
#include "bench/heap.h"
#include "internal/demo/files.h"
#include "modules/file/demo_files.h"
#include "modules/file/module.h"
#include "modules/file/state.h"
#include "sdk/model/store.h"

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

// A CSV of `rows` hosts shaped as a large inventory export: about 30 bytes
// a row (id, name, status, one number).
bool writeInventory(const std::string& path, int rows) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  static const char* const words[] = {"ok", "ok", "ok", "warn", "crit"};
  std::fputs("id,name,status,cpu\n", f);
  for (int i = 0; i < rows; i++) std::fprintf(f, "h%07d,web-%07d,%s,%.1f\n", i, i, words[i % 5], (i * 7 % 1000) / 10.0);
  return std::fclose(f) == 0;
}

// Heap per loaded row: the peak while the module reads the file and makes
// its first snapshot, what the module keeps afterwards, and the world's own
// cost for the same entities (committed in reports of 1,000 as the model's
// benchmark does), each divided by the rows.
void BM_MemoryPerRow(benchmark::State& state) {
  const int rows = int(state.range(0));
  char tmpl[] = "/tmp/vt-file-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return state.SkipWithError("mkdtemp failed");
  const std::string dir = tmpl;
  if (!writeInventory(dir + "/hosts.csv", rows)) {
    std::filesystem::remove_all(dir);
    return state.SkipWithError("cannot write the CSV");
  }
  auto parsed = vantrel::yaml::Parse(
      "files:\n  - path: " + dir + "/hosts.csv\n"
      "    entities: {kind: host, id: id, name: name, status: status, attrs: [cpu]}\n");
  if (!parsed) {
    std::filesystem::remove_all(dir);
    return state.SkipWithError(parsed.error().Text().c_str());
  }
  double peak = 0, kept = 0, world = 0, sent = 0;
  for (auto _ : state) {
    const int64_t before = vantrel::bench::heap::start();
    auto mod = std::make_unique<vantrel::file::Module>();
    vantrel::module::Config cfg{"inv", 1, *parsed};
    if (auto e = mod->Configure(vantrel::base::Background(), cfg)) return state.SkipWithError(e.Text().c_str());
    vantrel::model::ChangeSet cs = mod->Rescan();
    sent = double(cs.Upserts.size());
    const int64_t withChanges = vantrel::bench::heap::inUse.load();
    peak = double(vantrel::bench::heap::peak.load() - before) / rows;
    // The world's copy, built from the module's change set.
    auto store = vantrel::model::NewStore();
    for (size_t from = 0; from < cs.Upserts.size(); from += 1000) {
      vantrel::model::ChangeSet part;
      const size_t to = std::min(cs.Upserts.size(), from + 1000);
      part.Upserts.assign(std::make_move_iterator(cs.Upserts.begin() + ptrdiff_t(from)),
                          std::make_move_iterator(cs.Upserts.begin() + ptrdiff_t(to)));
      store->Apply(std::move(part));
    }
    cs = {};
    const int64_t both = vantrel::bench::heap::inUse.load();
    mod.reset();
    const int64_t worldOnly = vantrel::bench::heap::inUse.load();
    vantrel::bench::heap::stop();
    kept = double(both - worldOnly) / rows;
    world = double(worldOnly - before) / rows;
    benchmark::DoNotOptimize(withChanges);
    benchmark::DoNotOptimize(store.get());
  }
  std::filesystem::remove_all(dir);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["rows"] = sent;
  state.counters["peak B/row"] = peak;
  state.counters["kept B/row"] = kept;
  state.counters["world B/entity"] = world;
  state.counters["maxrss MB"] = double(ru.ru_maxrss) / 1024;
}
BENCHMARK(BM_MemoryPerRow)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
