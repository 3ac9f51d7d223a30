// The control socket's costs: one {"id":1,"op":"windows"} round trip over a
// socket from Listen and Serve, served by a thread standing in for the main
// loop and woken by the control side's wake (p99_ms; goal at most 1); eight
// clients making such round trips at once, each on its own connection
// (p99_ms_1 to p99_ms_8 and the worst of them; goal at most 5 each); and
// the main loop's poll of the control jobs while a silent client is
// connected (allocs_per_poll; goal 0).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/testing/alloc_counter.h"
#include "bench/frames.h"
#include "internal/app/app/app.h"
#include "internal/app/app/controlling.h"
#include "internal/kernel/config.h"
#include "internal/kernel/log.h"
#include "internal/kernel/string_writer.h"
#include "internal/theme/theme.h"

namespace vantrel::app {
namespace {

namespace fs = std::filesystem;

// An application whose control socket listens in a private folder; wake
// rouses whoever waits in sleep.
struct served {
  std::string dir, path;
  kernel::StringWriter logged;
  kernel::Logger log{logged, kernel::LevelInfo, nullptr};
  base::FakeClock clock;
  std::unique_ptr<app> a;
  std::function<void()> stop = [] {};
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  std::string err;

  served() {
    std::string tmpl = (fs::temp_directory_path() / "vt-ctl-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data()) ? tmpl : "";
    path = dir + "/run/vantrel/control.sock";
    auto made = app::make(false, "linux", "fake", theme::Default(), clock);
    if (!made) {
      err = made.error().Text();
      return;
    }
    a = std::move(*made);
    a->ctl = std::make_unique<ops::controlling>(
        [this] {
          std::lock_guard<std::mutex> l(mu);
          woken = true;
          cv.notify_one();
        },
        log);
    kernel::Config cfg;
    cfg.Control.Enabled = true;
    auto s = ops::listenControl(base::Background(), path, *a->ctl, log, cfg);
    if (!s) err = s.error().Text();
    else stop = std::move(*s);
  }
  ~served() {
    stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Waits for a wake or 10 ms, whichever comes first.
  void sleep() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::milliseconds(10), [this] { return woken; });
    woken = false;
  }
};

// Writes line and reads the answer up to its line feed; false on a failure.
bool exchange(int fd, const std::string& line, std::string& answer) {
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) return false;
  answer.clear();
  char buf[4096];
  while (answer.empty() || answer.back() != '\n') {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    answer.append(buf, size_t(n));
  }
  return true;
}

// A thread standing in for the main loop: it serves the control jobs each
// time it is woken, until the end.
struct mainLoop {
  served& s;
  std::atomic<bool> done{false};
  std::thread t{[this] {
    while (!done) {
      s.sleep();
      s.a->pollControl();
    }
  }};
  explicit mainLoop(served& s) : s(s) {}
  ~mainLoop() {
    done = true;
    t.join();
  }
};

const std::string kWindows = "{\"id\":1,\"op\":\"windows\"}\n";

bool answeredOK(const std::string& answer) { return answer.find("\"ok\":true") != std::string::npos; }

void BM_ControlRoundTrip(benchmark::State& state) {
  served s;
  if (!s.err.empty()) return state.SkipWithError(s.err.c_str());
  mainLoop loop(s);
  auto fd = control::Dial(s.path);
  if (!fd) return state.SkipWithError(fd.error().Text().c_str());
  std::string answer;
  bool ok = true;
  bench::timeFrames(state, [&] { ok = ok && exchange(*fd, kWindows, answer); });
  ::close(*fd);
  if (!ok || !answeredOK(answer)) state.SkipWithError(("bad answer: " + answer).c_str());
}
BENCHMARK(BM_ControlRoundTrip);

void BM_ControlEightClients(benchmark::State& state) {
  constexpr int kClients = 8;
  constexpr int kTrips = 2000;
  served s;
  if (!s.err.empty()) return state.SkipWithError(s.err.c_str());
  mainLoop loop(s);
  std::vector<int> fds;
  for (int i = 0; i < kClients; i++) {
    auto fd = control::Dial(s.path);
    if (!fd) {
      for (int f : fds) ::close(f);
      return state.SkipWithError(fd.error().Text().c_str());
    }
    fds.push_back(*fd);
  }
  std::vector<std::vector<double>> ms(kClients);
  std::atomic<int> failed{0};
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; c++) {
      clients.emplace_back([&, c] {
        std::string answer;
        ms[c].reserve(kTrips);
        for (int i = 0; i < kTrips; i++) {
          auto t0 = std::chrono::steady_clock::now();
          if (!exchange(fds[c], kWindows, answer) || !answeredOK(answer)) {
            failed++;
            return;
          }
          ms[c].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
      });
    }
    for (auto& t : clients) t.join();
  }
  for (int f : fds) ::close(f);
  if (failed) return state.SkipWithError("a client's round trip failed");
  double worst = 0;
  for (int c = 0; c < kClients; c++) {
    std::vector<double>& m = ms[c];
    std::sort(m.begin(), m.end());
    double p99 = m.empty() ? 0 : m[std::min(m.size() - 1, m.size() * 99 / 100)];
    state.counters["p99_ms_" + std::to_string(c + 1)] = p99;
    worst = std::max(worst, p99);
  }
  state.counters["worst_p99_ms"] = worst;
}
BENCHMARK(BM_ControlEightClients)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ControlIdlePoll(benchmark::State& state) {
  served s;
  if (!s.err.empty()) return state.SkipWithError(s.err.c_str());
  auto fd = control::Dial(s.path);
  if (!fd) return state.SkipWithError(fd.error().Text().c_str());
  (void)s.a->pollControl();
  size_t allocated = 0, served = 0;
  for (auto _ : state) {
    base::AllocCounter allocs;
    served += s.a->pollControl();
    allocated += allocs.Count();
  }
  ::close(*fd);
  if (served) state.SkipWithError("a silent client's poll served a job");
  state.counters["allocs_per_poll"] = double(allocated) / double(state.iterations());
}
BENCHMARK(BM_ControlIdlePoll);

}  // namespace
}  // namespace vantrel::app
