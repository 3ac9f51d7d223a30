// An update killed (SIGKILL) just before each link, rename, unlink and
// mkdir of its swap, for a tarball tree and an AppImage: the installed copy
// of 1.4.0 (launcher, vantrel-testroot, stand-in SDL3) runs under Xvfb, u
// downloads 1.5.0 from fakeindex over TLS and y installs it until the
// fault-injection point VANTREL_TEST_CRASH_AT kills it; the undo is
// --undo-update killed the same way. After each kill the installed copy
// starts windowed, with --dump-world 1s and with --version: it starts every
// time, recovers first (saying so once), runs one release whole, and a
// second start changes nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/testing/child.h"
#include "base/testing/xvfb.h"
#include "cmd/vantrel/updatetest.h"

namespace vantrel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using selfupdate::testing::put;
using selfupdate::testing::read;
using selfupdate::testing::snapshot;
using selfupdate::testing::there;

const std::string kMoved = "an unfinished update was moved back";

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The child ended and waits to be reaped.
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  size_t close = line.rfind(')');
  return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
}

// Files under folder that pid maps but that are no longer at their path.
std::string replacedMappings(pid_t pid, const std::string& folder) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line, out;
  while (std::getline(in, line))
    if (line.find(folder) != std::string::npos && line.ends_with(" (deleted)")) out += line + "\n";
  return out;
}

// Every entry under dir, hidden ones too.
std::map<std::string, std::string> everything(const std::string& dir) { return snapshot(dir, false); }

class Crash : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = base::Xvfb::Start(1280, 800);
    if (!x_) GTEST_SKIP() << "no Xvfb: " << x_.error().Text();
    if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
    ::umask(022);
    old_ = {read(LAUNCHER_BIN), read(VANTREL_BINARY_DIR "/cmd/vantrel/vantrel-testroot"), read(VANTREL_STANDIN)};
    // Bytes after an ELF file's last section change nothing it runs, and
    // tell the releases apart.
    const std::string mark = "\nrelease 1.5.0\n";
    new_ = {old_.launcher + mark, old_.program + mark, old_.sdl + mark};
    image_ = t_ / "apps/Vantrel.AppImage";
    tree(t_ / "appdir-1.4.0", old_);
    tree(t_ / "appdir-1.5.0", new_);
    offered_ = std::make_unique<testing::Offered>(t_.path(), new_, appImage("1.5.0"));
    home_ = t_ / "home";
    offered_->home(home_);
  }

  static void tree(const std::string& root, const testing::Release& r) {
    put(root + "/bin/vantrel", r.launcher, 0755);
    put(root + "/lib/vantrel/vantrel", r.program, 0755);
    put(root + "/lib/vantrel/libSDL3.so.0", r.sdl, 0644);
  }

  // A stand-in AppImage: it runs the launcher of its release's unpacked
  // tree as an AppImage's runtime does, with APPIMAGE and APPDIR set.
  std::string appImage(const std::string& version) const {
    std::string dir = t_ / ("appdir-" + version);
    return "#!/bin/sh\nexport APPDIR='" + dir + "' APPIMAGE='" + image_ + "'\nexec '" + dir +
           "/bin/vantrel' \"$@\"\n";
  }

  std::vector<std::string> argv(const std::vector<std::string>& extra, const std::vector<std::string>& args) const {
    return offered_->env(home_, (*x_)->Display(), extra, args);
  }

  // Starts entry windowed, presses u until the release is downloaded and y
  // until its install began, then waits for the install's end or the
  // process's. True when it was killed.
  bool installCut(const std::string& entry, int at, const std::function<bool()>& began,
                  const std::function<bool()>& done) {
    auto run = base::Child::Start(argv({"VANTREL_TEST_CRASH_AT=" + std::to_string(at)}, {entry}));
    EXPECT_TRUE(run) << run.error().Text();
    if (!run) return false;
    EXPECT_TRUE((*run)->WaitFor("first frame", 60s)) << (*run)->Log();
    const std::string xd = "DISPLAY=" + (*x_)->Display() + " xdotool ";
    EXPECT_EQ(std::system((xd + "search --sync --onlyvisible --name . windowfocus --sync >/dev/null").c_str()), 0);
    pid_t pid = (*run)->Pid();
    for (int round = 0; round < 60 && !began() && !ended(pid); round++) {
      EXPECT_EQ(std::system((xd + "key u").c_str()), 0);
      // y counts once the release has been shown for a while.
      for (int i = 0; i < 12 && !began() && !ended(pid); i++) {
        std::this_thread::sleep_for(250ms);
        EXPECT_EQ(std::system((xd + "key y").c_str()), 0);
      }
    }
    EXPECT_TRUE(began() || ended(pid)) << (*run)->Log() << offered_->index().Log();
    for (int i = 0; i < 1200 && !ended(pid) && !done(); i++) std::this_thread::sleep_for(50ms);
    if (ended(pid)) {
      EXPECT_EQ((*run)->Wait(10s), -1) << (*run)->Log();
      return true;
    }
    EXPECT_TRUE(done()) << (*run)->Log();
    ::kill(pid, SIGTERM);
    EXPECT_EQ((*run)->Wait(30s), 0) << (*run)->Log();
    return false;
  }

  // --undo-update of entry; true when it was killed.
  bool undoCut(const std::string& entry, int at) {
    auto run = base::Child::Start(argv({"VANTREL_TEST_CRASH_AT=" + std::to_string(at)}, {entry, "--undo-update"}));
    EXPECT_TRUE(run) << run.error().Text();
    if (!run) return false;
    int rc = (*run)->Wait(60s);
    if (rc == -1) return true;
    EXPECT_EQ(rc, 0) << (*run)->Log();
    return false;
  }

  // Starts entry windowed, with --dump-world 1s and with --version after a
  // kill; every start runs whole, the first one alone recovers, and only
  // when unfinished says so; watched holds the installation's files.
  void startsAgain(const std::string& entry, const std::string& watched, bool unfinished, const std::string& when) {
    auto run = base::Child::Start(argv({}, {entry}));
    ASSERT_TRUE(run) << run.error().Text();
    ASSERT_TRUE((*run)->WaitFor("first frame", 60s)) << when << "\n" << (*run)->Log();
    EXPECT_EQ(replacedMappings((*run)->Pid(), t_.path()), "") << when << ": runs a release whole";
    ::kill((*run)->Pid(), SIGTERM);
    EXPECT_EQ((*run)->Wait(30s), 0) << when << "\n" << (*run)->Log();
    std::string log = (*run)->Log();
    size_t line = log.find(kMoved);
    EXPECT_EQ(line != std::string::npos, unfinished) << when << "\n" << log;
    if (line != std::string::npos) {
      EXPECT_EQ(log.find(kMoved, line + 1), std::string::npos) << when << ": one line";
    }
    auto recovered = everything(watched);

    auto dump = base::Child::Start(argv({}, {entry, "--dump-world", "1s"}));
    ASSERT_TRUE(dump);
    EXPECT_EQ((*dump)->Wait(60s), 0) << when << "\n" << (*dump)->Log();
    EXPECT_EQ((*dump)->Log().find(kMoved), std::string::npos) << when;
    auto version = base::Child::Start(argv({}, {entry, "--version"}));
    ASSERT_TRUE(version);
    EXPECT_EQ((*version)->Wait(30s), 0) << when << "\n" << (*version)->Log();
    EXPECT_NE((*version)->Log().find(", built 2026-01-10"), std::string::npos) << (*version)->Log();
    EXPECT_EQ(everything(watched), recovered) << when << ": a second start changes nothing";
  }

  // The tree's files are those of one release (hidden work names aside),
  // and no work file is left.
  void oneRelease(const std::string& root, const testing::Release& r, bool news, const std::string& when) {
    std::map<std::string, std::string> want = {
        {"bin", "d 755"},
        {"bin/vantrel", "f 755 " + r.launcher},
        {"lib", "d 755"},
        {"lib/vantrel", "d 755"},
        {"lib/vantrel/vantrel", "f 755 " + r.program},
        {"lib/vantrel/libSDL3.so.0", "f 644 " + r.sdl}};
    if (news) {
      want["share"] = want["share/doc"] = want["share/doc/vantrel"] = "d 755";
      want["share/doc/vantrel/NEWS"] = "f 644 1.5.0";
    }
    auto got = snapshot(root);
    EXPECT_TRUE(got == want) << when << ": not one release";
    for (auto& e : fs::directory_iterator(root)) {
      std::string n = e.path().filename().string();
      EXPECT_TRUE(!n.starts_with('.') || n == ".previous") << when << ": left " << n;
    }
  }

  selfupdate::testing::TempDir t_;
  base::Result<std::unique_ptr<base::Xvfb>> x_ = base::Fail(base::New("not started"));
  testing::Release old_, new_;
  std::string image_, home_;
  std::unique_ptr<testing::Offered> offered_;
  int points_ = 0, started_ = 0;

  // Counts a point whose starts all held.
  void counted(bool failedBefore) {
    points_++;
    if (!failedBefore && !HasFailure()) started_++;
  }
};

TEST_F(Crash, EveryStepOfTheSwapOfATreeAndAnAppImage) {
  const std::string root = t_ / "root", downloads = home_ + "/.cache/vantrel/downloads/";

  // The tarball install, killed before its call k until one runs through.
  int installed = 0;
  for (int k = 1; k < 60; k++) {
    std::error_code ec;
    fs::remove_all(root, ec);
    tree(root, old_);
    bool failed = HasFailure();
    std::string when = base::Sprintf("tarball install killed before call %d", k);
    bool killed = installCut(
        root + "/bin/vantrel", k, [&] { return there(root + "/.previous"); },
        [&] {
          return there(root + "/.previous") && !there(root + "/.update") && !there(root + "/.new") &&
                 !there(downloads + offered_->tarballFile);
        });
    if (!killed) {
      oneRelease(root, new_, true, "tarball installed");
      installed = k - 1;
      break;
    }
    bool unfinished = there(root + "/.update");
    startsAgain(root + "/bin/vantrel", root, unfinished, when);
    oneRelease(root, old_, false, when);
    counted(failed);
    if (HasFailure()) return;
  }
  EXPECT_GE(installed, 10) << "links, renames and the commit of the install";

  // The tarball undo from the tree an install leaves.
  int undone = 0;
  for (int k = 1; k < 60; k++) {
    std::error_code ec;
    fs::remove_all(root, ec);
    tree(root + "/.previous", old_);
    tree(root, new_);
    put(root + "/share/doc/vantrel/NEWS", "1.5.0");
    bool failed = HasFailure();
    std::string when = base::Sprintf("tarball undo killed before call %d", k);
    if (!undoCut(root + "/bin/vantrel", k)) {
      oneRelease(root, old_, false, "tarball undone");
      EXPECT_FALSE(there(root + "/.previous"));
      undone = k - 1;
      break;
    }
    bool unfinished = there(root + "/.undo") || there(root + "/.undone");
    startsAgain(root + "/bin/vantrel", root, unfinished, when);
    oneRelease(root, new_, true, when);
    EXPECT_EQ(snapshot(root + "/.previous"), snapshot(t_ / "appdir-1.4.0")) << when << ": the kept release stays";
    counted(failed);
    if (HasFailure()) return;
  }
  EXPECT_GE(undone, 7) << "links, renames and the commit of the undo";

  // Headless starts recover first too, each in one log line.
  auto once = [](const std::string& log) {
    size_t at = log.find(kMoved);
    return at != std::string::npos && log.find(kMoved, at + 1) == std::string::npos;
  };
  {
    std::error_code ec;
    fs::remove_all(root, ec);
    tree(root + "/.previous", old_);
    tree(root, new_);
    ASSERT_TRUE(undoCut(root + "/bin/vantrel", 3));
    ASSERT_TRUE(there(root + "/.undo"));
    auto undo = base::Child::Start(argv({}, {root + "/bin/vantrel", "--undo-update"}));
    ASSERT_TRUE(undo);
    EXPECT_EQ((*undo)->Wait(60s), 0) << (*undo)->Log();
    EXPECT_TRUE(once((*undo)->Log())) << (*undo)->Log();
    oneRelease(root, old_, false, "undone after a cut-off undo");

    ASSERT_TRUE(installCut(
        root + "/bin/vantrel", 3, [&] { return there(root + "/.previous"); }, [] { return false; }));
    ASSERT_TRUE(there(root + "/.update"));
    auto dump = base::Child::Start(argv({}, {root + "/bin/vantrel", "--dump-world", "1s"}));
    ASSERT_TRUE(dump);
    EXPECT_EQ((*dump)->Wait(60s), 0) << (*dump)->Log();
    EXPECT_TRUE(once((*dump)->Log())) << (*dump)->Log();
    oneRelease(root, old_, false, "dumped after a cut-off install");
  }

  // The AppImage install: the new file copied beside it, then replaced.
  const std::string apps = t_ / "apps", oldImage = appImage("1.4.0"), newImage = appImage("1.5.0");
  int imaged = 0;
  for (int k = 1; k < 20; k++) {
    std::error_code ec;
    fs::remove_all(apps, ec);
    put(image_, oldImage, 0755);
    bool failed = HasFailure();
    std::string when = base::Sprintf("AppImage install killed before call %d", k);
    bool killed = installCut(
        image_, k, [&] { return there(image_ + ".new") || there(image_ + ".previous"); },
        [&] { return there(image_ + ".previous") && !there(image_ + ".new") && !there(downloads + offered_->appImageFile); });
    if (!killed) {
      EXPECT_EQ(read(image_), newImage);
      EXPECT_EQ(read(image_ + ".previous"), oldImage);
      imaged = k - 1;
      break;
    }
    bool unfinished = there(image_ + ".new") || sameFile(image_, image_ + ".previous");
    startsAgain(image_, apps, unfinished, when);
    EXPECT_EQ(read(image_), oldImage) << when;
    EXPECT_FALSE(there(image_ + ".previous")) << when << ": the running file is no kept release";
    EXPECT_FALSE(there(image_ + ".new")) << when;
    auto undo = base::Child::Start(argv({}, {image_, "--undo-update"}));
    ASSERT_TRUE(undo);
    EXPECT_EQ((*undo)->Wait(30s), 1) << when << ": nothing to undo\n" << (*undo)->Log();
    counted(failed);
    if (HasFailure()) return;
  }
  EXPECT_EQ(imaged, 3) << "the kept name cleared, linked, and the new file renamed over";

  // The AppImage undo.
  int imageUndone = 0;
  for (int k = 1; k < 20; k++) {
    std::error_code ec;
    fs::remove_all(apps, ec);
    put(image_, newImage, 0755);
    put(image_ + ".previous", oldImage, 0755);
    bool failed = HasFailure();
    std::string when = base::Sprintf("AppImage undo killed before call %d", k);
    if (!undoCut(image_, k)) {
      EXPECT_EQ(read(image_), oldImage);
      EXPECT_FALSE(there(image_ + ".previous"));
      EXPECT_FALSE(there(image_ + ".undone"));
      imageUndone = k - 1;
      break;
    }
    bool unfinished = there(image_ + ".undone");
    startsAgain(image_, apps, unfinished, when);
    std::string now = read(image_);
    EXPECT_TRUE(now == newImage || now == oldImage) << when;
    EXPECT_FALSE(there(image_ + ".undone")) << when;
    if (now == newImage) {
      EXPECT_EQ(read(image_ + ".previous"), oldImage) << when << ": the kept release stays";
    }
    counted(failed);
    if (HasFailure()) return;
  }
  EXPECT_EQ(imageUndone, 3);

  std::printf("crash points: %d, started after each: %d\n", points_, started_);
  EXPECT_EQ(points_, installed + undone + imaged + imageUndone);
  EXPECT_EQ(started_, points_);
}

}  // namespace
}  // namespace vantrel::app
