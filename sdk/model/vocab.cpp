/*
 * Checks the names that kinds, relations and module instances carry, and rewrites old references.
 * The Validate methods are thin wrappers: kinds and relations go through validTerm with a
 * different word for the message, module instances through validInstance and instanceError. Core
 * membership is a binary search in constant tables, which is independent of validation. The
 * functions keep no state between calls.
 */
#include "sdk/model/vocab.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "sdk/model/ref.h"

namespace vantrel::model {

const base::Error ErrInvalidTerm = base::New("invalid vocabulary term");

namespace {

constexpr std::array<std::string_view, 16> kCoreKinds = {
    "alert", "cluster", "container", "database", "disk", "host", "interface", "node",
    "person", "pod", "process", "queue", "repo", "service", "table", "team"};  // byte order

constexpr std::array<std::string_view, 7> kCoreRelations = {
    "depends_on", "member_of", "owns", "parent_of", "runs_on", "same_as", "talks_to"};  // byte order

// Binary search, so the table must stay in byte order; an entry put in the wrong place could make
// lookups miss names that are present.
template <size_t N>
bool inSorted(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::binary_search(set.begin(), set.end(), s);
}

bool termChar(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

struct Upgrade {
  std::string_view fromKind, fromNative, toKind, toNative;
};
// An empty fromNative matches any native id, and UpgradeRef then keeps the caller's id, so
// toNative is not read for such rows.
constexpr std::array<Upgrade, 3> kUpgrades = {{
    {"lornwick/bus", "", "vantrel/bus", ""},
    {"lornwick/module", "", "vantrel/module", ""},
    {"process", "lornwick", "process", "vantrel"},
}};

// The result is a view into the argument, so Kind::Namespace and Relation::Namespace are good only
// while the object they were called on lives unchanged.
std::string_view namespaceOf(std::string_view s) {
  size_t i = s.find('/');
  return i == std::string_view::npos ? std::string_view() : s.substr(0, i);
}

}  // namespace

base::Error validTerm(std::string_view word, std::string_view term) {
  // A second slash is looked for first, so "a//b" is reported as having more than one namespace
  // and not as having an empty segment.
  size_t slash = term.find('/');
  if (slash != std::string_view::npos && term.find('/', slash + 1) != std::string_view::npos) {
    return base::Errorf("%w: %s %q has more than one namespace", ErrInvalidTerm, word, term);
  }
  auto segmentOK = [](std::string_view seg) {
    if (seg.empty()) return false;
    // Bytes outside ASCII are never term characters, so a byte test decides
    // exactly as decoding would.
    for (unsigned char c : seg) {
      if (!termChar(c)) return false;
    }
    return true;
  };
  // With a slash both sides must be non-empty: "ns/" splits into "ns" and "", and the empty half
  // fails.
  bool ok = slash == std::string_view::npos
                ? segmentOK(term)
                : segmentOK(term.substr(0, slash)) && segmentOK(term.substr(slash + 1));
  if (!ok) {
    return base::Errorf("%w: %s %q (want lowercase letters, digits, '-', '_')", ErrInvalidTerm, word, term);
  }
  return {};
}

bool validInstance(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

base::Error instanceError(std::string_view s) {
  return base::Errorf("%w: bad instance name %q", ErrInvalidRef, s);
}

base::Error ModuleID::Validate() const {
  if (validInstance(s_)) return {};
  return instanceError(s_);
}

base::Error Kind::Validate() const { return validTerm("kind", s_); }
bool Kind::IsCore() const { return inSorted(kCoreKinds, s_); }
std::string_view Kind::Namespace() const { return namespaceOf(s_); }

base::Error Relation::Validate() const { return validTerm("relation", s_); }
bool Relation::IsCore() const { return inSorted(kCoreRelations, s_); }
std::string_view Relation::Namespace() const { return namespaceOf(s_); }

std::vector<Kind> CoreKinds() { return std::vector<Kind>(kCoreKinds.begin(), kCoreKinds.end()); }

std::pair<Kind, std::string> UpgradeRef(const Kind& kind, std::string_view native) {
  // Rows naming an exact native id go first, so a row for the whole kind cannot hide them wherever
  // it stands in the table.
  for (const Upgrade& u : kUpgrades) {
    if (u.fromKind == kind.view() && !u.fromNative.empty() && u.fromNative == native) {
      return {Kind(u.toKind), std::string(u.toNative)};
    }
  }
  for (const Upgrade& u : kUpgrades) {
    if (u.fromKind == kind.view() && u.fromNative.empty()) return {Kind(u.toKind), std::string(native)};
  }
  return {kind, std::string(native)};
}

}  // namespace vantrel::model
