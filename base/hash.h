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

}  // namespace vantrel::base
