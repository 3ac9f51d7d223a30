/*
 * Runs Upgrade on real files below a temporary home folder, with path records built from a made-up
 * environment. Each test lays out former and current files with put, calls run, which also
 * compares the error text, and then looks at the result, the files and the marker. Some run it a
 * second time to see what a later start would do.
 */
#include "internal/kernel/migrate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace vantrel::kernel {
namespace {

namespace fs = std::filesystem;

// A temporary HOME with the two path records under it.
class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vt-migrate-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    // Variables other than HOME read as empty, so the settings of the machine running the tests do
    // not shift the paths.
    std::map<std::string, std::string, std::less<>> env = {{"HOME", home_}};
    auto lookup = [env](std::string_view k) {
      auto it = env.find(k);
      return it == env.end() ? std::string() : it->second;
    };
    former_ = *LegacyPathsFor(lookup);
    current_ = *PathsFor(lookup);
  }
  void TearDown() override { fs::remove_all(home_); }
  // Creates missing parent folders. The mode is set by a separate chmod so that the umask has no
  // say in it.
  static void put(const std::string& p, const std::string& text, unsigned mode = 0644) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
  }
  // Gives 0 for a missing file, which fails the comparisons with 0600 and 0700.
  static unsigned modeOf(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
  std::string marker() const { return fs::path(current_.StateFile).parent_path() / kUpgradedMarker; }
  // An empty wantErr expects success. The result is returned after a failure too, so that a test
  // can see how far the run got.
  Upgraded run(std::string_view wantErr = "") {
    Upgraded u;
    base::Error err = Upgrade(former_, current_, u);
    EXPECT_EQ(err.Text(), wantErr);
    return u;
  }
  std::string home_;
  Paths former_, current_;
};

TEST_F(MigrateTest, NothingFormer) {
  Upgraded u = run();
  EXPECT_EQ(u.ConfigFile, current_.ConfigFile);
  EXPECT_EQ(u.MoveTo, "");
  EXPECT_TRUE(u.Copied.empty());
  EXPECT_EQ(u.Note(), "");
  // With no former files there is nothing to mark as done.
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(MigrateTest, ConfigReadWhereItLies) {
  put(former_.ConfigFile, "effects: low\n");
  Upgraded u = run();
  EXPECT_EQ(u.ConfigFile, former_.ConfigFile);
  EXPECT_EQ(u.MoveTo, current_.ConfigFile);
  EXPECT_EQ(u.Note(), "Reading the Lornwick config at " + former_.ConfigFile + "; move it to " +
                          current_.ConfigFile + " when you are ready.");
  EXPECT_FALSE(fs::exists(current_.ConfigFile));  // never copied or moved
  EXPECT_FALSE(fs::exists(marker()));

  // The former file is still there, but a current one now takes precedence.
  put(current_.ConfigFile, "effects: full\n");
  Upgraded again = run();
  EXPECT_EQ(again.ConfigFile, current_.ConfigFile);
  EXPECT_EQ(again.MoveTo, "");
}

// Places exists on the former side alone and is copied; state exists on both sides and is skipped.
// The source's mode of 0644 shows that the copy's 0600 is not inherited.
TEST_F(MigrateTest, CopiesOnce) {
  put(former_.PlacesFile, "places: []\n", 0644);
  put(former_.StateFile, "tour_seen: true\n");
  put(current_.StateFile, "tour_seen: false\n");
  put(former_.ConfigFile, "");
  Upgraded u = run();
  EXPECT_EQ(u.Copied, std::vector<std::string>{current_.PlacesFile});
  EXPECT_EQ(modeOf(current_.PlacesFile), 0600u);
  std::ifstream in(current_.StateFile);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "tour_seen: false");  // the current one is left alone
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_EQ(modeOf(marker()), 0600u);
  EXPECT_EQ(u.Note(), "Reading the Lornwick config at " + former_.ConfigFile + "; move it to " +
                          current_.ConfigFile + " when you are ready. Copied bookmarks and state from Lornwick.");

  // With the marker present nothing is copied again.
  fs::remove(current_.PlacesFile);
  // Both the removed places file and this new log would qualify for copying, so an empty Copied
  // shows that the marker stops it.
  put(former_.ActionLog, "{}\n");
  Upgraded later = run();
  EXPECT_TRUE(later.Copied.empty());
  EXPECT_FALSE(fs::exists(current_.PlacesFile));
}

// Finding a former file is enough for the marker, even when its target exists and nothing is
// copied.
TEST_F(MigrateTest, OnlyExistingCurrentStillWritesMarker) {
  put(former_.StateFile, "tour_seen: true\n");
  put(current_.StateFile, "tour_seen: false\n");
  Upgraded u = run();
  EXPECT_TRUE(u.Copied.empty());
  EXPECT_EQ(u.Note(), "");
  EXPECT_TRUE(fs::exists(marker()));
}

// Upgrade goes through state, places, sources and then the request log. The failure at the third
// leaves the first two in place and the fourth untried.
TEST_F(MigrateTest, FailedCopyStopsWithoutMarker) {
  put(former_.StateFile, "tour_seen: true\n");
  put(former_.PlacesFile, "p\n");
  fs::create_directories(former_.SourcesFile);  // a folder in the way
  put(former_.RequestLog, "{}\n");
  Upgraded u = run("copying Lornwick's sources.yaml: " + former_.SourcesFile + " is not a regular file");
  EXPECT_EQ(u.Copied, (std::vector<std::string>{current_.StateFile, current_.PlacesFile}));
  EXPECT_EQ(modeOf(fs::path(current_.StateFile).parent_path()), 0700u);  // made by the copy
  EXPECT_FALSE(fs::exists(current_.SourcesFile));
  EXPECT_FALSE(fs::exists(current_.RequestLog));
  EXPECT_FALSE(fs::exists(marker()));
  // A failed run must not leave temporary files behind.
  for (const auto& e : fs::directory_iterator(fs::path(current_.StateFile).parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".upgrade-")) << e.path();
  }

  // The next start copies what is left and skips what is there.
  fs::remove(former_.SourcesFile);
  // State and places are already there and sources has no former file any more, so the request log
  // is the one copy left to make.
  Upgraded next = run();
  EXPECT_EQ(next.Copied, std::vector<std::string>{current_.RequestLog});
  EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(MigrateTest, FifosAndHugeLogsAreRefusedWithTheirName) {
  fs::create_directories(fs::path(former_.StateFile).parent_path());
  // Opening a FIFO for reading normally waits for a writer, so it is part of the check that the
  // run returns at all.
  ASSERT_EQ(::mkfifo(former_.StateFile.c_str(), 0600), 0);  // no writer: must not block
  run("copying Lornwick's state.yaml: " + former_.StateFile + " is not a regular file");
  fs::remove(former_.StateFile);
  {
    // The block closes the stream, so the whole file is on disk before Upgrade reads it.
    std::ofstream big(former_.ActionLog);
    // One byte over the limit: 16 << 20 is 16777216, so the file has 16777217.
    big << std::string(kMaxLogCopy + 1, '\n');
  }
  run("copying Lornwick's " + fs::path(former_.ActionLog).filename().string() + ": " + former_.ActionLog +
      " is over 16777216 bytes");
  EXPECT_FALSE(fs::exists(current_.ActionLog));
  EXPECT_EQ(fs::file_size(former_.ActionLog), kMaxLogCopy + 1);  // left as it was
}

// A plain file takes the name of the state folder. The error has to name that folder rather than
// come from a copy failing inside it.
TEST_F(MigrateTest, AStateFolderThatIsAFileIsSaid) {
  put(former_.StateFile, "tour_seen: true\n");
  std::string dir = fs::path(current_.StateFile).parent_path();
  put(dir, "not a folder\n");
  run(dir + " is not a folder");
}

TEST(Migrate, InstanceNameAndHost) {
  EXPECT_EQ(UpgradeInstanceName("lornwick"), "vantrel");
  EXPECT_EQ(UpgradeInstanceName("prom"), "prom");
  // The match is exact, so a capital letter makes it a different name, which is kept.
  EXPECT_EQ(UpgradeInstanceName("Lornwick"), "Lornwick");
  EXPECT_FALSE(exists("/nonexistent/vt/x"));
  EXPECT_TRUE(exists("/"));
}

}  // namespace
}  // namespace vantrel::kernel
