/*
 * Checks that references are built, parsed and sorted by one set of rules. Building and parsing
 * run over tables of cases: a built reference is parsed back into its parts, and a rejected one
 * must give its exact error text. Sorting is compared with std::sort over plain strings, first on
 * small lists made to hit edge cases, then on random ones from a fixed seed, so that a failure
 * repeats.
 */
#include "sdk/model/ref.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/pcg.h"

namespace vantrel::model {
namespace {

// The last two cases have several bad parts at once and pin which error wins: the instance is
// reported before the kind, and the kind before the empty native id.
TEST(EntityRef, Build) {
  struct Case {
    const char *inst, *kind, *native, *want, *err;
  } cases[] = {
      {"prom", "host", "10.0.0.1:9100", "prom/host/10.0.0.1:9100", ""},
      {"prom", "host", "a/b%c", "prom/host/a%2Fb%25c", ""},
      {"self", "vantrel/bus", "x", "self/vantrel%2Fbus/x", ""},
      {"prom", "host", "héllo wörld\t!", "prom/host/héllo wörld\t!", ""},
      {"prom", "host", "", "", "invalid entity ref: empty native id"},
      {"Prom", "Host", "", "", R"(invalid entity ref: bad instance name "Prom")"},
      {"prom", "Host", "", "",
       R"(invalid vocabulary term: kind "Host" (want lowercase letters, digits, '-', '_'))"},
  };
  for (const Case& c : cases) {
    auto ref = NewEntityRef(c.inst, c.kind, c.native);
    // An empty err means that the build must succeed.
    if (*c.err) {
      ASSERT_FALSE(ref) << c.want;
      EXPECT_EQ(ref.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(ref) << ref.error().Text();
    EXPECT_EQ(ref->str(), c.want);
    auto parts = ParseEntityRef(ref->view());
    ASSERT_TRUE(parts) << parts.error().Text();
    EXPECT_EQ(parts->Instance(), c.inst);
    EXPECT_EQ(parts->Kind(), c.kind);
    EXPECT_EQ(parts->Native(), c.native);
    EXPECT_EQ(ref->Kind(), c.kind);
    EXPECT_EQ(ref->Native(), c.native);
    EXPECT_EQ(ref->Instance(), c.inst);
  }
}

// Error positions count bytes from 0 within a segment, not the whole text: "a%2fb" fails at 1, as
// lowercase hex is refused. When kind and native both hold a bad escape, both errors are reported,
// one to a line. Decoding runs once, so "a%252F" gives "a%2F" and not "a/".
TEST(EntityRef, Parse) {
  const char* term = R"((want lowercase letters, digits, '-', '_'))";
  struct Case {
    const char* text;
    const char* want;  // error text, or "inst|kind|native"
    bool termErr = false;
  } cases[] = {
      {"prom/host/a/b", R"(invalid entity ref "prom/host/a/b": want 3 segments)"},
      {"prom/host", R"(invalid entity ref "prom/host": want 3 segments)"},
      {"prom/host/a%2Fb/c", R"(invalid entity ref "prom/host/a%2Fb/c": want 3 segments)"},
      {"prom/host/a%2fb", R"(invalid entity ref "prom/host/a%2fb": bad escape at byte 1)"},
      {"prom/host/50%", R"(invalid entity ref "prom/host/50%": bad escape at byte 2)"},
      {"prom/ho%st/50%", "invalid entity ref \"prom/ho%st/50%\": bad escape at byte 2\nbad escape at byte 2"},
      {"prom/host/a%252F", "prom|host|a%2F"},
      {"prom/vantrel%2Fbus/1", "prom|vantrel/bus|1"},
      {"Prom/host/x", R"(invalid entity ref: bad instance name "Prom")"},
      {"prom%2F/host/x", R"(invalid entity ref: bad instance name "prom%2F")"},
      {"prom//x", R"(invalid vocabulary term: kind "" )", true},
      {"prom/Host/x", R"(invalid vocabulary term: kind "Host" )", true},
      {"prom/ho%2Fs%2Ft/x", R"(invalid vocabulary term: kind "ho/s/t" has more than one namespace)", true},
      {"prom/host/", "invalid entity ref: empty native id"},
      {"prom/host/a%2Fb", "prom|host|a/b"},
      {"prom/host/a%2F%25", "prom|host|a/%"},
  };
  for (const Case& c : cases) {
    auto p = ParseEntityRef(c.text);
    std::string want = c.want;
    // No error text in the table holds a "|", so one marks a case that must parse.
    if (want.find('|') != std::string::npos) {
      ASSERT_TRUE(p) << c.text << ": " << p.error().Text();
      EXPECT_EQ(std::string(p->Instance()) + "|" + std::string(p->Kind()) + "|" + std::string(p->Native()), want);
      EXPECT_TRUE(EntityRef(c.text).Validate().ok());
      continue;
    }
    ASSERT_FALSE(p) << c.text;
    if (c.termErr) {
      // A trailing space marks a text cut short before the shared ending; the namespace error has
      // no such ending and is compared as it stands.
      if (want.back() == ' ') want += term;
      EXPECT_EQ(p.error().Text(), want) << c.text;
      EXPECT_TRUE(base::Is(p.error(), ErrInvalidTerm));
      EXPECT_FALSE(base::Is(p.error(), ErrInvalidRef));
    } else {
      EXPECT_EQ(p.error().Text(), want) << c.text;
      EXPECT_TRUE(base::Is(p.error(), ErrInvalidRef)) << c.text;
    }
    // One bad segment empties the other parts too: "prom//x" has a sound native id, yet Native()
    // gives nothing.
    EXPECT_EQ(EntityRef(c.text).Kind(), "");
    EXPECT_EQ(EntityRef(c.text).Native(), "");
  }
}

TEST(EntityRef, Module) {
  EXPECT_EQ(EntityRef("prom/host/x").Module(), "prom");
  EXPECT_EQ(EntityRef("prom").Module(), "prom");
  EXPECT_EQ(EntityRef("junk without slash").Module(), "junk without slash");
  EXPECT_EQ(EntityRef("Bad/host/x").Module(), "Bad");
}

TEST(EntityRef, PlainPartsSliceTheInput) {
  std::string text = "prom/host/x";
  auto p = ParseEntityRef(text);
  ASSERT_TRUE(p);
  // "prom/host/" is 10 bytes long, so an equal address shows that the native id was not copied.
  EXPECT_EQ(p->Native().data(), text.data() + 10);
}

// sortRefs and byteOrder over heads cut to kHeadBytes must order as the
// texts do: where refs share long prefixes, differ only past the bytes
// they key on, end inside them, hold NUL or bytes above 0x7f, or repeat.
TEST(EntityRef, SortRefsOrdersByBytes) {
  auto check = [](std::vector<EntityRef> refs) {
    std::vector<std::string> want, padded;
    std::vector<std::string_view> texts, heads, paddedHeads;
    for (const EntityRef& r : refs) {
      want.push_back(r.String());
      texts.push_back(r.view());
      heads.push_back(r.view().substr(0, kHeadBytes));
      padded.push_back(std::string(heads.back()) + std::string(kHeadBytes - heads.back().size(), '\0'));
    }
    // A loop of its own, since padded may move its strings while it grows and leave earlier views
    // dangling.
    for (const std::string& p : padded) paddedHeads.push_back(p);
    std::sort(want.begin(), want.end());
    for (const auto& h : {heads, paddedHeads}) {
      std::vector<uint32_t> order = byteOrder(texts, h);
      ASSERT_EQ(order.size(), want.size());
      // Compares texts, not positions, because equal refs may come in either order.
      for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(texts[order[i]], want[i]) << i;
    }
    sortRefs(refs);
    ASSERT_EQ(refs.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(refs[i].str(), want[i]) << i;
  };
  using namespace std::string_literals;
  check({});
  check({"a/host/x"});
  check({"a/host/x", "a/host/x", "a/host/x"});
  // Padded with zeros, the heads of "a/host/x" and of the same text plus a NUL are identical, so
  // only the full texts can order them.
  check({"a/host/xy", "a/host/x", "a/host/x"s + '\0', "a/host/x\xff", "a/host/x\x7f", "a/host/"});
  // The first three agree over 23 bytes, more than the 16 the order is taken from.
  check({"p/host/0123456789abcdefZ", "p/host/0123456789abcdefA", "p/host/0123456789abcdef",
         "p/host/0123456789abcdeg", "q/host/0", "o/disk/0123456789abcdefZ"});
  check({"", "a/host/x", ""});
  base::PCG rng(7, 64);
  for (int round = 0; round < 50; round++) {
    // A prefix of kHeadBytes or more makes all heads equal, which leaves the order to the texts.
    std::string prefix(size_t(rng.IntN(40)), 'p');
    std::vector<EntityRef> refs;
    int n = 1 + rng.IntN(300);
    for (int i = 0; i < n; i++) {
      std::string s = prefix;
      int len = rng.IntN(30);
      // Few letters, so that long runs of equal bytes are common.
      for (int j = 0; j < len; j++) s += "ab\x00\xf0"[rng.IntN(4)];
      refs.emplace_back(std::move(s));
    }
    check(std::move(refs));
  }
}

}  // namespace
}  // namespace vantrel::model
