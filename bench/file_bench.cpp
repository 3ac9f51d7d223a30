#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/atomicfile.h"
#include "base/context.h"
#include "base/format.h"
#include "base/readfile.h"
#include "base/yaml.h"
#include "bench/heap.h"
#include "internal/demo/files.h"
#include "internal/demo/folder.h"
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

// A fresh folder, removed with everything in it at the end, and a module.
struct Folder {
  std::string dir;
  vantrel::file::Module mod;
  std::string err;

  Folder() {
    char tmpl[] = "/tmp/vt-file-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      err = "mkdtemp failed";
      return;
    }
    dir = tmpl;
  }
  ~Folder() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// Rescans, each after prepare (not timed), with the upserts, events and
// digests of the last.
template <typename Set, typename Prepare>
void rescans(benchmark::State& state, Set& d, Prepare prepare) {
  if (!d.err.empty()) return state.SkipWithError(d.err.c_str());
  size_t upserts = 0, events = 0;
  uint64_t digests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (std::string e = prepare(); !e.empty()) return state.SkipWithError(e.c_str());
    const uint64_t before = d.mod.digests();
    state.ResumeTiming();
    const vantrel::model::ChangeSet cs = d.mod.Rescan();
    upserts = cs.Upserts.size();
    events = cs.Events.size();
    digests = d.mod.digests() - before;
  }
  state.counters["upserts"] = double(upserts);
  state.counters["events"] = double(events);
  state.counters["digests"] = double(digests);
}

// The first refresh after each configuration: every file read, merged,
// digested and sent.
template <typename Set>
void firstRefresh(benchmark::State& state, Set& d) {
  rescans(state, d, [&] { return d.configure(); });
}

// The demo's files in a fresh folder with a module configured on them.
struct DemoModule : Folder {
  vantrel::yaml::Node root;

  DemoModule() {
    if (!err.empty()) return;
    if (auto written = vantrel::file::writeDemo(dir); !written) {
      err = written.error().Text();
      return;
    }
    err = configure();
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

void BM_FirstRefreshDemo(benchmark::State& state) {
  DemoModule d;
  firstRefresh(state, d);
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

// The demo's service events with one more event at their end, another each
// time (as a program logging to the file adds one), then a rescan.
void BM_RescanDemoEventAppended(benchmark::State& state) {
  DemoModule d;
  if (d.err.empty()) (void)d.mod.Rescan();
  const std::string file = d.dir + "/service-events.csv";
  auto recorded = vantrel::base::ReadFile(file);
  if (!recorded) return state.SkipWithError(recorded.error().Text().c_str());
  int64_t second = 1'700'000'000;
  rescans(state, d, [&]() -> std::string {
    ++second;
    const std::string data = *recorded + vantrel::base::Sprintf("%d,api,info,deploy,appended at %d,v2\n", second, second);
    if (auto e = vantrel::base::WriteFileAtomic(file, data)) return e.Text();
    const timespec at[2] = {{second, 0}, {second, 0}};
    if (::utimensat(AT_FDCWD, file.c_str(), at, 0) != 0) return "utimensat failed";
    return {};
  });
}
BENCHMARK(BM_RescanDemoEventAppended)->Unit(benchmark::kMicrosecond);

// Host rows spread over many files, about as many in all as the demo has
// entities, with a module configured on them.
struct ManyFiles : Folder {
  static constexpr int kFiles = 400;
  static constexpr int kRows = 5;  // per file
  int64_t second = 1'700'000'000;  // each rewrite gets a time of its own

  ManyFiles() {
    for (int i = 0; i < kFiles && err.empty(); i++) err = write(i, 0);
    if (err.empty()) err = configure();
  }
  std::string path(int i) const { return vantrel::base::Sprintf("%s/hosts-%03d.csv", dir, i); }
  // File i; version v changes the status of one row.
  std::string write(int i, int v) {
    std::string data = "hostname,status,note,role,cluster,os,cores,memory_gb,tags\n";
    for (int r = 0; r < kRows; r++) {
      const bool down = r == 0 && v % 2 == 1;
      data += vantrel::base::Sprintf("h%03d-%02d,%s,%s,%s,c%d,debian-12,%d,%d,\"prod,%s\"\n", i, r,
                                     down ? "down" : "ok", down ? "disk full" : "", r % 3 ? "web" : "db", i % 8,
                                     4 << (r % 3), 16 << (r % 4), r % 2 ? "edge" : "core");
    }
    if (auto e = vantrel::base::WriteFileAtomic(path(i), data)) return e.Text();
    const timespec at[2] = {{++second, 0}, {second, 0}};
    if (::utimensat(AT_FDCWD, path(i).c_str(), at, 0) != 0) return "utimensat failed";
    return {};
  }
  // Configures the module afresh: the next rescan reads and sends everything.
  std::string configure() {
    std::string files;
    for (int i = 0; i < kFiles; i++)
      files += vantrel::base::Sprintf(
          "{path: %q, entities: {kind: host, id: hostname, status: status, reason: note, "
          "attrs: [role, cluster, os, cores, memory_gb], tags: tags, "
          "edges: [{rel: member_of, to: cluster, kind: cluster}]}},",
          path(i));
    auto node = vantrel::yaml::Parse("{rescan: 1h, files: [" + files + "]}");
    if (!node) return node.error().Text();
    vantrel::module::Config cfg{"many", 1, *node};
    if (auto e = mod.Configure(vantrel::base::Background(), cfg)) return e.Text();
    return {};
  }
};

void BM_FullLoad400Files(benchmark::State& state) {
  ManyFiles m;
  firstRefresh(state, m);
}
BENCHMARK(BM_FullLoad400Files)->Unit(benchmark::kMillisecond);

// One of the 400 files rewritten with one row changed, then a rescan.
void BM_Rescan400FilesOneChanged(benchmark::State& state) {
  ManyFiles m;
  if (m.err.empty()) (void)m.mod.Rescan();
  int v = 0;
  rescans(state, m, [&] { return m.write(ManyFiles::kFiles / 2, ++v); });
}
BENCHMARK(BM_Rescan400FilesOneChanged)->Unit(benchmark::kMicrosecond);

// A rescan of the 400 files with none changed: one status query a file, the
// floor under every rescan.
void BM_Rescan400FilesUnchanged(benchmark::State& state) {
  ManyFiles m;
  if (!m.err.empty()) return state.SkipWithError(m.err.c_str());
  (void)m.mod.Rescan();
  size_t changes = 0;
  for (auto _ : state) changes = m.mod.Rescan().Upserts.size();
  state.counters["changes"] = double(changes);
}
BENCHMARK(BM_Rescan400FilesUnchanged)->Unit(benchmark::kMicrosecond);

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
