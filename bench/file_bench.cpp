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

// Host rows spread over many files, about as many in all as the demo has
// entities, with a module configured on them.
struct ManyFiles {
  static constexpr int kFiles = 400;
  static constexpr int kRows = 5;   // per file
  std::string dir;
  vantrel::file::Module mod;
  std::string err;
  int64_t second = 1'700'000'000;  // each rewrite gets a time of its own

  ManyFiles() {
    char tmpl[] = "/tmp/vt-file-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      err = "mkdtemp failed";
      return;
    }
    dir = tmpl;
    for (int i = 0; i < kFiles && err.empty(); i++) err = write(i, 0);
    if (err.empty()) err = configure();
  }
  ~ManyFiles() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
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

// Every one of the 400 files read, merged, digested and sent.
void BM_FullLoad400Files(benchmark::State& state) {
  ManyFiles m;
  if (!m.err.empty()) return state.SkipWithError(m.err.c_str());
  size_t upserts = 0;
  uint64_t digests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (auto e = m.configure(); !e.empty()) return state.SkipWithError(e.c_str());
    const uint64_t before = m.mod.digests();
    state.ResumeTiming();
    upserts = m.mod.Rescan().Upserts.size();
    digests = m.mod.digests() - before;
  }
  state.counters["upserts"] = double(upserts);
  state.counters["digests"] = double(digests);
}
BENCHMARK(BM_FullLoad400Files)->Unit(benchmark::kMillisecond);

// One of the 400 files rewritten with one row changed, then a rescan.
void BM_Rescan400FilesOneChanged(benchmark::State& state) {
  ManyFiles m;
  if (!m.err.empty()) return state.SkipWithError(m.err.c_str());
  (void)m.mod.Rescan();
  size_t upserts = 0;
  uint64_t digests = 0;
  int v = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (auto e = m.write(ManyFiles::kFiles / 2, ++v); !e.empty()) return state.SkipWithError(e.c_str());
    const uint64_t before = m.mod.digests();
    state.ResumeTiming();
    upserts = m.mod.Rescan().Upserts.size();
    digests = m.mod.digests() - before;
  }
  state.counters["upserts"] = double(upserts);
  state.counters["digests"] = double(digests);
}
BENCHMARK(BM_Rescan400FilesOneChanged)->Unit(benchmark::kMicrosecond);

}  // namespace
