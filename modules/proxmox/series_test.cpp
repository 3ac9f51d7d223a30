/*
 * The tests check the choice of timeframe and the row decoding directly, then run whole series
 * queries against a fake cluster. Most set up a Live cluster, take one read with readOnce and then
 * query, since a module without a read has no targets. A fake clock controls the age of cached
 * rows, and the cluster's request counts show whether a query was answered from the cache.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "modules/proxmox/fixture_test.h"
#include "modules/proxmox/module.h"

namespace vantrel::proxmox {
namespace {

using testing::Live;
using testing::readOnce;

model::TimePoint nowOf(const base::Clock& c) { return std::chrono::time_point_cast<std::chrono::nanoseconds>(c.Now()); }
// Dereferences the result without a check, so it must be given valid parts. "pve" has to match the
// instance name under which the module stores its samples.
model::EntityRef ref(const char* kind, const std::string& native) { return *model::NewEntityRef("pve", kind, native); }

data::SeriesQuery lastHour(const base::Clock& c, std::vector<std::string> metrics) {
  data::SeriesQuery q;
  q.Metrics = std::move(metrics);
  // The end lies one second past now, so a sample taken exactly now falls inside the window. The
  // start is 60 minutes back, within the 70 that "hour" covers.
  q.Window = {nowOf(c) - std::chrono::minutes(60), nowOf(c) + std::chrono::seconds(1)};
  return q;
}

TEST(ProxmoxSeries, Timeframes) {
  model::TimePoint now(std::chrono::seconds(1'800'000'000));
  struct tc {
    std::chrono::nanoseconds ago;
    const char* want;
  };
  // The pairs sit on the limits of 70 steps: 35 hours is 70 times 30 minutes and still "day", 840
  // hours is 70 times 12 hours and still "month", and 40 days, or 960 hours, needs "year".
  const tc cases[] = {{std::chrono::minutes(70), "hour"},  {std::chrono::minutes(71), "day"},
                      {std::chrono::hours(35), "day"},     {std::chrono::hours(36), "week"},
                      {std::chrono::hours(840), "month"},  {std::chrono::hours(24 * 40), "year"}};
  for (const tc& t : cases) EXPECT_EQ(timeframeFor(now - t.ago, now), t.want) << t.ago.count();
  EXPECT_TRUE(applies("cpu.utilisation", model::Kind("host")));
  EXPECT_FALSE(applies("disk.read", model::Kind("host")));
  EXPECT_TRUE(applies("disk.read", model::Kind("container")));
  EXPECT_FALSE(applies("nope", model::Kind("container")));
}

TEST(ProxmoxSeries, RowsValuesAndTheNewestPoint) {
  std::vector<rrdPoint> rows;
  ASSERT_TRUE(decodeRRD(nlohmann::json::parse(R"([{"time":60,"cpu":0.25,"mem":5,"memused":9},{"time":120,"memused":7},
    {"time":180,"netin":null}])"),
                        rows));
  EXPECT_EQ(rows[0].CPU, 0.25);
  // A null member reads the same as an absent one, with no value instead of zero.
  EXPECT_FALSE(rows[2].NetIn.has_value());
  std::vector<rrdPoint> bad;
  // A time given as text is refused, and the whole reply with it.
  EXPECT_FALSE(decodeRRD(nlohmann::json::parse(R"([{"time":"60"}])"), bad));
}

TEST(ProxmoxSeries, QueriesAgainstTheCluster) {
  Live l({.guests = 20});
  // Moves only through Advance, so the read time and the query time are equal until the test
  // changes that.
  base::FakeClock clock(std::chrono::system_clock::now());
  auto m = l.module(&clock);
  readOnce(*m);
  model::EntityRef vm = ref("proxmox/vm", "lab/100"), node = ref("host", "lab/pve1"), stopped = ref("container", "lab/109");
  auto q = lastHour(clock, {"cpu.utilisation", "memory.used", "disk.read", "nope"});
  // Named entities keep this order in the result, which the indexes below depend on: the guest's
  // series are 0 to 2 and the node's are 3 and 4.
  q.Entities = {vm, node, stopped, ref("proxmox/vm", "lab/999")};
  auto got = m->QuerySeries(base::Background(), q);
  ASSERT_TRUE(got) << got.error().Text();
  // vm: three metrics; node: no disk.read; stopped and unknown guests: nothing.
  ASSERT_EQ(got->size(), 5u);
  EXPECT_EQ((*got)[0].Ref.Metric, "cpu.utilisation");
  EXPECT_EQ((*got)[0].Unit, "percent");
  EXPECT_EQ((*got)[4].Ref, (data::SeriesRef{node, "memory.used"}));
  // Rows of the last hour, then the sampled value at the read time.
  const auto& cpu = (*got)[0].Points;
  ASSERT_GE(cpu.size(), 59u);
  // Stops before the last point, which is the sampled one and does not come from the rows.
  for (size_t i = 0; i + 1 < cpu.size(); i++) {
    EXPECT_TRUE(cpu[i].V >= 20 - 1e-9 && cpu[i].V <= 60 + 1e-9) << "cpu 0.2 to 0.6 is 20 to 60 percent: " << cpu[i].V;
  }
  EXPECT_EQ(cpu.back().T, nowOf(clock).time_since_epoch().count());
  EXPECT_EQ(cpu.back().V, 0);  // the fake's VM 100 uses 0.01 * (100 % 50) of its CPUs
  EXPECT_GT((*got)[4].Points.front().V, 8e9) << "a node's memory comes from memused";
  // Three metrics of one guest share a single request.
  EXPECT_EQ(l.cluster->Requests("nodes/pve1/qemu/100/rrddata"), 1);
  EXPECT_EQ(l.cluster->Requests("nodes/pve1/rrddata"), 1);

  // Cached for 60 s, then asked again.
  clock.Advance(std::chrono::seconds(59));
  ASSERT_TRUE(m->QuerySeries(base::Background(), q));
  EXPECT_EQ(l.cluster->Requests("nodes/pve1/qemu/100/rrddata"), 1);
  // At exactly 60 s the entry is no longer fresh.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(m->QuerySeries(base::Background(), q));
  EXPECT_EQ(l.cluster->Requests("nodes/pve1/qemu/100/rrddata"), 2);

  // A step longer than the window's span asks for no points.
  q.Step = 2 * base::Hour;
  got = m->QuerySeries(base::Background(), q);
  ASSERT_TRUE(got);
  for (const data::Series& s : *got) EXPECT_TRUE(s.Points.empty()) << s.Ref.Metric;
}

TEST(ProxmoxSeries, OneFailedTargetFailsTheQueryAfterAllEnded) {
  Live l({.guests = 20});
  base::FakeClock clock(std::chrono::system_clock::now());
  auto m = l.module(&clock);
  readOnce(*m);
  // Slows each reply so that requests overlap; otherwise the lower bound on parallel requests
  // below could fail by chance.
  l.cluster->SetRRDDelay(std::chrono::milliseconds(20));
  l.cluster->SetFault("nodes/pve3/lxc/105/rrddata", fakeproxmox::Fault::ServerError);
  // Names no entities, so the targets are the sampled ones that pass the filter.
  auto got = m->QuerySeries(base::Background(), lastHour(clock, {"cpu.utilisation"}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "nodes/pve3/lxc/105: HTTP 500");
  // 3 nodes and 18 running guests were each asked once, never more than 8 at a time.
  EXPECT_EQ(l.cluster->Requests("nodes/"), 21);
  EXPECT_LE(l.cluster->MaxInFlight(), kRRDSlots);
  EXPECT_GE(l.cluster->MaxInFlight(), 2);

  // A context that ended gives its error alone.
  l.cluster->SetFault("nodes/pve3/lxc/105/rrddata", fakeproxmox::Fault::None);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  got = m->QuerySeries(ctx, lastHour(clock, {"cpu.utilisation"}));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().Text();
}

TEST(ProxmoxSeries, AReconfiguredModuleNeverServesAnotherClustersRows) {
  // Both clusters have a guest 100 on pve1, so their request paths are equal and only the address
  // in the cache key tells them apart. The clock never moves, which keeps the first cluster's rows
  // fresh throughout.
  Live a({.guests = 2}), b({.guests = 2});
  base::FakeClock clock(std::chrono::system_clock::now());
  auto m = a.module(&clock);
  readOnce(*m);
  auto q = lastHour(clock, {"cpu.utilisation"});
  ASSERT_TRUE(m->QuerySeries(base::Background(), q));
  ASSERT_FALSE(m->Configure(base::Background(), testing::configOf(b.flow())));
  EXPECT_EQ(m->QuerySeries(base::Background(), q)->size(), 0u) << "nothing read yet";
  readOnce(*m);
  ASSERT_TRUE(m->QuerySeries(base::Background(), q));
  // One request here shows that the fresh rows of the other cluster were not reused.
  EXPECT_EQ(b.cluster->Requests("nodes/pve1/qemu/100/rrddata"), 1);
  EXPECT_EQ(a.cluster->Requests("nodes/pve1/qemu/100/rrddata"), 1);
}

}  // namespace
}  // namespace vantrel::proxmox
