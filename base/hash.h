#pragma once
// A seeded 64-bit hash of byte strings (XXH3). The process seed is drawn
// from the kernel's random source once, so hash values differ between runs
// and cannot be steered from outside.
#include <cstdint>
#include <string_view>

namespace vantrel::base {

// The process-wide seed: random, never zero, the same for the whole run.
uint64_t HashSeed();

// XXH3-64 of bytes with the process seed.
uint64_t Hash(std::string_view bytes);
// XXH3-64 of bytes with a seed of the caller's.
uint64_t HashWithSeed(std::string_view bytes, uint64_t seed);

// 64-bit FNV-1a, for values that must be the same in every run (layout
// seeds, content-derived identifiers). Feed more bytes by passing the
// previous result as h.
inline constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t Fnv1a(std::string_view bytes, uint64_t h = kFnvOffset) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace vantrel::base
