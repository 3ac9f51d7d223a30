// Series and flows on entities of any module: the owner's series and the
// recipes matched through a resolver over a real world snapshot, and flows
// with made entities, against a fake server answering by query text.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/testhttp/http_fake.h"
#include "base/yaml.h"
#include "modules/prometheus/module.h"
#include "sdk/model/matcher.h"
#include "sdk/model/store.h"

namespace vantrel::prometheus {
namespace {

using json = nlohmann::json;

// Epoch second that the offsets in these tests count from. Canned answers write it in seconds and
// pt turns it into nanoseconds, so expected and served points line up only while both use it.
constexpr int64_t kT0 = 1700000000;

// Answers range and instant queries with the body stored under the query's
// text (an empty matrix or vector otherwise), and counts what it was asked.
struct fakeServer {
  // Handlers run on the server's own threads while the test calls set and count, so bodies and
  // asked are touched only under this lock. metadata is written before start, when no handler is
  // running yet.
  std::mutex mu;
  std::map<std::string, std::string> bodies;
  std::map<std::string, int> asked;
  std::string metadata = "{}";
  std::unique_ptr<base::FakeHTTP> srv;

  // The key is the text as sent, after $range is filled in: own_q[$range] has to be stored as
  // own_q[60s], or the server answers with an empty result. A second call replaces the body for
  // later requests.
  void set(const std::string& query, const std::string& body) {
    std::lock_guard g(mu);
    bodies[query] = body;
  }
  int count(const std::string& query) {
    std::lock_guard g(mu);
    return asked[query];
  }

  // The HTTP method separates two uses of /api/v1/query: GET carries the module's node name lookup
  // and gets no results, while POST is answered from bodies.
  void start() {
    auto r = base::FakeHTTP::Start([this](httplib::Server& s) {
      s.Get("/api/v1/targets", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"status":"success","data":{"activeTargets":[]}})", "application/json");
      });
      s.Get("/api/v1/metadata", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard g(mu);
        res.set_content(R"({"status":"success","data":)" + metadata + "}", "application/json");
      });
      s.Get("/api/v1/query", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"status":"success","data":{"resultType":"vector","result":[]}})", "application/json");
      });
      // Builds the handler for both POST paths. type matters only when no body is stored; a stored
      // body goes out as it is, which lets a test send a vector where a matrix is due.
      auto answer = [this](const char* type) {
        return [this, type](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard g(mu);
          std::string q = req.get_param_value("query");
          asked[q]++;
          auto it = bodies.find(q);
          if (it == bodies.end()) {
            res.set_content(base::Sprintf(R"({"status":"success","data":{"resultType":"%s","result":[]}})", type),
                            "application/json");
            return;
          }
          if (it->second.starts_with("HTTP 400 ")) {
            res.status = 400;
            res.set_content(it->second.substr(9), "application/json");
            return;
          }
          res.set_content(it->second, "application/json");
        };
      };
      s.Post("/api/v1/query_range", answer("matrix"));
      s.Post("/api/v1/query", answer("vector"));
    });
    ASSERT_TRUE(r.has_value());
    srv = std::move(*r);
  }
};

// A range answer: each result is labels and (second offset, value) pairs.
std::string matrixOf(const std::vector<std::pair<json, std::vector<std::pair<int, std::string>>>>& results) {
  json list = json::array();
  for (const auto& [labels, pts] : results) {
    json values = json::array();
    for (const auto& [t, v] : pts) values.push_back({kT0 + t, v});
    // A {} in a test's list arrives as JSON null; it is sent as an empty object, the form of a
    // result without labels.
    list.push_back({{"metric", labels.is_null() ? json::object() : labels}, {"values", values}});
  }
  return json{{"status", "success"}, {"data", {{"resultType", "matrix"}, {"result", list}}}}.dump();
}

// An instant answer: labels and the value text of each result.
std::string vectorOf(const std::vector<std::pair<json, std::string>>& results) {
  json list = json::array();
  for (const auto& [labels, v] : results) list.push_back({{"metric", labels}, {"value", {kT0, v}}});
  return json{{"status", "success"}, {"data", {{"resultType", "vector"}, {"result", list}}}}.dump();
}

// Another module's world, committed to a real store; the resolver source
// gives a matcher over it, as the host does.
struct otherWorld {
  std::shared_ptr<model::Store> store = model::NewStore();

  // Each call commits one upsert on top of what the store already holds. The slash in native is
  // escaped in the reference, so shop/cart is later expected as k8s/service/shop%2Fcart.
  void add(const std::string& kind, const std::string& native, const std::string& name) {
    model::ChangeSet cs;
    model::Entity e;
    e.Ref = *model::NewEntityRef("k8s", kind, native);
    e.Kind = model::Kind(kind);
    e.Name = name;
    e.Source = model::ModuleID("k8s");
    cs.Upserts.push_back(std::move(e));
    auto [snap, err] = store->Apply(std::move(cs));
    ASSERT_FALSE(err) << err.Text();
  }

  module::WorldFunc source() {
    struct resolver final : module::Resolver {
      model::Matcher m;
      explicit resolver(model::SnapshotPtr s) : m(model::NewMatcher(std::move(s), {})) {}
      base::Result<model::EntityRef> Match(const model::Kind& k, std::string_view n) override { return m.Match(k, n); }
      base::Result<model::EntityRef> MatchExcept(const model::Kind& k, std::string_view n,
                                                 const std::function<bool(const model::EntityRef&)>& skip) override {
        return m.MatchExcept(k, n, skip);
      }
    };
    // The function holds the store itself, not this struct. It takes the current snapshot at each
    // call, so entities added later are seen by the next resolver, not by one already made.
    auto s = store;
    return [s] { return std::make_shared<resolver>(s->Current()); };
  }
};

// extra continues the options map, so its lines need the same two-space indent. The instance name
// prom is the one that made entities and edge sources carry. With a null w no world is attached,
// and matching has to end in an error or a note.
std::unique_ptr<Module> configured(const std::string& url, const std::string& extra, otherWorld* w) {
  auto m = std::make_unique<Module>();
  auto root = yaml::Parse("options:\n  url: " + url + "\n" + extra);
  EXPECT_TRUE(root.has_value());
  base::Error err = m->Configure(base::Background(), module::Config{"prom", 1, root->Find("options")});
  EXPECT_FALSE(err) << err.Text();
  if (w != nullptr) m->UseWorld(w->source());
  return m;
}

// The window ends 100 seconds after kT0, so a point at offset 500 lies outside. With the 15 second
// step the module fills $range as 60s, which the stored query texts rely on.
data::SeriesQuery query(std::string metric, int top = 0) {
  data::SeriesQuery q;
  q.Metrics = {std::move(metric)};
  q.Window = {model::TimePoint(std::chrono::seconds(kT0)), model::TimePoint(std::chrono::seconds(kT0 + 100))};
  q.Step = 15 * base::Second;
  q.Top = top;
  return q;
}

std::map<std::string, std::vector<data::Point>> byEntity(const std::vector<data::Series>& got) {
  std::map<std::string, std::vector<data::Point>> out;
  for (const data::Series& s : got) out[s.Ref.Entity.String()] = s.Points;
  return out;
}

data::Point pt(int t, double v) { return {(kT0 + t) * int64_t(1000000000), v}; }

TEST(Owner, MatchesResultsByTheirLabels) {
  otherWorld w;
  w.add("service", "shop/cart", "cart");
  w.add("service", "web/api", "api");
  w.add("service", "shop/cart-api", "cart-api");
  // Splitting shop-cart-api after either dash now gives an existing service: shop/cart-api or
  // shop-cart/api. The display name is api2 so that the bare name api still means web/api alone.
  w.add("service", "shop-cart/api", "api2");
  w.add("service", "shop/pay", "pay");
  auto r = w.source()();
  // Label order matters: joined they form shop/cart, and when that finds nothing the last one,
  // service, is tried alone. A missing or empty namespace still ends in ErrNoEntity, although
  // service alone would match cart.
  seriesEntity ns{{"namespace", "service"}, "service"};
  // The traefik form holds namespace, service and port in one label: shop-pay-80@kubernetescrd has
  // to give shop/pay. When two candidates exist, the result is ErrNotSame and neither is picked.
  seriesEntity traefik{{"service"}, "service", traefikServices};
  struct tc {
    const char* name;
    const seriesEntity& e;
    std::map<std::string, std::string> labels;
    std::string want;         // the reference, or empty
    const base::Error* fail;  // else the error
  };
  const tc cases[] = {
      {"namespace and service", ns, {{"namespace", "shop"}, {"service", "cart"}}, "k8s/service/shop%2Fcart", nullptr},
      {"by the last label alone", ns, {{"namespace", "x"}, {"service", "api"}}, "k8s/service/web%2Fapi", nullptr},
      {"no namespace label", ns, {{"service", "cart"}}, "", &model::ErrNoEntity},
      {"an empty value", ns, {{"namespace", ""}, {"service", "cart"}}, "", &model::ErrNoEntity},
      {"traefik: both candidates exist", traefik, {{"service", "shop-cart-api-8080@kubernetescrd"}}, "",
       &model::ErrNotSame},
      {"traefik: one candidate", traefik, {{"service", "shop-pay-80@kubernetescrd"}}, "k8s/service/shop%2Fpay", nullptr},
      {"traefik: neither", traefik, {{"service", "a-b-80@kubernetescrd"}}, "", &model::ErrNoEntity},
  };
  for (const tc& c : cases) {
    auto got = matchEntity(c.e, *r, c.labels);
    if (c.fail != nullptr) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(base::Is(got.error(), *c.fail)) << c.name << ": " << got.error().Text();
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(got->str(), c.want) << c.name;
    }
  }
}

TEST(Owner, HelpersAddPointsAndWordRefusals) {
  // Points are merged by time: both lists have offset 15, giving 2 + 3 = 5, and a time found in
  // one list only passes through.
  EXPECT_EQ(addPoints({pt(0, 1), pt(15, 2)}, {pt(15, 3), pt(30, 4)}),
            (std::vector<data::Point>{pt(0, 1), pt(15, 5), pt(30, 4)}));
  EXPECT_EQ(addPoints({}, {pt(5, 1)}), (std::vector<data::Point>{pt(5, 1)}));
  EXPECT_EQ(withRange("rate(x[$range]) / rate(y[$range]) $other", 75 * base::Second),
            "rate(x[75s]) / rate(y[75s]) $other");
}

// The steps share one module and build on each other: counts left by a query show in the note only
// after a later refresh, so reordering the steps changes what Health returns.
TEST(Owner, SeriesCountsRecipesAndRanking) {
  fakeServer f;
  // Has to be set before the first refresh, because a catalogue once read is kept for ten minutes.
  // The http.requests recipes queried below depend on these two names.
  f.metadata = R"({"nginx_ingress_controller_requests":[{"type":"counter"}],
                   "traefik_service_requests_total":[{"type":"counter"}]})";
  f.start();
  otherWorld w;
  w.add("service", "shop/cart", "cart");
  w.add("service", "shop/pay", "pay");
  for (int i = 0; i < 10; i++) w.add("service", base::Sprintf("t/s%d", i), base::Sprintf("s%d", i));
  auto m = configured(f.srv->URL(),
                      "  series:\n"
                      "    - {query: 'own_q[$range]', metric: shop.load, unit: per_second,\n"
                      "       entity: {labels: [namespace, service], kind: service}}\n"
                      "    - {query: 'top_q', metric: ten, entity: {labels: [service]}}\n"
                      "    - {query: 'bad_q', metric: refused, entity: {labels: [service]}}\n"
                      "    - {query: 'err_q', metric: http.errors, entity: {labels: [service]}}\n",
                      &w);

  ASSERT_TRUE(m->refresh(base::Background()).has_value());
  // The owner's series come after the catalogue, then each recipe name once
  // (the owner's http.errors keeps the recipes of that name out).
  std::vector<std::string> joined;
  for (const module::Metric& x : m->Metrics()) {
    if (x.Joined) joined.push_back(x.Name);
  }
  EXPECT_EQ(joined, (std::vector<std::string>{"shop.load", "ten", "refused", "http.errors", "http.requests"}));

  // Two results on shop/cart add up; four name nothing; one is ambiguous.
  f.set("own_q[60s]", matrixOf({{{{"namespace", "shop"}, {"service", "cart"}}, {{0, "1"}, {15, "2"}}},
                                {{{"namespace", "shop"}, {"service", "cart"}}, {{15, "3"}, {30, "4"}}},
                                {{{"namespace", "shop"}, {"service", "pay"}}, {{0, "7"}}},
                                {{{"service", "cart"}}, {{0, "1"}}},
                                {{{"namespace", "x"}, {"service", "nowhere"}}, {{0, "1"}}},
                                {{{"namespace", "x"}, {"service", ""}}, {{0, "1"}}},
                                {{}, {{0, "1"}}}}));
  auto got = m->QuerySeries(base::Background(), query("shop.load"));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  auto by = byEntity(*got);
  EXPECT_EQ(by["k8s/service/shop%2Fcart"], (std::vector<data::Point>{pt(0, 1), pt(15, 5), pt(30, 4)}));
  EXPECT_EQ(by["k8s/service/shop%2Fpay"], (std::vector<data::Point>{pt(0, 7)}));
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(got->front().Unit.str(), "per_second");
  // Health is rebuilt only in refresh, so counts left by the query need one to be seen. The four
  // are the result without a namespace, the unknown service nowhere, the empty service and the
  // result with no labels at all.
  ASSERT_TRUE(m->refresh(base::Background()).has_value());
  EXPECT_EQ(m->Health().Note, "series shop.load: 4 naming no entity in the world");

  // Entities named: only those, and the others are not counted.
  data::SeriesQuery one = query("shop.load");
  // The query text does not change, so the server sends the same seven results and the module does
  // the narrowing.
  one.Entities = {model::EntityRef("k8s/service/shop%2Fpay")};
  got = m->QuerySeries(base::Background(), one);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().Ref.Entity.str(), "k8s/service/shop%2Fpay");

  // A later run that matches everything clears the note at the next refresh.
  f.set("own_q[60s]", matrixOf({{{{"namespace", "shop"}, {"service", "cart"}}, {{0, "1"}}}}));
  ASSERT_TRUE(m->QuerySeries(base::Background(), query("shop.load")).has_value());
  EXPECT_EQ(m->Health().Note, "series shop.load: 4 naming no entity in the world") << "changes only at a refresh";
  ASSERT_TRUE(m->refresh(base::Background()).has_value());
  EXPECT_EQ(m->Health().Note, "");

  // Top 3 of ten by the last point; s9's points all fall outside the window
  // (it counts as 0), and so do s4's, all NaN.
  std::vector<std::pair<json, std::vector<std::pair<int, std::string>>>> ten;
  // These series start at 100 and end at their own number, so ranking by peak would tie them where
  // ranking by the last point does not. s8 would come first with 8, but its end is lowered to 0.5
  // below.
  for (int i = 0; i < 9; i++) ten.push_back({{{"service", base::Sprintf("s%d", i)}}, {{0, "100"}, {30, std::to_string(i)}}});
  ten[4].second = {{0, "NaN"}, {30, "NaN"}};
  ten[8].second[1].second = "0.5";
  ten.push_back({{{"service", "s9"}}, {{500, "1000"}}});
  f.set("top_q", matrixOf(ten));
  got = m->QuerySeries(base::Background(), query("ten", 3));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  std::vector<std::string> refs;
  for (const data::Series& s : *got) refs.push_back(s.Ref.Entity.String());
  EXPECT_EQ(refs, (std::vector<std::string>{"k8s/service/t%2Fs7", "k8s/service/t%2Fs6", "k8s/service/t%2Fs5"}));

  // Recipes: nginx answers for shop/cart first, traefik's points for it are
  // dropped, its other service stays.
  f.set("sum by (namespace, service) (rate(nginx_ingress_controller_requests{service!=\"\"}[60s]))",
        matrixOf({{{{"namespace", "shop"}, {"service", "cart"}}, {{0, "1"}}}}));
  f.set("sum by (service) (rate(traefik_service_requests_total[60s]))",
        matrixOf({{{{"service", "shop-cart-80@kubernetescrd"}}, {{0, "50"}}},
                  {{{"service", "shop-pay-80@kubernetescrd"}}, {{0, "60"}}}}));
  got = m->QuerySeries(base::Background(), query("http.requests"));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  by = byEntity(*got);
  // Within one query, results on the same entity add up, but across recipes the earlier one
  // stands, so cart stays at 1 and does not become 51.
  EXPECT_EQ(by["k8s/service/shop%2Fcart"], (std::vector<data::Point>{pt(0, 1)}));
  EXPECT_EQ(by["k8s/service/shop%2Fpay"], (std::vector<data::Point>{pt(0, 60)}));
  EXPECT_EQ(f.count("err_q"), 0);
  ASSERT_TRUE(m->QuerySeries(base::Background(), query("http.errors")).has_value());
  EXPECT_EQ(f.count("err_q"), 1) << "the owner's series answers http.errors";

  // Failures end the call with the metric's name.
  f.set("bad_q", R"(HTTP 400 {"status":"error","errorType":"bad_data","error":"parse error at char 3"})");
  auto refused = m->QuerySeries(base::Background(), query("refused"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "refused: the server refused the query (bad_data)");
  f.set("bad_q", R"({"status":"success","data":{"resultType":"vector","result":[]}})");
  refused = m->QuerySeries(base::Background(), query("refused"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "refused: the answer is a vector, not a matrix");
  // 1.2.3 is no valid JSON number, yet the error has to name it, so the reader must get as far as
  // the sample and not just reject the body.
  f.set("bad_q", R"({"status":"success","data":{"resultType":"matrix","result":[
    {"metric":{"service":"cart"},"values":[[1.2.3,"1"]]}]}})");
  refused = m->QuerySeries(base::Background(), query("refused"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Text().starts_with("refused: sample time 1.2.3")) << refused.error().Text();

  // This module is never refreshed, which shows that the owner's series can be asked before any
  // catalogue was read and that the missing world is what stops the call.
  auto bare = configured(f.srv->URL(), "  series: [{query: own_q, metric: shop.load, entity: {labels: [service]}}]\n",
                         nullptr);
  auto noWorld = bare->QuerySeries(base::Background(), query("shop.load"));
  ASSERT_FALSE(noWorld.has_value());
  EXPECT_EQ(noWorld.error().Text(), "shop.load: no world to match against");
}

// Both flows can give the same pair, and the earlier one wins, so their order matters. Only the
// first may make an entity for an unknown server, and max_made limits how many. Notes number the
// flows from 1.
const char* kFlows =
    "  max_made: 2\n"
    "  flows:\n"
    "    - query: q1\n"
    "      from: {label: client, kind: service}\n"
    "      to: {label: server, kind: service, make: true}\n"
    "      unit: requests\n"
    "    - query: q2\n"
    "      from: {label: client, kind: service}\n"
    "      to: {label: server, kind: service}\n"
    "      unit: bytes\n";

TEST(Flows, EdgesMadeEntitiesAndNotes) {
  fakeServer f;
  f.start();
  otherWorld w;
  w.add("service", "shop/cart", "cart");
  w.add("service", "shop/pay", "pay");
  w.add("service", "a/twin", "twin");
  w.add("service", "b/twin", "twin");
  auto m = configured(f.srv->URL(), kFlows, &w);
  // Of the six cart to pay samples only the first three count; NaN, -1 and many are skipped. The
  // rest cover a self edge, four unknown servers against a limit of two, an unknown client and a
  // missing client label.
  f.set("q1", vectorOf({{{{"client", "cart"}, {"server", "pay"}}, "1.5"},
                        {{{"client", "cart"}, {"server", "pay"}}, "2"},
                        {{{"client", "cart"}, {"server", "pay"}}, "0.5"},
                        {{{"client", "cart"}, {"server", "pay"}}, "NaN"},
                        {{{"client", "cart"}, {"server", "pay"}}, "-1"},
                        {{{"client", "cart"}, {"server", "pay"}}, "many"},
                        {{{"client", "cart"}, {"server", "cart"}}, "9"},
                        {{{"client", "cart"}, {"server", "db"}}, "1"},
                        {{{"client", "cart"}, {"server", "queue"}}, "2"},
                        {{{"client", "cart"}, {"server", "cache"}}, "3"},
                        {{{"client", "cart"}, {"server", "mail"}}, "4"},
                        {{{"client", "nobody"}, {"server", "pay"}}, "1"},
                        {{{"server", "pay"}}, "1"}}));
  // The same pair as the first flow (its rate and unit stand), and an
  // ambiguous end.
  f.set("q2", vectorOf({{{{"client", "cart"}, {"server", "pay"}}, "100"},
                        {{{"client", "cart"}, {"server", "twin"}}, "1"}}));
  auto cs = m->refresh(base::Background());
  ASSERT_TRUE(cs.has_value()) << cs.error().Text();
  std::map<std::string, model::Edge> edges;
  for (const model::Edge& e : cs->Edges) edges[e.From.String() + " -> " + e.To.String()] = e;
  ASSERT_TRUE(edges.contains("k8s/service/shop%2Fcart -> k8s/service/shop%2Fpay"));
  const model::Edge& pay = edges["k8s/service/shop%2Fcart -> k8s/service/shop%2Fpay"];
  EXPECT_EQ(pay.Rel.str(), "talks_to");
  // 1.5 + 2 + 0.5 = 4; the second flow's 100 for the same pair is not added.
  EXPECT_EQ(pay.Traffic.Rate, 4);
  EXPECT_EQ(pay.Traffic.Unit, model::TrafficUnit::Requests);
  EXPECT_EQ(pay.Source.str(), "prom");
  EXPECT_TRUE(edges.contains("k8s/service/shop%2Fcart -> prom/service/db"));
  EXPECT_TRUE(edges.contains("k8s/service/shop%2Fcart -> prom/service/queue"));
  // These are pay, db and queue. The sample from cart to itself gives no edge, and neither do
  // cache and mail.
  EXPECT_EQ(edges.size(), 3u);
  std::map<std::string, model::Entity> made;
  for (const model::Entity& e : cs->Upserts) {
    // Skips the module's entity with native id server; no sample here has that server name, so it
    // cannot come from a flow.
    if (e.Kind.str() == "service" && e.Ref.Instance() == "prom" && e.Ref.Native() != "server") made[e.Name] = e;
  }
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made["db"].Attrs.at("flow_label").Str(), "server");
  // Not in the world: client nobody and the sample without a client. Several entities: twin. Past
  // the limit: cache and mail, since db and queue came first. Skipped samples and the self edge
  // are not reported.
  EXPECT_EQ(m->Health().Note,
            "flows: 2 with an end not in the world; flows: 1 with an end naming several entities; "
            "flows: 2 ends left out past max_made 2");

  // The next refresh makes the same entities again; then a failing first
  // flow keeps its edges and made entities.
  cs = m->refresh(base::Background());
  ASSERT_TRUE(cs.has_value());
  // Nothing may be removed here: made entities must get the same references at each refresh, or
  // the tracker would report the old ones as gone.
  EXPECT_TRUE(cs->Removes.empty());
  EXPECT_TRUE(cs->RemoveEdges.empty());
  f.set("q1", R"(HTTP 400 {"status":"error","errorType":"bad_data","error":"no"})");
  cs = m->refresh(base::Background());
  ASSERT_TRUE(cs.has_value());
  EXPECT_TRUE(cs->Removes.empty()) << cs->Removes.front().str();
  EXPECT_TRUE(cs->RemoveEdges.empty());
  // A flow that was not answered adds no counts, so the first flow's missing ends and its max_made
  // part are gone and only twin is left.
  EXPECT_EQ(m->Health().Note,
            "flow 1: the server refused the query (bad_data); flows: 1 with an end naming several entities");
  // A flow answering another type fails the same way.
  f.set("q1", R"({"status":"success","data":{"resultType":"matrix","result":[]}})");
  // This change set is not looked at, but the tracker moves on with it. Had the edges been dropped
  // here, the two removals expected below would not appear.
  ASSERT_TRUE(m->refresh(base::Background()).has_value());
  EXPECT_TRUE(m->Health().Note.starts_with("flow 1: the answer is a matrix, not a vector")) << m->Health().Note;

  // Answered again with nothing: the edges and the made entities go.
  f.set("q1", vectorOf({}));
  cs = m->refresh(base::Background());
  ASSERT_TRUE(cs.has_value());
  // An empty answer is still an answer, unlike a failure: db and queue go, each with its edge from
  // cart.
  EXPECT_EQ(cs->Removes.size(), 2u);
  EXPECT_EQ(cs->RemoveEdges.size(), 2u) << "the first flow's pay edge goes to the second flow's rate";

  // Without a world the refresh still succeeds; the flows are skipped and the note says so.
  auto bare = configured(f.srv->URL(), kFlows, nullptr);
  ASSERT_TRUE(bare->refresh(base::Background()).has_value());
  EXPECT_EQ(bare->Health().Note, "flows: no world to match against");
}

TEST(Flows, SampleValues) {
  struct tc {
    const char* raw;
    bool ok;
    double v;
  };
  // Accepted are strings holding a finite number of zero or more, exponents included. The bare 2
  // is refused because Prometheus sends sample values as strings.
  const tc cases[] = {{R"("1.5")", true, 1.5}, {R"("0")", true, 0},      {R"("NaN")", false, 0},
                      {R"("+Inf")", false, 0}, {R"("-1")", false, 0},    {R"(2)", false, 0},
                      {R"("x")", false, 0},    {R"("1e3")", true, 1000}};
  for (const tc& c : cases) {
    double v = 0;
    EXPECT_EQ(sampleValue(json::parse(c.raw), v), c.ok) << c.raw;
    if (c.ok) {
      EXPECT_EQ(v, c.v) << c.raw;
    }
  }
}

}  // namespace
}  // namespace vantrel::prometheus
