// Socket listings: parsing socket-diagnostics replies, a live listing of
// 10,000 loopback sockets, the connection view and world of 10,000 sockets,
// and GeoIP look-ups.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "modules/localhost/conns.h"
#include "modules/localhost/geoip.h"
#include "modules/localhost/sample.h"
#include "modules/localhost/sockdiag.h"
#include "modules/localhost/world.h"

namespace {

using vantrel::localhost::parseDiag;
using vantrel::localhost::socket;

// Replies of n TCP sockets with their TCP information, in buffers of at
// most 32 KiB as the kernel sends them.
std::vector<std::vector<uint8_t>> replies(int n) {
  // Starts with one empty buffer, so out.back() is valid for the first message.
  std::vector<std::vector<uint8_t>> out(1);
  for (int i = 0; i < n; i++) {
    // One message is a 16-byte netlink header, a 72-byte socket record and a 236-byte attribute,
    // 324 bytes in all. That is a multiple of 4, so messages follow each other without padding.
    // Bytes not set below stay zero.
    std::vector<uint8_t> m(16 + 72 + 236, 0);
    uint32_t len = uint32_t(m.size());
    uint16_t type = 20, alen = 236, atype = 2;
    std::memcpy(m.data(), &len, 4);
    std::memcpy(m.data() + 4, &type, 2);
    m[16] = 2;
    m[17] = 1;
    // The port goes in network order, high byte first: i = 300 gives 1, 44. The lengths, types and
    // inode are copied in host order.
    m[20] = uint8_t(i >> 8), m[21] = uint8_t(i);
    m[24] = 127, m[27] = 1, m[40] = 127, m[43] = 1;
    uint32_t inode = uint32_t(1000 + i);
    std::memcpy(m.data() + 16 + 68, &inode, 4);
    // The attribute starts at 16 + 72 = 88, and its length of 236 includes its own 4-byte header.
    std::memcpy(m.data() + 88, &alen, 2);
    std::memcpy(m.data() + 90, &atype, 2);
    // A message is never split over two buffers. 101 of them fit (32,724 bytes), so 10,000 sockets
    // make 99 full buffers and one with a single message.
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
    // Cleared once a round, not per buffer, so got gathers the sockets of all buffers; clear keeps
    // the reserved capacity.
    got.clear();
    for (const auto& b : bufs) {
      if (!parseDiag(b, "tcp", got)) state.SkipWithError("parse failed");
    }
    benchmark::DoNotOptimize(got.data());
  }
}
BENCHMARK(BM_ParseDiag10k)->Unit(benchmark::kMillisecond);

// 5,000 loopback connections held by this process (10,000 sockets and the
// listener), listed whole.
void BM_ListLive10k(benchmark::State& state) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // The benchmark holds 10,001 descriptors itself; the other 99 are for whatever else the process
  // has open.
  if (lim.rlim_cur < 10100) {
    // The soft limit asked for works out to the hard limit, which needs no privilege. A hard limit
    // of 4,096 gives 4,096 and the benchmark is skipped.
    rlimit want{std::min<rlim_t>(std::max<rlim_t>(lim.rlim_max, 10100), lim.rlim_max), lim.rlim_max};
    if (want.rlim_cur < 10100 || ::setrlimit(RLIMIT_NOFILE, &want) != 0) {
      state.SkipWithError("cannot raise the descriptor limit to 10,100");
      return;
    }
  }
  std::vector<int> fds;
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one; getsockname writes it back into a, which the
  // connects below use.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 512) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    state.SkipWithError("cannot listen on 127.0.0.1");
    return;
  }
  fds.push_back(l);
  for (int i = 0; i < 5000; i++) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A blocking connect on loopback completes once the connection is queued at the listener,
    // before accept4 runs, so one thread can open both ends.
    if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
    fds.push_back(c);
    int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) break;
    fds.push_back(s);
  }
  // The listener and two ends of 5,000 connections: 1 + 2 * 5,000. Any early break above leaves
  // fewer.
  if (fds.size() != 10001) state.SkipWithError("cannot open 5,000 loopback pairs");
  size_t n = 0;
  for (auto _ : state) {
    auto got = vantrel::localhost::listSockets();
    if (!got) {
      state.SkipWithError(got.error().Text().c_str());
      // Leaves the loop rather than the function, so the descriptors are still closed below.
      break;
    }
    n = got->sockets.size();
  }
  state.counters["sockets"] = double(n);
  for (int fd : fds) ::close(fd);
}
BENCHMARK(BM_ListLive10k)->Unit(benchmark::kMillisecond);

// 10,000 sockets of 200 processes over 600 remote addresses (and a few
// listeners and local pairs), classified, kept, capped at 500 and built into
// the world, poll after poll.
void BM_ConnectionView10k(benchmark::State& state) {
  namespace lh = vantrel::localhost;
  using vantrel::base::Addr;
  auto s = std::make_shared<lh::sample>();
  s->host.name = "box";
  lh::nic eth;
  eth.name = "eth0";
  eth.addrs = {"192.0.2.7"};
  s->nics = {eth};
  // Pids 1000 to 1199, the same range that add assigns as socket owners.
  for (int64_t pid = 1000; pid < 1200; pid++) {
    lh::process p;
    p.pid = pid;
    p.comm = "p" + std::to_string(pid);
    s->procs.push_back(p);
  }
  // Creates the empty socket list; add reads its size and appends to it, so this must come first.
  s->socks.emplace();
  // The parameter state is the socket's state and hides the benchmark's state inside this lambda.
  auto add = [&](Addr local, uint16_t lport, Addr remote, uint16_t rport, uint8_t state) {
    lh::socket k;
    k.proto = "tcp";
    k.state = state;
    k.localAddr = local;
    k.localPort = lport;
    k.remoteAddr = remote;
    k.remotePort = rport;
    // Numbered from 1 by list position, so each inode is unique and owners gets one entry per
    // socket. Inode 201 belongs to pid 1001.
    k.inode = k.cookie = uint32_t(s->socks->size() + 1);
    k.counted = true;
    k.sent = k.received = uint64_t(k.inode) * 100;
    s->owners.emplace(k.inode, 1000 + int64_t(k.inode % 200));
    s->socks->push_back(k);
  };
  Addr own = Addr::From4({192, 0, 2, 7}), any = Addr::From4({0, 0, 0, 0});
  for (uint16_t port : {22, 80, 443, 5432}) add(any, port, any, 0, 10);
  while (s->socks->size() < 10000) {
    // The index is the current list size, so it starts at 4, after the listeners.
    size_t i = s->socks->size();
    // i % 600 is split over two bytes to give 600 distinct addresses: i = 1100 leaves 500, which
    // becomes 203.2.0.1.
    Addr remote = Addr::From4({203, uint8_t(i % 600 / 250), uint8_t(i % 600 % 250), 1});
    // Tested before the division by 3, so i = 150, which meets both conditions, becomes a local
    // pair.
    if (i % 50 == 0) {
      add(Addr::From4({127, 0, 0, 1}), uint16_t(40000 + i % 20000), Addr::From4({127, 0, 0, 1}), 5432, 1);
    } else if (i % 3 == 0) {
      add(own, 443, remote, uint16_t(30000 + i % 30000), 1);  // accepted
    } else {
      add(own, uint16_t(30000 + i % 30000), remote, 443, 1);
    }
  }
  // Two samples taking turns, each listing more bytes than the other.
  std::shared_ptr<lh::sample> turns[2] = {s, std::make_shared<lh::sample>(*s)};
  // Kept across rounds, so each sample is viewed after the one before it.
  lh::connState st;
  lh::buildInput in{"m", true, {}, &st, 60 * vantrel::base::Second, 500, nullptr};
  int64_t sec = 0;
  size_t edges = 0;
  for (auto _ : state) {
    sec += 2;
    // prev is the sample the last round used as cur: at sec = 2 cur is turns[0], and at sec = 4 it
    // is turns[1] with turns[0] as prev.
    const lh::sample& prev = *turns[sec / 2 % 2];
    std::shared_ptr<lh::sample> cur = turns[(sec / 2 + 1) % 2];
    cur->at = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000 + sec));
    cur->steady = std::chrono::steady_clock::time_point(std::chrono::seconds(sec));
    // Totals grow from the previous sample's: socket 8 gains 1,000 bytes sent and 1,500 received
    // in the 2 seconds. Sockets whose index divides by 35 stay still. This update is part of the
    // timed work.
    for (size_t i = 0; i < cur->socks->size(); i++) {
      (*cur->socks)[i].sent = (*prev.socks)[i].sent + 1000 * (i % 7);
      (*cur->socks)[i].received = (*prev.socks)[i].received + 500 * (i % 5);
    }
    // The sample object is reused every second round, so the view from its earlier turn is dropped
    // before viewSample sees it again.
    cur->view.reset();
    st.viewSample(cur);
    lh::world w = lh::buildWorld(in, *cur);
    edges = w.edges.size();
    benchmark::DoNotOptimize(w);
  }
  state.counters["edges"] = double(edges);
}
BENCHMARK(BM_ConnectionView10k)->Unit(benchmark::kMillisecond);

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
    // Opening is outside the timing, but l is destroyed at the end of each round with the timer
    // running.
    auto l = vantrel::localhost::openGeoIP((dir / "GeoLite2-City.mmdb").string(), (dir / "GeoLite2-ASN.mmdb").string());
    state.ResumeTiming();
    size_t found = 0;
    // Adds 1 for each address with a non-empty result; passing the sum to DoNotOptimize keeps the
    // look-ups from being optimised away.
    for (const auto& a : addrs) found += !(*l)->locate(a).empty();
    benchmark::DoNotOptimize(found);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_Locate10k)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, which runs the benchmarks registered in every file linked into the program, so a
// program can hold only one.
BENCHMARK_MAIN();
