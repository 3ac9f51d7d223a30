/*
 * Checks the names that manifests use and orders their versions, working on views into the
 * caller's text instead of copies. ValidID asks ValidNamespace about both halves, while
 * ValidVersion and CompareVersions each cut a version at its "+" and "-" and pass the dotted parts
 * to shared helpers. Comparing expects versions that ValidVersion has accepted, because it has no
 * way to report a malformed one.
 */
#include "sdk/manifest/names.h"

#include <algorithm>
#include <vector>

namespace vantrel::manifest {

namespace {

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), digit); }

// An empty piece is kept, not skipped: "1..2" gives "1", "" and "2", and an empty text gives one
// empty piece. This is how the validators notice stray dots.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// One or more "."-separated identifiers of ASCII letters, digits and "-";
// with numeric set, an identifier of digits alone has no leading zero.
bool identifiers(std::string_view s, bool numeric) {
  for (std::string_view id : split(s, '.')) {
    if (id.empty()) return false;
    for (char c : id)
      if (!(lower(c) || (c >= 'A' && c <= 'Z') || digit(c) || c == '-')) return false;
    if (numeric && digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

// Numbers compare by length first, so no conversion can overflow: "9" is before "10" as one digit
// is fewer than two. This holds only without leading zeros. A number comes before an identifier
// with other characters.
int compareID(std::string_view a, std::string_view b) {
  bool na = digits(a), nb = digits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  } else if (na != nb) {
    return na ? -1 : 1;
  }
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compareIDs(std::string_view a, std::string_view b) {
  auto x = split(a, '.'), y = split(b, '.');
  for (size_t i = 0; i < x.size() && i < y.size(); i++)
    if (int c = compareID(x[i], y[i])) return c;
  if (x.size() == y.size()) return 0;
  return x.size() < y.size() ? -1 : 1;
}

}  // namespace

bool IsCoreKind(std::string_view kind) {
  return std::binary_search(CoreKinds.begin(), CoreKinds.end(), kind);
}

bool IsReservedNamespace(std::string_view ns) {
  return std::find(ReservedNamespaces.begin(), ReservedNamespaces.end(), ns) != ReservedNamespaces.end();
}

bool ValidNamespace(std::string_view ns) {
  if (ns.size() < 2 || ns.size() > 32 || !lower(ns[0])) return false;
  return std::all_of(ns.begin(), ns.end(), [](char c) { return lower(c) || digit(c) || c == '-'; });
}

bool ValidID(std::string_view id) {
  size_t slash = id.find('/');
  if (slash == std::string_view::npos) return false;
  return ValidNamespace(id.substr(0, slash)) && ValidNamespace(id.substr(slash + 1));
}

bool ValidVersion(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  // Build metadata is cut off first since it may hold a "-" itself: "1.0.0+a-b" has no
  // pre-release.
  size_t plus = v.find('+');
  if (plus != std::string_view::npos) {
    if (!identifiers(v.substr(plus + 1), false)) return false;
    v = v.substr(0, plus);
  }
  size_t dash = v.find('-');
  if (dash != std::string_view::npos) {
    if (!identifiers(v.substr(dash + 1), true)) return false;
    v = v.substr(0, dash);
  }
  auto core = split(v, '.');
  if (core.size() != 3) return false;
  for (std::string_view n : core)
    if (!digits(n) || (n.size() > 1 && n[0] == '0')) return false;
  return true;
}

int CompareVersions(std::string_view a, std::string_view b) {
  a = a.substr(0, a.find('+'));
  b = b.substr(0, b.find('+'));
  size_t da = a.find('-'), db = b.find('-');
  std::string_view ca = a.substr(0, da), cb = b.substr(0, db);
  if (int c = compareIDs(ca, cb)) return c;
  bool pa = da != std::string_view::npos, pb = db != std::string_view::npos;
  if (!pa && !pb) return 0;
  // A pre-release comes before its release: "1.0.0-rc" is less than "1.0.0".
  if (pa != pb) return pa ? -1 : 1;
  return compareIDs(a.substr(da + 1), b.substr(db + 1));
}

}  // namespace vantrel::manifest
