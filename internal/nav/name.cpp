#include "internal/nav/name.h"

#include "base/format.h"
#include "base/utf8.h"

namespace vantrel::nav {

base::Error CheckName(std::string_view name) {
  if (name.empty()) return base::New("a bookmark needs a name");
  if (name.size() > kMaxNameBytes) return base::Errorf("a bookmark name is at most %d bytes", kMaxNameBytes);
  for (size_t i = 0; i < name.size();) {
    base::Rune r = base::DecodeRune(name, i);
    // An invalid byte is no character at all, so it is refused like an unprintable one.
    bool invalid = r.r == base::kRuneError && r.size == 1;
    if (invalid || r.r == U'=' || base::IsSpace(r.r) || !base::IsPrint(r.r)) {
      return base::New("a bookmark name is one word, without \"=\"");
    }
    i += r.size;
  }
  return {};
}

}  // namespace vantrel::nav
