#pragma once
// Test support: the real text system, made once per test binary, and a
// display list dumped as text with each run shown by the text it was shaped
// from ("?" for a run the system does not know).
//
// Threads: the test's main thread.
#include <cstdlib>
#include <memory>
#include <string>

#include "base/atomicfile.h"
#include "base/format.h"
#include "base/readfile.h"

#include "internal/draw/list.h"
#include "internal/text/text.h"

namespace vantrel::texttest {

// Null when the faces do not load.
inline text::System* Shared() {
  static std::unique_ptr<text::System> s = [] {
    auto r = text::System::New();
    return r.has_value() ? std::move(*r) : nullptr;
  }();
  return s.get();
}

inline std::string Dump(const draw::List& list) {
  return list.Dump([](draw::RunID id) {
    auto t = Shared() ? Shared()->RunText(id) : std::nullopt;
    return t ? std::string(*t) : std::string("?");
  });
}

// Compares a dump with the golden file at path; VANTREL_UPDATE_GOLDEN set
// writes it first.
inline base::Error MatchDump(const std::string& got, const std::string& path) {
  if (std::getenv("VANTREL_UPDATE_GOLDEN"))
    if (base::Error err = base::WriteFileAtomic(path, got, 0644)) return err;
  auto want = base::ReadFile(path);
  if (!want.has_value()) return base::Errorf("no golden %s; VANTREL_UPDATE_GOLDEN=1 writes it", path);
  if (got != *want) return base::Errorf("%s differs:\n%s", path, got);
  return {};
}

}  // namespace vantrel::texttest
