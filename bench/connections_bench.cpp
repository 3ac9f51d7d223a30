// Socket listings: parsing socket-diagnostics replies; GeoIP look-ups.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "modules/localhost/geoip.h"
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

// 10,000 distinct public addresses against the test databases (written by
// modules/localhost/testdata/make_mmdb.pl), a fresh locator each time.
void BM_Locate10k(benchmark::State& state) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / "vantrel-geoip-bench";
  fs::create_directories(dir);
  std::string cmd = "perl " VANTREL_SOURCE_DIR "/modules/localhost/testdata/make_mmdb.pl " + dir.string();
  if (std::system(cmd.c_str()) != 0) {
    state.SkipWithError("cannot write the test databases");
    return;
  }
  std::vector<vantrel::base::Addr> addrs;
  for (int i = 0; i < 10000; i++) {
    addrs.push_back(i < 256 ? vantrel::base::Addr::From4({203, 0, 113, uint8_t(i)})
                            : vantrel::base::Addr::From4({8, 0, uint8_t(i >> 8), uint8_t(i)}));
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto l = vantrel::localhost::openGeoIP((dir / "GeoLite2-City.mmdb").string(), (dir / "GeoLite2-ASN.mmdb").string());
    state.ResumeTiming();
    size_t found = 0;
    for (const auto& a : addrs) found += !(*l)->locate(a).empty();
    benchmark::DoNotOptimize(found);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_Locate10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
