#pragma once
// The machine's TCP and UDP sockets through the kernel's socket-diagnostics
// netlink interface: the request, the parsing of replies (fields read at
// checked offsets) and the live listing.
//
// Threading: no shared state; listSockets opens and closes its own socket.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace vantrel::localhost {

struct socket {
  std::string proto;  // "tcp" or "udp"
  uint8_t state = 0;  // 10 is LISTEN for TCP
  base::Addr localAddr;
  uint16_t localPort = 0;
  base::Addr remoteAddr;
  uint16_t remotePort = 0;
  uint32_t inode = 0;
  uint64_t cookie = 0;
  uint64_t sent = 0;      // bytes the peer acknowledged (TCP)
  uint64_t received = 0;  // bytes received (TCP)
  bool counted = false;
};

// The 72-byte request for one family (2 or 10) and protocol (6 or 17).
std::vector<uint8_t> diagRequest(uint8_t family, uint8_t protocol, uint32_t seq);

// Parses one received buffer of proto's replies onto out. True when the
// done message was seen; errors: "sock_diag: truncated message",
// "sock_diag: errno %d".
[[nodiscard]] base::Result<bool> parseDiag(std::span<const uint8_t> buf, const std::string& proto,
                                           std::vector<socket>& out);

// Every TCP and UDP socket, IPv4 then IPv6 each, but TIME-WAIT ones. A
// protocol the kernel cannot list (errno 2) is left out and named in note.
struct listing {
  std::vector<socket> sockets;
  std::string note;  // "the kernel cannot list udp sockets", or empty
};
[[nodiscard]] base::Result<listing> listSockets();

}  // namespace vantrel::localhost

namespace vantrel::localhost {

// The bare IP addresses of this machine's interfaces, by interface name, in
// the order listed; link-local unicast ones are left out. Empty when the
// interfaces cannot be listed.
std::map<std::string, std::vector<std::string>> interfaceAddrs();

}  // namespace vantrel::localhost
