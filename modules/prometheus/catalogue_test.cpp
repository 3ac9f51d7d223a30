// The metric catalogue, recipes and the PromQL texts built for queries.
#include "modules/prometheus/catalogue.h"

#include <gtest/gtest.h>

namespace vantrel::prometheus {
namespace {

// Gives each family a single entry; a name listed twice keeps the later one.
metadataAnswer meta(std::initializer_list<std::pair<std::string, metaEntry>> families) {
  metadataAnswer m;
  for (const auto& [name, e] : families) m[name] = {e};
  return m;
}

// The pointer refers into the list passed in, so the list has to outlive it. Calls on a temporary
// catalogue are limited to null checks within the same expression.
const metric* find(const std::vector<metric>& list, std::string_view name) {
  for (const metric& m : list) {
    if (m.m.Name == name) return &m;
  }
  return nullptr;
}

std::vector<std::string> kinds(const metric& m) {
  std::vector<std::string> out;
  for (const model::Kind& k : m.m.Kinds) out.push_back(k.str());
  return out;
}

// With only the node CPU family known, the service template drops out and Native shows the host
// part alone; adding the process family brings it back after a semicolon.
TEST(Catalogue, BuiltinsFollowTheServersFamilies) {
  auto hostOnly = catalogueOf(meta({{"node_cpu_seconds_total", {"counter", "", ""}}}));
  const metric* cpu = find(hostOnly, "cpu.utilisation");
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ(kinds(*cpu), std::vector<std::string>{"host"});
  EXPECT_EQ(cpu->m.Native,
            "host: 100 * (1 - avg by (job, instance) (rate(node_cpu_seconds_total{mode=\"idle\",$sel}[$range])))");

  auto both = catalogueOf(
      meta({{"node_cpu_seconds_total", {"counter", "", ""}}, {"process_cpu_seconds_total", {"counter", "", ""}}}));
  cpu = find(both, "cpu.utilisation");
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ(kinds(*cpu), (std::vector<std::string>{"host", "service"}));
  EXPECT_NE(cpu->m.Native.find("; service: 100 * sum by"), std::string::npos);

  // The memory template divides two families, so the total alone is not enough to offer it.
  EXPECT_EQ(find(catalogueOf(meta({{"node_memory_MemTotal_bytes", {"gauge", "", ""}}})), "memory.utilisation"), nullptr);
  EXPECT_NE(find(catalogueOf(meta({{"node_memory_MemTotal_bytes", {"gauge", "", ""}},
                                   {"node_memory_MemAvailable_bytes", {"gauge", "", ""}}})),
                 "memory.utilisation"),
            nullptr);

  // The scrape families are there even when the server lists neither.
  auto empty = catalogueOf({});
  // No built-in survives empty metadata, leaving the two added families in map order,
  // scrape_duration_seconds before up.
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[0].m.Name, "scrape_duration_seconds");
  EXPECT_EQ(empty[0].m.Unit.str(), "seconds");
  EXPECT_FALSE(empty[0].m.Extra);
  EXPECT_EQ(empty[1].m.Name, "up");
  // The name up has no underscore, so the whole of it is looked up as a unit word and found to be
  // none.
  EXPECT_EQ(empty[1].m.Unit.str(), "");
  EXPECT_FALSE(empty[1].m.Extra);
}

// Each row runs through familyMetrics. An empty native text means that field is not compared, and
// where it is given only the first metric is checked. The second row pins that a declared unit
// beats the name's ending; the summary row expects no metrics.
TEST(Catalogue, FamilyUnitsAndShapes) {
  struct tc {
    std::string name, type, unit;
    std::vector<std::pair<std::string, std::string>> want;  // metric name, unit
    std::string native;
  };
  const tc cases[] = {
      {"foo_bytes", "gauge", "", {{"foo_bytes", "bytes"}}, "foo_bytes"},
      {"foo_bytes", "gauge", "amps", {{"foo_bytes", "amperes"}}, "foo_bytes"},
      {"foo_widgets", "gauge", "", {{"foo_widgets", ""}}, "foo_widgets"},
      {"node_hwmon_temp_celsius", "unknown", "", {{"node_hwmon_temp_celsius", "celsius"}}, ""},
      {"foo_bytes_total", "counter", "", {{"foo_bytes_total", "bytes_per_second"}}, "rate(foo_bytes_total)"},
      {"node_cpu_seconds_total", "counter", "", {{"node_cpu_seconds_total", "ratio"}}, ""},
      {"power_joules_total", "counter", "", {{"power_joules_total", "watts"}}, ""},
      {"requests_total", "counter", "", {{"requests_total", "per_second"}}, ""},
      {"http_request_duration_seconds", "histogram", "",
       {{"http_request_duration_seconds:p50", "seconds"},
        {"http_request_duration_seconds:p95", "seconds"},
        {"http_request_duration_seconds:p99", "seconds"},
        {"http_request_duration_seconds_count", "per_second"}},
       "histogram_quantile(0.5, http_request_duration_seconds)"},
      {"rpc_seconds", "summary", "", {}, ""},
  };
  for (const tc& c : cases) {
    auto got = familyMetrics(c.name, c.type, "Help.", c.unit);
    // Stops the test on a size mismatch, since the loop below indexes both lists together.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].m.Name, c.want[i].first);
      EXPECT_EQ(got[i].m.Unit.str(), c.want[i].second) << got[i].m.Name;
      // Holds for every row because none of them names a scrape family.
      EXPECT_TRUE(got[i].m.Extra);
    }
    if (!c.native.empty()) {
      EXPECT_EQ(got[0].m.Native, c.native) << c.name;
    }
  }
  auto counter = familyMetrics("x_total", "counter", "Things done.", "");
  EXPECT_EQ(counter[0].m.Description, "Things done. (per second)");
  // An empty help must not leave a blank in front of the suffix.
  EXPECT_EQ(familyMetrics("x_total", "counter", "", "")[0].m.Description, "(per second)");
}

// Recipes come out as requests, errors, latency for each source, and the indexes below rely on
// that order.
TEST(Catalogue, Recipes) {
  auto istio = recipesFor(meta({{"istio_requests_total", {"counter", "", ""}},
                                {"istio_request_duration_milliseconds", {"histogram", "", ""}}}),
                          {});
  ASSERT_EQ(istio.size(), 3u);
  EXPECT_EQ(istio[2].metric, "http.latency.p95");
  // Pins that le joins the grouping labels and that Istio's milliseconds are divided down to
  // seconds.
  EXPECT_EQ(istio[2].query,
            "histogram_quantile(0.95, sum by (destination_service_namespace, destination_service_name, le) "
            "(rate(istio_request_duration_milliseconds_bucket{reporter=\"destination\"}[$range]))) / 1000");
  EXPECT_TRUE(istio[0].recipe);
  EXPECT_EQ(istio[0].entity.kind, "service");

  seriesQuery own;
  own.metric = "http.errors";
  auto nginx = recipesFor(meta({{"nginx_ingress_controller_requests", {"counter", "", ""}}}), {own});
  // The requests family alone allows two recipes, and the configured http.errors takes one of them
  // away.
  ASSERT_EQ(nginx.size(), 1u) << "the owner's http.errors keeps the recipe out; no latency family";
  EXPECT_EQ(nginx[0].metric, "http.requests");

  auto errors = recipesFor(meta({{"nginx_ingress_controller_requests", {"counter", "", ""}}}), {});
  ASSERT_EQ(errors.size(), 2u);
  std::string R = "sum by (namespace, service) (rate(nginx_ingress_controller_requests{service!=\"\"}[$range]))";
  std::string E = "sum by (namespace, service) (rate(nginx_ingress_controller_requests{service!=\"\",status=~\"5..\"}"
                  "[$range]))";
  // The zero term keeps services without any 5xx series in the result at 0 percent.
  EXPECT_EQ(errors[1].query, "100 * (" + E + " or 0 * " + R + ") / " + R);

  auto traefik = recipesFor(meta({{"traefik_service_requests_total", {"counter", "", ""}}}), {});
  ASSERT_FALSE(traefik.empty());
  // The name splitter has to reach the entity, as Traefik's single service label does not state a
  // namespace.
  ASSERT_NE(traefik[0].entity.candidates, nullptr);
}

TEST(Catalogue, TraefikAndEnvoyNames) {
  // The trailing 8080 is dropped and both remaining dashes are tried as the border, shortest
  // namespace first.
  EXPECT_EQ(traefikServices("shop-cart-api-8080@kubernetescrd"), (std::vector<std::string>{"shop/cart-api", "shop-cart/api"}));
  EXPECT_TRUE(traefikServices("whoami@docker").empty());
  // A second @ leaves it unclear where the provider starts, so no candidate is given.
  EXPECT_TRUE(traefikServices("web@kubernetes@x").empty());
  // The provider is accepted here, but without a dash there is nothing to split.
  EXPECT_TRUE(traefikServices("web@kubernetes").empty());
  std::string e = envoyServices("X");
  // The first table row ends up innermost, since each round wraps the text built so far.
  EXPECT_TRUE(e.starts_with("label_replace(label_replace(label_replace(label_replace(X, \"namespace\", \"$1\", "
                            "\"envoy_cluster_name\", \"([^/]+)/([^/]+)/.+\"), \"service\", \"$2\""))
      << e;
  // The raw string shows the doubled backslashes that quoting adds, which PromQL reads back as
  // single ones.
  EXPECT_NE(e.find(R"("outbound\\|[^|]*\\|[^|]*\\|([^.]+)\\.([^.]+)\\.svc.*")"), std::string::npos) << e;
}

TEST(PromQL, SelectorsEscapeWorldValues) {
  // A single value is compared by equality, so its dots stay unescaped.
  EXPECT_EQ(selector({{"node", "10.0.0.1:9100"}}), "job=\"node\",instance=\"10.0.0.1:9100\"");
  // The shared job collapses to one value and keeps plain equality, while the two instances become
  // an alternation.
  EXPECT_EQ(selector({{"node", "a:9100"}, {"node", "b:9100"}}), "job=\"node\",instance=~\"a:9100|b:9100\"");
  EXPECT_EQ(matcher("instance", {"10.0.0.1:9100", "10.0.0.2:9100"}),
            R"(instance=~"10\\.0\\.0\\.1:9100|10\\.0\\.0\\.2:9100")");
  // A hostile instance stays inside its literal.
  EXPECT_EQ(matcher("instance", {"x\"} or up{a=\"\\\n"}), R"(instance="x\"} or up{a=\"\\\n")");
  // The bar within the first value is escaped for the pattern and its backslash doubled by
  // quoting, giving \\|; the bare bar after it is the alternation between the two values.
  EXPECT_EQ(matcher("instance", {"a\"|", "b"}), R"(instance=~"a\"\\||b")");
}

TEST(PromQL, Expressions) {
  metric gauge = familyMetrics("temp_celsius", "gauge", "", "")[0];
  metric counter = familyMetrics("req_total", "counter", "", "")[0];
  // The list holds p50, p95, p99 and the observation rate, so index 1 is p95 and index 3 the
  // _count metric.
  auto hist = histogramMetrics("lat_seconds", "", "");
  const base::Duration w = 60 * base::Second;
  struct tc {
    const metric* m;
    data::Aggregation agg;
    std::string want;
  };
  const tc cases[] = {
      {&gauge, data::Aggregation::None, "avg by (job, instance) (temp_celsius{S})"},
      {&gauge, data::Aggregation::Max, "max by (job, instance) (temp_celsius{S})"},
      {&counter, data::Aggregation::None, "sum by (job, instance) (rate(req_total{S}[60s]))"},
      {&counter, data::Aggregation::P95, "quantile by (job, instance) (0.95, rate(req_total{S}[60s]))"},
      {&hist[1], data::Aggregation::Avg,
       "histogram_quantile(0.95, sum by (job, instance, le) (rate(lat_seconds_bucket{S}[60s]))) or "
       "histogram_quantile(0.95, sum by (job, instance) (rate(lat_seconds{S}[60s])))"},
      {&hist[3], data::Aggregation::None,
       "sum by (job, instance) (rate(lat_seconds_count{S}[60s])) or "
       "sum by (job, instance) (histogram_count(rate(lat_seconds{S}[60s])))"},
  };
  // The kind plays no part for family metrics, as only built-ins have templates per kind.
  for (const tc& c : cases) EXPECT_EQ(expression("service", c.agg, "S", w, *c.m), c.want);
  metric cpu = builtinMetrics()[0];
  // Asking for Max changes nothing here: the template brings its own avg, and only the selector
  // and window are filled in.
  EXPECT_EQ(expression("host", data::Aggregation::Max, "S", w, cpu),
            "100 * (1 - avg by (job, instance) (rate(node_cpu_seconds_total{mode=\"idle\",S}[60s])))");
}

TEST(PromQL, StepsAndRateWindows) {
  auto at = [](int64_t s) { return model::TimePoint(std::chrono::seconds(1'700'000'000 + s)); };
  struct tc {
    int64_t span;  // seconds
    base::Duration step, want;
  };
  // A step of 1s over 30 days is raised to the floor that keeps the query within 11,000 points.
  // With no step given, data::StepFor's hour is already above that floor. In the last row the
  // floor is 90,910 ns, so the millisecond minimum decides.
  const tc cases[] = {
      {30 * 86400, base::Second, base::Duration(235'636'363'637)},
      {30 * 86400, base::Duration(), base::Hour},
      {1, base::Duration(1), base::Millisecond},
  };
  for (const tc& c : cases) {
    data::SeriesQuery q;
    q.Window = {at(0), at(c.span)};
    q.Step = c.step;
    EXPECT_EQ(stepFor(q), c.want) << c.span;
  }
  // Four intervals of 30s outweigh the 15s step.
  EXPECT_EQ(rateWindow(15 * base::Second, 30 * base::Second), 120 * base::Second);
  // With no interval known, 15s is assumed, and the ten-minute step exceeds the resulting 60s.
  EXPECT_EQ(rateWindow(10 * base::Minute, base::Duration()), 600 * base::Second);
  // The step of 60.5s just beats four times 15s and is then rounded up to a whole second.
  EXPECT_EQ(rateWindow(base::Duration(60'500'000'000), base::Duration()), 61 * base::Second);
  EXPECT_EQ(windowText(245 * base::Second), "245s");
}

}  // namespace
}  // namespace vantrel::prometheus
