// The module against real files in a temporary folder, with a real watcher
// and bounded waits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/yaml.h"
#include "modules/file/module.h"
#include "sdk/data/series.h"
#include "sdk/module/registry.h"

namespace vantrel::file {
namespace {

using namespace std::chrono_literals;

struct recordingSink : module::Sink {
  struct sent {
    bool snapshot;
    model::ChangeSet cs;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<sent> got;
  bool hold = false;  // the next change set is kept waiting until release

  base::Error Snapshot(const base::Context&, model::ChangeSet cs) override { return add(true, std::move(cs)); }
  base::Error Delta(const base::Context&, model::ChangeSet cs) override { return add(false, std::move(cs)); }
  base::Error add(bool snap, model::ChangeSet cs) {
    std::unique_lock l(mu);
    got.push_back({snap, std::move(cs)});
    cv.notify_all();
    cv.wait(l, [&] { return !hold; });
    return {};
  }
  void release() {
    std::lock_guard g(mu);
    hold = false;
    cv.notify_all();
  }
  // Waits for the n-th change set (1-based) and gives a copy of it.
  std::optional<sent> await(size_t n, std::chrono::milliseconds within = 10s) {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, within, [&] { return got.size() >= n; })) return std::nullopt;
    return got[n - 1];
  }
  // Waits for the first change set after the first `after` that holds
  // something (rescans of nothing send empty deltas in between); gives its
  // number (1-based) and a copy.
  std::optional<std::pair<size_t, sent>> awaitChange(size_t after, std::chrono::milliseconds within = 10s) {
    std::unique_lock l(mu);
    size_t at = 0;
    auto found = [&] {
      for (at = after; at < got.size(); at++) {
        if (got[at].snapshot || !got[at].cs.Empty()) return true;
      }
      return false;
    };
    if (!cv.wait_for(l, within, found)) return std::nullopt;
    return std::pair{at + 1, got[at]};
  }
  size_t count() {
    std::lock_guard g(mu);
    return got.size();
  }
};

// Replaces the file whole, as editors save: a reader never sees it half
// written.
void writeFile(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << data;
  std::filesystem::rename(tmp, path);
}
void appendFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::app) << data;
}

// A module instance over a temporary folder, with its run on a thread.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vt-file-module-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    stop();
    std::filesystem::remove_all(dir_);
  }

  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  base::Error configure(std::string_view optionsYAML, int line = 3) {
    module::Config cfg;
    cfg.Name = "f";
    cfg.Line = line;
    if (!optionsYAML.empty()) {
      auto node = yaml::Parse(optionsYAML);
      EXPECT_TRUE(node) << node.error().Text();
      cfg.Options = *node;
    }
    return mod_.Configure(base::Background(), cfg);
  }

  void start() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    runner_ = std::jthread([this, ctx = ctx] { runErr_ = mod_.Run(ctx, sink_); });
  }
  void stop() {
    sink_.release();
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    cancel_ = nullptr;
  }

  std::string dir_;
  base::FakeClock clock_{base::Clock::WallTime(std::chrono::seconds(1'800'000'000))};
  Module mod_{&clock_};
  recordingSink sink_;
  base::CancelFunc cancel_;
  std::jthread runner_;
  base::Error runErr_;
};

constexpr std::string_view kEvents =
    "ts,svc,sev,type,msg\n"
    "1000,api,info,deploy,one\n"
    "1001,api,warn,restart,two\n"
    "1002,db,error,crash,three\n";

std::string eventsOptions(const std::string& file, std::string_view rescan = "5s") {
  return base::Sprintf(
      "{rescan: %s, files: [{path: %q, events: {kind: service, id: svc, time: ts, severity: sev, type: type, "
      "message: msg}}]}",
      rescan, file);
}

// A run that is stopped before its first snapshot is made sends none (an
// empty or part-made one would replace the source's world); the next run
// sends the whole file.
TEST_F(ModuleTest, AStoppedRunSendsNoFirstSnapshot) {
  std::string csv = "id,name\n";
  for (int i = 0; i < 20000; i++) csv += base::Sprintf("h%d,web-%d\n", i, i);
  writeFile(path("hosts.csv"), csv);
  ASSERT_FALSE(configure(base::Sprintf("{files: [{path: %q, entities: {kind: host, id: id, name: name}}]}",
                                       path("hosts.csv"))));
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(mod_.Run(ended, sink_));
  EXPECT_EQ(sink_.count(), 0u);

  start();
  auto first = sink_.await(1);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->snapshot);
  EXPECT_EQ(first->cs.Upserts.size(), 20000u);
}

TEST_F(ModuleTest, SnapshotThenAppendedEventThenRestart) {
  writeFile(path("ev.csv"), kEvents);
  // The rescan never comes: only the notification finds the append.
  ASSERT_FALSE(configure(eventsOptions(path("ev.csv"), "1h")));
  start();
  auto first = sink_.await(1);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->snapshot);
  EXPECT_EQ(first->cs.Events.size(), 3u);

  appendFile(path("ev.csv"), "1003,db,info,recover,four\n");
  auto delta = sink_.awaitChange(1);
  ASSERT_TRUE(delta);
  EXPECT_FALSE(delta->second.snapshot);
  ASSERT_EQ(delta->second.cs.Events.size(), 1u);
  EXPECT_EQ(delta->second.cs.Events[0].Message, "four");

  stop();
  ASSERT_FALSE(runErr_);
  const size_t sent = sink_.count();
  start();
  auto again = sink_.awaitChange(sent);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->second.snapshot);
  EXPECT_TRUE(again->second.cs.Events.empty());

  module::EventQuery q;
  auto logged = mod_.QueryEvents(base::Background(), q);
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->size(), 4u);
}

TEST_F(ModuleTest, BurstIsOneReadAndOtherFilesAreIgnored) {
  writeFile(path("ev.csv"), kEvents);
  ASSERT_FALSE(configure(eventsOptions(path("ev.csv"), "1h")));
  start();
  ASSERT_TRUE(sink_.await(1));

  // Two appends well within the debounce are one read. On a busy machine
  // the two may come further apart, which proves nothing: once their
  // deltas are in, the burst is made again.
  uint64_t before = 0;
  size_t sets = 0;
  bool tight = false;
  for (int attempt = 0; attempt < 20 && !tight; attempt++) {
    sets = sink_.count();
    before = mod_.reads();
    const auto t0 = std::chrono::steady_clock::now();
    appendFile(path("ev.csv"), base::Sprintf("%d,db,info,recover,a%d\n", 2000 + 2 * attempt, attempt));
    appendFile(path("ev.csv"), base::Sprintf("%d,db,info,recover,b%d\n", 2001 + 2 * attempt, attempt));
    tight = std::chrono::steady_clock::now() - t0 < 25ms;
    size_t events = 0;
    for (size_t n = sets; events < 2;) {
      auto delta = sink_.awaitChange(n);
      ASSERT_TRUE(delta);
      n = delta->first;
      events += delta->second.cs.Events.size();
      if (tight) {
        EXPECT_EQ(events, 2u) << "one delta holds the burst";
      }
    }
  }
  ASSERT_TRUE(tight) << "no two appends within 25ms in 20 attempts";
  EXPECT_EQ(mod_.reads(), before + 1);
  EXPECT_EQ(sink_.count(), sets + 1);

  writeFile(path("other.csv"), "x\n");
  std::this_thread::sleep_for(150ms);  // three debounce periods
  EXPECT_EQ(mod_.reads(), before + 1);
  EXPECT_EQ(sink_.count(), sets + 1);
}

TEST_F(ModuleTest, FolderDeletedAndMadeAgain) {
  const std::string sub = path("sub");
  const std::string file = sub + "/ents.csv";
  std::filesystem::create_directory(sub);
  writeFile(file, "id,status\nalpha,ok\n");
  ASSERT_FALSE(configure(base::Sprintf(
      "{rescan: 100ms, files: [{path: %q, entities: {kind: service, id: id, status: status}}]}", file)));
  start();
  auto first = sink_.await(1);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->cs.Upserts.size(), 1u);

  std::filesystem::remove_all(sub);
  auto gone = sink_.awaitChange(1);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->second.cs.Removes.size(), 1u);
  EXPECT_TRUE(mod_.Health().Err);

  // Same size and modification time each time: only a notification tells
  // the module to read the file again.
  const timespec fixed[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  auto replace = [&](std::string_view data) {
    const std::string tmp = sub + "/.ents.tmp";
    writeFile(tmp, data);
    ASSERT_EQ(::utimensat(AT_FDCWD, tmp.c_str(), fixed, 0), 0);
    std::filesystem::rename(tmp, file);
  };
  std::filesystem::create_directory(sub);
  replace("id,status\nbravo,ok\n");
  auto back = sink_.awaitChange(gone->first);  // the rescan finds the file and watches the folder again
  ASSERT_TRUE(back);
  ASSERT_EQ(back->second.cs.Upserts.size(), 1u);
  EXPECT_EQ(back->second.cs.Upserts[0].Ref.Native(), "bravo");

  replace("id,status\ncharl,ok\n");
  auto next = sink_.awaitChange(back->first);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->second.cs.Upserts.size(), 1u);
  EXPECT_EQ(next->second.cs.Upserts[0].Ref.Native(), "charl");
}

// Same size and modification time each time: only a notification tells the
// module to read the file again.
void replaceKeepingStamp(const std::string& file, std::string_view data) {
  const timespec fixed[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  const std::string tmp = file + ".tmp";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << data;
  ASSERT_EQ(::utimensat(AT_FDCWD, tmp.c_str(), fixed, 0), 0);
  std::filesystem::rename(tmp, file);
}

TEST_F(ModuleTest, RescansSendOnlyWhatAFileChanged) {
  const std::string file = path("ents.csv");
  writeFile(file, "id,status\nalpha,ok\nbravo,ok\n");
  ASSERT_FALSE(configure(base::Sprintf(
      "{rescan: 1h, files: [{path: %q, entities: {kind: service, id: id, status: status}}]}", file)));
  EXPECT_EQ(mod_.Rescan().Upserts.size(), 2u);
  EXPECT_TRUE(mod_.Rescan().Empty());
  EXPECT_EQ(mod_.reads(), 1u);

  writeFile(file, "id,status\nalpha,ok\nbravo,down\ncharl,ok\n");
  auto cs = mod_.Rescan();
  ASSERT_EQ(cs.Upserts.size(), 2u);
  EXPECT_EQ(cs.Upserts[0].Name, "bravo");
  EXPECT_EQ(cs.Upserts[1].Name, "charl");
  EXPECT_TRUE(mod_.Rescan().Empty());

  // Configuring again starts over: the unchanged file is sent whole.
  ASSERT_FALSE(configure(base::Sprintf(
      "{rescan: 1h, files: [{path: %q, entities: {kind: service, id: id, status: status}}]}", file)));
  EXPECT_EQ(mod_.Rescan().Upserts.size(), 3u);
}

// Each step rewrites some files (a distinct time apiece, so that even a
// same-size rewrite is seen) and rescans: the delta is what it would be with
// every entity compared, and only the rewritten files' entities are digested.
TEST_F(ModuleTest, AChangedFileDigestsOnlyItsOwnEntities) {
  const char* names[] = {"a.csv", "b.csv", "c.csv"};
  std::string files;
  for (const char* n : names)
    files += base::Sprintf("{path: %q, entities: {kind: service, id: id, status: status}},", path(n));
  writeFile(path("c.csv"), "id,status\necho,ok\nfoxtrot,ok\ngolf,ok\n");
  struct step {
    const char* what;
    std::vector<std::pair<const char*, const char*>> writes;  // file, content; null content removes it
    std::vector<std::string> upserts;
    size_t removes;
    uint64_t digests;
    std::vector<std::string> problems;  // new problem events, the folder left out
  };
  const step steps[] = {
      // bravo is in a and b: the first file's row counts.
      {"first load",
       {{"a.csv", "id,status\nalpha,ok\nbravo,ok\n"}, {"b.csv", "id,status\nbravo,down\ncharlie,ok\ndelta,ok\n"}},
       {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf"}, 0, 7,
       {"b.csv:2: duplicate id \"bravo\", first at a.csv:3"}},
      {"rows of b in another order", {{"b.csv", "id,status\ndelta,ok\nbravo,down\ncharlie,ok\n"}}, {}, 0, 2,
       {"b.csv:3: duplicate id \"bravo\", first at a.csv:3"}},
      {"a drops bravo: b's row shows", {{"a.csv", "id,status\nalpha,ok\n"}}, {"bravo"}, 0, 2, {}},
      {"a has bravo again, later", {{"a.csv", "id,status\nalpha,ok\nx,ok\nbravo,ok\n"}}, {"bravo", "x"}, 0, 3,
       {"b.csv:3: duplicate id \"bravo\", first at a.csv:4"}},
      {"delta moves from b to a unchanged, x goes and b's bravo shows",
       {{"a.csv", "id,status\nalpha,ok\ndelta,ok\n"}, {"b.csv", "id,status\nbravo,down\ncharlie,ok\n"}},
       {"bravo"}, 1, 4, {}},
      {"b changes one row", {{"b.csv", "id,status\nbravo,down\ncharlie,down\n"}}, {"charlie"}, 0, 2, {}},
      {"b removed", {{"b.csv", nullptr}}, {}, 2, 0, {"b.csv: no such file or directory"}},
  };
  ASSERT_FALSE(configure("{rescan: 1h, files: [" + files + "]}"));
  int64_t second = 1'700'000'000;
  for (const step& st : steps) {
    SCOPED_TRACE(st.what);
    for (const auto& [name, content] : st.writes) {
      if (!content) {
        std::filesystem::remove(path(name));
        continue;
      }
      writeFile(path(name), content);
      const timespec at[2] = {{++second, 0}, {second, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), at, 0), 0);
    }
    const uint64_t before = mod_.digests();
    const model::ChangeSet cs = mod_.Rescan();
    std::vector<std::string> got;
    for (const model::Entity& e : cs.Upserts) got.push_back(e.Name);
    EXPECT_EQ(got, st.upserts);
    EXPECT_EQ(cs.Removes.size(), st.removes);
    EXPECT_EQ(mod_.digests() - before, st.digests);
    std::vector<std::string> problems;
    for (const model::Event& e : cs.Events) {
      if (e.Kind != "problem") continue;
      std::string text = e.Message;
      for (size_t at; (at = text.find(dir_ + "/")) != std::string::npos;) text.erase(at, dir_.size() + 1);
      problems.push_back(text);
    }
    EXPECT_EQ(problems, st.problems);
    EXPECT_TRUE(mod_.Rescan().Empty());
  }
}

TEST_F(ModuleTest, NotificationsLostToAFullQueueReadEveryFileAgain) {
  const std::string file = path("ents.csv");
  replaceKeepingStamp(file, "id,status\nalpha,ok\n");
  ASSERT_FALSE(configure(base::Sprintf(
      "{rescan: 1h, files: [{path: %q, entities: {kind: service, id: id, status: status}}]}", file)));
  start();
  ASSERT_TRUE(sink_.await(1));

  // The run waits in the sink while the folder makes more notifications than
  // the kernel queues; the one naming the file is lost among them.
  {
    std::lock_guard g(sink_.mu);
    sink_.hold = true;
  }
  replaceKeepingStamp(file, "id,status\nbravo,ok\n");
  ASSERT_TRUE(sink_.awaitChange(1));
  int limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  for (int i = 0; i <= limit / 2; i++) {
    const std::string noise = path(base::Sprintf("noise-%d", i));
    ::close(::open(noise.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ::unlink(noise.c_str());
  }
  replaceKeepingStamp(file, "id,status\ncharl,ok\n");
  sink_.release();

  auto next = sink_.awaitChange(2);
  ASSERT_TRUE(next) << "the change named by a lost notification was never read";
  ASSERT_EQ(next->second.cs.Upserts.size(), 1u);
  EXPECT_EQ(next->second.cs.Upserts[0].Ref.Native(), "charl");
}

TEST_F(ModuleTest, UnreadableFileIsAHealthErrorWithoutEmptyDeltas) {
  const std::string file = path("bad.json");
  writeFile(file, "[{\"id\": \"a\",");
  ASSERT_FALSE(configure(base::Sprintf(
      "{rescan: 100ms, files: [{path: %q, entities: {kind: service, id: id}}]}", file)));
  start();
  auto first = sink_.await(1);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->cs.Events.size(), 1u);
  const model::Event& p = first->cs.Events[0];
  EXPECT_EQ(p.ID, "problem-1");
  EXPECT_EQ(p.Kind, "problem");
  EXPECT_EQ(p.Severity, model::Severity::Error);
  EXPECT_TRUE(p.Message.starts_with(file + ": ")) << p.Message;
  base::Error err = mod_.Health().Err;
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with(file + ": ")) << err.Text();

  std::this_thread::sleep_for(350ms);  // three rescans
  EXPECT_EQ(sink_.count(), 1u);

  writeFile(file, "[{\"id\": \"a\"}]");
  auto fixed = sink_.await(2);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->cs.Upserts.size(), 1u);
  EXPECT_FALSE(mod_.Health().Err);

  writeFile(file, "[{\"id\": \"a\",");
  auto broken = sink_.awaitChange(2);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->second.cs.Removes.size(), 1u);
  ASSERT_EQ(broken->second.cs.Events.size(), 1u);
  EXPECT_EQ(broken->second.cs.Events[0].ID, "problem-2");
}

TEST_F(ModuleTest, ConfigureErrors) {
  base::Error err = configure("", 7);
  EXPECT_EQ(err.Text(), "line 7: no files configured");
  err = configure("{files: [], bogus: 1}", 7);
  EXPECT_TRUE(err.Text().find("bogus") != std::string::npos) << err.Text();
}

// Points every 10 seconds over the two hours before the clock's time.
std::string cpuRows(int64_t end) {
  std::string rows = "ts,host,cpu\n";
  for (int64_t t = end - 7200; t < end; t += 10) rows += base::Sprintf("%d,web-1,%d\n", t, t % 100);
  return rows;
}

constexpr std::string_view kSeriesMap = "series: {kind: host, id: host, time: ts, metrics: {cpu: {field: cpu, unit: percent}}}";

data::SeriesQuery lastHour(model::TimePoint end, base::Duration step) {
  data::SeriesQuery q;
  q.Metrics = {"cpu", "mem"};
  q.Window = {end - std::chrono::hours(1), end};
  q.Step = step;
  return q;
}

TEST_F(ModuleTest, SeriesQueriesAreThinnedByStep) {
  const int64_t end = 1'800'000'000;
  writeFile(path("cpu.csv"), cpuRows(end));
  ASSERT_FALSE(configure(base::Sprintf("{files: [{path: %q, %s}]}", path("cpu.csv"), kSeriesMap)));
  ASSERT_TRUE(mod_.Discover(base::Background()));
  const model::TimePoint to{std::chrono::seconds(end)};

  struct tc {
    base::Duration step;
    size_t most, least;
  } cases[] = {{base::Minute, 60, 2}, {base::Duration(), 360, 360}, {2 * base::Hour, 0, 0}};
  for (const tc& c : cases) {
    auto got = mod_.QuerySeries(base::Background(), lastHour(to, c.step));
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), 1u) << c.step.String();  // no series of "mem"
    const data::Series& s = (*got)[0];
    EXPECT_EQ(s.Ref.Metric, "cpu");
    EXPECT_EQ(s.Unit, "percent");
    EXPECT_LE(s.Points.size(), c.most) << c.step.String();
    EXPECT_GE(s.Points.size(), c.least) << c.step.String();
    for (const Point& p : s.Points) {
      EXPECT_GE(p.Time(), to - std::chrono::hours(1));
      EXPECT_LT(p.Time(), to);
    }
  }

  // "since an hour ago": the open end reaches the newest point.
  data::SeriesQuery since = lastHour(to, base::Minute);
  since.Window.To = {};
  auto open = mod_.QuerySeries(base::Background(), since);
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  EXPECT_LE((*open)[0].Points.size(), 60u);
  EXPECT_GE((*open)[0].Points.size(), 2u);

  std::vector<module::Metric> cat = mod_.Metrics();
  ASSERT_EQ(cat.size(), 1u);
  EXPECT_EQ(cat[0].Name, "cpu");
  EXPECT_EQ(cat[0].Description, "read from " + path("cpu.csv"));
  EXPECT_EQ(cat[0].Native, "cpu");
  ASSERT_EQ(cat[0].Kinds.size(), 1u);
  EXPECT_EQ(cat[0].Kinds[0], "host");
}

TEST_F(ModuleTest, ReplayMovesRecordingToTheFirstLoad) {
  // The recording ends ten hours before the clock's time.
  const int64_t now = 1'800'000'000;
  const int64_t recorded = now - 10 * 3600;
  writeFile(path("cpu.csv"), "ts,host,cpu\n");
  writeFile(path("ev.csv"), "ts,svc,sev,type,msg\n");
  ASSERT_FALSE(configure(base::Sprintf(
      "{replay: true, files: [{path: %q, %s}, {path: %q, events: {kind: service, id: svc, time: ts, severity: sev, "
      "type: type, message: msg}}]}",
      path("cpu.csv"), kSeriesMap, path("ev.csv"))));
  const model::TimePoint to{std::chrono::seconds(now)};

  // Nothing recorded yet: nothing is moved.
  ASSERT_TRUE(mod_.Discover(base::Background()));
  auto none = mod_.QuerySeries(base::Background(), lastHour(to, base::Duration()));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  writeFile(path("cpu.csv"), cpuRows(recorded));
  writeFile(path("ev.csv"), base::Sprintf("ts,svc,sev,type,msg\n%d,api,info,deploy,late\n", recorded - 60));
  ASSERT_TRUE(mod_.Discover(base::Background()));
  clock_.Advance(std::chrono::minutes(5));  // the offset stays what the first load made it

  auto got = mod_.QuerySeries(base::Background(), lastHour(to, base::Duration()));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  const std::vector<Point>& pts = (*got)[0].Points;
  ASSERT_EQ(pts.size(), 360u);
  EXPECT_EQ(pts.front().T, (now - 3600) * 1'000'000'000);
  EXPECT_EQ(pts.back().T, (now - 10) * 1'000'000'000);
  // Open ends stay open when the window is moved into the recording: the
  // newest point, moved to the clock's time itself, is in as well.
  data::SeriesQuery since = lastHour(to, base::Duration());
  since.Window.To = {};
  auto open = mod_.QuerySeries(base::Background(), since);
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  const std::vector<Point>& openPts = (*open)[0].Points;
  ASSERT_EQ(openPts.size(), pts.size() + 1);
  EXPECT_EQ(openPts.front().T, pts.front().T);
  EXPECT_EQ(openPts.back().T, now * 1'000'000'000);

  start();
  auto first = sink_.await(1);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->cs.Events.size(), 1u);
  // The newest recorded time (the last point, 10s before the recording's
  // end) became the clock's time at the first load.
  EXPECT_EQ(first->cs.Events[0].At, to - std::chrono::seconds(50));
}

TEST_F(ModuleTest, ReplayOfARecordingSpanningTheWholeRangeSaturates) {
  // Moving 1700 forward by the shift that brings 2262 to now would wrap.
  writeFile(path("ev.csv"),
            "ts,svc,sev,type,msg\n1700-01-01T00:00:00Z,api,info,deploy,old\n2262-01-01T00:00:00Z,api,info,deploy,new\n");
  ASSERT_FALSE(configure(base::Sprintf(
      "{replay: true, files: [{path: %q, events: {kind: service, id: svc, time: ts, severity: sev, type: type, "
      "message: msg}}]}",
      path("ev.csv"))));
  ASSERT_TRUE(mod_.Discover(base::Background()));
  start();
  auto first = sink_.await(1);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->cs.Events.size(), 2u);
  for (const model::Event& e : first->cs.Events) {
    if (e.Message == "new") EXPECT_EQ(e.At, clock_.Now());
    else EXPECT_EQ(e.At, model::TimePoint::min());  // not wrapped into the future
  }
  // A window around now, moved back into the recording, must not wrap either.
  auto got = mod_.QuerySeries(base::Background(), lastHour(model::TimePoint::min() + std::chrono::hours(1), base::Duration()));
  ASSERT_TRUE(got);
}

TEST_F(ModuleTest, Search) {
  writeFile(path("svc.csv"), "id,name\nb2,billing\na1,api-gateway\nc3,cache\n");
  ASSERT_FALSE(configure(base::Sprintf(
      "{files: [{path: %q, entities: {kind: service, id: id, name: name}}]}", path("svc.csv"))));
  ASSERT_TRUE(mod_.Discover(base::Background()));

  auto api = mod_.Search(base::Background(), "API", 10);
  ASSERT_TRUE(api);
  ASSERT_EQ(api->size(), 1u);
  EXPECT_EQ((*api)[0].Native(), "a1");

  auto one = mod_.Search(base::Background(), "", 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Native(), "a1");

  auto byID = mod_.Search(base::Background(), "C3", 5);
  ASSERT_TRUE(byID);
  ASSERT_EQ(byID->size(), 1u);

  auto zero = mod_.Search(base::Background(), "a", 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Text(), "search limit must be positive");

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(mod_.Search(ctx, "a", 1));
  EXPECT_FALSE(mod_.Discover(ctx));
}

TEST(Registration, KindFileIsRegistered) {
  ASSERT_TRUE(Registered());
  std::vector<std::string> kinds = module::DefaultRegistry().Kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "file"), kinds.end());
  EXPECT_EQ(New()->Info().Description, "Entities, edges, series and events from CSV and JSON files");
}

}  // namespace
}  // namespace vantrel::file
