#include "sdk/model/keyhash.h"

#include <sys/random.h>
#include <xxhash.h>

namespace vantrel::model {

namespace {

uint64_t drawSeed() {
  uint64_t seed = 0;
  while (seed == 0) {
    if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) seed = 0;
  }
  return seed;
}

// Drawn on first use, so maps made during static start-up hash alike.
uint64_t seed() {
  static const uint64_t s = drawSeed();
  return s;
}

}  // namespace

uint64_t hashText(std::string_view s) { return XXH3_64bits_withSeed(s.data(), s.size(), seed()); }

uint64_t hashEdgeKey(const EdgeKey& k) {
  // Chained seeds keep ("a", "bc") and ("ab", "c") apart.
  uint64_t s = seed();
  uint64_t h = XXH3_64bits_withSeed(k.From.view().data(), k.From.size(), s);
  h = XXH3_64bits_withSeed(k.To.view().data(), k.To.size(), h ^ s);
  return XXH3_64bits_withSeed(k.Rel.view().data(), k.Rel.size(), h ^ s);
}

}  // namespace vantrel::model
