#pragma once
// One summarised series of query_series, and its ranking.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/data/series.h"
#include "sdk/model/ref.h"
#include "sdk/model/value.h"

namespace vantrel::lookup {

struct seriesRow {
  model::EntityRef ref;
  model::Unit unit;
  double lo = 0, mean = 0, hi = 0, last = 0;
  int64_t samples = 0;

  // "ref: min …, mean …, max …, last … (n samples)" or "ref: no samples".
  std::string line() const;
};

seriesRow summarise(const data::Series& s, const model::Unit& unit);
// A strict weak order, highest first, NaN last.
bool higherFirst(double a, double b);
// "; ranked n entities by stat, top k:\n" and the first k rows with samples.
void writeRanked(std::string& out, std::vector<seriesRow> rows, std::string_view by, int top);

}  // namespace vantrel::lookup
