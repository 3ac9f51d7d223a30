/*
 * The fixture gives each test a temporary directory, a developer key and a certificate for it,
 * then carries program bytes to a file, the file to a package and the package to an installed
 * module. SetUp fills the fields that the helpers share, so they work only after it has succeeded.
 * It also exports the key and certificate paths as environment variables, which belong to the
 * whole process and hold until TearDown. When FAKEINDEX is defined, a second helper runs a child
 * server over a directory and builds fetchers that reach it.
 */
#pragma once
// Test-only: signed packages made in the test, under test keys made in the
// test. Packages of a developer certificate for "acme" go through
// `vantrel dev sign` (devCLI); crafted ones (a digest that lies) are
// assembled and signed by hand.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/http/http.h"
#include "base/testing/child.h"
#include "internal/packages/dev/dev.h"
#include "internal/signing/revocation/store.h"
#include "internal/packages/remote/store.h"
#include "internal/packages/vtmod/vtmod.h"
#include "internal/signing/signing.h"
#include "internal/signing/testkeys.h"

namespace vantrel::remote::testing {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty string, the same as an empty file.
inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Replaces the whole file. The temporary stream closes at the end of the statement, so a following
// slurp sees the bytes. The parent directory must exist.
inline void spit(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

// The namespace line stays acme whatever id is passed, so a test can make the two disagree.
inline std::string manifestText(std::string_view version, int contract = 1, std::string_view id = "acme/widget") {
  return "id: " + std::string(id) + "\nname: Widget\nversion: " + std::string(version) +
         "\ncontract: " + std::to_string(contract) + "\nnamespace: acme\n";
}

// A manifest of a marketplace package (source and publisher named).
inline std::string marketText(std::string_view version, std::string_view id = "acme/widget",
                              std::string_view extra = "") {
  // Since extra comes last, an indented line in it continues the source block and an unindented
  // one starts a new top-level key.
  return manifestText(version, 1, id) + "publisher_cert: acme-1\nsource:\n  url: https://example.com/w\n  tag: v1\n"
         "  commit: " + std::string(40, 'c') + "\n  licence: MIT\n" + std::string(extra);
}

inline std::string hexOf(std::string_view raw) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    // The loop variable is unsigned so that bytes from 0x80 up don't become negative indexes; 0xaf
    // gives digits[10], then digits[15], which is "af".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class Packages : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/remote-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Only the path is formed here; the directory isn't created.
    modules = (dir / "state" / "modules").string();
    const auto& keys = signing::testing::Keys::Get();
    verifier = std::make_shared<const signing::Verifier>(keys.v);
    devKey = signing::testing::mustKey();
    // The certificate binds the public half of devKey to the namespace acme, the one manifestText
    // writes.
    signing::DevCert d;
    d.ID = "dev-7";
    d.Namespace = "acme";
    d.Pub = signing::testing::pubOf(devKey);
    d.Issued = signing::testing::day(2026, 2, 1);
    auto cert = keys.developer.SignDev(d);
    ASSERT_TRUE(cert.has_value()) << cert.error().Text();
    devCert = *cert;
    auto pem = signing::MarshalPrivateKey(devKey);
    ASSERT_TRUE(pem.has_value());
    spit(dir / "dev.pem", *pem);
    ::chmod((dir / "dev.pem").c_str(), 0600);
    // The file ends in a newline but devCert doesn't; crafted passes the member, while the
    // environment variable names the file.
    spit(dir / "dev.cert", devCert + "\n");
    ::setenv("VANTREL_DEV_KEY", (dir / "dev.pem").c_str(), 1);
    ::setenv("VANTREL_DEV_CERT", (dir / "dev.cert").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VANTREL_DEV_KEY");
    ::unsetenv("VANTREL_DEV_CERT");
    // The error_code form reports a failed removal without throwing, so a leftover directory
    // doesn't fail the test.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A package of this program made with `dev sign`; gives its path.
  std::string sign(const std::string& program, const std::string& manifest, std::string os = "linux",
                   std::string arch = "amd64") {
    // Each call has its own output directory, so the first entry found there at the end is the
    // package just made.
    fs::path work = dir / ("pkg" + std::to_string(++made));
    fs::create_directories(work / "out");
    spit(work / "manifest.yaml", manifest);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    int st = dev::devCLI({"sign", "--os", os, "--arch", arch, program, (work / "manifest.yaml").string(),
                          (work / "out").string()},
                         out, err);
    // A stream that was written must be repositioned before it is read. Up to 511 bytes of the
    // command's error text then go into the failure message.
    std::rewind(err);
    char buf[512] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, err);
    std::fclose(out);
    std::fclose(err);
    EXPECT_EQ(st, 0) << std::string(buf, n);
    for (const auto& e : fs::directory_iterator(work / "out")) return e.path().string();
    return "";
  }
  // A package of this program signed by the marketplace; gives its path.
  std::string market(const std::string& program, const std::string& manifest, std::string os = "linux",
                     std::string arch = "amd64") {
    // Fill gets the digest of the program file. The signature below covers the filled text, not
    // the manifest passed in, and the same filled manifest goes into the package.
    auto filled = manifest::Fill(manifest, os, arch, hexOf(signing::SHA256(slurp(program))));
    EXPECT_TRUE(filled) << filled.error().Text();
    if (!filled) return "";
    auto sig = signing::testing::Keys::Get().marketplace.SignPackage(filled->Text);
    EXPECT_TRUE(sig) << sig.error().Text();
    fs::path out = dir / ("market" + std::to_string(++made));
    fs::create_directories(out);
    auto path = dev::writePackage(out.string(), slurp(program), *filled, sig.value_or(""));
    EXPECT_TRUE(path) << path.error().Text();
    return path.value_or("");
  }
  // A program file of these bytes.
  std::string program(std::string_view bytes) {
    fs::path p = dir / ("prog" + std::to_string(++made));
    spit(p, bytes);
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  // A tar.gz package whose manifest (signed by the developer) is taken as given.
  std::string crafted(std::string_view program, const std::string& manifest) {
    // No Fill step runs here, so the digest in the manifest can differ from that of the program.
    vtmod::Package p;
    p.Program = std::string(program);
    p.Manifest = manifest;
    auto sig = signing::SignDevPackage(devKey, devCert, manifest);
    EXPECT_TRUE(sig.has_value()) << sig.error().Text();
    p.Signature = sig.value_or("");
    std::string bytes;
    EXPECT_FALSE(vtmod::Write(bytes, vtmod::Format::TarGz, p));
    fs::path path = dir / ("crafted" + std::to_string(++made) + ".vtmod.tar.gz");
    spit(path, bytes);
    return path.string();
  }
  Installed install(const std::string& pkg) {
    // A failed install is recorded as a test failure, yet the test goes on with whatever Got
    // holds.
    auto r = Install(modules, pkg, verifier.get(), nullptr);
    EXPECT_FALSE(r.Err) << r.Err.Text();
    return r.Got;
  }
  Trust trust() const { return Trust{verifier, nullptr}; }

  fs::path dir;
  std::string modules;
  std::shared_ptr<const signing::Verifier> verifier;
  std::string devKey, devCert;
  // One counter serves every helper and rises before use: program and then sign give prog1 and
  // pkg2.
  int made = 0;
};

#ifdef FAKEINDEX
// fakeindex over dir/srv, trusted through its CA; fetcher makes bounded
// HTTPS fetches.
class FakeIndex {
 public:
  explicit FakeIndex(const std::string& dir) : dir_(dir) {
    fs::create_directories(dir + "/srv/v1");
    auto child = base::Child::Start({FAKEINDEX, "--root", dir + "/srv", "--ca-out", dir + "/ca.pem"});
    EXPECT_TRUE(child) << child.error().Text();
    // After a failed start child_ stays null, url_ empty and client_ unset; log allows for the
    // null child.
    if (!child) return;
    child_ = std::move(*child);
    // The ready line carries the base URL. The CA file is read only after this wait, because the
    // child is what writes it.
    auto url = child_->WaitFor("ready ", std::chrono::seconds(60));
    EXPECT_TRUE(url) << child_->Log();
    url_ = url.value_or("");
    http::ClientOptions o;
    o.CAPEM = slurp(dir + "/ca.pem");
    auto cl = http::Client::New(o);
    EXPECT_TRUE(cl) << cl.error().Text();
    if (cl) client_ = *cl;
  }
  std::string url() const { return url_ + "/v1/index"; }
  // The server's output: one line per request.
  std::string log() const { return child_ ? child_->Log() : std::string(); }
  // The path is relative to the served root: "v1/index" lands in dir/srv/v1/index, matching the
  // path that url ends in.
  void put(const std::string& path, std::string_view data) const {
    fs::create_directories(fs::path(dir_ + "/srv/" + path).parent_path());
    spit(dir_ + "/srv/" + path, data);
  }
  std::unique_ptr<revocation::HTTP> fetcher(const std::string& url, int64_t limit = 0) const {
    auto h = std::make_unique<revocation::HTTP>();
    h->URL = url;
    h->Transport = client_;
    h->Timeout = 120 * base::Second;  // a 64 MiB package on a loaded machine
    h->Limit = limit;
    return h;
  }

 private:
  std::string dir_, url_;
  std::unique_ptr<base::Child> child_;
  std::shared_ptr<http::Client> client_;
};
#endif

}  // namespace vantrel::remote::testing
