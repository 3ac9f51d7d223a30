// The index body: the strict reader's tables, then validation of the record.
#include <algorithm>
#include <unordered_set>

#include "base/format.h"
#include "internal/signing/revocation/revocation.h"
#include "internal/signing/revocation/rules.h"
#include "sdk/manifest/names.h"
#include "sdk/manifest/reasons.h"
#include "sdk/manifest/strict.h"

namespace vantrel::revocation {

// Turns signed index text into a record, or into the first error met. Verify splits off the first
// line, has it checked against the rest, and only then passes the rest to Parse. Parse fills the
// record through nested field tables that bound lists and integers, then validates the values,
// file names and duplicates of the filled record. The rules for a single revocation sit in one
// function, used by both that validation and Entry::Validate, so the two cannot drift apart.
const base::Error ErrTooLarge = base::New("the revocation list is too large");
const base::Error ErrNotYAML = base::New("the revocation list isn't valid YAML");
const base::Error ErrManyDocuments = base::New("the revocation list holds more than one document");
const base::Error ErrSelector =
    base::New("an entry names exactly one selector, and only a module takes versions");

namespace {

using manifest::ErrBounds;
using manifest::ErrListedTwice;
using manifest::StrictReader;
using Field = StrictReader::Field;
using yaml::Node;

// Built from the error constants above, so it has to stay below them: statics in one file are
// initialised in order.
const manifest::DocumentRules kRules{
    .name = "revocation list",
    .whole = "the revocation list",
    .maxBytes = kMaxIndex,
    .tooLarge = ErrTooLarge,
    .notYAML = ErrNotYAML,
    .manyDocuments = ErrManyDocuments,
    .titleNulls = true,
    .wholeOnNodeProblems = true,
};

struct problem {
  // Views a string literal, so the problem may outlive the call that made it.
  std::string_view key;  // empty: the entry itself
  base::Error reason;
};

bool devCertID(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// Returns the first problem found. The selector rule runs first, so the later checks can assume
// one selector and test each field only when it is set. Versions beside a dev_cert count as one
// selector, yet still fail with ErrSelector because the module is empty.
std::optional<problem> entryProblem(const Entry& e) {
  // Each test yields 0 or 1, so the sum is the number of selectors that are set.
  int selectors = !e.Module.empty() + !e.DevCert.empty() + !e.SigningKey.empty() + !e.PackageDigest.empty();
  if (selectors != 1 || (!e.Versions.empty() && e.Module.empty())) return problem{{}, ErrSelector};
  if (!e.Module.empty() && !manifest::ValidID(e.Module)) return problem{"module", ErrBounds};
  if (!e.Versions.empty() && !validRange(e.Versions)) return problem{"versions", ErrBounds};
  if (!e.DevCert.empty() && !devCertID(e.DevCert)) return problem{"dev_cert", ErrBounds};
  if (!e.SigningKey.empty() && !lowerHex(e.SigningKey, 16)) return problem{"signing_key", ErrBounds};
  if (!e.PackageDigest.empty() && !lowerHex(e.PackageDigest, 64)) return problem{"package_digest", ErrBounds};
  if (!ValidReason(e.Reason)) return problem{"reason", ErrBounds};
  if (!validText(e.Text, 200)) return problem{"text", ErrBounds};
  return std::nullopt;
}

// Accepts a core kind, or a namespace and a name joined by a slash. The cut is at the first slash
// and the name's alphabet has none, so a/b/c leaves b/c as the name and is refused.
bool kindItem(std::string_view k) {
  if (manifest::IsCoreKind(k)) return true;
  size_t slash = k.find('/');
  if (slash == std::string_view::npos || !manifest::ValidNamespace(k.substr(0, slash))) return false;
  std::string_view name = k.substr(slash + 1);
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Reads one body into an Index. The field tables hold lambdas that write through references into
// the record or into a local item, so a table must be used up by Mapping while its targets are
// alive. On an error the record may be partly filled, which is why Parse returns it only on
// success.
class reader {
 public:
  reader() : r_(kRules) {}

  base::Error read(std::string_view body, Index& x) {
    auto root = r_.Document(body);
    if (!root) return root.error();
    const Field top[] = {
        {"sequence", [&](const Node& v, const std::string& p) { return r_.Integer(v, p, x.Sequence, kMaxSequence); },
         true},
        {"published", [&](const Node& v, const std::string& p) { return readDate(r_, v, p, x.Published); }, true},
        {"revocations",
         [&](const Node& v, const std::string& p) {
           return r_.List(v, p, 10000, [&](const Node& item, const std::string& ip) {
             // A fresh entry for each item, so a field left out stays empty and does not inherit
             // the previous item's value.
             Entry e;
             // Only reason and text carry the true flag. An entry has a single selector, so the
             // other keys may be absent, and entryProblem judges the combination.
             const Field t[] = {
                 {"module", str(e.Module)},           {"versions", str(e.Versions)},
                 {"dev_cert", str(e.DevCert)},        {"signing_key", str(e.SigningKey)},
                 {"package_digest", str(e.PackageDigest)}, {"reason", str(e.Reason), true},
                 {"text", str(e.Text), true},
             };
             if (base::Error err = r_.Mapping(item, ip, t)) return err;
             // Appended only after the mapping has read without error, and moved, so e must not be
             // used afterwards.
             x.Revocations.push_back(std::move(e));
             return base::Error();
           });
         },
         true},
        {"latest", [&](const Node& v, const std::string& p) { return latest(v, p, x.Latest); }, true},
    };
    if (base::Error err = r_.Mapping(*root, "", top)) return err;
    // Runs on the filled record, because file names and duplicates depend on several fields that
    // may come in any order.
    return validate(x);
  }

 private:
  // The returned step keeps a reference to out, so out must outlive the Mapping call that runs it.
  StrictReader::Step str(std::string& out) {
    return [this, &out](const Node& v, const std::string& p) { return r_.Text(v, p, out); };
  }

  // The bound limits the number of items, not their length. Their content is checked later by
  // items().
  base::Error texts(const Node& v, const std::string& p, size_t bound, std::vector<std::string>& out) {
    return r_.List(v, p, bound, [&](const Node& item, const std::string& ip) {
      std::string s;
      if (base::Error err = r_.Text(item, ip, s)) return err;
      out.push_back(std::move(s));
      return base::Error();
    });
  }

  // The app and module halves have the same shape: a list of records, each with a nested list of
  // packages. Every level builds a local value, reads it with its own table, then moves it into
  // its parent.
  base::Error latest(const Node& v, const std::string& path, Latest& l) {
    const Field t[] = {
        {"app",
         [&](const Node& lv, const std::string& lp) {
           return r_.List(lv, lp, 64, [&](const Node& item, const std::string& ip) {
             App a;
             const Field at[] = {
                 {"platform", str(a.Platform), true},
                 {"version", str(a.Version), true},
                 {"built", [&](const Node& bv, const std::string& bp) { return readDate(r_, bv, bp, a.Built); }, true},
                 {"packages",
                  [&](const Node& pv, const std::string& pp) {
                    return r_.List(pv, pp, 4, [&](const Node& pkg, const std::string& kp) {
                      AppPackage ap;
                      const Field pt[] = {
                          {"kind", str(ap.Kind), true},
                          {"file", str(ap.File), true},
                          {"size",
                           [&](const Node& sv, const std::string& sp) {
                             // The ceiling is 256 << 20 = 268435456. It is applied only here;
                             // validate checks just the lower end, so a record filled another way
                             // would not meet it.
                             return r_.Integer(sv, sp, ap.Size, int64_t(256) << 20);
                           },
                           true},
                          {"sha256", str(ap.SHA256), true},
                      };
                      if (base::Error err = r_.Mapping(pkg, kp, pt)) return err;
                      a.Packages.push_back(std::move(ap));
                      return base::Error();
                    });
                  }},
             };
             if (base::Error err = r_.Mapping(item, ip, at)) return err;
             l.App.push_back(std::move(a));
             return base::Error();
           });
         },
         true},
        {"modules",
         [&](const Node& lv, const std::string& lp) {
           return r_.List(lv, lp, 10000, [&](const Node& item, const std::string& ip) {
             Module m;
             const Field mt[] = {
                 {"id", str(m.ID), true},
                 {"version", str(m.Version), true},
                 {"contract", [&](const Node& cv, const std::string& cp) { return r_.Integer(cv, cp, m.Contract, 1000); },
                  true},
                 {"actions", [&](const Node& av, const std::string& ap) { return texts(av, ap, 64, m.Actions); }, true},
                 {"kinds", [&](const Node& kv, const std::string& kp) { return texts(kv, kp, 64, m.Kinds); }, true},
                 {"network", [&](const Node& nv, const std::string& np) { return texts(nv, np, 32, m.Network); }, true},
                 {"secrets", [&](const Node& sv, const std::string& sp) { return r_.Boolean(sv, sp, m.Secrets); }, true},
                 {"packages",
                  [&](const Node& pv, const std::string& pp) {
                    return r_.List(pv, pp, 8, [&](const Node& pkg, const std::string& kp) {
                      Archive ar;
                      const Field pt[] = {
                          {"platform", str(ar.Platform), true},
                          {"file", str(ar.File), true},
                          {"size",
                           [&](const Node& sv, const std::string& sp) {
                             // A module archive may be a quarter of an app package: 64 << 20 =
                             // 67108864. As there, validate does not repeat this ceiling.
                             return r_.Integer(sv, sp, ar.Size, int64_t(64) << 20);
                           },
                           true},
                          {"sha256", str(ar.SHA256), true},
                      };
                      if (base::Error err = r_.Mapping(pkg, kp, pt)) return err;
                      m.Packages.push_back(std::move(ar));
                      return base::Error();
                    });
                  }},
             };
             if (base::Error err = r_.Mapping(item, ip, mt)) return err;
             l.Modules.push_back(std::move(m));
             return base::Error();
           });
         },
         true},
    };
    return r_.Mapping(v, path, t);
  }

  // Most failures are values out of bounds, so that is the default reason; duplicates pass
  // ErrListedTwice instead.
  base::Error bad(const std::string& path, const base::Error& reason = ErrBounds) const {
    return r_.Fail(path, reason);
  }

  // Each item against its rule, then against the items before it.
  template <typename Rule>
  base::Error items(const std::string& path, const std::vector<std::string>& list, const Rule& rule) const {
    // Holds views into the list's own strings, so the list must not change during the loop.
    std::unordered_set<std::string_view> seen;
    for (size_t i = 0; i < list.size(); i++) {
      if (!rule(list[i])) return bad(StrictReader::Item(path, i));
      // The insert reports false for a value already held, so the later copy is blamed: in a, b, a
      // the path points at index 2.
      if (!seen.insert(list[i]).second) return bad(StrictReader::Item(path, i), ErrListedTwice);
    }
    return {};
  }

  // Returns the first violation with the path of its field. The list counts repeat the bounds
  // given to the reader, so a change to one has to be made in both places.
  base::Error validate(const Index& x) const {
    if (x.Sequence < 0 || x.Sequence > kMaxSequence) return bad("sequence");
    if (x.Revocations.size() > 10000) return bad("revocations");
    if (x.Latest.App.size() > 64) return bad("latest.app");
    if (x.Latest.Modules.size() > 10000) return bad("latest.modules");
    for (size_t i = 0; i < x.Revocations.size(); i++) {
      if (auto p = entryProblem(x.Revocations[i])) {
        std::string path = StrictReader::Item("revocations", i);
        // A problem with the entry as a whole is reported at the item, one with a single field at
        // that field below it.
        return bad(p->key.empty() ? path : StrictReader::Join(path, p->key), p->reason);
      }
    }
    // One app record per platform over the whole list. The views point into x, which is const
    // here.
    std::unordered_set<std::string_view> platforms;
    for (size_t i = 0; i < x.Latest.App.size(); i++) {
      const App& a = x.Latest.App[i];
      std::string path = StrictReader::Item("latest.app", i);
      if (!validPlatform(a.Platform)) return bad(path + ".platform");
      if (!manifest::ValidVersion(a.Version)) return bad(path + ".version");
      if (a.Packages.size() > 4) return bad(path + ".packages");
      std::unordered_set<std::string_view> kinds;
      for (size_t j = 0; j < a.Packages.size(); j++) {
        const AppPackage& p = a.Packages[j];
        std::string pp = StrictReader::Item(path + ".packages", j);
        if (p.Kind != "tarball" && p.Kind != "appimage" && p.Kind != "zip") return bad(pp + ".kind");
        // The file name is not free: it is rebuilt from version, platform and kind and must match
        // exactly. Version and platform were checked above, so the expected name is made of valid
        // parts.
        if (p.File != AppPackageName(a.Version, a.Platform, p.Kind)) return bad(pp + ".file");
        if (p.Size < 1) return bad(pp + ".size");
        if (!lowerHex(p.SHA256, 64)) return bad(pp + ".sha256");
        // A kind may appear once in each app record; the set is new for every record, so other
        // platforms can repeat it.
        if (!kinds.insert(p.Kind).second) return bad(pp + ".kind", ErrListedTwice);
      }
      if (!platforms.insert(a.Platform).second) return bad(path + ".platform", ErrListedTwice);
    }
    std::unordered_set<std::string_view> ids;
    // Avoids rehashing while up to 10000 ids are added.
    ids.reserve(x.Latest.Modules.size());
    for (size_t i = 0; i < x.Latest.Modules.size(); i++) {
      const Module& m = x.Latest.Modules[i];
      std::string path = StrictReader::Item("latest.modules", i);
      if (!manifest::ValidID(m.ID)) return bad(path + ".id");
      if (!manifest::ValidVersion(m.Version)) return bad(path + ".version");
      if (m.Contract < 1 || m.Contract > 1000) return bad(path + ".contract");
      if (m.Actions.size() > 64) return bad(path + ".actions");
      if (m.Kinds.size() > 64) return bad(path + ".kinds");
      if (m.Network.size() > 32) return bad(path + ".network");
      if (m.Packages.size() > 8) return bad(path + ".packages");
      // New for each module: a module has at most one archive per platform.
      std::unordered_set<std::string_view> archivePlatforms;
      for (size_t j = 0; j < m.Packages.size(); j++) {
        const Archive& a = m.Packages[j];
        std::string pp = StrictReader::Item(path + ".packages", j);
        if (!validPlatform(a.Platform)) return bad(pp + ".platform");
        // Binds the archive to this module's id and version, so an entry cannot list another
        // module's file name.
        if (a.File != ArchiveName(m.ID, m.Version, a.Platform)) return bad(pp + ".file");
        if (a.Size < 1) return bad(pp + ".size");
        if (!lowerHex(a.SHA256, 64)) return bad(pp + ".sha256");
        if (!archivePlatforms.insert(a.Platform).second) return bad(pp + ".platform", ErrListedTwice);
      }
      if (base::Error err = items(path + ".actions", m.Actions, manifest::ValidActionID)) return err;
      if (base::Error err = items(path + ".kinds", m.Kinds, kindItem)) return err;
      // Network items have no grammar of their own here; they only need to pass as text with a
      // bound of 256.
      if (base::Error err = items(path + ".network", m.Network, [](std::string_view s) { return validText(s, 256); }))
        return err;
      // An id may be listed once, so latest names a single version of each module.
      if (!ids.insert(m.ID).second) return bad(path + ".id", ErrListedTwice);
    }
    return {};
  }

  StrictReader r_;
};

}  // namespace

// Applies the same rules to an entry that did not come through the reader. The path starts at
// entry, since there is no list index: a bad reason is reported as entry.reason. The cause is
// wrapped with %w, so callers can still match it.
base::Error Entry::Validate() const {
  auto p = entryProblem(*this);
  if (!p) return {};
  if (p->key.empty()) return base::Errorf("entry: %w", p->reason);
  return base::Errorf("entry.%s: %w", p->key, p->reason);
}

// Does not look at any signature; text that still has its signature line belongs in Verify. The
// size is checked before the YAML reader sees the body.
base::Result<Index> Parse(std::string_view body) {
  if (body.size() > kMaxIndex) return base::Fail(ErrTooLarge);
  Index x;
  reader r;
  if (base::Error err = r.read(body, x)) return base::Fail(err);
  return x;
}

base::Result<Index> Verify(std::string_view text, const signing::Verifier& v) {
  // Measured with the signature line included, so a body near the limit can pass Parse alone and
  // still be refused here.
  if (text.size() > kMaxIndex) return base::Fail(ErrTooLarge);
  size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return base::Fail(signing::ErrNotIndex);
  // Everything after the first newline, byte for byte. The signature covers exactly these bytes,
  // so they must not be trimmed or normalised before the check.
  std::string_view body = text.substr(lf + 1);
  // Has to come before Parse, so that the YAML reader only runs on a body whose signature has been
  // verified.
  if (base::Error err = v.VerifyIndex(text.substr(0, lf), body)) return base::Fail(err);
  return Parse(body);
}

// Gives an empty string when the platform has no slash, the architecture is neither amd64 nor
// arm64, or the kind does not belong to the system.
std::string AppPackageName(std::string_view version, std::string_view platform, std::string_view kind) {
  size_t slash = platform.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view os = platform.substr(0, slash), arch = platform.substr(slash + 1);
  std::string mapped;
  if (arch == "amd64") {
    mapped = "x86_64";
  } else if (arch == "arm64") {
    mapped = "aarch64";
  } else {
    return {};
  }
  std::string v(version);
  // Version 1.2.0 on linux/amd64 as a tarball gives vantrel-1.2.0-linux-x86_64.tar.gz.
  if (os == "linux" && kind == "tarball") return "vantrel-" + v + "-linux-" + mapped + ".tar.gz";
  if (os == "linux" && kind == "appimage") return "vantrel-" + v + "-" + mapped + ".AppImage";
  if (os == "windows" && kind == "zip") return "vantrel-" + v + "-windows-" + mapped + ".zip";
  // The architecture is left out of this name, so amd64 and arm64 give the same file.
  if (os == "darwin" && kind == "bundle") return "vantrel-" + v + "-macos.zip";
  return {};
}

// Unlike app packages, the architecture is kept as written. The id acme/backup at 1.0.0 for
// windows/amd64 gives acme-backup-1.0.0-windows-amd64.vtmod.zip.
std::string ArchiveName(std::string_view id, std::string_view version, std::string_view platform) {
  auto cut = [](std::string_view s) -> std::pair<std::string_view, std::string_view> {
    size_t slash = s.find('/');
    // Without a slash the second half is empty, which would leave two dashes in a row or a bare
    // end in the name. The validator checks id and platform before it calls this.
    if (slash == std::string_view::npos) return {s, {}};
    return {s.substr(0, slash), s.substr(slash + 1)};
  };
  auto [ns, name] = cut(id);
  auto [os, arch] = cut(platform);
  std::string out;
  // Each of the four parts brings its own trailing dash, so the architecture can follow directly.
  for (std::string_view part : {ns, name, version, os}) {
    out += part;
    out += '-';
  }
  out += arch;
  out += os == "windows" ? ".vtmod.zip" : ".vtmod.tar.gz";
  return out;
}

}  // namespace vantrel::revocation
