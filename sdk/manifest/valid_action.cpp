/*
 * Tests an action identifier byte by byte with ASCII range comparisons, so the locale has no
 * influence on the result.
 */
#include "sdk/manifest/valid_action.h"

namespace vantrel::manifest {

bool ValidActionID(std::string_view id) {
  if (id.empty() || id.size() > 64 || id[0] < 'a' || id[0] > 'z') return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace vantrel::manifest
