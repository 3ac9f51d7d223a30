#include "base/syserr.h"

#include <cstring>

#include "base/format.h"

namespace vantrel::base {

std::string ErrnoText(int errnum) {
  const char* desc = strerrordesc_np(errnum);
  std::string s = desc ? desc : Sprintf("errno %d", errnum);
  // Lower the first letter, but keep a leading acronym as it is.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = char(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace vantrel::base
