/*
 * Answers HTTP requests with plain-text reports on the running process, gathered from /proc/self,
 * mallinfo2 and dladdr. NewPprof only checks and splits the address; Start binds the socket in the
 * caller's thread, then gives the accept loop to serving_ and waits until it runs. Handlers that
 * take time wait on the shared pprofState, so stopping can wake them. Its done flag tells Start,
 * Stop and the destructor that the serving thread has left the accept loop and can be joined.
 */
#include "internal/kernel/pprof.h"

#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <httplib.h>
#include <sstream>

#include "base/format.h"
#include "base/netip.h"
#include "base/strconv.h"
#include "base/url.h"

namespace vantrel::kernel {

// Belongs to one run of the server: Start makes a new one, so neither flag is ever reset. done is
// atomic because it is polled without mu.
struct pprofState {
  std::atomic<bool> done{false};  // the serving thread has returned
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // under mu: waiting handlers give up

  // Waits for d or until the server stops; false when it stopped.
  template <class D>
  bool sleep(D d) {
    std::unique_lock l(mu);
    // wait_for returns the predicate's value, so a timeout gives true here and a stop gives false.
    // The predicate is tested before blocking, so a handler that arrives after stop() does not
    // wait at all.
    return !cv.wait_for(l, d, [&] { return stopping; });
  }
  void stop() {
    {
      // Setting the flag under mu closes the gap between a waiter's test and its block, where a
      // notification would otherwise be lost.
      std::lock_guard g(mu);
      stopping = true;
    }
    cv.notify_all();
  }
};

namespace {

// Works on the text alone, with no name lookup. "localhost" must match exactly, so "LOCALHOST" is
// refused, and so is an IPv6 address with a zone.
bool loopbackLiteral(std::string_view host) {
  if (host == "localhost") return true;
  auto a = base::ParseAddr(host);
  return a && a->Zone().empty() && a->IsLoopback();
}

// Reads in chunks until the stream ends, since /proc files do not report a useful size. The limit
// is tested between chunks: with limit 256, one read may still return up to 4096 bytes. A file
// that cannot be opened gives "".
std::string readSmall(const std::string& path, size_t limit = 1 << 20) {
  std::ifstream f(path, std::ios::binary);
  std::string out;
  char buf[4096];
  while (f && out.size() < limit) {
    f.read(buf, sizeof buf);
    out.append(buf, static_cast<size_t>(f.gcount()));
  }
  return out;
}

std::string cmdline() {
  std::string raw = readSmall("/proc/self/cmdline");
  // The kernel ends each argument with a null byte. Dropping the last one first avoids a trailing
  // newline: "prog\0-v\0" becomes "prog\n-v".
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  for (char& c : raw)
    if (c == '\0') c = '\n';
  return raw;
}

// One line per thread: id, name, state and CPU time so far.
struct threadSample {
  std::string id, name;
  char state = '?';
  uint64_t ticks = 0;
};

std::vector<threadSample> threads() {
  std::vector<threadSample> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    // Skips "." and ".."; the other entries are thread ids.
    if (e->d_name[0] == '.') continue;
    threadSample t;
    t.id = e->d_name;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    t.name = readSmall(base + "/comm", 256);
    while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    // A thread may end between readdir and this read. The text is then empty, and the sample keeps
    // state '?' and 0 ticks.
    std::string stat = readSmall(base + "/stat", 4096);
    // The thread name stands in parentheses and may itself contain blanks or ')', so fields are
    // counted from the last ')'. For "12 (a) b) S 1 ..." the rest begins at "S", which makes f[0]
    // the state, and f[11] and f[12] the user and system ticks.
    size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size()) {
      std::istringstream rest(stat.substr(close + 2));
      std::string field;
      std::vector<std::string> f;
      while (rest >> field && f.size() < 13) f.push_back(field);
      if (!f.empty()) t.state = f[0][0];
      if (f.size() >= 13) {
        auto ut = base::ParseUint(f[11]);
        auto st = base::ParseUint(f[12]);
        t.ticks = (ut ? *ut : 0) + (st ? *st : 0);
      }
    }
    out.push_back(std::move(t));
  }
  closedir(d);
  // Ids are compared as text, so "10" sorts before "9".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

std::string threadText() {
  std::string out = "thread\tname\tstate\tcpu_ticks\n";
  for (const auto& t : threads()) out += base::Sprintf("%s\t%s\t%c\t%d\n", t.id, t.name, t.state, t.ticks);
  return out;
}

std::string heapText() {
  // The word struct is needed because the function of the same name hides the type. Mapped blocks
  // lie outside the arena and are therefore added to both the first and the last figure: with
  // uordblks 1000, fordblks 200, arena 1200 and hblkhd 4096, the line shows 5096, 200, 4096 and
  // 5296.
  struct mallinfo2 mi = mallinfo2();
  return base::Sprintf(
      "heap: %d bytes in use, %d bytes free in the arena, %d bytes mapped, %d bytes from the system\n",
      mi.uordblks + mi.hblkhd, mi.fordblks, mi.hblkhd, mi.arena + mi.hblkhd);
}

int secondsParam(const httplib::Request& req, int fallback) {
  if (!req.has_param("seconds")) return fallback;
  auto v = base::ParseInt(req.get_param_value("seconds"));
  // Zero, negative and unreadable values give the fallback, while large ones are cut: 500 becomes
  // 60.
  if (!v || *v <= 0) return fallback;
  return static_cast<int>(std::min<int64_t>(*v, 60));
}

// CPU ticks each thread used over the window (shorter when the server stops).
std::string profileText(pprofState& st, int seconds) {
  auto before = threads();
  // The result is ignored on purpose of the report: after an early stop the ticks used so far are
  // still returned.
  st.sleep(std::chrono::seconds(seconds));
  auto after = threads();
  std::string out = base::Sprintf("cpu ticks per thread over %ds\nthread\tname\tcpu_ticks\n", seconds);
  for (const auto& a : after) {
    // A thread that began during the window has no earlier sample and shows its full count. One
    // that ended meanwhile is missing from after and gets no line. A thread at 120 ticks before
    // and 150 after shows 30.
    uint64_t was = 0;
    for (const auto& b : before)
      if (b.id == a.id) was = b.ticks;
    out += base::Sprintf("%s\t%s\t%d\n", a.id, a.name, a.ticks - was);
  }
  return out;
}

// Thread states sampled every 10 ms over the window.
std::string traceText(pprofState& st, int seconds) {
  std::string out = "offset_ms\tthread\tstate\n";
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::seconds(seconds);
  // The size limit is tested once per round, so the last round may pass 4 MiB by its own lines.
  while (std::chrono::steady_clock::now() < end && out.size() < (4 << 20)) {
    // The offset is measured instead of counted in steps of 10, because reading the threads adds
    // to each round's length.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    for (const auto& t : threads()) out += base::Sprintf("%d\t%s\t%c\n", ms.count(), t.id, t.state);
    if (!st.sleep(std::chrono::milliseconds(10))) break;
  }
  return out;
}

// Addresses ("0x..." separated by "+" or blanks) to function names.
std::string symbolText(std::string_view query) {
  std::string out;
  size_t i = 0;
  while (i < query.size()) {
    // Two separators in a row give an empty word, which is skipped, and a word that is not
    // hexadecimal gives no output line. At the last word j is the query's size, so i moves past it
    // and the loop ends.
    size_t j = query.find_first_of("+ \n", i);
    if (j == std::string_view::npos) j = query.size();
    std::string_view word = query.substr(i, j - i);
    i = j + 1;
    if (word.empty()) continue;
    auto addr = base::ParseUint(word.starts_with("0x") ? word.substr(2) : word, 16);
    if (!addr) continue;
    Dl_info info{};
    const char* name = "?";
    // dladdr can find the containing object and still no symbol, leaving dli_sname null; the name
    // then stays "?".
    if (dladdr(reinterpret_cast<void*>(*addr), &info) && info.dli_sname) name = info.dli_sname;
    out += base::Sprintf("%#x %s\n", *addr, name);
  }
  return out;
}

}  // namespace

bool loopbackHost(std::string_view h) {
  if (h.empty()) return false;
  std::string host(h);
  // The split fails when there is no port. "localhost" is then used whole, and "[::1]" loses its
  // brackets, because the address parser takes the bare form.
  auto split = base::SplitHostPort(h);
  if (split) {
    host = split->first;
  } else if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    host = std::string(h.substr(1, h.size() - 2));
  }
  return loopbackLiteral(host);
}

base::Result<std::shared_ptr<Pprof>> NewPprof(std::string address) {
  // Text without a colon is taken as a port: "6060" becomes "localhost:6060", and "localhost"
  // becomes "localhost:localhost", which passes here.
  if (address.find(':') == std::string::npos) address = "localhost:" + address;
  auto split = base::SplitHostPort(address);
  if (!split) return base::Fail(base::Errorf("pprof: %w", split.error()));
  if (!loopbackLiteral(split->first)) return base::Fail(base::Errorf("pprof: %q is not a loopback address", address));
  std::shared_ptr<Pprof> p(new Pprof());
  p->addr_ = address;
  p->host_ = split->first;
  // A port that is no number, or does not fit in 16 bits, is stored as -1, and Start reports it.
  auto port = base::ParseUint(split->second, 10, 16);
  p->port_ = port ? static_cast<int>(*port) : -1;
  return p;
}

// Destroying a joinable std::thread ends the process, so a server still running is stopped here.
// Unlike Stop, this has no deadline and waits as long as the thread needs.
Pprof::~Pprof() {
  if (!serving_.joinable()) return;
  state_->stop();
  // The listener closes only once the thread runs; stop until it returns.
  while (!state_->done.load()) {
    srv_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  serving_.join();
}

std::string Pprof::Addr() const { return base::JoinHostPort(host_, base::Itoa(bound_)); }

base::Error Pprof::Start(const base::Context& ctx) {
  if (port_ < 0) return base::Errorf("listen tcp %s: unknown port", addr_);
  // Stop joins the thread when it succeeds, so a stopped server passes this check and can be
  // started again.
  if (serving_.joinable()) return base::Errorf("pprof: already started");
  state_ = std::make_shared<pprofState>();
  srv_ = std::make_unique<httplib::Server>();
  srv_->set_read_timeout(5, 0);
  srv_->set_keep_alive_timeout(1);
  // A page in a browser must not reach this through a rebound DNS name.
  srv_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // A request without a Host header gives "" here, which loopbackHost refuses.
    if (!loopbackHost(req.get_header_value("Host"))) {
      res.status = 403;
      res.set_content("host not allowed\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto text = [](httplib::Response& res, std::string body) { res.set_content(std::move(body), "text/plain; charset=utf-8"); };
  srv_->Get("/debug/pprof/", [text](const httplib::Request&, httplib::Response& res) {
    text(res,
         "profiles:\n"
         "  cmdline   the command line\n"
         "  heap      the allocator's heap statistics\n"
         "  threads   the threads with their state and CPU time\n"
         "  profile   CPU time per thread over ?seconds=N (default 30)\n"
         "  symbol    addresses to function names\n"
         "  trace     thread states sampled every 10ms over ?seconds=N (default 1)\n");
  });
  srv_->Get("/debug/pprof/cmdline", [text](const httplib::Request&, httplib::Response& res) { text(res, cmdline()); });
  srv_->Get("/debug/pprof/heap", [text](const httplib::Request&, httplib::Response& res) { text(res, heapText()); });
  srv_->Get("/debug/pprof/threads", [text](const httplib::Request&, httplib::Response& res) { text(res, threadText()); });
  srv_->Get("/debug/pprof/goroutine", [text](const httplib::Request&, httplib::Response& res) { text(res, threadText()); });
  pprofState* st = state_.get();  // outlives the server's handlers
  srv_->Get("/debug/pprof/profile", [text, st](const httplib::Request& req, httplib::Response& res) {
    text(res, profileText(*st, secondsParam(req, 30)));
  });
  srv_->Get("/debug/pprof/trace", [text, st](const httplib::Request& req, httplib::Response& res) {
    text(res, traceText(*st, secondsParam(req, 1)));
  });
  auto symbol = [text](const httplib::Request& req, httplib::Response& res) {
    // In a query such as ?0x4010 the address is the parameter's name, not its value, so the first
    // key is used. A request body takes precedence.
    std::string q = req.body.empty() ? req.params.empty() ? std::string() : req.params.begin()->first : req.body;
    if (q.empty()) q = req.get_param_value("addr");
    text(res, q.empty() ? std::string("num_symbols: 1\n") : symbolText(q));
  };
  srv_->Get("/debug/pprof/symbol", symbol);
  srv_->Post("/debug/pprof/symbol", symbol);
  // "localhost" is bound as the IPv4 address, so the result does not depend on how the name
  // resolves.
  std::string bindHost = host_ == "localhost" ? "127.0.0.1" : host_;
  // Binding happens before the thread exists, so that a port already taken comes back as Start's
  // own error.
  if (port_ == 0) {
    bound_ = srv_->bind_to_any_port(bindHost);
    if (bound_ <= 0) return base::Errorf("listen tcp %s: cannot bind", addr_);
  } else {
    if (!srv_->bind_to_port(bindHost, port_)) return base::Errorf("listen tcp %s: address in use or not available", addr_);
    bound_ = port_;
  }
  // The thread shares ownership of the state but holds the server by raw pointer, so srv_ must
  // stay alive until the join.
  serving_ = std::thread([s = srv_.get(), st = state_] {
    s->listen_after_bind();
    st->done.store(true);
  });
  // Until the thread has marked the server running, stop() would not close
  // the listener: wait for that (bounded) before handing the server out.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The wait ends at the earlier of five seconds and the caller's deadline.
  if (auto d = ctx.Deadline(); d && *d < limit) limit = *d;
  while (!srv_->is_running()) {
    if (state_->done.load()) {
      serving_.join();
      return base::Errorf("listen tcp %s: the server ended before it listened", addr_);
    }
    if (std::chrono::steady_clock::now() >= limit) {
      // ctx is not passed on: its deadline may be the one that just ran out, and Stop would then
      // give up with the thread unjoined.
      base::Error err = Stop(base::Background());
      return base::JoinErrors(base::Errorf("listen tcp %s: the server did not start listening", addr_), err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return base::Error();
}

base::Error Pprof::Stop(const base::Context& ctx) {
  // Makes Stop harmless before Start and after an earlier successful Stop.
  if (!serving_.joinable()) return base::Error();
  state_->stop();
  // listen_after_bind returns once the listener is closed and the workers
  // are done; close it again until then, within the deadline.
  auto deadline = ctx.Deadline();
  while (!state_->done.load()) {
    srv_->stop();
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      // The thread stays joinable here, so a later Stop or the destructor can finish the work.
      return base::Errorf("pprof did not stop: %w", base::ErrDeadlineExceeded);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  serving_.join();
  return base::Error();
}

}  // namespace vantrel::kernel
