// The signed index built into the program (builtin.index, linked in by
// vantrel_embed): sequence 1, nothing revoked, nothing newest.
#include "internal/signing/revocation/revocation.h"

extern const char vt_revocation_builtin[], vt_revocation_builtin_end[];

namespace vantrel::revocation {

std::string_view Builtin() {
  return std::string_view(vt_revocation_builtin, size_t(vt_revocation_builtin_end - vt_revocation_builtin));
}

}  // namespace vantrel::revocation
