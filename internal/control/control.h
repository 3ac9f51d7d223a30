#pragma once
// The control protocol and its server: another program writes requests as
// single lines of JSON on a stream connection and reads one JSON line back
// per request. The package decodes and checks each line, hands every valid
// request to one Handler and writes back the Response it returns. It knows
// nothing of windows or commands.
//
// Threads: a Server is shared by every connection it serves. ServeConn runs
// on the caller's task and starts one task per request; the handler runs on
// those tasks, at most inFlight of them at once across all connections.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include <cstdio>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace vantrel::kernel {
class Logger;
}

namespace vantrel::control {

// The longest request line with its newline, and the reader's first buffer.
inline constexpr size_t kMaxLine = 64 * 1024;
inline constexpr size_t kFirstBuffer = 4096;
// The requests the app's server handles at once; a client that keeps to
// it is never answered busy by the app alone.
inline constexpr int kSlots = 16;

// One request line. ID and Args hold their JSON text (compact), empty when
// absent.
struct Request {
  std::string ID;
  std::string Op;
  int64_t Window = 0;
  std::string Command;
  std::string Tool;
  std::string Args;

  // args as a JSON object of strings: empty args or null give an empty map.
  [[nodiscard]] base::Result<std::map<std::string, std::string>> StringArgs() const;
  // The protocol's rules for this request; empty when it passes.
  [[nodiscard]] base::Error check() const;
};

// One answer line. Result holds JSON text, empty for none (null).
struct Response {
  std::string ID;
  bool ok = false;
  std::string Result;
  std::string Error;
};

// A successful answer whose result is the text.
Response TextResponse(std::string_view text);
// A failed answer with the error's text.
Response ErrorResponse(std::string_view text);

// Decodes one trimmed request line: member names match without regard to
// case, the last of a repeated name counts, null leaves a field at zero,
// other members are ignored. The error is the problem's text
// ("syntax error at byte N", "window must be a int", ...).
[[nodiscard]] base::Result<Request> DecodeRequest(std::string_view line);
// The answer line: compact JSON, members id, ok, result, error, and a
// newline. A result that is not one JSON value answers a failure instead.
std::string EncodeResponse(const Response& r);

// Writes all of data to the stream socket fd within timeout (0: none); false
// when a write failed, the time ran out or stopFd (-1: none) became
// readable. Never raises SIGPIPE.
bool SendAll(int fd, std::string_view data, base::Duration timeout, int stopFd);

using Handler = std::function<Response(const base::Context&, const Request&)>;

// A listening Unix stream socket. Close, from any thread, ends the accept
// loop serving it.
class Listener {
 public:
  Listener(int fd, std::string path);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  int stopFd() const { return stop_; }
  const std::string& Path() const { return path_; }
  void Close();

 private:
  int fd_;
  int stop_;  // an eventfd, readable once closed
  std::string path_;
};

// The socket's folder (made 0700, a link or another user's folder refused),
// a stale socket file of a dead instance replaced, then listening with the
// file at 0600.
[[nodiscard]] base::Result<std::unique_ptr<Listener>> Listen(const std::string& path);
// Deals with a file already at path: nothing or a dead socket (removed) is
// success; a file, folder or link, or a socket that answers, is an error.
[[nodiscard]] base::Error clearStale(const std::string& path);
// Connects to the socket at path within 2 s; a server of another user
// counts as nothing answering. The descriptor is the caller's.
[[nodiscard]] base::Result<int> Dial(const std::string& path);
// The effective uid of the peer of a connected Unix socket; -1 when unknown.
int64_t peerUID(int fd);

// The control subcommand: sends args[0] as one line to the socket that
// socketPath names and prints the answer line; 0 when it says ok, 1 on a
// failure, 2 on bad usage. The default path is the Paths record's.
using PathFn = std::function<base::Result<std::string>()>;
int CLI(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, const PathFn& socketPath = {},
        base::Duration deadline = 60 * base::Second);
// The usage text, without its newline.
extern const char* const kUsage;

// How long a connection may keep the server waiting: idle (no request and
// nothing being answered) and partway through a line.
struct Deadlines {
  base::Duration idle = 30 * base::Second;
  base::Duration line = 10 * base::Second;
};

class Server {
 public:
  // writeTimeout bounds each answer write; inFlight bounds the requests
  // being handled across all connections.
  Server(base::Duration writeTimeout, Handler handle, kernel::Logger& log, int inFlight = kSlots, Deadlines d = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the stream connection fd (owned from here) until its input ends,
  // an answer write fails, it stays idle or partway through a line past its
  // deadline, ctx ends or Close; returns once every request of the
  // connection has finished and the descriptor is closed. A connection has
  // at most share requests running: its further lines wait, unread.
  void ServeConn(const base::Context& ctx, int fd);
  // Accepts connections on ln until it is closed (none) or accepting fails
  // (the failure), each served by ServeConn on a task of its own; a peer of
  // another user is closed unanswered, and one beyond maxConns open is
  // answered busy and closed.
  // Returns once every connection it accepted has ended.
  base::Error Serve(const base::Context& ctx, Listener& ln);
  // Ends every connection and waits until each has finished; later
  // connections are closed on arrival.
  void Close();

 private:
  struct conn;
  class pool;
  bool takeSlot();
  void freeSlot();

  const base::Duration writeTimeout_;
  const Handler handle_;
  kernel::Logger& log_;
  const int slots_;
  const Deadlines deadlines_;
  std::atomic<int> inFlight_{0};
  std::mutex mu_;
  std::condition_variable gone_;
  std::map<conn*, base::CancelFunc> conns_;
  std::vector<Listener*> lns_;
  bool closed_ = false;
  std::atomic<int> accepted_{0};
  std::unique_ptr<pool> workers_;  // run the request tasks
  std::atomic<int64_t> lastCrowdWarn_{-1000};  // steady milliseconds of the last "too many clients"

 public:
  static constexpr int maxConns = 64;
  // The requests one connection may have running at once.
  static constexpr int share = 4;
};

}  // namespace vantrel::control
