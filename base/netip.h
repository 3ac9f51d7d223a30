#pragma once
// IP addresses after Go's net/netip: IPv4, IPv6 with an optional zone, the
// address classes, and the canonical text (RFC 5952 for IPv6).
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::base {

class Addr {
 public:
  // The zero Addr is no address: IsValid() is false, its text "invalid IP".
  Addr() = default;
  static Addr From4(const std::array<uint8_t, 4>& b);
  static Addr From16(const std::array<uint8_t, 16>& b);

  bool IsValid() const { return kind_ != Kind::Invalid; }
  bool Is4() const { return kind_ == Kind::V4; }
  bool Is6() const { return kind_ == Kind::V6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address inside an IPv4-mapped IPv6 address; others as they are.
  Addr Unmap() const;

  const std::string& Zone() const { return zone_; }
  // The same address with this zone (IPv6 only; IPv4 and invalid stay as they are).
  Addr WithZone(std::string zone) const;

  // The 16 bytes (IPv4 as IPv4-mapped IPv6) and, for Is4/Is4In6, the 4 bytes.
  const std::array<uint8_t, 16>& As16() const { return b_; }
  std::array<uint8_t, 4> As4() const { return {b_[12], b_[13], b_[14], b_[15]}; }

  // Classes; an IPv4-mapped address is classed as its IPv4 address.
  bool IsLoopback() const;
  bool IsUnspecified() const;
  bool IsPrivate() const;  // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsMulticast() const;

  // "1.2.3.4", "2001:db8::1", "fe80::1%eth0", "::ffff:1.2.3.4", "invalid IP".
  std::string String() const;

  friend bool operator==(const Addr&, const Addr&) = default;
  friend auto operator<=>(const Addr&, const Addr&) = default;

 private:
  enum class Kind : uint8_t { Invalid, V4, V6 };
  uint16_t Group(int i) const { return uint16_t(b_[2 * i] << 8 | b_[2 * i + 1]); }

  Kind kind_ = Kind::Invalid;
  std::array<uint8_t, 16> b_{};
  std::string zone_;
};

// netip.ParseAddr with Go's rules and texts: `ParseAddr("1.2.3"): IPv4
// address too short`. IPv4 octets with a leading zero are refused.
Result<Addr> ParseAddr(std::string_view s);

}  // namespace vantrel::base
