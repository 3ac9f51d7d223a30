// Engine events as world events, and statistics arithmetic and sampling.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "modules/docker/fixture_test.h"
#include "modules/docker/module.h"

namespace vantrel::docker {
namespace {

using json = nlohmann::json;

// The same "dock" is used in the entity references below, so source and entity name one module.
const model::ModuleID kDock("dock");

// time and timeNano describe the same second by default. Passing 0 for nano leaves time as the
// sole usable source.
json engineEvent(std::string type, std::string action, json attrs, int64_t nano = 1700000000123456789) {
  return {{"Type", type},
          {"Action", action},
          {"Actor", {{"ID", "sha256:0123456789abcdef"}, {"Attributes", attrs}}},
          {"time", 1700000000},
          {"timeNano", nano}};
}

TEST(DockerEvents, ToEvent) {
  using S = model::Severity;
  // made is false for events that must be dropped, and the columns after it are then not checked.
  // An empty field means that no extra entry is expected beside "image".
  struct {
    std::string type, action;
    json attrs;
    bool made;
    S severity;
    std::string message, field, value;
  } cases[] = {
      {"container", "die", {{"name", "web"}, {"exitCode", "137"}}, true, S::Warn, "web exited with code 137", "exit_code", "137"},
      {"container", "die", {{"name", "web"}, {"exitCode", "0"}}, true, S::Info, "web exited with code 0", "exit_code", "0"},
      {"container", "die", {{"name", "web"}}, true, S::Warn, "web exited with code unknown", "exit_code", "unknown"},
      {"container", "oom", {{"name", "web"}}, true, S::Error, "web ran out of memory", "", ""},
      {"container", "start", json::object(), true, S::Info, "0123456789ab started", "", ""},
      {"container", "health_status: healthy", {{"name", "web"}}, true, S::Info, "web is healthy", "health", "healthy"},
      {"container", "health_status", {{"name", "web"}, {"health_status", "unhealthy"}}, true, S::Warn,
       "web is unhealthy", "health", "unhealthy"},
      {"container", "exec_start: sh", {{"name", "web"}}, false, S::Info, "", "", ""},
      {"container", "pause", {{"name", "web"}}, false, S::Info, "", "", ""},
      {"image", "start", {{"name", "web"}}, false, S::Info, "", "", ""},
  };
  for (const auto& c : cases) {
    auto ev = toEvent(kDock, engineEvent(c.type, c.action, c.attrs));
    ASSERT_EQ(ev.has_value(), c.made) << c.action;
    // Leaves before the checks below, which would read an empty optional.
    if (!ev) continue;
    EXPECT_EQ(ev->Severity, c.severity) << c.action;
    EXPECT_EQ(ev->Message, c.message);
    EXPECT_EQ(ev->Entity, *model::NewEntityRef("dock", "container", "sha256:0123456789abcdef"));
    EXPECT_EQ(ev->Source, kDock);
    EXPECT_TRUE(ev->Fields.contains("image"));
    if (!c.field.empty()) {
      EXPECT_EQ(ev->Fields.at(c.field).Str(), c.value) << c.action;
    }
    // "image" is present even when the attributes lack it, so the size is 1, or 2 with the extra
    // field.
    EXPECT_EQ(ev->Fields.size(), c.field.empty() ? 1u : 2u) << c.action;
  }
  auto a = toEvent(kDock, engineEvent("container", "start", json::object()));
  // Another name attribute must not change the ID, which is made from the shortened container id,
  // the action and the time.
  auto b = toEvent(kDock, engineEvent("container", "start", {{"name", "other"}}));
  // 1700000000 s is 22:13:20 UTC on 14 November 2023; the remaining 123456789 ns become the
  // fraction.
  EXPECT_EQ(a->ID, "0123456789ab/start/2023-11-14T22:13:20.123456789Z");
  EXPECT_EQ(a->ID, b->ID);
  // With timeNano at 0 the time comes from the seconds, so the ID has no fraction.
  auto secs = toEvent(kDock, engineEvent("container", "start", json::object(), 0));
  EXPECT_EQ(secs->ID, "0123456789ab/start/2023-11-14T22:13:20Z");

  // Times no date can hold are unreadable, never a wrapped date.
  for (json bad : {json{{"timeNano", 0}, {"time", int64_t(10'000'000'000'000)}}, json{{"timeNano", 1e300}},
                   json{{"timeNano", uint64_t(1) << 63}}, json{{"timeNano", 0}, {"time", -1e19}}}) {
    // Starts from a valid event and replaces just the time keys, so the time is what gets it
    // refused. For example, 10^13 s is 10^22 ns, beyond the 9.2 * 10^18 that int64 holds, and 1 <<
    // 63 is one past its maximum.
    json ev = engineEvent("container", "start", json::object());
    for (auto& [k, v] : bad.items()) ev[k] = v;
    EXPECT_FALSE(toEvent(kDock, ev)) << bad.dump();
  }
}

TEST(DockerStats, Readings) {
  json s = {{"cpu_stats", {{"cpu_usage", {{"total_usage", 5e9}}}}},
            {"memory_stats", {{"usage", 500}, {"stats", {{"inactive_file", 100}}}}},
            {"networks", {{"eth0", {{"rx_bytes", 10}, {"tx_bytes", 1}}}, {"eth1", {{"rx_bytes", 5}, {"tx_bytes", 2}}}}},
            {"blkio_stats",
             {{"io_service_bytes_recursive",
               {{{"op", "Read"}, {"value", 7}}, {{"op", "write"}, {"value", 9}}, {{"op", "sync"}, {"value", 100}}}}}}};
  reading r = readingOf(s, {});
  EXPECT_EQ(r.cpu, 5e9);
  // The inactive file cache is subtracted from the usage: 500 - 100 = 400.
  EXPECT_EQ(r.memUsed, 400);
  // Summed over both interfaces: 10 + 5 = 15.
  EXPECT_EQ(r.rx, 15);
  EXPECT_EQ(r.tx, 3);
  // "Read" and "write" are both recognised, so case does not matter, and the "sync" entry adds to
  // neither sum.
  EXPECT_EQ(r.read, 7);
  EXPECT_EQ(r.write, 9);
  // With 300 inactive out of 100 used the difference would be negative, so the usage is kept
  // whole.
  s["memory_stats"] = {{"usage", 100}, {"stats", {{"inactive_file", 300}}}};
  EXPECT_EQ(readingOf(s, {}).memUsed, 100);
}

TEST(DockerStats, RecordAndWatch) {
  base::FakeClock clock;
  // Room for two histories, each kept for 120 s after it was last asked for.
  sampler s(2, 120 * base::Second, &clock);
  auto ref = [](const char* id) { return *model::NewEntityRef("dock", "container", id); };
  runningMap three{{ref("a"), "a"}, {ref("b"), "b"}, {ref("c"), "c"}};
  // watch returns the entries that are newly followed, not all those followed.
  runningMap fresh = s.watch(three);
  EXPECT_EQ(fresh, (runningMap{{ref("a"), "a"}, {ref("b"), "b"}}));  // room for two, in reference order
  EXPECT_FALSE(s.watched(ref("c")));

  model::TimePoint t0 = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.Now());
  // After the time come the running totals: CPU nanoseconds, bytes received, bytes sent, read and
  // written. Memory in use comes last and is a level, not a total.
  reading r0{t0, 1e9, 100, 100, 0, 0, 400};
  s.record(ref("a"), r0);
  data::SeriesQuery q;
  q.Window = {t0 - std::chrono::hours(1), t0 + std::chrono::hours(1)};
  EXPECT_EQ(s.points(ref("a"), 1, q).size(), 1u);  // memory only after the first sample
  // A rate needs two samples, so the first one yields no CPU point.
  EXPECT_TRUE(s.points(ref("a"), 0, q).empty());

  reading r1{t0 + std::chrono::seconds(10), 3e9, 50, 200, 0, 0, 500};
  s.record(ref("a"), r1);
  auto cpu = s.points(ref("a"), 0, q);
  ASSERT_EQ(cpu.size(), 1u);
  EXPECT_DOUBLE_EQ(cpu[0].V, 20);                   // 2e9 ns over 10 s
  EXPECT_TRUE(s.points(ref("a"), 2, q).empty());    // rx went down: no point
  // Sent bytes grew from 100 to 200 in 10 s, which is 10 per second.
  EXPECT_DOUBLE_EQ(s.points(ref("a"), 3, q).at(0).V, 10);

  // A later query for c evicts the least recently asked history, never
  // one asked in the same query.
  clock.Advance(std::chrono::seconds(1));
  // Returns nothing new, but renews the time at which a was last asked for, leaving b as the
  // oldest.
  EXPECT_TRUE(s.watch({{ref("a"), "a"}}).empty());
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(s.watch({{ref("a"), "a"}, {ref("c"), "c"}}), (runningMap{{ref("c"), "c"}}));
  EXPECT_FALSE(s.watched(ref("b")));
  EXPECT_TRUE(s.watched(ref("a")));
  // a and c are asked for in this same query, so neither may make room and d is left out.
  EXPECT_TRUE(s.watch({{ref("d"), "d"}, {ref("a"), "a"}, {ref("c"), "c"}}).empty());

  // Pruning: not running, or not asked for longer than keep.
  EXPECT_EQ(s.prune({{ref("a"), "a"}}), (runningMap{{ref("a"), "a"}}));
  EXPECT_FALSE(s.watched(ref("c")));
  // One second past the 120 s limit, so a is dropped although it is still running.
  clock.Advance(std::chrono::seconds(121));
  EXPECT_TRUE(s.prune({{ref("a"), "a"}}).empty());
}

}  // namespace
}  // namespace vantrel::docker
