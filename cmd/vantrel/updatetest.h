#pragma once
// Test-only: a release 1.5.0 of the launcher, vantrel-testroot and the
// stand-in SDL3, signed and offered by fakeindex over TLS as a tarball and
// as an AppImage, and the environment that runs an installed copy of 1.4.0
// against it (a home of its own, the test root trusted, the first index
// check after 1s).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/testing/child.h"
#include "internal/signing/revocation/testindex.h"
#include "internal/signing/testkeys.h"
#include "internal/update/selfupdate/testtree.h"

namespace vantrel::app::testing {

using namespace std::chrono_literals;
using selfupdate::testing::put;
using selfupdate::testing::read;

// The files of one release's tree.
struct Release {
  std::string launcher, program, sdl;
};

class Offered {
 public:
  // The release 1.5.0 tree is next (the NEWS file besides); appImage, when
  // set, is the bytes of its AppImage file.
  Offered(const std::string& dir, const Release& next, const std::string& appImage = "") : dir_(dir) {
    const std::string top = "vantrel-1.5.0-linux-x86_64";
    tarballFile = top + ".tar.gz";
    selfupdate::testing::archiveOf("tar", dir + "/" + tarballFile,
                                   {{.name = top, .type = "dir", .mode = 0755},
                                    {.name = top + "/bin/vantrel", .data = next.launcher, .mode = 0755},
                                    {.name = top + "/lib/vantrel/vantrel", .data = next.program, .mode = 0755},
                                    {.name = top + "/lib/vantrel/libSDL3.so.0", .data = next.sdl, .mode = 0644},
                                    {.name = top + "/share/doc/vantrel/NEWS", .data = "1.5.0", .mode = 0644}});
    const std::string tarball = read(dir + "/" + tarballFile);
    std::vector<selfupdate::testing::Listed> listed = {
        {"linux/amd64", selfupdate::testing::packageOf("tarball", tarballFile, tarball)}};
    put(dir + "/srv/v1/app/1.5.0/" + tarballFile, tarball);
    if (!appImage.empty()) {
      appImageFile = "vantrel-1.5.0-x86_64.AppImage";
      listed.push_back({"linux/amd64", selfupdate::testing::packageOf("appimage", appImageFile, appImage)});
      put(dir + "/srv/v1/app/1.5.0/" + appImageFile, appImage);
    }
    put(dir + "/srv/v1/app/1.5.0/vantrel-1.5.0.release",
        selfupdate::testing::signedRelease(selfupdate::testing::releaseBody("1.5.0", "2026-02-01", listed)));
    std::string packages;
    for (const auto& l : listed)
      packages += base::Sprintf("        - kind: %s\n          file: %s\n          size: %d\n          sha256: %s\n",
                                l.p.Kind, l.p.File, l.p.Size, l.p.SHA256);
    std::string body = revocation::testing::replace(
        revocation::testing::body(3), "  app: []\n",
        "  app:\n    - platform: linux/amd64\n      version: 1.5.0\n      built: 2026-02-01\n      packages:\n" +
            packages);
    const auto& keys = signing::testing::Keys::Get();
    put(dir + "/srv/v1/index", revocation::testing::sign(keys.revocation, body));
    put(dir + "/roots", signing::EncodeStd(signing::testing::pubOf(keys.root)) + "\n");
    auto index = base::Child::Start({FAKEINDEX, "--root", dir + "/srv", "--ca-out", dir + "/ca.pem"});
    EXPECT_TRUE(index) << index.error().Text();
    if (!index) return;
    index_ = std::move(*index);
    auto base = index_->WaitFor("ready ", 30s);
    EXPECT_TRUE(base) << index_->Log();
    url_ = base.value_or("") + "/v1/index";
  }

  // A home whose configuration checks this index.
  void home(const std::string& home) const {
    put(home + "/.config/vantrel/config.yaml", "revocations:\n  url: " + url_ + "\n");
  }

  // argv run as 1.4.0 built 2026-01-10 in home, on display, with the extra
  // environment variables ("NAME=value").
  std::vector<std::string> env(const std::string& home, const std::string& display,
                               const std::vector<std::string>& extra, const std::vector<std::string>& argv) const {
    std::vector<std::string> out = {"/usr/bin/env", "-u", "XDG_CONFIG_HOME", "-u", "XDG_STATE_HOME", "-u",
                                    "XDG_CACHE_HOME", "-u", "XDG_DATA_HOME", "-u", "XDG_RUNTIME_DIR", "-u",
                                    "VANTREL_SDL3", "-u", "APPIMAGE", "-u", "APPDIR", "HOME=" + home, base::NoSessionBus(home),
                                    "DISPLAY=" + display, "VANTREL_TEST_RELEASE=1.4.0 2026-01-10",
                                    "VANTREL_TEST_ROOTS=" + dir_ + "/roots", "SSL_CERT_FILE=" + dir_ + "/ca.pem",
                                    "VANTREL_TEST_FIRST_CHECK=1s"};
    out.insert(out.end(), extra.begin(), extra.end());
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

  base::Child& index() { return *index_; }

  std::string tarballFile, appImageFile;

 private:
  std::string dir_, url_;
  std::unique_ptr<base::Child> index_;
};

}  // namespace vantrel::app::testing
