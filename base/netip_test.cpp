/*
 * Runs ParseAddr and Addr through tables of inputs with expected results: the canonical text, the
 * exact error wording and the address classes. A separate test covers unmapping and the zero Addr.
 * The table checks name the input or its expected text, so a failure points at its row.
 */
#include "base/netip.h"

#include <gtest/gtest.h>

namespace vantrel::base {
namespace {

TEST(ParseAddr, CanonicalText) {
  struct Case {
    const char* in;
    const char* text;
    bool is4;
    const char* zone;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true, ""},
      {"0.0.0.0", "0.0.0.0", true, ""},
      {"255.255.255.255", "255.255.255.255", true, ""},
      {"::1", "::1", false, ""},
      {"::", "::", false, ""},
      {"fe80::1%eth0", "fe80::1%eth0", false, "eth0"},
      {"::ffff:10.0.0.5", "::ffff:10.0.0.5", false, ""},
      {"::FFFF:a00:5", "::ffff:10.0.0.5", false, ""},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", false, ""},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1", false, ""},  // first longest run
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", false, ""},                      // longer run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false, ""},                 // a single 0 stays
      {"1:0:0:0:0:0:0:0", "1::", false, ""},
      {"0:0:0:0:0:0:0:1", "::1", false, ""},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", false, ""},
      {"::1.2.3.4", "::102:304", false, ""},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", false, ""},
      {"ff02::1%25", "ff02::1%25", false, "25"},
  };
  for (const Case& c : cases) {
    auto a = ParseAddr(c.in);
    // Stops the test on a failed parse, because the lines below read the address.
    ASSERT_TRUE(a) << c.in << ": " << a.error().Text();
    EXPECT_EQ(a->String(), c.text) << c.in;
    EXPECT_EQ(a->Is4(), c.is4) << c.in;
    EXPECT_EQ(a->Zone(), c.zone) << c.in;
    // The canonical text must parse back to an equal address; equality covers kind, bytes and
    // zone.
    auto again = ParseAddr(a->String());
    ASSERT_TRUE(again) << c.text;
    EXPECT_EQ(*again, *a) << c.text;
  }
}

TEST(ParseAddr, UnmapIPv4InIPv6) {
  auto a = ParseAddr("::ffff:10.0.0.5");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Is4In6());
  Addr u = a->Unmap();
  EXPECT_TRUE(u.Is4());
  EXPECT_EQ(u.String(), "10.0.0.5");
  // Equality with a directly parsed address shows that Unmap changes the kind and not just the
  // text.
  EXPECT_EQ(u, ParseAddr("10.0.0.5").value());
  // The 16 bytes are the same in both; only the kind makes them differ.
  EXPECT_NE(*a, u);
  // An address that is not mapped comes back unchanged.
  EXPECT_EQ(ParseAddr("::1")->Unmap().String(), "::1");
  EXPECT_EQ(Addr().String(), "invalid IP");
  EXPECT_FALSE(Addr().IsValid());
}

// Pins the whole message, including the rest quoted after "at", which shows where parsing stopped.
// In "1::2::3" the first colon of the second pair is already consumed, so the rest is ":3". In
// "1:2:3:4:5:6:7:8:9" the eighth group fills the 16 bytes and "9" is left over. "1:2:3:4:5:6:7::8"
// also fills them, so its "::" has nothing to stand for.
TEST(ParseAddr, ErrorsInGoWords) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"localhost", R"(ParseAddr("localhost"): unable to parse IP)"},
      {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"01.2.3.4", R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1.2.3.00", R"(ParseAddr("1.2.3.00"): IPv4 field has octet with leading zero)"},
      {"1.2.3.256", R"(ParseAddr("1.2.3.256"): IPv4 field has value >255)"},
      {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
      {"1.2.3.4%eth0", R"(ParseAddr("1.2.3.4%eth0"): unexpected character (at "%eth0"))"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"1:2:3", R"(ParseAddr("1:2:3"): address string too short)"},
      {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
      {"12345::", R"(ParseAddr("12345::"): each colon-separated field must have at most 4 hex digits (at "12345::"))"},
      {"1:2:3:4:5:6:7:8:9", R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"1:2:3:4:5:6:7::8", R"(ParseAddr("1:2:3:4:5:6:7::8"): the :: must expand to at least one field of zeros)"},
      {"1:2:3:4:5:6:7:8::", R"(ParseAddr("1:2:3:4:5:6:7:8::"): the :: must expand to at least one field of zeros)"},
      {"1:", R"(ParseAddr("1:"): colon must be followed by more characters (at ":"))"},
      {":1", R"(ParseAddr(":1"): each colon-separated field must have at least one digit (at ":1"))"},
      {"1:2:1.2.3.4", R"(ParseAddr("1:2:1.2.3.4"): embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
      {"::ffff:01.2.3.4", R"(ParseAddr("::ffff:01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1:2:3:4:5:6:7:g", R"(ParseAddr("1:2:3:4:5:6:7:g"): each colon-separated field must have at least one digit (at "g"))"},
  };
  for (const Case& c : cases) {
    auto a = ParseAddr(c.in);
    // A wrongly accepted input has no error to print, so the message shows what it parsed as.
    ASSERT_FALSE(a) << c.in << " parsed as " << a->String();
    EXPECT_EQ(a.error().Text(), c.err);
  }
}

TEST(Addr, Classes) {
  struct Case {
    const char* in;
    bool loopback, unspecified, priv, llUnicast, llMulticast, multicast;
  } cases[] = {
      {"127.0.0.1", true, false, false, false, false, false},
      {"127.255.0.9", true, false, false, false, false, false},
      {"::1", true, false, false, false, false, false},
      {"::ffff:127.0.0.1", true, false, false, false, false, false},
      {"0.0.0.0", false, true, false, false, false, false},
      {"::", false, true, false, false, false, false},
      {"10.1.2.3", false, false, true, false, false, false},
      {"172.16.0.1", false, false, true, false, false, false},
      {"172.31.255.255", false, false, true, false, false, false},
      {"172.32.0.1", false, false, false, false, false, false},
      {"192.168.1.1", false, false, true, false, false, false},
      {"::ffff:192.168.1.1", false, false, true, false, false, false},
      {"fd12::1", false, false, true, false, false, false},
      {"169.254.1.1", false, false, false, true, false, false},
      {"fe80::1%eth0", false, false, false, true, false, false},
      {"febf::1", false, false, false, true, false, false},
      {"fec0::1", false, false, false, false, false, false},
      {"224.0.0.251", false, false, false, false, true, true},
      {"239.1.1.1", false, false, false, false, false, true},
      {"ff02::fb", false, false, false, false, true, true},
      {"ff05::2", false, false, false, false, false, true},
      {"8.8.8.8", false, false, false, false, false, false},
      {"2001:db8::1", false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    Addr a = ParseAddr(c.in).value();
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(a.IsUnspecified(), c.unspecified) << c.in;
    EXPECT_EQ(a.IsPrivate(), c.priv) << c.in;
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.llUnicast) << c.in;
    EXPECT_EQ(a.IsLinkLocalMulticast(), c.llMulticast) << c.in;
    EXPECT_EQ(a.IsMulticast(), c.multicast) << c.in;
  }
  // The zero Addr has the same all-zero bytes as "::", yet belongs to none of these classes
  // because it has no kind.
  for (const Addr& none : {Addr()}) {
    EXPECT_FALSE(none.IsLoopback() || none.IsUnspecified() || none.IsPrivate() || none.IsMulticast());
  }
}

}  // namespace
}  // namespace vantrel::base
