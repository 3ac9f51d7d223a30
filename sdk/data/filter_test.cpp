/*
 * Checks that filter text, the Filter it parses to and the printed form agree, and that a filter
 * accepts the entities its terms describe. Tables of fixed cases pin exact texts, error positions
 * and match results. Two randomized tests walk the same loop from opposite ends, one starting from
 * a built Filter and the other from written text, with sameFilter judging equality. Their
 * generators take fixed seeds, so a failure repeats on the next run. The matching tests all start
 * from the sample built by entity().
 */
#include "sdk/data/filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/format.h"
#include "base/pcg.h"
#include "base/testing/alloc_counter.h"
#include "base/utf8.h"

namespace vantrel::data {
namespace {

// Compares the seven lists in order, duplicates included. Offers and Linked are left out: two
// std::function values cannot be compared, and a parsed text cannot carry them.
bool sameFilter(const Filter& a, const Filter& b) {
  if (a.Attrs.size() != b.Attrs.size()) return false;
  for (size_t i = 0; i < a.Attrs.size(); ++i) {
    const auto &p = a.Attrs[i], &q = b.Attrs[i];
    if (p.Key != q.Key || !(p.Op == q.Op) || p.Value != q.Value) return false;
  }
  return a.Kinds == b.Kinds && a.Sources == b.Sources && a.Statuses == b.Statuses && a.Metrics == b.Metrics &&
         a.SameAs == b.SameAs && a.Tags == b.Tags;
}

// Repeated kind: or status: terms merge into one list, and the groups print in a fixed order, so a
// text that starts with "#b" can print with its kind first. Attributes keep their written order.
// In "k=<5" the operator is "=", because "=<" is not one, and the value "<5" is then printed in
// quotes.
TEST(ParseFilter, Canonical) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\u00a0 ", ""},
      {"kind:pod status:crit name~db #prod", "kind:pod status:crit #prod name~db"},
      {"kind:host kind:pod", "kind:host,pod"},
      {"#b source:prom metric:cpu.utilisation kind:x/y", "kind:x/y source:prom metric:cpu.utilisation #b"},
      {"status:ok,crit status:down", "status:ok,crit,down"},
      {"same_as:prom/host/db-07", "same_as:prom/host/db-07"},
      {"k<=5 k=<5 k==x k=a=b", "k<=5 k=\"<5\" k=\"=x\" k=a=b"},
      {"name=\"db 07\"", "name=\"db 07\""},
      {"env= has:région mem>2GiB", "env=\"\" has:région mem>2GiB"},
      {"#\"a\\\"b\"", "#\"a\\\"b\""},
      {"note=\"\\t\\u00a0\\x7f\\xff\\U0001f600\"", "note=\"\\t\\u00a0\\x7f\\xff\U0001F600\""},
      {"x=a\"b\tc\"", "x=\"a\\\"b\\tc\\\"\""},  // the quoted part holds the tab in the term
      {"x=\"\\a\\b\\f\\n\\r\\v\\\\\\101\\x41\\u00e9\"", "x=\"\\a\\b\\f\\n\\r\\v\\\\AAé\""},
  };
  for (const auto& c : cases) {
    auto f = ParseFilter(c.in);
    // The streamed message is evaluated only on failure, so error() is not read from a good
    // result.
    ASSERT_TRUE(f) << c.in << ": " << f.error().Text();
    EXPECT_EQ(f->String(), c.want) << c.in;
    // Blank input, even a no-break space, must leave all seven lists empty, which is also when the
    // canonical text is "".
    EXPECT_EQ(f->IsZero(), c.want.empty()) << c.in;
    auto again = ParseFilter(f->String());
    ASSERT_TRUE(again) << c.want;
    EXPECT_TRUE(sameFilter(*f, *again)) << c.in;
  }
}

// Attribute terms keep their order among themselves, while status:warn goes to its own list, so
// four terms give three Attrs. A quoted empty value after "~" is accepted and stays distinct from
// a missing operator.
TEST(ParseFilter, Fields) {
  auto f = ParseFilter("name=\"db 07\" roles!=x k~\"\" status:warn");
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Attrs.size(), 3u);
  EXPECT_EQ(f->Attrs[0].Key, "name");
  EXPECT_EQ(f->Attrs[0].Op, "=");
  EXPECT_EQ(f->Attrs[0].Value, "db 07");
  EXPECT_EQ(f->Attrs[1].Op, "!=");
  EXPECT_EQ(f->Attrs[2].Op, "~");
  EXPECT_EQ(f->Attrs[2].Value, "");
  ASSERT_EQ(f->Statuses.size(), 1u);
  EXPECT_EQ(f->Statuses[0], model::StatusLevel::Warn);
  auto h = ParseFilter("has:env");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Attrs[0].Op, "has");
  EXPECT_EQ(h->Attrs[0].Value, "");
}

// The column and length span the whole bad term, while the message may name just one item of it:
// "status:ok,bad" reports 13 bytes but quotes "bad". In "kind:host bogus" the first term fills
// columns 1 to 9 and the space is 10, hence column 11. An unclosed quote ends its term at the next
// space, so name="db 07 reports 8 bytes.
TEST(ParseFilter, Errors) {
  struct Case {
    std::string in;
    int col, len;
    std::string err;
  } cases[] = {
      {"kind:host bogus", 11, 5, "\"bogus\" is not kind:, #tag, has:key or key<op>value"},
      {"name=\"db 07", 1, 8, "bad quoted value \"db"},
      {"#", 1, 1, "# needs a tag"},
      {"k=1 #\"\"", 5, 3, "# needs a tag"},
      {"#\"x", 1, 3, "# needs a tag"},
      {"=x", 1, 2, "\"=x\" is not kind:, #tag, has:key or key<op>value"},
      {"foo", 1, 3, "\"foo\" is not kind:, #tag, has:key or key<op>value"},
      {"foo:bar", 1, 7, "\"foo:bar\" is not kind:, #tag, has:key or key<op>value"},
      {"k=1 b$=1", 5, 4, "\"b$=1\" is not kind:, #tag, has:key or key<op>value"},
      {"  a!b", 3, 3, "\"a!b\": unknown operator"},
      {"status:ok,bad", 1, 13, "status: needs one of unknown, ok, warn, crit, down, got \"bad\""},
      {"status:", 1, 7, "status: needs one of unknown, ok, warn, crit, down, got \"\""},
      {"metric:cpu,", 1, 11, "metric: needs a metric name, such as cpu.utilisation, got \"\""},
      {"has:", 1, 4, "has: needs an attribute name, got \"\""},
      {"has:a b", 7, 1, "\"b\" is not kind:, #tag, has:key or key<op>value"},
      {"k=\"a\"b", 1, 6, "bad quoted value \"a\"b"},
      {"k=\"\\q\"", 1, 6, "bad quoted value \"\\q\""},
      {"k=\"\\777\"", 1, 8, "bad quoted value \"\\777\""},
      {"k=\"\\ud800\"", 1, 10, "bad quoted value \"\\ud800\""},
      {"#é k", 5, 1, "\"k\" is not kind:, #tag, has:key or key<op>value"},
  };
  for (const auto& c : cases) {
    auto f = ParseFilter(c.in);
    ASSERT_FALSE(f) << c.in;
    const FilterError* fe = base::As<FilterError>(f.error());
    ASSERT_NE(fe, nullptr) << c.in;
    EXPECT_EQ(fe->Col, c.col) << c.in;
    EXPECT_EQ(fe->Len, c.len) << c.in;
    EXPECT_EQ(fe->Err.Text(), c.err) << c.in;
    EXPECT_EQ(f.error().Text(), "column " + std::to_string(c.col) + ": " + c.err) << c.in;
    // The outer error must wrap exactly the term's own error, so that a search through the chain
    // can reach its cause.
    ASSERT_EQ(f.error().Wrapped().size(), 1u);
    EXPECT_TRUE(f.error().Wrapped()[0].Same(fe->Err));
  }
  // é is two bytes: the column counts bytes.
  auto first = ParseFilter("é");
  ASSERT_FALSE(first);
  EXPECT_EQ(base::As<FilterError>(first.error())->Len, 2);
}

// Errors from the model's own validators must come through word for word. The expected text is
// taken from those validators, so rewording a message there does not break this test.
TEST(ParseFilter, VocabularyErrorsUnchanged) {
  for (std::string in : {"kind:", "kind:a,,b", "kind:Host", "source:Bad!"}) {
    auto f = ParseFilter(in);
    ASSERT_FALSE(f) << in;
    const FilterError* fe = base::As<FilterError>(f.error());
    ASSERT_NE(fe, nullptr);
    EXPECT_EQ(fe->Col, 1);
    // Both "kind:" and "kind:a,,b" fail on an empty item, so the validator is asked about "";
    // "kind:Host" fails on "Host".
    std::string item = in.starts_with("kind:") ? (in == "kind:Host" ? "Host" : "") : "Bad!";
    base::Error want = in.starts_with("kind:") ? model::Kind(item).Validate() : model::ModuleID(item).Validate();
    // An Error converts to true when it holds an error, so this makes sure the validator really
    // refuses the item.
    ASSERT_TRUE(want);
    EXPECT_EQ(fe->Err.Text(), want.Text()) << in;
  }
  // Unlike the cases above, same_as puts its own prefix before the parser's message, yet
  // ErrInvalidRef must still be found through the wrapping.
  auto s = ParseFilter("same_as:nope");
  ASSERT_FALSE(s);
  auto ref = model::ParseEntityRef("nope");
  ASSERT_FALSE(ref);
  EXPECT_EQ(base::As<FilterError>(s.error())->Err.Text(),
            "same_as: needs an entity ref, such as prom/host/db-07: " + ref.error().Text());
  EXPECT_TRUE(base::Is(s.error(), model::ErrInvalidRef));
}

// Texts made of every kind of character the printer must escape.
std::string randomText(base::PCG& rng) {
  // The lone "\xff" and "\xc3" are invalid UTF-8. No piece begins with a continuation byte, so
  // "\xc3" stays a broken sequence whatever follows it.
  static const std::string pieces[] = {"a", "Z", "0", " ", "\t", "\n", "\r", "\a", "\b", "\f", "\v", "\\", "\"",
                                       "=", "!", "<", ">", "~", "#", ",", ":", "é", "\u00a0", "\u2028", "\x7f",
                                       "\x01", "\xff", "\xc3", "\U0001F600", "\U000E0001", "db-07", "/"};
  std::string s;
  // Zero to five pieces: the empty text is wanted too, as it must print as a quoted "".
  int n = rng.IntN(6);
  for (int i = 0; i < n; ++i) s += pieces[rng.IntN(std::size(pieces))];
  return s;
}

// Starts from a Filter, so it also covers lists no one would type, such as "prom" twice in
// Sources. Printing and parsing must keep such duplicates and their order for sameFilter to hold.
TEST(ParseFilter, RoundTripCorpus) {
  base::PCG rng(1, 2);
  const char* kinds[] = {"host", "pod", "k8s/pod"};
  const char* ops[] = {"!=", ">=", "<=", "=", ">", "<", "~"};
  const char* keys[] = {"name", "mem", "a.b-c_d/e", "région", "x1"};
  for (int round = 0; round < 2000; ++round) {
    Filter f;
    int terms = 1 + rng.IntN(5);
    for (int t = 0; t < terms; ++t) {
      switch (rng.IntN(7)) {
        case 0: f.Kinds.emplace_back(kinds[rng.IntN(3)]); break;
        case 1: f.Sources.emplace_back("prom"); break;
        // Draws 0 to 4, which counts on the five status levels having just those values.
        case 2: f.Statuses.push_back(static_cast<model::StatusLevel>(rng.IntN(5))); break;
        case 3: f.Metrics.emplace_back(keys[rng.IntN(5)]); break;
        // The space in the second reference would split the term, so it can only survive printing
        // inside quotes.
        case 4: f.SameAs.emplace_back(rng.IntN(2) ? "prom/host/db-07" : "p/k/a%2Fb c"); break;
        case 5: {
          std::string tag = randomText(rng);
          // An empty tag has no text form, since both "#" and #"" are refused by the parser, so
          // "t" takes its place.
          f.Tags.push_back(tag.empty() ? "t" : tag);
          break;
        }
        default:
          if (rng.IntN(6) == 0) {
            // A presence test must have an empty Value: the text has no room for one, and
            // sameFilter would see the difference.
            f.Attrs.push_back(Predicate{keys[rng.IntN(5)], Op("has"), ""});
          } else {
            f.Attrs.push_back(Predicate{keys[rng.IntN(5)], Op(ops[rng.IntN(7)]), randomText(rng)});
          }
      }
    }
    std::string text = f.String();
    auto back = ParseFilter(text);
    ASSERT_TRUE(back) << text << ": " << back.error().Text();
    ASSERT_TRUE(sameFilter(f, *back)) << text;
    // Printing is a fixed point: canonical text that is parsed and printed again does not change.
    EXPECT_EQ(back->String(), text);
  }
}

// A quoted literal written with every escape the language has, and the
// content it stands for.
std::pair<std::string, std::string> randomLiteral(base::PCG& rng) {
  // Indexes 0 to 15 give lower-case digits and 16 to 21 the upper-case letters, so adding 6 to a
  // digit of 10 or more switches its case.
  static const char* kHex = "0123456789abcdefABCDEF";
  std::string lit = "\"", want;
  // At least one piece, since the literal may become a tag and a tag cannot be empty.
  int n = 1 + rng.IntN(6);
  for (int i = 0; i < n; ++i) {
    switch (rng.IntN(8)) {
      case 0: {
        static const std::pair<const char*, char> simple[] = {{"\\a", '\a'}, {"\\b", '\b'},  {"\\f", '\f'},
                                                             {"\\n", '\n'}, {"\\r", '\r'},  {"\\t", '\t'},
                                                             {"\\v", '\v'}, {"\\\\", '\\'}, {"\\\"", '"'}};
        auto [esc, c] = simple[rng.IntN(std::size(simple))];
        lit += esc;
        want += c;
        break;
      }
      case 1: {
        int v = rng.IntN(256);
        // Three octal digits, high to low: 200 gives 200/64 = 3, 25%8 = 1 and 200%8 = 0, so \310.
        // Stopping at 255 keeps the escape at \377 or below; the parser refuses \777.
        lit += base::Sprintf("\\%d%d%d", v / 64, v / 8 % 8, v % 8);
        want += char(v);
        break;
      }
      case 2: {
        int v = rng.IntN(256);
        lit += "\\x";
        // For 183 the high digit is 11, written as "b" or, at index 17, as "B". The low digit, 7,
        // is always taken from the lower-case part.
        lit += kHex[v / 16 + (rng.IntN(2) && v / 16 >= 10 ? 6 : 0)];
        lit += kHex[v % 16];
        want += char(v);
        break;
      }
      case 3:
      case 4: {
        static const char32_t runes[] = {0x0, 0x7f, 0xa0, 0xe9, 0x2028, 0xfeff, 0xffff, 0x1f600, 0xe0001, 0x10ffff};
        char32_t r = runes[rng.IntN(std::size(runes))];
        lit += r <= 0xffff && rng.IntN(2) ? base::Sprintf("\\u%04x", uint32_t(r)) : base::Sprintf("\\U%08X", uint32_t(r));
        base::AppendRune(want, r);
        break;
      }
      default: {
        // These stand for themselves inside quotes, blanks and a broken byte included. A bare
        // quote or backslash is left out, as it would end the literal or start an escape.
        static const char* raw[] = {"a", " ", "\t", "=", "~", "é", "\xff", "#", "\r", "\u3000"};
        const char* c = raw[rng.IntN(std::size(raw))];
        lit += c;
        want += c;
      }
    }
  }
  lit += "\"";
  return {lit, want};
}

// Starts from text, so it reaches spellings the printer would not choose, and checks the decoded
// contents against randomLiteral before testing the round trip.
TEST(ParseFilter, ParsePrintParseEscapes) {
  base::PCG rng(3, 4);
  const char* ops[] = {"!=", ">=", "<=", "=", ">", "<", "~"};
  // Fixed valid terms mixed in between the literals. None uses the key "key", which lets the check
  // below tell them from the random ones.
  const char* plain[] = {"kind:host,pod", "source:prom", "status:warn", "metric:cpu.utilisation", "has:zone",
                         "same_as:\"prom/host/db\\x2d07\"", "#prod", "env=a=b", "k~", "n<=5"};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    std::vector<std::string> values;
    int terms = 1 + rng.IntN(4);
    for (int t = 0; t < terms; ++t) {
      text += t ? (rng.IntN(2) ? " " : "\t ") : "";
      if (rng.IntN(3) == 0) {
        text += plain[rng.IntN(std::size(plain))];
        continue;
      }
      auto [lit, want] = randomLiteral(rng);
      text += rng.IntN(3) == 0 ? std::string("#") : std::string("key") + ops[rng.IntN(std::size(ops))];
      text += lit;
      values.push_back(want);
    }
    auto f = ParseFilter(text);
    ASSERT_TRUE(f) << text << ": " << f.error().Text();
    std::vector<std::string> got;
    // The tag "prod" comes from the plain list and has no entry in values, so it is skipped.
    for (const auto& t : f->Tags)
      if (t != "prod") got.push_back(t);
    for (const auto& p : f->Attrs)
      if (p.Key == "key") got.push_back(p.Value);
    // Tags and attributes sit in separate lists, so their order relative to each other in the text
    // is lost; sorting both sides compares contents alone.
    std::sort(got.begin(), got.end());
    std::sort(values.begin(), values.end());
    ASSERT_EQ(got, values) << text;
    std::string printed = f->String();
    auto back = ParseFilter(printed);
    ASSERT_TRUE(back) << printed << ": " << back.error().Text();
    ASSERT_TRUE(sameFilter(*f, *back)) << text << " => " << printed;
    EXPECT_EQ(back->String(), printed);
  }
}

// A value is quoted when it is empty, holds a blank or unprintable character, or starts with a
// quote or operator character. Unquoted, "=a" after ">" would read as ">=" and "a". Later in the
// value "=" is harmless, and a backslash has meaning only inside quotes.
TEST(Quote, Forms) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "abc"},
      {"a=b", "a=b"},
      {"", "\"\""},
      {"=a", "\"=a\""},
      {"~", "\"~\""},
      {"\"", "\"\\\"\""},
      {"a\\b", "a\\b"},
      {"a b", "\"a b\""},
      {"\x01\x7f\xff", "\"\\x01\\x7f\\xff\""},
      {"\u00ad", "\"\\u00ad\""},
      {"\U000E0001", "\"\\U000e0001\""},
      {"é\U0001F600", "é\U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// Values are picked for the edges of matching: mixed case, non-ASCII letters, a list, a number
// with a unit, and NaN.
model::Entity entity() {
  model::Entity e;
  e.Ref = model::EntityRef("prom/host/db-07");
  e.Kind = "host";
  e.Name = "DB-07 Primary";
  e.Source = "prom";
  e.Status.Level = model::StatusLevel::Warn;
  e.Tags = {"prod", "eu"};
  e.Attrs.emplace("roles", model::List(model::ValueList{model::String("db"), model::String("web")}));
  // 3221225472 bytes, exactly 3GiB, so "mem>=3GiB" tests equality at the bound.
  e.Attrs.emplace("mem", model::Number(3.0 * 1024 * 1024 * 1024).In("bytes"));
  e.Attrs.emplace("nan", model::Number(std::numeric_limits<double>::quiet_NaN()));
  e.Attrs.emplace("env", model::String("Prod"));
  e.Attrs.emplace("city", model::String("ZÜRICH Straße"));
  e.Attrs.emplace("up", model::Bool(true));
  return e;
}

// One kind, source or status of a list is enough, while every tag and attribute term must hold.
// "~" ignores case but "=" does not, so env!=prod holds for "Prod". On a list, "=" needs one equal
// element and "!=" needs none. A missing attribute fails "=" and passes "!=". The name is reached
// as an attribute though Attrs has no such entry. Case folding does not turn "ß" into "ss".
TEST(Filter, Match) {
  model::Entity e = entity();
  struct Case {
    std::string filter;
    bool want;
  } cases[] = {
      {"", true},
      {"kind:pod,host", true},
      {"kind:hos", false},
      {"source:prom", true},
      {"source:other", false},
      {"status:warn", true},
      {"status:crit", false},
      {"status:crit,ok", true},
      {"#prod #eu", true},
      {"#prod #us", false},
      {"env!=prod", true},
      {"env=Prod", true},
      {"nothere!=x", true},
      {"nothere=x", false},
      {"has:name", true},
      {"has:nothere", false},
      {"name~primary", true},
      {"name=\"DB-07 Primary\"", true},
      {"roles=db", true},
      {"roles~WE", true},
      {"roles!=db", false},
      {"roles!=cache", true},
      {"mem>2GiB", true},
      {"mem<2GiB", false},
      {"mem>=3GiB", true},
      {"nan=1", false},
      {"nan<1", false},
      {"nan!=1", true},
      {"nan=NaN", false},  // reads as a number: NaN
      {"nan<z", true},     // not a number: compared as the value's text
      {"city~zürich", true},
      {"city~STRASSE", false},
      {"city~straße", true},
      {"up=true", true},
      {"up~RU", true},
      {"env>Pro", true},
      {"metric:cpu.utilisation", false},
      {"same_as:prom/host/db-07", true},
      {"same_as:prom/host/db-08", false},
  };
  for (const auto& c : cases) {
    auto f = ParseFilter(c.filter);
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->Match(e), c.want) << c.filter;
  }
}

// Metric terms need just one offered name, so "mem.used" alone satisfies the pair. The same_as
// term names db-08 while the entity is db-07, so it can hold only through Linked.
TEST(Filter, CallerFunctions) {
  model::Entity e = entity();
  auto f = ParseFilter("metric:cpu.utilisation,mem.used same_as:prom/host/db-08");
  ASSERT_TRUE(f);
  f->Offers = [](const model::Entity&, std::string_view m) { return m == "mem.used"; };
  EXPECT_FALSE(f->Match(e));  // same_as holds neither way yet
  f->Linked = [](const model::Entity& x, const model::EntityRef& r) {
    return x.Ref == "prom/host/db-07" && r == "prom/host/db-08";
  };
  EXPECT_TRUE(f->Match(e));
  // Linked still agrees here, so the refusal comes from the metric term alone.
  f->Offers = [](const model::Entity&, std::string_view) { return false; };
  EXPECT_FALSE(f->Match(e));
  EXPECT_FALSE(f->IsZero());
  Filter only;
  // A filter with a function but no terms still counts as empty.
  only.Offers = f->Offers;
  EXPECT_TRUE(only.IsZero());
}

TEST(Filter, MatchWithTildeAllocatesNothing) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "allocation counting unavailable";
  model::Entity e = entity();
  // Long enough that a lower-cased or plain copy of the name would need the heap and be counted.
  e.Name = "a long entity name that does not fit any inline buffer at all";
  // The mem term searches for the entity's own printed value, so it matches whatever form that
  // text takes.
  auto f = ParseFilter("kind:host name~BUFFER city~zürich roles~we up~tru mem~" + e.Attrs["mem"].String() +
                       " #prod env!=x");
  ASSERT_TRUE(f);
  // Allocations made once, on first use, must happen before the counter starts.
  ASSERT_TRUE(f->Match(e)) << f->String();  // warm-up
  base::AllocCounter allocs;
  bool all = true;
  // Match stands first so that it runs in each round even after a failure; the other order would
  // skip it.
  for (int i = 0; i < 100; ++i) all = f->Match(e) && all;
  EXPECT_TRUE(all);
  EXPECT_EQ(allocs.Count(), 0u);
}

}  // namespace
}  // namespace vantrel::data
