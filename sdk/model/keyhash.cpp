#include "sdk/model/keyhash.h"

#include "base/hash.h"

namespace vantrel::model {

uint64_t hashText(std::string_view s) { return base::Hash(s); }

uint64_t hashEdgeKey(const EdgeKey& k) {
  // Chained seeds keep ("a", "bc") and ("ab", "c") apart.
  uint64_t seed = base::HashSeed();
  uint64_t h = base::HashWithSeed(k.From.view(), seed);
  h = base::HashWithSeed(k.To.view(), h ^ seed);
  return base::HashWithSeed(k.Rel.view(), h ^ seed);
}

}  // namespace vantrel::model
