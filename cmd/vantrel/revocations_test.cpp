// vantrel-testroot offscreen against fakeindex: the index check held while
// the window runs stops an external module its index revokes, and a newer
// index lets it go again; under Xvfb, >modules.install typed in the palette
// installs a package. Keys, the index and the marketplace package of
// test-module are made in the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/child.h"
#include "base/testing/xvfb.h"
#include "internal/packages/dev/dev.h"
#include "internal/packages/remote/store.h"
#include "internal/signing/revocation/testindex.h"
#include "internal/signing/testkeys.h"
#include "sdk/manifest/manifest.h"

namespace vantrel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurpRevocations(const fs::path& p) {
  // A file that does not exist reads as an empty string, which lets the tests poll for one that is
  // still to be written.
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
void spit(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, closed at the end of the statement, so a child process started next
  // finds the whole content.
  std::ofstream(p, std::ios::binary) << data;
}
std::string hexOf(std::string_view raw) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned char keeps bytes from 0x80 up from becoming negative indices: 0xAF gives
  // digits[10] and digits[15], "af".
  for (unsigned char c : raw) out += std::string{digits[c >> 4], digits[c & 15]};
  return out;
}
unsigned modeOf(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  // The mask drops the file type and keeps the permission bits; st starts zeroed, so a missing
  // path gives 0.
  return st.st_mode & 07777;
}

// Gives each test its own directory with a home, trusted roots, a signed package and a folder for
// the index. The order matters to the tests: the index must be served and its certificate written
// before start, and a run must have ended before its state is read or used again.
class Revocations : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-revocations-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    home = dir / "home";
    // The default place under HOME; start unsets the XDG variables, so the program's state lands
    // here and not in the user's own directories.
    state = home / ".local/state/vantrel";
    const auto& keys = signing::testing::Keys::Get();
    spit(dir / "roots", signing::EncodeStd(signing::testing::pubOf(keys.root)) + "\n");
    // test-module as a marketplace package, installed.
    std::string program = slurpRevocations(TEST_MODULE);
    // The manifest carries the hash of the very bytes packed below, and the signature is made over
    // the filled text, so program, manifest and signature must come from the same run of these
    // steps.
    auto filled = manifest::Fill(
        "id: acme/widget\nname: Widget\nversion: 1.0.0\ncontract: 1\nnamespace: acme\npublisher_cert: acme-1\n"
        "source:\n  url: https://example.com/w\n  tag: v1\n  commit: " + std::string(40, 'c') + "\n  licence: MIT\n",
        "linux", "amd64", hexOf(signing::SHA256(program)));
    ASSERT_TRUE(filled) << filled.error().Text();
    auto sig = keys.marketplace.SignPackage(filled->Text);
    ASSERT_TRUE(sig);
    fs::create_directories(dir / "out");
    auto pkg = dev::writePackage((dir / "out").string(), program, *filled, *sig);
    ASSERT_TRUE(pkg) << pkg.error().Text();
    package = *pkg;
    fs::create_directories(dir / "srv/v1");
  }
  void TearDown() override {
    // The error code overload does not throw, so a failed clean-up cannot upset the test's result.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void serve(int64_t seq, std::string_view entries) {
    // Kept in served as well, so a test can compare the program's stored copy with these bytes.
    served = revocation::testing::sign(signing::testing::Keys::Get().revocation,
                                       revocation::testing::body(seq, entries));
    spit(dir / "srv/v1/index", served);
  }
  // The program over the index at url, its first check 3 s after the loop
  // starts; offscreen unless a display is given.
  std::unique_ptr<base::Child> start(const std::string& url, const std::string& display = "") {
    spit(home / ".config/vantrel/config.yaml",
         "modules:\n  - name: test\n    kind: external\n    options: {module: acme/widget}\nrevocations:\n  url: " + url +
             "\nupdates:\n  check: false\n");
    // env replaces itself with the program, so the child's process number is the program's own and
    // term signals it directly. The variables it removes would otherwise point outside the test's
    // home or at a real display.
    auto c = base::Child::Start({"/usr/bin/env", "-u", "XDG_CONFIG_HOME", "-u", "XDG_STATE_HOME", "-u",
                                 "XDG_CACHE_HOME", "-u", "XDG_DATA_HOME", "-u", "XDG_RUNTIME_DIR", "-u", "DISPLAY",
                                 "HOME=" + home.string(), base::NoSessionBus(home.string()), "VANTREL_SDL3=" VANTREL_STANDIN,
                                 display.empty() ? "SDL_VIDEO_DRIVER=offscreen" : "DISPLAY=" + display,
                                 "VANTREL_TEST_ROOTS=" + (dir / "roots").string(), "VANTREL_TEST_FIRST_CHECK=3s",
                                 "SSL_CERT_FILE=" + (dir / "ca.pem").string(),
                                 VANTREL_BINARY_DIR "/cmd/vantrel/vantrel-testroot"});
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
  int term(base::Child& c) {
    ::kill(c.Pid(), SIGTERM);
    return c.Wait(20s);
  }

  void install() {
    // Puts the package straight into the store the program will read, without going through the
    // palette.
    auto in = remote::Install((state / "modules").string(), package, &signing::testing::Keys::Get().v, nullptr);
    ASSERT_FALSE(in.Err) << in.Err.Text();
  }

  fs::path dir, home, state;
  std::string package, served;
};

TEST_F(Revocations, ARevokedModuleStopsAndANewerIndexLetsItGo) {
  install();
  serve(7, "  - module: acme/widget\n    reason: security\n    text: its package sends data it does not declare\n");
  // The index runs on through both runs of the program; serve only replaces the file below its
  // root.
  auto index = base::Child::Start({FAKEINDEX, "--root", (dir / "srv").string(), "--ca-out", (dir / "ca.pem").string()});
  ASSERT_TRUE(index) << index.error().Text();
  auto base = (*index)->WaitFor("ready ", 20s);
  ASSERT_TRUE(base) << (*index)->Log();
  std::string url = *base + "/v1/index";

  auto run = start(url);
  ASSERT_TRUE(run);
  auto seq = run->WaitFor("stopped test: revoked (security) by list ", 30s);
  // WaitFor gives what follows the prefix, here the sequence number that serve was called with.
  EXPECT_EQ(seq.value_or(""), "7") << run->Log();
  // The program must have ended before its files are read, and SIGTERM has to count as an orderly
  // end with code 0.
  EXPECT_EQ(term(*run), 0) << run->Log();
  const fs::path revs = state / "revocations";
  // The stored index must match the served one byte for byte, signature included.
  EXPECT_EQ(slurpRevocations(revs / "index"), served);
  EXPECT_EQ(modeOf(revs / "index"), 0600u);
  std::string record = slurpRevocations(revs / "revoked.yaml");
  EXPECT_NE(record.find("- id: acme/widget\n  version: 1.0.0\n  reason: security\n"), std::string::npos) << record;
  EXPECT_NE(record.find("  sequence: 7\n"), std::string::npos) << record;

  // A higher number than the 7 on disk, with no entries. The second run starts from the same home,
  // so it finds the module still recorded as revoked.
  serve(8, "");
  run = start(url);
  ASSERT_TRUE(run);
  bool cleared = false;
  // Up to 300 waits of 100 ms, 30 s in all, of which the first check alone takes 3 s to begin.
  for (int i = 0; i < 300 && !cleared; i++) {
    std::this_thread::sleep_for(100ms);
    cleared = slurpRevocations(revs / "revoked.yaml").starts_with("revoked: []");
  }
  EXPECT_TRUE(cleared) << slurpRevocations(revs / "revoked.yaml") << run->Log();
  // The module starts again without a new install: the revocation stopped it but the package
  // stayed in the store.
  EXPECT_TRUE(run->WaitFor("module process started", 20s)) << run->Log();
  EXPECT_EQ(term(*run), 0) << run->Log();
}

TEST_F(Revocations, ThePalettesModulesInstallPutsThePackageInTheStore) {
  auto x = base::Xvfb::Start(1400, 900);
  if (!x) GTEST_SKIP() << "no Xvfb: " << x.error().Text();
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  // No index is started in this test, so the check has nothing to reach there; the install must
  // work without it.
  auto run = start("https://127.0.0.1:9/v1/index", (*x)->Display());
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->WaitFor("first frame", 30s)) << run->Log();
  std::string xd = "DISPLAY=" + (*x)->Display() + " xdotool ";
  // xdotool sends its keys to the focused window, so the focus is set, and waited for, before any
  // typing.
  ASSERT_EQ(std::system((xd + "search --sync --onlyvisible --name . windowfocus --sync").c_str()), 0);
  ASSERT_EQ(std::system((xd + "key ctrl+k").c_str()), 0);
  // Gives the palette time to open; keys typed too early would not reach its input.
  std::this_thread::sleep_for(500ms);
  // The inner quotes keep the shell from taking > as a redirection.
  ASSERT_EQ(std::system((xd + "type --delay 20 '>modules.install file=" + package + "'").c_str()), 0);
  ASSERT_EQ(std::system((xd + "key Return").c_str()), 0);
  const fs::path version = state / "modules/acme/widget/1.0.0";
  for (int i = 0; i < 300 && !fs::exists(version); i++) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(version)) << run->Log();
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(version))
    files.push_back(e.path().filename().string() + " " + std::to_string(modeOf(e.path())));
  // A directory is listed in no fixed order, so the names are sorted before the comparison.
  std::sort(files.begin(), files.end());
  // to_string writes the modes in decimal: 384 is 0600 and 448 is 0700, so only the module itself
  // is executable, and only for its owner.
  EXPECT_EQ(files, (std::vector<std::string>{"acme-widget-1.0.0-linux-amd64.vtmod.tar.gz 384", "manifest.yaml 384",
                                             "module 448", "signature 384"}));
  EXPECT_EQ(modeOf(version), 0700u);
  EXPECT_EQ(term(*run), 0) << run->Log();
}

}  // namespace
}  // namespace vantrel::app
