// Release packages written by python3's tarfile and zipfile, hostile ones
// included, walked as a dry run and unpacked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/path.h"
#include "base/strconv.h"
#include "internal/update/selfupdate/internal.h"
#include "internal/update/selfupdate/testtree.h"

namespace vantrel::selfupdate {
namespace {

using namespace testing;

// Builds archives from lists of entries, walks or unpacks them, and compares error texts, visited
// paths and the tree on disk. release() gives a valid package that tests extend or cut.
// listedFor() describes an archive by its own bytes, so size and digest agree and the layout alone
// decides; tests of the digest alter such a listing afterwards. The bundle test adds a signed
// release file, since UnpackBundle takes its listing from the saved files.
const std::string kTop = "vantrel-1.5.0-linux-x86_64";
// Copies kTop, which must stay above it: constants at this level are initialised in the order they
// are written.
const Layout kLayout{kTop, {"bin/vantrel", "lib/vantrel/libSDL3.so.0"}};

// The file data adds up to 8 + 7 + 3 = 18 bytes, which the size test counts on, and one case picks
// the first two entries by index. bin and lib have no entries of their own, so unpacking has to
// make them.
std::vector<Entry> release(std::vector<Entry> more = {}) {
  std::vector<Entry> e = {
      {.name = kTop, .type = "dir", .mode = 0755},
      {.name = kTop + "/bin/vantrel", .data = "launcher", .mode = 0755},
      {.name = kTop + "/lib/vantrel/vantrel", .data = "program", .mode = 0755},
      {.name = kTop + "/lib/vantrel/libSDL3.so.0", .data = "sdl"},
  };
  e.insert(e.end(), more.begin(), more.end());
  return e;
}

// The archive's own size and digest, as a release file lists them.
revocation::AppPackage listedFor(const std::string& path, std::string kind = "tarball") {
  // Reads the archive as it is now, so call it again whenever the file has been rewritten.
  return packageOf(std::move(kind), base::BasePath(path), read(path));
}

TEST(Names, InsideAndHidden) {
  struct Case {
    std::string rel;
    bool inside, hidden;
  };
  // The two functions are tested apart, so both may object to a row: a/../b changes when cleaned
  // and also has an element starting with a dot. The rows .. and ../a need inside()'s own search
  // for .., as cleaning leaves them alone.
  const Case cases[] = {
      {"a", true, false},
      {"a/b.c", true, false},
      {"", false, false},
      {".", false, true},
      {"/a", false, false},
      {"a/", false, false},
      {"a//b", false, false},
      {"a/./b", false, true},
      {"a/../b", false, true},
      {"..", false, true},
      {"../a", false, true},
      {"a\\b", false, false},
      {"C:x", false, false},
      {"a\nb", false, false},
      {"a\x7f", false, false},
      {"a\xc2\x85", false, false},  // U+0085
      {"a\xff", true, false},       // not UTF-8: no control character
      {".config/x", true, true},
      {"a/.b", true, true},
      {"a./b", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inside(c.rel), c.inside) << base::Quote(c.rel);
    EXPECT_EQ(hidden(c.rel), c.hidden) << base::Quote(c.rel);
  }
}

TEST(WalkTar, Layouts) {
  TempDir t;
  // release() brings 4 entries, so the loop adds 4,092 files, share/f0004 to share/f4095, and
  // reaches the limit exactly with the top folder counted. The number keeps the paths distinct,
  // otherwise a repeat would be refused first.
  std::vector<Entry> many = release();
  while (many.size() < 4096) many.push_back({.name = base::Sprintf("%s/share/f%04d", kTop, many.size())});
  std::vector<Entry> tooMany = many;
  tooMany.push_back({.name = kTop + "/share/last"});
  std::vector<Entry> topLevel;
  for (Entry e : release()) {
    // The top folder's name has nothing after it, and substr from one past its end would throw.
    if (e.name == kTop) continue;
    e.name = e.name.substr(kTop.size() + 1);
    topLevel.push_back(e);
  }
  std::vector<Entry> otherTop;
  for (Entry e : release()) otherTop.push_back({.name = "vantrel-1.4.0" + e.name.substr(kTop.size()), .type = e.type,
                                                 .data = e.data});
  // Each required path is there, but the launcher is a folder, which only the check at the end of
  // the walk notices.
  std::vector<Entry> launcherFolder = {{.name = kTop, .type = "dir"},
                                       {.name = kTop + "/bin/vantrel", .type = "dir"},
                                       {.name = kTop + "/lib/vantrel/libSDL3.so.0", .data = "sdl"}};
  const std::string p = kTop + "/";

  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string want;  // "" accepted
  };
  const std::string outside = "the package isn't laid out as a release: a path outside its folder";
  const std::string special = "the package isn't laid out as a release: a link or special file";
  // The first two 512 MiB rows sit on either side of the file limit: one byte more is refused on
  // the header's number alone, while the limit itself passes and fails later, when the body runs
  // out. The top folder as a file is outside because its name lacks the slash that every other
  // path must have.
  const Case cases[] = {
      {"a release", release(), ""},
      {"4,096 entries", many, ""},
      {"4,097 entries", tooMany, "the package isn't laid out as a release: too many entries"},
      {"entries at the top level", topLevel, outside},
      {"another top folder", otherTop, outside},
      {"top/./x", release({{.name = p + "./x"}}), outside},
      {"top//x", release({{.name = p + "/x"}}), outside},
      {"top/x/../y", release({{.name = p + "x/../y"}}), outside},
      {"top/a\\b", release({{.name = p + "a\\b"}}), outside},
      {"top/C:x", release({{.name = p + "C:x"}}), outside},
      {"the top folder as a file", release({{.name = kTop}}), outside},
      {"top/.config/x", release({{.name = p + ".config/x"}}), "the package isn't laid out as a release: a hidden file"},
      {"top/a/.b", release({{.name = p + "a/.b"}}), "the package isn't laid out as a release: a hidden file"},
      {"top/bin/ and top/bin", release({{.name = p + "bin/", .type = "dir"}, {.name = p + "bin"}}),
       "the package isn't laid out as a release: a repeated path"},
      {"a file twice", release({{.name = p + "bin/vantrel"}}), "the package isn't laid out as a release: a repeated path"},
      {"bin/vantrel a folder", launcherFolder, "the package isn't laid out as a release: no bin/vantrel"},
      {"no libSDL3.so.0", {release()[0], release()[1]}, "the package isn't laid out as a release: no lib/vantrel/libSDL3.so.0"},
      {"a symlink to a file inside", release({{.name = p + "share/l", .type = "symlink", .link = "../bin/vantrel"}}),
       special},
      {"a hard link", release({{.name = p + "share/h", .type = "hardlink", .link = p + "bin/vantrel"}}), special},
      {"a pipe", release({{.name = p + "share/fifo", .type = "fifo"}}), special},
      {"a pax global header", release({{.name = "pax_global_header", .type = "global", .data = "9 a=bcd\n"}}), special},
      {"512 MiB + 1 declared", release({{.name = p + "big", .declared = (int64_t(512) << 20) + 1, .truncate = true}}),
       "the package isn't laid out as a release: a file over the size limit"},
      {"512 MiB declared, less there", release({{.name = p + "big", .declared = int64_t(512) << 20, .truncate = true}}),
       "the package isn't laid out as a release: a file that doesn't read"},
      {"a header longer than its data", release({{.name = p + "short", .data = "abc", .declared = 100, .truncate = true}}),
       "the package isn't laid out as a release: a file that doesn't read"},
  };
  std::vector<std::pair<std::string, std::vector<Entry>>> archives;
  for (const Case& c : cases) {
    // Each case has its own folder, since the archives share one file name. archives.size() grows
    // by one each round and serves as the case number.
    std::string path = t / base::Sprintf("case%d/%s.tar.gz", archives.size(), kTop);
    std::filesystem::create_directories(base::DirPath(path));
    archives.emplace_back(path, c.entries);
  }
  archivesOf("tar", archives);
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    const std::string& path = archives[i].first;
    // The listing fits the archive's bytes, so any error here comes from the layout.
    base::Error err = walkTar(path, listedFor(path), kLayout, discard());
    EXPECT_EQ(err.Text(), c.want) << c.name;
    if (!c.want.empty()) {
      EXPECT_TRUE(base::Is(err, ErrLayout)) << c.name;
    }
  }

  put(t / "plain.tar.gz", "not gzip at all");
  EXPECT_EQ(walkTar(t / "plain.tar.gz", listedFor(t / "plain.tar.gz"), kLayout, discard()).Text(),
            "the package isn't laid out as a release: not a tarball");
}

TEST(WalkTar, SizeLimitsOfTheWholeWalk) {
  TempDir t;
  // A file of exactly 512 MiB passes, and files of 1 GiB in all (with the
  // release's 18 bytes); one more byte crosses.
  const int64_t half = int64_t(512) << 20;
  std::string path = t / (kTop + ".tar.gz");
  // After share/b the sum is 18 + 536,870,912 + 536,870,894 = 1,073,741,824 bytes, the limit
  // exactly, and the single byte of share/c is one too many.
  archiveOf("tar", path, release({{.name = kTop + "/share/a", .zeros = half},
                                  {.name = kTop + "/share/b", .zeros = half - 18},
                                  {.name = kTop + "/share/c", .data = "x"}}));
  std::vector<std::string> seen;
  // Notes the path, then reads the body through discard(), so the declared sizes are met by real
  // data. A refused entry never gets here, so the last path noted is the last one accepted.
  Visitor record = [&](const std::string& rel, bool folder, int64_t mode, int64_t size, archive::Source* body) {
    seen.push_back(rel);
    return discard()(rel, folder, mode, size, body);
  };
  EXPECT_EQ(walkTar(path, listedFor(path), kLayout, record).Text(),
            "the package isn't laid out as a release: over the size limit unpacked");
  EXPECT_EQ(seen.back(), "share/b") << "refused at the first file that crosses";
}

TEST(Unpack, WritesModesAndRemovesAFailedFolder) {
  TempDir t;
  ::umask(022);
  // With the umask at 022 the modes 0755 and 0644 reach the disk unchanged; 077 would turn them
  // into 0700 and 0600 and fail the comparison below.
  std::string path = t / (kTop + ".tar.gz");
  archiveOf("tar", path,
            release({{.name = kTop + "/share", .type = "dir", .mode = 0700},
                     {.name = kTop + "/share/others", .data = "o", .mode = 0001},
                     {.name = kTop + "/share/private", .data = "p", .mode = 0600}}));
  auto listed = listedFor(path);
  std::string out = t / "root/.new";
  std::filesystem::create_directories(t / "root");
  put(out + "/stale", "left over");
  ASSERT_FALSE(unpack(walkTar, path, kLayout, listed, out));
  auto snap = snapshot(out);
  // The whole tree is compared, so a surviving stale file would fail here. bin, lib and
  // lib/vantrel appear although no entry names them, because writeInto makes a file's parents.
  EXPECT_EQ(snap, (std::map<std::string, std::string>{
                      {"bin", "d 755"},
                      {"bin/vantrel", "f 755 launcher"},
                      {"lib", "d 755"},
                      {"lib/vantrel", "d 755"},
                      {"lib/vantrel/libSDL3.so.0", "f 644 sdl"},
                      {"lib/vantrel/vantrel", "f 755 program"},
                      {"share", "d 755"},
                      {"share/others", "f 755 o"},
                      {"share/private", "f 644 p"},
                  }));

  // A good layout with a wrong digest: walked, then refused, and no folder stays.
  auto wrong = listed;
  wrong.SHA256[0] = wrong.SHA256[0] == '0' ? '1' : '0';
  std::vector<std::string> seen;
  // Leaves the bodies unread. The digest still covers the whole file, because readChecked reads on
  // to its end.
  Visitor record = [&](const std::string& rel, bool, int64_t, int64_t, archive::Source*) {
    seen.push_back(rel);
    return base::Error();
  };
  EXPECT_EQ(walkTar(path, wrong, kLayout, record).Text(), "the release isn't the one the index offers");
  // The archive has 4 + 3 = 7 entries, and the top folder's isn't passed to the visitor, which
  // leaves 6.
  EXPECT_EQ(seen.size(), 6u) << "every entry was walked first";
  // out still holds the tree unpacked above, so its absence afterwards covers both that tree and
  // whatever this failed walk wrote.
  base::Error err = unpack(walkTar, path, kLayout, wrong, out);
  EXPECT_TRUE(base::Is(err, ErrNotOffered)) << err.Text();
  EXPECT_FALSE(there(out));
}

TEST(WalkZip, DigestFirstThenLayout) {
  TempDir t;
  const Layout zipLayout{"vantrel-1.5.0-windows-x86_64", {"vantrel.exe", "SDL3.dll"}};
  const std::string p = zipLayout.Top + "/";
  std::vector<Entry> good = {{.name = zipLayout.Top, .type = "dir"},
                             {.name = p + "vantrel.exe", .data = "exe", .mode = 0755},
                             {.name = p + "SDL3.dll", .data = "dll"},
                             {.name = p + "licenses", .type = "dir"},
                             {.name = p + "licenses/zlib.txt", .data = "zlib"}};
  std::string path = t / (zipLayout.Top + ".zip");
  archiveOf("zip", path, good);
  auto listed = listedFor(path, "zip");
  ASSERT_FALSE(unpack(walkZip, path, zipLayout, listed, t / "out"));
  EXPECT_EQ(read(t / "out/licenses/zlib.txt"), "zlib");
  EXPECT_EQ(read(t / "out/vantrel.exe"), "exe");

  std::vector<Entry> linked = good;
  linked.push_back({.name = p + "l", .type = "symlink", .link = "vantrel.exe"});
  std::string bad = t / "linked.zip";
  archiveOf("zip", bad, linked);
  EXPECT_EQ(walkZip(bad, listedFor(bad, "zip"), zipLayout, discard()).Text(),
            "the package isn't laid out as a release: a link or special file");
  // The archive still has its symlink, so a walk that parsed first would report the layout. A size
  // one byte off is enough to be refused before that.
  auto wrong = listedFor(bad, "zip");
  wrong.Size--;
  EXPECT_EQ(walkZip(bad, wrong, zipLayout, discard()).Text(), "the release isn't the one the index offers")
      << "the digest is checked before any entry";

  // A file and then a folder of the same name: the kinds differ, but the path is what may not
  // repeat.
  std::vector<Entry> repeated = good;
  repeated.push_back({.name = p + "SDL3.dll", .type = "dir"});
  archiveOf("zip", bad, repeated);
  EXPECT_EQ(walkZip(bad, listedFor(bad, "zip"), zipLayout, discard()).Text(),
            "the package isn't laid out as a release: a repeated path");
  put(bad, "not a zip");
  EXPECT_EQ(walkZip(bad, listedFor(bad, "zip"), zipLayout, discard()).Text(),
            "the package isn't laid out as a release: not a zip");
}

TEST(UnpackBundle, IntoTheDownloadsFolder) {
  TempDir t;
  std::string folder = t / "downloads";
  const std::string top = "Vantrel.app/Contents/";
  std::vector<Entry> app = {{.name = "Vantrel.app", .type = "dir"},
                            {.name = top + "Info.plist", .data = "plist"},
                            {.name = top + "MacOS/vantrel", .data = "exe", .mode = 0755},
                            {.name = top + "Frameworks/libSDL3.0.dylib", .data = "sdl"}};
  std::string path = folder + "/vantrel-1.5.0-macos.zip";
  std::filesystem::create_directories(folder);
  archiveOf("zip", path, app);
  auto listed = listedFor(path, "bundle");
  Offer offer = *OfferFor("bundle", revocation::App{"darwin/arm64", "1.5.0", kBuilt, {}});
  // The signed release file must carry the size and digest of the archive just written, as the
  // bundle is checked against it.
  put(folder + "/vantrel-1.5.0-darwin.release",
      signedRelease(releaseBody("1.5.0", "2026-12-01", {{"darwin/arm64", listed}})));
  auto out = UnpackBundle(folder, offer, trust());
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, folder + "/macos/Vantrel.app");
  EXPECT_EQ(read(*out + "/Contents/MacOS/vantrel"), "exe");

  // A bundle without its library: refused in the dry run, nothing made.
  std::filesystem::remove_all(folder + "/macos");
  // The library is the last entry, so pop_back drops a required file. The archive's bytes change
  // too, so the listing and the signed file are made anew; with the old ones the package would be
  // refused before its layout is looked at.
  app.pop_back();
  archiveOf("zip", path, app);
  listed = listedFor(path, "bundle");
  put(folder + "/vantrel-1.5.0-darwin.release",
      signedRelease(releaseBody("1.5.0", "2026-12-01", {{"darwin/arm64", listed}})));
  auto refused = UnpackBundle(folder, offer, trust());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "the package isn't laid out as a release: no Contents/Frameworks/libSDL3.0.dylib");
  EXPECT_FALSE(there(folder + "/macos"));

  // UnpackBundle answers ErrNotOffered both when Saved gives no files and when the kind isn't
  // bundle, so this checks the refusal and not which of the two caused it.
  Offer tarball = offerOf("linux/amd64", listed);
  EXPECT_TRUE(base::Is(UnpackBundle(folder, tarball, trust()).error(), ErrNotOffered));
}

}  // namespace
}  // namespace vantrel::selfupdate
