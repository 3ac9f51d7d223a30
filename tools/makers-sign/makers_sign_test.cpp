// makers-sign as the makers run it, checked with the openssl command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/context.h"
#include "base/process.h"
#include "internal/packages/vtmod/vtmod.h"
#include "internal/signing/signing.h"

namespace vantrel::signing {
namespace {

namespace fs = std::filesystem;

// The default of -1 is none of the exit codes the tests expect, which are 0, 1 and 2.
struct Ran {
  int status = -1;
  std::string out, err;
};

// A command that gives no result fails the test here and returns the default Ran, so callers need
// only look at the status.
Ran run(std::vector<std::string> argv) {
  auto out = base::Output(base::Background(), argv, 1 << 20, std::chrono::seconds(30));
  EXPECT_TRUE(out.has_value()) << argv[0];
  if (!out) return {};
  return {out->Status, out->Stdout, out->Stderr};
}

// Puts the program in front as argv[0], so args begin with the subcommand.
Ran tool(std::vector<std::string> args) {
  args.insert(args.begin(), MAKERS_SIGN);
  return run(std::move(args));
}

// A file that cannot be opened reads as an empty string, so the caller sees a failed comparison
// and not an error.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Replaces what the file held. The stream closes on return, so a command run next sees all the
// bytes.
void spit(const fs::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary);
  f << data;
}

// The tool ends its printed values and its pub and cert files with a newline, which would spoil
// comparisons and decoding.
std::string trim(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Each test works in a temporary folder of its own, and TearDown removes it together with the keys
// made there.
class MakersSign : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/makers-sign-XXXXXX";
    // mkdtemp writes the final name over the X's, so the template must be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // A raw Ed25519 public key as the DER that openssl reads.
  fs::path derOf(std::string_view pub, std::string_view name) {
    // The length is given because the last byte is zero, where a plain C string would end. These
    // 12 bytes and the 32 of the key make the 44 that openssl prints for a public key.
    static const std::string prefix("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
    fs::path p = dir / name;
    spit(p, prefix + std::string(pub));
    return p;
  }
  // openssl pkeyutl -verify -rawin over exact bytes.
  bool opensslVerifies(std::string_view pub, std::string_view message, std::string_view sig) {
    // The file names are the same in each call, so a later check overwrites the files of the one
    // before.
    fs::path key = derOf(pub, "verify.der"), msg = dir / "message", sf = dir / "sig";
    spit(msg, message);
    spit(sf, sig);
    // With -rawin openssl takes the message itself and not a digest of it, as Ed25519 needs.
    Ran r = run({"openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", key, "-rawin", "-in", msg,
                 "-sigfile", sf});
    return r.status == 0;
  }

  fs::path dir;
};

TEST_F(MakersSign, RootCertAndIndex) {
  Ran root = tool({"root", dir / "root"});
  ASSERT_EQ(root.status, 0) << root.err;
  struct stat st;
  ASSERT_EQ(stat((dir / "root/key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The pub file holds the key openssl finds in key.pem, and the id is its SHA-256's first 8 bytes in hex.
  Ran der = run({"openssl", "pkey", "-in", dir / "root/key.pem", "-pubout", "-outform", "DER"});
  ASSERT_EQ(der.status, 0) << der.err;
  ASSERT_EQ(der.out.size(), 44u);
  // Drops the 12-byte DER prefix and leaves the raw 32-byte key.
  std::string rootPub = der.out.substr(12);
  EXPECT_EQ(DecodeStd(trim(slurp(dir / "root/pub"))), rootPub);
  spit(dir / "root.raw", rootPub);
  Ran sum = run({"openssl", "dgst", "-sha256", "-r", (dir / "root.raw").string()});
  ASSERT_EQ(sum.status, 0) << sum.err;
  // With -r the digest comes first on the line, and 8 bytes are 16 hex digits.
  EXPECT_EQ(trim(root.out), sum.out.substr(0, 16));

  Ran cert = tool({"cert", dir / "root", "revocation", dir / "idx"});
  ASSERT_EQ(cert.status, 0) << cert.err;
  std::string signingPub = *DecodeStd(trim(slurp(dir / "idx/pub")));
  EXPECT_EQ(trim(cert.out), KeyID(signingPub));
  std::string certText = trim(slurp(dir / "idx/cert"));
  // The part before the first dot is the certificate's JSON in base64url. If it does not decode,
  // the empty string makes the searches below fail with a message.
  std::string json = DecodeURL(certText.substr(0, certText.find('.'))).value_or("");
  EXPECT_NE(json.find("\"v\":2"), std::string::npos) << json;
  EXPECT_NE(json.find("\"purpose\":\"revocation\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"root\":\"" + trim(root.out) + "\""), std::string::npos) << json;

  spit(dir / "body", "sequence: 1\n");
  Ran index = tool({"index", dir / "idx", dir / "body"});
  ASSERT_EQ(index.status, 0) << index.err;
  size_t lf = index.out.find('\n');
  ASSERT_NE(lf, std::string::npos);
  // Only the first newline divides the signed line from the body; the body keeps its own.
  std::string line = index.out.substr(0, lf), body = index.out.substr(lf + 1);
  EXPECT_EQ(body, "sequence: 1\n");
  ASSERT_EQ(line.rfind("VANTREL-IDX-1.", 0), 0u);
  // 14 is the length of the prefix just checked, its dot included.
  std::string rest = line.substr(14);
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    // For "a.b.c" at is 0, 2 and 4. On the last part dot is npos, and npos - at is still far
    // longer than the text, so substr takes the rest.
    size_t dot = rest.find('.', at);
    parts.push_back(DecodeURL(rest.substr(at, dot - at)).value_or(""));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  ASSERT_EQ(parts.size(), 3u);
  // Follows the chain with openssl alone: the root's key signed the certificate in parts[0], and
  // the certified key signed the body.
  EXPECT_TRUE(opensslVerifies(rootPub, parts[0], parts[1]));
  EXPECT_TRUE(opensslVerifies(signingPub, body, parts[2]));
  // One byte more must break the signature; this shows that the helper can also say no.
  EXPECT_FALSE(opensslVerifies(signingPub, body + "x", parts[2]));

  Verifier v;
  v.Roots[trim(root.out)] = rootPub;
  EXPECT_TRUE(v.VerifyIndex(line, body).ok());

  // A second root over the first is refused; the key stays.
  std::string pem = slurp(dir / "root/key.pem");
  EXPECT_EQ(tool({"root", dir / "root"}).status, 1);
  EXPECT_EQ(slurp(dir / "root/key.pem"), pem);

  // "signing" is not a purpose. The tool finds that out before it makes a key pair, so the folder
  // must not exist afterwards.
  Ran bad = tool({"cert", dir / "root", "signing", dir / "other"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_FALSE(fs::exists(dir / "other"));
  EXPECT_EQ(tool({"index", dir / "idx"}).status, 2);
}

TEST_F(MakersSign, ReleaseDevCertAndSignature) {
  Ran root = tool({"root", dir / "root"});
  ASSERT_EQ(root.status, 0) << root.err;
  Verifier v;
  v.Roots[trim(root.out)] = *DecodeStd(trim(slurp(dir / "root/pub")));
  // Each folder is named after its purpose, so dir / "release" below is the signer certified for
  // releases.
  for (std::string p : {"release", "developer", "marketplace"})
    ASSERT_EQ(tool({"cert", dir / "root", p, dir / p}).status, 0) << p;

  spit(dir / "release.yaml", "version: 1.0.0\n");
  Ran rel = tool({"release", dir / "release", dir / "release.yaml"});
  ASSERT_EQ(rel.status, 0) << rel.err;
  size_t lf = rel.out.find('\n');
  auto id = v.VerifyRelease(rel.out.substr(0, lf), rel.out.substr(lf + 1));
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, KeyID(*DecodeStd(trim(slurp(dir / "release/pub")))));
  // A signing key serves its own purpose only.
  EXPECT_EQ(tool({"index", dir / "release", dir / "release.yaml"}).status, 1);

  // The public half starts at byte 32 of the generated key; only that half is handed to the tool.
  std::string devKey = GenerateKey().value();
  Ran dev = tool({"dev-cert", dir / "developer", "acme", EncodeStd(devKey.substr(32)), "dev-7", "Ada"});
  ASSERT_EQ(dev.status, 0) << dev.err;
  auto d = v.VerifyDev(dev.out);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->Namespace, "acme");
  EXPECT_EQ(d->ID, "dev-7");
  EXPECT_EQ(d->Name, "Ada");
  // The signer and key are those that worked above; with the namespace vantrel the signing itself
  // is refused, hence 1 and not the usage error 2.
  EXPECT_EQ(tool({"dev-cert", dir / "developer", "vantrel", EncodeStd(devKey.substr(32)), "dev-8"}).status, 1);

  std::string manifest = "id: acme/widget\nname: Widget\nversion: 1.0.0\ncontract: 1\nnamespace: acme\nos: linux\n"
                         "arch: amd64\nsha256: " + std::string(64, 'a') + "\npublisher_cert: acme-1\nsource:\n"
                         "  url: https://example.com/w\n  tag: v1\n  commit: " + std::string(40, 'c') +
                         "\n  licence: MIT\n";
  spit(dir / "manifest.yaml", manifest);
  Ran sig = tool({"signature", dir / "marketplace", dir / "manifest.yaml"});
  ASSERT_EQ(sig.status, 0) << sig.err;
  auto pkg = v.VerifyPackage(sig.out, manifest);
  ASSERT_TRUE(pkg) << pkg.error().Text();
  EXPECT_TRUE(pkg->Signer.Marketplace());

  // A whole package, filled for linux and amd64 the way `dev sign` fills one.
  std::string unfilled = manifest;
  // Cuts the adjacent os, arch and sha256 lines, which the tool fills in itself. Building the same
  // text again gives the length: 10 + 12 + 73 = 95 bytes.
  unfilled.replace(unfilled.find("os: linux\n"), ("os: linux\narch: amd64\nsha256: " + std::string(64, 'a') + "\n").size(), "");
  spit(dir / "unfilled.yaml", unfilled);
  spit(dir / "program", "#!/bin/sh\n");
  fs::create_directory(dir / "out");
  Ran made = tool({"package", dir / "marketplace", dir / "program", dir / "unfilled.yaml", dir / "out"});
  // The slash in the id acme/widget becomes a dash in the file name.
  fs::path path = dir / "out/acme-widget-1.0.0-linux-amd64.vtmod.tar.gz";
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "Wrote " + path.string() + ".\n");
  std::string bytes = slurp(path);
  archive::StringSource in(bytes);
  auto read = vtmod::Read(in, vtmod::Format::TarGz);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->Program, "#!/bin/sh\n");
  // Checks the signature against the manifest from the archive, which is the filled text and not
  // unfilled.yaml.
  auto checked = v.VerifyPackage(read->Signature, read->Manifest);
  ASSERT_TRUE(checked) << checked.error().Text();
  EXPECT_TRUE(checked->Signer.Marketplace());
  std::string digest;
  // Writes the high half of the byte and then the low: 0xaf gives 'a' and 'f'. The unsigned type
  // matters, as a negative char would index before the digits.
  for (unsigned char c : SHA256("#!/bin/sh\n")) digest += "0123456789abcdef"[c >> 4], digest += "0123456789abcdef"[c & 15];
  EXPECT_EQ(checked->Manifest.SHA256, digest);
  // The same command again meets the package it has just written and must fail.
  EXPECT_EQ(tool({"package", dir / "marketplace", dir / "program", dir / "unfilled.yaml", dir / "out"}).status, 1);
}

// No private key of any pair is kept in the source tree.
TEST(SourceTree, HoldsNoPrivateKey) {
  if (!fs::exists(fs::path(SOURCE_DIR) / ".git")) GTEST_SKIP() << "not a git checkout";
  // Split so that this file does not find itself: the PKCS#8 opening of an
  // Ed25519 key in base64, and a PEM armour line.
  std::string ed25519 = std::string("MC4CAQAwBQYDK2Vw") + "BCIE";
  // The optional word also matches armour that names a key type, and the anchor at the end passes
  // over lines where more text follows the armour.
  std::string armour = std::string("-----BEGIN ([A-Z]+ )?PRIVATE") + " KEY-----\\s*$";
  Ran r = run({"git", "-C", SOURCE_DIR, "grep", "-n", "-E", "-e", ed25519, "-e", armour});
  // git grep exits with 0 on a match, 1 on none and a higher code on an error, so only 1 shows
  // that the search ran and found nothing.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
}

}  // namespace
}  // namespace vantrel::signing
