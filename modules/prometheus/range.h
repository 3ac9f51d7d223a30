#pragma once
// Range answers: the form of a range request, and the answer read in one
// pass over its raw bytes: the envelope and each result's labels through a
// small walker, each result's values through a fast sample scanner (the
// general JSON reader only for layouts it does not take), and the points of
// a result within the query's window.
//
// Threading: pure functions; any thread.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/http.h"
#include "modules/prometheus/client.h"
#include "sdk/data/series.h"

namespace vantrel::prometheus {

struct sample {
  double t = 0;  // Unix seconds
  double v = 0;
  bool ok = false;  // v is a finite number
};

// A result's values, with the failure met while reading them, reported when
// its points are taken.
struct samples {
  std::vector<sample> at;
  base::Error err;
};

struct rangeResult {
  std::map<std::string, std::string> metric;
  samples values;
};

struct matrix {
  std::string resultType;
  std::vector<rangeResult> result;
};

values rangeForm(std::string_view query, model::TimePoint start, model::TimePoint end, base::Duration step);
// Unix seconds with exactly three decimals.
std::string unixSeconds(model::TimePoint t);

// The fast scanner; accepted false when the layout is not its own.
samples plainSamples(std::string_view raw, bool& accepted);
// The general reader's way, for one list of pairs of raw JSON values.
samples rawSamples(std::string_view raw, base::Error& unreadable);
// The samples of a raw values list: the scanner, else the general reader.
[[nodiscard]] base::Error readSamples(std::string_view raw, samples& out);
sample value(std::string_view text, double t);
[[nodiscard]] base::Result<std::vector<data::Point>> points(const samples& s, const data::TimeWindow& window);

// The data of an enveloped range answer, read from its raw bytes.
[[nodiscard]] base::Error decodeMatrix(const http::Response& r, matrix& out);

}  // namespace vantrel::prometheus
