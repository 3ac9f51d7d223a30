/*
 * Exercises the file writers and readers on real files in a scratch folder that the fixture makes
 * before each of its tests and deletes afterwards. Most tests write through the library, then
 * check bytes, mode bits and the folder's listing with the fixture's own helpers, so a forgotten
 * temporary file shows up. One test forks writers and kills them at random moments, judging the
 * survivor by a record that carries its own length and checksum. The rest cover the seeded hash,
 * the limits and refusals of the readers, and the removal of leftovers.
 */
#include "base/atomicfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/hash.h"
#include "base/readfile.h"

namespace vantrel::base {
namespace {

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/vt-atomic-XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl holds the real name only after this
    // call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // A folder that cannot be opened gives an empty set, the same as an empty folder.
  std::set<std::string> List(const std::string& d) {
    std::set<std::string> names;
    if (DIR* dp = opendir(d.c_str())) {
      while (dirent* e = readdir(dp)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.insert(n);
      }
      closedir(dp);
    }
    return names;
  }
  // A file that cannot be opened reads as empty here, so an expected empty text does not prove
  // that the file exists.
  static std::string Read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Returns 0 when stat fails, which none of the modes expected below equals.
  static unsigned Mode(const std::string& p) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(AtomicFile, WritesReplacesAndSetsTheMode) {
  std::string p = dir_ + "/state.yaml";
  ASSERT_TRUE(WriteFileAtomic(p, "one\n").ok());
  EXPECT_EQ(Read(p), "one\n");
  EXPECT_EQ(Mode(p), 0600u);

  // With this umask a plain create asking for 0644 would end up as 0400.
  mode_t old = umask(0277);  // the mode is exact whatever the umask
  Error err = WriteFileAtomic(p, "two", 0644);
  // The umask belongs to the whole process, so it is put back before an assertion can leave the
  // test.
  umask(old);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(Read(p), "two");
  EXPECT_EQ(Mode(p), 0644u);

  // Empty data still replaces the file, and the default mode takes it from 0644 back to 0600.
  ASSERT_TRUE(WriteFileAtomic(p, "").ok());
  EXPECT_EQ(Read(p), "");
  EXPECT_EQ(Mode(p), 0600u);
  EXPECT_EQ(List(dir_), std::set<std::string>{"state.yaml"});
}

TEST_F(AtomicFile, TheWrittenStampIsWhatThePathHoldsAfterwards) {
  std::string p = dir_ + "/places.yaml";
  EXPECT_FALSE(StampOf(p).has_value());
  FileStamp one, two;
  ASSERT_TRUE(WriteFileAtomic(p, "one\n", 0600, {}, &one).ok());
  EXPECT_EQ(StampOf(p), one);
  EXPECT_EQ(one.Size, 4);
  ASSERT_TRUE(WriteFileAtomic(p, "one\n", 0600, {}, &two).ok());
  EXPECT_EQ(StampOf(p), two);
  // The old file still exists while the new one is written, so the two cannot share an inode.
  EXPECT_NE(one.Ino, two.Ino);  // a new file each time, even with the same bytes
}

TEST_F(AtomicFile, FailuresNameThePathAndLeaveNoTemporaryFile) {
  // Renaming over a folder fails after the temporary file was written.
  std::string target = dir_ + "/taken";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  Error err = WriteFileAtomic(target, "data");
  ASSERT_TRUE(err);
  // rfind with position 0 matches only at the start; the random number after the prefix cannot be
  // known, so the text is checked in two pieces.
  EXPECT_EQ(err.Text().rfind("rename " + dir_ + "/.taken-", 0), 0u) << err.Text();
  EXPECT_NE(err.Text().find(" " + target + ": is a directory"), std::string::npos) << err.Text();
  EXPECT_EQ(List(dir_), std::set<std::string>{"taken"});

  // The missing folder fails the open with something other than "file exists", so no further names
  // are tried, and the given prefix shows in the error.
  err = WriteFileAtomic(dir_ + "/missing/x", "data", 0600, ".state-");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("open " + dir_ + "/missing/.state-", 0), 0u) << err.Text();
  EXPECT_NE(err.Text().find(": no such file or directory"), std::string::npos) << err.Text();
}

TEST_F(AtomicFile, NewFilesTakeTheExactModeAndNeverReplaceOne) {
  std::string p = dir_ + "/hosts.csv";
  mode_t old = umask(0277);
  Error err = WriteNewFile(p, "a,b\n", 0640);
  umask(old);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(Read(p), "a,b\n");
  EXPECT_EQ(Mode(p), 0640u);
  // An existing file is left as it was.
  err = WriteNewFile(p, "other");
  EXPECT_EQ(err.Text(), "open " + p + ": file exists");
  EXPECT_EQ(Read(p), "a,b\n");
  err = WriteNewFile(dir_ + "/missing/x", "data");
  EXPECT_EQ(err.Text(), "open " + dir_ + "/missing/x: no such file or directory");
  // Neither refused write left anything behind.
  EXPECT_EQ(List(dir_), std::set<std::string>{"hosts.csv"});
}

TEST_F(AtomicFile, MakePrivateDirs) {
  std::string deep = dir_ + "/a/b/c";
  // With no umask to take bits away, 0700 must come from the code itself.
  mode_t old = umask(0);
  Error err = MakePrivateDirs(deep + "/");
  umask(old);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(Mode(dir_ + "/a"), 0700u);
  EXPECT_EQ(Mode(deep), 0700u);
  EXPECT_TRUE(MakePrivateDirs(deep).ok());  // already there

  ASSERT_TRUE(WriteFileAtomic(dir_ + "/a/file", "x").ok());
  // mkdir on a/file fails because the name exists, and stat then shows that it is no folder; the
  // error names that element, not the sub below it.
  err = MakePrivateDirs(dir_ + "/a/file/sub");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "mkdir " + dir_ + "/a/file: not a directory");
}

// A record that says whether it is whole: length, payload, checksum.
std::string Record(uint64_t n) {
  std::mt19937_64 rng(n);
  // Lengths run from 0 to 299999, so a mixture of two records would usually show in the size as
  // well as in the checksum.
  size_t len = size_t(rng() % 300000);
  std::string payload(len, '\0');
  for (char& c : payload) c = char('a' + rng() % 26);
  return Sprintf("%016x", len) + payload + Sprintf("%016x", HashWithSeed(payload, 7));
}

// Takes apart what Record builds: 16 hex digits of length, the payload, 16 hex digits of checksum.
// A payload of 5 bytes makes 37 characters. The hash seed must be the same 7 in both.
bool Whole(const std::string& s) {
  // Shorter than the two fixed fields, an empty file included, cannot be a record.
  if (s.size() < 32) return false;
  size_t len = std::stoull(s.substr(0, 16), nullptr, 16);
  if (s.size() != 32 + len) return false;
  std::string payload = s.substr(16, len);
  return s.substr(16 + len) == Sprintf("%016x", HashWithSeed(payload, 7));
}

TEST_F(AtomicFile, KilledWriterNeverLeavesAPartialFile) {
  std::string p = dir_ + "/record";
  // A whole record is in place before the first writer starts, so a kill that comes before any
  // rename must still find one.
  ASSERT_TRUE(WriteFileAtomic(p, Record(0)).ok());
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 8; round++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(20);  // never outlive a lost parent
      for (uint64_t n = 1;; n++) {
        // Each round adds its own number below 100, so no record repeats between rounds. A failed
        // write leaves with status 3, which the parent tells from a kill; _exit skips the test
        // program's exit handlers in the child.
        if (WriteFileAtomic(p, Record(n * 100 + uint64_t(round)))) _exit(3);
      }
    }
    // From 2 to about 42 milliseconds, so that kills fall at different points of a rewrite.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 40000));
    kill(pid, SIGKILL);
    int status = 0;
    // Waiting makes sure that the writer is gone before the file is read.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer failed: " << status;
    std::string got = Read(p);
    ASSERT_TRUE(Whole(got)) << "round " << round << ": " << got.size() << " bytes";
  }
}

// The seed stays the same within the process, and Hash is HashWithSeed under that seed; the fixed
// value at the end pins the algorithm.
TEST(Hash, SeededAndStable) {
  EXPECT_NE(HashSeed(), 0u);
  EXPECT_EQ(HashSeed(), HashSeed());
  EXPECT_EQ(Hash("vantrel"), Hash("vantrel"));
  EXPECT_EQ(Hash("vantrel"), HashWithSeed("vantrel", HashSeed()));
  EXPECT_NE(Hash("vantrel"), Hash("vantrel!"));
  EXPECT_NE(HashWithSeed("x", 1), HashWithSeed("x", 2));
  // XXH3-64 of "" with seed 0.
  EXPECT_EQ(HashWithSeed("", 0), 0x2D06800538D394C2ULL);
}

}  // namespace
}  // namespace vantrel::base

namespace vantrel::base {
namespace {

TEST_F(AtomicFile, ReadFileWithAndWithoutALimit) {
  const std::string p = dir_ + "/f";
  // An Error is true when it holds a failure, so ASSERT_FALSE means success here, while a read
  // result is true on success.
  ASSERT_FALSE(WriteFileAtomic(p, "0123456789", 0600));
  // Limit 0 means no limit. A file over the limit gives one byte more than the limit, as in 01234
  // for 4, which lets a caller tell too long from just fitting.
  struct tc {
    size_t limit;
    std::string want;
  } cases[] = {{0, "0123456789"}, {20, "0123456789"}, {10, "0123456789"}, {4, "01234"}};
  for (const tc& c : cases) {
    auto got = ReadFile(p, c.limit);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.limit;
  }
  auto missing = ReadFile(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + dir_ + "/none: no such file or directory");
  // The test for a missing file must see through an error wrapped with %w.
  EXPECT_TRUE(IsNotExist(Errorf("config: %w", missing.error())));
  auto folder = ReadFile(dir_);
  ASSERT_FALSE(folder);
  // A folder can be opened and fails only at the read, so the message differs and it does not
  // count as missing.
  EXPECT_EQ(folder.error().Text(), "read " + dir_ + ": is a directory");
  EXPECT_FALSE(IsNotExist(folder.error()));
}

TEST_F(AtomicFile, ReadRegularFileRefusesWhatIsNotAPlainSmallFile) {
  const std::string small = dir_ + "/small", big = dir_ + "/big", fifo = dir_ + "/fifo";
  ASSERT_FALSE(WriteFileAtomic(small, "abc", 0600));
  ASSERT_FALSE(WriteFileAtomic(big, std::string(100, 'x'), 0600));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sock = dir_ + "/sock";
  int sfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sfd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
  // Binding creates the socket's name in the folder, which is all the test needs; nobody listens
  // on it.
  ASSERT_EQ(::bind(sfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  struct tc {
    std::string path;
    std::string wantErr;  // "" for success
  } cases[] = {
      {small, ""},
      {big, big + " is over 10 bytes"},
      {fifo, fifo + " is not a regular file"},  // a FIFO with no writer must not block
      {sock, sock + " is not a regular file"},
      {"/dev/zero", "/dev/zero is not a regular file"},
      {dir_, dir_ + " is not a regular file"},
  };
  for (const tc& c : cases) {
    auto got = ReadRegularFile(c.path, 10);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, "abc");
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().Text(), c.wantErr);
    }
  }
  auto missing = ReadRegularFile(dir_ + "/none", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));

  // Asked to, a folder reads as the system reads one; the rest stays refused.
  for (const tc& c : cases) {
    auto got = ReadRegularFile(c.path, 10, Folder::ReadError);
    // Only the folder's message changes with this option.
    std::string want = c.path == dir_ ? "read " + dir_ + ": is a directory" : c.wantErr;
    if (want.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().Text(), want);
    }
  }
  ::close(sfd);
}

TEST_F(AtomicFile, ARewriteRemovesWhatAKilledOneLeft) {
  const std::string p = dir_ + "/state.yaml";
  const std::string stale = dir_ + "/.state.yaml-12345", fresh = dir_ + "/.state.yaml-999";
  const std::string other = dir_ + "/.state.yaml-notes", mine = dir_ + "/.other-12345";
  // Each stream closes at the end of its statement, so no later write disturbs the times set
  // below.
  for (const std::string& f : {stale, fresh, other, mine}) std::ofstream(f) << "x";
  // Access time first, then modification time, both an hour back and well past the one-minute
  // limit.
  const timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  // fresh is left out and keeps its current time, so only its age saves it: its name does match.
  for (const std::string& f : {stale, other, mine}) ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), old, 0), 0);
  // This rewrite uses the prefix .state.yaml- and does the cleaning after its rename.
  ASSERT_FALSE(WriteFileAtomic(p, "a: 1\n", 0600));
  struct stat st {};
  EXPECT_NE(::stat(stale.c_str(), &st), 0) << "left by a killed rewrite";
  EXPECT_EQ(::stat(fresh.c_str(), &st), 0) << "a rewrite may be running now";
  EXPECT_EQ(::stat(other.c_str(), &st), 0) << "not a temporary name";
  EXPECT_EQ(::stat(mine.c_str(), &st), 0) << "another file's prefix";
}

}  // namespace
}  // namespace vantrel::base
