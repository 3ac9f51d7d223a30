/*
 * Checks the socket listing at two levels: parseDiag and diagRequest against netlink bytes laid
 * out by hand, then listSockets and interfaceAddrs against the running machine. diagMsg and
 * errPayload make payloads, msgs frames them into one buffer, and the tests hand that buffer to
 * parseDiag and compare the sockets it appends. The live test opens its own sockets, with a forked
 * child as the TCP peer, and finds them again in the listing by inode. It needs a working loopback
 * interface.
 */
#include "modules/localhost/sockdiag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace vantrel::localhost {
namespace {

// Netlink messages built by hand.
struct msgs {
  std::vector<uint8_t> b;
  template <typename T>
  void put(size_t off, T v) {
    // Copies v in the machine's byte order, as netlink headers use it. The bytes from off to off +
    // sizeof v must already exist in b, so add resizes first.
    std::memcpy(b.data() + off, &v, sizeof v);
  }
  // A message of type with payload, padded to 4.
  void add(uint16_t type, const std::vector<uint8_t>& payload, uint32_t declared = 0) {
    size_t off = b.size();
    // The 16 header bytes are followed by the payload rounded up to 4: a payload of 5 gives (5 +
    // 3) & ~3 = 8, so b grows by 24. New bytes are zero, which leaves flags, sequence and port id
    // at 0.
    b.resize(off + 16 + ((payload.size() + 3) & ~size_t(3)));
    // The length field counts the header and the payload but not the padding. A nonzero declared
    // replaces it, which lets a case claim more bytes than the buffer has.
    put(off, declared ? declared : uint32_t(16 + payload.size()));
    put(off + 4, type);
    std::copy(payload.begin(), payload.end(), b.begin() + long(off) + 16);
  }
};

// Builds the kernel's 72-byte inet_diag_msg: family at 0, state at 1, ports at 4 and 6, addresses
// at 8 and 24, cookie at 44, inode at 68. With tcpInfo an attribute carrying byte counters
// follows.
std::vector<uint8_t> diagMsg(uint8_t family, uint16_t lport, uint16_t rport, uint32_t inode, bool tcpInfo) {
  std::vector<uint8_t> p(72, 0);
  p[0] = family;
  p[1] = 1;
  // Ports are in network order, unlike the inode and cookie: 443 is 0x01BB, so p[4] is 1 and p[5]
  // is 0xBB.
  p[4] = uint8_t(lport >> 8), p[5] = uint8_t(lport);
  p[6] = uint8_t(rport >> 8), p[7] = uint8_t(rport);
  if (family == 2) {
    p[8] = 127, p[11] = 1;
    p[24] = 203, p[25] = 0, p[26] = 113, p[27] = 7;
  } else {
    p[8 + 10] = 0xff, p[8 + 11] = 0xff, p[8 + 12] = 10, p[8 + 15] = 3;  // ::ffff:10.0.0.3
    p[24] = 0x20, p[25] = 0x01, p[26] = 0x0d, p[27] = 0xb8, p[39] = 1;
  }
  uint64_t cookie = 77;
  std::memcpy(p.data() + 44, &cookie, 8);
  std::memcpy(p.data() + 68, &inode, 4);
  if (tcpInfo) {
    // The attribute's length, 236, includes its own 4-byte header. It is already a multiple of 4,
    // so nothing has to be padded before the message ends.
    std::vector<uint8_t> a(4 + 232, 0);
    uint16_t len = uint16_t(a.size()), type = 2;
    std::memcpy(a.data(), &len, 2);
    std::memcpy(a.data() + 2, &type, 2);
    uint64_t sent = 1000, recv = 2000;
    std::memcpy(a.data() + 4 + 120, &sent, 8);
    std::memcpy(a.data() + 4 + 128, &recv, 8);
    p.insert(p.end(), a.begin(), a.end());
  }
  return p;
}

std::vector<uint8_t> errPayload(int32_t e) {
  // A netlink error payload is a 4-byte code plus the 16-byte header of the request it answers;
  // that header stays zero here. The code is a negated errno, so -2 must be reported as errno 2.
  std::vector<uint8_t> p(20, 0);
  std::memcpy(p.data(), &e, 4);
  return p;
}

TEST(SockDiag, ParseTable) {
  struct tc {
    const char* name;
    msgs m;
    std::string err;
    bool done = false;
    size_t sockets = 0;
  };
  std::vector<tc> cases;
  {
    tc c{"several messages, then done"};
    c.m.add(20, diagMsg(2, 443, 50000, 9, true));
    c.m.add(20, diagMsg(10, 80, 1, 10, false));
    c.m.add(99, {1, 2, 3, 4});  // skipped
    c.m.add(3, {0, 0, 0, 0});
    c.done = true;
    c.sockets = 2;
    cases.push_back(c);
  }
  {
    // parseDiag's value is whether the end-of-dump message was seen. Here it must be false, with
    // the socket still delivered.
    tc c{"a buffer that ends after its last message asks for more"};
    c.m.add(20, diagMsg(2, 1, 2, 3, false));
    c.sockets = 1;
    cases.push_back(c);
  }
  {
    tc c{"an acknowledgement is no error"};
    // Message type 2 carries errors and acknowledgements alike; only code 0 makes it the latter.
    // It must not count as done either.
    c.m.add(2, errPayload(0));
    cases.push_back(c);
  }
  {
    tc c{"kernel error"};
    c.m.add(2, errPayload(-2));
    c.err = "sock_diag: errno 2";
    cases.push_back(c);
  }
  {
    tc c{"short error message"};
    c.m.add(2, {0, 0});
    c.err = "sock_diag: truncated message";
    cases.push_back(c);
  }
  {
    tc c{"length past the end"};
    // The buffer holds 16 + 72 = 88 bytes while the header claims 500.
    c.m.add(20, diagMsg(2, 1, 2, 3, false), 500);
    c.err = "sock_diag: truncated message";
    cases.push_back(c);
  }
  {
    tc c{"short socket message"};
    c.m.add(20, std::vector<uint8_t>(40, 0));
    c.err = "sock_diag: truncated message";
    cases.push_back(c);
  }
  {
    tc c{"truncated attribute"};
    auto p = diagMsg(2, 1, 2, 3, false);
    p.insert(p.end(), {200, 0, 2, 0, 0, 0, 0, 0});  // says 200 bytes, has 8
    c.m.add(20, p);
    c.err = "sock_diag: truncated message";
    cases.push_back(c);
  }
  // An empty err means the case must parse; otherwise the error text must match exactly and the
  // socket count is not looked at.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<socket> out;
    auto r = parseDiag(c.m.b, "tcp", out);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, c.done);
    EXPECT_EQ(out.size(), c.sockets);
  }
  // The table compares only counts, so the same two messages are parsed again to check each field.
  msgs m;
  m.add(20, diagMsg(2, 443, 50000, 9, true));
  m.add(20, diagMsg(10, 80, 1, 10, false));
  std::vector<socket> out;
  ASSERT_TRUE(parseDiag(m.b, "tcp", out).has_value());
  EXPECT_EQ(out[0].localAddr.String(), "127.0.0.1");
  EXPECT_EQ(out[0].localPort, 443);
  EXPECT_EQ(out[0].remoteAddr.String(), "203.0.113.7");
  EXPECT_EQ(out[0].remotePort, 50000);
  EXPECT_EQ(out[0].inode, 9u);
  EXPECT_EQ(out[0].cookie, 77u);
  EXPECT_TRUE(out[0].counted);
  EXPECT_EQ(out[0].sent, 1000u);
  EXPECT_EQ(out[0].received, 2000u);
  EXPECT_EQ(out[1].localAddr.String(), "10.0.0.3") << "IPv4-mapped becomes IPv4";
  EXPECT_EQ(out[1].remoteAddr.String(), "2001:db8::1");
  EXPECT_FALSE(out[1].counted);
}

TEST(SockDiag, Request) {
  auto r = diagRequest(10, 17, 3);
  // 72 is the 16-byte netlink header plus the 56-byte inet_diag request.
  ASSERT_EQ(r.size(), 72u);
  uint32_t len, seq, mask;
  uint16_t type, flags;
  std::memcpy(&len, r.data(), 4);
  std::memcpy(&type, r.data() + 4, 2);
  std::memcpy(&flags, r.data() + 6, 2);
  std::memcpy(&seq, r.data() + 8, 4);
  std::memcpy(&mask, r.data() + 20, 4);
  EXPECT_EQ(len, 72u);
  EXPECT_EQ(type, 20);
  // 0x301 is the request flag 0x1 with the dump flags 0x300, which ask for all matching sockets
  // instead of one.
  EXPECT_EQ(flags, 0x301);
  EXPECT_EQ(seq, 3u);
  EXPECT_EQ(r[16], 10);
  EXPECT_EQ(r[17], 17);
  EXPECT_EQ(r[18], 2);
  // Only bit 6 is clear (0xFFFFFFFF - 0x40), so every state but TIME_WAIT is asked for.
  EXPECT_EQ(mask, 0xFFFFFFBFu);
}

// For a socket, st_ino is the inode that sock_diag reports. It is cut to 32 bits because the diag
// message has only 32 for it.
uint32_t inodeOf(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return uint32_t(st.st_ino);
}

TEST(SockDiag, LiveListing) {
  int l4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l4, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l4, 4), 0);
  // The bind used port 0, so the kernel chose one; reading it back into a gives the child an
  // address to connect to and the checks a port to compare.
  socklen_t alen = sizeof a;
  ::getsockname(l4, reinterpret_cast<sockaddr*>(&a), &alen);
  int l6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 b{};
  b.sin6_family = AF_INET6;
  b.sin6_addr = in6addr_loopback;
  // A machine without IPv6 fails here, and the test then goes on without the ::1 check.
  bool have6 = ::bind(l6, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0 && ::listen(l6, 4) == 0;
  int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in ua = a;
  ua.sin_port = 0;
  ASSERT_EQ(::bind(u, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);

  // The pipe carries no data. The child closes its copy of the write end and blocks reading, so
  // its connection stays open until the parent closes ready[1]. If the child kept that copy, its
  // read would never see the end.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    // The child leaves through _exit, so it runs none of the test program's exit handlers.
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
    char buf[4096];
    std::memset(buf, 'x', sizeof buf);
    if (::write(c, buf, sizeof buf) != sizeof buf) _exit(1);
    ::close(ready[1]);
    (void)!::read(ready[0], buf, 1);  // held until the parent closes its end
    _exit(0);
  }
  ::close(ready[0]);
  int acc = ::accept(l4, nullptr, nullptr);
  ASSERT_GE(acc, 0);
  char buf[4096];
  size_t got = 0;
  // All 4096 bytes are taken in before the listing, so the received counter must have reached
  // them. The contents don't matter, so each read may overwrite the start of buf.
  while (got < sizeof buf) {
    ssize_t n = ::read(acc, buf, sizeof buf - got);
    ASSERT_GT(n, 0);
    got += size_t(n);
  }

  auto l = listSockets();
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  bool listen4 = false, listen6 = !have6, udp = false, accepted = false;
  // Plain socket is the module's struct here, which is why the system call is written ::socket.
  for (const socket& s : l->sockets) {
    // State 10 is LISTEN. The port is compared in host order, hence ntohs.
    if (s.inode == inodeOf(l4)) listen4 = s.proto == "tcp" && s.state == 10 && s.localPort == ntohs(a.sin_port);
    if (have6 && s.inode == inodeOf(l6)) listen6 = s.localAddr.String() == "::1";
    if (s.inode == inodeOf(u)) udp = s.proto == "udp";
    if (s.inode == inodeOf(acc)) {
      // An accepted connection has the listener's local port, so the inode is what tells the two
      // apart.
      accepted = s.localPort == ntohs(a.sin_port) && s.remoteAddr.String() == "127.0.0.1";
      EXPECT_TRUE(s.counted);
      EXPECT_GE(s.received, 4096u) << "the counters rose with the bytes sent";
    }
  }
  EXPECT_TRUE(listen4);
  EXPECT_TRUE(listen6);
  EXPECT_TRUE(udp);
  EXPECT_TRUE(accepted);
  ::close(ready[1]);
  // The wait must follow the close of ready[1]: the child exits on that close, and the other order
  // would hang.
  int st = 0;
  ::waitpid(child, &st, 0);
  for (int fd : {l4, l6, u, acc}) ::close(fd);
}

}  // namespace
}  // namespace vantrel::localhost

namespace vantrel::localhost {
namespace {

TEST(SockDiag, InterfaceAddrs) {
  auto addrs = interfaceAddrs();
  ASSERT_TRUE(addrs.contains("lo"));
  EXPECT_NE(std::find(addrs["lo"].begin(), addrs["lo"].end(), "127.0.0.1"), addrs["lo"].end());
  for (const auto& [name, list] : addrs) {
    for (const std::string& a : list) {
      EXPECT_EQ(a.find('/'), std::string::npos) << "bare addresses";
      // Link-local addresses, IPv6 fe80: and IPv4 169.254., must be left out of the result.
      EXPECT_FALSE(a.starts_with("fe80:") || a.starts_with("169.254.")) << name << " " << a;
    }
  }
}

}  // namespace
}  // namespace vantrel::localhost
