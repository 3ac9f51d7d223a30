// Release files and the queries on a verified index.
#include <set>
#include <utility>

#include "base/format.h"
#include "internal/signing/revocation/revocation.h"
#include "internal/signing/revocation/rules.h"
#include "sdk/manifest/names.h"
#include "sdk/manifest/reasons.h"
#include "sdk/manifest/strict.h"

namespace vantrel::revocation {

// Returned by ParseRelease and VerifyRelease before any reading, and also handed to the strict
// reader through kRules.
const base::Error ErrReleaseTooLarge = base::New("the release is too large");
const base::Error ErrReleaseNotYAML = base::New("the release isn't valid YAML");
const base::Error ErrReleaseManyDocuments = base::New("the release holds more than one document");

namespace {

using manifest::ErrBounds;
using manifest::StrictReader;
using Field = StrictReader::Field;
using yaml::Node;

const manifest::DocumentRules kRules{
    .name = "release",
    .whole = "the release",
    .maxBytes = kMaxRelease,
    .tooLarge = ErrReleaseTooLarge,
    .notYAML = ErrReleaseNotYAML,
    .manyDocuments = ErrReleaseManyDocuments,
    .titleNulls = true,
    .wholeOnNodeProblems = true,
};

// Checks what the field readers can't see alone: values that depend on each other or on the list
// as a whole. It stops at the first problem and returns an empty error when all is well. The
// reader is passed in because it turns a path into a line number.
base::Error validate(const Release& rel, const StrictReader& r) {
  auto bad = [&](const std::string& path, const base::Error& reason = ErrBounds) { return r.Fail(path, reason); };
  if (!manifest::ValidVersion(rel.Version)) return bad("version");
  // Must come before the next statement, which reads the first package and would be undefined on
  // an empty list.
  if (rel.Packages.empty() || rel.Packages.size() > 16) return bad("packages");
  // The first package decides for the whole release: either all are bundles or none is. A bundle
  // after a tarball is reported at the bundle's own kind.
  bool bundles = rel.Packages[0].Kind == "bundle";
  // Holds views into rel.Packages, which is const here, so they stay valid for the whole loop.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (size_t j = 0; j < rel.Packages.size(); j++) {
    const ReleasePackage& p = rel.Packages[j];
    std::string path = StrictReader::Item("packages", j);
    if (!validPlatform(p.Platform)) return bad(path + ".platform");
    if ((p.Kind == "bundle") != bundles) return bad(path + ".kind");
    if (p.Kind != "tarball" && p.Kind != "appimage" && p.Kind != "zip" && p.Kind != "bundle")
      return bad(path + ".kind");
    // The file name carries no free choice. Version 0.37.0, linux/arm64 and tarball allow just
    // vantrel-0.37.0-linux-aarch64.tar.gz.
    if (p.File != AppPackageName(rel.Version, p.Platform, p.Kind)) return bad(path + ".file");
    // Only the lower bound is needed, as the reader has already refused sizes above 256 MiB.
    if (p.Size < 1) return bad(path + ".size");
    if (!lowerHex(p.SHA256, 64)) return bad(path + ".sha256");
    // Runs last, so a repeated package with a fault of its own reports that fault first. The pair
    // is the key, which lets one platform appear in several kinds.
    if (!seen.emplace(p.Platform, p.Kind).second) return bad(path + ".kind", manifest::ErrListedTwice);
  }
  return {};
}

}  // namespace

// Reads the shape first and the rules across fields second. It checks no signature and leaves
// SigningKey unset, which VerifyRelease fills in.
base::Result<Release> ParseRelease(std::string_view body) {
  if (body.size() > kMaxRelease) return base::Fail(ErrReleaseTooLarge);
  StrictReader r(kRules);
  auto root = r.Document(body);
  if (!root) return base::Fail(root.error());
  Release rel;
  // Builds a reader step that stores text in the given string. The step keeps a reference, so the
  // string must outlive the Mapping call that runs it.
  auto str = [&r](std::string& out) -> StrictReader::Step {
    return [&r, &out](const Node& v, const std::string& p) { return r.Text(v, p, out); };
  };
  const Field top[] = {
      {"version", str(rel.Version), true},
      {"built", [&](const Node& v, const std::string& p) { return readDate(r, v, p, rel.Built); }, true},
      {"packages",
       [&](const Node& v, const std::string& p) {
         return r.List(v, p, 16, [&](const Node& item, const std::string& ip) {
           // A fresh package for each item, appended after its mapping has read without error, so
           // a half-read one never reaches the list.
           ReleasePackage rp;
           const Field t[] = {
               {"platform", str(rp.Platform), true},
               {"kind", str(rp.Kind), true},
               {"file", str(rp.File), true},
               {"size", [&](const Node& sv, const std::string& sp) { return r.Integer(sv, sp, rp.Size, int64_t(256) << 20); },
                true},
               {"sha256", str(rp.SHA256), true},
           };
           if (base::Error err = r.Mapping(item, ip, t)) return err;
           rel.Packages.push_back(std::move(rp));
           return base::Error();
         });
       },
       true},
  };
  if (base::Error err = r.Mapping(*root, "", top)) return base::Fail(err);
  if (base::Error err = validate(rel, r)) return base::Fail(err);
  return rel;
}

// Splits the text at its first line feed into signature line and body. The body is parsed only
// once its signature holds, so unsigned YAML never reaches the parser.
base::Result<Release> VerifyRelease(std::string_view text, const signing::Verifier& v) {
  // Counts the signature line too, so a body that gets past here is always within ParseRelease's
  // own limit.
  if (text.size() > kMaxRelease) return base::Fail(ErrReleaseTooLarge);
  size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return base::Fail(signing::ErrNotRelease);
  std::string_view body = text.substr(lf + 1);
  auto key = v.VerifyRelease(text.substr(0, lf), body);
  if (!key) return base::Fail(key.error());
  auto rel = ParseRelease(body);
  if (!rel) return rel;
  // Taken from the verifier, so it names the key that really signed this body.
  rel->SigningKey = std::move(*key);
  return rel;
}

// ---- queries ----

bool Entry::Matches(const Package& p) const {
  // The first selector that is set settles the answer. A module entry whose range doesn't fit
  // returns false here and doesn't go on to the certificate or key.
  if (!Module.empty()) return p.Manifest.ID == Module && inRange(p.Manifest.Version, Versions);
  if (!DevCert.empty()) {
    // A signer's certificate overrides the publisher named in the manifest, even when the two
    // disagree.
    if (p.Signer.Dev) return p.Signer.Dev->ID == DevCert;
    return p.Manifest.PublisherCert == DevCert;
  }
  if (!SigningKey.empty()) return p.Signer.SigningKey == SigningKey;
  return false;
}

// Returns a copy of the first match, so when several entries cover a package their order decides
// which reason and text the caller sees.
std::optional<Entry> Index::Revoked(const Package& p) const {
  for (const Entry& e : Revocations)
    if (e.Matches(p)) return e;
  return std::nullopt;
}

bool Index::WithdrawsKey(std::string_view keyID) const {
  // Entries with another selector have an empty SigningKey, and an empty ID would match the first
  // of them.
  if (keyID.empty()) return false;
  for (const Entry& e : Revocations)
    if (e.SigningKey == keyID) return true;
  return false;
}

std::optional<App> Latest::AppFor(std::string_view platform) const {
  // The namespace is spelled out because inside Latest the name App means the member list and not
  // the type.
  for (const revocation::App& a : App)
    if (a.Platform == platform) return a;
  return std::nullopt;
}

std::optional<Archive> Module::ArchiveFor(std::string_view platform) const {
  for (const Archive& a : Packages)
    if (a.Platform == platform) return a;
  return std::nullopt;
}

// Packages are left out, so two listings may differ in their archives and still agree. The lists
// compare in order, so the same kinds in another order count as a difference.
bool Module::DeclaresTheSame(const Module& o) const {
  return ID == o.ID && Version == o.Version && Contract == o.Contract && Secrets == o.Secrets && Actions == o.Actions &&
         Kinds == o.Kinds && Network == o.Network;
}

}  // namespace vantrel::revocation
