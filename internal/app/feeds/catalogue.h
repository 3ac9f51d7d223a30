#pragma once
// The metric catalogue the grid and treemap lenses and the filter's metric
// terms read, and the answerers (internal/nl/lookup) that decide which
// offered metric answers for which entity.
//
// Threads: pure functions over values; any thread.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lens/grid/grid.h"
#include "internal/nl/lookup/lookup.h"
#include "sdk/module/module.h"

namespace vantrel::app {

using lookup::answerer;
using lookup::metricsFor;
using lookup::toolMetric;

// Equal instance, name, unit, extra flag and kinds in the same order.
bool sameMetric(const grid::Metric& a, const grid::Metric& b);
bool sameCatalogue(const std::vector<grid::Metric>& a, const std::vector<grid::Metric>& b);

}  // namespace vantrel::app
