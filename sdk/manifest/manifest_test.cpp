/*
 * Pins down which manifest texts are refused and with what message, which are accepted, how a
 * manifest is filled in and written, and how versions, namespaces and ids are judged. The Parse
 * tests build on eight valid lines from a small helper, append or swap a piece of text, and check
 * the outcome, so their expected messages depend on that helper's line numbers. The Fill test and
 * the Marshal round trip feed written text back into Parse and compare whole records, which ties
 * the writer to the reader. The tests share nothing but a constant digest, so they can run in any
 * order.
 */
#include "sdk/manifest/manifest.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "sdk/manifest/strict.h"
#include "sdk/model/vocab.h"

namespace vantrel::manifest {
namespace {

// Exactly 64 lower-case hex digits. Refusal cases derive from it by dropping one character or
// switching to capitals, so changing its length or letter case would break the valid fixture too.
const std::string kDigest(64, 'a');

// Lines 1 to 8; cases append or replace keys.
std::string base(std::string_view extra = "") {
  return "id: acme/widget\n"
         "name: Widget\n"
         "version: 1.2.0\n"
         "contract: 1\n"
         "namespace: acme\n"
         "os: linux\n"
         "arch: amd64\n"
         "sha256: " + kDigest + "\n" + std::string(extra);
}

// Swaps the first occurrence only, on its own copy of the text. If the wanted text is absent, the
// check fails but doesn't stop the test, and the text comes back unchanged; without the guard,
// std::string::replace would throw on npos. This catches a case that no longer matches the fixture
// after base is edited.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  size_t i = text.find(from);
  EXPECT_NE(i, std::string::npos) << from;
  if (i != std::string::npos) text.replace(i, from.size(), to);
  return text;
}

TEST(Parse, DocumentChecks) {
  // The extra text opens a comment with no line feed, so the padding that follows is all comment
  // and can't affect the YAML. The text then has exactly kMaxBytes bytes, which is still accepted;
  // one byte more is refused.
  std::string full = base("# ");
  full += std::string(kMaxBytes - full.size(), 'x');
  ASSERT_EQ(full.size(), 65536u);
  EXPECT_TRUE(Parse(full).has_value());
  auto large = Parse(full + "x");
  ASSERT_FALSE(large);
  EXPECT_TRUE(large.error().Same(ErrTooLarge));

  struct Case {
    std::string name, text;
    base::Error reason;
    // The parser's own wording follows some reasons, so those cases leave this empty and check the
    // reason alone.
    std::string message;  // the whole text, or "" for a prefix check only
  };
  const Case cases[] = {
      {"empty", "", ErrNotYAML, ""},
      {"comment only", "# nothing\n", ErrNotYAML, ""},
      {"syntax", base("name: [a\n"), ErrNotYAML, ""},
      {"two documents", base("---\nid: x\n"), ErrManyDocuments, "the manifest holds more than one document"},
      {"error after the first", base("...\n]\n"), ErrManyDocuments, "the manifest holds more than one document"},
      {"alias after an anchor", base("description: &d text\nhomepage: *d\n"), ErrAliases,
       "manifest line 10: aliases aren't allowed"},
      {"anchor", base("description: &d text\n"), ErrAnchors, "manifest line 9: anchors aren't allowed"},
      {"tag", base("description: !!str text\n"), ErrTags, "manifest line 9: tags aren't allowed"},
      {"anchor and tag", base("description: &d !!str text\n"), ErrAnchors, "manifest line 9: anchors aren't allowed"},
      {"tagged key", base("!k description: text\n"), ErrTags, "manifest line 9: tags aren't allowed"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    // Ends the test at the first text that is wrongly accepted, since the lines below need an
    // error to read.
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(base::Is(got.error(), c.reason)) << c.name << ": " << got.error().Text();
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().Text(), c.message) << c.name;
    }
  }
  auto empty = Parse("");
  // Calling rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(empty.error().Text().rfind("the manifest isn't valid YAML: ", 0), 0u) << empty.error().Text();
  auto syntax = Parse(base("name: [a\n"));
  // The parser's detail has to carry a line of its own after the reason, so a developer can find
  // the syntax error.
  EXPECT_NE(syntax.error().Text().find("the manifest isn't valid YAML: yaml: line"), std::string::npos)
      << syntax.error().Text();
}

TEST(Parse, Refusals) {
  struct Case {
    std::string name, text;
    base::Error reason;
    std::string message;
  };
  // The reason depends on how a value is written. A contract that is quoted, signed, empty or a
  // block is the wrong type, while 01, 0, 1001 and 9223372036854775808, one more than int64_t
  // holds, are plain digits outside the bounds. A null name reads as empty text and fails its
  // bounds, but a null source or kinds is the wrong type. A key with a capital or of 33 bytes is
  // shown as "(a key)", not echoed. An action may use only kinds the manifest lists, so even the
  // core kind host is refused when unlisted, and an empty kinds list counts as missing.
  const Case cases[] = {
      {"root a list", "- a\n- b\n", ErrWrongType, "manifest line 1: the manifest: the wrong type"},
      {"root a scalar", "widget\n", ErrWrongType, "manifest line 1: the manifest: the wrong type"},
      {"only a marker", "---\n", ErrWrongType, "manifest line 2: the manifest: the wrong type"},
      {"key a mapping", base("? {a: 1}\n: 2\n"), ErrWrongType, "manifest line 9: the manifest: the wrong type"},
      {"contract quoted", replace(base(), "contract: 1", "contract: \"1\""), ErrWrongType,
       "manifest line 4: contract: the wrong type"},
      {"contract block", replace(base(), "contract: 1", "contract: |\n  1"), ErrWrongType,
       "manifest line 4: contract: the wrong type"},
      {"contract signed", replace(base(), "contract: 1", "contract: +1"), ErrWrongType,
       "manifest line 4: contract: the wrong type"},
      {"contract empty", replace(base(), "contract: 1", "contract:"), ErrWrongType,
       "manifest line 4: contract: the wrong type"},
      {"contract 01", replace(base(), "contract: 1", "contract: 01"), ErrBounds,
       "manifest line 4: contract: outside its bounds"},
      {"contract overflows", replace(base(), "contract: 1", "contract: 9223372036854775808"), ErrBounds,
       "manifest line 4: contract: outside its bounds"},
      {"contract 0", replace(base(), "contract: 1", "contract: 0"), ErrBounds,
       "manifest line 4: contract: outside its bounds"},
      {"contract 1001", replace(base(), "contract: 1", "contract: 1001"), ErrBounds,
       "manifest line 4: contract: outside its bounds"},
      {"secrets yes", base("secrets: yes\n"), ErrWrongType, "manifest line 9: secrets: the wrong type"},
      {"secrets quoted", base("secrets: \"true\"\n"), ErrWrongType, "manifest line 9: secrets: the wrong type"},
      {"secrets True", base("secrets: True\n"), ErrWrongType, "manifest line 9: secrets: the wrong type"},
      {"name null", replace(base(), "name: Widget", "name: ~"), ErrBounds, "manifest line 2: name: outside its bounds"},
      {"name a list", replace(base(), "name: Widget", "name: [a]"), ErrWrongType,
       "manifest line 2: name: the wrong type"},
      {"source null", base("source:\n"), ErrWrongType, "manifest line 9: source: the wrong type"},
      {"kinds null", base("kinds:\n"), ErrWrongType, "manifest line 9: kinds: the wrong type"},
      {"kinds a mapping", base("kinds: {a: b}\n"), ErrWrongType, "manifest line 9: kinds: the wrong type"},
      {"capital key", base("Name: x\n"), ErrUnknownKey, "manifest line 9: (a key): unknown key"},
      {"misspelt key", base("nme: x\n"), ErrUnknownKey, "manifest line 9: nme: unknown key"},
      {"long key", base(std::string(33, 'k') + ": x\n"), ErrUnknownKey, "manifest line 9: (a key): unknown key"},
      {"nested unknown",
       base("source:\n  url: https://example.com/w\n  branch: main\n"), ErrUnknownKey,
       "manifest line 11: source.branch: unknown key"},
      {"repeated", base("name: Other\n"), ErrRepeatedKey, "manifest line 9: name: the key is repeated"},
      {"repeated nested", base("kinds:\n- kind: host\n  kind: disk\n"), ErrRepeatedKey,
       "manifest line 11: kinds[0].kind: the key is repeated"},
      {"version and contract missing",
       "id: acme/widget\nname: W\nnamespace: acme\nos: linux\narch: amd64\nsha256: " + kDigest + "\n", ErrMissing,
       "manifest line 1: contract: missing"},
      {"nested missing", base("source:\n  url: https://example.com/w\n"), ErrMissing,
       "manifest line 10: source.commit: missing"},
      {"action kinds missing", base("actions:\n- id: restart\n  title: Restart\n  changes: it restarts\n"),
       ErrMissing, "manifest line 10: actions[0].kinds: missing"},
      {"too many kinds", base("kinds: [" + [] {
         std::string s;
         for (int i = 0; i < 65; i++) s += (i ? ", " : "") + std::string("{kind: acme/k") + std::to_string(i) + "}";
         return s;
       }() + "]\n"),
       ErrBounds, "manifest line 9: kinds: outside its bounds"},
      {"reserved namespace", replace(base(), "namespace: acme", "namespace: vantrel"), ErrReserved,
       "manifest line 5: namespace: the namespace is reserved for Vantrel"},
      {"bad namespace", replace(base(), "namespace: acme", "namespace: Ab"), ErrBounds,
       "manifest line 5: namespace: outside its bounds"},
      {"bad id", replace(base(), "id: acme/widget", "id: acme"), ErrBounds, "manifest line 1: id: outside its bounds"},
      {"bad version", replace(base(), "version: 1.2.0", "version: v1.2.0"), ErrBounds,
       "manifest line 3: version: outside its bounds"},
      {"bad os", replace(base(), "os: linux", "os: Linux"), ErrBounds, "manifest line 6: os: outside its bounds"},
      {"short digest", replace(base(), kDigest, kDigest.substr(1)), ErrBounds,
       "manifest line 8: sha256: outside its bounds"},
      {"upper digest", replace(base(), kDigest, std::string(64, 'A')), ErrBounds,
       "manifest line 8: sha256: outside its bounds"},
      {"name with a tab", replace(base(), "name: Widget", "name: \"Wid\\tget\""), ErrBounds,
       "manifest line 2: name: outside its bounds"},
      {"name 65 bytes", replace(base(), "name: Widget", "name: " + std::string(65, 'n')), ErrBounds,
       "manifest line 2: name: outside its bounds"},
      {"name ends in a space", replace(base(), "name: Widget", "name: 'Widget '"), ErrBounds,
       "manifest line 2: name: outside its bounds"},
      {"homepage http", base("homepage: http://example.com\n"), ErrBounds,
       "manifest line 9: homepage: outside its bounds"},
      {"homepage user", base("homepage: https://me@example.com\n"), ErrBounds,
       "manifest line 9: homepage: outside its bounds"},
      {"homepage empty user", base("homepage: https://@example.com\n"), ErrBounds,
       "manifest line 9: homepage: outside its bounds"},
      {"publisher cert", base("publisher_cert: a/b\n"), ErrBounds,
       "manifest line 9: publisher_cert: outside its bounds"},
      {"source commit", base("source:\n  url: https://example.com/w\n  tag: v1\n  commit: abc\n  licence: MIT\n"),
       ErrBounds, "manifest line 12: source.commit: outside its bounds"},
      {"source licence", base("source:\n  url: https://example.com/w\n  tag: v1\n  commit: " + std::string(40, 'e') +
                              "\n  licence: MIT/X\n"),
       ErrBounds, "manifest line 13: source.licence: outside its bounds"},
      {"network tab", base("network:\n- ok\n- \"a\\tb\"\n"), ErrBounds,
       "manifest line 11: network[1]: outside its bounds"},
      {"foreign kind", base("kinds:\n- kind: other/x\n"), ErrForeignKind,
       "manifest line 10: kinds[0].kind: the kind is neither a core kind nor in the manifest's namespace"},
      {"like namespaced", base("kinds:\n- kind: acme/db_table\n  like: acme/db_table\n"), ErrForeignKind,
       "manifest line 11: kinds[0].like: the kind is neither a core kind nor in the manifest's namespace"},
      {"kind twice", base("kinds:\n- kind: host\n- kind: host\n"), ErrListedTwice,
       "manifest line 11: kinds[1].kind: listed twice"},
      {"kind label", base("kinds:\n- kind: host\n  label: \" x\"\n"), ErrBounds,
       "manifest line 11: kinds[0].label: outside its bounds"},
      {"action kind not listed", base("actions:\n- id: restart\n  title: Restart\n  changes: it restarts\n  kinds: [host]\n"),
       ErrForeignKind,
       "manifest line 13: actions[0].kinds[0]: the kind is neither a core kind nor in the manifest's namespace"},
      {"action id", base("kinds: [{kind: host}]\nactions:\n- id: Restart\n  title: R\n  changes: c\n  kinds: [host]\n"),
       ErrBounds, "manifest line 11: actions[0].id: outside its bounds"},
      {"action twice",
       base("kinds: [{kind: host}]\nactions:\n- {id: r, title: R, changes: c, kinds: [host]}\n"
            "- {id: r, title: R, changes: c, kinds: [host]}\n"),
       ErrListedTwice, "manifest line 12: actions[1].id: listed twice"},
      {"action kinds empty", base("kinds: [{kind: host}]\nactions:\n- {id: r, title: R, changes: c, kinds: []}\n"),
       ErrMissing, "manifest line 11: actions[0].kinds: missing"},
      {"action kind twice",
       base("kinds: [{kind: host}]\nactions:\n- id: r\n  title: R\n  changes: c\n  kinds:\n  - host\n  - host\n"),
       ErrListedTwice, "manifest line 16: actions[0].kinds[1]: listed twice"},
      {"title 81 bytes",
       base("kinds: [{kind: host}]\nactions:\n- {id: r, title: " + std::string(81, 't') + ", changes: c, kinds: [host]}\n"),
       ErrBounds, "manifest line 11: actions[0].title: outside its bounds"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.message) << c.name;
    // Checked besides the text because callers can branch on the reason, which must still be found
    // under the added line and key path.
    EXPECT_TRUE(base::Is(got.error(), c.reason)) << c.name;
  }
}

// Marks the near side of the rules that the refusals test from the far side, so that tightening a
// rule too much shows up here.
TEST(Parse, Accepts) {
  struct Case {
    std::string name, text;
  };
  // The id's first part needn't equal the namespace. An empty description is allowed although an
  // empty name isn't. A scheme in capitals still counts as https, and a commit may have 64 hex
  // digits as well as 40. The word Null in a network list stays text, unlike the tilde tested
  // below.
  const Case cases[] = {
      {"plain", base()},
      {"empty description", base("description:\n")},
      {"id outside the namespace", replace(base(), "namespace: acme", "namespace: other")},
      {"namespaced kind", base("kinds:\n- kind: acme/db_table\n  label: Table\n  plural: Tables\n  like: table\n")},
      {"core kind in an action",
       base("kinds: [{kind: host}]\nactions:\n- {id: restart, title: Restart, changes: it restarts, kinds: [host]}\n")},
      {"homepage upper scheme", base("homepage: HTTPS://example.com/x\n")},
      {"null word is text", base("network:\n- Null\n")},
      {"full source", base("source:\n  url: https://example.com/w\n  tag: v1.0+x/y\n  commit: " +
                           std::string(64, 'f') + "\n  licence: (MIT OR Apache-2.0)\n")},
      {"secrets", base("secrets: true\n")},
      {"comment and trailing feed", base("# a comment\n\n")},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    EXPECT_TRUE(got.has_value()) << c.name << ": " << (got ? "" : got.error().Text());
  }
  // "~" reads as empty text, which then fails the text rule.
  auto tilde = Parse(base("network:\n- ~\n"));
  ASSERT_FALSE(tilde);
  EXPECT_EQ(tilde.error().Text(), "manifest line 10: network[0]: outside its bounds");
}

TEST(Parse, Fields) {
  // The action's kind acme/gadget is valid only because the kinds list above it declares that
  // kind, and its like value host is a core kind.
  auto m = Parse(base("description: A widget\nsecrets: true\nnetwork: [api.example.com:443]\n"
                      "kinds:\n- {kind: acme/gadget, like: host}\n"
                      "actions:\n- {id: poke, title: Poke, changes: it pokes, kinds: [acme/gadget]}\n"));
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->ID, "acme/widget");
  EXPECT_EQ(m->Contract, 1);
  EXPECT_EQ(m->SHA256, kDigest);
  EXPECT_TRUE(m->Secrets);
  EXPECT_EQ(m->Network, std::vector<std::string>{"api.example.com:443"});
  ASSERT_EQ(m->Kinds.size(), 1u);
  EXPECT_EQ(m->Kinds[0].Like, "host");
  ASSERT_EQ(m->Actions.size(), 1u);
  EXPECT_EQ(m->Actions[0].Kinds, std::vector<std::string>{"acme/gadget"});
  EXPECT_FALSE(m->Source.has_value());
  // Parse accepts a manifest without source or certificate; the marketplace demands are a separate
  // check on the record. It reports one lack at a time, source before certificate, so the test
  // supplies them in that order. The record holds no line numbers, so these messages name only the
  // key.
  EXPECT_TRUE(base::Is(m->Marketplace(), ErrMarketplaceNeeds));
  EXPECT_EQ(m->Marketplace().Text(), "manifest: source: a marketplace package needs it");
  m->Source = Source{"https://example.com", "v1", std::string(40, '0'), "MIT"};
  EXPECT_EQ(m->Marketplace().Text(), "manifest: publisher_cert: a marketplace package needs it");
  m->PublisherCert = "acme-1";
  EXPECT_TRUE(m->Marketplace().ok());
}

TEST(Fill, SetsPlatformAndDigest) {
  std::string text = "# the widget\nid: acme/widget\nname: Widget\nversion: 1.2.0\ncontract: 1\n"
                     "namespace: acme\nos: windows\n";
  auto f = Fill(text, "linux", "amd64", kDigest);
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  EXPECT_EQ(f->Record.OS, "linux");
  EXPECT_EQ(f->Record.Arch, "amd64");
  // No value here contains a hash sign, so finding none shows that the comment is gone: the text
  // is written afresh from the record, not patched into the input.
  EXPECT_EQ(f->Text.find("#"), std::string::npos);
  auto back = Parse(f->Text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // The filled text must pass the stricter Parse, which requires all three filled keys, and give
  // the very record that Fill returned.
  EXPECT_EQ(*back, f->Record);

  auto bad = Fill(text, "linux", "amd64", kDigest.substr(1));
  ASSERT_FALSE(bad);
  // The bad digest came from an argument, so there is no line to name.
  EXPECT_EQ(bad.error().Text(), "manifest: sha256: outside its bounds");
  // A digest the text held is replaced, and its line is not the argument's.
  auto held = Fill(text + "sha256: " + kDigest + "\n", "linux", "amd64", "xyz");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().Text(), "manifest: sha256: outside its bounds");
  // Without filling, the same text lacks arch.
  EXPECT_EQ(Parse(text).error().Text(), "manifest line 2: arch: missing");
}

TEST(Marshal, RoundTrip) {
  // Values that plain YAML could take for something other than text: nulls, booleans, numbers,
  // comments, list and mapping marks, tags, anchors, aliases, quotes and document markers.
  // Non-ASCII text and a double space must survive too. Each one must also meet the text rule for
  // names, titles and labels, so an entry with a tab or an outer space would make Marshal refuse
  // the record.
  const std::vector<std::string> texts = {
      "yes",  "no",  "~",    "null", "Null", "true", "1",   "0x1F", "1.5",   "a: b", ": x", "#x",   "a #b",
      "- a",  "[x]", "{y}",  "@at",  "`b",   "%p",   "!t",  "&a",   "*a",    "|",   ">",    "'q'",  "\"d\"",
      "é",    "日本語", "naïve café", "emoji 🙂", "a\\b", "x,y", "?", "=", "<<", "---", "...", "a  b"};
  // The seed is fixed and the standard defines this generator's output, so a failing record comes
  // up again on the next run. Adding or moving a draw changes the records that follow it.
  std::mt19937 rng(7);
  auto pick = [&] { return texts[rng() % texts.size()]; };
  for (int i = 0; i < 300; i++) {
    Manifest m;
    m.ID = "acme/widget";
    m.Name = pick();
    if (rng() % 2) m.Description = pick();
    if (rng() % 3 == 0) m.Homepage = "https://example.com/" + std::to_string(i);
    m.Version = i % 2 ? "1.0.0-rc.1+build.5" : "0.0.0";
    // Gives 1 to 1000, exactly the accepted range: 0 and 1001 are refused above.
    m.Contract = 1 + int64_t(rng() % 1000);
    m.Namespace = "acme";
    m.OS = "linux";
    m.Arch = "arm64";
    m.SHA256 = kDigest;
    if (rng() % 2) m.Source = Source{"https://example.com/src", "v1.0", std::string(40, 'c'), "MIT"};
    if (rng() % 2) m.PublisherCert = "pub.1_x-y";
    int nk = int(rng() % 4);
    // The index keeps the kinds distinct, since a repeated kind is refused, and the acme prefix
    // matches the namespace set above.
    for (int k = 0; k < nk; k++)
      m.Kinds.push_back({"acme/k" + std::to_string(k), rng() % 2 ? pick() : "", rng() % 2 ? pick() : "",
                         rng() % 2 ? "host" : ""});
    // An action must name a listed kind, and acme/k0 exists only when at least one kind was added.
    // The inner loop draws its bound anew on each pass; a draw is at most 2, so there are at most
    // two actions, with distinct ids.
    if (nk > 0)
      for (int a = 0; a < int(rng() % 3); a++)
        m.Actions.push_back({"act-" + std::to_string(a), pick(), pick(), {"acme/k0"}});
    // The bound is redrawn on each pass here as well, giving at most three entries. Nothing keeps
    // them distinct, so a repeated network entry has to be accepted.
    for (int n = 0; n < int(rng() % 4); n++) m.Network.push_back(pick());
    m.Secrets = rng() % 2;
    auto text = Marshal(m);
    ASSERT_TRUE(text.has_value()) << text.error().Text();
    auto back = Parse(*text);
    ASSERT_TRUE(back.has_value()) << back.error().Text() << "\n" << *text;
    // Compares whole records, so a value that comes back altered, or a field the writer forgets,
    // fails here with the document printed.
    ASSERT_EQ(*back, m) << *text;
  }
}

// The round trip would pass for any layout that reads back the same, so the exact bytes are pinned
// here.
TEST(Marshal, Form) {
  Manifest m;
  m.ID = "acme/widget";
  m.Name = "Widget";
  m.Version = "1.0.0";
  m.Contract = 3;
  m.Namespace = "acme";
  m.OS = "linux";
  m.Arch = "amd64";
  m.SHA256 = kDigest;
  m.Source = Source{"https://example.com/src", "v1", std::string(40, 'c'), "MIT"};
  m.Kinds = {{"host", "Machine", "", ""}};
  auto text = Marshal(m);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  // Fixes the key order, two-space nesting and list dashes level with their key. Plain values go
  // unquoted. Unset fields are left out altogether: description, homepage, certificate, actions,
  // network, the kind's plural and like, and secrets when false.
  EXPECT_EQ(*text, "id: acme/widget\nname: Widget\nversion: 1.0.0\ncontract: 3\nnamespace: acme\nos: linux\n"
                   "arch: amd64\nsha256: " + kDigest + "\nsource:\n  url: https://example.com/src\n  tag: v1\n"
                   "  commit: " + std::string(40, 'c') + "\n  licence: MIT\nkinds:\n- kind: host\n  label: Machine\n");
  // Marshal validates before it writes, so an invalid record yields an error and no text.
  m.Contract = 0;
  auto bad = Marshal(m);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "manifest: contract: outside its bounds");
}

TEST(Names, Versions) {
  // Leading zeros are allowed in build metadata, as in 1.0.0+01, but not in a numeric pre-release
  // part, so 1.0.0-01 is refused below.
  for (std::string_view v : {"1.0.0", "0.0.0", "1.0.0-rc.1", "1.0.0+01", "1.0.0-rc-1.x", "10.20.30-0.a+b.c"})
    EXPECT_TRUE(ValidVersion(v)) << v;
  for (std::string_view v : {"", "1.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "1.0.0-a..b", "v1.0.0", "1.0.0.0",
                             "1.0.x", "1.0.0-a_b", "1..0", " 1.0.0"})
    EXPECT_FALSE(ValidVersion(v)) << v;
  // The limit is 64 bytes in all: the prefix "1.0.0-" takes 6, so 58 more letters fit and 59
  // don't.
  EXPECT_FALSE(ValidVersion("1.0.0-" + std::string(59, 'a')));
  EXPECT_TRUE(ValidVersion("1.0.0-" + std::string(58, 'a')));

  // Ascending order, each step testing a rule: a longer pre-release follows its own prefix,
  // numeric parts sort below words, beta.2 comes before beta.11 because numbers compare by value,
  // and a release follows its pre-releases. A new entry must go in its sorted place.
  const std::vector<std::string> order = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                          "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                          "1.0.1",        "1.10.0",        "10.0.0"};
  // Compares each version with itself and with all others both ways round, so a result that isn't
  // reversed when the arguments swap is caught.
  for (size_t i = 0; i < order.size(); i++)
    for (size_t j = 0; j < order.size(); j++)
      EXPECT_EQ(CompareVersions(order[i], order[j]), i < j ? -1 : i > j ? 1 : 0) << order[i] << " " << order[j];
  // Build metadata has no weight in the order, so two different strings can compare equal.
  EXPECT_EQ(CompareVersions("1.0.0+a", "1.0.0+b"), 0);
  EXPECT_EQ(CompareVersions("1.0.0-1", "1.0.0-a"), -1);
}

TEST(Names, Words) {
  // A namespace has 2 to 32 characters, starts with a lower-case letter and may end in a hyphen.
  for (std::string_view ns : {"ab", "a-", "acme", "a1"}) EXPECT_TRUE(ValidNamespace(ns)) << ns;
  for (std::string_view ns : {"a", "1ab", "Ab", "a_b", ""}) EXPECT_FALSE(ValidNamespace(ns)) << ns;
  EXPECT_TRUE(ValidNamespace(std::string(32, 'a')));
  EXPECT_FALSE(ValidNamespace(std::string(33, 'a')));
  EXPECT_TRUE(ValidID("acme/widget"));
  // The part after the slash also needs more than one character, so acme/w fails, whereas an
  // action id of a single letter is fine.
  for (std::string_view id : {"acme", "acme/", "/widget", "acme/w", "acme/widget/x", "Acme/widget"})
    EXPECT_FALSE(ValidID(id)) << id;
  EXPECT_TRUE(ValidActionID("r"));
  EXPECT_FALSE(ValidActionID(std::string(65, 'a')));
  EXPECT_TRUE(IsReservedNamespace("k8s"));
  EXPECT_FALSE(IsReservedNamespace("acme"));

  // The world model's core kinds, the same sixteen.
  std::vector<std::string> model;
  for (const auto& k : model::CoreKinds()) model.push_back(std::string(k.view()));
  std::vector<std::string> ours(CoreKinds.begin(), CoreKinds.end());
  // Vector equality covers order as well as content, so adding or moving a kind on one side alone
  // fails here.
  EXPECT_EQ(ours, model);
}

}  // namespace
}  // namespace vantrel::manifest
