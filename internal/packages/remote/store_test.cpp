// Installs into a store in a temporary folder and the trust test, over
// packages signed in the test.
#include "internal/packages/remote/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include "internal/module/host.h"
#include "internal/packages/remote/testpkg.h"

namespace vantrel::remote {
namespace {

using testing::Packages;
using testing::manifestText;
using testing::slurp;
using testing::spit;
namespace fs = std::filesystem;

// Revokes every package with this entry.
class revokeAll final : public Revocations {
 public:
  explicit revokeAll(revocation::Entry e) : e_(std::move(e)) {}
  std::optional<revocation::Entry> Check(const revocation::Package& p) override {
    asked.push_back(p.Manifest.ID);
    return e_;
  }
  std::vector<std::string> asked;

 private:
  revocation::Entry e_;
};

// The reason and text appear word for word in the refusals expected below, as in "revoked
// (security): it sends your keys away".
revocation::Entry leaks() {
  revocation::Entry e;
  e.Module = "acme/widget";
  e.Reason = "security";
  e.Text = "it sends your keys away";
  return e;
}

// An error of another type gets a text no case expects, so the comparison fails and shows what
// came instead.
std::string storeRefusal(const base::Error& err) {
  const auto* r = base::As<modhost::Refused>(err);
  return r ? r->Text() : "not a refusal: " + err.Text();
}

// lstat reports on a link itself, not its target. The mask drops the file type: a regular file's
// 0100600 becomes 0600.
unsigned storeModeOf(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(Packages, InstallLaysOutTheStoreAndTheSamePackageTwiceWritesNothing) {
  std::string pkg = sign(program("#!/bin/sh\nexit 0\n"), manifestText("1.0.0"));
  auto first = Install(modules, pkg, verifier.get(), nullptr);
  ASSERT_FALSE(first.Err) << first.Err.Text();
  EXPECT_FALSE(first.Got.Again);
  EXPECT_EQ(first.Got.Dir, modules + "/acme/widget/1.0.0");
  EXPECT_EQ(first.Got.Manifest.ID, "acme/widget");
  ASSERT_TRUE(first.Got.Signer.Dev.has_value());
  EXPECT_EQ(first.Got.Signer.Dev->ID, "dev-7");
  fs::path v = first.Got.Dir;
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(v)) names.insert(e.path().filename().string());
  std::string base = fs::path(pkg).filename().string();
  // The exact set matters: it also shows that nothing besides these four files is left in the
  // version folder.
  EXPECT_EQ(names, (std::set<std::string>{"module", "manifest.yaml", "signature", base}));
  EXPECT_EQ(storeModeOf(v / "module"), 0700u);
  EXPECT_EQ(storeModeOf(v / "manifest.yaml"), 0600u);
  EXPECT_EQ(storeModeOf(v / "signature"), 0600u);
  EXPECT_EQ(storeModeOf(v / base), 0600u);
  for (const fs::path& d : {fs::path(modules), fs::path(modules) / "acme", fs::path(modules) / "acme" / "widget"})
    EXPECT_EQ(storeModeOf(d), 0700u) << d;
  // The archive is kept byte for byte, as readArchive read it.
  EXPECT_EQ(slurp(v / base), slurp(pkg));
  EXPECT_EQ(slurp(v / "module"), "#!/bin/sh\nexit 0\n");

  struct stat before{}, after{};
  ::stat((v / "module").c_str(), &before);
  auto second = Install(modules, pkg, verifier.get(), nullptr);
  ASSERT_FALSE(second.Err) << second.Err.Text();
  EXPECT_TRUE(second.Got.Again);
  ::stat((v / "module").c_str(), &after);
  // A second unpacking would have written a new file, and so a new inode; the same number shows
  // the first file was left alone.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // No work folder stays behind.
  size_t entries = 0;
  // Work folders are made beside the version folders, so a forgotten one would be counted here.
  for (const auto& e : fs::directory_iterator(fs::path(modules) / "acme" / "widget")) {
    (void)e;
    entries++;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(Packages, InstallRefusals) {
  std::string good = sign(program("one"), manifestText("1.0.0"));
  // Version 1.0.0 has to be in the store first, or the "another package" case would simply
  // install.
  install(good);
  std::string dirOf = modules + "/acme/widget/1.0.0";
  // Same identifier and version but a different program, so the digest in the manifest differs and
  // installedAlready finds another package.
  std::string other = sign(program("two"), manifestText("1.0.0"));
  // 269,484,033 bytes, sparse.
  std::string big = (dir / "big.vtmod.tar.gz").string();
  spit(big, "");
  // One byte over kPackageLimit, 269484032. truncate only sets the length, so the test writes no
  // data, and readBounded refuses by the size from fstat before reading.
  ASSERT_EQ(::truncate(big.c_str(), 269484033), 0);
  // The name has a package's ending so that it gets past FormatOf; the refusal then comes from
  // readBounded, which takes regular files only.
  std::string folder = (dir / "folder.vtmod.tar.gz").string();
  fs::create_directory(folder);
  // The manifest names a digest of 64 times "a", which isn't this program's. The expected text
  // comes from the step after VerifyPackage, so the signature itself has to pass.
  std::string lying = crafted("the real program",
                              manifestText("2.0.0") + "os: linux\narch: amd64\nsha256: " + std::string(64, 'a') + "\n");
  struct Case {
    const char* name;
    std::string pkg;
    const signing::Verifier* v;
    Revocations* revs;
    // An empty text means that some error is expected but its wording isn't compared.
    std::string want;
  };
  revokeAll revs(leaks());
  std::string fresh = sign(program("three"), manifestText("3.0.0"));
  Case cases[] = {
      {"another package of that version", other, verifier.get(), nullptr,
       "acme/widget 1.0.0 is installed from another package; remove its directory, " + dirOf + ", first"},
      {"too large", big, verifier.get(), nullptr, "the package is too large"},
      {"a folder", folder, verifier.get(), nullptr, "can't read the package at " + folder},
      {"no verifier", fresh, nullptr, nullptr, "the package was signed under a key this build doesn't know"},
      {"a program that isn't its manifest's", lying, verifier.get(), nullptr,
       "the package's program isn't the one its manifest names"},
      {"revoked", fresh, verifier.get(), &revs, "acme/widget 3.0.0 is revoked (security): it sends your keys away"},
      {"not a package name", good + ".bak", verifier.get(), nullptr, ""},
  };
  for (const auto& c : cases) {
    auto r = Install(modules, c.pkg, c.v, c.revs);
    ASSERT_TRUE(r.Err) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(r.Err.Text(), c.want) << c.name;
    }
    // Each case fails before unpack, the one step whose failure still returns a filled result.
    EXPECT_TRUE(r.Got.Dir.empty()) << c.name;
  }
  // The text around ErrOtherPackage is built with %w, so base::Is still finds the error inside it.
  EXPECT_TRUE(base::Is(Install(modules, other, verifier.get(), nullptr).Err, ErrOtherPackage));
  InstallResult revoked = Install(modules, fresh, verifier.get(), &revs);
  const auto* re = base::As<RevokedError>(revoked.Err);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Entry.Reason, "security");
  // Both packages were refused before unpack, so neither version may have left a folder.
  EXPECT_FALSE(fs::exists(modules + "/acme/widget/3.0.0"));
  EXPECT_FALSE(fs::exists(modules + "/acme/widget/2.0.0"));

  // A version folder whose program changed is another package too.
  spit(dirOf + "/module", "changed");
  // The manifest and signature still match here; the program's digest alone makes installedAlready
  // see another package.
  EXPECT_TRUE(base::Is(Install(modules, good, verifier.get(), nullptr).Err, ErrOtherPackage));
}

TEST_F(Packages, TrustTest) {
  std::string amd = install(sign(program("amd"), manifestText("1.0.0"))).Dir;
  // Install doesn't look at platform or contract, so this package and the contract 2 one below are
  // stored without complaint and are refused only by check.
  std::string arm = install(sign(program("arm"), manifestText("1.1.0"), "linux", "arm64")).Dir;
  std::string two = install(sign(program("two"), manifestText("2.0.0", 2))).Dir;
  std::string changed = install(sign(program("was"), manifestText("1.2.0"))).Dir;
  spit(changed + "/module", "now");
  std::string linked = install(sign(program("linked"), manifestText("1.3.0"))).Dir;
  // The link leads to the genuine program, whose digest would match if it were followed. The
  // refusal therefore comes from O_NOFOLLOW and not from the contents.
  fs::rename(linked + "/module", linked + "/real");
  fs::create_symlink(linked + "/real", linked + "/module");
  std::string foreign = install(sign(program("foreign"), manifestText("1.4.0"))).Dir;
  spit(foreign + "/signature", "VANTREL-SIG-1.garbage");

  revokeAll revs(leaks());
  // revs lives on the stack, so the deleter does nothing; the pointer only lends it to Trust and
  // must not outlive it.
  auto revsPtr = std::shared_ptr<Revocations>(&revs, [](Revocations*) {});
  struct Case {
    const char* name;
    std::string dir;
    Trust t;
    std::string want;  // empty: passes
  } cases[] = {
      {"passes", amd, trust(), ""},
      {"no verifier", amd, Trust{}, "its package signature doesn't verify"},
      {"a signature that fails", foreign, trust(), "its package signature doesn't verify"},
      {"another platform", arm, trust(), "its package is for linux/arm64"},
      {"a program replaced after install", changed, trust(), "its program changed since it was signed"},
      {"a link for a program", linked, trust(), "its program changed since it was signed"},
      {"contract 2", two, trust(), "it needs contract 2; this Vantrel speaks 1"},
      {"revoked", amd, Trust{verifier, revsPtr}, "revoked (security): it sends your keys away"},
      {"a missing folder", modules + "/acme/widget/9.0.0", trust(), "its package signature doesn't verify"},
  };
  for (const auto& c : cases) {
    Checked got = check(c.t, c.dir);
    if (c.want.empty()) {
      ASSERT_FALSE(got.Err) << c.name << ": " << got.Err.Text();
      EXPECT_EQ(got.Program, c.dir + "/module");
      EXPECT_GE(got.File.Fd(), 0);
      EXPECT_EQ(got.Label, "developer cert dev-7");
      EXPECT_EQ(got.Manifest.Version, "1.0.0");
      continue;
    }
    EXPECT_EQ(storeRefusal(got.Err), c.want) << c.name;
    // check moves the descriptor into its result only when everything passed, so a refused package
    // offers nothing to run.
    EXPECT_LT(got.File.Fd(), 0) << c.name;
  }
  // A revocation refusal still names the package, for asking again later.
  Checked r = check(Trust{verifier, revsPtr}, amd);
  EXPECT_TRUE(r.Tested);
  EXPECT_EQ(r.Manifest.ID, "acme/widget");
  EXPECT_EQ(base::As<modhost::Refused>(r.Err)->State, "revoked (security)");
  // The same signer and manifest that were just refused have no entry once there is no one to ask.
  EXPECT_FALSE(revoked(nullptr, r.Signer, r.Manifest).has_value());
}

TEST_F(Packages, WindowsPackageIsUnpackedAsModuleExe) {
  std::string pkg = sign(program("MZ"), manifestText("1.0.0"), "windows", "amd64");
  ASSERT_TRUE(pkg.ends_with(".vtmod.zip")) << pkg;
  Installed got = install(pkg);
  EXPECT_TRUE(fs::exists(got.Dir + "/module.exe"));
  EXPECT_FALSE(fs::exists(got.Dir + "/module"));
  // The repeat is recognised only if installedAlready hashes module.exe, the name programName
  // gives for the manifest's os.
  EXPECT_TRUE(install(pkg).Again);
  // The reason names the platform, not a changed program, because check compares platforms before
  // it opens "module", which doesn't exist here.
  EXPECT_EQ(storeRefusal(check(trust(), got.Dir).Err), "its package is for windows/amd64");
}

TEST(Store, NewestVersion) {
  char tmpl[] = "/tmp/remote-newest-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path m = tmpl;
  // The module's folder doesn't exist yet, which counts as having no versions.
  EXPECT_EQ(newestVersion(m.string(), "acme/widget"), "");
  // The numbers are compared as numbers, so 1.10.0 is above 1.2.0, and a release is above its own
  // rc. The last two names aren't valid versions.
  for (const char* v : {"1.2.0", "1.10.0", "1.10.0-rc.1", "latest", ".install-abc123"})
    fs::create_directories(m / "acme" / "widget" / v);
  // A valid version name, and higher than the others, but skipped because it isn't a folder.
  spit(m / "acme" / "widget" / "9.0.0", "a file, not a version");
  EXPECT_EQ(newestVersion(m.string(), "acme/widget"), "1.10.0");
  // Build metadata doesn't raise a version, so the two compare equal, and the sort puts the
  // shorter "1.10.0" first, where it stays the best.
  fs::create_directories(m / "acme" / "widget" / "1.10.0+b2");
  EXPECT_EQ(newestVersion(m.string(), "acme/widget"), "1.10.0");
  fs::remove_all(m);
}

TEST(Store, BoundedReadsAndDigests) {
  char tmpl[] = "/tmp/remote-read-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path d = tmpl;
  spit(d / "f", "12345");
  // A file of exactly the limit is accepted; one byte less in the limit, as on the next line,
  // refuses it.
  EXPECT_EQ(readBounded((d / "f").string(), 5).value_or(""), "12345");
  EXPECT_TRUE(base::Is(readBounded((d / "f").string(), 4).error(), ErrTooLarge));
  // A folder can be opened for reading, so it is the file type test that has to turn it away.
  EXPECT_EQ(readBounded(d.string(), 5).error().Text(), d.string() + " isn't a regular file");
  EXPECT_FALSE(readBounded((d / "none").string(), 5).has_value());
  // Nothing ever writes to this FIFO. A blocking open would wait forever, so the test also covers
  // O_NONBLOCK in fileSum.
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(fileSum((d / "fifo").string()).has_value());
  EXPECT_FALSE(fileSum(d.string()).has_value());
  std::string sum = fileSum((d / "f").string()).value_or("");
  EXPECT_EQ(sum, signing::SHA256("12345"));
  std::string hex = "5994471abb01112afcc18159f6cc74b4f511b99806da59b3caf5a9c173cacfc5";
  EXPECT_TRUE(sumMatches(sum, hex));
  std::string upper = hex;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(sumMatches(sum, upper));
  // With 62 digits here and 66 on the next line, the length test refuses both. The "zz" case has
  // the right 64 characters and fails in hexVal instead.
  EXPECT_FALSE(sumMatches(sum, hex.substr(2)));
  EXPECT_FALSE(sumMatches(sum, hex + "00"));
  EXPECT_FALSE(sumMatches(sum, "zz" + hex.substr(2)));
  fs::remove_all(d);
}

}  // namespace
}  // namespace vantrel::remote
