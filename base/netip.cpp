/*
 * ParseAddr looks for the first telling character and hands the text to the IPv4 or the IPv6
 * parser, which build the result through From4 or From16. Both kinds share one 16-byte layout,
 * with IPv4 in the last four bytes behind an ffff marker, so As4, Unmap and the class tests read
 * the same positions. kind_ alone tells a plain IPv4 address from its mapped IPv6 twin.
 */
#include "base/netip.h"

#include <cstring>

#include "base/format.h"
#include "base/strconv.h"

namespace vantrel::base {

namespace {

// Go's texts: `ParseAddr("in"): msg (at "rest")`, the part in brackets
// only when there is a rest to show.
Error addrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  if (!at.empty()) return Errorf("ParseAddr(%q): %s (at %q)", in, msg, at);
  return Errorf("ParseAddr(%q): %s", in, msg);
}

// Parses in[off:end] as four dotted decimal octets into out.
Error parseIPv4Fields(std::string_view in, size_t off, size_t end, uint8_t* out) {
  std::string_view s = in.substr(off, end - off);
  int val = 0, pos = 0, digits = 0;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A field that is already a lone 0 takes no further digit: "0" passes, "00" and "01" do not.
      if (digits == 1 && val == 0) return addrError(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      digits++;
      // Testing after each digit keeps val at 2559 or less, so a long run of digits cannot
      // overflow it.
      if (val > 255) return addrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // Catches a leading, a trailing and a doubled dot; in "1..2.3" it fires at the second dot.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return addrError(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      // Three octets are stored by now, so a fourth dot would leave no room for the last one.
      if (pos == 3) return addrError(in, "IPv4 address too long");
      out[pos++] = uint8_t(val);
      val = 0;
      digits = 0;
    } else {
      return addrError(in, "unexpected character", s.substr(i));
    }
  }
  if (pos < 3) return addrError(in, "IPv4 address too short");
  // The last octet has no dot after it, so it is stored here and not in the loop.
  out[3] = uint8_t(val);
  return {};
}

Result<Addr> parseIPv4(std::string_view s) {
  std::array<uint8_t, 4> b{};
  if (Error err = parseIPv4Fields(s, 0, s.size(), b.data())) return Fail(err);
  return Addr::From4(b);
}

// s shrinks as fields are read while in stays whole for the error texts. ellipsis is the byte
// index in ip where "::" stood, or -1.
Result<Addr> parseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return Fail(addrError(in, "zone must be a non-empty string"));
  }

  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  // A leading "::" is taken here because the loop expects a digit first; a single leading colon
  // fails there.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return Addr::From16(ip).WithZone(std::string(zone));
  }

  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); off++) {
      char c = s[off];
      if (c >= '0' && c <= '9') {
        acc = (acc << 4) + uint32_t(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        acc = (acc << 4) + uint32_t(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        acc = (acc << 4) + uint32_t(c - 'A' + 10);
      } else {
        break;
      }
      // The fifth digit, at off 4, is refused, so acc never grows past 20 bits.
      if (off > 3) return Fail(addrError(in, "each colon-separated field must have at most 4 hex digits", s));
      if (acc > 0xffff) return Fail(addrError(in, "IPv6 field has value >=2^16", s));
    }
    if (off == 0) return Fail(addrError(in, "each colon-separated field must have at least one digit", s));

    // The digits before the dot were read as hex; acc is dropped and the whole tail is read again
    // as decimal.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return Fail(addrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s));
      }
      if (i + 4 > 16) {
        return Fail(addrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      }
      size_t end = in.size();
      if (!zone.empty()) end -= zone.size() + 1;
      if (Error err = parseIPv4Fields(in, end - s.size(), end, ip.data() + i)) return Fail(err);
      s = {};
      i += 4;
      break;
    }

    ip[i] = uint8_t(acc >> 8);
    ip[i + 1] = uint8_t(acc);
    i += 2;

    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return Fail(addrError(in, "unexpected character, want colon", s));
    if (s.size() == 1) return Fail(addrError(in, "colon must be followed by more characters", s));
    s.remove_prefix(1);
    // The second colon of a pair: the gap begins at the bytes filled so far, and the address may
    // end here, as in "1::".
    if (s[0] == ':') {
      if (ellipsis >= 0) return Fail(addrError(in, "multiple :: in address", s));
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }

  if (!s.empty()) return Fail(addrError(in, "trailing garbage after address", s));

  if (i < 16) {
    if (ellipsis < 0) return Fail(addrError(in, "address string too short"));
    // Moves the bytes read after "::" to the end and zeroes the gap. For "1::2:3" i is 6 and
    // ellipsis 2, so n is 10: bytes 2 to 5 go to 12 to 15 and bytes 2 to 11 become zero. Copying
    // from the back keeps overlapping moves from overwriting bytes not yet read.
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; j--) ip[j + n] = ip[j];
    std::memset(ip.data() + ellipsis, 0, size_t(n));
  } else if (ellipsis >= 0) {
    return Fail(addrError(in, "the :: must expand to at least one field of zeros", s));
  }
  return Addr::From16(ip).WithZone(std::string(zone));
}

void appendHex16(std::string& out, uint16_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xf;
    // Skips leading zeros but keeps the last digit: 0x0db8 gives "db8" and 0 gives "0".
    if (d != 0 || started || shift == 0) {
      out.push_back(kDigits[d]);
      started = true;
    }
  }
}

void appendV4(std::string& out, const std::array<uint8_t, 4>& b) {
  for (int i = 0; i < 4; i++) {
    if (i > 0) out.push_back('.');
    AppendUint(out, b[i]);
  }
}

}  // namespace

Addr Addr::From4(const std::array<uint8_t, 4>& b) {
  Addr a;
  a.kind_ = Kind::V4;
  a.b_[10] = 0xff;
  a.b_[11] = 0xff;
  std::memcpy(a.b_.data() + 12, b.data(), 4);
  return a;
}

Addr Addr::From16(const std::array<uint8_t, 16>& b) {
  Addr a;
  a.kind_ = Kind::V6;
  a.b_ = b;
  return a;
}

bool Addr::Is4In6() const {
  if (!Is6()) return false;
  for (int i = 0; i < 10; i++) {
    if (b_[i] != 0) return false;
  }
  return b_[10] == 0xff && b_[11] == 0xff;
}

Addr Addr::Unmap() const {
  // From4 starts a fresh Addr, so a zone on the mapped address is dropped.
  if (Is4In6()) return From4(As4());
  return *this;
}

Addr Addr::WithZone(std::string zone) const {
  if (!Is6()) return *this;
  Addr a = *this;
  a.zone_ = std::move(zone);
  return a;
}

bool Addr::IsLoopback() const {
  Addr a = Unmap();
  if (a.Is4()) return a.b_[12] == 127;
  if (a.Is6()) {
    for (int i = 0; i < 15; i++) {
      if (a.b_[i] != 0) return false;
    }
    return a.b_[15] == 1;
  }
  return false;
}

bool Addr::IsUnspecified() const {
  // Works on the address as it stands, without Unmap; "::" with a zone does not count.
  if (Is4()) return As4() == std::array<uint8_t, 4>{};
  return Is6() && zone_.empty() && b_ == std::array<uint8_t, 16>{};
}

bool Addr::IsPrivate() const {
  Addr a = Unmap();
  if (a.Is4()) {
    auto v = a.As4();
    // The mask 0xf0 admits second octets 16 to 31, so 172.31.x.x is private and 172.32.x.x is not.
    return v[0] == 10 || (v[0] == 172 && (v[1] & 0xf0) == 16) || (v[0] == 192 && v[1] == 168);
  }
  return a.Is6() && (a.b_[0] & 0xfe) == 0xfc;
}

bool Addr::IsLinkLocalUnicast() const {
  Addr a = Unmap();
  if (a.Is4()) return a.b_[12] == 169 && a.b_[13] == 254;
  // The top ten bits decide, so fe80 to febf match and fec0 does not.
  return a.Is6() && (a.Group(0) & 0xffc0) == 0xfe80;
}

bool Addr::IsLinkLocalMulticast() const {
  Addr a = Unmap();
  if (a.Is4()) return a.b_[12] == 224 && a.b_[13] == 0 && a.b_[14] == 0;
  return a.Is6() && a.Group(0) == 0xff02;
}

bool Addr::IsMulticast() const {
  Addr a = Unmap();
  if (a.Is4()) return (a.b_[12] & 0xf0) == 0xe0;
  return a.Is6() && a.b_[0] == 0xff;
}

std::string Addr::String() const {
  std::string out;
  switch (kind_) {
    case Kind::Invalid:
      return "invalid IP";
    case Kind::V4:
      appendV4(out, As4());
      return out;
    case Kind::V6:
      break;
  }
  if (Is4In6()) {
    out = "::ffff:";
    appendV4(out, As4());
  } else {
    // RFC 5952: the first longest run of two or more zero groups becomes "::".
    int zeroStart = -1, zeroEnd = -1;
    for (int i = 0; i < 8; i++) {
      int j = i;
      while (j < 8 && Group(j) == 0) j++;
      // The strict comparison keeps the first of two equally long runs, and a single zero group
      // never qualifies.
      if (j - i >= 2 && j - i > zeroEnd - zeroStart) {
        zeroStart = i;
        zeroEnd = j;
      }
    }
    for (int i = 0; i < 8; i++) {
      if (i == zeroStart) {
        out += "::";
        // Jumps to the group after the run, which needs no colon since "::" was just written. For
        // 2001:db8::1 i goes from 2 to 7. A run that reaches the end gives 8, where there is no
        // group left to print.
        i = zeroEnd;
        if (i >= 8) break;
      } else if (i > 0) {
        out.push_back(':');
      }
      appendHex16(out, Group(i));
    }
  }
  if (!zone_.empty()) {
    out.push_back('%');
    out += zone_;
  }
  return out;
}

Result<Addr> ParseAddr(std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '.':
        return parseIPv4(s);
      case ':':
        return parseIPv6(s);
      case '%':
        return Fail(addrError(s, "missing IPv6 address"));
      default:
        break;
    }
  }
  return Fail(addrError(s, "unable to parse IP"));
}

}  // namespace vantrel::base
