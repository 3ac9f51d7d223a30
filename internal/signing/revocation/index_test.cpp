// The index body, its signed text, release files and the queries.
#include <gtest/gtest.h>

#include <string>

#include "internal/signing/revocation/revocation.h"
#include "internal/signing/revocation/testindex.h"
#include "internal/signing/testkeys.h"
#include "sdk/manifest/reasons.h"

namespace vantrel::revocation {
namespace {

using signing::testing::Keys;
using testing::kBody;
using testing::kHex;
using testing::with;

// Folds success and failure into one string, so a table row can state either outcome in its want
// column and one EXPECT_EQ covers both. A refused body yields the full error text, including the
// path and line, so the tables below pin the exact wording too.
std::string errText(const base::Result<Index>& r) { return r ? std::string("(valid)") : r.error().Text(); }

// Reads the shared body unchanged and looks at fields from each section. The refusal table below
// edits this same body, so a failure here usually explains failures there.
TEST(Parse, ReadsTheWholeRecord) {
  auto x = Parse(kBody);
  ASSERT_TRUE(x) << x.error().Text();
  EXPECT_EQ(x->Sequence, 7);
  EXPECT_EQ(x->Published, Date(std::chrono::year(2026) / 12 / 1));
  // ASSERT rather than EXPECT, because the lines after it index into the vector and would read
  // past its end if entries were missing.
  ASSERT_EQ(x->Revocations.size(), 3u);
  EXPECT_EQ(x->Revocations[0].Module, "acme/weather");
  EXPECT_EQ(x->Revocations[0].Versions, ">=1.0.0 <2.0.0");
  EXPECT_EQ(x->Revocations[1].DevCert, "dev-123");
  EXPECT_EQ(x->Revocations[2].SigningKey, "0123456789abcdef");
  ASSERT_EQ(x->Latest.App.size(), 1u);
  EXPECT_EQ(x->Latest.App[0].Packages[0].File, "vantrel-0.37.0-linux-x86_64.tar.gz");
  EXPECT_EQ(x->Latest.App[0].Built, Date(std::chrono::year(2026) / 11 / 30));
  ASSERT_EQ(x->Latest.Modules.size(), 1u);
  const Module& m = x->Latest.Modules[0];
  // The list keeps the order in which the document wrote it, host before acme/station. That
  // matters because DeclaresTheSame compares these lists element by element.
  EXPECT_EQ(m.Kinds, (std::vector<std::string>{"host", "acme/station"}));
  EXPECT_EQ(m.Network, (std::vector<std::string>{"api.weather.example:443"}));
  EXPECT_EQ(m.Packages[0].Size, 2000);
}

TEST(Parse, RefusesWithPathAndLine) {
  // One character past the longest dev_cert that reads: the row with 64 characters is valid and
  // this one is outside its bounds.
  const std::string big = std::string(65, 'a');
  // Rows come in pairs around a limit where there is one. For sequence, 9007199254740992 (2^53)
  // reads and 9007199254740993 doesn't. The rows also separate two kinds of refusal: a quoted "7"
  // or -1 is the wrong type, while 007 or a number past int64 is outside its bounds.
  struct tc {
    const char* name;
    std::string body;
    std::string want;  // "(valid)" for a body that reads
  } cases[] = {
      {"sequence 0", with("sequence: 7", "sequence: 0"), "(valid)"},
      {"sequence 2^53", with("sequence: 7", "sequence: 9007199254740992"), "(valid)"},
      {"sequence quoted", with("sequence: 7", "sequence: \"7\""), "revocation list line 1: sequence: the wrong type"},
      {"sequence negative", with("sequence: 7", "sequence: -1"), "revocation list line 1: sequence: the wrong type"},
      {"sequence leading zero", with("sequence: 7", "sequence: 007"),
       "revocation list line 1: sequence: outside its bounds"},
      {"sequence 2^53+1", with("sequence: 7", "sequence: 9007199254740993"),
       "revocation list line 1: sequence: outside its bounds"},
      {"sequence past int64", with("sequence: 7", "sequence: 99999999999999999999"),
       "revocation list line 1: sequence: outside its bounds"},
      {"secrets True", with("secrets: false", "secrets: True"),
       "revocation list line 31: latest.modules[0].secrets: the wrong type"},
      {"secrets yes", with("secrets: false", "secrets: yes"),
       "revocation list line 31: latest.modules[0].secrets: the wrong type"},
      {"30th of February", with("published: 2026-12-01", "published: 2026-02-30"),
       "revocation list line 2: published: outside its bounds"},
      {"date with a time", with("published: 2026-12-01", "published: 2026-12-01T00:00:00Z"),
       "revocation list line 2: published: outside its bounds"},
      {"unknown key in the third entry", with("    text: Retired\n", "    text: Retired\n    colour: red\n"),
       "revocation list line 14: revocations[2].(a key): unknown key"},
      {"unknown top key", kBody + "extra: 1\n", "revocation list line 37: (a key): unknown key"},
      {"repeated key", with("published: 2026-12-01\n", "published: 2026-12-01\nsequence: 8\n"),
       "revocation list line 3: sequence: the key is repeated"},
      {"revocations left empty",
       "sequence: 7\npublished: 2026-12-01\nrevocations:\nlatest:\n  app: []\n  modules: []\n",
       "revocation list line 3: revocations: the wrong type"},
      {"no revocations", "sequence: 7\npublished: 2026-12-01\nrevocations: []\nlatest:\n  app: []\n  modules: []\n",
       "(valid)"},
      {"neither latest nor sequence", "published: 2026-12-01\nrevocations: []\n",
       "revocation list line 1: latest: missing"},
      {"a scalar at the top", "just text\n", "revocation list line 1: the revocation list: the wrong type"},
      {"versions without module", with("  - module: acme/weather\n", "  - dev_cert: dev-9\n"),
       "revocation list line 4: revocations[0]: " + ErrSelector.Text()},
      {"module and dev_cert", with("    versions: \">=1.0.0 <2.0.0\"\n", "    dev_cert: dev-9\n"),
       "revocation list line 4: revocations[0]: " + ErrSelector.Text()},
      {"no selector", with("  - dev_cert: dev-123\n    reason", "  - reason"),
       "revocation list line 8: revocations[1]: " + ErrSelector.Text()},
      {"null forms read as empty", with("versions: \">=1.0.0 <2.0.0\"", "versions: NULL"), "(valid)"},
      {"the other selector", with("  - signing_key: 0123456789abcdef", "  - package_digest: " + kHex), "(valid)"},
      {"five comparisons", with(">=1.0.0 <2.0.0", ">=1.0.0 <2.0.0 >0.1.0 <3.0.0 =1.5.0"),
       "revocation list line 5: revocations[0].versions: outside its bounds"},
      {"four comparisons", with(">=1.0.0 <2.0.0", ">=1.0.0 <2.0.0 >0.1.0 <=3.0.0"), "(valid)"},
      {"double space", with(">=1.0.0 <2.0.0", ">=1.0.0  <2.0.0"),
       "revocation list line 5: revocations[0].versions: outside its bounds"},
      {"bare version", with(">=1.0.0 <2.0.0", "1.0.0"),
       "revocation list line 5: revocations[0].versions: outside its bounds"},
      {"dev_cert of 64", with("dev_cert: dev-123", "dev_cert: " + std::string(64, 'a')), "(valid)"},
      {"dev_cert of 65", with("dev_cert: dev-123", "dev_cert: " + big),
       "revocation list line 8: revocations[1].dev_cert: outside its bounds"},
      {"signing_key upper-case", with("0123456789abcdef", "0123456789abcdeF"),
       "revocation list line 11: revocations[2].signing_key: outside its bounds"},
      {"signing_key of 15", with("0123456789abcdef", "0123456789abcde"),
       "revocation list line 11: revocations[2].signing_key: outside its bounds"},
      {"text ending in a space", with("text: Retired", "text: \"Retired \""),
       "revocation list line 13: revocations[2].text: outside its bounds"},
      {"text with a tab", with("text: Retired", "text: \"Re\\ttired\""),
       "revocation list line 13: revocations[2].text: outside its bounds"},
      {"text of 201", with("text: Retired", "text: " + std::string(201, 'x')),
       "revocation list line 13: revocations[2].text: outside its bounds"},
      {"unknown reason", with("reason: other", "reason: boredom"),
       "revocation list line 12: revocations[2].reason: outside its bounds"},
      {"alias after an anchor", with("text: Retired", "text: &t Retired") + "x: *t\n",
       "revocation list line 37: the revocation list: aliases aren't allowed"},
      {"anchor alone", with("text: Retired", "text: &t Retired"),
       "revocation list line 13: the revocation list: anchors aren't allowed"},
      {"tag", with("sequence: 7", "sequence: !!int 7"), "revocation list line 1: the revocation list: tags aren't allowed"},
      {"bundle in an index", with("kind: tarball", "kind: bundle"),
       "revocation list line 20: latest.app[0].packages[0].kind: outside its bounds"},
      {"another file name", with("vantrel-0.37.0-linux-x86_64.tar.gz", "vantrel-0.37.0-linux-amd64.tar.gz"),
       "revocation list line 21: latest.app[0].packages[0].file: outside its bounds"},
      {"app size 0", with("size: 1000", "size: 0"),
       "revocation list line 22: latest.app[0].packages[0].size: outside its bounds"},
      {"app size above 256 MiB", with("size: 1000", "size: 268435457"),
       "revocation list line 22: latest.app[0].packages[0].size: outside its bounds"},
      {"platform of three parts", with("platform: linux/amd64\n      version", "platform: linux/amd64/x\n      version"),
       "revocation list line 16: latest.app[0].platform: outside its bounds"},
      {"contract above 1000", with("contract: 1", "contract: 1001"),
       "revocation list line 27: latest.modules[0].contract: outside its bounds"},
      {"contract 0", with("contract: 1", "contract: 0"),
       "revocation list line 27: latest.modules[0].contract: outside its bounds"},
      {"action listed twice", with("actions: [refresh]", "actions: [refresh, refresh]"),
       "revocation list line 28: latest.modules[0].actions[1]: listed twice"},
      {"kind of another form", with("kinds: [host, acme/station]", "kinds: [host, Station]"),
       "revocation list line 29: latest.modules[0].kinds[1]: outside its bounds"},
      {"archive file", with("acme-weather-1.2.0-linux-amd64.vtmod.tar.gz", "acme-weather-1.2.0.tar.gz"),
       "revocation list line 34: latest.modules[0].packages[0].file: outside its bounds"},
      {"archive sha256 upper-case", with("          sha256: " + kHex + "\n", "          sha256: " + std::string(64, 'A') + "\n", 2),
       "revocation list line 36: latest.modules[0].packages[0].sha256: outside its bounds"},
      {"second document", kBody + "---\nx: 1\n", ErrManyDocuments.Text()},
      {"not YAML", "sequence: [\n", ErrNotYAML.Text()},
      {"empty", "", ErrNotYAML.Text()},
      {"a repeated module id after its own fields",
       kBody + "    - id: acme/weather\n      version: 1.3.0\n      contract: 0\n      actions: []\n      kinds: []\n"
               "      network: []\n      secrets: true\n",
       "revocation list line 39: latest.modules[1].contract: outside its bounds"},
      {"a repeated module id",
       kBody + "    - id: acme/weather\n      version: 1.3.0\n      contract: 2\n      actions: []\n      kinds: []\n"
               "      network: []\n      secrets: true\n",
       "revocation list line 37: latest.modules[1].id: listed twice"},
  };
  for (const tc& c : cases) EXPECT_EQ(errText(Parse(c.body)), c.want) << c.name;
}

// Parse puts a path and line in front of the cause, so callers can't compare the text with a
// constant. These checks hold it to keeping the cause inside the error, where base::Is can still
// find it.
TEST(Parse, ProblemsStayTestable) {
  auto r = Parse(with("contract: 1", "contract: 1001"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), manifest::ErrBounds));
  // Replacing the module line leaves versions beside a dev_cert. Versions is allowed only with a
  // module, so the cause is ErrSelector and not ErrBounds.
  r = Parse(with("  - module: acme/weather\n", "  - dev_cert: dev-9\n"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrSelector));
}

// Walks the stages of Verify in order: the size bound, the signature line, the signature with its
// key, then the body. Each bad text is built to get through the earlier stages and fail at the one
// being tested.
TEST(Verify, SizeLineAndSignature) {
  const Keys& k = Keys::Get();
  // The signed text is a signature line, a line feed and then the body. The table below cuts it at
  // that first line feed and appends to its end.
  std::string good = testing::sign(k.revocation, kBody);
  auto x = Verify(good, k.v);
  ASSERT_TRUE(x) << x.error().Text();
  // Verify must return exactly what Parse reads from the body alone, so signing neither adds to
  // the index nor alters it.
  EXPECT_EQ(*x, *Parse(kBody));

  // A text of exactly kMaxIndex bytes passes the size check and is then refused for having no
  // signature line. One byte more gives ErrTooLarge instead, which shows that the bound is
  // inclusive and is tested first.
  std::string exact(kMaxIndex, 'x');
  auto r = Verify(exact, k.v);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Same(signing::ErrNotIndex)) << r.error().Text();
  r = Verify(exact + "x", k.v);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Same(ErrTooLarge)) << r.error().Text();

  // The empty body is properly signed, so its refusal comes from the YAML stage. One added space
  // is enough to break the signature, because it covers the exact bytes. A release key signs
  // correctly but has the wrong role, and that has its own error, distinct from a failed
  // signature.
  struct tc {
    const char* name;
    std::string text;
    const base::Error& want;
  } cases[] = {
      {"no line feed", good.substr(0, good.find('\n')), signing::ErrNotIndex},
      {"empty body", testing::sign(k.revocation, ""), ErrNotYAML},
      {"a body changed", good + " ", signing::ErrSignatureFails},
      {"a release key", testing::sign(k.release, kBody), signing::ErrIndexWrongKey},
  };
  for (const tc& c : cases) {
    auto v = Verify(c.text, k.v);
    ASSERT_FALSE(v) << c.name;
    EXPECT_TRUE(v.error().Same(c.want)) << c.name << ": " << v.error().Text();
  }
}

// Ties the built-in index to the production keys: changing either without the other fails here.
// The expectations also fix its content at sequence 1 with empty lists, so replacing the built-in
// index with a fuller one means updating this test.
TEST(Verify, TheBuiltInIndexUnderProduction) {
  auto x = Verify(Builtin(), signing::Production());
  ASSERT_TRUE(x) << x.error().Text();
  EXPECT_EQ(x->Sequence, 1);
  EXPECT_TRUE(x->Revocations.empty());
  EXPECT_TRUE(x->Latest.App.empty());
  EXPECT_TRUE(x->Latest.Modules.empty());
}

// An entry checked outside a document has no line to report, so its paths start at "entry" and
// carry no document name. The rules are otherwise those seen through Parse, including ErrSelector
// for versions without a module and for two selectors at once.
TEST(Entry, ValidateByItself) {
  struct tc {
    Entry e;
    // An empty string means the entry is accepted, since an error that holds nothing has empty
    // text.
    std::string want;
  } cases[] = {
      {{.Module = "acme/weather", .Reason = "security", .Text = "x"}, ""},
      {{.Module = "acme/weather", .Reason = "security"}, "entry.text: outside its bounds"},
      {{.Module = "acme/weather", .Reason = "bad", .Text = "x"}, "entry.reason: outside its bounds"},
      {{.Module = "acme", .Reason = "other", .Text = "x"}, "entry.module: outside its bounds"},
      {{.Versions = ">=1.0.0", .Reason = "other", .Text = "x"}, "entry: " + ErrSelector.Text()},
      {{.DevCert = "a", .SigningKey = "0123456789abcdef", .Reason = "other", .Text = "x"},
       "entry: " + ErrSelector.Text()},
  };
  for (const tc& c : cases) {
    base::Error err = c.e.Validate();
    EXPECT_EQ(err.Text(), c.want);
  }
}

// Pins the names that files must carry, because the release and index checks compare a listed file
// name with the computed one. A change to either function makes existing signed documents
// unreadable.
TEST(Names, AppPackagesAndArchives) {
  struct tc {
    // An empty want means that no such package exists, as for a tarball on windows or a platform
    // without an architecture. Naming differs by kind: linux/amd64 becomes linux-x86_64 in a
    // tarball, an AppImage leaves out the system, and the macOS bundle leaves out the architecture
    // yet still refuses darwin/riscv64.
    const char *version, *platform, *kind, *want;
  } cases[] = {
      {"0.37.0", "linux/amd64", "tarball", "vantrel-0.37.0-linux-x86_64.tar.gz"},
      {"0.37.0", "linux/arm64", "appimage", "vantrel-0.37.0-aarch64.AppImage"},
      {"0.37.0", "linux/riscv64", "tarball", ""},
      {"0.37.0", "darwin/arm64", "bundle", "vantrel-0.37.0-macos.zip"},
      {"0.37.0", "darwin/riscv64", "bundle", ""},
      {"0.37.0", "windows/amd64", "zip", "vantrel-0.37.0-windows-x86_64.zip"},
      {"0.37.0", "windows/amd64", "tarball", ""},
      {"0.37.0", "linux", "tarball", ""},
  };
  for (const tc& c : cases)
    EXPECT_EQ(AppPackageName(c.version, c.platform, c.kind), c.want) << c.platform << " " << c.kind;
  // Module archives keep the platform's own spelling, so this is linux-amd64 where the app's
  // tarball says linux-x86_64. The slash of the module id becomes a hyphen.
  EXPECT_EQ(ArchiveName("acme/weather", "1.2.0", "linux/amd64"), "acme-weather-1.2.0-linux-amd64.vtmod.tar.gz");
  // The system picks the extension: windows archives end in .zip and the linux ones in .tar.gz.
  EXPECT_EQ(ArchiveName("acme/weather", "1.2.0", "windows/arm64"), "acme-weather-1.2.0-windows-arm64.vtmod.zip");
  // An id without a slash isn't refused here. Its missing second half leaves two hyphens in a row,
  // so callers have to check the id themselves.
  EXPECT_EQ(ArchiveName("acme", "1.2.0", "linux/amd64"), "acme--1.2.0-linux-amd64.vtmod.tar.gz");
}

// Fills just the fields that Entry::Matches reads. Leaving dev out gives a signer with no
// developer certificate, which sends the match to the manifest's publisher.
Package pkg(std::string id, std::string version, std::string publisher = "", std::string key = "",
            std::optional<std::string> dev = std::nullopt) {
  Package p;
  p.Manifest.ID = std::move(id);
  p.Manifest.Version = std::move(version);
  p.Manifest.PublisherCert = std::move(publisher);
  p.Signer.SigningKey = std::move(key);
  // The test is on the optional and not on its text, so passing an empty string would still create
  // a certificate, with an empty ID, and the publisher would be ignored.
  if (dev) p.Signer.Dev = signing::DevCert{.ID = *dev};
  return p;
}

// Covers the branches of Entry::Matches, with packages that differ from a match in one respect.
// The entries are built directly, so they skip the checks that Parse and Validate make.
TEST(Queries, MatchesBySelector) {
  // With no versions the entry covers every version of the module, which is why 9.9.9 matches.
  Entry all{.Module = "acme/weather", .Reason = "other", .Text = "x"};
  // Both comparisons must hold. 1.0.0 satisfies >=1.0.0 and is revoked, 2.0.0 fails <2.0.0 and
  // isn't, and 0.9.0 fails the lower one.
  Entry between{.Module = "acme/weather", .Versions = ">=1.0.0 <2.0.0", .Reason = "other", .Text = "x"};
  Entry atLeast{.Module = "acme/weather", .Versions = ">=1.0.0", .Reason = "other", .Text = "x"};
  Entry dev{.DevCert = "dev-1", .Reason = "other", .Text = "x"};
  Entry key{.SigningKey = "0123456789abcdef", .Reason = "other", .Text = "x"};
  // Matches has no branch for a package digest, so this entry falls through to false. The package
  // in its row carries the digest as publisher and signing key, to show that it isn't compared
  // with those fields either.
  Entry other{.PackageDigest = kHex, .Reason = "other", .Text = "x"};
  // The ~ form isn't a comparison the range check understands. Such a range matches no version,
  // where an empty one matches all of them.
  Entry broken{.Module = "acme/weather", .Versions = "~1.0.0", .Reason = "other", .Text = "x"};
  struct tc {
    const char* name;
    // Rows refer to the entries declared above instead of copying them, so those have to stay
    // alive as long as the table does.
    const Entry& e;
    Package p;
    bool want;
  } cases[] = {
      {"empty range, any version", all, pkg("acme/weather", "9.9.9"), true},
      {"another module", all, pkg("acme/weathers", "1.0.0"), false},
      {"inside both", between, pkg("acme/weather", "1.5.0"), true},
      {"at the lower end", between, pkg("acme/weather", "1.0.0"), true},
      {"at the upper end", between, pkg("acme/weather", "2.0.0"), false},
      {"below", between, pkg("acme/weather", "0.9.0"), false},
      {">= is at least", atLeast, pkg("acme/weather", "1.0.0"), true},
      {"a malformed range revokes nothing", broken, pkg("acme/weather", "1.0.0"), false},
      {"dev cert of the signer", dev, pkg("a/b", "1.0.0", "", "", "dev-1"), true},
      {"signer's other dev cert wins over the manifest", dev, pkg("a/b", "1.0.0", "dev-1", "", "dev-2"), false},
      {"no dev cert: the manifest's publisher", dev, pkg("a/b", "1.0.0", "dev-1"), true},
      {"no dev cert, another publisher", dev, pkg("a/b", "1.0.0", "dev-2"), false},
      {"signing key", key, pkg("a/b", "1.0.0", "", "0123456789abcdef"), true},
      {"another signing key", key, pkg("a/b", "1.0.0", "", "0123456789abcdee"), false},
      {"a selector this build does not use", other, pkg("a/b", "1.0.0", kHex, kHex), false},
  };
  // The developer rows turn on precedence. When the signer has a certificate, its ID alone
  // decides: dev-2 there means no match, even though the manifest names dev-1. The manifest's
  // publisher counts only when the signer has none.
  for (const tc& c : cases) EXPECT_EQ(c.e.Matches(c.p), c.want) << c.name;
}

// Uses a hand-built index for the revocation queries and the parsed shared body for the lookups by
// platform.
TEST(Queries, IndexLatestAndModules) {
  Index idx;
  // The first two entries both match acme/weather, so the answer depends on list order. The third
  // has no signing key, which sets up the empty-key check below.
  idx.Revocations = {{.Module = "acme/weather", .Reason = "security", .Text = "first"},
                     {.Module = "acme/weather", .Reason = "other", .Text = "second"},
                     {.DevCert = "d", .Reason = "other", .Text = "no key"}};
  auto hit = idx.Revoked(pkg("acme/weather", "1.0.0"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Text, "first");
  EXPECT_FALSE(idx.Revoked(pkg("acme/other", "1.0.0")));
  // All three entries have an empty SigningKey at this point, so a plain comparison would find the
  // first of them. The guard in WithdrawsKey must answer before the loop.
  EXPECT_FALSE(idx.WithdrawsKey(""));
  idx.Revocations.push_back({.SigningKey = "0123456789abcdef", .Reason = "other", .Text = "k"});
  EXPECT_TRUE(idx.WithdrawsKey("0123456789abcdef"));
  // Differs from the withdrawn key in its last digit, so the whole ID has to be compared.
  EXPECT_FALSE(idx.WithdrawsKey("0123456789abcdee"));

  auto y = Parse(kBody);
  ASSERT_TRUE(y);
  EXPECT_TRUE(y->Latest.AppFor("linux/amd64"));
  // A prefix of a listed platform must not be taken for it.
  EXPECT_FALSE(y->Latest.AppFor("linux/amd6"));
  const Module& m = y->Latest.Modules[0];
  // Dereferences the optional directly, relying on the shared body to list a linux/amd64 archive
  // for this module.
  EXPECT_EQ(m.ArchiveFor("linux/amd64")->Size, 2000);
  EXPECT_FALSE(m.ArchiveFor("linux/arm64"));
  Module same = m;
  // Packages aren't part of what a module declares, so dropping them all must leave the two equal.
  same.Packages.clear();
  EXPECT_TRUE(m.DeclaresTheSame(same));
  // The same two kinds in the other order count as a different declaration.
  same.Kinds = {"acme/station", "host"};
  EXPECT_FALSE(m.DeclaresTheSame(same));
  // Starts again from the original, so that secrets is the single difference and the reordered
  // kinds can't cause the result.
  same = m;
  same.Secrets = true;
  EXPECT_FALSE(m.DeclaresTheSame(same));
}

const std::string kRelease =
    "version: 0.37.0\n"
    "built: 2026-11-30\n"
    "packages:\n"
    "  - platform: linux/amd64\n"
    "    kind: tarball\n"
    "    file: vantrel-0.37.0-linux-x86_64.tar.gz\n"
    "    size: 1000\n"
    "    sha256: " + kHex + "\n"
    "  - platform: linux/arm64\n"
    "    kind: tarball\n"
    "    file: vantrel-0.37.0-linux-aarch64.tar.gz\n"
    "    size: 1000\n"
    "    sha256: " + kHex + "\n";

std::string relWith(std::string_view from, std::string_view to) { return testing::replace(kRelease, from, to, 1); }

// Same scheme as the table for Parse, but the messages start with "release" and paths begin at the
// top of the release, as in packages[1].kind.
TEST(Release, ReadAndRefused) {
  // The first three lines of the second package. Rows swap them for another platform, kind and
  // file while its size and sha256 stay, so the edited package remains complete and the error
  // concerns the chosen fields.
  const std::string second = "  - platform: linux/arm64\n    kind: tarball\n    file: vantrel-0.37.0-linux-aarch64.tar.gz\n";
  struct tc {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"valid", kRelease, "(valid)"},
      {"one platform in two kinds",
       relWith(second, "  - platform: linux/amd64\n    kind: appimage\n    file: vantrel-0.37.0-x86_64.AppImage\n"),
       "(valid)"},
      {"bundle beside a tarball",
       relWith(second, "  - platform: darwin/arm64\n    kind: bundle\n    file: vantrel-0.37.0-macos.zip\n"),
       "release line 10: packages[1].kind: outside its bounds"},
      {"the same platform and kind twice",
       relWith(second, "  - platform: linux/amd64\n    kind: tarball\n    file: vantrel-0.37.0-linux-x86_64.tar.gz\n"),
       "release line 10: packages[1].kind: listed twice"},
      {"no packages",
       "version: 0.37.0\nbuilt: 2026-11-30\npackages: []\n", "release line 3: packages: outside its bounds"},
      {"a wrong file", relWith("linux-aarch64", "linux-arm64"), "release line 11: packages[1].file: outside its bounds"},
      {"unknown key", kRelease + "signing_key: abc\n", "release line 14: (a key): unknown key"},
      {"not a mapping", "[1, 2]\n", "release line 1: the release: the wrong type"},
      {"anchor", relWith("size: 1000", "size: &s 1000"), "release line 7: the release: anchors aren't allowed"},
  };
  // Repeating a platform is fine while the kind differs, as with a tarball and an AppImage for
  // linux/amd64. The same pair twice is refused, and so is a bundle beside a tarball. Both name
  // packages[1], since the first package is taken as given.
  for (const tc& c : cases) {
    auto r = ParseRelease(c.body);
    EXPECT_EQ(r ? std::string("(valid)") : r.error().Text(), c.want) << c.name;
  }
}

// Mirrors the index checks for release files, which have their own signature form, size bound and
// errors.
TEST(Release, VerifyBoundAndKey) {
  const Keys& k = Keys::Get();
  std::string signedText = testing::signRelease(k.release, kRelease);
  auto r = VerifyRelease(signedText, k.v);
  ASSERT_TRUE(r) << r.error().Text();
  // The release text has no key of its own, and a signing_key line in it is refused as unknown.
  // This value must come from the verified signature.
  EXPECT_EQ(r->SigningKey, signing::KeyID(signing::testing::pubOf(k.release.Key)));
  EXPECT_EQ(r->Packages.size(), 2u);

  // As with the index, exactly kMaxRelease bytes passes the size check and fails on the missing
  // line feed, and one byte more is too large.
  std::string exact(kMaxRelease, 'x');
  auto bad = VerifyRelease(exact, k.v);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Same(signing::ErrNotRelease));
  bad = VerifyRelease(exact + "x", k.v);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Same(ErrReleaseTooLarge));
  // The body is a good release, but its first line is the one used for an index. It is refused as
  // not being a release, so a signature made for one kind of document can't stand in for the
  // other.
  bad = VerifyRelease(testing::sign(k.revocation, kRelease), k.v);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Same(signing::ErrNotRelease)) << bad.error().Text();
  // Here the signature line has the right form and the key has the wrong role, which gives the
  // other error.
  bad = VerifyRelease(testing::signRelease(k.revocation, kRelease), k.v);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Same(signing::ErrReleaseWrongKey)) << bad.error().Text();
}

}  // namespace
}  // namespace vantrel::revocation
