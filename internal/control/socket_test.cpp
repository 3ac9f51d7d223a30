/*
 * Exercises the control socket through real Unix sockets in throw-away folders: where a server may
 * listen, who may connect, how a full or stalled server behaves, and what the command line prints
 * and returns. Many tests start a Served, which calls Listen and runs Serve on its own thread,
 * then Dial it and compare whole answer lines. The server frees places and hangs up on its own
 * threads, so the tests wait for such changes with polls and retries. Cases that need a second
 * user run only as root.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "internal/control/control.h"
#include "internal/control/gate_testing.h"
#include "internal/kernel/log.h"
#include "internal/kernel/string_writer.h"

namespace vantrel::control {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's in tmpl itself, so tmpl is the real path
    // afterwards.
    std::string tmpl = (fs::temp_directory_path() / "vt-control-XXXXXX").string();
    path = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// lstat reports on a link itself rather than its target. The mask keeps the set-id and sticky bits
// too, so a comparison with 0700 also proves those are off; -1 equals no mode.
int modeOf(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// A socket file nobody listens on, as a crashed instance leaves it.
void leaveStaleSocket(const std::string& path) {
  // bind makes the file and close does not remove it. As listen was never called, a connect is
  // refused, which is the sign clearStale waits for before it unlinks.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
}

Response echoOp(const base::Context&, const Request& r) { return TextResponse("did " + r.Op); }

// A server listening at dir/vantrel/control.sock, served on a thread.
struct Served {
  // The server logs through log into logged, so both are declared before it and outlive it. When
  // Listen fails, ln stays null and no thread starts; tests therefore check ln before they dial.
  kernel::StringWriter logged;
  kernel::Logger log{logged, kernel::LevelInfo, nullptr};
  Server server;
  std::unique_ptr<Listener> ln;
  std::thread serving;
  base::Error served;
  std::string path;

  explicit Served(const std::string& p, Handler h = echoOp, base::Duration writeTimeout = 5 * base::Second,
                  Deadlines d = {})
      : server(writeTimeout, std::move(h), log, 16, d), path(p) {
    auto l = Listen(path);
    EXPECT_TRUE(l) << l.error().Text();
    if (!l) return;
    ln = std::move(*l);
    serving = std::thread([this] { served = server.Serve(base::Background(), *ln); });
  }
  ~Served() {
    // Close comes first because Serve returns only when stopped, and the join must end before ln
    // and served, which the thread uses, are destroyed.
    server.Close();
    if (serving.joinable()) serving.join();
  }
};

// One line from fd, without its newline; "EOF" or "TIMEOUT" when none.
std::string readLine(int fd) {
  // Reads a byte at a time so that nothing after the newline is taken from the socket; the next
  // call then starts at the next answer. Text cut off by an end of file is returned as it is, and
  // the 10 seconds apply to each byte.
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return "TIMEOUT";
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return got.empty() ? "EOF" : got;
    if (c == '\n') return got;
    got += c;
  }
}

// One request line and its answer over fd.
std::string ask(int fd, const std::string& line) {
  // A failed send usually means that the server has already hung up, so callers that expect a
  // refusal accept this text beside "EOF".
  if (!SendAll(fd, line + "\n", 5 * base::Second, -1)) return "SEND FAILED";
  return readLine(fd);
}

// The answer of a connection beyond the cap.
const std::string kCrowded = R"({"ok":false,"error":"busy: 64 connections are open; try again"})";

TEST(Listen, ModesAndARoundTrip) {
  TempDir t;
  // An existing folder that is too open is narrowed; missing parents are made.
  ASSERT_EQ(::mkdir((t.path + "/run").c_str(), 0755), 0);
  // mkdir's mode is narrowed by the umask, so chmod makes sure the folder really starts at 0755.
  ASSERT_EQ(::chmod((t.path + "/run").c_str(), 0755), 0);
  for (const char* dir : {"/run", "/a/b"}) {
    SCOPED_TRACE(dir);
    std::string path = t.path + dir + "/vantrel/control.sock";
    // Here the socket goes straight into the existing folder, so Listen meets one that is too
    // open. The /a/b round keeps the longer path, of which no part exists yet.
    if (std::string(dir) == "/run") path = t.path + "/run/control.sock";
    Served s(path);
    ASSERT_TRUE(s.ln);
    EXPECT_EQ(modeOf(fs::path(path).parent_path().string()), 0700);
    EXPECT_EQ(modeOf(path), 0600);
    auto fd = Dial(path);
    ASSERT_TRUE(fd) << fd.error().Text();
    // The id comes back in the answer, ahead of ok.
    EXPECT_EQ(ask(*fd, R"({"id":7,"op":"view"})"), R"({"id":7,"ok":true,"result":"did view"})");
    ::close(*fd);
  }
}

TEST(Listen, WhatIsAlreadyAtThePath) {
  TempDir t;
  std::string dir = t.path + "/vantrel";
  std::string path = dir + "/control.sock";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);

  // A dead instance's socket is replaced.
  leaveStaleSocket(path);
  {
    Served first(path);
    ASSERT_TRUE(first.ln);
    // A second instance while the first serves is refused; the socket stays.
    auto second = Listen(path);
    // The refused attempt has itself connected to the first server as a probe and hung up; the
    // request below shows that the first still answers after that.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Text(), "control: " + path + " is already in use by another Vantrel");
    auto fd = Dial(path);
    ASSERT_TRUE(fd);
    EXPECT_EQ(ask(*fd, R"({"op":"view"})"), R"({"ok":true,"result":"did view"})");
    ::close(*fd);
  }

  struct tc {
    const char* name;
    std::function<void()> make;
  };
  const tc cases[] = {
      {"file", [&] { ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600)); }},
      {"folder", [&] { ::mkdir(path.c_str(), 0700); }},
      {"link", [&] { (void)!::symlink("/nowhere", path.c_str()); }},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears what the round before left. In the first round that is the socket of first, since
    // closing a listener does not remove its file.
    fs::remove_all(path, ec);
    c.make();
    auto l = Listen(path);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), "control: " + path + " is not a socket; leaving it");
    // symlink_status looks at the link itself; following it would report nothing there, as its
    // target does not exist.
    EXPECT_TRUE(fs::symlink_status(path).type() != fs::file_type::not_found);
    EXPECT_NE(fs::symlink_status(path).type(), fs::file_type::socket);
  }
}

TEST(Listen, AFolderThatIsALinkOrAnotherUsersIsRefused) {
  TempDir t;
  // The link's target has the right owner and mode, so the link is the only thing left to refuse.
  ASSERT_EQ(::mkdir((t.path + "/real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((t.path + "/real").c_str(), (t.path + "/link").c_str()), 0);
  auto l = Listen(t.path + "/link/control.sock");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "control: " + t.path + "/link is a symbolic link");

  if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to make";
  std::string other = t.path + "/other";
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  l = Listen(other + "/control.sock");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "control: " + other + " belongs to uid 65534, not 0");
  // The mode is still 0755 because the owner is compared before any chmod, though root could have
  // changed it.
  EXPECT_EQ(modeOf(other), 0755);
}

// Runs body in a forked child as uid 65534; its exit code.
int asNobody(const std::function<int()>& body) {
  // The group is dropped first, since after setuid the child may no longer change it. _exit keeps
  // the child from running the parent's exit handlers and destructors. Codes 90 and 91 mark a
  // failed drop and an abnormal end, apart from the 0, 10 and 11 of the body below.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 91;
}

TEST(Serve, PeersOfAnotherUserAreRefusedBothWays) {
  if (::geteuid() != 0) GTEST_SKIP() << "the peer check needs root to fork a client of another user";
  TempDir t;
  std::string path = t.path + "/vantrel/control.sock";
  Served s(path);
  ASSERT_TRUE(s.ln);
  // Open the way for the test's other user: the modes are the first guard,
  // the peer check the second.
  ASSERT_EQ(::chmod(t.path.c_str(), 0711), 0);
  // 0711 lets another user pass through the folder without listing it, and 0666 below gives the
  // write permission that connecting to a socket file needs.
  ASSERT_EQ(::chmod((t.path + "/vantrel").c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  int got = asNobody([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 10;
    std::string a = ask(fd, R"({"op":"view"})");
    // The server may hang up before or after the request is written, so both texts count as a
    // refusal; 11 means that something was answered.
    return a == "EOF" || a == "SEND FAILED" ? 0 : 11;
  });
  EXPECT_EQ(got, 0);
  // The child has ended only after seeing the hang-up, and Serve logs before it closes, so the
  // line must be there by now.
  EXPECT_NE(s.logged.get().find("control: refused a client of another user"), std::string::npos);
  EXPECT_NE(s.logged.get().find("uid=65534"), std::string::npos) << s.logged.get();

  // A server of another user is nothing answering to Dial.
  std::string theirs = t.path + "/theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0777), 0);
  // The umask may have narrowed 0777, and uid 65534 has to create its own folder in here.
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    // The child listens as the other user, opens the modes so that only Dial's peer check can
    // object, and then writes one byte to say that it is ready.
    auto l = Listen(theirs + "/s/control.sock");
    if (!l) ::_exit(92);
    ::chmod((theirs + "/s").c_str(), 0711);
    ::chmod((theirs + "/s/control.sock").c_str(), 0666);
    (void)!::write(ready[1], "x", 1);
    int c = ::accept((*l)->fd(), nullptr, nullptr);
    (void)c;
    ::poll(nullptr, 0, 5000);
    ::_exit(0);
  }
  ::close(ready[1]);
  char x;
  // Waits for the child's byte. The parent has closed its own write end, so if the child dies
  // early the read returns 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &x, 1), 1);
  ::close(ready[0]);
  auto fd = Dial(theirs + "/s/control.sock");
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().Text(), "nothing answers at " + theirs +
                                   "/s/control.sock: Vantrel is not running, or control is off in its config");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(Serve, The65thConnectionIsClosed) {
  TempDir t;
  std::string path = t.path + "/control.sock";
  Served s(path);
  ASSERT_TRUE(s.ln);
  std::vector<int> fds;
  for (int i = 0; i < Server::maxConns; i++) {
    auto fd = Dial(path);
    ASSERT_TRUE(fd);
    // An answer means the server has taken the connection.
    ASSERT_EQ(ask(*fd, R"({"op":"view"})"), R"({"ok":true,"result":"did view"})") << i;
    fds.push_back(*fd);
  }
  // Two refusals in quick succession, where the log must show a single warning.
  for (int i = 0; i < 2; i++) {
    auto extra = Dial(path);
    ASSERT_TRUE(extra);
    EXPECT_EQ(readLine(*extra), kCrowded);
    ::close(*extra);
  }
  std::string logged = s.logged.get();
  size_t first = logged.find("control: too many clients");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(logged.find("control: too many clients", first + 1), std::string::npos) << "one warning a second";
  // A place freed is taken again.
  ::close(fds.back());
  fds.pop_back();
  std::string again = kCrowded;
  // The server may send its refusal and close before the request is written, so a failed send is
  // also a sign of no free place.
  auto refused = [](const std::string& a) { return a == "SEND FAILED" || a == kCrowded; };
  // The place comes free only when the connection's thread has seen the close and lowered the
  // count, so the dial is repeated: up to 200 tries with 10 ms between them, about two seconds.
  for (int tries = 0; tries < 200 && refused(again); tries++) {
    auto fd = Dial(path);
    ASSERT_TRUE(fd);
    again = ask(*fd, R"({"op":"view"})");
    ::close(*fd);
    if (refused(again)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(again, R"({"ok":true,"result":"did view"})");
  for (int fd : fds) ::close(fd);
}

TEST(Serve, CloseEndsServingAndAClosedServerRefusesListeners) {
  TempDir t;
  kernel::StringWriter logged;
  kernel::Logger log{logged, kernel::LevelInfo, nullptr};
  Server server(5 * base::Second, echoOp, log);
  auto ln = Listen(t.path + "/control.sock");
  ASSERT_TRUE(ln);
  // Starts as an error, so that ok() below can only come from Serve having returned.
  base::Error served = base::New("not yet");
  std::thread serving([&] { served = server.Serve(base::Background(), **ln); });
  auto fd = Dial(t.path + "/control.sock");
  ASSERT_TRUE(fd);
  // The answer proves that Serve is running and knows the listener before Close is called.
  EXPECT_EQ(ask(*fd, R"({"op":"view"})"), R"({"ok":true,"result":"did view"})");
  server.Close();
  serving.join();
  EXPECT_TRUE(served.ok()) << served.Text();
  // A connection that was open before Close is cut as well, and gets no further answer.
  std::string after = ask(*fd, R"({"op":"view"})");
  EXPECT_TRUE(after == "EOF" || after == "SEND FAILED") << after;
  ::close(*fd);
  auto ln2 = Listen(t.path + "/second.sock");
  ASSERT_TRUE(ln2);
  // Called on the test's own thread: a closed server has to return at once, or the test would hang
  // here.
  EXPECT_FALSE(server.Serve(base::Background(), **ln2).ok());
}

// The server hung up on fd within limit, seen without reading what it sent.
bool hungUp(int fd, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // POLLRDHUP is raised by the peer's close even while unread data waits, where a read would
    // deliver the data first. Each poll lasts at most 50 ms so that the limit is checked often.
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
  }
  return false;
}

// A new client's answer to line once the server has room for it again.
std::string servedSoon(const std::string& path, const std::string& line) {
  std::string got = "no connection";
  for (int tries = 0; tries < 200; tries++) {
    auto fd = Dial(path);
    if (fd) {
      got = ask(*fd, line);
      ::close(*fd);
      if (got != kCrowded && got != "SEND FAILED") return got;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Out of tries: the last refusal goes back, so the caller's failed comparison shows why nobody
  // was served.
  return got;
}

// The assertion leaves only this helper; the calling test is marked as failed but goes on.
void sendAll(int fd, const std::string& s) { ASSERT_TRUE(SendAll(fd, s, 5 * base::Second, -1)); }

// What one hostile case is given: the server, its gate ("tools" waits on
// it) and how often the handler ran.
struct hostile {
  Served& s;
  Gate& gate;
  std::atomic<int>& calls;
};

TEST(Serve, HostileClientsLeaveTheOthersServed) {
  using namespace std::chrono_literals;
  // The flood below holds a thousand descriptors at once.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 4096) {
    // Only the soft limit rises, and no further than the hard one, which needs no privilege. The
    // server runs in this process, so its ends of the connections count as well.
    lim.rlim_cur = std::min<rlim_t>(4096, lim.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  const std::string view = R"({"op":"view"})", didView = R"({"ok":true,"result":"did view"})";
  struct tc {
    const char* name;
    // Each case shortens only the deadline it is about, so that a hang-up can be put down to that
    // one.
    Deadlines d;
    base::Duration writeTimeout;
    std::function<void(hostile&)> run;
  };
  const tc cases[] = {
      {"64 idle connections are closed after the idle time-out, then a client is served",
       {.idle = 300 * base::Millisecond, .line = 10 * base::Second}, 5 * base::Second,
       [&](hostile& h) {
         // Taken before the first dial, so the time measured until the last hang-up cannot come
         // out shorter than the idle time-out itself.
         auto opened = std::chrono::steady_clock::now();
         std::vector<int> idle;
         for (int i = 0; i < Server::maxConns; i++) {
           auto fd = Dial(h.s.path);
           ASSERT_TRUE(fd);
           idle.push_back(*fd);
         }
         // While they stay, they are all the server takes.
         auto extra = Dial(h.s.path);
         ASSERT_TRUE(extra);
         EXPECT_EQ(readLine(*extra), kCrowded);
         ::close(*extra);
         for (int fd : idle) EXPECT_TRUE(hungUp(fd, 10s));
         EXPECT_GE(std::chrono::steady_clock::now() - opened, 300ms);
         EXPECT_EQ(servedSoon(h.s.path, view), didView);
         for (int fd : idle) ::close(fd);
       }},
      {"a half line is closed at the line deadline; one finished in time is answered",
       {.idle = 30 * base::Second, .line = 300 * base::Millisecond}, 5 * base::Second,
       [&](hostile& h) {
         auto fd = Dial(h.s.path);
         ASSERT_TRUE(fd);
         auto sent = std::chrono::steady_clock::now();
         sendAll(*fd, R"({"op":"vi)");
         // Idle is 30 seconds here, so a hang-up within 10 can only come from the line deadline of
         // 300 ms.
         EXPECT_TRUE(hungUp(*fd, 10s));
         EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
         ::close(*fd);
         fd = Dial(h.s.path);
         ASSERT_TRUE(fd);
         sendAll(*fd, R"({"op":"vi)");
         std::this_thread::sleep_for(50ms);
         // The two pieces join to {"op":"view"}, sent 50 ms apart and well inside the deadline.
         EXPECT_EQ(ask(*fd, R"(ew"})"), didView);
         ::close(*fd);
       }},
      {"a client that never reads is dropped at the write deadline while another is answered",
       {}, 1 * base::Second,
       [&](hostile& h) {
         auto greedy = Dial(h.s.path);
         ASSERT_TRUE(greedy);
         // Answers far larger than the socket's buffers, never read.
         std::string lines;
         // The handler answers each "commands" with 1 MiB, so these 40 lines ask for 40 MiB in
         // all.
         for (int i = 0; i < 40; i++) lines += R"({"op":"commands"})" "\n";
         sendAll(*greedy, lines);
         auto other = Dial(h.s.path);
         ASSERT_TRUE(other);
         for (int i = 0; i < 20; i++) EXPECT_EQ(ask(*other, view), didView) << i;
         // hungUp does not read, which matters here: reading would drain the buffers and let the
         // stalled answers move on.
         EXPECT_TRUE(hungUp(*greedy, 20s));
         EXPECT_EQ(ask(*other, view), didView);
         ::close(*greedy);
         ::close(*other);
       }},
      {"1,000 connections at once leave a served client's requests answered",
       {}, 5 * base::Second,
       [&](hostile& h) {
         auto served = Dial(h.s.path);
         ASSERT_TRUE(served);
         ASSERT_EQ(ask(*served, view), didView);
         std::mutex mu;
         std::vector<int> flood;
         std::vector<std::thread> dialling;
         // 8 threads of 125 dials each make the 1,000. The lock is taken after Dial, so the dials
         // really overlap and only the list is guarded.
         for (int t = 0; t < 8; t++) {
           dialling.emplace_back([&] {
             for (int i = 0; i < 125; i++) {
               auto fd = Dial(h.s.path);
               std::lock_guard g(mu);
               if (fd) flood.push_back(*fd);
             }
           });
         }
         for (int i = 0; i < 20; i++) {
           std::string id = std::to_string(i);
           // A different id in each request shows that every answer belongs to its own question.
           EXPECT_EQ(ask(*served, R"({"id":)" + id + R"(,"op":"view"})"),
                     R"({"id":)" + id + R"(,"ok":true,"result":"did view"})");
         }
         // A newcomer meanwhile is served or told why not, never cut off.
         if (auto newcomer = Dial(h.s.path)) {
           std::string a = ask(*newcomer, view);
           // The send can fail because the server has already closed, yet its refusal may still
           // wait in the receive buffer.
           if (a == "SEND FAILED") a = readLine(*newcomer);
           EXPECT_TRUE(a == didView || a == kCrowded) << a;
           ::close(*newcomer);
         }
         for (auto& t : dialling) t.join();
         EXPECT_EQ(ask(*served, view), didView);
         for (int fd : flood) ::close(fd);
         ::close(*served);
         EXPECT_EQ(servedSoon(h.s.path, view), didView);
       }},
      {"a connection that sends twenty slow requests holds its share; another's request runs",
       {}, 5 * base::Second,
       [&](hostile& h) {
         auto greedy = Dial(h.s.path);
         ASSERT_TRUE(greedy);
         std::string lines;
         for (int i = 1; i <= 20; i++) lines += R"({"id":)" + std::to_string(i) + R"(,"op":"tools"})" "\n";
         sendAll(*greedy, lines);
         // "tools" waits at the gate, so this returns once the greedy connection has its full
         // share of requests in the handler.
         ASSERT_TRUE(h.gate.waitFor(Server::share));
         auto other = Dial(h.s.path);
         ASSERT_TRUE(other);
         sendAll(*other, "{\"id\":99,\"op\":\"tools\"}\n");
         ASSERT_TRUE(h.gate.waitFor(Server::share + 1));
         // Exactly one more than the share: the other client's request got in while the rest of
         // the greedy client's twenty were held back.
         EXPECT_EQ(h.gate.waitingNow(), Server::share + 1);
         h.gate.release();
         EXPECT_EQ(readLine(*other), R"({"id":99,"ok":true,"result":"done 99"})");
         // All twenty end in success, so the requests beyond the share were delayed and not
         // refused.
         for (int i = 1; i <= 20; i++) EXPECT_NE(readLine(*greedy).find("\"ok\":true"), std::string::npos) << i;
         ::close(*greedy);
         ::close(*other);
       }},
      {"seventeen slow requests on seventeen connections: the seventeenth is busy",
       {}, 5 * base::Second,
       [&](hostile& h) {
         std::vector<int> fds;
         for (int i = 1; i <= 17; i++) {
           auto fd = Dial(h.s.path);
           ASSERT_TRUE(fd);
           fds.push_back(*fd);
         }
         // One request on each connection keeps every client within its own share, so only the
         // limit for the whole server can be reached.
         for (int i = 0; i < 16; i++) sendAll(fds[i], R"({"id":)" + std::to_string(i) + R"(,"op":"tools"})" "\n");
         // All sixteen must be inside the handler before the next line asks. Even the quick "view"
         // is then refused, with its id, and its connection stays open for the later request.
         ASSERT_TRUE(h.gate.waitFor(16));
         EXPECT_EQ(ask(fds[16], R"({"id":17,"op":"view"})"),
                   R"({"id":17,"ok":false,"error":"busy: 16 requests are being answered; try again"})");
         h.gate.release();
         for (int i = 0; i < 16; i++) EXPECT_NE(readLine(fds[i]).find("\"ok\":true,\"result\":\"done "), std::string::npos);
         EXPECT_EQ(ask(fds[16], view), didView);
         for (int fd : fds) ::close(fd);
       }},
      {"ask with a number for its question is refused by the check",
       {}, 5 * base::Second,
       [&](hostile& h) {
         auto fd = Dial(h.s.path);
         ASSERT_TRUE(fd);
         EXPECT_EQ(ask(*fd, R"({"id":1,"op":"ask","args":{"question":5}})"),
                   R"({"id":1,"ok":false,"error":"args must be a JSON object of strings"})");
         // The handler never ran, so the arguments were refused before it was called.
         EXPECT_EQ(h.calls.load(), 0);
         ::close(*fd);
       }},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    // gate and calls are declared before s because the handler refers to them: s is destroyed
    // first and joins its threads while both still exist.
    Gate gate;
    std::atomic<int> calls{0};
    Served s(
        t.path + "/vantrel/control.sock",
        [&](const base::Context& ctx, const Request& r) {
          calls++;
          if (r.Op == "tools") return gate.handler()(ctx, r);
          if (r.Op == "commands") return TextResponse(std::string(1 << 20, 'x'));
          return TextResponse("did " + r.Op);
        },
        c.writeTimeout, c.d);
    ASSERT_TRUE(s.ln);
    hostile h{s, gate, calls};
    c.run(h);
  }
}

// The subcommand against a real socket; out and err as texts.
struct cliRun {
  int code = -1;
  std::string out, err;
};

cliRun runCLI(const std::vector<std::string>& args, const std::string& path,
           base::Duration deadline = 60 * base::Second) {
  char* ob = nullptr;
  char* eb = nullptr;
  size_t on = 0, en = 0;
  std::FILE* out = ::open_memstream(&ob, &on);
  std::FILE* err = ::open_memstream(&eb, &en);
  cliRun r;
  r.code = CLI(
      args, out, err, [&]() -> base::Result<std::string> { return path; }, deadline);
  // The buffer and length of a memory stream are final only after fclose, so the texts are copied
  // after it and the buffers freed last.
  std::fclose(out);
  std::fclose(err);
  r.out.assign(ob, on);
  r.err.assign(eb, en);
  std::free(ob);
  std::free(eb);
  return r;
}

TEST(CLI, UsageAnswersAndFailures) {
  TempDir t;
  std::string path = t.path + "/vantrel/control.sock";
  const std::string usage = std::string(kUsage) + "\n";
  EXPECT_NE(usage.find("such as vantrel control '{\"op\":\"run\""), std::string::npos);
  // No argument, two arguments, a line break inside the request and a trailing carriage return
  // each give the usage text and code 2. No server is listening yet, so none of them depends on
  // one.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"{}", "{}"}, {"{\"op\":\n\"view\"}"}, {"{\"op\":\"view\"}\r"}}) {
    cliRun r = runCLI(args, path);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.out, "");
  }

  {
    char* eb = nullptr;
    size_t en = 0;
    std::FILE* err = ::open_memstream(&eb, &en);
    // The path lookup itself fails here; its error gets the prefix "control: " and the code is 1,
    // not the 2 of wrong usage.
    int code = CLI({"{}"}, stdout, err, [] () -> base::Result<std::string> { return base::Fail(base::New("paths: no home directory is set")); });
    std::fclose(err);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(std::string(eb, en), "control: paths: no home directory is set\n");
    std::free(eb);
  }
  cliRun none = runCLI({R"({"op":"view"})"}, path);
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "nothing answers at " + path + ": Vantrel is not running, or control is off in its config\n");

  Served s(path);
  ASSERT_TRUE(s.ln);
  struct tc {
    const char* req;
    int code;
    const char* out;
  };
  // The exit code follows ok in the answer, while the answer goes to out either way and err stays
  // empty. echoOp would have answered "did nope", so the unknown op was stopped before the
  // handler. The last request is six bytes long and breaks off there, hence byte 6.
  const tc cases[] = {
      {R"({"op":"view"})", 0, "{\"ok\":true,\"result\":\"did view\"}\n"},
      {R"({"id":7,"op":"nope"})", 1,
       "{\"id\":7,\"ok\":false,\"error\":\"unknown op \\\"nope\\\": want commands, run, tool, tools, view, ask or "
       "windows\"}\n"},
      {R"({"op":)", 1, "{\"ok\":false,\"error\":\"not a JSON object: syntax error at byte 6\"}\n"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.req);
    cliRun r = runCLI({c.req}, path);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // A blank line is skipped by the server: no answer within the deadline.
  cliRun blank = runCLI({""}, path, 200 * base::Millisecond);
  EXPECT_EQ(blank.code, 1);
  EXPECT_EQ(blank.out, "");
  EXPECT_EQ(blank.err, "control: no answer: no answer within the deadline\n");
}

TEST(CLI, OneLineAtMostFourMiB) {
  TempDir t;
  std::string path = t.path + "/control.sock";
  auto ln = Listen(path);
  ASSERT_TRUE(ln);
  // A peer that answers with what it is told to: two lines, or 4 MiB and
  // more without a newline.
  std::thread peer([&] {
    for (int i = 0; i < 3; i++) {
      pollfd p{(*ln)->fd(), POLLIN, 0};
      // The listener does not block, so the peer polls before it accepts. The 20 seconds end the
      // thread if a client never comes, and the join at the end cannot hang on it.
      if (::poll(&p, 1, 20000) <= 0) return;
      int c = ::accept((*ln)->fd(), nullptr, nullptr);
      if (c < 0) return;
      char buf[256];
      (void)!::read(c, buf, sizeof buf);
      std::string answer;
      if (i == 0) answer = "{\"ok\":true,\"result\":\"one\"}\n{\"ok\":false}\n";
      if (i == 1) answer = "{\"OK\":true,\"ok\":false}\n";
      // Ten bytes over 4 MiB, 4194314 in all, and no newline, so the client has to give up on
      // length alone.
      if (i == 2) answer = std::string(4 * 1024 * 1024 + 10, 'x');
      SendAll(c, answer, 20 * base::Second, -1);
      ::poll(nullptr, 0, 200);
      ::close(c);
    }
  });
  cliRun first = runCLI({"{}"}, path);
  EXPECT_EQ(first.code, 0);
  // Only the first line counts: the second one, with ok false, changes neither the output nor the
  // code.
  EXPECT_EQ(first.out, "{\"ok\":true,\"result\":\"one\"}\n");
  cliRun last = runCLI({"{}"}, path);
  EXPECT_EQ(last.code, 1) << "the last of a repeated member counts";
  // "OK" and "ok" are taken as the same member, so the false that comes last decides the code; the
  // line itself is printed as received.
  EXPECT_EQ(last.out, "{\"OK\":true,\"ok\":false}\n");
  cliRun big = runCLI({"{}"}, path);
  EXPECT_EQ(big.code, 1);
  // Nothing of an answer that is too long is printed, not even its beginning.
  EXPECT_EQ(big.out, "");
  EXPECT_EQ(big.err, "control: no answer: the answer is longer than 4 MiB\n");
  peer.join();
}

}  // namespace
}  // namespace vantrel::control
