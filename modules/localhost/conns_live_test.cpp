// Connections of the live machine: real sockets of this process and of a
// forked child, read through the module.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "modules/localhost/module.h"
#include "modules/localhost/testtree_test.h"

namespace vantrel::localhost {
namespace {

using namespace std::chrono_literals;

// Dereferences the result unchecked, so kind and native must form a valid ref. The module name "m"
// is part of the ref: unless it matches the name the module puts in its own refs, the lookups by
// ref miss.
model::EntityRef refOf(std::string_view kind, std::string_view native) {
  return *model::NewEntityRef("m", kind, native);
}

std::vector<std::string> textsOf(const model::Value& v) {
  std::vector<std::string> out;
  for (const model::Value& i : v.List()) out.emplace_back(i.Str());
  return out;
}

// What one poll left behind: the events of that poll alone, and the entities and edges held after
// it, keyed so that a test can look one up by its ref or by its ends and relation.
struct polled {
  std::unordered_map<model::EntityRef, model::Entity> ents;
  std::unordered_map<model::EdgeKey, model::Edge> edges;
  std::vector<model::Event> events;
};

// Runs a real Module on scripted clocks: each poll claims one second has passed, however little
// real time has. Rates therefore come from real byte counters over pretended seconds, which is why
// the test checks only that they are above zero.
struct liveModule {
  Module m;
  std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::now();
  int64_t sec = 1'800'000'000;
  liveModule() {
    base::Error err = m.Configure(base::Background(), testtree::config("connections: true\ninterval: 100ms"));
    EXPECT_TRUE(err.ok()) << err.Text();
  }
  // Polls first and asks Discover afterwards, so the entities and edges already include this
  // poll's listing. The ref is copied into the map's key before the entity is moved into its
  // value, since a pair builds its first member first.
  polled poll() {
    steady += 1s;
    model::ChangeSet cs = m.poll(base::Background(), timePoint(std::chrono::seconds(++sec)), steady);
    polled out;
    out.events = std::move(cs.Events);
    auto all = m.Discover(base::Background());
    EXPECT_TRUE(all.has_value());
    for (auto& e : all->Upserts) out.ents.emplace(e.Ref, std::move(e));
    for (auto& e : all->Edges) out.edges.emplace(e.Key(), std::move(e));
    return out;
  }
};

// Leaves the port at 0, so the kernel picks a free one and parallel runs do not collide; portOf
// reads it back. Where the IPv6 loopback is absent, bind fails and the result is -1, which the
// caller accepts for IPv6 only.
int listener(int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
  }
  if (::listen(fd, 4) != 0) return -1;
  return fd;
}

// sockaddr_storage has room for either family, and ss_family tells which of the two layouts the
// kernel filled in. Ports come in network order, hence ntohs.
uint16_t portOf(int fd) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

// A UDP socket on 127.0.0.1 below the ephemeral range (those are not listens).
int udpBelowEphemeral() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The process id spreads the starting port so that concurrent runs seldom try the same one: pid
  // 12345 gives 20000 + 2345 = 22345, then 22352, 22359 and so on below 32000. A failed bind
  // leaves the socket unbound, so the same descriptor serves the next try.
  for (uint16_t port = 20000 + uint16_t(::getpid() % 5000); port < 32000; port += 7) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  }
  ::close(fd);
  return -1;
}

// Loops because a stream read may return fewer bytes than asked for. The assertion leaves only
// this helper, not the calling test, and needs a function returning void.
void readFull(int fd, size_t n) {
  char buf[8192];
  while (n > 0) {
    ssize_t got = ::read(fd, buf, std::min(n, sizeof buf));
    ASSERT_GT(got, 0);
    n -= size_t(got);
  }
}

// A child connected to the listener: it sends 4096 bytes, and 8192 more
// once it reads a byte from go; it holds the connection until go closes.
// The parent's listeners are closed in the child, so they stay the parent's.
pid_t connectedChild(uint16_t port, int go[2], std::initializer_list<int> parents) {
  pid_t child = ::fork();
  if (child != 0) return child;
  ::close(go[1]);
  // Close-on-exec does not help here, as the child never calls exec. The write end of the pipe,
  // closed above, matters as much: while the child held it, its own reads from go could not see
  // the end of the pipe.
  for (int fd : parents) {
    if (fd >= 0) ::close(fd);
  }
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // Succeeds before the parent calls accept, because the kernel completes the handshake for a
  // listening socket with room in its backlog.
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
  char buf[8192];
  std::memset(buf, 'x', sizeof buf);
  if (::write(c, buf, 4096) != 4096) _exit(1);
  // Blocks until the parent's byte arrives. If the parent closes the pipe instead, as when an
  // assertion ends the test and the process exits, read returns 0 and the child leaves quietly.
  if (::read(go[0], buf, 1) != 1) _exit(0);
  if (::write(c, buf, sizeof buf) != ssize_t(sizeof buf)) _exit(1);
  (void)!::read(go[0], buf, 1);
  // _exit, not exit: the child is a copy of the test process and must not run its exit handlers or
  // flush its buffered output a second time.
  _exit(0);
}

TEST(ConnectionsLive, ListenersAndAChildsConnection) {
  int l4 = listener(AF_INET);
  ASSERT_GE(l4, 0);
  int l6 = listener(AF_INET6);  // -1 where the machine has no IPv6 loopback
  int udp = udpBelowEphemeral();
  ASSERT_GE(udp, 0);
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  pid_t child = connectedChild(portOf(l4), go, {l4, l6, udp});
  ASSERT_GT(child, 0);
  ::close(go[0]);
  int acc = ::accept4(l4, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(acc, 0);
  // Reading the first 4096 bytes before the first poll puts them into the baseline, so the later
  // rate comes from the 8192 bytes sent on request.
  readFull(acc, 4096);

  liveModule lm;
  polled first = lm.poll();
  EXPECT_TRUE(lm.m.Health().Err.ok()) << lm.m.Health().Err.Text();
  EXPECT_EQ(lm.m.Health().Note.find("connections"), std::string::npos) << lm.m.Health().Note;
  model::EntityRef self = refOf("process", std::to_string(::getpid()));
  model::EntityRef kid = refOf("process", std::to_string(child));
  ASSERT_TRUE(first.ents.contains(self));
  ASSERT_TRUE(first.ents.contains(kid));
  ASSERT_TRUE(first.ents.at(self).Attrs.contains("listens"));
  std::vector<std::string> listens = textsOf(first.ents.at(self).Attrs.at("listens"));
  std::string tcp4 = "tcp 127.0.0.1:" + std::to_string(portOf(l4));
  // Without an IPv6 listener the text ends in port 0 and is not used; the checks on it are guarded
  // by l6.
  std::string tcp6 = "tcp [::1]:" + std::to_string(l6 >= 0 ? portOf(l6) : 0);
  std::string udp4 = "udp 127.0.0.1:" + std::to_string(portOf(udp));
  EXPECT_NE(std::find(listens.begin(), listens.end(), tcp4), listens.end());
  EXPECT_NE(std::find(listens.begin(), listens.end(), udp4), listens.end());
  if (l6 >= 0) {
    EXPECT_NE(std::find(listens.begin(), listens.end(), tcp6), listens.end());
  }
  EXPECT_TRUE(first.events.empty()) << "the first listing is the baseline";

  model::EdgeKey talks{kid, self, model::Relation("talks_to")};
  ASSERT_TRUE(first.edges.contains(talks)) << "client process to server process";
  const model::Edge& e = first.edges.at(talks);
  EXPECT_EQ(e.Attrs.at("connections").Num(), 1);
  // The port of a flow is the server's listening port, not the temporary one the child's socket
  // was given.
  EXPECT_EQ(e.Attrs.at("ports").List()[0].Num(), portOf(l4));
  EXPECT_FALSE(e.Traffic.Known()) << "no rates at the first poll";
  EXPECT_FALSE(first.edges.contains(model::EdgeKey{self, kid, model::Relation("talks_to")}))
      << "the server's socket gives no second flow";

  // More bytes, and the IPv6 listener closes: the counters rise and the
  // listen goes, with an event on this process.
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  // Waits until the bytes have reached this end; the client's count of acknowledged bytes can
  // still lag a little, so one poll may not be enough.
  readFull(acc, 8192);
  if (l6 >= 0) ::close(l6);
  polled second;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The bytes are sent once, so just one poll sees the counter rise and the next would show rate 0
  // again. The loop must stop on that very poll, and the deadline keeps a missing rate from
  // hanging the test.
  do {
    second = lm.poll();
  } while (!(second.edges.contains(talks) && second.edges.at(talks).Traffic.Rate > 0) &&
           std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(second.edges.contains(talks));
  const model::Edge& e2 = second.edges.at(talks);
  EXPECT_TRUE(e2.Traffic.Known());
  EXPECT_GT(e2.Attrs.at("bytes_out").Num(), 0) << "the client's sent bytes, acknowledged";
  if (l6 >= 0) {
    auto stopped = std::find_if(second.events.begin(), second.events.end(),
                                [&](const model::Event& ev) { return ev.Message == "stopped listening on " + tcp6; });
    // The rate may need more than one poll; the stop was reported on the first of them.
    if (stopped == second.events.end()) {
      auto logged = lm.m.QueryEvents(base::Background(), module::EventQuery{});
      ASSERT_TRUE(logged.has_value());
      stopped = std::find_if(logged->begin(), logged->end(),
                             [&](const model::Event& ev) { return ev.Message == "stopped listening on " + tcp6; });
      ASSERT_NE(stopped, logged->end());
    }
    EXPECT_EQ(stopped->Entity, self);
    EXPECT_EQ(stopped->Severity, model::Severity::Info);
  }

  ::close(go[1]);
  // Closing the write end above ends the child's last read. Waiting before that close would block
  // forever, each process waiting for the other.
  int st = 0;
  ::waitpid(child, &st, 0);
  for (int fd : {l4, udp, acc}) ::close(fd);
}

}  // namespace
}  // namespace vantrel::localhost

namespace vantrel::localhost {
namespace {

// The live machine's processes with a scripted socket source: the health
// note follows the listings, and the metrics name processes and remotes.
TEST(ConnectionsModule, NotesAndMetrics) {
  std::vector<base::Result<listing>> script;
  script.push_back(listing{{}, "the kernel cannot list udp sockets"});
  script.push_back(base::Fail(base::New("sock_diag: no answer within 2s")));
  script.push_back(listing{});
  // Each poll takes the next scripted listing; the index stops at the last entry, so any further
  // call gets the clean listing again instead of running off the end.
  size_t next = 0;
  Module::parts p{statfs, {}, nullptr, nullptr, 30 * base::Second,
                  [&]() -> base::Result<listing> { return script[std::min(next++, script.size() - 1)]; }};
  Module m(p);
  ASSERT_TRUE(m.Configure(base::Background(), testtree::config("connections: true\nprocesses: false")).ok());
  for (const module::Metric& row : m.Metrics()) {
    if (row.Name != "net.receive" && row.Name != "net.transmit") continue;
    EXPECT_EQ(row.Kinds, (std::vector<model::Kind>{"interface", "process", "localhost/remote"}));
    EXPECT_TRUE(row.Native.ends_with("/proc/net/dev; sock_diag tcp_info for processes and remotes")) << row.Native;
  }
  std::vector<std::string> notes;
  auto steady = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; i++) {
    m.poll(base::Background(), timePoint(std::chrono::seconds(100 + i)), steady + std::chrono::seconds(i));
    // Neither a partial nor a failed socket listing makes the module unhealthy: both show up in
    // the note only, while Err stays ok.
    EXPECT_TRUE(m.Health().Err.ok());
    notes.push_back(m.Health().Note);
  }
  auto has = [](const std::string& note, const std::string& part) { return note.find(part) != std::string::npos; };
  EXPECT_TRUE(has(notes[0], "connections: the kernel cannot list udp sockets")) << notes[0];
  EXPECT_TRUE(has(notes[1], "connections: sock_diag: no answer within 2s")) << notes[1];
  // The note describes the latest listing only, so a good one clears what the failure before it
  // left.
  EXPECT_FALSE(has(notes[2], "connections")) << notes[2];

  // Without connections, the table is the plain one again.
  ASSERT_TRUE(m.Configure(base::Background(), testtree::config("processes: false")).ok());
  for (const module::Metric& row : m.Metrics()) {
    if (row.Name == "net.receive") {
      EXPECT_EQ(row.Kinds, (std::vector<model::Kind>{"interface"}));
    }
  }
}

}  // namespace
}  // namespace vantrel::localhost
