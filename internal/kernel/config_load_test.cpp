/*
 * Runs LoadConfig against real files in a temporary folder. The tests cover the first run, which
 * creates the default file, reading what is already there, and the exact text of errors from the
 * file system and the parser. Paths that are not regular files, or are too large, must be refused
 * with a message naming them.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/readfile.h"
#include "internal/kernel/config.h"

namespace vantrel::kernel {
namespace {

// Makes a fresh folder for one test and removes it with all its contents at the end, also when an
// ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/vt-config-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits, leaving only the permissions to compare.
  return st.st_mode & 07777;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LoadConfig, CreatesTheDefaultFileOnce) {
  TempDir tmp;
  // Neither a nor a/vantrel exists yet, so both folders have to be created.
  std::string path = tmp.path() + "/a/vantrel/config.yaml";
  auto first = LoadConfig(path);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->Created);
  EXPECT_EQ(first->Path, path);
  EXPECT_EQ(first->Text, DefaultConfigText());
  EXPECT_EQ(slurp(path), DefaultConfigText());
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(tmp.path() + "/a/vantrel"), 0700u);
  EXPECT_EQ(modeOf(tmp.path() + "/a"), 0700u);
  EXPECT_EQ(first->Config.IdentityRules(), model::DefaultIdentityRules());

  // The second load finds the file, so it reads the same text but reports nothing created.
  auto again = LoadConfig(path);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Created);
  EXPECT_EQ(again->Text, DefaultConfigText());
}

TEST(LoadConfig, ReadsWhatIsThere) {
  TempDir tmp;
  std::string path = tmp.path() + "/config.yaml";
  std::ofstream(path) << "";
  auto empty = LoadConfig(path);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Created);
  EXPECT_EQ(empty->Text, "");
  EXPECT_EQ(empty->Config.MemoryLimit, kDefaultMemoryLimit);

  // The temporary stream truncates the file and closes at the end of the statement, so the load
  // below sees the full text.
  std::ofstream(path) << "effects: low\nbogus: 1\n";
  auto bad = LoadConfig(path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            path + ": yaml: unmarshal errors:\n  line 2: field bogus not found in type kernel.Config");
  EXPECT_EQ(slurp(path), "effects: low\nbogus: 1\n");  // nothing written over it
}

TEST(LoadConfig, FileSystemErrorsComeAsTheyAre) {
  TempDir tmp;
  std::string file = tmp.path() + "/file";
  std::ofstream(file) << "x";
  // A file used as a folder is a different error from a missing path, so no default is written.
  auto blocked = LoadConfig(file + "/config.yaml");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Text(), "open " + file + "/config.yaml: not a directory");

  // Missing, and its folder cannot be made: the error of making it.
  std::filesystem::create_symlink(tmp.path() + "/nowhere", tmp.path() + "/dangling");
  // Opening through the dangling link reports a missing file, so LoadConfig tries to create the
  // folders; mkdir then fails because the link itself occupies the name.
  auto unmade = LoadConfig(tmp.path() + "/dangling/sub/config.yaml");
  ASSERT_FALSE(unmade);
  EXPECT_EQ(unmade.error().Text(), "mkdir " + tmp.path() + "/dangling: file exists");

  auto folder = LoadConfig(tmp.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), "read " + tmp.path() + ": is a directory");
  EXPECT_FALSE(base::IsNotExist(folder.error()));
}

TEST(LoadConfig, RefusesDevicesFifosAndHugeFilesBeforeReading) {
  TempDir tmp;
  std::string fifo = tmp.path() + "/fifo", big = tmp.path() + "/big.yaml", sock = tmp.path() + "/sock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int sfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sfd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
  // Binding creates the socket's entry in the file system; nothing needs to listen on it.
  ASSERT_EQ(::bind(sfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  {
    std::ofstream out(big);
    // The comment text alone fills the limit of 4194304 bytes; the two characters before it and
    // the newline push the file over.
    out << "# " << std::string(kMaxConfigFile, 'x') << "\n";
  }
  struct tc {
    std::string path, want;
  } cases[] = {
      {"/dev/zero", "/dev/zero is not a regular file"},  // would grow without end
      {fifo, fifo + " is not a regular file"},           // would block with no writer
      {sock, sock + " is not a regular file"},
      {big, big + " is over 4194304 bytes"},
  };
  for (const tc& c : cases) {
    auto got = LoadConfig(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  ::close(sfd);
}

}  // namespace
}  // namespace vantrel::kernel
