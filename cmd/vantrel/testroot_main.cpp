// vantrel-testroot: the program for live tests of packages signed under a
// test root. Its verifier also trusts the root public keys (standard base64,
// one a line) in the file that VANTREL_TEST_ROOTS names, and the first index
// check comes after the duration VANTREL_TEST_FIRST_CHECK gives; it is the
// release and build date VANTREL_TEST_RELEASE gives ("1.4.0 2026-01-10"); with
// VANTREL_TEST_CRASH_AT=N it kills itself (SIGKILL) just before the Nth link,
// rename, unlink or mkdir of an update's swap or replace. Built only
// with the tests and never installed; vantrel itself holds none of this.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/duration.h"
#include "base/readfile.h"
#include "cmd/vantrel/run.h"
#include "cmd/vantrel/start.h"
#include "internal/app/chrome/version.h"
#include "internal/signing/signing.h"
#include "internal/update/selfupdate/internal.h"

namespace {

vantrel::signing::Verifier withTestRoots() {
  using namespace vantrel;
  signing::Verifier v = signing::Production();
  const char* path = std::getenv("VANTREL_TEST_ROOTS");
  if (!path || !*path) return v;
  auto text = base::ReadFile(path, 64 * 1024);
  if (!text) {
    std::fprintf(stderr, "VANTREL_TEST_ROOTS: %s\n", text.error().Text().c_str());
    std::exit(1);
  }
  size_t at = 0;
  while (at < text->size()) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) continue;
    auto pub = signing::DecodeStd(line);
    if (!pub || pub->size() != signing::kPublicKeySize) {
      std::fprintf(stderr, "VANTREL_TEST_ROOTS: %s isn't a public key\n", line.c_str());
      std::exit(1);
    }
    v.Roots[signing::KeyID(*pub)] = *pub;
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::app::useVerifier(withTestRoots);
  if (const char* first = std::getenv("VANTREL_TEST_FIRST_CHECK"); first && *first) {
    auto d = vantrel::base::ParseDuration(first);
    if (!d || *d <= vantrel::base::Duration()) {
      std::fprintf(stderr, "VANTREL_TEST_FIRST_CHECK: %s isn't a duration\n", first);
      return 1;
    }
    vantrel::app::useFirstCheck(*d);
  }
  if (const char* at = std::getenv("VANTREL_TEST_CRASH_AT"); at && *at) {
    int n = std::atoi(at);
    if (n <= 0) {
      std::fprintf(stderr, "VANTREL_TEST_CRASH_AT: %s isn't a count from 1\n", at);
      return 1;
    }
    vantrel::selfupdate::setObserver([n](vantrel::selfupdate::Point p, int k) {
      if (p == vantrel::selfupdate::Point::Op && k == n) ::raise(SIGKILL);
    });
  }
  if (const char* rel = std::getenv("VANTREL_TEST_RELEASE"); rel && *rel) {
    std::string r = rel;
    size_t sp = r.find(' ');
    vantrel::app::useRelease(r.substr(0, sp), sp == std::string::npos ? "" : r.substr(sp + 1));
  }
  return vantrel::app::Main(argc, argv);
}
