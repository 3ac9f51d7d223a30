// `vantrel dev` end to end in a temporary folder, checked with openssl,
// tar and python3.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "internal/packages/dev/dev.h"
#include "internal/packages/vtmod/vtmod.h"
#include "internal/signing/signing.h"

namespace vantrel::dev {
namespace {

namespace fs = std::filesystem;

// Runs the developer commands in process against a fresh temporary folder and compares exit
// status, streams and files with exact expectations. The cli helper catches what devCLI prints,
// while run starts real programs, so keys and packages are also judged by tools outside this code
// base. The Dev fixture builds its chain in order: a root key, a signing key certified by it, then
// a developer key from keygen certified by the signing key. Key and certificate reach the sign
// command through two environment variables, which belong to the whole process, so TearDown unsets
// them.
struct Ran {
  int status = -1;
  std::string out, err;
};

// devCLI with its streams caught.
Ran cli(const Args& args) {
  std::FILE* o = std::tmpfile();
  std::FILE* e = std::tmpfile();
  Ran r;
  r.status = devCLI(args, o, e);
  for (auto [f, s] : {std::pair{o, &r.out}, std::pair{e, &r.err}}) {
    // devCLI leaves each stream at its end, so without the rewind the first read would find
    // nothing. Closing a tmpfile also deletes it.
    std::rewind(f);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s->append(buf, n);
    std::fclose(f);
  }
  return r;
}

Ran run(const std::vector<std::string>& argv) {
  auto out = base::Output(argv, 1 << 20, std::chrono::seconds(60));
  EXPECT_TRUE(out.has_value()) << argv[0];
  // An empty Ran keeps status -1, so a program that could not be run also fails a caller's check
  // for status 0.
  if (!out) return {};
  return {out->Status, out->Stdout, out->Stderr};
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before another program opens it. An existing file is truncated but keeps its mode.
void spit(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

// It carries no os, arch or sha256 line: signing adds those to the package's own copy.
const std::string kManifest = "id: acme/widget\nname: Widget\nversion: 1.0.0\ncontract: 1\nnamespace: acme\n";

// The public half of the returned key starts at byte 32, which is why callers pass substr(32)
// wherever a public key is wanted. The check is an EXPECT because an ASSERT can't be used in a
// function that returns a value.
std::string mustKey() {
  auto k = signing::GenerateKey();
  EXPECT_TRUE(k.has_value());
  return k.value_or("");
}

class Dev : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/dev-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::create_directory(dir / "out");
    // A root, its developer signing key, and a certificate for a developer key.
    root = mustKey();
    std::string signKey = mustKey();
    auto cert = signing::Certify(root, signKey.substr(32), signing::PurposeDeveloper,
                                 std::chrono::sys_days(std::chrono::year(2026) / 1 / 15));
    ASSERT_TRUE(cert.has_value()) << cert.error().Text();
    // Has to be set before writeCert runs, since that signs the developer certificate with it.
    signer = signing::Signer{signKey, *cert};
    Ran k = cli({"keygen", (dir / "dev.pem").string()});
    ASSERT_EQ(k.status, 0) << k.err;
    size_t at = k.out.find("public key: ");
    ASSERT_NE(at, std::string::npos);
    // The label is 12 characters long, and 32 key bytes in padded base64 take 44 characters (11
    // groups of 4).
    pub = k.out.substr(at + 12, 44);
    writeCert("acme", *signing::DecodeStd(pub));
    spit(dir / "module", "#!/bin/sh\necho widget\n");
    spit(dir / "manifest.yaml", kManifest);
    setenv("VANTREL_DEV_KEY", (dir / "dev.pem").c_str(), 1);
    setenv("VANTREL_DEV_CERT", (dir / "dev.cert").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VANTREL_DEV_KEY");
    unsetenv("VANTREL_DEV_CERT");
    fs::remove_all(dir);
  }
  // Replaces dev.cert, so a test can call it again to get a validly signed certificate for another
  // namespace or another key. SetUp needs it to run after signer and pub are known.
  void writeCert(const std::string& ns, const std::string& key) {
    signing::DevCert d;
    d.ID = "dev-1";
    d.Namespace = ns;
    d.Pub = key;
    d.Issued = std::chrono::sys_days(std::chrono::year(2026) / 2 / 1);
    auto text = signer.SignDev(d);
    ASSERT_TRUE(text.has_value()) << text.error().Text();
    // Wrapped over lines, as a mail might carry it.
    spit(dir / "dev.cert", "  " + text->substr(0, 60) + "\n  " + text->substr(60) + "\n");
  }
  Ran sign(Args extra = {}) {
    Args a = {"sign", (dir / "module").string(), (dir / "manifest.yaml").string(), (dir / "out").string()};
    // Extra options land after the three plain arguments, which works because the parser takes
    // options in any position.
    a.insert(a.end(), extra.begin(), extra.end());
    return cli(a);
  }
  signing::Verifier verifier() const {
    signing::Verifier v;
    // Only the root's public half is known here, so the signing key and the developer key must be
    // proved by what the package's signature carries.
    v.Roots.emplace(signing::KeyID(root.substr(32)), root.substr(32));
    return v;
  }

  fs::path dir;
  std::string root, pub;
  signing::Signer signer;
};

TEST(DevCLI, UsageErrors) {
  for (const Args& a : {Args{}, Args{"keygen"}, Args{"keygen", "a", "b"}, Args{"publish"}, Args{"sign"},
                        Args{"sign", "a", "b"}, Args{"sign", "a", "b", "c", "d"}, Args{"sign", "-h"},
                        Args{"sign", "--color", "x", "a", "b", "c"}, Args{"sign", "a", "b", "c", "--os"}}) {
    // Bad usage gives status 2 and the usage text alone; a well-formed command that fails gives 1.
    // The last case ends in an option with no value, and the one before it has an unknown option.
    Ran r = cli(a);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(a);
    EXPECT_EQ(r.err, std::string(kUsage) + "\n");
    EXPECT_EQ(r.out, "");
  }
  // Four line breaks inside the text plus the one added when it is printed make five lines.
  EXPECT_EQ(std::count(kUsage.begin(), kUsage.end(), '\n'), 4);
}

TEST(DevCLI, OptionsAnywhereAmongThePlainArguments) {
  struct Case {
    Args args;
    std::string os, arch;
  } cases[] = {
      {{"e", "m", "o"}, "linux", "amd64"},
      {{"--os", "windows", "e", "m", "o"}, "windows", "amd64"},
      {{"e", "m", "o", "-arch=arm64", "-os", "darwin"}, "darwin", "arm64"},
      {{"e", "--arch", "arm64", "m", "--os=freebsd", "o"}, "freebsd", "arm64"},
  };
  // Between them the cases cover one dash and two, a value after "=" or as the next argument, and
  // the defaults linux and amd64 when an option is absent.
  for (const Case& c : cases) {
    auto a = parseSignArgs(c.args);
    ASSERT_TRUE(a.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(a->executable, "e");
    EXPECT_EQ(a->manifest, "m");
    EXPECT_EQ(a->outDir, "o");
    EXPECT_EQ(a->os, c.os);
    EXPECT_EQ(a->arch, c.arch);
  }
}

TEST_F(Dev, KeygenWritesAPrivateFileOnceThatOpensslReads) {
  fs::path key = dir / "dev.pem";
  struct stat st;
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  // The mask keeps the set-user, set-group and sticky bits as well, so a stray one of those would
  // fail the check too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string before = slurp(key);

  Ran again = cli({"keygen", key.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "dev keygen: " + key.string() + " already exists; refusing to overwrite it\n");
  EXPECT_EQ(slurp(key), before);

  // A link at the path is refused like a file, and its target is not made.
  fs::create_symlink(dir / "elsewhere.pem", dir / "link.pem");
  Ran link = cli({"keygen", (dir / "link.pem").string()});
  EXPECT_EQ(link.status, 1);
  EXPECT_NE(link.err.find("already exists; refusing to overwrite it"), std::string::npos);
  // The link dangles, and exists follows links, so the target's own path is checked here to show
  // that keygen did not create it through the link.
  EXPECT_FALSE(fs::exists(dir / "elsewhere.pem"));

  Ran missing = cli({"keygen", (dir / "no/such/dev.pem").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "dev keygen: open " + (dir / "no/such/dev.pem").string() + ": no such file or directory\n");

  // What keygen printed for the key in SetUp: the public key and its id, never the private key.
  Ran fresh = cli({"keygen", (dir / "second.pem").string()});
  ASSERT_EQ(fresh.status, 0);
  std::string p = fresh.out.substr(fresh.out.find("public key: ") + 12, 44);
  std::string id = signing::KeyID(*signing::DecodeStd(p));
  EXPECT_EQ(fresh.out.substr(0, fresh.out.find("public key: ")),
            "Wrote your developer key to " + (dir / "second.pem").string() +
                ". Keep it private and backed up: it never leaves\nthis machine, and a lost key means a new "
                "certificate.\n\n");
  EXPECT_NE(fresh.out.find("public key: " + p + "\nkey ID:     " + id + "\n\n"), std::string::npos);
  EXPECT_EQ(id.size(), 16u);
  std::string pem = slurp(dir / "second.pem");
  EXPECT_EQ(fresh.out.find("PRIVATE"), std::string::npos);
  // The PEM header line takes 28 characters with its line break, so this picks the first 40
  // characters of the encoded key itself.
  EXPECT_EQ(fresh.out.find(pem.substr(28, 40)), std::string::npos);

  Ran text = run({"openssl", "pkey", "-in", (dir / "second.pem").string(), "-noout", "-text"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("ED25519 Private-Key"), std::string::npos) << text.out;
  Ran der = run({"openssl", "pkey", "-in", (dir / "second.pem").string(), "-pubout", "-outform", "DER"});
  ASSERT_EQ(der.status, 0);
  // The DER form of the public key ends in its 32 raw bytes. openssl derives them from the private
  // file, so a match proves that the printed key belongs to the written one.
  EXPECT_EQ(signing::EncodeStd(der.out.substr(der.out.size() - 32)), p);
}

TEST_F(Dev, SignWritesAPackageThatVerifies) {
  Ran r = sign();
  // The slash of the identifier becomes a dash, and linux and amd64 are the defaults, as sign is
  // given no options.
  std::string path = (dir / "out/acme-widget-1.0.0-linux-amd64.vtmod.tar.gz").string();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Wrote " + path + ".\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  std::string bytes = slurp(path);
  archive::StringSource in(bytes);
  auto pkg = vtmod::Read(in, vtmod::Format::TarGz);
  ASSERT_TRUE(pkg.has_value()) << pkg.error().Text();
  EXPECT_EQ(pkg->Program, slurp(dir / "module"));
  Ran sum = run({"sha256sum", (dir / "module").string()});
  // sha256sum prints 64 hex digits before the file name. The search also fixes the order of the
  // three added lines, with nothing between them.
  EXPECT_NE(pkg->Manifest.find("os: linux\narch: amd64\nsha256: " + sum.out.substr(0, 64) + "\n"), std::string::npos)
      << pkg->Manifest;
  auto v = verifier().VerifyPackage(pkg->Signature, pkg->Manifest);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->Signer.Dev->Namespace, "acme");

  // The signature's last part, checked by openssl over the manifest's bytes with the printed key.
  std::string last = pkg->Signature.substr(pkg->Signature.rfind('.') + 1);
  // The signature text is split by dots and its last part is URL-safe base64, while openssl wants
  // the raw bytes in a file.
  spit(dir / "sig", *signing::DecodeURL(last));
  spit(dir / "manifest.signed", pkg->Manifest);
  // The length 12 is given because the prefix ends in a zero byte, which a plain C string would
  // drop. With the 32 key bytes it forms the DER file that openssl reads.
  spit(dir / "pub.der", std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) + *signing::DecodeStd(pub));
  // Ed25519 signs the message itself and not a digest made beforehand, hence -rawin.
  Ran ok = run({"openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", (dir / "pub.der").string(),
                "-rawin", "-in", (dir / "manifest.signed").string(), "-sigfile", (dir / "sig").string()});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;

  // UTC and numeric owners keep the listing independent of the machine's time zone and user names.
  Ran list = run({"tar", "--utc", "--numeric-owner", "-tzvf", path});
  EXPECT_EQ(list.status, 0) << list.err;
  std::istringstream lines(list.out);
  std::string line;
  std::vector<std::string> want = {"-rwxr-xr-x 0/0", "-rw-r--r-- 0/0", "-rw-r--r-- 0/0"};
  std::vector<std::string> names = {"module", "manifest.yaml", "signature"};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(line.starts_with(want[i])) << line;
    EXPECT_NE(line.find("1970-01-01 00:00 " + names[i]), std::string::npos) << line;
  }

  // Twice into one folder.
  Ran twice = sign();
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.err, "dev sign: " + path + " already exists; refusing to overwrite it\n");
  EXPECT_EQ(slurp(path), bytes);
  // The os, arch and sha256 lines go into the package only; the developer's own manifest stays as
  // it was.
  EXPECT_EQ(slurp(dir / "manifest.yaml"), kManifest);
}

TEST_F(Dev, WindowsPackagesAreZips) {
  Ran r = sign({"--os", "windows"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string path = (dir / "out/acme-widget-1.0.0-windows-amd64.vtmod.zip").string();
  EXPECT_EQ(r.out, "Wrote " + path + ".\n");
  std::string py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  Ran z = run({py, "-c",
               "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nprint(z.testzip())\n"
               "for i in z.infolist(): print(i.filename, i.date_time, oct(i.external_attr >> 16), repr(i.extra))",
               path});
  // None from testzip means that every entry's checksum matched. Zero date and time fields read as
  // 1980 with month and day 0, and the upper 16 bits of the attributes hold the Unix mode, 0755
  // for the program and 0644 for the rest.
  EXPECT_EQ(z.out,
            "None\nmodule.exe (1980, 0, 0, 0, 0, 0) 0o100755 b''\nmanifest.yaml (1980, 0, 0, 0, 0, 0) 0o100644 b''\n"
            "signature (1980, 0, 0, 0, 0, 0) 0o100644 b''\n")
      << z.err;
}

TEST_F(Dev, FailuresWriteNothing) {
  std::string rsa = run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"}).out;
  std::string ed = slurp(dir / "dev.pem");
  struct Case {
    const char* name;
    // Breaks one thing in an otherwise valid setup, so the message can be traced to that one
    // cause.
    std::function<void()> setup;
    std::string err;
  } cases[] = {
      {"rsa key", [&] { spit(dir / "dev.pem", rsa); }, "VANTREL_DEV_KEY: the file isn't a Vantrel developer key"},
      {"second block", [&] { spit(dir / "dev.pem", ed + ed); },
       "VANTREL_DEV_KEY: the file isn't a Vantrel developer key"},
      {"key unset", [] { unsetenv("VANTREL_DEV_KEY"); }, "VANTREL_DEV_KEY isn't set; set it to your file's path"},
      {"cert empty", [] { setenv("VANTREL_DEV_CERT", "", 1); },
       "VANTREL_DEV_CERT isn't set; set it to your file's path"},
      {"cert missing", [&] { fs::remove(dir / "dev.cert"); },
       "VANTREL_DEV_CERT: can't read " + (dir / "dev.cert").string()},
      {"cert garbage", [&] { spit(dir / "dev.cert", "hello"); },
       "VANTREL_DEV_CERT: not a developer certificate"},
      {"another namespace", [&] { writeCert("other", *signing::DecodeStd(pub)); },
       "the package's namespace isn't its signer's"},
      {"another key", [&] { writeCert("acme", mustKey().substr(32)); }, "the signing key isn't the certificate's"},
      {"manifest missing", [&] { fs::remove(dir / "manifest.yaml"); },
       "can't read " + (dir / "manifest.yaml").string()},
      {"sparse executable", [&] {
         // One byte over 256 MiB, 268435457 in all. Growing the file this way normally leaves a
         // hole, so it takes hardly any disk space.
         fs::resize_file(dir / "module", (256u << 20) + 1);
         fs::remove(dir / "manifest.yaml");  // too large before the manifest is read
       },
       (dir / "module").string() + " is too large"},
      {"output folder missing", [&] { fs::remove(dir / "out"); },
       "open " + (dir / "out/acme-widget-1.0.0-linux-amd64.vtmod.tar.gz").string() + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    // Each round first restores whatever an earlier case may have replaced, removed or unset. Only
    // then does setup run; the other way round, its damage would be undone before sign.
    spit(dir / "dev.pem", ed);
    chmod((dir / "dev.pem").c_str(), 0600);
    spit(dir / "module", "#!/bin/sh\n");
    spit(dir / "manifest.yaml", kManifest);
    writeCert("acme", *signing::DecodeStd(pub));
    fs::create_directories(dir / "out");
    setenv("VANTREL_DEV_KEY", (dir / "dev.pem").c_str(), 1);
    setenv("VANTREL_DEV_CERT", (dir / "dev.cert").c_str(), 1);
    c.setup();
    Ran r = sign();
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, "dev sign: " + c.err + "\n") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // One case removes the folder, and is_empty throws on a missing path. Where the folder exists
    // it must be wholly empty, so a leftover temporary file fails as well.
    if (fs::exists(dir / "out")) {
      EXPECT_TRUE(fs::is_empty(dir / "out")) << c.name;
    }
  }
}

}  // namespace
}  // namespace vantrel::dev
