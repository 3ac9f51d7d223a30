#pragma once
// Test support: the real text system, made once per test binary, and a
// display list dumped as text with each run shown by the text it was shaped
// from ("?" for a run the system does not know).
//
// Threads: the test's main thread.
#include <memory>
#include <string>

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

}  // namespace vantrel::texttest
