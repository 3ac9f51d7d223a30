/*
 * Turns a Prometheus server's metadata answer into the metrics on offer, and a chosen metric into
 * PromQL text. Parsed metadata flows through catalogueOf, which narrows the built-in templates and
 * derives metrics from the server's families, and through recipesFor, which picks ready-made
 * service queries by the families present. The flags set on a metric there (templates, histogram
 * name, quantile, counter) are what expression later reads to choose the query's shape, so the two
 * halves must agree on them. Selector text and rate window are filled in last. The tables are
 * constant and no call changes shared state.
 */
#include "modules/prometheus/catalogue.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "base/format.h"
#include "base/strconv.h"

namespace vantrel::prometheus {

using json = nlohmann::json;

namespace {

// A null host or service leaves that kind out of exprs, and expression then returns an empty
// string for it.
metric builtin(const char* name, const char* unit, const char* desc, const char* host, const char* service) {
  metric m;
  m.m.Name = name;
  m.m.Unit = model::Unit(unit);
  m.m.Description = desc;
  if (host != nullptr) m.exprs["host"] = host;
  if (service != nullptr) m.exprs["service"] = service;
  return m;
}

// This table serves two ends: its names are the families not marked Extra, and catalogueOf adds
// those the server's metadata lacks.
struct scrapeFamily {
  const char* name;
  const char* help;
};
constexpr scrapeFamily kScrapeFamilies[] = {
    {"up", "1 when the target's last scrape succeeded, else 0"},
    {"scrape_duration_seconds", "how long the target's last scrape took"},
};

bool scrapeFamilyName(std::string_view n) {
  for (const auto& f : kScrapeFamilies) {
    if (n == f.name) return true;
  }
  return false;
}

// Descriptions are built as help plus a suffix in brackets, so an empty help would leave a leading
// blank; trimming turns " (per second)" into "(per second)". Text of blanks alone gives an empty
// string.
std::string trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// A declared unit wins over the name: foo_bytes with unit amps gives amperes. With no declared
// unit the word after the last underscore counts, or the whole name if it has none. A word outside
// the table gives an empty unit, and a declared but unknown unit does not fall back to the name.
model::Unit familyUnit(const std::string& name, const std::string& unit) {
  std::string word = unit;
  if (word.empty()) {
    size_t us = name.rfind('_');
    word = us == std::string::npos ? name : name.substr(us + 1);
  }
  static const std::map<std::string, std::string, std::less<>> kWords = {
      {"bits", "bits"},       {"bytes", "bytes"},   {"ratio", "ratio"},     {"percent", "percent"},
      {"seconds", "seconds"}, {"celsius", "celsius"}, {"hertz", "hertz"},   {"volts", "volts"},
      {"amps", "amperes"},    {"amperes", "amperes"}, {"watt", "watts"},    {"watts", "watts"},
      {"pascals", "pascals"}, {"lux", "lux"},
  };
  auto it = kWords.find(word);
  return it == kWords.end() ? model::Unit() : model::Unit(it->second);
}

// Handles the types that map to a single metric. A counter's unit comes from its name through
// rateUnit, as it is shown as a rate, so the declared unit is not used. An absent type is treated
// as a gauge; types such as summary give nullopt, which familyMetrics turns into no metric.
std::optional<metric> familyMetric(const std::string& name, const std::string& type, const std::string& help,
                                   const std::string& unit) {
  metric m;
  m.m.Name = name;
  m.m.Native = name;
  m.m.Description = help;
  m.m.Extra = !scrapeFamilyName(name);
  if (type == "counter") {
    m.counter = true;
    m.m.Unit = rateUnit(name);
    m.m.Native = "rate(" + name + ")";
    m.m.Description = trim(help + " (per second)");
    return m;
  }
  if (type == "gauge" || type == "unknown" || type.empty()) {
    m.m.Unit = familyUnit(name, unit);
    return m;
  }
  return std::nullopt;
}

std::string shortest(double q) { return base::FormatFloat(q, 'g', -1); }

// The colon belongs here because Prometheus allows it in metric names, as recording rules use it.
bool wordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

// Makes one pass from left to right and never rescans what it has put in, so a selector value that
// happens to hold "$range" stays as it is. At each position the first matching pair wins. Each
// text to be replaced must be non-empty, or the position would not advance.
std::string replaceAll(std::string_view text, const std::vector<std::pair<std::string, std::string>>& subs) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool hit = false;
    for (const auto& [from, to] : subs) {
      if (text.substr(i, from.size()) == from) {
        out += to;
        i += from.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += text[i++];
  }
  return out;
}

// ---- recipes ----

using wrapFunc = std::string (*)(std::string_view);

// One ingress or mesh source. The requests and latency names are looked up in the metadata to
// decide which recipes apply, while total, failed and buckets are the templates that get queried,
// with $range left in. The grouping text and the labels list must name the same labels, since the
// entity is read from the query's result.
struct source {
  const char* requests;
  const char* latency;
  const char* by;
  std::vector<std::string> labels;
  std::vector<std::string> (*candidates)(std::string_view);
  const char* total;
  const char* failed;
  const char* buckets;
  bool millis;
  // When set, rewrites each template before it is summed, for sources whose series lack the
  // grouping labels.
  wrapFunc wrap;
};

const std::vector<source>& sources() {
  static const std::vector<source> kSources = {
      {"nginx_ingress_controller_requests", "nginx_ingress_controller_request_duration_seconds", "namespace, service",
       {"namespace", "service"}, nullptr, "rate(nginx_ingress_controller_requests{service!=\"\"}[$range])",
       "rate(nginx_ingress_controller_requests{service!=\"\",status=~\"5..\"}[$range])",
       "rate(nginx_ingress_controller_request_duration_seconds_bucket{service!=\"\"}[$range])", false, nullptr},
      {"traefik_service_requests_total", "traefik_service_request_duration_seconds", "service", {"service"},
       traefikServices, "rate(traefik_service_requests_total[$range])",
       "rate(traefik_service_requests_total{code=~\"5..\"}[$range])",
       "rate(traefik_service_request_duration_seconds_bucket[$range])", false, nullptr},
      {"istio_requests_total", "istio_request_duration_milliseconds",
       "destination_service_namespace, destination_service_name",
       {"destination_service_namespace", "destination_service_name"}, nullptr,
       "rate(istio_requests_total{reporter=\"destination\"}[$range])",
       "rate(istio_requests_total{reporter=\"destination\",response_code=~\"5..\"}[$range])",
       "rate(istio_request_duration_milliseconds_bucket{reporter=\"destination\"}[$range])", true, nullptr},
      {"envoy_cluster_upstream_rq_total", "envoy_cluster_upstream_rq_time", "namespace, service",
       {"namespace", "service"}, nullptr, "rate(envoy_cluster_upstream_rq_total[$range])",
       "rate(envoy_cluster_upstream_rq_xx{envoy_response_code_class=\"5\"}[$range])",
       "rate(envoy_cluster_upstream_rq_time_bucket[$range])", true, envoyServices},
  };
  return kSources;
}

struct recipe {
  std::string family;
  seriesQuery q;
};

// The wrap has to sit inside the sum: for Envoy the namespace and service labels exist only after
// label_replace, and grouping by them earlier would merge everything into one series.
std::vector<recipe> recipesOf(const source& s) {
  auto wrap = [&](const char* t) { return s.wrap != nullptr ? s.wrap(t) : std::string(t); };
  std::string by = s.by;
  std::string R = "sum by (" + by + ") (" + wrap(s.total) + ")";
  std::string E = "sum by (" + by + ") (" + wrap(s.failed) + ")";
  // The le label stays in the grouping because histogram_quantile reads the bucket bounds from it.
  std::string latency = "histogram_quantile(0.95, sum by (" + by + ", le) (" + wrap(s.buckets) + "))";
  // The recipe declares seconds, so sources with millisecond buckets are scaled: 250 becomes 0.25.
  if (s.millis) latency += " / 1000";
  seriesEntity ent;
  ent.labels = s.labels;
  ent.kind = "service";
  ent.candidates = s.candidates;
  auto q = [&](std::string metricName, const char* unit, const char* desc, std::string query) {
    seriesQuery x;
    x.query = std::move(query);
    x.metric = std::move(metricName);
    x.unit = unit;
    x.description = desc;
    x.entity = ent;
    return x;
  };
  // In the error share, "or 0 * R" supplies a zero for services with no 5xx series; without it the
  // division would find no partner and drop them. The brackets are needed because "or" binds more
  // loosely than the arithmetic around it.
  return {
      {s.requests, q("http.requests", "per_second",
                     "HTTP requests per second to the service, as its ingress or proxy counts them", R)},
      {s.requests, q("http.errors", "percent", "share of the service's HTTP requests answered 5xx",
                     "100 * (" + E + " or 0 * " + R + ") / " + R)},
      {s.latency, q("http.latency.p95", "seconds", "95th percentile time to answer the service's HTTP requests",
                    latency)},
  };
}

}  // namespace

// Lenient by design of its checks: data that is not an object gives an empty answer, entries that
// are not objects are skipped, and a field that is missing or not a string reads as empty.
metadataAnswer metadataOf(const json& data) {
  metadataAnswer out;
  if (!data.is_object()) return out;
  auto text = [](const json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (auto it = data.begin(); it != data.end(); ++it) {
    // The key is created before the value is checked, so a family with a malformed list still
    // counts as present for hasFamilies, while catalogueOf skips it for having no entries.
    std::vector<metaEntry>& list = out[it.key()];
    if (!it->is_array()) continue;
    for (const json& e : *it) {
      if (e.is_object()) list.push_back({text(e, "type"), text(e, "help"), text(e, "unit")});
    }
  }
  return out;
}

// Templates carry $sel and $range for expression to fill in. Their words are also scanned by
// hasFamilies, so a function or label with an underscore in a template would be taken for a family
// and hide the metric.
const std::vector<metric>& builtinMetrics() {
  static const std::vector<metric> kBuiltins = {
      builtin("cpu.utilisation", "percent", "share of CPU time spent busy; for a service, of one core",
              "100 * (1 - avg by (job, instance) (rate(node_cpu_seconds_total{mode=\"idle\",$sel}[$range])))",
              "100 * sum by (job, instance) (rate(process_cpu_seconds_total{$sel}[$range]))"),
      builtin("memory.utilisation", "percent", "share of memory not available to new work",
              "100 * (1 - sum by (job, instance) (node_memory_MemAvailable_bytes{$sel}) / sum by (job, instance) "
              "(node_memory_MemTotal_bytes{$sel}))",
              nullptr),
      builtin("memory.rss", "bytes", "resident memory", nullptr,
              "sum by (job, instance) (process_resident_memory_bytes{$sel})"),
      builtin("disk.read", "bytes_per_second", "bytes read from every disk",
              "sum by (job, instance) (rate(node_disk_read_bytes_total{$sel}[$range]))", nullptr),
      builtin("disk.write", "bytes_per_second", "bytes written to every disk",
              "sum by (job, instance) (rate(node_disk_written_bytes_total{$sel}[$range]))", nullptr),
      builtin("net.receive", "bytes_per_second", "bytes received on every interface but loopback",
              "sum by (job, instance) (rate(node_network_receive_bytes_total{device!=\"lo\",$sel}[$range]))", nullptr),
      builtin("net.transmit", "bytes_per_second", "bytes sent on every interface but loopback",
              "sum by (job, instance) (rate(node_network_transmit_bytes_total{device!=\"lo\",$sel}[$range]))", nullptr),
  };
  return kBuiltins;
}

// Cuts the text into words and requires every word with an underscore to be a known family. In the
// idle CPU template only node_cpu_seconds_total is looked up; sum, rate, job, idle and sel pass
// unchecked. A family name without an underscore would pass unchecked too.
bool hasFamilies(const metadataAnswer& meta, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (!wordChar(text[i])) {
      i++;
      continue;
    }
    size_t j = i;
    while (j < text.size() && wordChar(text[j])) j++;
    std::string_view word = text.substr(i, j - i);
    if (word.find('_') != std::string_view::npos && !meta.contains(std::string(word))) return false;
    i = j;
  }
  return true;
}

// Narrows the metric in place, so callers pass a copy of the table's entry. Kinds and Native are
// rebuilt from the surviving templates in map order, host before service, joined as "host: ...;
// service: ...". False means no template survived and the metric should not be offered.
bool available(const metadataAnswer& meta, metric& m) {
  std::vector<std::string> natives;
  std::map<std::string, std::string> kept;
  m.m.Kinds.clear();
  for (const auto& [kind, tmpl] : m.exprs) {
    if (!hasFamilies(meta, tmpl)) continue;
    kept[kind] = tmpl;
    m.m.Kinds.push_back(model::Kind(kind));
    natives.push_back(kind + ": " + tmpl);
  }
  m.exprs = std::move(kept);
  m.m.Native.clear();
  for (const std::string& n : natives) m.m.Native += (m.m.Native.empty() ? "" : "; ") + n;
  return !m.exprs.empty();
}

// Units after taking a rate: seconds per second has no dimension, hence ratio, and joules per
// second are watts. Other names fall back to a plain count per second.
model::Unit rateUnit(std::string_view name) {
  if (name.ends_with("_bytes_total")) return model::Unit("bytes_per_second");
  if (name.ends_with("_bits_total")) return model::Unit("bits_per_second");
  if (name.ends_with("_seconds_total")) return model::Unit("ratio");
  if (name.ends_with("_joules_total")) return model::Unit("watts");
  return model::Unit("per_second");
}

// Yields three quantile metrics and then the observation rate. The last keeps quantile at 0, which
// is how histogramExpression tells it from the others.
std::vector<metric> histogramMetrics(const std::string& name, const std::string& help, const std::string& unit) {
  std::vector<metric> out;
  model::Unit u = familyUnit(name, unit);
  static const std::pair<const char*, double> kQuantiles[] = {{"p50", 0.5}, {"p95", 0.95}, {"p99", 0.99}};
  for (const auto& [label, q] : kQuantiles) {
    metric m;
    m.m.Name = name + ":" + label;
    m.m.Unit = u;
    m.m.Description = trim(help + " (" + label + " over the rate window)");
    m.m.Native = "histogram_quantile(" + shortest(q) + ", " + name + ")";
    m.m.Extra = true;
    m.histogram = name;
    m.quantile = q;
    out.push_back(std::move(m));
  }
  metric c;
  c.m.Name = name + "_count";
  c.m.Unit = model::Unit("per_second");
  c.m.Description = trim(help + " (observations per second)");
  c.m.Native = "rate(" + name + "_count)";
  c.m.Extra = true;
  c.counter = true;
  c.histogram = name;
  out.push_back(std::move(c));
  return out;
}

std::vector<metric> familyMetrics(const std::string& name, const std::string& type, const std::string& help,
                                  const std::string& unit) {
  if (type == "histogram") return histogramMetrics(name, help, unit);
  auto m = familyMetric(name, type, help, unit);
  if (!m) return {};
  return {std::move(*m)};
}

std::vector<metric> catalogueOf(const metadataAnswer& meta) {
  std::vector<metric> out;
  // Copied by value because available edits its argument and the built-in table is shared.
  for (metric m : builtinMetrics()) {
    if (available(meta, m)) out.push_back(std::move(m));
  }
  metadataAnswer merged = meta;
  for (const auto& f : kScrapeFamilies) {
    // Added only when absent, so the server's own type and help win if it lists the family.
    if (!merged.contains(f.name)) merged[f.name] = {{"gauge", f.help, ""}};
  }
  for (const auto& [name, entries] : merged) {
    if (entries.empty()) continue;
    // When a family has several entries, the first decides type, help and unit.
    const metaEntry& e = entries.front();
    for (metric& m : familyMetrics(name, e.type, e.help, e.unit)) out.push_back(std::move(m));
  }
  return out;
}

// A recipe is offered when its family is known and no configured series has the same metric name.
// The check looks at the configured series alone, so two sources present at once each contribute
// their own http.requests.
std::vector<seriesQuery> recipesFor(const metadataAnswer& meta, const std::vector<seriesQuery>& series) {
  std::vector<seriesQuery> out;
  for (const source& s : sources()) {
    for (recipe& r : recipesOf(s)) {
      if (!meta.contains(r.family)) continue;
      bool taken = false;
      for (const seriesQuery& own : series) taken = taken || own.metric == r.q.metric;
      if (taken) continue;
      r.q.recipe = true;
      out.push_back(std::move(r.q));
    }
  }
  return out;
}

// Lists the namespace/service pairs a Traefik name could mean, as dashes separate the parts but
// may also occur within them. For shop-cart-api-8080@kubernetescrd the last dash cuts off 8080,
// and each earlier dash is tried as the border: shop/cart-api, then shop-cart/api. Providers other
// than Kubernetes give nothing.
std::vector<std::string> traefikServices(std::string_view name) {
  size_t at = name.find('@');
  if (at == std::string_view::npos) return {};
  std::string_view svc = name.substr(0, at), provider = name.substr(at + 1);
  if (!provider.starts_with("kubernetes") || provider.find('@') != std::string_view::npos) return {};
  size_t i = svc.rfind('-');
  if (i == std::string_view::npos) return {};
  std::vector<std::string> out;
  // The bound keeps at least one character for the service between the border and the last dash.
  for (size_t j = 1; j + 2 <= i; j++) {
    if (svc[j] != '-') continue;
    out.push_back(std::string(svc.substr(0, j)) + "/" + std::string(svc.substr(j + 1, i - j - 1)));
  }
  return out;
}

std::string quoteLiteral(std::string_view s) { return base::Quote(s); }

// Derives namespace and service from envoy_cluster_name for two name layouts. label_replace leaves
// a series alone when its pattern does not match the whole value, so both layouts can be applied
// in turn. For outbound|80||cart.shop.svc.cluster.local the second pattern gives service cart and
// namespace shop, hence the swapped $1 and $2.
std::string envoyServices(std::string_view promql) {
  static const char* kOne = "([^/]+)/([^/]+)/.+";
  static const char* kTwo = "outbound\\|[^|]*\\|[^|]*\\|([^.]+)\\.([^.]+)\\.svc.*";
  static const std::tuple<const char*, const char*, const char*> kRows[] = {
      {"namespace", "$1", kOne}, {"service", "$2", kOne}, {"namespace", "$2", kTwo}, {"service", "$1", kTwo}};
  std::string text(promql);
  for (const auto& [label, repl, re] : kRows) {
    text = "label_replace(" + text + ", " + quoteLiteral(label) + ", " + quoteLiteral(repl) +
           ", \"envoy_cluster_name\", " + quoteLiteral(re) + ")";
  }
  return text;
}

// One value uses plain equality and needs no pattern escaping; several become an alternation.
// Escaping for the pattern comes first and quoting second, so a dot ends up as \\. in the query
// text. An empty set gives an empty pattern, which matches only series without the label.
std::string matcher(std::string_view label, const std::set<std::string>& values) {
  if (values.size() == 1) return std::string(label) + "=" + quoteLiteral(*values.begin());
  std::string alt;
  for (const std::string& v : values) {
    if (!alt.empty()) alt += '|';
    for (char c : v) {
      if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) alt += '\\';
      alt += c;
    }
  }
  return std::string(label) + "=~" + quoteLiteral(alt);
}

// Jobs and instances are collected apart and without duplicates, so keys (a, 1) and (b, 2) also
// select (a, 2) if such a series exists.
std::string selector(const std::vector<scrapeKey>& keys) {
  std::set<std::string> jobs, instances;
  for (const scrapeKey& k : keys) {
    jobs.insert(k.job);
    instances.insert(k.instance);
  }
  return matcher("job", jobs) + "," + matcher("instance", instances);
}

// Folds series within one target at each instant, not over time; P95 is thus a quantile across the
// target's series. Without a listed aggregation, rates are summed, since parts of a flow add up,
// and gauges are averaged.
std::string byTarget(data::Aggregation agg, std::string_view text, bool counter) {
  std::string t(text);
  switch (agg) {
    case data::Aggregation::Avg:
    case data::Aggregation::Max:
    case data::Aggregation::Min:
    case data::Aggregation::Sum:
      return data::String(agg) + " by (job, instance) (" + t + ")";
    case data::Aggregation::P95:
      return "quantile by (job, instance) (0.95, " + t + ")";
    default:
      return (counter ? "sum" : "avg") + std::string(" by (job, instance) (") + t + ")";
  }
}

// Asks for classic histograms first and native ones after "or", which adds only targets the left
// side lacks. The aggregation does not affect quantiles; it applies to the observation rate alone.
std::string histogramExpression(data::Aggregation agg, std::string_view sel, std::string_view window, const metric& m) {
  std::string H = m.histogram;
  std::string S = "{" + std::string(sel) + "}[" + std::string(window) + "]";
  if (m.quantile != 0) {
    std::string q = shortest(m.quantile);
    return "histogram_quantile(" + q + ", sum by (job, instance, le) (rate(" + H + "_bucket" + S + "))) or " +
           "histogram_quantile(" + q + ", sum by (job, instance) (rate(" + H + S + ")))";
  }
  return byTarget(agg, "rate(" + H + "_count" + S + ")", true) + " or " +
         byTarget(agg, "histogram_count(rate(" + H + S + "))", true);
}

// Integer division drops any fraction of a second, which is why rateWindow rounds beforehand.
std::string windowText(base::Duration window) { return base::Sprintf("%ds", window / base::Second); }

// The order of the tests matters: a histogram's _count metric has both histogram and counter set
// and must take the histogram branch. Built-ins carry their own aggregation, so agg has no effect
// on them.
std::string expression(std::string_view kind, data::Aggregation agg, std::string_view sel, base::Duration window,
                       const metric& m) {
  std::string W = windowText(window);
  if (!m.exprs.empty()) {
    auto it = m.exprs.find(std::string(kind));
    if (it == m.exprs.end()) return "";
    return replaceAll(it->second, {{"$sel", std::string(sel)}, {"$range", W}});
  }
  if (!m.histogram.empty()) return histogramExpression(agg, sel, W, m);
  std::string S = m.m.Name + "{" + std::string(sel) + "}";
  if (m.counter) S = "rate(" + S + "[" + W + "])";
  return byTarget(agg, S, m.counter);
}

base::Duration stepFor(const data::SeriesQuery& q) {
  base::Duration step = q.Step > base::Duration() ? q.Step : data::StepFor(q.Window, 1000);
  // Prometheus refuses range queries of more than 11,000 points per series. The added nanosecond
  // makes up for the division rounding down: 30 days gives 235,636,363,636 and a remainder, so
  // 235,636,363,637 is used.
  base::Duration floor = base::Duration(q.Window.Span().Nanoseconds() / 11000 + 1);
  step = std::max(step, floor);
  // Prometheus timestamps have millisecond resolution, so a finer step would have no meaning.
  return std::max(step, base::Millisecond);
}

base::Duration rateWindow(base::Duration step, base::Duration interval) {
  if (interval <= base::Duration()) interval = 15 * base::Second;
  // rate needs at least two samples in its window; four intervals still hold them when a scrape is
  // missed.
  base::Duration w = std::max(step, interval * 4);
  return w.Round(base::Second);
}

}  // namespace vantrel::prometheus
