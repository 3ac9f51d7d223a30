// The lookup's eight tools over worlds made through the store, the real file
// module answering series and events, and small modules that fail, answer
// not-offered or block.
#include "internal/nl/lookup/lookup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "base/yaml.h"
#include "internal/lens/flow/flow.h"
#include "internal/search/index.h"
#include "modules/file/module.h"
#include "sdk/data/series.h"
#include "sdk/model/groups.h"
#include "sdk/model/store.h"

namespace vantrel::lookup {
namespace {

using namespace std::chrono_literals;
using L = model::StatusLevel;

const int64_t kNow = 1'800'000'000;
const Time now{std::chrono::seconds(kNow)};
const model::TimePoint nowTP{std::chrono::seconds(kNow)};

model::Entity ent(std::string ref, L level = L::OK, std::string name = "") {
  model::Entity e;
  e.Ref = model::EntityRef(ref);
  e.Kind = e.Ref.Kind();
  e.Name = name.empty() ? e.Ref.Native() : name;
  e.Source = e.Ref.Module();
  e.Status.Level = level;
  return e;
}

model::Edge edge(std::string from, std::string to, std::string rel = "calls", std::string source = "", double rate = 0,
                 model::TrafficUnit unit = model::TrafficUnit::None) {
  model::Edge e{.From = model::EntityRef(from), .To = model::EntityRef(to), .Rel = model::Relation(rel)};
  e.Source = model::ModuleID(source.empty() ? e.From.Module().str() : source);
  e.Traffic = {rate, unit};
  return e;
}

model::SnapshotPtr worldOf(model::ChangeSet cs, std::shared_ptr<const model::Gazetteer> g = nullptr) {
  model::StoreOptions o;
  o.Places = std::move(g);
  model::Store store(std::move(o));
  auto [snap, err] = store.Apply(std::move(cs));
  EXPECT_FALSE(err) << err.Text();
  return snap;
}

std::shared_ptr<Lookup> lookupOf(model::SnapshotPtr w) {
  auto l = std::make_shared<Lookup>();
  l->world = std::move(w);
  l->now = now;
  l->win = {nowTP - 1h, nowTP};
  return l;
}

toolMetric tm(std::string inst, std::string name, std::vector<model::Kind> kinds = {}, bool joined = false) {
  toolMetric t{std::move(inst), {}};
  t.metric.Name = std::move(name);
  t.metric.Unit = model::Unit("percent");
  t.metric.Kinds = std::move(kinds);
  t.metric.Joined = joined;
  return t;
}

// A call through the toolbox, with its checks: the text and whether it failed.
std::pair<std::string, bool> call(const std::shared_ptr<const Lookup>& l, std::string tool, command::Args args = {}) {
  auto box = nl::NewToolbox(queryTools(l));
  EXPECT_TRUE(box);
  std::string json = "{";
  for (const auto& [k, v] : args) json += (json.size() > 1 ? "," : "") + base::Sprintf("%q:%q", k, v);
  json += "}";
  nl::ToolResult r = box->Call(base::Background(), nl::ToolCall{"1", tool, json});
  return {r.Text, r.IsError};
}

// ---- the real file module over files the test writes ----

struct fileModule {
  std::string dir;
  std::shared_ptr<file::Module> mod = std::make_shared<file::Module>();
  modhost::Instance inst;

  fileModule(std::string name, const std::string& csv, std::string_view mapping) {
    char tmpl[] = "/tmp/vt-lookup-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::ofstream(dir + "/data.csv") << csv;
    module::Config cfg;
    cfg.Name = model::ModuleID(name);
    auto node = yaml::Parse(base::Sprintf("{files: [{path: %q, %s}]}", dir + "/data.csv", mapping));
    EXPECT_TRUE(node) << node.error().Text();
    cfg.Options = *node;
    base::Error err = mod->Configure(base::Background(), cfg);
    EXPECT_FALSE(err) << err.Text();
    (void)mod->Rescan();  // reads the files and keeps their events
    inst = modhost::Instance{model::ModuleID(name), "file", mod, {}};
  }
  ~fileModule() { std::filesystem::remove_all(dir); }
};

constexpr std::string_view kCPU = "series: {kind: host, id: host, time: ts, metrics: {cpu: {field: cpu, unit: percent}}}";
constexpr std::string_view kEvents =
    "events: {kind: host, id: host, time: ts, severity: sev, type: type, message: msg}";

// A module that answers every query with one fixed failure, or blocks
// until its context ends.
struct oddModule : module::Module, module::SeriesQuerier, module::EventQuerier {
  base::Error fails;
  bool blocks = false;
  base::Error Configure(const base::Context&, const module::Config&) override { return {}; }
  data::Health Health() override { return {}; }
  module::Info Info() const override { return {"odd", "1", ""}; }
  base::Error Run(const base::Context&, module::Sink&) override { return {}; }
  std::vector<module::Metric> Metrics() override { return {}; }
  base::Error answer(const base::Context& ctx) {
    if (blocks) {
      while (!ctx.Done()) std::this_thread::sleep_for(1ms);
      return ctx.Err();
    }
    return fails;
  }
  base::Result<std::vector<data::Series>> QuerySeries(const base::Context& ctx, const data::SeriesQuery&) override {
    return base::Fail(answer(ctx));
  }
  base::Result<std::vector<model::Event>> QueryEvents(const base::Context& ctx, const module::EventQuery&) override {
    return base::Fail(answer(ctx));
  }
};

// ---- checks, windows, schemas and answerers ----

TEST(Lookup, ChecksRefuseBeforeAnyToolRuns) {
  auto l = lookupOf(worldOf({.Upserts = {ent("f/host/a")}}));
  struct tc {
    std::string tool;
    command::Args args;
    std::string want;  // empty: accepted
  } cases[] = {
      {"list_flows", {{"ref", "f/host/a"}, {"top", "0"}}, "top \"0\": want a whole number from 1 to 30"},
      {"list_flows", {{"ref", "f/host/a"}, {"top", "31"}}, "top \"31\": want a whole number from 1 to 30"},
      {"list_flows", {{"ref", "f/host/a"}, {"top", "ten"}}, "top \"ten\": want a whole number from 1 to 30"},
      {"list_flows", {{"ref", "f/host/a"}, {"top", "1"}}, ""},
      {"list_flows", {{"ref", "f/host/a"}, {"top", "30"}}, ""},
      {"describe_entity", {{"ref", "x"}}, "ref \"x\": not in the world"},
      {"query_events", {{"span", "0s"}}, "span \"0s\": not a span such as 15m, 6h or 7d"},
      {"list_changes", {{"since", "soon"}}, "since \"soon\": not a span such as 15m, 6h or 7d"},
      {"query_events", {{"severity", "loud"}}, "severity \"loud\" is not one of debug, info, warn, error, critical"},
      {"list_metrics", {{"kind", "host"}}, "no kind \"host\""},
      {"query_series", {{"metric", "cpu"}}, "no metric \"cpu\""},
      {"describe_entity", {}, "describe_entity needs ref="},
      {"list_places", {{"where", "x"}}, "command \"list_places\" has no argument \"where\""},
  };
  for (const tc& c : cases) {
    auto [text, failed] = call(l, c.tool, c.args);
    if (c.want.empty()) {
      EXPECT_FALSE(failed) << c.tool << ": " << text;
    } else {
      EXPECT_TRUE(failed) << c.tool;
      EXPECT_EQ(text, c.want);
    }
  }
  // Without a world every ref is refused.
  auto none = lookupOf(nullptr);
  EXPECT_EQ(call(none, "describe_entity", {{"ref", "f/host/a"}}).first, "ref \"f/host/a\": not in the world");
  EXPECT_EQ(call(none, "search_entities", {{"text", "a"}}).first, "no world to search");
  EXPECT_EQ(call(none, "list_metrics").first, "no metrics");
  EXPECT_EQ(call(none, "list_places").first, "no entity has a place\n");
}

TEST(Lookup, ASpanEndsAtNowEvenOnAPastWindow) {
  auto l = lookupOf(nullptr);
  l->win = {nowTP - 30h, nowTP - 24h};
  data::TimeWindow shown = l->window({});
  EXPECT_EQ(shown.From, nowTP - 30h);
  EXPECT_EQ(shown.To, nowTP - 24h);
  data::TimeWindow back = l->window({{"span", "1h"}});
  EXPECT_EQ(back.From, nowTP - 1h);
  EXPECT_EQ(back.To, nowTP);
  EXPECT_EQ(l->window({{"span", "bad"}}).To, nowTP - 24h);
}

TEST(Lookup, ManyKindsLeaveTheEnumForASentence) {
  auto l = lookupOf(nullptr);
  for (int i = 0; i < 51; i++) l->metrics.push_back(tm("f", "m", {model::Kind(base::Sprintf("kind%02d", i))}));
  auto tools = queryTools(l);
  std::string schema = nl::Schema(tools[1].Params);
  EXPECT_EQ(schema.find("\"enum\""), std::string::npos) << schema;
  EXPECT_NE(schema.find("only metrics of this kind of entity (one of 51; find them with the search tools)"),
            std::string::npos)
      << schema;
  l->metrics.resize(3);
  schema = nl::Schema(queryTools(l)[1].Params);
  EXPECT_NE(schema.find(R"("enum":["kind00","kind01","kind02"])"), std::string::npos) << schema;
}

TEST(Lookup, AnswerersPreferTheOwnInstance) {
  std::vector<toolMetric> ms{tm("b", "ping", {model::Kind("host")}, true), tm("a", "ping"), tm("a", "cpu"),
                             tm("c", "cpu", {model::Kind("host")}, true), tm("c", "disk", {model::Kind("host")}, true),
                             tm("d", "any", {}, true)};
  const toolMetric* got = answerer(ms, "a/host/x", "ping");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->instance, "a") << "the own one, though the joined one comes first";
  got = answerer(ms, "e/host/x", "ping");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->instance, "b");
  EXPECT_EQ(answerer(ms, "e/service/x", "ping"), nullptr);
  EXPECT_EQ(answerer(ms, "e/host/x", "any"), nullptr) << "a joined metric naming no kinds stays at home";
  EXPECT_NE(answerer(ms, "d/disk/x", "any"), nullptr);
  EXPECT_EQ(answerer(ms, "not a ref", "ping"), nullptr);
  std::vector<std::string> names;
  for (const toolMetric* m : metricsFor(ms, "a/host/x")) names.push_back(m->instance + ":" + m->metric.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a:ping", "a:cpu", "c:disk"}));
}

// ---- entities and metrics ----

TEST(Lookup, SearchListAndDescribe) {
  model::Entity web = ent("f/host/web-1", L::Crit);
  web.Status.Reason = "disk full";
  web.Tags = {"prod", "eu"};
  web.Attrs["team"] = model::String("storefront");
  web.Attrs["cores"] = model::Number(16);
  model::ChangeSet cs{.Upserts = {web, ent("f/host/db-1")}};
  for (int i = 0; i < 15; i++) {
    cs.Upserts.push_back(ent(base::Sprintf("f/service/out%02d", i)));
    cs.Edges.push_back(edge("f/host/web-1", base::Sprintf("f/service/out%02d", i), "serves"));
  }
  for (int i = 0; i < 10; i++) {
    cs.Upserts.push_back(ent(base::Sprintf("f/service/in%02d", i)));
    cs.Edges.push_back(edge(base::Sprintf("f/service/in%02d", i), "f/host/web-1", "depends_on"));
  }
  auto l = lookupOf(worldOf(cs));
  l->metrics = {tm("f", "cpu", {model::Kind("host")}), tm("f", "up"), tm("g", "cpu", {model::Kind("host")}, true)};
  l->metrics[1].metric.Unit = model::Unit("count");
  l->metrics[1].metric.Description = "reachable";

  std::string d = call(l, "describe_entity", {{"ref", "f/host/web-1"}}).first;
  std::vector<std::string> lines;
  for (size_t at = 0; at < d.size();) {
    size_t nl = d.find('\n', at);
    lines.push_back(d.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 2u + 1 + 2 + 20 + 1 + 1) << d;
  EXPECT_EQ(lines[0], "f/host/web-1 host web-1 crit: disk full");
  EXPECT_EQ(lines[1], "source f");
  EXPECT_EQ(lines[2], "tags: prod, eu");
  EXPECT_EQ(lines[3], "cores: 16");
  EXPECT_EQ(lines[4], "team: storefront");
  int out = 0, in = 0;
  for (size_t i = 5; i < 25; i++) (lines[i].ends_with(" it") ? in : out)++;
  EXPECT_EQ(out, 15);
  EXPECT_EQ(in, 5);
  EXPECT_EQ(lines[20], "f/service/in00 depends_on it");
  EXPECT_EQ(lines[25], "(5 more relations)");
  EXPECT_EQ(lines[26], "metrics: cpu, up");
  EXPECT_EQ(call(l, "describe_entity", {{"ref", "f/host/db-1"}}).first,
            "f/host/db-1 host db-1 ok\nsource f\nmetrics: cpu, up\n");

  EXPECT_EQ(call(l, "list_metrics").first,
            "cpu (%) for host\nup (count) for any kind: reachable\ncpu (%) for host\n");
  EXPECT_EQ(call(l, "list_metrics", {{"kind", "host"}}).first, "cpu (%) for host\ncpu (%) for host\n");
  EXPECT_EQ(unitName("bytes_per_second"), "B/s");
  EXPECT_EQ(unitName("celsius"), "°C");
  EXPECT_EQ(unitName("no_such_unit"), "count");

  auto index = std::make_shared<search::Index>();
  index->Apply(l->world);
  l->index = index;
  EXPECT_EQ(call(l, "search_entities", {{"text", "web-1"}}).first, "f/host/web-1 host web-1 crit: disk full\n");
  EXPECT_EQ(call(l, "search_entities", {{"text", "zzzz"}}).first, "nothing found");
  // An index a generation ahead: what the lookup's world lacks is skipped.
  auto other = std::make_shared<search::Index>();
  other->Apply(worldOf({.Upserts = {ent("f/host/elsewhere")}}));
  l->index = other;
  EXPECT_EQ(call(l, "search_entities", {{"text", "elsewhere"}}).first, "nothing found");
}

// ---- series and events ----

struct seriesWorld {
  std::unique_ptr<fileModule> fm;
  std::shared_ptr<Lookup> l;

  explicit seriesWorld(int hosts) {
    std::string csv = "ts,host,cpu\n";
    model::ChangeSet cs;
    for (int h = 0; h < hosts; h++) {
      std::string name = base::Sprintf("h%02d", h);
      cs.Upserts.push_back(ent("f/host/" + name, h % 3 == 0 ? L::Warn : L::OK));
      for (int i = 0; i < 6; i++) csv += base::Sprintf("%d,%s,%d\n", kNow - 3000 + i * 300, name, h + i);
    }
    fm = std::make_unique<fileModule>("f", csv, kCPU);
    l = lookupOf(worldOf(cs));
    l->mods = {fm->inst};
    for (auto& m : fm->mod->Metrics()) l->metrics.push_back(toolMetric{"f", m});
  }
};

TEST(Lookup, QuerySeriesListsTheFirstTwentyOrRanksThemAll) {
  seriesWorld w(25);
  std::string got = call(w.l, "query_series", {{"metric", "cpu"}}).first;
  EXPECT_TRUE(got.starts_with("cpu over 1h to 2027-01-15T08:00:00Z\n")) << got;
  EXPECT_TRUE(got.ends_with("(5 more entities matched)\n")) << got;
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 22) << got;
  // Worst first: the warn hosts are chosen before the ok ones.
  EXPECT_NE(got.find("f/host/h24: min 24%, mean 26.5%, max 29%, last 29% (6 samples)\n"), std::string::npos) << got;

  got = call(w.l, "query_series", {{"metric", "cpu"}, {"rank", "mean"}, {"top", "30"}, {"filter", "kind:host"}}).first;
  EXPECT_NE(got.find("cpu over 1h to 2027-01-15T08:00:00Z; ranked 25 entities by mean, top 25:\nf/host/h24: "),
            std::string::npos)
      << got;
  EXPECT_EQ(got.find("more entities matched"), std::string::npos);
  EXPECT_TRUE(got.ends_with("Grid shows this ranking after: show_metric {\"metric\":\"cpu\"}, set_filter "
                            "{\"text\":\"kind:host\"}\n"))
      << got;

  got = call(w.l, "query_series", {{"metric", "cpu"}, {"ref", "f/host/h03"}, {"span", "90m"}}).first;
  EXPECT_EQ(got, "cpu over 1h30m to 2027-01-15T08:00:00Z\nf/host/h03: min 3%, mean 5.5%, max 8%, last 8% (6 samples)\n");
  EXPECT_EQ(call(w.l, "query_series", {{"metric", "cpu"}, {"filter", "kind:disk"}}).first, "no entity matches");
}

TEST(Lookup, RankingPutsNaNLastAndDropsRowsWithoutSamples) {
  auto row = [](std::string ref, double v, int64_t n = 3) {
    return seriesRow{model::EntityRef("f/host/" + ref), model::Unit("count"), v, v, v, v, n};
  };
  std::string out;
  writeRanked(out, {row("a", 1), row("b", std::nan("")), row("c", 5), row("d", 0, 0), row("e", 5)}, "max", 10);
  EXPECT_EQ(out,
            "; ranked 4 entities by max, top 4:\nf/host/c: min 5, mean 5, max 5, last 5 (3 samples)\n"
            "f/host/e: min 5, mean 5, max 5, last 5 (3 samples)\nf/host/a: min 1, mean 1, max 1, last 1 (3 samples)\n" +
                row("b", std::nan("")).line() + "\n");
  out.clear();
  writeRanked(out, {row("d", 0, 0)}, "last", 10);
  EXPECT_EQ(out, "; ranked 0 entities by last, top 0:\n");
  data::Series s{{model::EntityRef("f/host/a"), "cpu"}, model::Unit(), {{1, 2}, {2, std::nan("")}, {3, 4}}};
  seriesRow r = summarise(s, model::Unit("percent"));
  EXPECT_TRUE(std::isnan(r.lo) && std::isnan(r.hi));
  EXPECT_EQ(r.last, 4);
  EXPECT_EQ(r.samples, 3);
}

TEST(Lookup, QueryEventsTakesTheNewestOfEveryModule) {
  std::vector<std::unique_ptr<fileModule>> mods;
  auto l = lookupOf(worldOf({.Upserts = {ent("a/host/x")}}));
  for (int m = 0; m < 3; m++) {
    std::string csv = "ts,host,sev,type,msg\n";
    for (int i = 0; i < 20; i++)
      csv += base::Sprintf("%d,%s,warn,tick,m%d e%02d\n", kNow - 3000 + i * 60 + m, i == 19 && m == 2 ? "" : "x", m, i);
    mods.push_back(std::make_unique<fileModule>(std::string(1, char('a' + m)), csv, kEvents));
    l->mods.push_back(mods.back()->inst);
  }
  std::string got = call(l, "query_events").first;
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 20) << got;
  EXPECT_TRUE(got.starts_with("2027-01-15T07:29:02Z warn tick global: m2 e19\n"
                              "2027-01-15T07:29:01Z warn tick b/host/x: m1 e19\n"))
      << got;
  EXPECT_TRUE(got.ends_with("m2 e13\n2027-01-15T07:23:01Z warn tick b/host/x: m1 e13\n")) << got;
  EXPECT_EQ(got.find("m0 e13\n"), std::string::npos) << "the 20 newest of the 60";
  EXPECT_EQ(call(l, "query_events", {{"severity", "error"}}).first, "no events");
  EXPECT_EQ(call(l, "query_events", {{"span", "1m"}}).first, "no events");
}

TEST(Lookup, AFailingModuleEndsTheCallNotOfferedIsNothingABlockedOneMeetsTheDeadline) {
  seriesWorld w(2);
  auto odd = std::make_shared<oddModule>();
  w.l->mods.insert(w.l->mods.begin(), modhost::Instance{model::ModuleID("prom"), "odd", odd, {}});
  w.l->metrics.push_back(tm("prom", "cpu", {model::Kind("host")}, true));
  w.l->metrics.push_back(tm("prom", "load"));
  w.l->deadline = 50 * base::Millisecond;
  model::Entity p = ent("prom/host/p1");

  odd->fails = base::New("query failed\nat https://admin:hunter2@prom:9090/api token=abc");
  auto [text, failed] = call(w.l, "query_events");
  EXPECT_TRUE(failed);
  EXPECT_EQ(text, "prom: " + modhost::Scrub(odd->fails.Text()));
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;

  odd->fails = module::NotOffered("events");
  EXPECT_EQ(call(w.l, "query_events").first, "no events");

  odd->fails = {};
  odd->blocks = true;
  auto start = std::chrono::steady_clock::now();
  std::tie(text, failed) = call(w.l, "query_events");
  EXPECT_TRUE(failed);
  EXPECT_EQ(text, "prom: context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The series of an entity the failing module answers for.
  auto pw = lookupOf(worldOf({.Upserts = {p}}));
  pw->mods = w.l->mods;
  pw->metrics = w.l->metrics;
  pw->deadline = w.l->deadline;
  odd->blocks = false;
  odd->fails = module::NotOffered("load");
  EXPECT_EQ(call(pw, "query_series", {{"metric", "load"}}).first, "load over 1h to 2027-01-15T08:00:00Z\n");
  odd->fails = base::New("boom");
  EXPECT_EQ(call(pw, "query_series", {{"metric", "load"}}).first, "prom: boom");
}

TEST(Lookup, SeriesOfEntitiesNotAskedForAreDropped) {
  struct chatty : oddModule {
    base::Result<std::vector<data::Series>> QuerySeries(const base::Context&, const data::SeriesQuery&) override {
      return std::vector<data::Series>{{{model::EntityRef("m/host/a"), "cpu"}, model::Unit("percent"), {{1, 1}}},
                                       {{model::EntityRef("m/host/zz"), "cpu"}, model::Unit("percent"), {{1, 1}}}};
    }
  };
  auto l = lookupOf(worldOf({.Upserts = {ent("m/host/a")}}));
  l->mods = {modhost::Instance{model::ModuleID("m"), "odd", std::make_shared<chatty>(), {}}};
  l->metrics = {tm("m", "cpu")};
  EXPECT_EQ(call(l, "query_series", {{"metric", "cpu"}}).first,
            "cpu over 1h to 2027-01-15T08:00:00Z\nm/host/a: min 1%, mean 1%, max 1%, last 1% (1 samples)\n");
}

// ---- changes and flows ----

TEST(Lookup, ListChanges) {
  auto l = lookupOf(worldOf({.Upserts = {ent("f/host/a")}}));
  EXPECT_EQ(call(l, "list_changes").first, "no changes at warn or above");
  for (int i = 0; i < 31; i++) {
    observe::Group g;
    g.ID = i + 1;
    g.Kind = model::Kind("host");
    g.Change = {observe::Op::Status, L::Crit};
    g.Refs = {model::EntityRef("f/host/a"), model::EntityRef("f/host/gone")};
    g.Names = {"a", "gone"};
    g.N = 7;
    g.Worst = L::Crit;
    g.First = g.Last = now - std::chrono::minutes(100 - i);
    g.Seen = i % 2 == 0;
    l->changes.push_back(g);
  }
  std::string got = *l->listChanges(base::Background(), {});  // longer than a tool result
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 31) << got;
  EXPECT_TRUE(got.ends_with("(1 earlier changes)\n")) << got;
  std::string text = l->changes.back().Text();
  EXPECT_TRUE(got.starts_with("2027-01-15T06:50:00Z " + text +
                              "; kind host, status to crit: f/host/a (a), f/host/gone (gone, no longer in the world) and 5 more\n"))
      << got;
  EXPECT_NE(got.find("2027-01-15T06:49:00Z " + l->changes[29].Text() + "; kind host, status to crit, unseen: "),
            std::string::npos)
      << got;
  EXPECT_EQ(call(l, "list_changes", {{"since", "1h"}}).first,
            "no changes at warn or above since 2027-01-15T07:00:00Z");
  l->changes.resize(1);
  l->changes[0].Change = {observe::Op::Event, L::Unknown, "oom"};
  got = *l->listChanges(base::Background(), {{"since", "2h"}});
  EXPECT_TRUE(got.ends_with("kind host, event oom: f/host/a (a), f/host/gone (gone, no longer in the world)\n")) << got;
}

TEST(Lookup, ListFlowsSumsSameAsEndsPerSourceAndCapsEachWay) {
  using U = model::TrafficUnit;
  model::ChangeSet cs{.Upserts = {ent("m/host/web", L::OK, "web"), ent("m/host/far"), ent("n/host/far"),
                                  ent("m/host/twin")}};
  cs.Edges = {edge("m/host/web", "m/host/twin", "same_as"),
              edge("m/host/far", "n/host/far", "same_as"),
              edge("m/host/web", "m/host/far", "calls", "m", 10, U::Requests),
              edge("m/host/twin", "n/host/far", "calls", "m", 5, U::Requests),
              edge("m/host/web", "n/host/far", "calls", "prom", 7, U::Requests),
              edge("m/host/web", "m/host/twin", "calls", "m", 99, U::Requests),
              edge("m/host/web", "m/host/far", "pings")};
  for (int i = 0; i < 12; i++) {
    std::string from = base::Sprintf("m/service/in%02d", i);
    cs.Upserts.push_back(ent(from));
    cs.Edges.push_back(edge(from, "m/host/web", "calls", "m", 100 - i, U::Messages));
  }
  auto l = lookupOf(worldOf(cs));
  std::string got = call(l, "list_flows", {{"ref", "m/host/web"}}).first;
  std::string rate15, rate7;
  flow::AppendRate(rate15, U::Requests, 15);
  flow::AppendRate(rate7, U::Requests, 7);
  EXPECT_TRUE(got.starts_with("flows of web (m/host/web, with 1 entity linked as the same) per second, largest first "
                              "in each unit and source:\nin "))
      << got;
  EXPECT_NE(got.find("(2 more in)\nout " + rate15 + " requests to m/host/far host far, reported by m\nout " + rate7 +
                     " requests to m/host/far host far, reported by prom\n"),
            std::string::npos)
      << got;
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1 + 10 + 1 + 2) << got;
  EXPECT_EQ(got.find("twin"), std::string::npos) << "no flow inside the group";
  std::string two = call(l, "list_flows", {{"ref", "m/host/web"}, {"top", "2"}}).first;
  EXPECT_NE(two.find("messages from m/service/in01 service in01, reported by m\n(10 more in)\n"), std::string::npos) << two;
  EXPECT_EQ(call(l, "list_flows", {{"ref", "m/service/in00"}}).first.find("flows of in00 (m/service/in00) per second"), 0u);
  EXPECT_EQ(call(l, "list_flows", {{"ref", "m/host/nowhere"}}).first, "ref \"m/host/nowhere\": not in the world");
  auto quiet = lookupOf(worldOf({.Upserts = {ent("m/host/a", L::OK, "alpha"), ent("m/host/b")},
                                 .Edges = {edge("m/host/a", "m/host/b")}}));
  EXPECT_EQ(call(quiet, "list_flows", {{"ref", "m/host/a"}}).first,
            "no flows with a known rate in or out of alpha");
}

// ---- places ----

model::Entity placed(std::string ref, float lat, float lon, L level = L::OK) {
  model::Entity e = ent(std::move(ref), level);
  e.Place = {lat, lon, true};
  return e;
}

TEST(Lookup, ListPlacesNamesFindsAndRanksLines) {
  using U = model::TrafficUnit;
  auto g = model::NewGazetteer({}, {{"Frankfurt", model::Place{50.11f, 8.68f, true}}});
  model::ChangeSet cs{.Upserts = {placed("m/host/fra1", 50.11f, 8.68f, L::Crit), placed("m/db/fra2", 50.11f, 8.68f),
                                  placed("m/host/fra3", 50.11f, 8.68f, L::Crit), ent("m/host/nowhere")}};
  // Seven other places, lines to each in two units.
  for (int i = 0; i < 7; i++) {
    std::string ref = base::Sprintf("m/host/p%d", i);
    cs.Upserts.push_back(placed(ref, 10.5f + i, 20.25f));
    cs.Edges.push_back(edge("m/host/fra1", ref, "calls", "m", i < 4 ? 100 * (i + 1) : 0, i < 4 ? U::Requests : U::None));
  }
  cs.Edges.push_back(edge("m/host/p5", "m/db/fra2", "sends", "m", 1e6, U::Bytes));
  cs.Edges.push_back(edge("m/host/p6", "m/db/fra2", "sends", "m", 3e6, U::Bytes));
  cs.Edges.push_back(edge("m/host/fra1", "m/host/fra3", "calls", "m", 5, U::Requests));
  cs.Edges.push_back(edge("m/host/p0", "m/host/p1", "same_as"));
  auto l = lookupOf(worldOf(cs));
  l->places = g;

  std::string all = call(l, "list_places").first;
  EXPECT_TRUE(all.starts_with("8 places, worst first:\nFrankfurt (50.11, 8.68): 3 entities, worst crit, 7 lines\n"))
      << all;
  EXPECT_NE(all.find("\n10.5, 20.25: 1 entity, worst ok, 1 line\n"), std::string::npos) << all;
  EXPECT_TRUE(all.ends_with("1 entity has no place\n")) << all;

  auto [fra, failed] = call(l, "list_places", {{"place", "FRANKFURT"}});
  ASSERT_FALSE(failed) << fra;
  std::string r400, b3m, b1m;
  flow::AppendRate(r400, U::Requests, 400);
  flow::AppendRate(b3m, U::Bytes, 3e6);
  flow::AppendRate(b1m, U::Bytes, 1e6);
  EXPECT_TRUE(fra.starts_with("Frankfurt (50.11, 8.68): 3 entities\ndb: 1 (1 ok)\nhost: 2 (2 crit)\nworst first:\n"
                              "m/host/fra1 host fra1 crit\nm/host/fra3 host fra3 crit\nm/db/fra2 db fra2 ok\n"
                              "lines to and from other places, busiest first:\n16.5, 20.25: " +
                              b3m + " bytes, reported by m\n13.5, 20.25: " + r400 + " requests, reported by m\n"
                              "12.5, 20.25: "))
      << fra << "each unit ranked by its own share; equal shares by rate";
  EXPECT_NE(fra.find("\n15.5, 20.25: " + b1m + " bytes, reported by m\n(4 more lines)\n"), std::string::npos) << fra;
  EXPECT_TRUE(call(l, "list_places", {{"place", "14.5, 20.25"}})
                  .first.ends_with("busiest first:\nFrankfurt (50.11, 8.68): no rate, reported by m\n"));

  EXPECT_EQ(call(l, "list_places", {{"place", "Frankfurt (50.11, 8.68)"}}).first,
            "no entity is at a place named Frankfurt (50.11, 8.68); list_places without a place lists them");
  std::string p0 = call(l, "list_places", {{"place", "10.5, 20.25"}}).first;
  EXPECT_TRUE(p0.ends_with("lines to and from other places, busiest first:\nFrankfurt (50.11, 8.68): " +
                           [] {
                             std::string s;
                             flow::AppendRate(s, U::Requests, 100);
                             return s;
                           }() + " requests, reported by m\n"))
      << p0 << "no line for same_as";


  // Six and seven lines: one or two left out.
  for (auto [spokes, tail] : {std::pair{6, "(1 more line)\n"}, std::pair{7, "(2 more lines)\n"}}) {
    model::ChangeSet hub{.Upserts = {placed("m/host/hub", 1, 1)}};
    for (int i = 0; i < spokes; i++) {
      std::string ref = base::Sprintf("m/host/s%d", i);
      hub.Upserts.push_back(placed(ref, 2 + i, 1));
      hub.Edges.push_back(edge("m/host/hub", ref, "calls", "m", 10 + i, U::Requests));
    }
    std::string got = call(lookupOf(worldOf(hub)), "list_places", {{"place", "1, 1"}}).first;
    EXPECT_TRUE(got.ends_with(tail)) << got;
    EXPECT_TRUE(got.starts_with("1, 1: 1 entity\nhost: 1 (1 ok)\n")) << got;
  }
}

TEST(Lookup, ACancelledRequestStopsAWalkOfTheWorld) {
  model::ChangeSet cs;
  for (int i = 0; i < 10000; i++) cs.Upserts.push_back(placed(base::Sprintf("m/host/h%05d", i), i % 90, 1));
  auto l = lookupOf(worldOf(cs));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto got = l->listPlaces(ctx, {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().Text();
  EXPECT_FALSE(matching(ctx, l->world.get(), nullptr));
  EXPECT_TRUE(l->listPlaces(base::Background(), {}));
}

}  // namespace
}  // namespace vantrel::lookup
