#pragma once
// The metrics the module offers and the PromQL that asks for each: seven
// built-in host and service metrics (offered for the kinds whose families the
// server has), the server's own families (gauges as they are, counters as
// rates, histograms as three quantiles and an observation rate), and the
// ready-made HTTP recipes of four ingress and mesh sources.
//
// Threading: pure functions over constant tables; any thread.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/duration.h"
#include "modules/prometheus/options.h"
#include "modules/prometheus/world.h"
#include "sdk/data/series.h"
#include "sdk/module/module.h"

namespace vantrel::prometheus {

struct metaEntry {
  std::string type;
  std::string help;
  std::string unit;
};
// The metadata answer: family name to its entries.
using metadataAnswer = std::map<std::string, std::vector<metaEntry>>;

struct metric {
  module::Metric m;
  bool counter = false;
  std::map<std::string, std::string> exprs;  // kind -> template (built-ins only)
  std::string histogram;                     // the family of a histogram metric
  double quantile = 0;
};

// The metadata answer's data (family -> list of {type, help, unit}).
metadataAnswer metadataOf(const nlohmann::json& data);

std::vector<metric> catalogueOf(const metadataAnswer& meta);
bool available(const metadataAnswer& meta, metric& builtin);
bool hasFamilies(const metadataAnswer& meta, std::string_view promql);
std::vector<metric> familyMetrics(const std::string& name, const std::string& type, const std::string& help,
                                  const std::string& unit);
std::vector<metric> histogramMetrics(const std::string& name, const std::string& help, const std::string& unit);
model::Unit rateUnit(std::string_view name);
// The built-in metrics, before `available` narrows them.
const std::vector<metric>& builtinMetrics();

std::vector<seriesQuery> recipesFor(const metadataAnswer& meta, const std::vector<seriesQuery>& series);
std::vector<std::string> traefikServices(std::string_view name);
std::string envoyServices(std::string_view promql);

// A double-quoted PromQL string literal.
std::string quoteLiteral(std::string_view s);
std::string matcher(std::string_view label, const std::set<std::string>& values);
std::string selector(const std::vector<scrapeKey>& keys);
std::string byTarget(data::Aggregation agg, std::string_view text, bool counter);
std::string histogramExpression(data::Aggregation agg, std::string_view sel, std::string_view window, const metric& m);
std::string expression(std::string_view kind, data::Aggregation agg, std::string_view sel, base::Duration window,
                       const metric& m);
base::Duration stepFor(const data::SeriesQuery& q);
// The longer of the step and four scrape intervals (15s when none is known),
// rounded to whole seconds.
base::Duration rateWindow(base::Duration step, base::Duration interval);
std::string windowText(base::Duration window);

}  // namespace vantrel::prometheus
