/*
 * Collects the references that are both external and missing into one entry per id and version.
 * Two instances "a" and "b" of the same package and version give one entry naming both.
 */
#include "internal/app/world/missing.h"

#include <algorithm>

namespace vantrel::app {

std::vector<missingModule> groupMissing(const std::vector<externalRef>& refs) {
  std::vector<missingModule> out;
  for (const auto& r : refs) {
    if (!r.external || !r.missing) continue;
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const missingModule& m) { return m.id == r.id && m.version == r.version; });
    if (it != out.end()) {
      it->names.push_back(r.name);
    } else {
      out.push_back(missingModule{r.id, r.version, {r.name}});
    }
  }
  return out;
}

}  // namespace vantrel::app
