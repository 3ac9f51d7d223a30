// Socket listings: parsing socket-diagnostics replies.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "modules/localhost/sockdiag.h"

namespace {

using vantrel::localhost::parseDiag;
using vantrel::localhost::socket;

// Replies of n TCP sockets with their TCP information, in buffers of at
// most 32 KiB as the kernel sends them.
std::vector<std::vector<uint8_t>> replies(int n) {
  std::vector<std::vector<uint8_t>> out(1);
  for (int i = 0; i < n; i++) {
    std::vector<uint8_t> m(16 + 72 + 236, 0);
    uint32_t len = uint32_t(m.size());
    uint16_t type = 20, alen = 236, atype = 2;
    std::memcpy(m.data(), &len, 4);
    std::memcpy(m.data() + 4, &type, 2);
    m[16] = 2;
    m[17] = 1;
    m[20] = uint8_t(i >> 8), m[21] = uint8_t(i);
    m[24] = 127, m[27] = 1, m[40] = 127, m[43] = 1;
    uint32_t inode = uint32_t(1000 + i);
    std::memcpy(m.data() + 16 + 68, &inode, 4);
    std::memcpy(m.data() + 88, &alen, 2);
    std::memcpy(m.data() + 90, &atype, 2);
    if (out.back().size() + m.size() > 32768) out.emplace_back();
    out.back().insert(out.back().end(), m.begin(), m.end());
  }
  return out;
}

void BM_ParseDiag10k(benchmark::State& state) {
  auto bufs = replies(10000);
  std::vector<socket> got;
  got.reserve(10000);
  for (auto _ : state) {
    got.clear();
    for (const auto& b : bufs) {
      if (!parseDiag(b, "tcp", got)) state.SkipWithError("parse failed");
    }
    benchmark::DoNotOptimize(got.data());
  }
}
BENCHMARK(BM_ParseDiag10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
