// Marketplace downloads from a real fakeindex over TLS, saved downloads
// found again, and the listing of installed marketplace packages.
#include "internal/packages/remote/download.h"

#include <sys/stat.h>

#include "internal/packages/remote/testpkg.h"

namespace vantrel::remote {
namespace {

using testing::hexOf;
using testing::manifestText;
using testing::marketText;
using testing::Packages;
using testing::slurp;
using testing::spit;
namespace fs = std::filesystem;

// Builds real signed packages, serves them from a local index and checks that a download is saved
// only when its bytes and its declarations match the offer. offerOf derives a truthful offer from
// a package and its manifest, and the tests then alter copies of that offer or the served bytes.
// In the Download fixture, serve publishes bytes at the address PackageURL gives and returns a
// fetcher for it, so address building is exercised along the way. Install supplies the parsed
// manifest that offerOf needs, and the last test uses it to fill a modules folder for Marketplace.
unsigned modeOf(const fs::path& p) {
  // Zeroed so that a failed lstat yields mode 0, which matches none of the expected modes. lstat
  // looks at a link itself and not at its target.
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The offer of this package as an index would make it.
Offer offerOf(const std::string& pkg, const manifest::Manifest& m) {
  Offer o;
  o.Module.ID = m.ID;
  o.Module.Version = m.Version;
  o.Module.Contract = m.Contract;
  // Identifiers keep the manifest's order, which matters because an offer with the same actions in
  // another order is refused.
  for (const auto& a : m.Actions) o.Module.Actions.push_back(a.ID);
  for (const auto& k : m.Kinds) o.Module.Kinds.push_back(k.Kind);
  o.Module.Network = m.Network;
  std::string bytes = slurp(pkg);
  // Size and digest are taken from the file as built, so the offer matches it byte for byte until
  // a test changes one of them.
  o.Archive = revocation::Archive{"linux/amd64", fs::path(pkg).filename().string(), int64_t(bytes.size()),
                                  hexOf(signing::SHA256(bytes))};
  o.Module.Packages = {o.Archive};
  return o;
}

// Two actions, so that the refusal test can swap them and still have a list with the same members.
const std::string kActions =
    "kinds:\n  - kind: host\nactions:\n  - id: restart\n    title: Restart\n    changes: restarts it\n    kinds: [host]\n"
    "  - id: drain\n    title: Drain\n    changes: drains it\n    kinds: [host]\n";

TEST(PackageURL, ResolvesUnderTheIndexAddress) {
  Offer o;
  o.Module.ID = "acme/widget";
  o.Module.Version = "1.2.0";
  o.Archive.File = "acme-widget-1.2.0-linux-amd64.vtmod.tar.gz";
  const std::string tail = "modules/acme/widget/1.2.0/acme-widget-1.2.0-linux-amd64.vtmod.tar.gz";
  struct tc {
    std::string index, want;
  } cases[] = {
      {"https://idx.example/a/index", "https://idx.example/a/" + tail},
      {"HTTPS://idx.example:8443/v1/index?x=1#f", "https://idx.example:8443/v1/" + tail},
      {"https://u@idx.example", "https://u@idx.example/" + tail},
      {"https://idx.example/a/../b/index", "https://idx.example/b/" + tail},
      {"http://idx.example/v1/index", "the index's URL isn't https"},
      {"https:///v1/index", "the index's URL isn't https"},
      {"not a url", "the index's URL isn't https"},
  };
  // The last path segment gives way to the package path, and query and fragment are dropped:
  // "/v1/index?x=1#f" becomes "/v1/modules/...". User, port and host stay, dot segments are
  // resolved and the scheme is matched in any case. An empty host is refused like a wrong scheme.
  for (const tc& c : cases) {
    auto got = PackageURL(c.index, o);
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.index;
  }
}

class Download : public Packages {
 protected:
  void SetUp() override {
    // The base fixture has to run first, because it provides the folder used below.
    Packages::SetUp();
    index = std::make_unique<testing::FakeIndex>(dir.string());
    // Only the path is set and the folder is not made, so Download has to create it; a test checks
    // that it gets mode 0700.
    downloads = (dir / "cache" / "downloads").string();
  }
  // Serves the bytes where the offer's address points; gives the fetcher.
  std::unique_ptr<revocation::HTTP> serve(const Offer& o, std::string_view bytes) {
    auto url = PackageURL(index->url(), o);
    EXPECT_TRUE(url);
    // Turns the full address into the server's path without its leading slash, such as
    // "v1/modules/acme/widget/...".
    std::string path = url.value_or("").substr(url->find("/v1/") + 1);
    index->put(path, bytes);
    // The offered size is also the fetcher's limit, so an offer smaller than the served bytes
    // fails during the fetch.
    return index->fetcher(*url, o.Archive.Size);
  }
  std::unique_ptr<testing::FakeIndex> index;
  std::string downloads;
};

TEST_F(Download, SavesTheOfferedPackageAndFindsItAgain) {
  std::string pkg = market(program("#!/bin/sh\nexit 0\n"), marketText("1.2.0", "acme/widget", kActions));
  Offer o;
  {
    auto first = Install(modules, pkg, verifier.get(), nullptr);
    ASSERT_FALSE(first.Err) << first.Err.Text();
    o = offerOf(pkg, first.Got.Manifest);
  }
  EXPECT_FALSE(Saved(downloads, verifier.get(), o).Valid);
  // The fetcher is a temporary that lives until the end of the full statement, so it outlasts the
  // download.
  auto got = remote::Download(base::Background(), *serve(o, slurp(pkg)), downloads, verifier.get(), o);
  ASSERT_FALSE(got.Err) << got.Err.Text();
  EXPECT_EQ(got.Path, downloads + "/" + o.Archive.File);
  EXPECT_EQ(got.Manifest.ID, "acme/widget");
  EXPECT_EQ(slurp(got.Path), slurp(pkg));
  EXPECT_EQ(modeOf(got.Path), 0600u);
  EXPECT_EQ(modeOf(downloads), 0700u);
  SavedPackage s = Saved(downloads, verifier.get(), o);
  EXPECT_TRUE(s.Valid);
  EXPECT_EQ(s.Path, got.Path);
  EXPECT_EQ(s.Manifest, got.Manifest);
  // A saved file the index no longer offers is not reused, and stays.
  Offer moved = o;
  // A well-formed digest of 64 hex digits that is not this file's, so only the comparison with the
  // saved bytes can reject it.
  moved.Archive.SHA256 = std::string(64, 'e');
  EXPECT_FALSE(Saved(downloads, verifier.get(), moved).Valid);
  EXPECT_TRUE(fs::exists(got.Path));
}

TEST_F(Download, RefusesWhatTheIndexDoesNotOffer) {
  std::string prog = program("#!/bin/sh\nexit 0\n");
  std::string pkg = market(prog, marketText("1.2.0", "acme/widget", kActions));
  auto in = Install(modules, pkg, verifier.get(), nullptr);
  ASSERT_FALSE(in.Err) << in.Err.Text();
  const Offer good = offerOf(pkg, in.Got.Manifest);
  std::string bytes = slurp(pkg);
  // The same program and actions, but signed by a developer. Its case offers the true size and
  // digest of these bytes, so the archive check passes and the signer is what gets it refused.
  std::string dev = sign(prog, manifestText("1.2.0") + kActions);
  std::string devBytes = slurp(dev);

  struct tc {
    std::string name;
    Offer offer;
    std::string served;
    std::string want;
  } cases[] = {
      {"one byte short", good, bytes.substr(0, bytes.size() - 1), "the package isn't the one the index offers"},
      {"a byte changed", good, [&] { std::string b = bytes; b[b.size() / 2] ^= 1; return b; }(),
       "the package isn't the one the index offers"},
      {"developer-signed", [&] { Offer o = good; o.Archive.Size = int64_t(devBytes.size());
         o.Archive.SHA256 = hexOf(signing::SHA256(devBytes)); return o; }(), devBytes,
       "the package isn't signed by the marketplace"},
      {"actions reordered", [&] { Offer o = good; std::swap(o.Module.Actions[0], o.Module.Actions[1]); return o; }(),
       bytes, "the package declares other than the index says"},
      {"one more endpoint", [&] { Offer o = good; o.Module.Network.push_back("api.example:443"); return o; }(), bytes,
       "the package declares other than the index says"},
      {"another platform", [&] { Offer o = good; o.Archive.Platform = "linux/arm64"; return o; }(), bytes,
       "the package declares other than the index says"},
      {"too large", [&] { Offer o = good; o.Archive.Size = 100; return o; }(), bytes, "too large"},
  };
  // All cases share one downloads folder and file name, so a file wrongly saved by one would still
  // be there in the next.
  for (const tc& c : cases) {
    auto got = remote::Download(base::Background(), *serve(c.offer, c.served), downloads, verifier.get(), c.offer);
    EXPECT_EQ(got.Err ? got.Err.Text() : "(saved)", c.want) << c.name;
    EXPECT_FALSE(fs::exists(downloads + "/" + c.offer.Archive.File)) << c.name << ": nothing is saved";
  }
  // Without a verifier no key is known, so even the good offer with the right bytes is refused.
  auto none = remote::Download(base::Background(), *serve(good, bytes), downloads, nullptr, good);
  EXPECT_EQ(none.Err.Text(), "the package was signed under a key this build doesn't know");
}

TEST_F(Download, ALargeSavedPackageIsFetchedAgain) {
  // Bytes that do not compress make a package past the reuse bound.
  std::string big(kSavedLimit, '\0');
  // A fixed start value gives the same bytes on each run. It must not be zero, since shifts and
  // XORs of zero stay zero and the data would then compress well.
  uint64_t x = 0x9e3779b97f4a7c15u;
  for (char& c : big) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = char(x);
  }
  std::string pkg = market(program(big), marketText("1.2.0"));
  auto in = Install(modules, pkg, verifier.get(), nullptr);
  ASSERT_FALSE(in.Err) << in.Err.Text();
  Offer o = offerOf(pkg, in.Got.Manifest);
  // Guards the premise: 67108864 program bytes that don't shrink, plus the archive's own overhead,
  // must exceed the limit.
  ASSERT_GT(o.Archive.Size, int64_t(kSavedLimit));
  fs::create_directories(downloads);
  // Put in place by hand, with contents that match the offer exactly, so size is the only ground
  // on which Saved can turn it down.
  fs::copy_file(pkg, downloads + "/" + o.Archive.File);
  EXPECT_FALSE(Saved(downloads, verifier.get(), o).Valid);
  // The reuse limit does not bind a download, which succeeds here although a file of that name is
  // already in place.
  auto got = remote::Download(base::Background(), *serve(o, slurp(pkg)), downloads, verifier.get(), o);
  EXPECT_FALSE(got.Err) << got.Err.Text();
}

TEST_F(Packages, MarketplaceListsTheNewestMarketplaceVersions) {
  std::string prog = program("#!/bin/sh\nexit 0\n");
  for (std::string v : {"1.2.0", "1.3.0"}) install(market(prog, marketText(v)));
  install(market(prog, marketText("2.0.0", "acme/gauge")));
  // Its newest version is a developer's: not listed.
  install(market(prog, marketText("1.0.0", "acme/radar")));
  // The newer developer version hides the module altogether; the list does not fall back to the
  // marketplace's 1.0.0.
  install(sign(prog, manifestText("1.1.0", 1, "acme/radar")));
  // A namespace folder whose name is no identifier's.
  fs::create_directories(fs::path(modules) / "Acme" / "thing" / "1.0.0");
  std::vector<std::string> got;
  for (const auto& m : Marketplace(modules, verifier.get())) got.push_back(m.ID + " " + m.Version);
  // The order is by identifier and not by time of install: gauge was installed after widget. Of
  // the two widget versions only 1.3.0 is listed.
  EXPECT_EQ(got, (std::vector<std::string>{"acme/gauge 2.0.0", "acme/widget 1.3.0"}));
  EXPECT_TRUE(Marketplace(modules, nullptr).empty());
  // A modules folder that does not exist counts as having nothing installed and gives an empty
  // list.
  EXPECT_TRUE(Marketplace((dir / "nowhere").string(), verifier.get()).empty());
}

}  // namespace
}  // namespace vantrel::remote
