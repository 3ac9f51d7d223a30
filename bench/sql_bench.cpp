// The sql module: filing a 1,000-row result as series and as events, reading
// and building a 1,000-table SQLite catalogue, and a 10,000,000-row
// PostgreSQL result stopped at 1,000 rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <filesystem>

#include "base/clock.h"
#include "base/yaml.h"
#include "modules/sql/catalog.h"
#include "modules/sql/live_test.h"
#include "modules/sql/module.h"

namespace vantrel::sql {
namespace {

struct tempFile {
  std::string dir, path;
  explicit tempFile(const std::string& sql) {
    std::string t = (std::filesystem::temp_directory_path() / "vantrel-sqlbench-XXXXXX").string();
    dir = ::mkdtemp(t.data()) ? t : "/tmp";
    path = dir + "/bench.db";
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // Runs the whole script, which may hold many statements, and the connection is closed before
    // openFile makes its own.
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  ~tempFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The caller owns the returned database, which is moved out of the result of open.
std::unique_ptr<database> openFile(const std::string& path) {
  options o;
  o.driver = "sqlite";
  o.path = path;
  o.timeout = 5 * base::Minute;
  return std::move(*open(o));
}

// Files one hand-built result through both queries, so the timed loop measures take and not the
// reading of rows from SQLite.
void BM_FileResult(benchmark::State& state) {
  tempFile f("create table t (id integer primary key)");
  // The order of the queries matters: the loop below uses the first for series and the second for
  // events.
  auto root = yaml::Parse(
      "options:\n  driver: sqlite\n  path: " + f.path +
      "\n  queries:\n  - name: s\n    sql: select 1\n    series: {time: at, metrics: {a: {field: a}, b: {field: b}, "
      "c: {field: c}}}\n  - name: e\n    sql: select 1\n    events: {time: at, message: msg, severity: level}\n");
  // Declared before the module, which gets a pointer to it, so that it is destroyed after it.
  base::FakeClock clock;
  Module m(&clock);
  if (m.Configure(base::Background(), module::Config{"bench", 1, root->Find("options")})) {
    state.SkipWithError("configure failed");
    return;
  }
  // The same options are decoded again here to obtain the query definitions that take needs.
  options o;
  (void)module::Config{"bench", 1, root->Find("options")}.Decode(o);
  (void)o.validate();
  auto db = openFile(f.path);
  (void)m.refresh(base::Background(), *db, clock.Now());
  result r;
  // The values in each row must follow this column order. Row 3, for example, has a = 3 and b =
  // 1.5, while c is a number held as text. Neither query names host.
  r.cols = {"at", "a", "b", "c", "msg", "level", "host"};
  for (int i = 0; i < 1000; i++) {
    r.rows.push_back({value::Int(1700000000 + i), value::Int(i), value::Real(i * 0.5), value::Text("7"),
                      value::Text("row " + std::to_string(i)), value::Text("warn"), value::Text("h1")});
  }
  for (auto _ : state) {
    if (m.take(o.queries[0], r, clock.Now()) || m.take(o.queries[1], r, clock.Now())) {
      state.SkipWithError("take failed");
      return;
    }
  }
}
BENCHMARK(BM_FileResult)->Unit(benchmark::kMillisecond);

// Times reading the catalogue and building the world from it, over a file prepared once before the
// loop.
void BM_SQLiteCatalogue(benchmark::State& state) {
  // One transaction around all the statements spares SQLite a commit for each of them.
  std::string sql = "begin;";
  for (int i = 0; i < 1000; i++) {
    // Each table refers to the one at half its number: t5 to t2, t1 to t0, and t0 to itself. The
    // inserted reference is null, so no row depends on another.
    sql += "create table t" + std::to_string(i) + " (id integer primary key, p integer references t" +
           std::to_string(i / 2) + "(id), v text); insert into t" + std::to_string(i) + " values (" +
           std::to_string(i) + ", null, 'x');";
  }
  tempFile f(sql + "commit;");
  auto db = openFile(f.path);
  for (auto _ : state) {
    auto c = readCatalog(base::Background(), *db, std::vector<std::string>{"main"});
    // A catalogue with tables missing would look faster, so the count is checked on every
    // iteration.
    if (!c || c->tables.size() != 1000) {
      state.SkipWithError("catalogue failed");
      return;
    }
    world w = buildWorld(model::ModuleID("bench"), "sqlite", *c, model::TimePoint{});
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_SQLiteCatalogue)->Unit(benchmark::kMillisecond);

// Linux gives the peak resident size of the process in KiB. It is a high-water mark and does not
// fall when memory is freed.
long maxRSSKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Checks that a huge result is cut at 1,000 rows and shows how far the process's peak memory rises
// while doing so.
void BM_PostgresCap(benchmark::State& state) {
  auto& pg = live::Postgres::Get();
  if (!pg.started) {
    state.SkipWithError(("no PostgreSQL for this benchmark: " + pg.why).c_str());
    return;
  }
  ::setenv("VANTREL_SQL_BENCH_DSN", pg.dsn().c_str(), 1);
  options o;
  o.driver = "postgres";
  // Names the variable set just above, which holds the connection string.
  o.secret.SecretEnv = "VANTREL_SQL_BENCH_DSN";
  auto db = std::move(*open(o));
  // The SQL has no limit of its own, so the cut to 1,000 rows has to come from the way the query
  // is run.
  query q{.name = "cap", .sql = "select generate_series(1, 10000000) as g, 'a row of text' as t"};
  (void)runQuery(base::Background(), *db, q);  // connect once
  // Taken after the first query, so memory used for connecting is already in the baseline.
  long before = maxRSSKiB();
  for (auto _ : state) {
    auto r = runQuery(base::Background(), *db, q);
    if (!r || r->rows.size() != 1000) {
      state.SkipWithError("capped query failed");
      return;
    }
  }
  // Converts KiB to MiB: a peak 2,048 KiB higher reports 2.
  state.counters["rss_growth_MiB"] = double(maxRSSKiB() - before) / 1024;
}
BENCHMARK(BM_PostgresCap)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel::sql
