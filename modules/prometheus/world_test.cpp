// The targets world: entities, edges and statuses from a targets answer.
#include "modules/prometheus/world.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace vantrel::prometheus {
namespace {

// Every target built here also carries an env label, which lets ShapeAndNames check that other
// labels become attributes while job does not. The defaults stand for a target with no error and a
// 15 second interval.
target tgt(std::string job, std::string instance, std::string health, std::string lastError = "",
           std::string interval = "15s") {
  target t;
  t.labels = {{"job", std::move(job)}, {"instance", std::move(instance)}, {"env", "prod"}};
  t.health = std::move(health);
  t.lastError = std::move(lastError);
  t.scrapeInterval = std::move(interval);
  t.scrapeUrl = "http://x/metrics";
  t.lastScrapeDuration = 0.25;
  return t;
}

// Targets of these two jobs become host entities. A job missing from the map, such as "api", gives
// service entities instead, unless a node name says otherwise.
const std::map<std::string, model::Kind> kDefaultKinds = {{"node", model::Kind("host")},
                                                           {"node-exporter", model::Kind("host")}};

// The module ID is fixed, so every ref the tests expect begins with "prom/".
world build(const std::vector<target>& ts, const nodeNames& names = {}) {
  return buildWorld(model::ModuleID("prom"), "prom.example:9090", kDefaultKinds, names, ts);
}

// Folds level and reason into one string, such as "warn 1 of 3 targets down", or the level alone
// when there is no reason. A missing entity reads as "absent", so a wrong ref fails with a
// readable difference instead of an exception from at().
std::string status(const world& w, const std::string& ref) {
  auto it = w.ents.find(model::EntityRef(ref));
  if (it == w.ents.end()) return "absent";
  const model::Status& s = it->second.Status;
  return s.Reason.empty() ? model::String(s.Level) : model::String(s.Level) + " " + s.Reason;
}

// The arguments read as a sentence (from, relation, to), while EdgeKey takes both ends first and
// the relation last.
bool hasEdge(const world& w, const std::string& from, const std::string& rel, const std::string& to) {
  return w.edges.contains(model::EdgeKey{model::EntityRef(from), model::EntityRef(to), model::Relation(rel)});
}

// With no targets the server's entity still exists and is the only one, which is why begin() can
// stand for it below.
TEST(World, EmptyServer) {
  world w = build({});
  ASSERT_EQ(w.ents.size(), 1u);
  EXPECT_EQ(status(w, "prom/service/server"), "ok");
  EXPECT_EQ(w.ents.begin()->second.Name, "prom.example:9090");
  EXPECT_EQ(w.ents.begin()->second.Attrs.at("url").Str(), "prom.example:9090");
  EXPECT_TRUE(w.edges.empty());
}

// Each case lists only the refs it is about, and other entities that its targets produce go
// unchecked. The two host target cases hold the same pair in both orders, since the down target
// must decide the status wherever it comes.
TEST(World, StatusesOfTargetsJobsAndHosts) {
  struct tc {
    std::string name;
    std::vector<target> targets;
    std::vector<std::pair<std::string, std::string>> want;  // ref, status
  };
  // 300 one-byte characters pass the limit of 200, so the expected text is 200 of them with the
  // ellipsis added on top.
  const std::string longLine(300, 'e');
  const tc cases[] = {
      {"unknown and empty-error targets",
       {tgt("api", "a:1", "unknown"), tgt("api", "b:1", "down")},
       {{"prom/service/api%2Fa:1", "unknown not scraped yet"}, {"prom/service/api%2Fb:1", "down"}}},
      {"one of three down",
       {tgt("api", "a:1", "up"), tgt("api", "b:1", "down", "refused\nmore"), tgt("api", "c:1", "up")},
       {{"prom/prometheus%2Fjob/api", "warn 1 of 3 targets down"}, {"prom/service/api%2Fb:1", "down refused"}}},
      {"all three down",
       {tgt("api", "a:1", "down"), tgt("api", "b:1", "down"), tgt("api", "c:1", "down")},
       {{"prom/prometheus%2Fjob/api", "crit every target is down"}}},
      {"a host of services: one up",
       {tgt("api", "m:1", "down", "x"), tgt("db", "m:2", "up")},
       {{"prom/host/m", "ok"}}},
      {"a host of services: none up",
       {tgt("api", "m:1", "unknown"), tgt("db", "m:2", "down", "timeout\nstack"), tgt("web", "m:3", "down", "later")},
       {{"prom/host/m", "down no target on it answers: timeout"}}},
      {"a host of services: none scraped",
       {tgt("api", "m:1", "unknown")},
       {{"prom/host/m", "unknown not scraped yet"}}},
      {"a host of services: down without error",
       {tgt("api", "m:1", "down")},
       {{"prom/host/m", "down no target on it answers: down"}}},
      {"a long error is cut to 200 bytes",
       {tgt("api", "a:1", "down", longLine)},
       {{"prom/service/api%2Fa:1", "down " + std::string(200, 'e') + "…"}}},
      {"host targets: down first", {tgt("node", "h:9100", "down", "dead"), tgt("node-exporter", "h:9101", "up")},
       {{"prom/host/h", "down dead"}}},
      {"host targets: up first", {tgt("node-exporter", "h:9101", "up"), tgt("node", "h:9100", "down", "dead")},
       {{"prom/host/h", "down dead"}}},
  };
  for (const tc& c : cases) {
    world w = build(c.targets);
    for (const auto& [ref, st] : c.want) EXPECT_EQ(status(w, ref), st) << c.name << ": " << ref;
  }
}

// One reading that mixes named, IPv6, portless, hostless and jobless targets, so that their
// effects on each other show as well.
TEST(World, ShapeAndNames) {
  nodeNames names = {{{"edge", "10.0.0.5:9100"}, "web-1"}};
  std::vector<target> ts = {
      tgt("edge", "10.0.0.5:9100", "up", "", "1m"),
      tgt("api", "10.0.0.5:8080", "up", "", "15s"),
      tgt("api", "[2001:db8::1]:8080", "up", "", "soon"),
      tgt("api", "bare-host", "up"),
      tgt("api", ":9000", "up"),
      tgt("node", ":9100", "up"),
      tgt("", "x:1", "up"),
  };
  world w = build(ts, names);
  // The longest interval wins, here 1m over 15s. "soon" is no duration and must neither fail the
  // build nor disturb the result.
  EXPECT_EQ(w.interval, base::Minute);
  EXPECT_EQ(status(w, "prom/host/web-1"), "ok") << "a target with a node name becomes that host";
  EXPECT_TRUE(hasEdge(w, "prom/service/api%2F10.0.0.5:8080", "runs_on", "prom/host/web-1"));
  EXPECT_TRUE(hasEdge(w, "prom/host/web-1", "member_of", "prom/prometheus%2Fjob/edge"));
  // The brackets stay in the service's ref, which keeps the instance as given, but go from the
  // host's ref.
  EXPECT_TRUE(hasEdge(w, "prom/service/api%2F[2001:db8::1]:8080", "runs_on", "prom/host/2001:db8::1"));
  EXPECT_TRUE(hasEdge(w, "prom/service/api%2Fbare-host", "runs_on", "prom/host/bare-host"));
  EXPECT_TRUE(hasEdge(w, "prom/prometheus%2Fjob/api", "member_of", "prom/service/server"));
  // An empty host keeps the service entity without a host; a host target
  // with an empty host has no entity at all.
  EXPECT_EQ(status(w, "prom/service/api%2F:9000"), "ok");
  EXPECT_TRUE(hasEdge(w, "prom/service/api%2F:9000", "member_of", "prom/prometheus%2Fjob/api"));
  // An empty ref at either end would mean that a target without a host or a job still got an edge
  // for it.
  for (const auto& [k, e] : w.edges) EXPECT_FALSE(e.To.empty() || e.From.empty()) << k.String();
  for (const auto& [r, e] : w.ents) EXPECT_FALSE(r.empty());
  EXPECT_FALSE(w.ents.contains(model::EntityRef("prom/prometheus%2Fjob/")));
  EXPECT_EQ(w.ents.at(model::EntityRef("prom/prometheus%2Fjob/api")).Attrs.at("targets").Num(), 4);

  const model::Entity& api = w.ents.at(model::EntityRef("prom/service/api%2F10.0.0.5:8080"));
  EXPECT_EQ(api.Attrs.at("label.env").Str(), "prod");
  EXPECT_EQ(api.Attrs.at("scrape_duration").UnitName(), "seconds");
  EXPECT_EQ(api.Attrs.at("scrape_interval").Str(), "15s");
  // The target's error is empty, and the attribute is then left out rather than set to an empty
  // text.
  EXPECT_FALSE(api.Attrs.contains("last_error"));
  EXPECT_FALSE(api.Attrs.contains("label.job"));
}

// "[::1]" is the case to watch: it holds colons but no port, so it must fall through to trimming
// and not be split at its last colon. ":80" gives an empty host.
TEST(World, HostOf) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.1:9100", "10.0.0.1"}, {"[::1]:9090", "::1"}, {"[::1]", "::1"}, {"box", "box"}, {":80", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hostOf(in), want) << in;
}

// Empty texts are dropped before joining, so neither a leading nor a doubled separator appears.
TEST(World, Notes) { EXPECT_EQ(notes({"", "a", "", "b"}), "a; b"); }

}  // namespace
}  // namespace vantrel::prometheus
