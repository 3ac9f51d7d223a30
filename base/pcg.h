#pragma once
// A seeded PCG random generator: 128 bits of state advanced as an LCG and
// output through the DXSM permutation, with the draws built on it (bounded
// integers, uniform floats, normal and exponential floats by the ziggurat
// method, permutations). Equal seeds give equal sequences on every machine.
// Not safe for concurrent use; each owner keeps its own generator.
#include <cstdint>
#include <vector>

namespace vantrel::base {

class PCG {
 public:
  // seed1 is the high half of the state, seed2 the low half.
  PCG(uint64_t seed1, uint64_t seed2) : hi_(seed1), lo_(seed2) {}

  void Seed(uint64_t seed1, uint64_t seed2) {
    hi_ = seed1;
    lo_ = seed2;
  }

  // A uniform 64-bit word.
  uint64_t Uint64();

  // A uniform integer in [0, n), without bias. n must be above 0.
  uint64_t Uint64N(uint64_t n);
  int64_t Int64N(int64_t n);
  int IntN(int n);

  // A uniform float in [0, 1): the low 53 bits of a word times 2^-53.
  double Float64();

  // A standard normal float (mean 0, deviation 1).
  double NormFloat64();

  // A standard exponential float (rate 1, mean 1), in (0, +max].
  double ExpFloat64();

  // A uniformly random ordering of 0 to n-1 (Fisher-Yates from the top).
  std::vector<int> Perm(int n);

  // Shuffles n elements through swap(i, j), the same draws Perm takes.
  template <typename Swap>
  void Shuffle(int n, Swap&& swap) {
    for (int i = n - 1; i > 0; i--) {
      swap(i, static_cast<int>(Uint64N(static_cast<uint64_t>(i) + 1)));
    }
  }

  bool operator==(const PCG&) const = default;

 private:
  uint64_t hi_;
  uint64_t lo_;
};

}  // namespace vantrel::base
