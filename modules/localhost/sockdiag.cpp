/*
 * Lists sockets by sending the kernel one request for each pair of protocol and address family
 * over a single netlink socket. The requests run strictly in turn: each reply is read datagram by
 * datagram until its done message, and parsed sockets collect in one listing. Sequence numbers tie
 * replies to the current request, so leftovers of an abandoned one are ignored. Interface
 * addresses are read separately through getifaddrs.
 */
#include "modules/localhost/sockdiag.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "base/syserr.h"

namespace vantrel::localhost {
namespace {

constexpr size_t kHeader = 16;
constexpr size_t kDiagMsg = 72;
constexpr size_t kBuffer = 65536;
constexpr uint16_t kError = 2, kDone = 3, kSockDiagByFamily = 20;
constexpr uint16_t kTCPInfo = 2;
const base::Error errTruncated = base::New("sock_diag: truncated message");

// Copies the bytes instead of casting the pointer, because a field may sit at an unaligned offset.
// It checks no bounds and reads in host byte order; callers must make sure the bytes are there.
template <typename T>
T at(std::span<const uint8_t> b, size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

// Ports arrive in network byte order, unlike the other integers: bytes 0x01 0xBB give 443.
uint16_t be16(std::span<const uint8_t> b, size_t off) { return uint16_t(b[off] << 8 | b[off + 1]); }

base::Addr addrAt(std::span<const uint8_t> b, size_t off, bool v4) {
  if (v4) {
    std::array<uint8_t, 4> a;
    std::memcpy(a.data(), b.data() + off, 4);
    return base::Addr::From4(a);
  }
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), b.data() + off, 16);
  return base::Addr::From16(a).Unmap();
}

// Rounds up to a multiple of 4, the netlink padding: 5 becomes 8 and 8 stays 8.
size_t align4(size_t n) { return (n + 3) & ~size_t(3); }

base::Result<socket> parseDiagMsg(std::span<const uint8_t> p, const std::string& proto) {
  // This one check covers the fixed offsets below, the last of which ends at byte 72.
  if (p.size() < kDiagMsg) return base::Fail(errTruncated);
  socket s;
  s.proto = proto;
  bool v4 = p[0] == 2;
  s.state = p[1];
  s.localPort = be16(p, 4);
  s.remotePort = be16(p, 6);
  s.localAddr = addrAt(p, 8, v4);
  s.remoteAddr = addrAt(p, 24, v4);
  s.cookie = at<uint64_t>(p, 44);
  s.inode = at<uint32_t>(p, 68);
  size_t off = kDiagMsg;
  while (p.size() - off >= 4) {
    size_t len = at<uint16_t>(p, off);
    uint16_t type = at<uint16_t>(p, off + 2);
    if (len < 4 || len > p.size() - off) break;
    // The two counters end at byte 136 of the attribute's data. A shorter attribute is skipped and
    // counted stays false, which tells unknown traffic from a true 0.
    if (type == kTCPInfo && len >= 4 + 136) {
      s.sent = at<uint64_t>(p, off + 4 + 120);
      s.received = at<uint64_t>(p, off + 4 + 128);
      s.counted = true;
    }
    // The last attribute may lack its padding; without the limit, off could pass the end and the
    // unsigned subtraction in the loop condition would wrap.
    off = std::min(p.size(), off + align4(len));
  }
  // Fewer than 4 bytes left over cannot hold an attribute header and are tolerated; more means the
  // loop stopped at a bad length.
  if (p.size() - off >= 4) return base::Fail(errTruncated);
  return s;
}

}  // namespace

std::vector<uint8_t> diagRequest(uint8_t family, uint8_t protocol, uint32_t seq) {
  std::vector<uint8_t> r(72, 0);
  auto put = [&](size_t off, auto v) { std::memcpy(r.data() + off, &v, sizeof v); };
  put(0, uint32_t(72));
  put(4, kSockDiagByFamily);
  put(6, uint16_t(0x301));
  put(8, seq);
  r[16] = family;
  r[17] = protocol;
  // Asks for the attribute that parseDiagMsg reads the byte counters from; attribute 2 is bit 1 of
  // the mask.
  r[18] = 1 << (kTCPInfo - 1);
  // Only bit 6 of the state mask is clear, which leaves TIME-WAIT sockets out.
  put(20, uint32_t(0xFFFFFFBF));
  return r;
}

// Walks the messages packed into one datagram. A bad length breaks out with off short of the end,
// which the final check reports as truncated. Sockets parsed before an error stay in out.
base::Result<bool> parseDiag(std::span<const uint8_t> buf, const std::string& proto, std::vector<socket>& out) {
  size_t off = 0;
  while (buf.size() - off >= kHeader) {
    auto msg = buf.subspan(off);
    uint32_t len = at<uint32_t>(msg, 0);
    uint16_t type = at<uint16_t>(msg, 4);
    if (len < kHeader || len > msg.size()) break;
    auto payload = msg.subspan(kHeader, len - kHeader);
    if (type == kError) {
      if (len < 20) break;
      int32_t e = at<int32_t>(payload, 0);
      // The kernel sends the errno negated; 0 is a plain acknowledgement and is passed over.
      if (e != 0) return base::Fail(base::Errorf("sock_diag: errno %d", -e));
    } else if (type == kDone) {
      return true;
    } else if (type == kSockDiagByFamily) {
      auto s = parseDiagMsg(payload, proto);
      if (!s) return base::Fail(s.error());
      out.push_back(std::move(*s));
    }
    off = std::min(buf.size(), off + align4(len));
  }
  if (off != buf.size()) return base::Fail(errTruncated);
  return false;
}

base::Result<listing> listSockets() {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return base::Fail(base::Errorf("sock_diag: %s", base::ErrnoText(errno)));
  // Closes the descriptor on every way out, including the error returns inside the loops.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{fd};
  listing out;
  std::vector<uint8_t> buf(kBuffer);
  uint32_t seq = 0;
  for (auto [proto, num] : {std::pair<const char*, uint8_t>{"tcp", 6}, {"udp", 17}}) {
    for (uint8_t family : {uint8_t(2), uint8_t(10)}) {
      auto req = diagRequest(family, num, ++seq);
      sockaddr_nl kernel{};
      kernel.nl_family = AF_NETLINK;
      if (::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        return base::Fail(base::Errorf("sock_diag: %s", base::ErrnoText(errno)));
      }
      // One limit for the whole reply, not per datagram: the time left is worked out again on each
      // pass, so interruptions and ignored datagrams cannot extend it.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      bool done = false;
      while (!done) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        int r = left.count() > 0 ? ::poll(&p, 1, int(left.count())) : 0;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return base::Fail(base::Errorf("sock_diag: %s", base::ErrnoText(errno)));
        if (r == 0) return base::Fail(base::New("sock_diag: no answer within 2s"));
        sockaddr_nl from{};
        socklen_t fromLen = sizeof from;
        // With MSG_TRUNC the call returns the datagram's full length even when the buffer is
        // smaller, so the comparison below can detect a cut one.
        ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Fail(base::Errorf("sock_diag: %s", base::ErrnoText(errno)));
        if (from.nl_pid != 0) continue;  // only the kernel answers
        if (size_t(n) > buf.size()) return base::Fail(errTruncated);
        std::span<const uint8_t> got(buf.data(), size_t(n));
        if (got.size() >= kHeader && at<uint32_t>(got, 8) != seq) continue;  // an older request's reply
        auto parsed = parseDiag(got, proto, out.sockets);
        if (!parsed) {
          // Matches the exact text that parseDiag builds, so the two must change together. The
          // protocol is noted once even if both families fail, and the break moves on to the next
          // request.
          if (parsed.error().Text() == "sock_diag: errno 2") {
            std::string text = base::Sprintf("the kernel cannot list %s sockets", proto);
            if (out.note.find(text) == std::string::npos) out.note += (out.note.empty() ? "" : "; ") + text;
            break;
          }
          return base::Fail(parsed.error());
        }
        done = *parsed;
      }
    }
  }
  return out;
}

std::map<std::string, std::vector<std::string>> interfaceAddrs() {
  std::map<std::string, std::vector<std::string>> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface can be listed without an address, so the pointer is checked before its family
    // is read.
    if (!i->ifa_addr || !i->ifa_name) continue;
    base::Addr a;
    if (i->ifa_addr->sa_family == AF_INET) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      a = base::Addr::From4(b);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      a = base::Addr::From16(b);
    } else {
      continue;
    }
    if (a.IsLinkLocalUnicast()) continue;
    out[i->ifa_name].push_back(a.String());
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace vantrel::localhost
