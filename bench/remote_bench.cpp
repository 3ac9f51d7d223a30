// The trust test before an external module starts: the package signature,
// the platform, the digest of the program (64 MiB here) from one open
// descriptor, and the contract. It runs on the instance's own thread before
// every start; it should stay within 250 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "internal/packages/remote/store.h"
#include "internal/packages/vtmod/vtmod.h"
#include "internal/signing/signing.h"
#include "sdk/manifest/manifest.h"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

// Installs a signed package in a temporary directory once, then times remote::check on the
// installed copy. The constructor works in a fixed order, as each step needs the one before: root
// key, signing key certified by the root, developer certificate, manifest with the program's
// digest, signature, package file, install. The verifier is given the root alone, and the install
// and the timed check both use it.
struct Installed64 {
  fs::path dir;
  remote::Trust trust;
  // The directory reported by the install, not a version number; remote::check takes it as its
  // path.
  std::string version;

  Installed64() {
    char tmpl[] = "/tmp/remote-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    // A root, a developer signing key under it and a developer's certificate.
    std::string root = signing::GenerateKey().value();
    // The whole string signs; the part from byte 32 on is what is passed along as the public key.
    std::string signKey = signing::GenerateKey().value();
    auto cert = signing::Certify(root, signKey.substr(32), signing::PurposeDeveloper,
                                 std::chrono::sys_days(std::chrono::year(2026) / 1 / 15))
                    .value();
    signing::Signer issuer{signKey, cert};
    std::string devKey = signing::GenerateKey().value();
    signing::DevCert d;
    d.ID = "bench";
    d.Namespace = "acme";
    d.Pub = devKey.substr(32);
    // Later than the signing key's certificate of 15 January, so the dates of the chain run in
    // order.
    d.Issued = std::chrono::sys_days(std::chrono::year(2026) / 2 / 1);
    std::string devCert = issuer.SignDev(d).value();
    auto v = std::make_shared<signing::Verifier>();
    v->Roots[signing::KeyID(root.substr(32))] = root.substr(32);
    trust.Verifier = v;

    vtmod::Package p;
    p.Program.resize(64u << 20);
    // Varied bytes that are the same on each run: i = 1 gives 324027, whose low byte is 187.
    for (size_t i = 0; i < p.Program.size(); i++) p.Program[i] = char((i * 2654435761u) >> 13);
    auto filled = manifest::Fill("id: acme/widget\nname: Widget\nversion: 1.0.0\ncontract: 1\nnamespace: acme\n",
                                 "linux", "amd64", [&] {
                                   std::string sum = signing::SHA256(p.Program), hex;
                                   static const char* digits = "0123456789abcdef";
                                   // unsigned char matters: a negative char would give a negative
                                   // index into digits.
                                   for (unsigned char c : sum) hex += {digits[c >> 4], digits[c & 15]};
                                   return hex;
                                 }())
                      .value();
    p.Manifest = filled.Text;
    // Only the manifest is signed; the program is tied to it by the digest filled in above, so it
    // must not change after that.
    p.Signature = signing::SignDevPackage(devKey, devCert, p.Manifest).value();
    std::string bytes;
    if (vtmod::Write(bytes, vtmod::Format::TarGz, p)) std::abort();
    fs::path pkg = dir / "acme-widget-1.0.0-linux-amd64.vtmod.tar.gz";
    std::ofstream(pkg, std::ios::binary) << bytes;
    auto r = remote::Install((dir / "modules").string(), pkg.string(), v.get(), nullptr);
    if (r.Err) {
      std::fprintf(stderr, "install: %s\n", r.Err.Text().c_str());
      std::abort();
    }
    version = r.Got.Dir;
  }
  ~Installed64() {
    // The overload with an error code does not throw, which a destructor must not do.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_TrustCheck(benchmark::State& state) {
  // Static, so the costly set-up runs once even if the library calls the function repeatedly.
  static Installed64 pkg;
  for (auto _ : state) {
    remote::Checked c = remote::check(pkg.trust, pkg.version);
    if (c.Err) state.SkipWithError(c.Err.Text().c_str());
    benchmark::DoNotOptimize(c.File.Fd());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (64 << 20));
}
BENCHMARK(BM_TrustCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
