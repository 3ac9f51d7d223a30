// Whether two metric catalogues are the same.
#include "internal/app/feeds/catalogue.h"

#include <algorithm>

namespace vantrel::app {

bool sameMetric(const grid::Metric& a, const grid::Metric& b) {
  return a.Instance == b.Instance && a.Name == b.Name && a.Unit == b.Unit && a.Extra == b.Extra && a.Kinds == b.Kinds;
}

bool sameCatalogue(const std::vector<grid::Metric>& a, const std::vector<grid::Metric>& b) {
  // The four-iterator form also compares lengths, so a shorter catalogue never equals a longer one
  // and b is not read past its end.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameMetric);
}

}  // namespace vantrel::app
