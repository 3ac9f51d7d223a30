// What a Prometheus server or an Alertmanager answers: the same bytes as a
// range answer, a values list, an alert list and a targets or metadata
// document.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/jsonbound.h"
#include "modules/prometheus/alerts.h"
#include "modules/prometheus/catalogue.h"
#include "modules/prometheus/module.h"
#include "modules/prometheus/range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  using namespace vantrel::prometheus;
  std::string text(reinterpret_cast<const char*>(data), size);
  const data::TimeWindow window{model::TimePoint(std::chrono::seconds(0)),
                                model::TimePoint(std::chrono::nanoseconds(INT64_MAX))};
  http::Response r{200, {}, text};
  matrix m;
  if (!decodeMatrix(r, m)) {
    for (const rangeResult& res : m.result) (void)points(res.values, window);
  }
  samples s;
  if (!readSamples(text, s)) (void)points(s, window);
  std::vector<amAlert> alerts;
  if (!readAlertList(text, alerts)) {
    for (const amAlert& a : alerts) (void)mutedReason(a);
  }
  nlohmann::json j;
  if (!base::ParseJSON(text, j)) {
    (void)decodeTargets(j);
    (void)metadataOf(j);
    double v = 0;
    (void)sampleValue(j, v);
    (void)rankValue(j);
  }
  return 0;
}
