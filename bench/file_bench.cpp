#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/atomicfile.h"
#include "base/format.h"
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

// Rescans, each after prepare (not timed), with the upserts and digests of
// the last.
template <typename Set, typename Prepare>
void rescans(benchmark::State& state, Set& d, Prepare prepare) {
  if (!d.err.empty()) return state.SkipWithError(d.err.c_str());
  size_t upserts = 0;
  uint64_t digests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (std::string e = prepare(); !e.empty()) return state.SkipWithError(e.c_str());
    const uint64_t before = d.mod.digests();
    state.ResumeTiming();
    upserts = d.mod.Rescan().Upserts.size();
    digests = d.mod.digests() - before;
  }
  state.counters["upserts"] = double(upserts);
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

}  // namespace
