#pragma once
// host:port texts after Go's net package, and a small RFC 3986 URL splitter.
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vantrel::base {

// net.SplitHostPort: "host:port", "[v6]:port" -> host and port, with Go's
// texts: `address example.com: missing port in address`.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// net.JoinHostPort: brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The parts of a URL as written (escapes kept), but for the host: it has no
// brackets and its escapes are decoded, as Go's Hostname gives it
// ("[fe80::1%25eth0]" is fe80::1%eth0).
struct URL {
  std::string scheme;    // lower case; "" for a relative reference
  std::string userInfo;  // before "@", without it
  std::string host;
  std::string port;      // digits only; "" when none
  std::string path;
  std::string rawQuery;  // after "?", without it
  std::string fragment;  // after "#", without it
  bool hasAuthority = false;  // "//" was written
  bool hasQuery = false;      // "?" was written
  bool hasFragment = false;   // "#" was written
};

// Splits raw into its parts. Errors are Go's: `parse "x": missing protocol
// scheme`, `invalid port ":x" after host`, `invalid URL escape "%zz"`, ...
// In a host an escape may stand only for a byte past ASCII or be "%25"
// (`invalid URL escape "%41"`); in an IPv6 zone, for a byte that could be
// written plainly, or a space.
Result<URL> ParseURL(std::string_view raw);

}  // namespace vantrel::base
