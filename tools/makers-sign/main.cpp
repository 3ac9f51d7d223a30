// makers-sign: the makers' signing side. A key folder holds key.pem (the
// PKCS#8 private key, 0600), pub (the public key in standard base64) and,
// for a signing key, cert (its certificate's two parts).
//
//   makers-sign root DIR                  a root pair; prints its key id
//   makers-sign cert ROOTDIR PURPOSE DIR  a signing key certified by the root
//   makers-sign index SIGNER BODY         prints the signed index
//   makers-sign release SIGNER BODY       prints the signed release file
//   makers-sign dev-cert SIGNER NAMESPACE PUB CID [NAME]
//                                         prints a developer certificate issued today
//   makers-sign signature SIGNER MANIFEST prints a marketplace package signature
//   makers-sign package SIGNER EXECUTABLE MANIFEST OUTDIR
//                                         writes a marketplace-signed package (linux, amd64)
//
// Exit codes: 0, 1 on a failure, 2 on a usage error (an unknown purpose too).
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/atomicfile.h"
#include "base/format.h"
#include "base/readfile.h"
#include "internal/packages/dev/dev.h"
#include "internal/packages/vtmod/vtmod.h"
#include "internal/signing/signing.h"

namespace {

using namespace vantrel;

constexpr size_t kMaxBody = 16 << 20;

int usage() {
  std::fputs(
      "usage: makers-sign root DIR\n"
      "       makers-sign cert ROOTDIR PURPOSE DIR\n"
      "       makers-sign index SIGNER BODY\n"
      "       makers-sign release SIGNER BODY\n"
      "       makers-sign dev-cert SIGNER NAMESPACE PUB CID [NAME]\n"
      "       makers-sign signature SIGNER MANIFEST\n"
      "       makers-sign package SIGNER EXECUTABLE MANIFEST OUTDIR\n",
      stderr);
  return 2;
}

int fail(const base::Error& err) {
  std::fprintf(stderr, "makers-sign: %s\n", err.Text().c_str());
  return 1;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// A new key pair in dir; gives the private key.
base::Result<std::string> newPair(const std::string& dir) {
  if (base::Error err = base::MakePrivateDirs(dir)) return base::Fail(err);
  // A key is made once: one already there is never replaced.
  struct stat st;
  if (lstat((dir + "/key.pem").c_str(), &st) == 0)
    return base::Fail(base::Errorf("%s/key.pem exists; a key is never replaced", dir));
  auto key = signing::GenerateKey();
  if (!key) return key;
  auto pem = signing::MarshalPrivateKey(*key);
  if (!pem) return base::Fail(pem.error());
  if (base::Error err = base::WriteFileAtomic(dir + "/key.pem", *pem, 0600)) return base::Fail(err);
  if (base::Error err = base::WriteFileAtomic(dir + "/pub", signing::EncodeStd(key->substr(32)) + "\n", 0644))
    return base::Fail(err);
  return key;
}

base::Result<std::string> readKey(const std::string& dir) {
  auto pem = base::ReadRegularFile(dir + "/key.pem", 64 << 10);
  if (!pem) return pem;
  auto key = signing::ParsePrivateKey(*pem);
  if (!key) return base::Fail(base::Errorf("%s/key.pem: %w", dir, key.error()));
  return key;
}

base::Result<signing::Signer> readSigner(const std::string& dir) {
  auto key = readKey(dir);
  if (!key) return base::Fail(key.error());
  auto cert = base::ReadRegularFile(dir + "/cert", 64 << 10);
  if (!cert) return base::Fail(cert.error());
  return signing::Signer{std::move(*key), trim(std::move(*cert))};
}

std::chrono::sys_days today() { return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()); }

int run(const std::vector<std::string>& a) {
  if (a.empty()) return usage();
  const std::string& cmd = a[0];
  if (cmd == "root" && a.size() == 2) {
    auto key = newPair(a[1]);
    if (!key) return fail(key.error());
    std::printf("%s\n", signing::KeyID(key->substr(32)).c_str());
    return 0;
  }
  if (cmd == "cert" && a.size() == 4) {
    signing::Purpose purpose(a[2]);
    if (!purpose.Valid()) {
      std::fprintf(stderr, "makers-sign: %s is not a purpose\n", base::Sprintf("%q", a[2]).c_str());
      return 2;
    }
    auto root = readKey(a[1]);
    if (!root) return fail(root.error());
    auto key = newPair(a[3]);
    if (!key) return fail(key.error());
    auto cert = signing::Certify(*root, key->substr(32), purpose, today());
    if (!cert) return fail(cert.error());
    if (base::Error err = base::WriteFileAtomic(a[3] + "/cert", *cert + "\n", 0644)) return fail(err);
    std::printf("%s\n", signing::KeyID(key->substr(32)).c_str());
    return 0;
  }
  if ((cmd == "index" || cmd == "release") && a.size() == 3) {
    auto signer = readSigner(a[1]);
    if (!signer) return fail(signer.error());
    auto body = base::ReadRegularFile(a[2], kMaxBody);
    if (!body) return fail(body.error());
    auto line = cmd == "index" ? signer->SignIndex(*body) : signer->SignRelease(*body);
    if (!line) return fail(line.error());
    std::string out = *line + "\n" + *body;
    return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
  }
  if (cmd == "dev-cert" && (a.size() == 5 || a.size() == 6)) {
    auto signer = readSigner(a[1]);
    if (!signer) return fail(signer.error());
    auto pub = signing::DecodeStd(trim(a[3]));
    if (!pub) return fail(base::New("PUB is not a public key in standard base64"));
    signing::DevCert d;
    d.ID = a[4];
    d.Namespace = a[2];
    d.Pub = std::move(*pub);
    d.Issued = today();
    if (a.size() == 6) d.Name = a[5];
    auto cert = signer->SignDev(d);
    if (!cert) return fail(cert.error());
    std::printf("%s\n", cert->c_str());
    return 0;
  }
  if (cmd == "signature" && a.size() == 3) {
    auto signer = readSigner(a[1]);
    if (!signer) return fail(signer.error());
    auto text = base::ReadRegularFile(a[2], 1 << 20);
    if (!text) return fail(text.error());
    auto sig = signer->SignPackage(*text);
    if (!sig) return fail(sig.error());
    std::printf("%s\n", sig->c_str());
    return 0;
  }
  if (cmd == "package" && a.size() == 5) {
    auto signer = readSigner(a[1]);
    if (!signer) return fail(signer.error());
    auto program = dev::readLimited(a[2], vtmod::kProgramLimit);
    if (!program) return fail(program.error());
    auto text = dev::readLimited(a[3], vtmod::kManifestLimit);
    if (!text) return fail(text.error());
    std::string sum = signing::SHA256(*program), digest;
    for (unsigned char c : sum) digest += base::Sprintf("%02x", c);
    auto filled = manifest::Fill(*text, "linux", "amd64", digest);
    if (!filled) return fail(filled.error());
    auto sig = signer->SignPackage(filled->Text);
    if (!sig) return fail(sig.error());
    auto path = dev::writePackage(a[4], *program, *filled, *sig);
    if (!path) return fail(path.error());
    std::printf("Wrote %s.\n", path->c_str());
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  umask(077);
  return run(std::vector<std::string>(argv + 1, argv + argc));
}
