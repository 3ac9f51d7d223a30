/*
 * Checks the YAML layer's contract through its public functions: parsing, typed decoding, mapping
 * readers, emission and equality. Most texts enter through two helpers, one for input that must
 * parse and one that hands back the error text of input that must not. Error texts are compared in
 * full, so a change of wording, line number or problem order fails here. The emission tests work
 * as round trips: a tree is written, parsed again and compared by value. Tests share no state;
 * where problems are gathered, the ErrorList is local and must outlive the readers that point to
 * it.
 */
#include "base/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <type_traits>

namespace vantrel::yaml {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a function returning void. On failure it gives
// the absent node, whose accessors read as empty, so the calling test runs on and reports its own
// mismatches.
Node mustParse(std::string_view text) {
  auto r = Parse(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : Node();
}

// If the text parses after all, the empty string returned makes the caller's comparison fail as
// well.
std::string parseError(std::string_view text) {
  auto r = Parse(text);
  EXPECT_FALSE(r.has_value()) << "parsed: " << text;
  return r ? "" : r.error().Text();
}

TEST(YamlParse, TreeWithPositionsKindsTagsStyles) {
  Node root = mustParse("a: 1\nb:\n  - x\n  - 'y'\nc: |\n  line\n");
  ASSERT_EQ(root.kind(), Kind::Mapping);
  EXPECT_EQ(root.tag(), "!!map");
  EXPECT_EQ(root.size(), 3u);
  Node a = root.Find("a");
  EXPECT_EQ(a.tag(), "!!int");
  EXPECT_EQ(a.value(), "1");
  EXPECT_EQ(a.line(), 1);
  // Columns are 1-based and point at the value, not the key: in "a: 1" the 1 is the fourth
  // character.
  EXPECT_EQ(a.column(), 4);
  Node b = root.Find("b");
  ASSERT_EQ(b.kind(), Kind::Sequence);
  // ASSERT stops the test here, since the next lines index the second item.
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b.Content()[1].style(), Style::SingleQuoted);
  EXPECT_EQ(b.Content()[1].line(), 4);
  // For a quoted scalar the position is that of the opening quote: two spaces, the dash and one
  // space put it in column 5.
  EXPECT_EQ(b.Content()[1].column(), 5);
  EXPECT_EQ(root.Find("c").style(), Style::Literal);
  EXPECT_EQ(root.Find("c").value(), "line\n");
  EXPECT_FALSE(root.Find("missing").present());
  std::vector<std::string> keys;
  for (const auto& [k, v] : root.Pairs()) keys.push_back(k.value());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(YamlParse, KeepsWhetherTheTextWroteTheTag) {
  // A lone "!" counts as a written tag too, and a tag on a child does not make its parent tagged.
  Node root = mustParse("a: !!str 5\nb: 5\nc: !!seq [1]\nd: ! x\ne: [2]\n");
  EXPECT_TRUE(root.Find("a").tagged());
  EXPECT_EQ(root.Find("a").tag(), "!!str");
  EXPECT_FALSE(root.Find("b").tagged());
  EXPECT_TRUE(root.Find("c").tagged());
  EXPECT_TRUE(root.Find("d").tagged());
  EXPECT_FALSE(root.Find("e").tagged());
  EXPECT_FALSE(root.tagged());
}

TEST(YamlParse, ResolvesPlainScalarsAsYamlV3) {
  // The table holds the edges of each rule. 18446744073709551615 is the largest uint64 and still
  // an integer, while -9223372036854775809 is one below the int64 minimum and becomes a float.
  // 0777 is an integer, but 08 has a digit that octal lacks and falls through to float. 1e999
  // overflows a double and stays a string, as does 2001-02-30, which is no calendar date.
  struct Case {
    std::string_view text, tag;
  } cases[] = {
      {"true", "!!bool"},        {"True", "!!bool"},         {"FALSE", "!!bool"},
      {"yes", "!!str"},          {"on", "!!str"},            {"tRUE", "!!str"},
      {"null", "!!null"},        {"~", "!!null"},            {"", "!!null"},
      {"0x1F", "!!int"},         {"0o17", "!!int"},          {"0777", "!!int"},
      {"-0x1f", "!!int"},        {"+12", "!!int"},           {"1_000", "!!int"},
      {"18446744073709551615", "!!int"},                     {"08", "!!float"},
      {"-9223372036854775809", "!!float"},                   {"1e999", "!!str"},
      {"1.5", "!!float"},        {".5", "!!float"},          {"1e3", "!!float"},
      {".inf", "!!float"},       {"-.Inf", "!!float"},       {".NaN", "!!float"},
      {"2001-12-14", "!!timestamp"},                         {"2001-12-14 21:59:43.10", "!!timestamp"},
      {"2001-12-14t21:59:43.10-05:00", "!!timestamp"},       {"2001-02-30", "!!str"},
      {"2001-12-14T21:59:43", "!!str"},                      {"+", "!!str"},
      {".", "!!str"},            {"0x", "!!str"},            {"12abc", "!!str"},
      {"<<", "!!merge"},         {"abc", "!!str"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolvePlain(c.text), c.tag) << "for " << c.text;

  // Plain resolution applies only to untagged plain scalars. Quotes, a literal block or a lone "!"
  // give a string even when the text looks like a number.
  Node root = mustParse("q: \"1\"\nl: |\n  2\nt: !!str 3\nb: ! 4\nc: !foo x\ni: !!int 5\nn:\n");
  EXPECT_EQ(root.Find("q").tag(), "!!str");
  EXPECT_EQ(root.Find("l").tag(), "!!str");
  EXPECT_EQ(root.Find("t").tag(), "!!str");
  EXPECT_EQ(root.Find("b").tag(), "!!str");
  EXPECT_EQ(root.Find("c").tag(), "!foo");
  EXPECT_EQ(root.Find("i").tag(), "!!int");
  EXPECT_TRUE(root.Find("n").IsNull());
}

TEST(YamlParse, EmptyDocumentsAreNull) {
  // The list covers no document at all, an opened document with no content, and an explicit null.
  // Callers get a present null scalar for each, not an absent node.
  for (std::string_view text : {"", "# only a comment\n", "---\n", "--- ~\n"}) {
    Node n = mustParse(text);
    EXPECT_TRUE(n.IsNull()) << text;
    EXPECT_EQ(n.kind(), Kind::Scalar);
  }
}

TEST(YamlParse, OnlyTheFirstDocumentIsRead) {
  // The second document is broken on purpose: its open bracket would be a syntax error if parsing
  // went on past the first.
  Node n = mustParse("a: 1\n---\nb: [\n");
  EXPECT_EQ(n.size(), 1u);
  EXPECT_EQ(n.Find("a").value(), "1");
  EXPECT_FALSE(n.Find("b").present());
}

TEST(YamlParseOne, TellsWhatFollowsAndTheFirstAliasAndMark) {
  struct Case {
    std::string_view text;
    bool none, more;
    int alias, mark;
    bool anchored;
  };
  const Case cases[] = {
      {"", true, false, 0, 0, false},
      {"# only a comment\n", true, false, 0, 0, false},
      {"a: 1\n", false, false, 0, 0, false},
      {"a: 1\n...\n", false, false, 0, 0, false},
      {"a: 1\n---\nb: 2\n", false, true, 0, 0, false},
      {"a: 1\n---\nb: [\n", false, true, 0, 0, false},
      {"a: 1\na: 2\n", false, false, 0, 0, false},  // repeats are the caller's
      {"a: !!str 1\nb: &x 2\nc: *x\n", false, false, 3, 1, false},
      {"a: [1, &x 2]\nb: !t 3\n", false, false, 0, 1, true},
      {"? !k a\n: 1\n", false, false, 0, 1, false},
  };
  for (const Case& c : cases) {
    auto r = ParseOne(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(r->none, c.none) << c.text;
    EXPECT_EQ(r->more, c.more) << c.text;
    EXPECT_EQ(r->aliasLine, c.alias) << c.text;
    EXPECT_EQ(r->markLine, c.mark) << c.text;
    // The flag describes the first marked node, so it is compared only when there is one.
    if (c.mark) {
      EXPECT_EQ(r->markAnchored, c.anchored) << c.text;
    }
  }
  // A syntax error inside the first document fails the call; only an error after it is reported
  // through the more flag.
  auto bad = ParseOne("a: [1\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(ParseOne("a: 1\n").value().root.Find("a").value(), "1");
}

TEST(YamlParse, SyntaxErrorsNameTheLine) {
  struct Case {
    std::string_view text, err;
  } cases[] = {
      {"a: 1\nb: 2\nc: d: e\n", "yaml: line 3: mapping values are not allowed in this context"},
      {"a:\n\tb: 1\n", "yaml: line 2: found character that cannot start any token"},
      {"a: [1,\n", "yaml: line 2: did not find expected node content"},
      {"ok: 1\nkey: \xff\n", "yaml: line 2: invalid leading UTF-8 octet"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseError(c.text), c.err);
  // One bracket more than the limit, so 10001 levels is the first depth refused.
  EXPECT_EQ(parseError(std::string(kMaxDepth + 1, '[')), "yaml: line 1: exceeded max depth of 10000");
  EXPECT_EQ(parseError("a:\n  " + std::string(200000, '{')), "yaml: line 2: exceeded max depth of 10000");
  // Deep block nesting reaches the parser's own check.
  std::string block;
  for (int i = 0; i <= kMaxDepth; i++) block += "- ";
  EXPECT_EQ(parseError(block + "x\n"), "yaml: line 1: exceeded max depth of 10000");
  // Brackets inside quotes, comments and words are no nesting.
  std::string many(kMaxDepth + 1, '[');
  // The helper's own expectation is the check here; the returned tree is not needed.
  mustParse("a: '" + many + "'\nb: \"" + many + "\"\nc: x" + many + "\n# " + many + "\n");
}

TEST(YamlParse, DuplicateKeysNameBothLines) {
  EXPECT_EQ(parseError("a: 1\nb: 2\na: 3\n"),
            "yaml: unmarshal errors:\n  line 3: mapping key \"a\" already defined at line 1");
  // Every duplicate of the document, nested ones too, in line order.
  EXPECT_EQ(parseError("x:\n  k: 1\n  k: 2\ny: 1\ny: 2\n"),
            "yaml: unmarshal errors:\n"
            "  line 3: mapping key \"k\" already defined at line 2\n"
            "  line 5: mapping key \"y\" already defined at line 4");
  // Gathered with a reader's own problems when asked.
  ErrorList errs;
  // With a list passed in, the repeated key does not fail the parse, so the tree is there for a
  // reader to go through.
  auto root = Parse("a: 1\nzz: 2\na: 3\n", errs);
  ASSERT_TRUE(root.has_value());
  MappingReader r(*root, "T", errs);
  EXPECT_EQ(r.Get("a").value(), "1");
  // The duplicate was recorded during parsing, before the unknown field, yet prints after it
  // because the list is sorted by line. The second "a" is not reported as unknown, since asking
  // for the key made it known.
  EXPECT_EQ(r.Finish().Text(),
            "yaml: unmarshal errors:\n"
            "  line 2: field zz not found in type T\n"
            "  line 3: mapping key \"a\" already defined at line 1");
  // The same key in two mappings is no duplicate.
  mustParse("a: {k: 1}\nb: {k: 2}\n");
}

TEST(YamlParse, AnchorsAndAliases) {
  Node root = mustParse("base: &b {k: 1}\nuse: *b\n");
  Node use = root.Find("use");
  // The alias stays a node of its own, with its own line and the anchor name as its value; the
  // target is reached only by resolving.
  EXPECT_EQ(use.kind(), Kind::Alias);
  EXPECT_EQ(use.value(), "b");
  EXPECT_EQ(use.line(), 2);
  EXPECT_EQ(root.Find("base").anchor(), "b");
  EXPECT_EQ(use.Resolve().Find("k").value(), "1");
  // Find resolves the node first, so callers need not resolve an alias before looking up a key.
  EXPECT_EQ(use.Find("k").value(), "1");
  // A temporary's Resolve is a copy that a reference keeps alive.
  static_assert(std::is_same_v<decltype(root.Find("use").Resolve()), Node>);
  static_assert(std::is_same_v<decltype(use.Resolve()), const Node&>);
  const Node& kept = root.Find("use").Resolve();
  EXPECT_EQ(kept.Find("k").value(), "1");

  EXPECT_EQ(parseError("&a [*a]\n"), "yaml: line 1: anchor 'a' value contains itself");
  EXPECT_EQ(parseError("a:\n  b: &x\n    c: *x\n"), "yaml: line 3: anchor 'x' value contains itself");
  EXPECT_EQ(parseError("a: 1\nb: *nope\n"), "yaml: line 2: unknown anchor 'nope' referenced");
}

TEST(YamlParse, AliasExpansionIsBounded) {
  // Nine levels of ten aliases each would expand to a billion nodes.
  std::string laughs = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char c = 'b'; c <= 'i'; c++) {
    char p = char(c - 1);
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int k = 0; k < 10; k++) laughs += std::string(k ? ",*" : "*") + p;
    laughs += "]\n";
  }
  std::string err = parseError(laughs);
  EXPECT_EQ(err, "yaml: line 5: document contains excessive aliasing");

  // Plenty of aliases within the bound are fine.
  std::string fine = "a: &a [1, 2, 3]\nb: [";
  // A thousand aliases of a four-node sequence expand to about 4000 nodes, far below the limit.
  for (int k = 0; k < 1000; k++) fine += std::string(k ? ",*a" : "*a");
  fine += "]\n";
  EXPECT_EQ(mustParse(fine).Find("b").size(), 1000u);
}

TEST(YamlDecode, Scalars) {
  Node root = mustParse(
      "t: true\ny: yes\nqy: \"on\"\nqt: \"true\"\ni: -42\nh: 0x10\nbig: 300\nf: 1.5\nfi: 2\ninf: -.inf\n"
      "s: 12\nn: ~\nm: {a: 1}\n");
  EXPECT_EQ(Decode<bool>(root.Find("t")).value(), true);
  EXPECT_EQ(Decode<bool>(root.Find("y")).value(), true);
  // The YAML 1.1 words are strings by tag, so quoting them makes no difference. A quoted "true" is
  // refused in the table below.
  EXPECT_EQ(Decode<bool>(root.Find("qy")).value(), true);
  EXPECT_EQ(Decode<int>(root.Find("i")).value(), -42);
  EXPECT_EQ(Decode<int>(root.Find("h")).value(), 16);
  EXPECT_EQ(Decode<uint16_t>(root.Find("big")).value(), 300);
  EXPECT_EQ(Decode<double>(root.Find("f")).value(), 1.5);
  EXPECT_EQ(Decode<double>(root.Find("fi")).value(), 2.0);
  EXPECT_TRUE(std::isinf(Decode<double>(root.Find("inf")).value()));
  // A string target takes the scalar's text as written, whatever its tag.
  EXPECT_EQ(Decode<std::string>(root.Find("s")).value(), "12");
  EXPECT_EQ(Decode<base::Duration>(mustParse("1m30s")).value(), 90 * base::Second);
  // A bare number has no unit, so it is refused instead of being read as some default unit.
  EXPECT_EQ(Decode<base::Duration>(mustParse("90")).error().Text(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `90` into time.Duration");
  // The error names the element type, because each item is decoded by itself; the vector's own
  // type name appears only when the node is no sequence.
  EXPECT_EQ(Decode<std::vector<base::Duration>>(mustParse("[1s, 5 minutes]")).error().Text(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `5 minutes` into time.Duration");

  // A null leaves a scalar untouched.
  ErrorList errs;
  // Starts from a value other than zero so that a stray write of 0 would show.
  int keep = 7;
  EXPECT_TRUE(DecodeInto(root.Find("n"), keep, errs));
  EXPECT_EQ(keep, 7);
  EXPECT_TRUE(errs.empty());

  // Each Decode call makes its own ErrorList, so each text holds exactly one problem. The value
  // 300 that fits uint16 above fails for uint8 here, and the mapping rows show no value after the
  // tag.
  struct Bad {
    std::string err;
    std::string got;
  } bad[] = {
      {"line 4: cannot unmarshal !!str `true` into bool", Decode<bool>(root.Find("qt")).error().Text()},
      {"line 7: cannot unmarshal !!int `300` into uint8", Decode<uint8_t>(root.Find("big")).error().Text()},
      {"line 5: cannot unmarshal !!int `-42` into uint", Decode<unsigned>(root.Find("i")).error().Text()},
      {"line 8: cannot unmarshal !!float `1.5` into int", Decode<int>(root.Find("f")).error().Text()},
      {"line 11: cannot unmarshal !!int `12` into bool", Decode<bool>(root.Find("s")).error().Text()},
      {"line 13: cannot unmarshal !!map into string", Decode<std::string>(root.Find("m")).error().Text()},
      {"line 13: cannot unmarshal !!map into []string",
       Decode<std::vector<std::string>>(root.Find("m")).error().Text()},
  };
  for (const auto& b : bad) EXPECT_EQ(b.got, "yaml: unmarshal errors:\n  " + b.err);
}

TEST(YamlDecode, TypeErrorsNeverEchoLongValues) {
  // The second value is exactly 10 bytes, the longest that is shown whole; the first is longer and
  // is cut to its first 7 bytes.
  Node root = mustParse("token: sk-live-0123456789abcdef\nshort: abcdefghij\nwide: ééééééé\n");
  EXPECT_EQ(Decode<int>(root.Find("token")).error().Text(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `sk-live...` into int");
  EXPECT_EQ(Decode<int>(root.Find("short")).error().Text(),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `abcdefghij` into int");
  // Cut on a character boundary: 7 bytes hold three two-byte characters.
  EXPECT_EQ(Decode<int>(root.Find("wide")).error().Text(),
            "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `ééé...` into int");
}

TEST(YamlDecode, ListsAndMapsReportEveryProblem) {
  Node root = mustParse("ports: [80, x, 443, 99999]\nlimits: {a: 1, b: two}\n");
  // Decoding goes on past a bad item so that one run reports them all: x is no integer and 99999
  // is above 65535, while 80 and 443 pass.
  auto ports = Decode<std::vector<uint16_t>>(root.Find("ports"));
  ASSERT_FALSE(ports.has_value());
  EXPECT_EQ(ports.error().Text(),
            "yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!str `x` into uint16\n"
            "  line 1: cannot unmarshal !!int `99999` into uint16");
  // The payload keeps the problems as separate strings, for callers that want them without
  // splitting the joined text.
  const TypeErrors* te = base::As<TypeErrors>(ports.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->errors.size(), 2u);

  auto limits = Decode<std::map<std::string, int>>(root.Find("limits"));
  EXPECT_EQ(limits.error().Text(), "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `two` into int");
  auto ok = Decode<std::vector<int>>(mustParse("[1, 2, 3]"));
  EXPECT_EQ(ok.value(), (std::vector<int>{1, 2, 3}));
}

TEST(YamlMappingReader, StrictRefusesUnknownKeys) {
  Node root = mustParse(
      "watch_config: true\n"
      "colour: red\n"
      "control:\n"
      "  socket: /run/x\n"
      "  extra: 1\n"
      "count: many\n");
  ErrorList errs;
  MappingReader r(root, "config.Config", errs);
  bool watch = false;
  int count = 0;
  EXPECT_TRUE(r.Read("watch_config", watch));
  // False here means the value failed to decode, which adds a problem. The missing key below also
  // gives false but adds nothing, so the return value alone does not tell the two apart.
  EXPECT_FALSE(r.Read("count", count));
  EXPECT_FALSE(r.Read("absent", count));
  // Asking the outer reader for "control" marks that key known there; the nested reader then
  // checks the keys inside it and writes to the same list.
  MappingReader ctl(r.Get("control"), "config.Control", errs);
  std::string socket;
  EXPECT_TRUE(ctl.Read("socket", socket));
  EXPECT_EQ(socket, "/run/x");
  (void)ctl.Finish();
  Error err = r.Finish();
  EXPECT_TRUE(watch);
  EXPECT_EQ(err.Text(),
            "yaml: unmarshal errors:\n"
            "  line 2: field colour not found in type config.Config\n"
            "  line 5: field extra not found in type config.Control\n"
            "  line 6: cannot unmarshal !!str `many` into int");
}

TEST(YamlMappingReader, LenientAndNonMappings) {
  ErrorList errs;
  // The reader holds its own Node, which shares the tree, so passing a temporary is fine.
  MappingReader lenient(mustParse("tour_seen: true\nfuture: 1\n"), "state", errs, MappingReader::Mode::Lenient);
  bool seen = false;
  EXPECT_TRUE(lenient.Read("tour_seen", seen));
  EXPECT_TRUE(lenient.Finish().ok());

  ErrorList errs2;
  // Empty text parses to a null scalar, which reads as a mapping without keys and so passes even
  // in strict mode.
  MappingReader empty(mustParse(""), "config.Config", errs2);
  EXPECT_FALSE(empty.Get("x").present());
  EXPECT_TRUE(empty.Finish().ok());

  ErrorList errs3;
  MappingReader seq(mustParse("- a\n"), "config.Config", errs3);
  EXPECT_EQ(seq.Finish().Text(), "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.Config");
}

TEST(YamlEmit, StringsReadBackAsStrings) {
  // These are strings that would change if written plain: some would resolve to another type, some
  // would be read as YAML syntax or a comment, and some would lose outer spaces.
  const std::string texts[] = {"true", "1", "", "null", "~", "0x10", "1.5", ".inf", "2001-12-14", "yes",
                               "a: b", "- x", "#x", "x #y", " lead", "trail ", "é ü", "multi\nline\n",
                               "no end\nnewline", "'quoted'", "\"dq\"", "tab\there", "<<", "{a}"};
  std::vector<std::pair<Node, Node>> pairs;
  // Keys are numbered by position, k0 upwards, which keeps them unique whatever the values are.
  for (const auto& t : texts) pairs.emplace_back(Node::String("k" + std::to_string(pairs.size())), Node::String(t));
  Node tree = Node::Mapping(std::move(pairs));
  auto text = Emit(tree);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  Node back = mustParse(*text);
  // The loop below indexes texts by the position of the parsed pair, so the counts must match
  // before it runs.
  ASSERT_EQ(back.size(), std::size(texts)) << *text;
  size_t i = 0;
  for (const auto& [k, v] : back.Pairs()) {
    EXPECT_EQ(v.tag(), "!!str") << texts[i];
    EXPECT_EQ(v.value(), texts[i]);
    i++;
  }
  EXPECT_TRUE(Equal(tree, back));
  // k17 is the multi-line entry. It ends in exactly one newline, which a plain "|" block keeps, so
  // no chomping sign is expected.
  EXPECT_NE(text->find("k17: |\n  multi\n  line\n"), std::string::npos) << *text;
}

TEST(YamlEmit, RoundTripOfParsedTree) {
  const char* src =
      "name: demo\n"
      "count: 3\n"
      "ratio: 1.0\n"
      "on: true\n"
      "none: null\n"
      "empty: {}\n"
      "list: []\n"
      "nested:\n"
      "  - a\n"
      "  - b: c\n"
      "    d: [1, 'two']\n"
      "tagged: !custom value\n"
      "anchor: &x {k: v}\n"
      "alias: *x\n"
      "text: |\n"
      "  first\n"
      "  second\n";
  Node a = mustParse(src);
  auto text = Emit(a);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  Node b = mustParse(*text);
  EXPECT_TRUE(Equal(a, b)) << *text;
  EXPECT_EQ(b.Find("tagged").tag(), "!custom");
  // Equal looks through aliases and would accept a written-out copy of the mapping, so the kind is
  // checked separately.
  EXPECT_EQ(b.Find("alias").kind(), Kind::Alias);
  EXPECT_EQ(b.Find("ratio").tag(), "!!float");
  EXPECT_EQ(b.Find("empty").kind(), Kind::Mapping);
}

TEST(YamlEmit, EmptyNullKeysTakeASpellingNoOtherKeyUses) {
  // A null key with empty text has to be written in some spelling. Choosing "null" when the
  // mapping already has such a key would make a duplicate that Parse refuses; the second source
  // takes "~" and "Null" as well.
  for (const char* src : {"&a : 1\nnull: 2\n", "&a : 1\nnull: 2\n~: 3\nNull: 4\n", "? \n: 1\n"}) {
    Node a = mustParse(src);
    auto text = Emit(a);
    ASSERT_TRUE(text.has_value()) << text.error().Text();
    auto b = Parse(*text);
    ASSERT_TRUE(b.has_value()) << src << " emitted as\n" << *text << b.error().Text();
    EXPECT_TRUE(Equal(a, *b)) << *text;
    // Content counts keys and values separately, so equal sizes show that no pair was dropped or
    // merged.
    EXPECT_EQ(b->Content().size(), a.Content().size()) << *text;
  }
}

TEST(YamlEmit, EmitterBuildsStateFiles) {
  Emitter e;
  e.BeginMapping().Key("tour_seen").Bool(true).Key("windows").BeginSequence();
  // The string "1" must come out quoted, and the float 1 as 1.0, or both would read back as
  // integers.
  e.BeginMapping().Key("id").String("1").Key("width").Int(800).Key("scale").Float(1).EndMapping();
  e.EndSequence().Key("off").BeginSequence().EndSequence().Key("gone").Null().EndMapping();
  auto text = e.Finish();
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text,
            "tour_seen: true\n"
            "windows:\n"
            "- id: \"1\"\n"
            "  width: 800\n"
            "  scale: 1.0\n"
            "off: []\n"
            "gone: null\n");

  Emitter bad;
  // The chained calls return the emitter itself and cannot report misuse, so the error comes out
  // only at Finish.
  bad.BeginMapping().String("value where a key is due").EndMapping();
  EXPECT_FALSE(bad.Finish().has_value());
  Emitter open;
  // The sequence is never ended, and Finish refuses it instead of closing it.
  open.BeginSequence();
  EXPECT_FALSE(open.Finish().has_value());
  // The byte 0xFF cannot occur in UTF-8, so there is no faithful way to write this string.
  EXPECT_FALSE(Emit(Node::String("\xff")).has_value());
}

TEST(YamlEqual, KindTagAndText) {
  auto p = [](std::string_view t) { return mustParse(t); };
  EXPECT_FALSE(Equal(p("1"), p("1.0")));
  EXPECT_FALSE(Equal(p("1"), p("\"1\"")));
  // Same tag and same number, but scalars are compared by text, so this counts as a change.
  EXPECT_FALSE(Equal(p("1.0"), p("1.00")));
  EXPECT_TRUE(Equal(p("'x'"), p("x")));
  EXPECT_TRUE(Equal(p("a: ~"), p("a:")));
  EXPECT_FALSE(Equal(p("{}"), Node()));
  EXPECT_FALSE(Equal(p("{}"), p("[]")));
  // A key without a value holds a null, which is distinct from an empty mapping.
  EXPECT_FALSE(Equal(p("a: {}"), p("a:")));
  EXPECT_TRUE(Equal(Node(), Node()));
  // Key order is ignored in mappings, while the next check shows that item order counts in
  // sequences.
  EXPECT_TRUE(Equal(p("{a: 1, b: [x, y]}"), p("b: [x, y]\na: 1\n")));
  EXPECT_FALSE(Equal(p("b: [x, y]"), p("b: [y, x]")));
  // Both mappings have two pairs, so matching sizes are not enough; the keys must match too.
  EXPECT_FALSE(Equal(p("a: 1\nb: 2"), p("a: 1\nc: 2")));
  EXPECT_TRUE(Equal(p("x: &a [1]\ny: *a"), p("x: [1]\ny: [1]")));
  EXPECT_TRUE(Equal(p("? \n: v\n"), p("null: v\n")));
  // The quoted key is a string and the plain one a null, so the same four letters make different
  // keys.
  EXPECT_FALSE(Equal(p("null: v\n"), p("'null': v\n")));
  // Built nodes have no place in a text, yet match parsed ones because positions are ignored.
  EXPECT_TRUE(Equal(Node::Int(1), p("1")));
  EXPECT_TRUE(Equal(Node::Float(1), p("1.0")));
}

TEST(YamlParse, SyntaxErrorNamesLine) {
  EXPECT_EQ(parseError("a: 1\nb: 2\nc: d: e\n"), "yaml: line 3: mapping values are not allowed in this context");
}

}  // namespace
}  // namespace vantrel::yaml
