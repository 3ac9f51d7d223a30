/*
 * Uint64 advances a 128-bit state held in hi_ and lo_ and scrambles it into one word; the other
 * draws here are built on that word. Bounded integers and the normal and exponential draws may
 * reject a word and take another, so one call can advance the state several times. The two
 * ziggurat samplers share tables that are computed on first use.
 */
#include "base/pcg.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vantrel::base {

namespace {

using u128 = unsigned __int128;

[[noreturn]] void badBound(const char* what) {
  std::fprintf(stderr, "base::PCG: invalid argument to %s\n", what);
  std::abort();
}

// Ziggurat tables of Marsaglia and Tsang, "The Ziggurat Method for Generating
// Random Variables" (2000): 128 strips for the normal density, 256 for the
// exponential, set up in double precision and stored as 32-bit values.
constexpr double kNormR = 3.442619855899;
constexpr double kExpR = 7.69711747013104972;

struct Ziggurat {
  uint32_t kn[128];
  float wn[128];
  float fn[128];
  uint32_t ke[256];
  float we[256];
  float fe[256];

  // Works from the outermost strip inwards, each edge following from the one before. The k tables
  // hold the ratio of neighbouring edges as an integer, below which a point surely lies under the
  // curve; the w tables scale an integer to x; the f tables hold the density at the edge. The
  // scale is 2^31 for the normal, whose integer is signed, and 2^32 for the exponential.
  Ziggurat() {
    const double m1 = 2147483648.0;
    const double m2 = 4294967296.0;

    double dn = kNormR, tn = dn;
    const double vn = 9.91256303526217e-3;
    double q = vn / std::exp(-0.5 * dn * dn);
    kn[0] = static_cast<uint32_t>((dn / q) * m1);
    // A zero threshold makes strip 1 always take the full density test.
    kn[1] = 0;
    wn[0] = static_cast<float>(q / m1);
    wn[127] = static_cast<float>(dn / m1);
    fn[0] = 1.0f;
    fn[127] = static_cast<float>(std::exp(-0.5 * dn * dn));
    for (int i = 126; i >= 1; i--) {
      dn = std::sqrt(-2.0 * std::log(vn / dn + std::exp(-0.5 * dn * dn)));
      kn[i + 1] = static_cast<uint32_t>((dn / tn) * m1);
      tn = dn;
      fn[i] = static_cast<float>(std::exp(-0.5 * dn * dn));
      wn[i] = static_cast<float>(dn / m1);
    }

    double de = 7.697117470131487, te = de;
    const double ve = 3.949659822581572e-3;
    q = ve / std::exp(-de);
    ke[0] = static_cast<uint32_t>((de / q) * m2);
    ke[1] = 0;
    we[0] = static_cast<float>(q / m2);
    we[255] = static_cast<float>(de / m2);
    fe[0] = 1.0f;
    fe[255] = static_cast<float>(std::exp(-de));
    for (int i = 254; i >= 1; i--) {
      de = -std::log(ve / de + std::exp(-de));
      ke[i + 1] = static_cast<uint32_t>((de / te) * m2);
      te = de;
      fe[i] = static_cast<float>(std::exp(-de));
      we[i] = static_cast<float>(de / m2);
    }
  }
};

const Ziggurat& zig() {
  // Built by the first caller; the language makes this initialization happen once even across
  // threads.
  static const Ziggurat z;
  return z;
}

}  // namespace

uint64_t PCG::Uint64() {
  // state = state * mul + inc, modulo 2^128
  constexpr u128 mul = (u128{2549297995355413924ULL} << 64) | 4865540595714422341ULL;
  constexpr u128 inc = (u128{6364136223846793005ULL} << 64) | 1442695040888963407ULL;
  const u128 state = ((u128{hi_} << 64) | lo_) * mul + inc;
  hi_ = static_cast<uint64_t>(state >> 64);
  lo_ = static_cast<uint64_t>(state);

  // DXSM output: double xorshift multiply of the high half.
  uint64_t h = hi_;
  h ^= h >> 32;
  h *= 0xda942042e4dd58b5ULL;
  h ^= h >> 48;
  // The low half is made odd so that the product loses nothing of h modulo 2^64.
  h *= (lo_ | 1);
  return h;
}

uint64_t PCG::Uint64N(uint64_t n) {
  if (n == 0) badBound("Uint64N");
  // For a power of two the low bits are already even: n = 8 keeps three bits.
  if ((n & (n - 1)) == 0) return Uint64() & (n - 1);
  // Lemire's multiply-and-reject: the high word of word × n, redrawn in the
  // rare case the low word falls in the biased band below 2^64 mod n.
  u128 p = u128{Uint64()} * n;
  if (static_cast<uint64_t>(p) < n) {
    // This is 2^64 mod n, which is below n, so the division is skipped unless the low word is
    // below n. For n = 3 it is 1, and only a low word of 0 is redrawn.
    const uint64_t thresh = (0 - n) % n;
    while (static_cast<uint64_t>(p) < thresh) p = u128{Uint64()} * n;
  }
  return static_cast<uint64_t>(p >> 64);
}

int64_t PCG::Int64N(int64_t n) {
  // Checked before the cast, which would turn a negative n into a huge bound.
  if (n <= 0) badBound("Int64N");
  return static_cast<int64_t>(Uint64N(static_cast<uint64_t>(n)));
}

int PCG::IntN(int n) {
  if (n <= 0) badBound("IntN");
  return static_cast<int>(Uint64N(static_cast<uint64_t>(n)));
}

// 53 bits fit a double exactly, so the result is a multiple of 2^-53 from 0 up to but not
// including 1.
double PCG::Float64() { return static_cast<double>(Uint64() & ((uint64_t{1} << 53) - 1)) / 9007199254740992.0; }

double PCG::NormFloat64() {
  const Ziggurat& z = zig();
  for (;;) {
    // One word serves twice: the low 32 bits give the signed position and the next seven the
    // strip.
    const uint64_t u = Uint64();
    const auto j = static_cast<int32_t>(static_cast<uint32_t>(u));
    const size_t i = (u >> 32) & 0x7F;
    double x = static_cast<double>(j) * static_cast<double>(z.wn[i]);
    // Negated as unsigned because the lowest int32 has no positive counterpart.
    const uint32_t absJ = j < 0 ? 0u - static_cast<uint32_t>(j) : static_cast<uint32_t>(j);
    if (absJ < z.kn[i]) return x;  // the common case, well over 99 %
    if (i == 0) {
      // The tail beyond kNormR.
      for (;;) {
        x = -std::log(Float64()) * (1.0 / kNormR);
        const double y = -std::log(Float64());
        if (y + y >= x * x) break;
      }
      // The sign comes from the j already drawn.
      return j > 0 ? kNormR + x : -kNormR - x;
    }
    // Picks a random height between the densities at the strip's two edges and accepts x if it
    // lies under the curve, else starts over. Strip 0 has returned by now, so i - 1 is valid.
    const float f = z.fn[i] + static_cast<float>(Float64()) * (z.fn[i - 1] - z.fn[i]);
    if (f < static_cast<float>(std::exp(-0.5 * x * x))) return x;
  }
}

double PCG::ExpFloat64() {
  const Ziggurat& z = zig();
  for (;;) {
    const uint64_t u = Uint64();
    const auto j = static_cast<uint32_t>(u);
    const size_t i = static_cast<uint8_t>(u >> 32);
    const double x = static_cast<double>(j) * static_cast<double>(z.we[i]);
    if (j < z.ke[i]) return x;
    // Past any point the exponential tail has the same shape as the whole, so a shifted draw needs
    // no rejection.
    if (i == 0) return kExpR - std::log(Float64());
    const float f = z.fe[i] + static_cast<float>(Float64()) * (z.fe[i - 1] - z.fe[i]);
    if (f < static_cast<float>(std::exp(-x))) return x;
  }
}

std::vector<int> PCG::Perm(int n) {
  if (n < 0) badBound("Perm");
  std::vector<int> p(static_cast<size_t>(n));
  // Starts from 0 to n - 1 in order and only swaps, so each number stays in exactly once; n = 0
  // gives an empty vector.
  for (int i = 0; i < n; i++) p[static_cast<size_t>(i)] = i;
  Shuffle(n, [&p](int i, int j) { std::swap(p[static_cast<size_t>(i)], p[static_cast<size_t>(j)]); });
  return p;
}

}  // namespace vantrel::base
