// The signed index: verifying one of 2 MiB with 10,000 modules (the largest
// the program reads), and handing out the held index.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

#include "base/format.h"
#include "base/testing/alloc_counter.h"
#include "internal/signing/revocation/revocation.h"
#include "internal/signing/revocation/store.h"
#include "internal/signing/signing.h"

namespace {

using namespace vantrel;

// A matching pair: what s signs, v accepts, because keys() registers the root behind s.Cert in
// v.Roots.
struct signer {
  signing::Verifier v;
  signing::Signer s;
};

// Built on the first call and shared by both benchmarks, so key generation stays out of the timed
// loops. A root key certifies a second key, and that second key signs the index. The whole
// generated key signs, while the part from byte 32 on is what gets registered or certified.
const signer& keys() {
  static const signer k = [] {
    signer k;
    std::string root = signing::GenerateKey().value();
    std::string key = signing::GenerateKey().value();
    k.v.Roots[signing::KeyID(root.substr(32))] = root.substr(32);
    k.s.Key = key;
    // The certificate carries the revocation purpose, the one an index signature is made for here.
    k.s.Cert = signing::Certify(root, key.substr(32), signing::PurposeRevocation,
                                std::chrono::sys_days(std::chrono::year(2026) / 1 / 15))
                   .value();
    return k;
  }();
  return k;
}

// Puts the signature first, then a newline, then the body. The body must follow byte for byte as
// it was signed, or verification would fail.
std::string signedIndex(std::string_view body) {
  return keys().s.SignIndex(body).value() + "\n" + std::string(body);
}

// 10,000 modules in flow style, every third one with an archive, and 200
// revocations: just under 2 MiB.
std::string bigBody() {
  // 64 characters, the length of a SHA-256 written in hex.
  const std::string hex(64, 'a');
  std::string b = "sequence: 9\npublished: 2026-12-01\nrevocations:\n";
  // The revoked names m0 to m199 also appear among the modules listed below.
  for (int i = 0; i < 200; i++) b += base::Sprintf("  - module: acme/m%d\n    reason: security\n    text: Entry %d\n", i, i);
  b += "latest:\n  app: []\n  modules:\n";
  for (int i = 0; i < 10000; i++) {
    std::string id = base::Sprintf("acme/m%d", i), version = base::Sprintf("1.%d.0", i);
    std::string packages = "[]";
    // i runs 0, 3, 6 up to 9999, so 3,334 modules carry a package and the others an empty list.
    if (i % 3 == 0) {
      packages = base::Sprintf("[{platform: linux/amd64, file: %s, size: 1000, sha256: %s}]",
                               revocation::ArchiveName(id, version, "linux/amd64"), hex);
    }
    b += base::Sprintf(
        "    - {id: %s, version: %s, contract: 1, actions: [refresh], kinds: [host], "
        "network: [m%d.io], secrets: false, packages: %s}\n",
        id, version, i, packages);
  }
  return b;
}

// The text is static because the library may call this function several times while it settles the
// iteration count, and building and signing 10,000 entries need happen only once.
void BM_VerifyIndex(benchmark::State& state) {
  static const std::string text = signedIndex(bigBody());
  // If a change to bigBody pushes the text past the limit, the run reports its size instead of
  // timing an index that is too large.
  if (text.size() > revocation::kMaxIndex) {
    state.SkipWithError(base::Sprintf("the index is %d bytes, over 2 MiB", text.size()).c_str());
    return;
  }
  for (auto _ : state) {
    auto x = revocation::Verify(text, keys().v);
    if (!x) {
      state.SkipWithError(x.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(x->Latest.Modules.size());
  }
  state.counters["bytes"] = double(text.size());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_VerifyIndex)->Unit(benchmark::kMillisecond);

// Opens a store on a new folder with a freshly signed index, then times Held alone and counts the
// heap allocations it makes.
void BM_Held(benchmark::State& state) {
  // mkdtemp replaces the six X characters in place, so dir must be a writable string and holds the
  // real path afterwards.
  std::string dir = (std::filesystem::temp_directory_path() / "vantrel-held-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  auto store = revocation::Store::Open(dir + "/revocations", signedIndex(bigBody()), keys().v, nullptr);
  int64_t calls = 0;
  size_t allocated = 0;
  for (auto _ : state) {
    // A new counter each time round, so only allocations made inside the iteration are added up.
    base::AllocCounter allocs;
    auto held = store->Held();
    benchmark::DoNotOptimize(held->Sequence);
    allocated += allocs.Count();
    calls++;
  }
  // Guards the division when the loop has not run.
  state.counters["allocs_per_call"] = calls > 0 ? double(allocated) / double(calls) : 0;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Held);

}  // namespace
