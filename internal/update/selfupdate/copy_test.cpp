// The running copy's kind and place, its kept release, the probe of its
// folders, the package offered to it and the addresses of a release.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/update/selfupdate/internal.h"
#include "internal/update/selfupdate/testtree.h"

namespace vantrel::selfupdate {
namespace {

using testing::put;
using testing::TempDir;

// Lays out a complete tarball root: both places an executable may run from, and the library that
// tarballRoot looks for.
void tree(const std::string& root) {
  put(root + "/bin/vantrel", "launcher", 0755);
  put(root + "/lib/vantrel/vantrel", "program", 0755);
  put(root + "/lib/vantrel/libSDL3.so.0", "sdl", 0644);
}

// Builds one tree for each kind of copy plus near misses that lack a single condition, then asks
// Locate about them with a made-up system and environment. All systems are covered on one host
// because Locate takes the system as an argument.
TEST(Locate, KindsAndPlaces) {
  TempDir t;
  tree(t / "app");
  put(t / "image.AppImage", "image", 0755);
  std::filesystem::create_symlink(t / "image.AppImage", t / "link.AppImage");
  put(t / "appdir/usr/bin/vantrel", "x", 0755);
  // This tree has both executables but no library and no journal, so nothing marks it as a copy.
  put(t / "bare/bin/vantrel", "x", 0755);
  put(t / "bare/lib/vantrel/vantrel", "x", 0755);
  tree(t / "dirlib");
  std::filesystem::remove(t / "dirlib/lib/vantrel/libSDL3.so.0");
  // A folder with the library's name must not count, as tarballRoot asks for a regular file.
  std::filesystem::create_directories(t / "dirlib/lib/vantrel/libSDL3.so.0");
  put(t / "other/vantrel", "x", 0755);
  put(t / "win/VANTREL.EXE", "x", 0755);
  put(t / "win/SDL3.dll", "x");
  put(t / "V.app/Contents/MacOS/vantrel", "x", 0755);
  put(t / "V.app/Contents/Info.plist", "x");
  tree(t / "pkg");
  // The tree is otherwise a complete tarball copy, so only this marker can account for Locate
  // finding nothing.
  put(t / "pkg/bin/installed-by", "debian\n");

  struct Case {
    const char* name;
    // An empty variable acts as an unset one, since appImage wants both to start with a slash.
    std::string system, exe, appimage, appdir;
    std::optional<Copy> want;
  };
  // The case without APPDIR shows that a failed AppImage test falls through to the tarball test.
  // The one whose executable equals APPDIR takes the equality branch in within, and the linked
  // image shows that the path is returned as given and not resolved.
  const Case cases[] = {
      {"appimage", "linux", t / "appdir/usr/bin/vantrel", t / "image.AppImage", t / "appdir",
       Copy{"appimage", t / "image.AppImage"}},
      {"appimage without APPDIR: the tarball test runs", "linux", t / "app/bin/vantrel", t / "image.AppImage", "",
       Copy{"tarball", t / "app"}},
      {"relative APPIMAGE", "linux", t / "appdir/usr/bin/vantrel", "image.AppImage", t / "appdir", std::nullopt},
      {"relative APPDIR", "linux", t / "appdir/usr/bin/vantrel", t / "image.AppImage", "appdir", std::nullopt},
      {"executable outside APPDIR", "linux", t / "other/vantrel", t / "image.AppImage", t / "appdir", std::nullopt},
      {"APPIMAGE a link to a file", "linux", t / "appdir/usr/bin/vantrel", t / "link.AppImage", t / "appdir",
       Copy{"appimage", t / "link.AppImage"}},
      {"executable equal to APPDIR", "linux", t / "appdir", t / "image.AppImage", t / "appdir",
       Copy{"appimage", t / "image.AppImage"}},
      {"missing APPIMAGE file", "linux", t / "appdir/usr/bin/vantrel", t / "none.AppImage", t / "appdir",
       std::nullopt},
      {"the launcher's place", "linux", t / "app/bin/vantrel", "", "", Copy{"tarball", t / "app"}},
      {"the program's place", "linux", t / "app/lib/vantrel/vantrel", "", "", Copy{"tarball", t / "app"}},
      {"another folder", "linux", t / "other/vantrel", "", "", std::nullopt},
      {"no libSDL3.so.0", "linux", t / "bare/bin/vantrel", "", "", std::nullopt},
      {"libSDL3.so.0 a folder", "linux", t / "dirlib/bin/vantrel", "", "", std::nullopt},
      {"installed by a package manager", "linux", t / "pkg/bin/vantrel", "", "", std::nullopt},
      {"windows, name in capitals", "windows", t / "win/VANTREL.EXE", "", "", Copy{"zip", t / "win"}},
      {"no folder copy on linux", "linux", t / "win/VANTREL.EXE", "", "", std::nullopt},
      {"darwin bundle", "darwin", t / "V.app/Contents/MacOS/vantrel", "", "", Copy{"bundle", t / "V.app"}},
      {"another system", "plan9", t / "app/bin/vantrel", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // Stands in for the process environment, so variables set where the tests run have no effect.
    auto env = [&c](std::string_view n) -> std::string {
      if (n == "APPIMAGE") return c.appimage;
      if (n == "APPDIR") return c.appdir;
      return "";
    };
    EXPECT_EQ(Locate(c.system, c.exe, env), c.want) << c.name;
  }
}

TEST(Copy, DirAndPrevious) {
  TempDir t;
  Copy tb{"tarball", t / "root"};
  // The root has to exist before the folders are added one by one below, as the three answers of
  // Previous depend on which of them are there at that moment.
  std::filesystem::create_directories(t / "root");
  EXPECT_EQ(tb.Dir(), t / "root");
  EXPECT_EQ(tb.Previous(), t / "root/.previous") << "neither";
  std::filesystem::create_directories(t / "root.previous");
  EXPECT_EQ(tb.Previous(), t / "root.previous") << "beside only";
  std::filesystem::create_directories(t / "root/.previous");
  EXPECT_EQ(tb.Previous(), t / "root/.previous") << "both";

  // An image and a bundle are single entries, so Dir is the folder around them and the kept
  // release gets its suffix on the full name.
  EXPECT_EQ((Copy{"appimage", t / "a.AppImage"}.Dir()), t.path());
  EXPECT_EQ((Copy{"appimage", t / "a.AppImage"}.Previous()), t / "a.AppImage.previous");
  EXPECT_EQ((Copy{"zip", t / "w"}.Previous()), t / "w/.previous");
  EXPECT_EQ((Copy{"bundle", t / "V.app"}.Dir()), t.path());
  EXPECT_EQ((Copy{"bundle", t / "V.app"}.Previous()), t / "V.app.previous");
}

// Probe files left in any folder under root.
int probes(const std::string& root) {
  int n = 0;
  // The search goes through subfolders too, because Writable leaves its probes in the tarball's
  // own folders and not just in the root.
  for (auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.path().filename().string().starts_with(".vantrel-write-")) n++;
  return n;
}

// Checks a writable tree, then the same tree with one folder locked. An empty error converts to
// false, so EXPECT_FALSE here means that every probe worked.
TEST(Writable, ProbesTheRootAndItsOwnFolders) {
  TempDir t;
  tree(t / "root");  // no share folder
  Copy c{"tarball", t / "root"};
  EXPECT_FALSE(Writable(c));
  EXPECT_EQ(probes(t / "root"), 0);
  // The list has no share folder since the tree has none; a missing folder isn't probed.
  EXPECT_EQ(ownFolders(c.Path), (std::vector<std::string>{t / "root/bin", t / "root/lib", t / "root/lib/vantrel"}));

  // An immutable folder takes no new file, even for root.
  auto on = base::Output({"chattr", "+i", t / "root/lib/vantrel"}, 4096, std::chrono::seconds(10));
  // Setting the flag needs the privilege and a filesystem that supports it. Without them the test
  // stops here, as the result below would prove nothing.
  ASSERT_TRUE(on && on->Status == 0) << (on ? on->Stderr : on.error().Text());
  // The result is only stored at first, and the flag is cleared before anything is checked. A
  // failed assertion in between would leave a folder that TempDir can't delete.
  base::Error err = Writable(c);
  auto off = base::Output({"chattr", "-i", t / "root/lib/vantrel"}, 4096, std::chrono::seconds(10));
  ASSERT_TRUE(off && off->Status == 0);
  EXPECT_TRUE(base::Is(err, ErrNotWritable)) << err.Text();
  EXPECT_EQ(err.Text(), "its folder can't be written");
  // The root, bin and lib come before the locked folder in the order shown above, so their probes
  // were made and must be gone again even though the call failed.
  EXPECT_EQ(probes(t / "root"), 0);

  put(t / "f.AppImage", "x", 0755);
  // For an image the probe goes into the folder that holds it, here the temporary folder itself.
  EXPECT_FALSE(Writable(Copy{"appimage", t / "f.AppImage"}));
}

// Makes an index entry with a fixed version and no build date, neither of which OfferFor compares.
revocation::App app(std::string platform, std::vector<revocation::AppPackage> packages) {
  return revocation::App{.Platform = std::move(platform), .Version = "1.4.0", .Built = {}, .Packages = std::move(packages)};
}

TEST(OfferFor, PicksThePackageOfTheKind) {
  revocation::AppPackage a{"tarball", "vantrel-1.4.0-linux-x86_64.tar.gz", 10, "aa"};
  revocation::AppPackage b{"tarball", "vantrel-1.4.0-linux-x86_64.tar.gz", 20, "bb"};
  revocation::AppPackage img{"appimage", "vantrel-1.4.0-x86_64.AppImage", 30, "cc"};
  // The image comes first, so finding the tarball means skipping an entry, and the two tarballs
  // differ in size and digest to show which was taken.
  auto linux = app("linux/amd64", {img, a, b});
  auto o = OfferFor("tarball", linux);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Package, a) << "the first of two";
  EXPECT_EQ(OfferFor("appimage", linux)->Package, img);
  EXPECT_FALSE(OfferFor("zip", linux));
  EXPECT_FALSE(OfferFor("bundle", linux)) << "no bundle name for linux";
  auto mac = OfferFor("bundle", app("darwin/arm64", {}));
  ASSERT_TRUE(mac);
  // The size of 0 and empty digest are expected: the release file supplies them later.
  EXPECT_EQ(mac->Package, (revocation::AppPackage{"bundle", "vantrel-1.4.0-macos.zip", 0, ""}));
  // At the same version a bundle's release file has a name of its own, so it can share a folder
  // with the other one.
  EXPECT_EQ(Paths("/d", *mac).Release, "/d/vantrel-1.4.0-darwin.release");
  auto files = Paths("/d", *o);
  EXPECT_EQ(files.Package, "/d/vantrel-1.4.0-linux-x86_64.tar.gz");
  EXPECT_EQ(files.Release, "/d/vantrel-1.4.0.release");
}

TEST(URLs, BesideTheIndex) {
  // URLs reads the version, the package's kind and its file name, so the list of packages can stay
  // empty.
  Offer o{app("linux/amd64", {}), {"tarball", "vantrel-1.4.0-linux-x86_64.tar.gz", 1, "aa"}};
  struct Case {
    std::string index, release, package;
  };
  // The cases drop the index's name, keep a port, drop a query and fragment, accept a scheme in
  // capitals and supply the slash for an address without a path.
  const Case ok[] = {
      {"https://idx.example/dir/index", "https://idx.example/dir/app/1.4.0/vantrel-1.4.0.release",
       "https://idx.example/dir/app/1.4.0/vantrel-1.4.0-linux-x86_64.tar.gz"},
      {"https://idx.example:8443/dir/index?key=1#top", "https://idx.example:8443/dir/app/1.4.0/vantrel-1.4.0.release",
       "https://idx.example:8443/dir/app/1.4.0/vantrel-1.4.0-linux-x86_64.tar.gz"},
      {"HTTPS://idx.example/v1/", "https://idx.example/v1/app/1.4.0/vantrel-1.4.0.release",
       "https://idx.example/v1/app/1.4.0/vantrel-1.4.0-linux-x86_64.tar.gz"},
      {"https://idx.example", "https://idx.example/app/1.4.0/vantrel-1.4.0.release",
       "https://idx.example/app/1.4.0/vantrel-1.4.0-linux-x86_64.tar.gz"},
  };
  for (const Case& c : ok) {
    auto u = URLs(c.index, o);
    ASSERT_TRUE(u) << c.index << ": " << u.error().Text();
    EXPECT_EQ(u->Release, c.release) << c.index;
    EXPECT_EQ(u->Package, c.package) << c.index;
  }
  // The third address has no host and the last two aren't https or are empty; each must give the
  // same error as plain http.
  for (std::string bad : {"http://idx.example/index", "https:///index", "::", "ftp://idx.example/x", ""}) {
    auto u = URLs(bad, o);
    ASSERT_FALSE(u) << bad;
    EXPECT_EQ(u.error().Text(), "the index's URL isn't https") << bad;
  }
}

}  // namespace
}  // namespace vantrel::selfupdate
