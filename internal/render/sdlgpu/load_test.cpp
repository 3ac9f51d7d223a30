/*
 * Checks how the SDL3 library is searched for, refused, opened and bound, using real files and the
 * system's own loader. The first tests work on plain values: a program path and a made-up
 * environment go in, an ordered candidate list comes out. The fixture then gives each test a fresh
 * folder in which to build broken or badly protected files, and the exact error texts are
 * compared. Load keeps its result for the life of the process, so it is exercised only in a forked
 * child. The last test needs a real SDL3 and skips itself without one.
 */
#include "internal/render/sdlgpu/load.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

namespace vantrel::sdlgpu {
namespace {

namespace fs = std::filesystem;

// The lambda holds its own copy of the map, so the returned function stays valid after the
// argument is gone.
Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The installation's root is found from the program's folder: /opt/x/bin/vantrel and
// /opt/x/lib/vantrel/vantrel both give /opt/x. Doubled slashes collapse, and a program directly
// under / gives /lib/vantrel.
TEST(SdlPaths, CandidatesInOrder) {
  struct Case {
    std::optional<std::string> exe;
    std::optional<std::string> env;
    std::vector<std::string> want;
  } cases[] = {
      {"/opt/x/lib/vantrel/vantrel", "", {"/opt/x/lib/vantrel/libSDL3.so.0", "libSDL3.so.0"}},
      {"/opt/x/bin/vantrel", "/s/l.so", {"/s/l.so", "/opt/x/lib/vantrel/libSDL3.so.0", "libSDL3.so.0"}},
      {"/home/u/vantrel/vantrel", std::nullopt, {"/home/u/lib/vantrel/libSDL3.so.0", "libSDL3.so.0"}},
      {std::nullopt, "/s/l.so", {"/s/l.so", "libSDL3.so.0"}},
      {"/opt/x//lib/vantrel//vantrel", std::nullopt, {"/opt/x/lib/vantrel/libSDL3.so.0", "libSDL3.so.0"}},
      {"/vantrel", std::nullopt, {"/lib/vantrel/libSDL3.so.0", "libSDL3.so.0"}},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    // An unset variable stays out of the map, so that envOf answers nullopt for it.
    if (c.env) vars[EnvLibrary] = *c.env;
    std::optional<std::string_view> exe;
    if (c.exe) exe = *c.exe;
    EXPECT_EQ(sdlPaths(exe, envOf(vars)), c.want) << c.exe.value_or("unknown");
  }
  auto marked = candidates("/opt/x/bin/vantrel", envOf({{EnvLibrary, "/s/l.so"}}));
  ASSERT_EQ(marked.size(), 3u);
  EXPECT_FALSE(marked[0].installed);  // the person's choice
  EXPECT_TRUE(marked[1].installed);
  EXPECT_FALSE(marked[2].installed);
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/sdlgpu-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Restores the owner's rights first so the folder can be emptied; the error_code overloads
    // keep a failed cleanup from throwing.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::string file(const std::string& rel, mode_t folderMode = 0755) {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    // chmod sets the exact mode whatever the umask, but only on the file's immediate folder. The
    // 13 bytes written next are fewer than an ELF header, hence the loader's "file too short".
    chmod(p.parent_path().c_str(), folderMode);
    std::ofstream(p) << "not a library";
    return p.string();
  }
  std::string dir_;
};

TEST_F(TempDir, NoCandidateOpensGivesOneLoaderMessageEach) {
  General g;
  auto missing = dir_ + "/missing.so";
  auto junk = file("junk.so");
  auto r = loadFrom({{missing, false}, {junk, true}}, g);
  ASSERT_FALSE(r.has_value());
  std::string want = "load SDL3 (run scripts/doctor.sh): " + missing +
                     ": cannot open shared object file: No such file or directory\n" + junk +
                     ": file too short";
  // Only the start is compared, since the error text may go on after the last expected message.
  EXPECT_EQ(r.error().Text().substr(0, want.size()), want) << r.error().Text();
  // One newline for two candidates: it separates the messages and does not end the last one.
  EXPECT_EQ(std::count(r.error().Text().begin(), r.error().Text().end(), '\n'), 1);
}

TEST_F(TempDir, UnsafeInstallationCopiesAndNonFilesAreRefusedBeforeOpening) {
  auto groupFolder = file("g/lib/vantrel/libSDL3.so.0", 0775);
  EXPECT_EQ(refuseCandidate({groupFolder, true}),
            groupFolder + ": refused: its folder " + dir_ + "/g/lib/vantrel is writable by group or others");
  // The same file named through the variable is the person's choice.
  EXPECT_EQ(refuseCandidate({groupFolder, false}), "");

  auto worldFile = file("w/lib/vantrel/libSDL3.so.0");
  chmod(worldFile.c_str(), 0666);
  EXPECT_EQ(refuseCandidate({worldFile, true}),
            worldFile + ": refused: the library is writable by group or others");

  // Opening a FIFO for reading waits for a writer, so a loader that got this far would hang the
  // test.
  auto fifo = dir_ + "/fifo.so";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(refuseCandidate({fifo, false}), fifo + ": not a regular file");
  General g;
  auto r = loadFrom({{fifo, false}, {dir_, false}}, g);  // returns at once: nothing is opened
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "load SDL3 (run scripts/doctor.sh): " + fifo + ": not a regular file\n" + dir_ +
                                  ": not a regular file");

  EXPECT_EQ(refuseCandidate({dir_ + "/absent", true}), "");  // the loader words a missing file
  EXPECT_EQ(refuseCandidate({"libSDL3.so.0", false}), "");
}

// Load runs once per process: a child process fails to load, a loadable file
// appears at the first candidate, and the next Load gives the same error
// without trying it.
TEST_F(TempDir, AFailedLoadIsNotRetried) {
  // The child below needs every candidate to fail, the bare name included.
  if (void* h = dlopen(LibraryName, RTLD_NOW | RTLD_LOCAL)) {
    dlclose(h);
    GTEST_SKIP() << "an SDL3 is on the loader's path; the bare candidate would load";
  }
  std::string first = dir_ + "/first.so";
  // The kept error and the changed environment stay in the child, so tests in this process are not
  // affected. Each check has its own exit code, and _exit skips the parent's inherited exit
  // handlers.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv(EnvLibrary, first.c_str(), 1);
    auto a = Load();
    if (a.has_value()) _exit(2);
    // Any loadable library: had it been tried, the message would change.
    fs::copy_file("/lib/x86_64-linux-gnu/libz.so.1", first);
    auto b = Load();
    if (b.has_value()) _exit(3);
    if (b.error().Text() != a.error().Text()) _exit(4);
    if (a.error().Text().find(first + ": cannot open shared object file") == std::string::npos) _exit(5);
    // Hot builds on Load, so it must hand on the same kept error.
    auto hot = Hot();
    if (hot.has_value() || hot.error().Text() != a.error().Text()) _exit(6);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

// The product path: a real SDL3 on the loader's path binds both tables.
TEST(RealSDL3, BindsBothTables) {
  General g;
  auto path = loadFrom({{LibraryName, false}}, g);
  if (!path) GTEST_SKIP() << "no SDL3 found (run scripts/doctor.sh): " << path.error().Text();
  // RTLD_NOLOAD gives a handle only for a library already in the process, which shows that
  // loadFrom left it open.
  void* h = dlopen(path->c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  if (dlsym(h, "vantrel_standin_hook") != nullptr) GTEST_SKIP() << "only the stand-in was found; it does not count";
  auto hot = bindHot(*path);
  ASSERT_TRUE(hot.has_value()) << hot.error().Text();
  EXPECT_NE(hot->getError, nullptr);
  // The general and hot tables come from separate opens, yet must end up with the same function.
  EXPECT_EQ(reinterpret_cast<void*>(hot->pollEvent), reinterpret_cast<void*>(g.SDL_PollEvent));
  EXPECT_NE(g.SDL_CreateGPUDevice, nullptr);
}

}  // namespace
}  // namespace vantrel::sdlgpu
