/*
 * Checks the module in three layers: option texts against their exact messages, single polls and
 * ticks over a small file tree, and whole runs on a thread. The fixture passes in both clocks by
 * hand and edits files of the tree between polls, so change sets and series points can be compared
 * exactly. A recording sink keeps what ticks and runs send, in order. The last two tests start the
 * run loop themselves, and have to cancel and join it before they assert on what it sent. One of
 * them reads the real machine, so it checks relations between snapshot and delta rather than fixed
 * contents.
 */
#include "modules/localhost/module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "base/format.h"
#include "base/yaml.h"
#include "modules/localhost/testtree_test.h"
#include "sdk/module/registry.h"

namespace vantrel::localhost {
namespace {

using namespace std::chrono_literals;

using testtree::config;

// Gives the error text of configuring a new module, so no case sees options of an earlier one.
// Empty text means the options were accepted.
std::string configure(std::string_view optionsYAML) {
  Module m;
  return m.Configure(base::Background(), config(optionsYAML)).Text();
}

TEST(Options, Defaults) {
  // Both texts are a null value in YAML: the options key is there but holds nothing, and decoding
  // has to leave the defaults standing.
  for (std::string_view text : {"", "~"}) {
    options o;
    auto root = yaml::Parse(base::Sprintf("options: %s\n", text));
    ASSERT_TRUE(root.has_value());
    ASSERT_TRUE(module::DecodeOptions(root->Find("options"), o).ok());
    ASSERT_TRUE(validate(o).ok());
    EXPECT_EQ(o.interval, 2 * base::Second);
    EXPECT_EQ(o.units, (std::vector<std::string>{"service", "socket", "timer", "target", "path"}));
    EXPECT_EQ(o.priority, 4);
    EXPECT_EQ(o.root, "/");
  }
}

TEST(Options, Messages) {
  const std::string units = "service, socket, timer, target, path, mount, automount, swap, device, slice, scope";
  // Limits are checked against the defaults of options not given. With interval 10m, ten intervals
  // are 100 minutes, more than the default history of 1h, so the message names history although
  // only the interval was set. Likewise process_history 1s is below the default interval of 2s,
  // and 2h is above the history of 1h.
  struct {
    const char* yaml;
    // Compared in full. The line in a message does not move with the option: it is 7 even where
    // the bad option is the second one written, as with geoip after connections.
    std::string want;
  } cases[] = {
      {"interval: 100ms", ""},
      {"interval: 99ms", "line 7: interval 99ms is below 100ms"},
      {"interval: 10m", "line 7: history 1h0m0s must be at least 10 intervals and at most 24h"},
      {"history: 25h", "line 7: history 25h0m0s must be at least 10 intervals and at most 24h"},
      {"process_history: 1s", "line 7: process_history 1s must be between the interval and history"},
      {"process_history: 2h", "line 7: process_history 2h0m0s must be between the interval and history"},
      {"root: \"\"", "line 7: root \"\" must be an absolute path"},
      {"root: mnt/sys", "line 7: root \"mnt/sys\" must be an absolute path"},
      {"root: /mnt/sys/", ""},
      {"journal_backlog: 1001", "line 7: journal_backlog 1001 must be between 0 and 1000"},
      {"keep_stopped: -1s", "line 7: keep_stopped -1s must be between 0 and 24h"},
      {"units: [service, bogus]", "line 7: unit type \"bogus\" is not one of " + units},
      {"units: []", ""},
      {"connection_limit: 0", "line 7: connection_limit 0 must be between 1 and 5000"},
      {"connection_keep: 2h", "line 7: connection_keep 2h0m0s must be between 0 and 1h"},
      {"geoip: {city: /x.mmdb}", "line 7: geoip places remote addresses, so it needs connections: true"},
      {"connections: true\ngeoip: {asn: x.mmdb}", "line 7: geoip path \"x.mmdb\" must be absolute or start with ~/"},
      {"place: {lat: 10}", "line 7: place needs both lat and lon"},
      {"place: {lat: 91, lon: 0}", "line 7: place lat 91 must be between -90 and 90"},
      {"place: {lat: 0, lon: -180.5}", "line 7: place lon -180.5 must be between -180 and 180"},
      {"journal: off", ""},
      {"journal: 3", ""},
      {"journal: Warning",
       "line 7: journal priority \"Warning\" is not one of emerg, alert, crit, err, warning, notice, info, debug"},
      // Several failures: the earlier check wins.
      {"interval: 1ms\njournal: bad", "line 7: interval 1ms is below 100ms"},
      {"connection_limit: 0\njournal: bad", "line 7: connection_limit 0 must be between 1 and 5000"},
  };
  for (const auto& c : cases) EXPECT_EQ(configure(c.yaml), c.want) << c.yaml;
  // Only the key's name is looked for, so the wording the decoder puts around it may change.
  EXPECT_NE(configure("intervall: 2s").find("intervall"), std::string::npos) << "unknown keys are refused";
}

TEST(Options, Derived) {
  // Runs decoding and then validation directly, because a module does not show its derived
  // options. The order matters: validate works on the decoded values. EXPECT is used since gtest's
  // ASSERT macros return without a value, which a lambda returning options cannot do.
  auto decoded = [](std::string_view text) {
    options o;
    auto root = yaml::Parse(text);
    EXPECT_TRUE(module::DecodeOptions(root->Find("options"), o).ok());
    EXPECT_TRUE(validate(o).ok()) << text;
    return o;
  };
  // A priority can be given as a digit or a name, and both forms of 3 must agree. With the journal
  // off it is -1, below every real priority.
  EXPECT_EQ(decoded("options: {journal: '3'}").priority, 3);
  EXPECT_EQ(decoded("options: {journal: err}").priority, 3);
  EXPECT_EQ(decoded("options: {journal: 'off'}").priority, -1);
  // The double slash, the dot element and the trailing slash must all go.
  EXPECT_EQ(decoded("options: {root: /mnt//sys/./}").root, "/mnt/sys");
  options geo = decoded("options: {connections: true, geoip: {city: ~/geo/city.mmdb}}");
  // The expected path is built from HOME, so it is compared only when HOME is set and not empty.
  if (const char* home = getenv("HOME"); home && *home) {
    EXPECT_EQ(geo.geoip.city, std::string(home) + "/geo/city.mmdb");
  }
}

// Records what a run sends.
struct recordingSink : module::Sink {
  struct sent {
    bool snapshot;
    model::ChangeSet cs;
  };
  // Guards got, which the run's thread appends to while the test's thread waits.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<sent> got;

  base::Error Snapshot(const base::Context&, model::ChangeSet cs) override { return add(true, std::move(cs)); }
  base::Error Delta(const base::Context&, model::ChangeSet cs) override { return add(false, std::move(cs)); }
  // Answers success for snapshots and deltas alike, so a run under test never sees a failing sink.
  base::Error add(bool snap, model::ChangeSet cs) {
    std::lock_guard g(mu);
    got.push_back({snap, std::move(cs)});
    cv.notify_all();
    return {};
  }
  // Waits until n change sets have arrived in total, counting those sent before the call, and
  // gives false if the time runs out first.
  bool await(size_t n, std::chrono::seconds within = 10s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, within, [&] { return got.size() >= n; });
  }
};

// Each path gets the same usage figures, so results do not depend on the disks of the machine
// running the tests. Addresses, sockets and the live system are left out, which parts allows.
Module::parts fixtureParts() {
  return Module::parts{[](const std::string&) -> base::Result<fsUsage> { return fsUsage{100, 40, 60}; }, {}, nullptr};
}

// The tree is declared before the module, so it is built first and removed last: the module never
// outlives the files it reads. Extra options are appended as further YAML lines after root.
struct Fixture {
  testtree::Tree tree;
  Module m{fixtureParts()};
  // Moves on 2 s before each poll or tick, the default interval, whatever wall time the test
  // passes. Both helpers share it, so they can be mixed in one test.
  std::chrono::steady_clock::time_point steady{};
  explicit Fixture(std::string extra = "") {
    std::string opts = "root: " + tree.root.string() + "\n" + extra;
    base::Error err = m.Configure(base::Background(), config(opts));
    EXPECT_TRUE(err.ok()) << err.Text();
  }
  model::ChangeSet poll(int64_t sec) {
    steady += 2s;
    return m.poll(base::Background(), timePoint(std::chrono::seconds(sec)), steady);
  }
  base::Error tick(module::Sink& sink, int64_t sec) {
    steady += 2s;
    return m.tick(base::Background(), sink, timePoint(std::chrono::seconds(sec)), steady);
  }
  // The module name in the ref has to be the one the test configuration gives, or no comparison
  // matches. The result is taken unchecked, so kind and native must be valid.
  static model::EntityRef ref(std::string_view kind, std::string_view native) {
    return *model::NewEntityRef("m", kind, native);
  }
};

TEST(Module, FailingReadingsAndDeltas) {
  Fixture f;
  // One missing file is enough to fail the whole reading, though the rest of the tree is still
  // there.
  std::filesystem::rename(f.tree.root / "proc/stat", f.tree.root / "stat.away");
  model::ChangeSet first = f.poll(100);
  EXPECT_TRUE(first.Empty()) << "the first snapshot holds nothing when the reading fails";
  data::Health h = f.m.Health();
  EXPECT_NE(h.Err.Text().find("/proc/stat"), std::string::npos) << h.Err.Text();

  recordingSink sink;
  ASSERT_TRUE(f.tick(sink, 102).ok());
  EXPECT_TRUE(sink.got.empty()) << "an empty change set is not sent while readings fail";

  std::filesystem::rename(f.tree.root / "stat.away", f.tree.root / "proc/stat");
  ASSERT_TRUE(f.tick(sink, 104).ok());
  // A tick sends on the calling thread, so got can be read here without its lock.
  ASSERT_EQ(sink.got.size(), 1u);
  // The first good reading after a failed start goes out as a delta, since tick sends nothing
  // else. It carries the whole world because the world was empty until now.
  EXPECT_FALSE(sink.got[0].snapshot);
  EXPECT_GT(sink.got[0].cs.Upserts.size(), 5u);
  EXPECT_TRUE(f.m.Health().Err.ok());

  ASSERT_TRUE(f.tick(sink, 106).ok());
  ASSERT_EQ(sink.got.size(), 2u);
  EXPECT_TRUE(sink.got[1].cs.Empty()) << "after a good reading every tick sends, empty or not";

  // A failure after a success keeps the world: nothing is removed.
  f.tree.write("proc/meminfo", "garbage\n");
  ASSERT_TRUE(f.tick(sink, 108).ok());
  EXPECT_EQ(sink.got.size(), 2u);
  EXPECT_FALSE(f.m.Health().Err.ok());
  auto found = f.m.Search(base::Background(), "memory", 10);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->size(), 1u);
}

TEST(Module, DeltasCarryOnlyChanges) {
  Fixture f;
  model::ChangeSet all = f.poll(100);
  ASSERT_FALSE(all.Upserts.empty());
  for (const model::Entity& e : all.Upserts) {
    ASSERT_TRUE(e.Attrs.contains("group")) << e.Ref.str();
    EXPECT_TRUE(e.Validate().ok()) << e.Validate().Text();
  }
  // Points into the first change set, which therefore has to stay unchanged while mem is in use.
  const model::Entity* mem = nullptr;
  for (const model::Entity& e : all.Upserts) {
    if (e.Ref == Fixture::ref("localhost/memory", "memory")) mem = &e;
  }
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(mem->Attrs.at("total").UnitName(), "bytes");
  EXPECT_EQ(mem->Attrs.at("group").Str(), "hardware");

  // Memory drops to 4 % available and process 200 exits.
  f.tree.write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 40 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
  std::filesystem::remove_all(f.tree.root / "proc/200");
  model::ChangeSet d = f.poll(102);
  ASSERT_EQ(d.Upserts.size(), 2u) << "memory and the host (its memory attribute)";
  EXPECT_EQ(d.Upserts[1].Ref, Fixture::ref("localhost/memory", "memory"));
  EXPECT_EQ(d.Upserts[1].Status.Level, model::StatusLevel::Crit);
  EXPECT_EQ(d.Upserts[1].Status.Reason, "almost out of memory");
  EXPECT_EQ(d.Removes, (std::vector<model::EntityRef>{Fixture::ref("process", "200")}));
  // The edges of an exited process are removed with it, and are listed apart from the removed
  // entities.
  EXPECT_FALSE(d.RemoveEdges.empty());
}

TEST(Module, DiscoverAndSearch) {
  Fixture f;
  auto before = f.m.Discover(base::Background());
  ASSERT_TRUE(before.has_value()) << before.error().Text();
  EXPECT_GT(before->Upserts.size(), 5u) << "reads the machine once before any poll";
  // Taking the front is possible because a series without points is still returned.
  EXPECT_TRUE(
      f.m.QuerySeries(base::Background(), data::SeriesQuery{{}, {}, {"memory.used"}, {}, {}})->front().Points.empty())
      << "discovery records no series";

  f.poll(100);
  // The polled host is named box. A fresh reading would now give it another ref, so finding box
  // afterwards tells the polled world from a new reading.
  f.tree.write("proc/sys/kernel/hostname", "other\n");
  auto after = f.m.Discover(base::Background());
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(std::any_of(after->Upserts.begin(), after->Upserts.end(), [](const model::Entity& e) {
    return e.Ref == Fixture::ref("host", "box");
  })) << "after a poll the polled world is returned without reading";
  EXPECT_TRUE(after->Removes.empty());

  EXPECT_EQ(f.m.Search(base::Background(), "x", 0).error().Text(), "search limit must be positive");
  auto cpus = f.m.Search(base::Background(), "CPU", 1);
  ASSERT_TRUE(cpus.has_value());
  EXPECT_EQ(*cpus, (std::vector<model::EntityRef>{Fixture::ref("localhost/cpu", "cpu0")}));
  // Matches come in ref order and the limit cuts that list.
  auto pids = f.m.Search(base::Background(), "1", 2);
  ASSERT_EQ(pids->size(), 2u);
  EXPECT_LT((*pids)[0], (*pids)[1]);
  EXPECT_TRUE(f.m.Search(base::Background(), "no-such-thing", 5)->empty());
}

TEST(Module, QuerySeries) {
  // The shortest process history allowed, equal to the default interval of 2 s, so a process keeps
  // one point while the host keeps its full hour.
  Fixture f("process_history: 2s\n");
  for (int64_t sec : {100, 102, 104}) f.poll(sec);
  auto at = [](int64_t sec) { return model::TimePoint(std::chrono::seconds(sec)); };
  data::TimeWindow all{at(0), at(1000)};
  model::EntityRef host = Fixture::ref("host", "box"), proc = Fixture::ref("process", "100");
  model::EntityRef gone = Fixture::ref("process", "999");

  // Three entities and three metrics make nine pairs, of which four are answered: the unknown
  // process is skipped without an error, the host has no memory.rss and the process no
  // memory.utilisation. The indexes below rely on the host coming before the process, and memory
  // before CPU within each.
  auto q = f.m.QuerySeries(
      base::Background(),
      data::SeriesQuery{{gone, host, proc}, {}, {"memory.utilisation", "memory.rss", "cpu.utilisation"}, all, {}});
  ASSERT_TRUE(q.has_value());
  // host: memory.utilisation, cpu.utilisation; process: memory.rss, cpu.utilisation.
  ASSERT_EQ(q->size(), 4u);
  EXPECT_EQ((*q)[0].Ref.Metric, "memory.utilisation");
  EXPECT_EQ((*q)[0].Unit, "percent");
  EXPECT_EQ((*q)[0].Points.size(), 3u) << "step 0: every point";
  EXPECT_EQ((*q)[1].Ref.Metric, "cpu.utilisation");
  EXPECT_EQ((*q)[1].Points.size(), 2u) << "CPU from the second poll";
  EXPECT_EQ((*q)[2].Ref, (data::SeriesRef{proc, "memory.rss"}));
  EXPECT_EQ((*q)[2].Points.size(), 1u) << "process_history equal to interval keeps one point";
  // Point times are nanoseconds since the epoch. The one point kept is that of the newest poll.
  EXPECT_EQ((*q)[2].Points[0].T, std::chrono::nanoseconds(104s).count());
  ASSERT_EQ((*q)[3].Points.size(), 1u);
  EXPECT_EQ((*q)[3].Points[0].V, 0) << "pid 100 used no CPU time: a 0 point, not a gap";

  auto none = f.m.QuerySeries(base::Background(), data::SeriesQuery{{proc}, {}, {"disk.read", "memory.used"}, all, {}});
  EXPECT_TRUE(none->empty()) << "metrics that do not apply to processes give nothing";
  // The same metric does give a series for a disk, so the empty answer above is due to the
  // process.
  auto applies =
      f.m.QuerySeries(base::Background(), data::SeriesQuery{{Fixture::ref("disk", "sda")}, {}, {"disk.read"}, all, {}});
  ASSERT_EQ(applies->size(), 1u);

  auto stepped = f.m.QuerySeries(
      base::Background(), data::SeriesQuery{{host}, {}, {"memory.utilisation"}, {at(100), at(104)}, 10 * base::Second});
  ASSERT_EQ(stepped->size(), 1u);
  EXPECT_TRUE(stepped->front().Points.empty()) << "a step longer than the window gives no points";

  // The window is half open: the points at 100 s and 102 s are in, the one at 104 s is out.
  auto cut = f.m.QuerySeries(base::Background(),
                             data::SeriesQuery{{host}, {}, {"memory.utilisation"}, {at(100), at(104)}, {}});
  EXPECT_EQ(cut->front().Points.size(), 2u) << "the window's end is excluded";
  // The step is finer than the polls. Points come back for 102 s and 104 s, and 103 s, where
  // nothing was recorded, adds none.
  auto since = f.m.QuerySeries(base::Background(),
                               data::SeriesQuery{{host}, {}, {"memory.utilisation"}, {at(102), {}}, base::Second});
  EXPECT_EQ(since->front().Points.size(), 2u) << "no end: everything from 102s on";

  auto filtered = data::ParseFilter("kind:localhost/memory");
  ASSERT_TRUE(filtered.has_value());
  // With no entities listed, the filter alone chooses. The host has this metric too, so a filter
  // that was ignored would give a second series.
  auto byFilter =
      f.m.QuerySeries(base::Background(), data::SeriesQuery{{}, *filtered, {"memory.utilisation"}, all, {}});
  ASSERT_EQ(byFilter->size(), 1u) << "the filter picks the memory entity, not the host";
  EXPECT_EQ(byFilter->front().Ref.Entity, Fixture::ref("localhost/memory", "memory"));

  // The context is cancelled before the query starts, which has to give an error and not an empty
  // list.
  auto cancelled = base::WithCancel(base::Background());
  cancelled.second();
  EXPECT_FALSE(f.m.QuerySeries(cancelled.first, data::SeriesQuery{}).has_value());
}

TEST(Module, InfoMetricsAndRegistration) {
  EXPECT_TRUE(Registered());
  auto kinds = module::DefaultRegistry().Kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "localhost"), kinds.end());
  auto made = module::DefaultRegistry().New(base::Background(), "localhost", config("interval: 1s"));
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  EXPECT_EQ((*made)->Info().Kind, "localhost");
  // The registry hands out the base type, so the query interfaces are found by casting. The
  // pointer is valid only while made owns the module.
  auto* series = dynamic_cast<module::SeriesQuerier*>(made->get());
  ASSERT_NE(series, nullptr);
  EXPECT_EQ(series->Metrics().size(), 13u);
  EXPECT_NE(dynamic_cast<module::EventQuerier*>(made->get()), nullptr);

  // A day is 86400 s, so polling every 100 ms would fill 864000 points per series. The note about
  // it has to appear even though the missing root makes the reading fail: note and error are
  // reported side by side.
  Module capped;
  ASSERT_TRUE(capped.Configure(base::Background(), config("interval: 100ms\nhistory: 24h\nroot: /nonexistent")).ok());
  capped.poll(base::Background(), timePoint(1s), std::chrono::steady_clock::time_point(1s));
  EXPECT_NE(capped.Health().Note.find("86400"), std::string::npos) << capped.Health().Note;
  EXPECT_FALSE(capped.Health().Err.ok());

  // A root other than the live one cannot offer connections on any platform, so the note is the
  // same wherever the test runs.
  Module conns;
  ASSERT_TRUE(conns.Configure(base::Background(), config("connections: true\nroot: /nonexistent")).ok());
  conns.poll(base::Background(), timePoint(1s), std::chrono::steady_clock::time_point(1s));
  EXPECT_EQ(conns.Health().Note, "connections are read on Linux only, and only on the machine itself");
}

// The live machine for two polls at 200 ms: a snapshot holding this test's
// own process, then a delta with only what changed.
TEST(Module, LiveRootTwoPolls) {
  Module m;
  ASSERT_TRUE(m.Configure(base::Background(), config("interval: 200ms")).ok());
  recordingSink sink;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Written by the run's thread and read only after the join, so it needs no lock.
  base::Error runErr;
  std::thread run([&] { runErr = m.Run(ctx, sink); });
  // The outcome is kept and asserted only after the join. A failing ASSERT returns from the test,
  // and destroying a thread that is still joinable ends the whole program.
  bool two = sink.await(2);
  cancel();
  run.join();
  ASSERT_TRUE(two);
  EXPECT_TRUE(runErr.ok()) << runErr.Text();
  std::lock_guard g(sink.mu);
  ASSERT_TRUE(sink.got[0].snapshot);
  ASSERT_FALSE(sink.got[1].snapshot);
  const model::ChangeSet& snap = sink.got[0].cs;
  auto self = std::find_if(snap.Upserts.begin(), snap.Upserts.end(), [](const model::Entity& e) {
    return e.Kind == "process" && e.Ref.Native() == std::to_string(getpid());
  });
  ASSERT_NE(self, snap.Upserts.end()) << "the runner's own process";
  EXPECT_EQ(self->Attrs.at("local.pid").Num(), double(getpid()));
  EXPECT_LT(sink.got[1].cs.Upserts.size(), snap.Upserts.size()) << "a delta holds only what changed";
  EXPECT_TRUE(m.Health().Err.ok()) << m.Health().Err.Text();
}

// A failed first reading does not end the run: Run still returns success and the error shows in
// Health. Unlike an empty delta, which a tick holds back while readings fail, the empty snapshot
// is sent, so the sink gets a snapshot in either case.
TEST(Module, RunSendsAnEmptySnapshotWhenTheFirstReadingFails) {
  Module m;
  ASSERT_TRUE(m.Configure(base::Background(), config("root: /nonexistent/root")).ok());
  recordingSink sink;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The thread holds its own copy of the context, while the module and sink are shared by
  // reference and must outlive the join.
  std::thread run([&, c = ctx] { EXPECT_TRUE(m.Run(c, sink).ok()); });
  bool one = sink.await(1);
  cancel();
  run.join();
  ASSERT_TRUE(one);
  EXPECT_TRUE(sink.got[0].snapshot);
  EXPECT_TRUE(sink.got[0].cs.Empty());
  EXPECT_FALSE(m.Health().Err.ok());
}

}  // namespace
}  // namespace vantrel::localhost
