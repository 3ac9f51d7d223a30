// An installed tree of the launcher, vantrel-testroot as release 1.4.0 and
// the stand-in, run under Xvfb against fakeindex offering 1.5.0 as a
// tarball: u downloads and checks it, y installs it; then --undo-update from
// the tree brings 1.4.0 back, and a second one finds nothing to undo.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/testing/child.h"
#include "base/testing/xvfb.h"
#include "internal/signing/revocation/testindex.h"
#include "internal/signing/testkeys.h"
#include "internal/update/selfupdate/testtree.h"

namespace vantrel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using selfupdate::testing::Entry;
using selfupdate::testing::put;
using selfupdate::testing::read;
using selfupdate::testing::there;

// The launcher is started after all the rest is in place, because its configuration needs the URL
// that fakeindex prints and its environment names the roots and certificate files. Both releases
// hold the same program bytes, so the NEWS file, which 1.5.0 alone has, is what tells one tree
// from the other in the checks.
TEST(UpdateLive, UThenYInstallsTheReleaseAndUndoBringsTheOldOneBack) {
  auto x = base::Xvfb::Start(1280, 800);
  if (!x) GTEST_SKIP() << "no Xvfb: " << x.error().Text();
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  ::umask(022);
  selfupdate::testing::TempDir t;
  const std::string root = t / "root", home = t / "home";
  const std::string launcher = read(LAUNCHER_BIN), program = read(VANTREL_BINARY_DIR "/cmd/vantrel/vantrel-testroot"),
                    sdl = read(VANTREL_STANDIN);
  put(root + "/bin/vantrel", launcher, 0755);
  put(root + "/lib/vantrel/vantrel", program, 0755);
  put(root + "/lib/vantrel/libSDL3.so.0", sdl, 0644);

  // Release 1.5.0: the same programs and a file of its own, signed.
  const std::string top = "vantrel-1.5.0-linux-x86_64", file = top + ".tar.gz";
  selfupdate::testing::archiveOf("tar", t / file,
                                 {{.name = top, .type = "dir", .mode = 0755},
                                  {.name = top + "/bin/vantrel", .data = launcher, .mode = 0755},
                                  {.name = top + "/lib/vantrel/vantrel", .data = program, .mode = 0755},
                                  {.name = top + "/lib/vantrel/libSDL3.so.0", .data = sdl, .mode = 0644},
                                  {.name = top + "/share/doc/vantrel/NEWS", .data = "1.5.0", .mode = 0644}});
  const std::string tarball = read(t / file);
  // pkg goes into both the signed release and the index entry below, so the two agree on the file,
  // size and hash of the tarball just read back.
  auto pkg = selfupdate::testing::packageOf("tarball", file, tarball);
  put(t / ("srv/v1/app/1.5.0/" + file), tarball);
  put(t / "srv/v1/app/1.5.0/vantrel-1.5.0.release",
      selfupdate::testing::signedRelease(
          selfupdate::testing::releaseBody("1.5.0", "2026-02-01", {{"linux/amd64", pkg}})));
  std::string body = revocation::testing::body(3);
  body = revocation::testing::replace(
      body, "  app: []\n",
      base::Sprintf("  app:\n    - platform: linux/amd64\n      version: 1.5.0\n      built: 2026-02-01\n"
                    "      packages:\n        - kind: tarball\n          file: %s\n          size: %d\n"
                    "          sha256: %s\n",
                    file, pkg.Size, pkg.SHA256));
  put(t / "srv/v1/index", revocation::testing::sign(signing::testing::Keys::Get().revocation, body));
  const auto& keys = signing::testing::Keys::Get();
  put(t / "roots", signing::EncodeStd(signing::testing::pubOf(keys.root)) + "\n");

  auto index = base::Child::Start({FAKEINDEX, "--root", t / "srv", "--ca-out", t / "ca.pem"});
  ASSERT_TRUE(index) << index.error().Text();
  // The text after "ready " is used as the base URL, so the configuration can't be written before
  // this wait returns.
  auto base = (*index)->WaitFor("ready ", 30s);
  ASSERT_TRUE(base) << (*index)->Log();
  put(home + "/.config/vantrel/config.yaml", "revocations:\n  url: " + *base + "/v1/index\n");

  // With the XDG variables unset, the program falls back to directories under HOME, which is where
  // the test looks for the cache and state files. The version comes from VANTREL_TEST_RELEASE, as
  // the binary is the same for both releases.
  auto env = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "XDG_CONFIG_HOME", "-u", "XDG_STATE_HOME", "-u",
                                     "XDG_CACHE_HOME", "-u", "XDG_DATA_HOME", "-u", "XDG_RUNTIME_DIR", "-u",
                                     "VANTREL_SDL3", "HOME=" + home, base::NoSessionBus(home), "DISPLAY=" + (*x)->Display(),
                                     "VANTREL_TEST_RELEASE=1.4.0 2026-01-10", "VANTREL_TEST_ROOTS=" + (t / "roots"),
                                     "SSL_CERT_FILE=" + (t / "ca.pem"), "VANTREL_TEST_FIRST_CHECK=1s"};
    // The command goes last: env takes the first word that is neither an option nor NAME=value as
    // the program to run.
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  auto run = base::Child::Start(env({root + "/bin/vantrel"}));
  ASSERT_TRUE(run) << run.error().Text();
  ASSERT_TRUE((*run)->WaitFor("first frame", 60s)) << (*run)->Log();
  ASSERT_TRUE((*index)->WaitFor("GET /v1/index 200", 60s)) << (*index)->Log() << (*run)->Log();
  const std::string xd = "DISPLAY=" + (*x)->Display() + " xdotool ";
  // --sync makes xdotool wait until a visible window exists and then until it has the focus. The
  // later key calls name no window, so they go to the focused one.
  ASSERT_EQ(std::system((xd + "search --sync --onlyvisible --name . windowfocus --sync").c_str()), 0);
  // The check's result is taken on a later tick: u until the download starts.
  bool fetched = false;
  // Each round presses u and waits up to a second for the tarball's request, so the loop gives up
  // after about a minute. Once the request is seen, no more u is sent.
  for (int i = 0; i < 60 && !fetched; i++) {
    ASSERT_EQ(std::system((xd + "key u").c_str()), 0);
    fetched = (*index)->WaitFor("GET /v1/app/1.5.0/" + file + " 200", 1s).has_value();
  }
  ASSERT_TRUE(fetched) << (*index)->Log() << (*run)->Log();
  // y counts once the release has been shown for a while; until then it is
  // taken and does nothing.
  const std::string downloaded = home + "/.cache/vantrel/downloads/" + file;
  // The appearance of .previous ends the y presses, but the checks wait for the whole end state:
  // the working directories and the download gone, and NEWS in place.
  auto done = [&] {
    return there(root + "/.previous") && !there(root + "/.update") && !there(root + "/.new") && !there(downloaded) &&
           there(root + "/share/doc/vantrel/NEWS");
  };
  for (int i = 0; i < 240 && !there(root + "/.previous"); i++) {
    ASSERT_EQ(std::system((xd + "key y").c_str()), 0);
    std::this_thread::sleep_for(250ms);
  }
  // 600 rounds of 50ms give the install up to 30 seconds more after the last y.
  for (int i = 0; i < 600 && !done(); i++) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(done()) << (*run)->Log();
  EXPECT_EQ(read(root + "/share/doc/vantrel/NEWS"), "1.5.0");
  EXPECT_EQ(read(root + "/.previous/lib/vantrel/vantrel"), program);
  // The 1.4.0 tree had no share directory, so its absence shows that .previous holds the old
  // release; the program bytes would match either one.
  EXPECT_FALSE(there(root + "/.previous/share"));
  EXPECT_FALSE(there(root + "/.new"));
  EXPECT_FALSE(there(root + "/.update"));
  EXPECT_FALSE(there(home + "/.cache/vantrel/downloads/" + file));
  // done() does not look at the release document, so its removal is checked here and not waited
  // for.
  EXPECT_FALSE(there(home + "/.cache/vantrel/downloads/vantrel-1.5.0.release"));
  EXPECT_NE(read(home + "/.local/state/vantrel/updates.yaml").find("1.5.0"), std::string::npos);
  ::kill((*run)->Pid(), SIGTERM);
  // Exit code 0 means SIGTERM led to an orderly exit, and waiting for it keeps the undo from
  // running beside the launcher.
  EXPECT_EQ((*run)->Wait(30s), 0) << (*run)->Log();

  auto undo = base::Child::Start(env({root + "/bin/vantrel", "--undo-update"}));
  ASSERT_TRUE(undo);
  EXPECT_EQ((*undo)->Wait(30s), 0) << (*undo)->Log();
  EXPECT_NE((*undo)->Log().find("the release the last update replaced is back in " + root), std::string::npos)
      << (*undo)->Log();
  EXPECT_FALSE(there(root + "/share/doc/vantrel/NEWS"));
  EXPECT_EQ(read(root + "/lib/vantrel/vantrel"), program);
  // The undo uses up the kept release, which is why the second run below has to exit with 1.
  EXPECT_FALSE(there(root + "/.previous"));

  auto again = base::Child::Start(env({root + "/bin/vantrel", "--undo-update"}));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Wait(30s), 1) << (*again)->Log();
  EXPECT_NE((*again)->Log().find("nothing to undo: no earlier release is kept at " + root + "/.previous"),
            std::string::npos)
      << (*again)->Log();
}

}  // namespace
}  // namespace vantrel::app
