#include "sdk/model/keyhash.h"

#include "base/hash.h"

namespace vantrel::model {

uint64_t hashText(std::string_view s) { return base::Hash(s); }

uint64_t hashEdgeKey(const EdgeKey& k) {
  // The ends' own hashes, in order, seed the relation's: (a, b) and (b, a)
  // differ, and no end's bytes are read again.
  const uint64_t ends[2] = {k.From.hash(), k.To.hash()};
  uint64_t h = base::Hash(std::string_view(reinterpret_cast<const char*>(ends), sizeof ends));
  return base::HashWithSeed(k.Rel.view(), h);
}

}  // namespace vantrel::model
