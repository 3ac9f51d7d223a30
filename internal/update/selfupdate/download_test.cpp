// Release files checked against the offer and the held index, packages
// against the release file's listing, saved downloads, and downloads from a
// real HTTPS index server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/update/selfupdate/internal.h"
#include "internal/update/selfupdate/testtree.h"

namespace vantrel::selfupdate {
namespace {

using namespace testing;

const std::string kFile = "vantrel-1.5.0-linux-x86_64.tar.gz";
// These 19 bytes stand for a package; the tests below shorten, lengthen or alter them against the
// listing made from them.
const std::string kData = "the package's bytes";

std::string release(std::string_view body) { return signedRelease(body); }

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error code keeps a missing folder from throwing, which then reads as an empty list.
  // Sorting is needed because the iterator promises no order.
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Starts from a release that is accepted and changes one thing in each case, so a refusal can only
// come from that change.
TEST(CheckRelease, Refusals) {
  auto pkg = packageOf("tarball", kFile, kData);
  Offer offer = offerOf("linux/amd64", pkg);
  std::string good = releaseBody("1.5.0", "2026-12-01", {{"linux/amd64", pkg}});
  auto listed = checkRelease(release(good), offer, trust());
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(*listed, pkg);

  // The signing key's id, as a withdrawal names it.
  auto rel = revocation::VerifyRelease(release(good), *trust().Verifier);
  ASSERT_TRUE(rel);
  revocation::Index withdrawn;
  // The id is read from a verified release, so the withdrawal names exactly the key that signed
  // the test's text.
  withdrawn.Revocations.push_back(revocation::Entry{.SigningKey = rel->SigningKey, .Reason = "other"});
  Trust noVerifier{nullptr, nullptr};
  Trust withdrawing{trust().Verifier, std::make_shared<const revocation::Index>(withdrawn)};

  auto other = pkg;
  // Changes one digit of the digest to another valid one, so the listing stays well formed and
  // differs only in value.
  other.SHA256[5] = other.SHA256[5] == 'a' ? 'b' : 'a';
  // Despite its name this holds the unpadded release. Its length is subtracted from 16,384 to get
  // the padding: a release of 900 bytes would need 15,484.
  const std::string size16384 = release(good);
  std::string body16384 = releaseBody("1.5.0", "2026-12-01", {{"linux/amd64", pkg}},
                                      16384 - size16384.size());
  struct Case {
    const char* name;
    std::string text;
    Offer offer;
    Trust trust;
    // Otherwise the start of the expected error, compared as a prefix; the case with another key
    // gives only the part that refused adds.
    std::string want;  // "" accepted
  };
  // The first two cases stand on either side of the size limit, one byte apart. The case for
  // another platform keeps the right file name and digest, and so shows that the platform alone
  // rules a listing out.
  const Case cases[] = {
      {"exactly 16,384 bytes", release(body16384), offer, trust(), ""},
      {"16,385 bytes", release(body16384 + "\n"), offer, trust(), "release refused: the release is too large"},
      {"no verifier", release(good), offer, noVerifier, "release refused: its signature doesn't verify"},
      {"withdrawn key", release(good), offer, withdrawing,
       "release refused: it was signed by a release key that was withdrawn"},
      {"another version",
       release(releaseBody("1.5.1", "2026-12-01",
                           {{"linux/amd64", packageOf("tarball", "vantrel-1.5.1-linux-x86_64.tar.gz", kData)}})),
       offer, trust(),
       "the release isn't the one the index offers"},
      {"built a day off", release(releaseBody("1.5.0", "2026-12-02", {{"linux/amd64", pkg}})), offer, trust(),
       "the release isn't the one the index offers"},
      {"another digest listed", release(releaseBody("1.5.0", "2026-12-01", {{"linux/amd64", other}})), offer, trust(),
       "the release isn't the one the index offers"},
      {"the offered file for another platform only", release(good), offerOf("linux/arm64", pkg), trust(),
       "the release isn't the one the index offers"},
      {"a signature of another key", revocation::testing::signRelease(signing::testing::Keys::Get().developer, good),
       offer, trust(), "release refused: "},
  };
  for (const Case& c : cases) {
    auto got = checkRelease(c.text, c.offer, c.trust);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Text().starts_with(c.want)) << c.name << ": " << got.error().Text();
  }
  // Proves that the padding came out right; otherwise the first case might pass with a release
  // well below the limit.
  ASSERT_EQ(release(body16384).size(), 16384u);
  // The cause must be found behind the wrapper and not only in the error's words.
  EXPECT_TRUE(base::Is(checkRelease(release(good), offer, withdrawing).error(), ErrWithdrawn));

  // A bundle offer has neither size nor digest: the release supplies them.
  auto bundle = packageOf("bundle", "vantrel-1.5.0-macos.zip", kData);
  // The offer comes from OfferFor with no packages in the index entry, as a bundle needs none.
  Offer mac = *OfferFor("bundle", revocation::App{"darwin/arm64", "1.5.0", kBuilt, {}});
  auto fromRelease = checkRelease(release(releaseBody("1.5.0", "2026-12-01", {{"darwin/arm64", bundle}})), mac, trust());
  ASSERT_TRUE(fromRelease) << fromRelease.error().Text();
  // The comparison covers size and digest, which only the release file could have supplied.
  EXPECT_EQ(*fromRelease, bundle);
}

// Goes from an empty folder to a complete pair and then spoils one file at a time. Saved has to
// refuse each state without touching the files.
TEST(Saved, ChecksBothFilesAndDeletesNothing) {
  TempDir t;
  auto pkg = packageOf("tarball", kFile, kData);
  Offer offer = offerOf("linux/amd64", pkg);
  std::string text = release(releaseBody("1.5.0", "2026-12-01", {{"linux/amd64", pkg}}));
  EXPECT_FALSE(Saved(t.path(), offer, trust())) << "nothing saved";
  put(t / kFile, kData, 0600);
  EXPECT_FALSE(Saved(t.path(), offer, trust())) << "no release file";
  put(t / "vantrel-1.5.0.release", text, 0600);
  auto files = Saved(t.path(), offer, trust());
  ASSERT_TRUE(files);
  EXPECT_EQ(files->Package, t / kFile);
  EXPECT_EQ(files->Listed, pkg);

  std::string digitOff = kData;
  digitOff[0] = 'T';
  // The first two differ in length by one byte either way, and the third has the right length, so
  // only its digest gives it away.
  for (std::string changed : {kData.substr(1), kData + "x", digitOff}) {
    put(t / kFile, changed, 0600);
    EXPECT_FALSE(Saved(t.path(), offer, trust())) << changed;
  }
  std::filesystem::remove(t / kFile);
  EXPECT_FALSE(Saved(t.path(), offer, trust())) << "no package";
  // Filled up to 16,385 bytes, one over the limit, so the file is refused for its length.
  put(t / "vantrel-1.5.0.release", text + std::string(16385 - text.size(), '#'), 0600);
  EXPECT_FALSE(Saved(t.path(), offer, trust())) << "release over its limit";
  // The test itself removed the package above, so the release file still being there shows that
  // the refusals deleted nothing.
  EXPECT_EQ(names(t.path()), std::vector<std::string>{"vantrel-1.5.0.release"});
}

TEST(Save, ReplacesAtomicallyOrLeavesNothing) {
  TempDir t;
  std::string path = t / "dl/sub/file";
  // Neither dl nor sub exists yet, so this also covers the creation of parent folders, whose mode
  // is checked below.
  ASSERT_FALSE(save(path, [](const revocation::Writer& w) { return w("first"); }));
  ASSERT_FALSE(save(path, [](const revocation::Writer& w) { return w("second"); }));
  EXPECT_EQ(read(path), "second");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((t / "dl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Some bytes reach the temporary file before the producer fails. The earlier content must
  // survive and no temporary file may stay in the folder.
  base::Error err = save(path, [](const revocation::Writer& w) {
    (void)w("partial");
    return base::New("producer failed");
  });
  EXPECT_EQ(err.Text(), "producer failed");
  EXPECT_EQ(read(path), "second");
  EXPECT_EQ(names(t / "dl/sub"), std::vector<std::string>{"file"});
}

// One folder and one server serve the whole suite, so a test that changes what is served has to
// put it back before the next download relies on it.
class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    index_ = new Index(dir_->path());
  }
  static void TearDownTestSuite() {
    // The server was given the folder's path, so it goes before the folder does.
    delete index_;
    delete dir_;
  }
  static TempDir* dir_;
  static Index* index_;
};
TempDir* DownloadTest::dir_ = nullptr;
Index* DownloadTest::index_ = nullptr;

// Begins with a download that works, then breaks the package, the release file, the target folder
// and the address in turn.
TEST_F(DownloadTest, SavesBothFilesOnlyWhenTheyCheckOut) {
  TempDir dl;
  std::string folder = dl / "downloads";
  auto pkg = packageOf("tarball", kFile, kData);
  Offer offer = offerOf("linux/amd64", pkg);
  std::string text = release(releaseBody("1.5.0", "2026-12-01", {{"linux/amd64", pkg}}));
  index_->serve("1.5.0", "vantrel-1.5.0.release", text);
  index_->serve("1.5.0", kFile, kData);

  auto files = Download(base::Background(), index_->fetch(), index_->url(), folder, offer, trust());
  ASSERT_TRUE(files) << files.error().Text();
  EXPECT_EQ(files->Listed, pkg);
  EXPECT_EQ(read(files->Package), kData);
  EXPECT_EQ(read(files->Release), text);
  EXPECT_EQ(names(folder), (std::vector<std::string>{kFile, "vantrel-1.5.0.release"}));
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(files->Package.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // What Download leaves behind must pass the separate check that reads it back from disk.
  EXPECT_TRUE(Saved(folder, offer, trust()));

  // The package served differs from the listing: nothing is left.
  std::string digitOff = kData;
  digitOff[1] = 'H';
  struct Case {
    const char* name;
    std::string served;
    std::string want;
  };
  // The first two arrive in full and fail the comparison with the listing. The third has 20 bytes
  // where 19 are listed, so it hits the fetch limit, and that error comes through without the
  // words "release refused".
  const Case cases[] = {
      {"one byte short", kData.substr(1), "the release isn't the one the index offers"},
      {"one digit off", digitOff, "the release isn't the one the index offers"},
      {"one byte long", kData + "!", "too large"},
  };
  for (const Case& c : cases) {
    TempDir other;
    index_->serve("1.5.0", kFile, c.served);
    // Each case gets a folder of its own, so a leftover can't come from the successful download
    // above.
    auto got = Download(base::Background(), index_->fetch(), index_->url(), other / "d", offer, trust());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
    EXPECT_EQ(names(other / "d"), std::vector<std::string>{}) << c.name;
  }
  // The right package is served again, as the blocked folder case below must get past the package
  // to reach the release file.
  index_->serve("1.5.0", kFile, kData);

  // A release file over its limit, as fetched.
  index_->serve("1.5.0", "vantrel-1.5.0.release", text + std::string(16385 - text.size(), '#'));
  auto big = Download(base::Background(), index_->fetch(), index_->url(), dl / "big", offer, trust());
  ASSERT_FALSE(big);
  // The same limit applies to fetched and saved release files, and Download turns the fetch error
  // into the wording that checkRelease uses for a text over the limit.
  EXPECT_EQ(big.error().Text(), "release refused: the release is too large");
  index_->serve("1.5.0", "vantrel-1.5.0.release", text);

  // A release file that cannot be saved takes the package saved before it.
  std::string blocked = dl / "blocked";
  // A folder stands where the release file should go, so the final rename fails after the package
  // was already saved.
  put(blocked + "/vantrel-1.5.0.release/keep", "x");
  auto failed = Download(base::Background(), index_->fetch(), index_->url(), blocked, offer, trust());
  ASSERT_FALSE(failed);
  // Only the blocking folder is left: the package was taken away again, and so was the temporary
  // file.
  EXPECT_EQ(names(blocked), std::vector<std::string>{"vantrel-1.5.0.release"});

  // Only https.
  auto plain = Download(base::Background(), index_->fetch(), "http://127.0.0.1/v1/index", dl / "p", offer, trust());
  ASSERT_FALSE(plain);
  // The address is refused before anything is fetched, so nothing needs to listen there.
  EXPECT_TRUE(base::Is(plain.error(), ErrNotHTTPS));
}

}  // namespace
}  // namespace vantrel::selfupdate
