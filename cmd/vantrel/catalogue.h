#pragma once
// Which offered metric answers for which entity, and the metric catalogue
// the grid and treemap lenses and the filter's metric terms read. A metric
// answers for the entities of its own instance (of its kinds, or of every
// kind when it names none); a joined metric also answers for the entities
// of other instances of the kinds it names.
//
// Threads: pure functions over values; any thread.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lens/grid/grid.h"
#include "sdk/module/module.h"

namespace vantrel::app {

// A metric that one module instance offers.
struct toolMetric {
  std::string instance;
  module::Metric metric;

  // Whether this metric answers for the entity of that ref; a ref that does
  // not parse is answered by no metric.
  bool answers(std::string_view ref) const;
  // The same for a ref already split into instance and kind.
  bool answers(std::string_view refInstance, std::string_view refKind) const;
};

// The metric of that name answering for the ref: the ref's own instance's
// first, else the first in list order (a joined one); null for none.
const toolMetric* answerer(std::span<const toolMetric> metrics, std::string_view ref, std::string_view name);
// The metrics of the ref's own instance answering for it, then those of
// other instances whose names are not listed yet.
std::vector<const toolMetric*> metricsFor(std::span<const toolMetric> metrics, std::string_view ref);

// Equal instance, name, unit, extra flag and kinds in the same order.
bool sameMetric(const grid::Metric& a, const grid::Metric& b);
bool sameCatalogue(const std::vector<grid::Metric>& a, const std::vector<grid::Metric>& b);

}  // namespace vantrel::app
