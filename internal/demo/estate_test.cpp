/*
 * Builds estates with New at several seeds and scales and checks the rules that tie their parts
 * together. The shape tests pin counts, ids and cluster borders; the others follow references
 * between services, hosts, disks and events, so they hold for any random values within the allowed
 * ranges. Two further tests cover equal results for equal seeds and the free functions for
 * hashing, activity and sampling. The lookups return references into the estate they are given,
 * which must outlive them.
 */
#include "internal/demo/estate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace vantrel::demo {
namespace {

// Comparing r and past also catches builds that hold the same data but made a different number of
// draws. teams is left out, as New copies the same table into each estate.
bool sameEstate(const Estate& a, const Estate& b) {
  return a.scale == b.scale && a.domains == b.domains && a.hosts == b.hosts && a.disks == b.disks &&
         a.services == b.services && a.databases == b.databases && a.tables == b.tables && a.queues == b.queues &&
         a.containers == b.containers && a.events == b.events && a.byRole == b.byRole && a.r == b.r &&
         a.past == b.past;
}

const service& findService(const Estate& e, std::string_view id) {
  auto it = std::ranges::find(e.services, id, &service::id);
  EXPECT_NE(it, e.services.end()) << id;
  return *it;
}

const host& findHost(const Estate& e, std::string_view id) {
  auto it = std::ranges::find(e.hosts, id, &host::id);
  EXPECT_NE(it, e.hosts.end()) << id;
  return *it;
}

TEST(Estate, ScaleOneShape) {
  // 0 and -3 must be raised to 1 and give the same shape as 1 itself.
  for (int scale : {0, -3, 1}) {
    SCOPED_TRACE(scale);
    Estate e = New(1, scale);
    EXPECT_EQ(e.scale, 1);
    ASSERT_EQ(e.hosts.size(), 400u);
    const std::pair<std::string, size_t> roles[] = {{"web", 60},  {"app", 180},  {"db", 60}, {"cache", 30},
                                                    {"queue", 20}, {"batch", 40}, {"edge", 10}};
    for (const auto& [role, n] : roles) {
      ASSERT_EQ(e.byRole[role].size(), n) << role;
      std::map<std::string, size_t> split;
      for (size_t pos : e.byRole[role]) split[e.hosts[pos].cluster]++;
      // Each role's count is a multiple of ten, so the 40/40/20 split has no remainder: 60 web
      // hosts give 24, 24 and 12.
      EXPECT_EQ(split["ams1"], n * 2 / 5) << role;
      EXPECT_EQ(split["iad1"], n * 2 / 5) << role;
      EXPECT_EQ(split["sin1"], n / 5) << role;
    }
    EXPECT_EQ(e.hosts[0].id, "ams1-web-001");
    // These two sit on either side of the first cluster border, where i / n reaches exactly 0.4;
    // the number in the id runs on across it.
    EXPECT_EQ(e.hosts[23].id, "ams1-web-024");
    EXPECT_EQ(e.hosts[24].id, "iad1-web-025");
    EXPECT_EQ(e.disks.size(), 800u);
    ASSERT_EQ(e.databases.size(), 60u);
    size_t mysql = 0;
    for (size_t i = 0; i < e.databases.size(); i++) {
      const database& d = e.databases[i];
      if (d.engine == "mysql") {
        mysql++;
        EXPECT_EQ(i % 5, 4u) << d.id;
        EXPECT_EQ(d.version, "8.4");
      } else {
        EXPECT_EQ(d.engine, "postgres");
      }
    }
    // One in five of 60 databases.
    EXPECT_EQ(mysql, 12u);
    EXPECT_EQ(e.databases[4].id, "mysql-05");
    EXPECT_EQ(e.databases[59].id, "mysql-60");
    EXPECT_EQ(e.databases[5].id, "pg-06");
    EXPECT_EQ(e.tables.size(), 300u);
    EXPECT_EQ(e.queues.size(), 40u);
    EXPECT_EQ(e.services.size(), 120u);
    // Three containers for the api and one each for worker and cron make five per domain, times 40
    // domains.
    EXPECT_EQ(e.containers.size(), 200u);
  }
}

TEST(Estate, ScaleFiveShape) {
  Estate e = New(1, 5);
  EXPECT_EQ(e.hosts.size(), 2000u);
  EXPECT_EQ(e.hosts.front().id, "ams1-web-001");
  // Web is the first role, so its 300 hosts fill positions 0 to 299 and the last one lies in the
  // last cluster.
  EXPECT_EQ(e.hosts[299].id, "sin1-web-300");
  EXPECT_EQ(e.disks.size(), 4000u);
  EXPECT_EQ(e.databases.size(), 300u);
  EXPECT_EQ(e.databases[99].id, "mysql-100");  // i mod 5 = 4 makes the 100th a mysql
  EXPECT_EQ(e.databases[100].id, "pg-101");
  EXPECT_EQ(e.tables.size(), 1500u);
  EXPECT_EQ(e.domains.size(), 200u);
  EXPECT_EQ(e.domains[40], "config-2");
  EXPECT_EQ(e.queues.size(), 200u);
  EXPECT_EQ(e.queues.back().id, "gateway-5.events");
  EXPECT_EQ(e.services.size(), 600u);
  EXPECT_EQ(e.containers.size(), 1000u);
  const auto deploys = std::ranges::count_if(e.events, [](const event& ev) {
    return ev.typ == "deploy" && ev.subject != "payments-api";
  });
  // The sample holds 12 * 5 = 60 services, and one deploy is missing if payments-api was among
  // them.
  EXPECT_LE(deploys, 60);
  EXPECT_GE(deploys, 59);
  // A scaled copy keeps its base domain's team and tier.
  const service& s = findService(e, "gateway-3-api");
  // gateway-3 has index 119, which maps back to base position 39; 39 * 8 / 40 = 7 is the last
  // team.
  EXPECT_EQ(s.team, "trust");
  EXPECT_EQ(s.tier, "edge");
}

TEST(Estate, ServicesDependenciesAndHosts) {
  Estate e = New(1, 2);
  // Positions in build order, used below to show that an api depends only on services built before
  // it.
  std::map<std::string, size_t> position;
  for (size_t i = 0; i < e.services.size(); i++) position[e.services[i].id] = i;
  for (size_t i = 0; i < e.services.size(); i++) {
    const service& s = e.services[i];
    SCOPED_TRACE(s.id);
    std::string role = "app";
    // The range for app hosts; the branches below replace it for web and batch.
    size_t lo = 2, hi = 5;
    if (s.component == "api") {
      // The first service built has no earlier api to depend on.
      if (s.id == "config-api") {
        EXPECT_TRUE(s.depends.empty());
      } else {
        EXPECT_GE(s.depends.size(), 1u);
        EXPECT_LE(s.depends.size(), 3u);
      }
      for (const std::string& d : s.depends) {
        EXPECT_TRUE(d.ends_with("-api"));
        EXPECT_LT(position.at(d), i);
      }
      if (s.domain == "frontend" || s.domain == "gateway") role = "web", lo = 6, hi = 11;
      EXPECT_FALSE(s.databases.empty());
      EXPECT_EQ(s.queues, std::vector<std::string>{s.domain + ".events"});
    } else {
      EXPECT_EQ(s.depends, std::vector<std::string>{s.domain + "-api"});
      role = "batch", lo = 1, hi = 2;
      EXPECT_TRUE(s.databases.empty());
      EXPECT_EQ(s.queues.size(), s.component == "worker" ? 1u : 0u);
    }
    EXPECT_GE(s.hosts.size(), lo);
    EXPECT_LE(s.hosts.size(), hi);
    // A set drops repeats, so equal sizes mean that no host was picked twice.
    EXPECT_EQ(std::set<std::string>(s.hosts.begin(), s.hosts.end()).size(), s.hosts.size());
    for (const std::string& h : s.hosts) EXPECT_EQ(findHost(e, h).role, role);
    EXPECT_EQ(s.callRates.size(), s.depends.size());
    EXPECT_EQ(s.queueRates.size(), s.queues.size());
    for (const auto* rs : {&s.callRates, &s.queueRates}) {
      for (double r : *rs) {
        EXPECT_GE(r, 0.1);
        // Tenths have no exact binary form, so the check for one decimal allows a tiny error.
        EXPECT_NEAR(r * 10, std::round(r * 10), 1e-9);
      }
    }
  }
  // Only the unscaled frontend gets web hosts, of which it would have at least six; its copy stays
  // within the app limit of five.
  EXPECT_EQ(findService(e, "frontend-2-api").hosts.size() <= 5, true);
  EXPECT_EQ(findHost(e, findService(e, "frontend-2-api").hosts[0]).role, "app");
}

TEST(Estate, DisksAndIncident) {
  Estate e = New(3, 3);
  size_t crit = 0;
  for (size_t i = 0; i < e.disks.size(); i++) {
    const disk& d = e.disks[i];
    // Boot disks sit at even positions and never get a fault; the data disk follows at the odd
    // one.
    if (i % 2 == 0) {
      EXPECT_TRUE(d.id.ends_with("/nvme0n1"));
      EXPECT_EQ(d.status, "ok");
      EXPECT_GE(d.usedPct, 20);
      EXPECT_LT(d.usedPct, 60);
      continue;
    }
    // Two disks per host in host order, so disks 6 and 7 both belong to host 3.
    const host& h = e.hosts[i / 2];
    if (d.status == "crit") {
      crit++;
      EXPECT_EQ(d.usedPct, 97);
      EXPECT_EQ(h.status, "warn");
      EXPECT_EQ(h.note, "data disk almost full");
    } else {
      EXPECT_EQ(h.status, "ok");
      // Holds in both directions: usage that comes from the hash stays below 85, so 91 can appear
      // only on a "warn" disk.
      EXPECT_EQ(d.usedPct == 91, d.status == "warn");
    }
  }
  // Without at least one critical disk the branch above would pass without checking anything.
  EXPECT_GT(crit, 0u);

  const service& p = findService(e, "payments-api");
  EXPECT_TRUE(p.incident);
  EXPECT_EQ(p.status, "crit");
  EXPECT_EQ(p.note, "p95 latency above 1 s");
  // Worker and cron depend on their own domain's api whatever the seed, so these two are sure to
  // be affected.
  for (const char* id : {"payments-worker", "payments-cron"}) {
    EXPECT_EQ(findService(e, id).status, "warn");
    EXPECT_EQ(findService(e, id).note, "upstream payments-api degraded");
  }
  EXPECT_TRUE(findService(e, "promotions-api").surge);
}

TEST(Estate, Events) {
  Estate e = New(3, 3);
  ASSERT_FALSE(e.events.empty());
  EXPECT_TRUE(std::ranges::is_sorted(e.events, {}, &event::at));
  std::map<std::string, std::vector<const event*>> byDisk;
  for (const event& ev : e.events) {
    EXPECT_GE(ev.at, lastDay);
    EXPECT_LT(ev.at, recordingEnd);
    EXPECT_EQ(ev.at % kMinute, 0);
    // The events are already in time order, so each disk's list is too, and evs[0] below is the
    // earlier one.
    if (ev.kind == "disk") byDisk[ev.subject].push_back(&ev);
    if (ev.typ == "deploy") {
      EXPECT_FALSE(ev.version.empty());
    } else {
      EXPECT_TRUE(ev.version.empty());
    }
  }
  for (const disk& d : e.disks) {
    // For a disk without events the lookup adds an empty list, which is what an "ok" disk must
    // have.
    const auto& evs = byDisk[d.id];
    if (d.status == "ok") {
      EXPECT_TRUE(evs.empty());
    } else if (d.status == "warn") {
      ASSERT_EQ(evs.size(), 1u);
      EXPECT_EQ(evs[0]->message, "90% full");
    } else {
      ASSERT_EQ(evs.size(), 2u);
      EXPECT_EQ(evs[0]->message, "90% full");
      EXPECT_EQ(evs[1]->severity, "critical");
      EXPECT_EQ(evs[1]->message, "97% full");
      // Works out the time of the second alert again from the first: half of the time left, cut to
      // the minute.
      const int64_t half = evs[0]->at + (recordingEnd - evs[0]->at) / 2;
      EXPECT_EQ(evs[1]->at, half - half % kMinute);
    }
  }
  const auto rollback = std::ranges::find(e.events, "rolled back to 3.7.2", &event::message);
  ASSERT_NE(rollback, e.events.end());
  EXPECT_EQ(rollback->at, incidentEnd - 25 * kMinute);
  EXPECT_EQ(rollback->version, "3.7.2");
}

TEST(Estate, Reproducible) {
  Estate a = New(1, 1), b = New(1, 1), c = New(2, 1);
  EXPECT_TRUE(sameEstate(a, b));
  EXPECT_FALSE(sameEstate(a, c));
}

TEST(Estate, Helpers) {
  // FNV-1a of "a" is 0xe40c292c.
  EXPECT_EQ(spread("a", 0, 1000), static_cast<int>(0xe40c292cu % 1000));
  EXPECT_EQ(spread("", 5, 10), static_cast<int>(5 + 2166136261u % 5));
  const int64_t midnight = recordingEnd;
  // recordingEnd is a midnight in UTC, so the hours added are the time of day. The curve is
  // checked at its low point, halfway up and at its peak.
  EXPECT_NEAR(activity(midnight + 4 * kHour, 0), 0, 1e-12);
  EXPECT_NEAR(activity(midnight + 10 * kHour, 0), 0.5, 1e-12);
  EXPECT_NEAR(activity(midnight + 15 * kHour, 1), 1, 1e-12);
  // 21:00 UTC at offset -5 is 16:00 local time, the peak.
  EXPECT_NEAR(activity(midnight + 21 * kHour + 59 * kSecond, -5), 1, 1e-12);  // seconds ignored
  EXPECT_NEAR(activity(midnight + 30 * kMinute, 0), 0.5 - 0.5 * std::cos(2 * M_PI * (0.5 - 4) / 24), 1e-12);

  base::PCG g(1, 2);
  const std::vector<int> items = {10, 20, 30, 40, 50};
  std::vector<int> got = sample(g, items, 3);
  EXPECT_EQ(got.size(), 3u);
  // Sorted output shows that list order is kept, since the items themselves ascend.
  EXPECT_TRUE(std::ranges::is_sorted(got));
  base::PCG h(1, 2);
  // One permutation of five is the only draw h makes. That k ends in the same state shows that
  // sample draws just this, even when asked for more items than there are.
  h.Perm(5);
  base::PCG k(1, 2);
  EXPECT_EQ(sample(k, items, 9), items);  // the whole list, after the same draws
  EXPECT_EQ(k, h);
}

}  // namespace
}  // namespace vantrel::demo
