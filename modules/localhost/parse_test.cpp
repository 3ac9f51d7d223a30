/*
 * Checks the parsers on short literal texts, without touching the real proc files. Most tests pair
 * an input with the full record or the exact error text, so a change to an error's wording or to
 * the order of a record's fields shows up here. The inputs lean on the edges: repeated lines,
 * missing columns, bad numbers, values out of range and text without a final newline.
 */
#include "modules/localhost/parse.h"

#include <gtest/gtest.h>

namespace vantrel::localhost {
namespace {

// Error text shared by the tests that put "x" where an unsigned number belongs; a parser may add
// its own prefix to it.
const std::string kBadUint = "strconv.ParseUint: parsing \"x\": invalid syntax";

TEST(Lines, SplitsAndBounds) {
  std::vector<std::string> got;
  auto collect = [&](std::string_view t) {
    // got is shared by all calls of collect, so it is emptied first.
    got.clear();
    forLines(t, [&](std::string_view l) {
      got.emplace_back(l);
      return true;
    });
    return got;
  };
  EXPECT_EQ(collect("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(collect("a\n"), (std::vector<std::string>{"a"}));
  // The middle line is one byte over the limit. It ends the walk rather than being skipped, so
  // "after" is not delivered either.
  std::string huge = "first\n" + std::string(kMaxLine + 1, 'x') + "\nafter\n";
  EXPECT_EQ(collect(huge), (std::vector<std::string>{"first"}));
  std::vector<std::string_view> want = {"a", "b", "c"};
  // U+00A0 and U+2003 take two and three bytes, so this also checks that the walk steps by whole
  // runes.
  EXPECT_EQ(fields(" a\t b\u00a0c\u2003 "), want);
  EXPECT_EQ(trimSpace("\u3000 x y \n"), "x y");
}

TEST(ParseStat, Cases) {
  struct Case {
    const char* in;
    std::string err;  // empty: success
    // Written as busy, then total: "1 2 3 4" gives 1 + 2 + 3 = 6 busy and 10 in total.
    cpuTimes total;
    // Number of lines for single processors, which leaves out the summary "cpu" line.
    size_t cpus;
  };
  // "btime 1 2" is accepted because a btime line without exactly two fields is ignored, while
  // "btime x" has the right shape and fails on its number.
  const Case cases[] = {
      {"cpu 1 2 3 4", "", {6, 10}, 0},
      {"cpu 1 2 3 4 5 6 7 8 9 10", "", {1 + 2 + 3 + 6 + 7 + 8, 36}, 0},
      {"cpu 1 2 3", "3 cpu fields, want at least 4", {}, 0},
      {"cpu 1 2 3 4\ncpu0 1 1 1 1\ncpu2 1 2 3\n", "cpu2: 3 cpu fields, want at least 4", {}, 0},
      {"cpu 1 2 3 4\ncpu0 1 1 x 1\n", "cpu0: " + kBadUint, {}, 0},
      {"cpu 1 2 3 4\n\ncpu0 1 1 1 1\ncpu1 1 1 1 1\nbtime 1 2\n", "", {6, 10}, 2},
      {"cpu 1 2 3 4\nbtime x\n", "btime: strconv.ParseInt: parsing \"x\": invalid syntax", {}, 0},
      {"cpu0 1 2 3 4\nintr 5\n", "no cpu line", {}, 0},
      {"", "no cpu line", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseStat(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.err);
      // total and cpus mean nothing in a failing case, so they are not compared.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->total, c.total);
    EXPECT_EQ(got->cpus.size(), c.cpus);
  }
  auto boot = parseStat("cpu 1 2 3 4\nbtime 100\n");
  ASSERT_TRUE(boot.has_value());
  EXPECT_EQ(boot->boot, timePoint(std::chrono::seconds(100)));
  // Found by fuzzing: past 2262 the nanosecond count stops at its end.
  auto far = parseStat("cpu 1 2 3 4\nbtime 17000000000\n");
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(far->boot, timePoint::max());
  // The same clamp at the other end, for a time far before the epoch.
  auto before = parseStat("cpu 1 2 3 4\nbtime -17000000000\n");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->boot, timePoint::min());
}

TEST(ParseMeminfo, Cases) {
  // Covers the unit rule: "16 kB" is scaled to 16384, while a bare 8 and "1 MB" stay 8 and 1. The
  // x of HugePages_Total does no harm because that key is not read.
  auto m = parseMeminfo("MemTotal: 16 kB\nHugePages_Total: x\nMemAvailable: 8\nSwapTotal: 2 kB\nSwapFree:1 MB\n");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(*m, (memInfo{16384, 8, 2048, 1}));
  // The second MemTotal replaces the first: 32 * 1024 = 32768.
  EXPECT_EQ(parseMeminfo("MemTotal: 16\nMemTotal: 32 kB\n")->total, 32768u);
  EXPECT_EQ(parseMeminfo("MemFree: 16 kB\n").error().Text(), "no MemTotal");
  EXPECT_EQ(parseMeminfo("MemTotal: x kB\n").error().Text(), "MemTotal: " + kBadUint);
}

TEST(ParseDiskstats, Cases) {
  auto d = parseDiskstats(
      "   8 0 sda 1 2 3 4 5 6 7 8 9 10 11 12 13\n\n 8 1 sda1 0 0 10 0 0 0 20 0 0 30\n 8 1 sda1 0 0 1 0 0 0 2 0 0 3\n");
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  // In the sda line the values at offsets 5, 9 and 12 are 3, 7 and 10; the columns after them are
  // ignored.
  EXPECT_EQ(d->at("sda"), (ioCounters{3 * 512, 7 * 512, base::Millisecond * 10}));
  // sda1 appears twice and the later line counts: 1 * 512, 2 * 512 and 3 ms.
  EXPECT_EQ(d->at("sda1"), (ioCounters{512, 1024, base::Millisecond * 3}));
  // The sda line has 15 fields and is fine; the sdb line has 12, and that alone fails the whole
  // reading.
  EXPECT_EQ(parseDiskstats("8 0 sda 1 2 3 4 5 6 7 8 9 10 11 12\n8 0 sdb 1 2 3 4 5 6 7 8 9\n").error().Text(),
            "diskstats line has 12 fields, want at least 13");
  EXPECT_EQ(parseDiskstats("8 0 sda 1 2 x 4 5 6 7 8 9 10 11 12\n").error().Text(), "sda: " + kBadUint);
}

TEST(ParseNetDev, Cases) {
  auto n = parseNetDev(
      "Inter-|   Receive |  Transmit\n face |bytes packets|bytes\n    lo: 1 2 3 4 5 6 7 8 9 10\n"
      "  eth0: 100 0 0 0 0 0 0 0 200 0 0\n");
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  // Two entries show that neither heading line was taken for an interface.
  EXPECT_EQ(n->size(), 2u);
  EXPECT_EQ(n->at("eth0"), (netCounters{100, 200}));
  // Columns 0 and 8 of a row counting up from 1 hold 1 and 9.
  EXPECT_EQ(n->at("lo"), (netCounters{1, 9}));
  EXPECT_EQ(parseNetDev("eth0: 1 2 3 4 5 6 7 8\n").error().Text(), "net/dev line has 8 fields, want at least 9");
  EXPECT_EQ(parseNetDev("eth0: x 2 3 4 5 6 7 8 9\n").error().Text(), "eth0: " + kBadUint);
}

TEST(ParseMountinfo, Cases) {
  auto m = parseMountinfo(
      "22 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n"
      "30 22 8:2 / /mnt/my\\040disk rw - ext4 /dev/disk\\134x rw\n");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(*m, (std::vector<mount>{{"/", "ext4", "/dev/sda1"}, {"/mnt/my disk", "ext4", "/dev/disk\\x"}}));
  // In turn: one field after the separator, four before it, and two texts with no separator.
  for (const char* bad : {"22 1 8:1 / / rw - ext4\n", "22 1 8:1 / - ext4 /dev/sda1\n", "no separator here at all",
                          "22 1 8:1 / / rw\n\n"}) {
    auto got = parseMountinfo(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(got.error().Text().starts_with("malformed mountinfo line \"")) << got.error().Text();
  }
  // A tab before the hyphen does not make the separator " - ", and the quoted line shows that tab
  // as \t.
  EXPECT_EQ(parseMountinfo("a b c d e\t- x\n").error().Text(), "malformed mountinfo line \"a b c d e\\t- x\"");
}

TEST(UnescapeOctal, Cases) {
  // The unchanged cases are too large (\400), too short (\04 at the end), a lone backslash, and a
  // digit 8. In "\0401" three digits are used up and the 1 stays as text.
  const std::pair<const char*, std::string> cases[] = {
      {"plain", "plain"},     {"a\\040b", "a b"},    {"a\\134b", "a\\b"}, {"a\\400", "a\\400"},
      {"end\\04", "end\\04"}, {"x\\", "x\\"},        {"\\101\\102", "AB"}, {"\\08x", "\\08x"},
      {"\\0401", " 1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unescapeOctal(in), want) << in;
}

TEST(ParsePidStat, Cases) {
  // Most numbers equal their offset after comm, so a wrong offset shows in the result: the CPU
  // time is 11 + 12 = 23 and threads is 17.
  std::string tail = " S 1 2 3 4 5 4194304 7 8 9 10 11 12 13 14 15 16 17 18 1234 20 99 22\n";
  auto s = parsePidStat("  123 (my (odd) cmd)" + tail);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->pid, 123);
  EXPECT_EQ(s->ppid, 1);
  EXPECT_EQ(s->comm, "my (odd) cmd");
  EXPECT_FALSE(s->kernel);
  EXPECT_EQ(s->cpu, 23u);
  EXPECT_EQ(s->start, 1234u);
  EXPECT_EQ(s->rss, 99u);
  EXPECT_EQ(s->threads, 17u);

  // The -1 sits in a column that is not parsed, so it must not fail the unsigned conversion.
  auto k = parsePidStat("2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 0 0 0 20 0 1 0 10 0 0 1");
  ASSERT_TRUE(k.has_value()) << k.error().Text();
  EXPECT_TRUE(k->kernel);

  EXPECT_EQ(parsePidStat("123 cmd S 1").error().Text(), "stat has no (comm)");
  // Both parentheses are there, but the closing one comes first.
  EXPECT_EQ(parsePidStat("123 )cmd( S 1").error().Text(), "stat has no (comm)");
  EXPECT_EQ(parsePidStat("123 (cmd) S 1 2").error().Text(), "stat has 3 fields after comm, want at least 22");
  // Bad values in three places give three joined messages, in the order pid, parent, numbers.
  auto bad = parsePidStat("x (c) S y 2 3 4 5 z 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "strconv.ParseInt: parsing \"x\": invalid syntax\n"
            "strconv.ParseInt: parsing \"y\": invalid syntax\n"
            "strconv.ParseUint: parsing \"z\": invalid syntax");
}

TEST(SmallParsers, Cases) {
  // The length of 17 is given because the literal holds NULs, at which a plain conversion would
  // stop.
  EXPECT_EQ(parseCmdline(std::string("bash\0-c\0\0echo hi\0", 17)), "bash -c echo hi");
  EXPECT_EQ(parseCmdline(""), "");
  EXPECT_EQ(parseCmdline("noterminator"), "noterminator");

  auto uid = parseUID("Name:\tx\nUid:\t1000\t1000\t1000\t1000\nUid:\t5\n");
  EXPECT_TRUE(uid.found);
  EXPECT_EQ(uid.uid, 1000);
  EXPECT_FALSE(parseUID("Name:\tx\n").found);
  EXPECT_FALSE(parseUID("Uid:\n").found);
  // A good second line does not make up for a bad first one.
  EXPECT_FALSE(parseUID("Uid:\tx\t1\nUid:\t2\n").found);

  // alice and bob share ID 1000 and the later entry stays. "alice:x:1000" is still a full entry,
  // as nothing need follow the third part.
  auto pw = parsePasswd("root:x:0:0::/root:/bin/sh\nbad\nshort:x\nodd:x:nope:1\nalice:x:1000\nbob:x:1000:1\n");
  EXPECT_EQ(pw, (std::map<int64_t, std::string>{{0, "root"}, {1000, "bob"}}));

  EXPECT_EQ(parseOSRelease("PRETTY_NAME=\"\"\nNAME='Arch Linux'\n"), "Arch Linux");
  EXPECT_EQ(parseOSRelease("NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nnoequals\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(parseOSRelease("ID=x\n"), "");

  // The second number is 2^64 - 1, the largest that fits.
  EXPECT_EQ(*uints({"1", "18446744073709551615"}), (std::vector<uint64_t>{1, 18446744073709551615u}));
  // The error names "-1" and not "x": conversion stops at the first failure.
  EXPECT_EQ(uints({"1", "-1", "x"}).error().Text(), "strconv.ParseUint: parsing \"-1\": invalid syntax");
}

TEST(ParseCgroup, Cases) {
  // The first two cases swap the line order to show that the systemd line wins wherever it stands;
  // the third shows the last unified line winning.
  const std::pair<const char*, const char*> cases[] = {
      {"0::/user.slice/a.scope\n1:name=systemd:/system.slice/b.service\n", "/system.slice/b.service"},
      {"1:name=systemd:/first\n0::/unified\n", "/first"},
      {"0::/one\n0::/two\n", "/two"},
      {"12:cpu,cpuacct:/x\nbroken\n3:nocolon\n", ""},
      {"0::/a:b\n", "/a:b"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseCgroup(in), want) << in;
}

}  // namespace
}  // namespace vantrel::localhost
