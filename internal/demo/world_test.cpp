/*
 * Checks the change set that World builds, mostly against one large instance made with seed 1 and
 * scale 5. The fixture builds it once and the tests only read it, looking up entities by ref and
 * edges by their origin. Exact counts and names pin down what the generator produces for that seed
 * and scale, so a deliberate change to the estate needs new numbers here. A last test on a small
 * estate checks that the conversion leaves the random generators alone.
 */
#include "internal/demo/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "internal/demo/estate.h"

namespace vantrel::demo {
namespace {

// Compares field by field, with the attributes going through model::attrsEqual.
bool eventEqual(const model::Event& a, const model::Event& b) {
  return a.ID == b.ID && a.Entity == b.Entity && a.At == b.At && a.Severity == b.Severity && a.Kind == b.Kind &&
         a.Message == b.Message && a.Source == b.Source && model::attrsEqual(a.Fields, b.Fields);
}

// Order counts: two sets with the same entities in a different sequence are not equal. This makes
// the reproducibility test cover the order of generation too.
bool sameChangeSet(const model::ChangeSet& a, const model::ChangeSet& b) {
  return a.Removes == b.Removes && a.RemoveEdges == b.RemoveEdges &&
         std::ranges::equal(a.Upserts, b.Upserts, model::entityEqual) &&
         std::ranges::equal(a.Edges, b.Edges, model::edgeEqual) && std::ranges::equal(a.Events, b.Events, eventEqual);
}

class DemoWorld : public ::testing::Test {
 protected:
  // Built once for the suite, as a set of this size is costly to make again for each test. Tests
  // must not modify it, or they would depend on the order they run in.
  static void SetUpTestSuite() { world_ = new model::ChangeSet(World(1, 5)); }
  static void TearDownTestSuite() { delete world_; }

  static const model::Entity& entity(std::string_view ref) {
    auto it = std::ranges::find(world_->Upserts, ref, [](const model::Entity& e) { return e.Ref.view(); });
    EXPECT_NE(it, world_->Upserts.end()) << ref;
    return *it;
  }
  // The pointers lead into world_ and stay valid as long as its edge list is not changed.
  static std::vector<const model::Edge*> edgesFrom(std::string_view ref) {
    std::vector<const model::Edge*> out;
    for (const model::Edge& e : world_->Edges) {
      if (e.From == ref) out.push_back(&e);
    }
    return out;
  }

  static inline model::ChangeSet* world_ = nullptr;
};

TEST_F(DemoWorld, CountsAndReproducible) {
  const model::ChangeSet& w = *world_;
  EXPECT_TRUE(w.Removes.empty());
  EXPECT_TRUE(w.RemoveEdges.empty());
  // The total is the sum of the kinds below: 3 + 8 + 2000 + 4000 + 300 + 1500 + 200 + 600 + 1000.
  ASSERT_EQ(w.Upserts.size(), 9611u);
  std::map<std::string, size_t> kinds;
  for (const model::Entity& e : w.Upserts) {
    kinds[e.Kind.str()]++;
    EXPECT_EQ(e.Source, "demo");
    EXPECT_EQ(e.Seen.time_since_epoch().count(), recordingEnd);
    EXPECT_TRUE(e.Validate().ok()) << e.Ref.str();
  }
  const std::map<std::string, size_t> want = {{"cluster", 3},      {"team", 8},     {"host", 2000},
                                              {"disk", 4000},      {"database", 300}, {"table", 1500},
                                              {"queue", 200},      {"service", 600}, {"container", 1000}};
  // Comparing whole maps also catches a kind that is not expected at all.
  EXPECT_EQ(kinds, want);
  // A loose lower bound. Hosts, disks, databases, tables, queues, containers and team ownership
  // alone give 10600 edges, before any edge that starts at a service.
  EXPECT_GT(w.Edges.size(), 10000u);
  for (const model::Edge& e : w.Edges) {
    EXPECT_EQ(e.Weight, 1);
    EXPECT_EQ(e.Source, "demo");
    if (e.Rel == model::kTalksTo) {
      // A target without a matching rate would get 0 from the builder, so this also shows that the
      // rate lists are long enough.
      EXPECT_GE(e.Traffic.Rate, 0.1);
      EXPECT_NE(e.Traffic.Unit, model::TrafficUnit::None);
    } else {
      EXPECT_FALSE(e.Traffic.Known());
    }
  }
  EXPECT_TRUE(sameChangeSet(w, World(1, 5)));
  // A different seed must give a different set; otherwise the check above would pass even if the
  // seed were ignored.
  EXPECT_FALSE(sameChangeSet(w, World(2, 5)));
}

TEST_F(DemoWorld, Entities) {
  // The slash in the disk id is escaped in the ref, while the name is only the part after it.
  const model::Entity& boot = entity("demo/disk/ams1-web-001%2Fnvme0n1");
  EXPECT_EQ(boot.Name, "nvme0n1");
  EXPECT_EQ(boot.Attrs.at("size_bytes").Num(), 480000000000.0);
  EXPECT_EQ(boot.Attrs.at("size_bytes").UnitName(), "bytes");
  EXPECT_EQ(boot.Attrs.at("used_bytes").UnitName(), "bytes");
  const double used = boot.Attrs.at("used_bytes").Num();
  // Used space is cut to whole gigabytes before it is turned into bytes, so no remainder is left.
  EXPECT_EQ(std::fmod(used, 1e9), 0);
  // At least 20 percent of 480 GB, which is 96e9 bytes.
  EXPECT_GE(used, 480 * 0.2 * 1e9);
  auto bootEdges = edgesFrom(boot.Ref.view());
  ASSERT_EQ(bootEdges.size(), 1u);
  EXPECT_EQ(bootEdges[0]->To, "demo/host/ams1-web-001");
  EXPECT_EQ(bootEdges[0]->Rel, model::kMemberOf);

  const model::Entity& host = entity("demo/host/ams1-web-001");
  EXPECT_EQ(host.Tags, (std::vector<std::string>{"web", "eu-west"}));
  EXPECT_EQ(host.Attrs.at("role").Str(), "web");
  EXPECT_EQ(host.Attrs.at("memory_gb").Num(), 4 * host.Attrs.at("cores").Num());
  EXPECT_EQ(entity("demo/cluster/sin1").Attrs.at("city").Str(), "Singapore");
  // Clusters are added without a status word, which maps to Unknown and not to OK.
  EXPECT_EQ(entity("demo/cluster/sin1").Status.Level, model::StatusLevel::Unknown);
  EXPECT_EQ(entity("demo/table/pg-01.users").Name, "users");  // pg-01 always has some tables
}

TEST_F(DemoWorld, ServicesAndFlows) {
  const auto config = edgesFrom("demo/service/config-api");
  size_t toService = 0, toQueue = 0;
  for (const model::Edge* e : config) {
    // Edges for hosts, databases and the like start at the service too; only flows matter here.
    if (e->Rel != model::kTalksTo) continue;
    if (e->To.Kind() == "service") toService++;
    if (e->To == "demo/queue/config.events") {
      toQueue++;
      EXPECT_EQ(e->Traffic.Unit, model::TrafficUnit::Messages);
    }
  }
  EXPECT_EQ(toService, 0u);
  EXPECT_EQ(toQueue, 1u);

  std::vector<const model::Edge*> cronFlows;
  for (const model::Edge* e : edgesFrom("demo/service/checkout-cron")) {
    if (e->Rel == model::kTalksTo) cronFlows.push_back(e);
  }
  // Counts flows to targets of either kind, so an unexpected queue would fail here as well.
  ASSERT_EQ(cronFlows.size(), 1u);
  EXPECT_EQ(cronFlows[0]->To, "demo/service/checkout-api");
  EXPECT_EQ(cronFlows[0]->Traffic.Unit, model::TrafficUnit::Requests);

  const model::Entity& p = entity("demo/service/payments-api");
  EXPECT_EQ(p.Status, (model::Status{model::StatusLevel::Crit, "p95 latency above 1 s"}));
  for (const char* id : {"demo/service/payments-worker", "demo/service/payments-cron"}) {
    EXPECT_EQ(entity(id).Status, (model::Status{model::StatusLevel::Warn, "upstream payments-api degraded"}));
  }
  size_t owns = 0;
  // The comparison adds 1 or 0, so edges of another relation would not count.
  for (const model::Edge* e : edgesFrom("demo/team/payments")) owns += e->Rel == model::kOwns;
  EXPECT_EQ(owns, 75u);  // five domains, three services each, at every one of five scales
}

TEST_F(DemoWorld, Events) {
  const auto& evs = world_->Events;
  ASSERT_FALSE(evs.empty());
  for (size_t j = 0; j < evs.size(); j++) {
    EXPECT_EQ(evs[j].ID, "demo-" + std::to_string(j));
    EXPECT_EQ(evs[j].Source, "demo");
    if (j > 0) {
      // Equal times are allowed; only going backwards is wrong.
      EXPECT_LE(evs[j - 1].At, evs[j].At);
    }
    if (evs[j].Kind == "deploy") {
      EXPECT_EQ(evs[j].Fields.size(), 1u);
      EXPECT_FALSE(evs[j].Fields.at("version").Str().empty());
    } else {
      EXPECT_TRUE(evs[j].Fields.empty());
    }
  }
  const auto opened = std::ranges::find(evs, "incident opened: checkout payments slow", &model::Event::Message);
  ASSERT_NE(opened, evs.end());
  EXPECT_EQ(opened->Severity, model::Severity::Error);
  EXPECT_EQ(opened->Entity, "demo/service/payments-api");
  // The event comes four minutes after the incident starts, not at its first moment.
  EXPECT_EQ(opened->At.time_since_epoch().count(), incidentStart + 4 * kMinute);
}

// A separate suite name is needed because GoogleTest does not let TEST and TEST_F share one.
TEST(DemoWorldSmall, ChangeSetDrawsNothing) {
  Estate e = New(4, 1);
  // Copies taken before the conversion. If ChangeSet drew a number, the metrics made afterwards
  // from the same estate would shift.
  const base::PCG r = e.r, past = e.past;
  EXPECT_TRUE(sameChangeSet(e.ChangeSet(), e.ChangeSet()));
  EXPECT_EQ(e.r, r);
  EXPECT_EQ(e.past, past);
}

}  // namespace
}  // namespace vantrel::demo
