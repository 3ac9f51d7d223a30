/*
 * Exercises the state files on a real file system, each test in a temporary folder of its own.
 * Most tests put a text in place and check what the loader makes of it, or save, load again and
 * compare, looking at the raw bytes where the exact text matters. Limits are tried on both sides
 * of the boundary. The last test kills a writing process at varying moments and checks that the
 * file still loads as one of the two documents written.
 */
#include "internal/kernel/state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vantrel::kernel {
namespace {

namespace fs = std::filesystem;

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/vt-state-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Makes the parent folders too, so a name may hold a path, and returns the full path for use in
  // a loader call.
  std::string put(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Reads the raw text, for checks that parsing would hide, such as a key that must not be
  // written.
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(StateTest, LenientReads) {
  EXPECT_EQ(*LoadState(dir_ + "/none.yaml"), State{});
  EXPECT_TRUE(LoadState(put("s1", "tour_seen: true\nother: [1, 2]\n"))->TourSeen);
  // An empty file counts as a null document, just like a missing one.
  EXPECT_FALSE(LoadState(put("s2", ""))->TourSeen);
  EXPECT_EQ(LoadState(put("s3", "tour_seen: [x]")).error().Text(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into bool");
  EXPECT_TRUE(LoadState(put("s4", "tour_seen: [")).error().Text().starts_with("yaml: line"));
  // The path exists but is a folder, so this is an error and not the default that a missing file
  // gives.
  EXPECT_TRUE(LoadState(dir_).error().Text().ends_with("is not a regular file"));

  EXPECT_TRUE(LoadSources(dir_ + "/none")->empty());
  // Loading keeps the order of the file; only saving sorts.
  EXPECT_EQ(*LoadSources(put("src", "turned_off: [b, a]\nx: 1")), (std::vector<std::string>{"b", "a"}));

  // 20 windows: the first 16; sides clamped; follows outside the list or at
  // itself cleared.
  std::string many = "windows:\n";
  for (int i = 0; i < 20; i++) many += "  - {lens: grid, width: 800, height: 600, extra: 1}\n";
  EXPECT_EQ(LoadWindows(put("w1", many))->size(), 16u);
  auto two = LoadWindows(put("w2",
                             "windows:\n"
                             "  - {lens: topology, width: 100, height: 20000, follows: 3}\n"
                             "  - {lens: grid, width: 1280, height: 800, follows: 2}\n"));
  ASSERT_TRUE(two) << two.error().Text();
  // The first window follows place 3 of 2 and the second follows itself, so both become 0. The
  // sides 100 and 20000 are moved to the nearest limit, 320 and 16384.
  EXPECT_EQ(*two, (std::vector<WindowState>{{"topology", 320, 16384, 0}, {"grid", 1280, 800, 0}}));
  auto follows = LoadWindows(put("w3", "windows:\n  - {lens: a, width: 500, height: 500}\n  - {lens: b, width: 500, height: 500, follows: 1}\n"));
  EXPECT_EQ((*follows)[1].Follows, 1);
  EXPECT_TRUE(LoadWindows(dir_ + "/none")->empty());
  EXPECT_FALSE(LoadWindows(put("w4", "windows: {a: 1}")));
}

TEST_F(StateTest, Noticed) {
  EXPECT_TRUE(LoadNoticed(dir_ + "/none")->empty());
  EXPECT_TRUE(LoadNoticed(put("u0", ""))->empty());
  EXPECT_TRUE(LoadNoticed(put("u1", "# only comments\n"))->empty());
  EXPECT_EQ(*LoadNoticed(put("u2", "noticed: [0.9.0, 0.10.0]")), (std::vector<std::string>{"0.9.0", "0.10.0"}));
  EXPECT_EQ(LoadNoticed(put("u3", "noticed: []\nshown: 1")).error().Text(),
            "yaml: unmarshal errors:\n  line 2: field shown not found in type kernel.noticedState");
  // The text around the run of letters takes 11 bytes, so the total is 16385, one over the limit.
  std::string big = "noticed: [" + std::string(16385 - 11, 'a') + "]";
  ASSERT_EQ(big.size(), 16385u);
  std::string u4 = put("u4", big);
  EXPECT_EQ(LoadNoticed(u4).error().Text(), u4 + " is over 16384 bytes");
  EXPECT_EQ(LoadNoticed(put("u5", "noticed: [" + std::string(65, '1') + "]")).error().Text(),
            "a version over 64 characters");
  // The length limit is inclusive: 64 characters still load.
  EXPECT_TRUE(LoadNoticed(put("u6", "noticed: [" + std::string(64, '1') + "]")));

  // 40 versions oldest first, one repeated late: the last 32 distinct, sorted as text.
  std::vector<std::string> versions;
  for (int i = 0; i < 40; i++) versions.push_back("0." + std::to_string(i) + ".0");
  // The repeat makes 0.10.0 the newest entry without adding a distinct one. There are still 40
  // distinct versions, so 0.39.0 down to 0.8.0 make up the 32 kept.
  versions.push_back("0.10.0");
  std::string path = dir_ + "/updates.yaml";
  ASSERT_FALSE(SaveNoticed(path, versions));
  auto kept = LoadNoticed(path);
  ASSERT_TRUE(kept) << kept.error().Text();
  ASSERT_EQ(kept->size(), 32u);
  EXPECT_TRUE(std::is_sorted(kept->begin(), kept->end()));
  EXPECT_EQ(kept->front(), "0.10.0");  // before 0.9.0
  EXPECT_EQ(std::count(kept->begin(), kept->end(), "0.8.0"), 1);  // 0.8 is the 32nd newest distinct one
  EXPECT_EQ(std::count(kept->begin(), kept->end(), "0.7.0"), 0);
  ASSERT_FALSE(SaveNoticed(path, {}));
  EXPECT_TRUE(LoadNoticed(path)->empty());
}

TEST_F(StateTest, WritesRoundTripPrivately) {
  // Neither new nor state exists yet, so the save has to make both folders.
  std::string path = dir_ + "/new/state/state.yaml";
  ASSERT_FALSE(SaveState(path, State{true}));
  EXPECT_TRUE(LoadState(path)->TourSeen);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/new/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string src = dir_ + "/sources.yaml";
  ASSERT_FALSE(SaveSources(src, {"b", "a", "b"}));
  EXPECT_EQ(*LoadSources(src), (std::vector<std::string>{"a", "b"}));
  ASSERT_FALSE(SaveSources(src, {}));
  // With no names the key itself is left out, so the document is an empty mapping.
  EXPECT_EQ(slurp(src), "{}\n");

  std::string win = dir_ + "/windows.yaml";
  // The last window is smaller than the least side allowed, to show on which side of the round
  // trip the clamping happens.
  std::vector<WindowState> ws = {{"grid", 1280, 800, 0}, {"topology", 640, 480, 1}, {"geo", 100, 100, 0}};
  ASSERT_FALSE(SaveWindows(win, ws));
  EXPECT_EQ(slurp(win).find("follows: 0"), std::string::npos);
  auto back = LoadWindows(win);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[1], ws[1]);
  EXPECT_EQ((*back)[2].Width, 320);  // clamped on reading, not writing
  ASSERT_FALSE(SaveWindows(win, {}));
  EXPECT_TRUE(LoadWindows(win)->empty());

  // The keys it does not know survive a save.
  std::string kept = put("kept/state.yaml", "tour_seen: false\nlast_theme: light\nrecent: [a, b]\n");
  ASSERT_FALSE(SaveState(kept, State{true}));
  EXPECT_TRUE(LoadState(kept)->TourSeen);
  // Looked up in the raw text, so the other keys must keep their values and the list its bracketed
  // style.
  EXPECT_NE(slurp(kept).find("last_theme: light"), std::string::npos) << slurp(kept);
  EXPECT_NE(slurp(kept).find("recent: [a, b]"), std::string::npos) << slurp(kept);
  // The put above made this file with ordinary permissions; the save replaces it with a new file
  // of mode 0600.
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A folder in the way fails and leaves no temporary file.
  fs::create_directories(dir_ + "/blocked/state.yaml");
  // A file cannot be renamed over a folder, so the save fails at its last step, when the temporary
  // file would already exist.
  EXPECT_TRUE(SaveState(dir_ + "/blocked/state.yaml", State{true}));
  for (const auto& e : fs::directory_iterator(dir_ + "/blocked")) EXPECT_EQ(e.path().filename(), "state.yaml");
}

TEST_F(StateTest, InstalledBy) {
  std::string root = dir_ + "/usr";
  fs::create_directories(root + "/lib/vantrel");
  // The program file itself is never created, as only its path is used.
  std::string exe = root + "/lib/vantrel/vantrel";
  EXPECT_EQ(InstalledBy(exe), "");
  put("usr/share/vantrel/installed-by", "  deb  \n");
  EXPECT_EQ(InstalledBy(exe), "deb");
  // This is the second place tried for the program. At 43 bytes it is one over the read limit, so
  // the search goes on to the third.
  put("usr/lib/share/vantrel/installed-by", std::string(43, 'x'));  // too long: skipped
  EXPECT_EQ(InstalledBy(exe), "deb");
  // The first place tried. The tab inside the name is a control byte, so the name comes out empty,
  // and the search does not go on to deb.
  put("usr/lib/vantrel/installed-by", "two\twords");  // readable: decides, empty
  EXPECT_EQ(InstalledBy(exe), "");
  // The third candidate only under lib/vantrel.
  fs::create_directories(dir_ + "/opt/bin");
  // Two folders up from opt/bin, where the third place would be; it must not be looked at for a
  // program outside lib/vantrel.
  put("share/vantrel/installed-by", "rpm");
  EXPECT_EQ(InstalledBy(dir_ + "/opt/bin/vantrel"), "");

  EXPECT_EQ(installerName(" flatpak "), "flatpak");
  EXPECT_EQ(installerName(std::string(40, 'a')), std::string(40, 'a'));
  EXPECT_EQ(installerName(std::string(41, 'a')), "");
  // Byte 127 is refused separately, since it lies above the range below 32.
  EXPECT_EQ(installerName("a\x7f"), "");
}

// A writer killed at any moment leaves the old file or the new one.
TEST_F(StateTest, KilledWriterNeverLeavesAPartialFile) {
  std::string path = dir_ + "/windows.yaml";
  // The two documents differ in every value and in length, so a cut or mixed file would equal
  // neither. Their sides and count are within the limits, so loading changes nothing and the
  // comparison can be exact.
  std::vector<WindowState> a(16, WindowState{std::string(200, 'a'), 800, 600, 0});
  std::vector<WindowState> b(16, WindowState{std::string(300, 'b'), 1024, 768, 0});
  ASSERT_FALSE(SaveWindows(path, a));
  for (int round = 0; round < 12; round++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child has no way out of this loop but the kill, so it never runs the rest of the test.
      // The delay before the kill grows from 500 to 8200 microseconds over the 12 rounds, to hit
      // different points of a save.
      for (int i = 0;; i++) (void)SaveWindows(path, i % 2 ? a : b);
    }
    ::usleep(500 + 700 * round);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Read only after waitpid has returned, when no writer is left that could still change the
    // file.
    auto got = LoadWindows(path);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(*got == a || *got == b) << "round " << round;
  }
}

}  // namespace
}  // namespace vantrel::kernel
