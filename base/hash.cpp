/*
 * Hashes byte strings with XXH3 under one seed that is drawn on the first use of HashSeed and then
 * kept for the whole process.
 */
#include "base/hash.h"

#include <sys/random.h>
#include <xxhash.h>

#include <cerrno>
#include <chrono>

namespace vantrel::base {

namespace {

uint64_t drawSeed() {
  uint64_t seed = 0;
  while (seed == 0) {
    ssize_t n = getrandom(&seed, sizeof seed, 0);
    // A full draw goes back to the loop test, so a zero is drawn again.
    if (n == ssize_t(sizeof seed)) continue;
    if (n < 0 && errno == EINTR) continue;
    // No kernel randomness: the clock at least differs between runs.
    seed = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9e3779b97f4a7c15ULL |
           1;
  }
  return seed;
}

}  // namespace

uint64_t HashSeed() {
  static const uint64_t seed = drawSeed();
  return seed;
}

uint64_t Hash(std::string_view bytes) { return HashWithSeed(bytes, HashSeed()); }

uint64_t HashWithSeed(std::string_view bytes, uint64_t seed) {
  return XXH3_64bits_withSeed(bytes.data(), bytes.size(), seed);
}

}  // namespace vantrel::base
