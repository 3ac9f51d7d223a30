/*
 * Takes URLs and "host:port" strings apart and puts the latter together. ParseURL gives a fresh
 * URL to parseURL, which cuts the fragment, query and scheme off a shrinking view, hands the
 * authority to parseAuthority and keeps what is left as the path. An Error that tests true stops
 * the parse at once. The host is stored decoded, while userinfo, path, query and fragment keep
 * their escapes as written, after a check of their form.
 */
#include "base/url.h"

#include "base/format.h"
#include "base/netip.h"

namespace vantrel::base {

namespace {

Error addrErr(std::string_view addr, std::string_view why) {
  if (addr.empty()) return New(std::string(why));
  return Errorf("address %s: %s", addr, why);
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Every "%" must start a two-digit hex escape.
Error checkEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    // In "a%4" the escape starts at 1 and 1 + 2 reaches the size, 3, so it fails before s[i + 2]
    // is read; substr stops at the end and the error quotes "%4".
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return Errorf("invalid URL escape %q", s.substr(i, 3));
    }
    i += 2;
  }
  return {};
}

// ":digits" or nothing, as written after the host.
Error checkPort(std::string_view colonPort) {
  if (colonPort.empty()) return {};
  bool ok = colonPort[0] == ':';
  // A lone ":" passes, as there is no byte to fail; the port is then empty.
  for (char c : colonPort.substr(1)) ok = ok && isDigit(c);
  if (!ok) return Errorf("invalid port %q after host", colonPort);
  return {};
}

// Only for a byte isHex accepts: anything else falls through to the last line and gives a
// meaningless number.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Go's host bytes: what a host (or an IPv6 zone) may hold unescaped.
bool goHostByte(char c) {
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '[' || c == ']' || c == '<' || c == '>' || c == '"';
}
// A host name's: letters, digits, "-._~" and sub-delims.
bool nameByte(char c) { return isUnreserved(c) || isSubDelim(c); }

// Selects the bytes unescapeHost accepts: for a plain host, for an address in brackets, or for its
// zone from "%25" on.
enum class hostPart { name, literal, zone };

// Go's unescaping of a host: there an escape may only stand for a byte
// past ASCII, or be "%25"; in an IPv6 zone it may stand for a byte that
// could be written plainly, a space, or be "%25". Bytes past ASCII may be
// written as they are. Appends the decoded text to out.
Error unescapeHost(std::string_view s, hostPart part, std::string& out) {
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return Errorf("invalid URL escape %q", s.substr(i, 3));
      }
      std::string_view esc = s.substr(i, 3);
      char v = char(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      // "%C3" is 12 << 4 | 3 = 195 and passes in a name; "%41" is 65, plain ASCII, and passes only
      // in a zone. The cast matters where char is signed and 195 would compare as negative.
      bool ok = esc == "%25" ||
                (part == hostPart::zone ? v == ' ' || goHostByte(v) : static_cast<unsigned char>(v) >= 0x80);
      if (!ok) return Errorf("invalid URL escape %q", esc);
      out.push_back(v);
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80 && !(part == hostPart::name ? nameByte(c) : goHostByte(c))) {
      return Errorf("invalid character %q in host name", std::string_view(&c, 1));
    }
    out.push_back(c);
  }
  return {};
}

Error parseAuthority(std::string_view auth, URL& u) {
  std::string_view hostport = auth;
  // The last "@" ends the userinfo, so in "a@b@host" the user is "a@b", which the loop below
  // refuses for its "@".
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    std::string_view user = auth.substr(0, at);
    for (char c : user) {
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '%') return New("net/url: invalid userinfo");
    }
    if (Error err = checkEscapes(user)) return err;
    u.userInfo = std::string(user);
    hostport = auth.substr(at + 1);
  }

  std::string_view host = hostport, colonPort;
  std::string decoded;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return New("missing ']' in host");
    colonPort = hostport.substr(close + 1);
    if (Error err = checkPort(colonPort)) return err;
    host = hostport.substr(1, close - 1);
    // An IPv6 literal; "%25" starts its zone (RFC 6874).
    size_t z = host.find("%25");
    if (Error err = unescapeHost(host.substr(0, z), hostPart::literal, decoded)) return err;
    if (z != std::string_view::npos) {
      // The zone part still begins with "%25", which decodes to "%": "[fe80::1%25eth0]" reaches
      // ParseAddr as "fe80::1%eth0".
      if (Error err = unescapeHost(host.substr(z), hostPart::zone, decoded)) return err;
    }
    auto addr = ParseAddr(decoded);
    if (!addr || !addr->Is6()) return Errorf("invalid IP-literal %q", host);
  } else {
    // An IPv6 address without brackets fails here: "::1" splits into host ":" and port ":1", and a
    // name may not hold a colon.
    if (size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      colonPort = hostport.substr(colon);
      if (Error err = checkPort(colonPort)) return err;
    }
    if (Error err = unescapeHost(host, hostPart::name, decoded)) return err;
  }
  u.host = std::move(decoded);
  // "host" and "host:" both end up with an empty port.
  u.port = colonPort.empty() ? std::string() : std::string(colonPort.substr(1));
  return {};
}

Error parseURL(std::string_view raw, URL& u) {
  // Unsigned, so that bytes past ASCII don't compare as negative and count as control characters.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return New("net/url: invalid control character in URL");
  }
  std::string_view rest = raw;
  // The fragment goes first because a "?" after "#" belongs to it: "a#b?c" has the fragment "b?c"
  // and no query. hasFragment tells "a#" from "a".
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ":".
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme can't start with these, so "1a:b" gets none and is refused further down for the
      // colon in its first segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return New("missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      for (char& s : u.scheme) {
        if (s >= 'A' && s <= 'Z') s = char(s - 'A' + 'a');
      }
      // This shortens the view the loop runs over, so the break below has to follow at once.
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (rest.substr(0, 2) == "//") {
    u.hasAuthority = true;
    rest.remove_prefix(2);
    // Query and fragment are already gone, so only a "/" can end the authority; without one the
    // path is empty.
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (Error err = parseAuthority(auth, u)) return err;
  } else if (u.scheme.empty()) {
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return New("first path segment in URL cannot contain colon");
    }
  }
  for (std::string_view part : {rest, std::string_view(u.rawQuery), std::string_view(u.fragment)}) {
    if (Error err = checkEscapes(part)) return err;
  }
  // Applies to the path only: a space in the query or fragment passes.
  for (char c : rest) {
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}') {
      return Errorf("invalid character %q in path", std::string_view(&c, 1));
    }
  }
  u.path = std::string(rest);
  return {};
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return Fail(addrErr(hostport, missingPort));

  std::string_view host;
  size_t j = 0, k = 0;
  // There is a first byte to read, since a colon was found. For "[::1]:80", end is 4 and i is 5,
  // so host is "::1"; in "[::1]:80:90" the last colon is at 8, not 5, and the split fails.
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return Fail(addrErr(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return Fail(addrErr(hostport, missingPort));
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return Fail(addrErr(hostport, tooManyColons));
      return Fail(addrErr(hostport, missingPort));
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return Fail(addrErr(hostport, tooManyColons));
  }
  // j and k start the searches past the bracket pair already matched, or at 0 without one. The
  // port is searched too, but not otherwise checked: it may be empty or a word such as "http".
  if (hostport.find('[', j) != std::string_view::npos) {
    return Fail(addrErr(hostport, "unexpected '[' in address"));
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return Fail(addrErr(hostport, "unexpected ']' in address"));
  }
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

// Expects host without brackets, since a colon in it adds a pair: "::1" and "80" give "[::1]:80",
// which SplitHostPort takes apart again.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.reserve(host.size() + port.size() + 3);
    out.push_back('[');
    out += host;
    out += "]:";
  } else {
    out.reserve(host.size() + port.size() + 1);
    out += host;
    out.push_back(':');
  }
  out += port;
  return out;
}

Result<URL> ParseURL(std::string_view raw) {
  URL u;
  // A failed parse may leave u half filled; it is dropped here and the caller gets only the error.
  if (Error err = parseURL(raw, u)) return Fail(Errorf("parse %q: %w", raw, err));
  return u;
}

}  // namespace vantrel::base
