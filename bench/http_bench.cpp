// The outbound HTTP layer over loopback: small GETs on a reused connection
// and one large body.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/http/http.h"
#include "base/testhttp/http_fake.h"

namespace {

using namespace vantrel;

void BM_ReusedGets(benchmark::State& state) {
  // Static, so the captureless handler can name it.
  static const std::string kilo(1024, 'k');
  auto srv = base::FakeHTTP::Start([](httplib::Server& s) {
    s.Get("/k", [](const httplib::Request&, httplib::Response& res) { res.set_content(kilo, "application/octet-stream"); });
  });
  auto c = http::Client::New({});
  if (!srv || !c) {
    state.SkipWithError("setup failed");
    return;
  }
  http::Request req{.URL = (*srv)->URL() + "/k"};
  for (auto _ : state) {
    auto r = (*c)->Do(base::Background(), req);
    // A failed or short answer ends the run with an error, so the reported rate stands for whole
    // bodies only.
    if (!r || r->Body.size() != kilo.size()) {
      state.SkipWithError("request failed");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kilo.size()));
}
// Wall time, because this thread spends part of each request waiting for the server, which its CPU
// time would leave out.
BENCHMARK(BM_ReusedGets)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Answers every request on its connections with the same bytes, written as
// fast as the socket takes them, so that the client's side is what is timed.
class rawServer {
 public:
  // Listens before the thread starts, so a client may connect as soon as the constructor returns.
  // The zeroed sin_port makes bind pick a free port, which getsockname reads back for port().
  explicit rawServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string head;
        char buf[4096];
        for (;;) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, size_t(n));
          size_t end;
          // A blank line ends a request head; bodies are not handled. Two heads in one read get
          // two answers, and a partial head waits in head for the next read.
          while ((end = head.find("\r\n\r\n")) != std::string::npos) {
            head.erase(0, end + 4);
            // write may take only part of a large answer, so off carries on where the last call
            // stopped.
            for (size_t off = 0; off < answer_.size();) {
              ssize_t w = ::write(c, answer_.data() + off, answer_.size() - off);
              if (w <= 0) break;
              off += size_t(w);
            }
          }
        }
        ::close(c);
      }
    });
  }
  ~rawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown ends a waiting accept but not a read on an open connection, so the join lasts
    // until the client has closed. fd_ is closed after it because the thread still uses it.
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

void BM_LargeBody(benchmark::State& state) {
  const size_t size = size_t(64) << 20;
  // The connection stays open after the answer, so Content-Length has to match the body for the
  // client to find its end.
  rawServer srv("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                std::to_string(size) + "\r\n\r\n" + std::string(size, 'b'));
  auto c = http::Client::New({});
  if (!c) {
    state.SkipWithError("setup failed");
    return;
  }
  http::Request req{.URL = "http://127.0.0.1:" + std::to_string(srv.port()) + "/big"};
  for (auto _ : state) {
    auto r = (*c)->Do(base::Background(), req);
    if (!r || r->Body.size() != size) {
      state.SkipWithError("request failed");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_LargeBody)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
