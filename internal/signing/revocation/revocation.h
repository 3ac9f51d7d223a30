#pragma once
// The makers' signed index: revocations of module packages, developer
// certificates and signing keys, the newest application releases and the
// newest marketplace modules. Verify is the only way an index enters the
// program; the queries answer whether an installed package is revoked and
// which release or archive serves a platform. Release files, signed next to
// a release package, are read by the same strict reader.
//
// Failures are error values carrying the reader's reasons (manifest/reasons.h)
// or the document errors below, tested with base::Is.
//
// Threading: pure functions over immutable records; any thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/signing/signing.h"
#include "sdk/manifest/manifest.h"

namespace vantrel::revocation {

inline constexpr size_t kMaxIndex = 2097152;
inline constexpr size_t kMaxRelease = 16384;
inline constexpr int64_t kMaxSequence = int64_t(1) << 53;

extern const base::Error ErrTooLarge;        // "the revocation list is too large"
extern const base::Error ErrNotYAML;         // "the revocation list isn't valid YAML"
extern const base::Error ErrManyDocuments;   // "the revocation list holds more than one document"
extern const base::Error ErrSelector;        // an entry names exactly one selector ...
extern const base::Error ErrReleaseTooLarge;       // "the release is too large"
extern const base::Error ErrReleaseNotYAML;        // "the release isn't valid YAML"
extern const base::Error ErrReleaseManyDocuments;  // "the release holds more than one document"

// A date at midnight UTC.
using Date = std::chrono::sys_days;

// "other", "security", "unstable", "publisher" or "unmaintained".
using Reason = std::string;
bool ValidReason(std::string_view r);

// "tarball", "appimage", "zip"; release files also "bundle".
using PackageKind = std::string;

// What a revocation test is asked about: an installed package.
struct Package {
  manifest::Manifest Manifest;
  signing::PackageSigner Signer;
};

struct Entry {
  std::string Module;
  std::string Versions;  // only beside Module; empty: every version
  std::string DevCert;
  std::string SigningKey;
  // A selector this build does not use (the digest of one package archive):
  // read and validated, it matches nothing.
  std::string PackageDigest;
  revocation::Reason Reason;
  std::string Text;

  // The entry on its own; paths begin with "entry" ("entry.reason: outside its bounds").
  [[nodiscard]] base::Error Validate() const;
  bool Matches(const Package& p) const;
  bool operator==(const Entry&) const = default;
};

struct AppPackage {
  PackageKind Kind;
  std::string File;
  int64_t Size = 0;
  std::string SHA256;
  bool operator==(const AppPackage&) const = default;
};

struct App {
  std::string Platform;  // os/arch
  std::string Version;
  Date Built{};
  std::vector<AppPackage> Packages;
  bool operator==(const App&) const = default;
};

struct Archive {
  std::string Platform;
  std::string File;
  int64_t Size = 0;
  std::string SHA256;
  bool operator==(const Archive&) const = default;
};

struct Module {
  std::string ID;
  std::string Version;
  int64_t Contract = 0;
  std::vector<std::string> Actions;
  std::vector<std::string> Kinds;
  std::vector<std::string> Network;
  bool Secrets = false;
  std::vector<Archive> Packages;

  std::optional<Archive> ArchiveFor(std::string_view platform) const;
  // ID, version, contract, secrets and the declared lists, in order; not the archives.
  bool DeclaresTheSame(const Module& other) const;
  bool operator==(const Module&) const = default;
};

struct Latest {
  std::vector<revocation::App> App;
  std::vector<Module> Modules;

  std::optional<revocation::App> AppFor(std::string_view platform) const;
  bool operator==(const Latest&) const = default;
};

struct Index {
  int64_t Sequence = 0;
  Date Published{};
  std::vector<Entry> Revocations;
  revocation::Latest Latest;

  // The first entry in document order that matches.
  std::optional<Entry> Revoked(const Package& p) const;
  // A non-empty id that some entry's SigningKey names.
  bool WithdrawsKey(std::string_view keyID) const;
  bool operator==(const Index&) const = default;
};

// A signed index: the signature line, a line feed, the body.
[[nodiscard]] base::Result<Index> Verify(std::string_view text, const signing::Verifier& v);
// A body without its signature line.
[[nodiscard]] base::Result<Index> Parse(std::string_view body);

// "vantrel-0.37.0-linux-x86_64.tar.gz"; empty for a pair with no package form.
std::string AppPackageName(std::string_view version, std::string_view platform, std::string_view kind);
// "acme-weather-1.2.0-linux-amd64.vtmod.tar.gz".
std::string ArchiveName(std::string_view id, std::string_view version, std::string_view platform);

// ---- release files ----

struct ReleasePackage {
  std::string Platform;
  PackageKind Kind;
  std::string File;
  int64_t Size = 0;
  std::string SHA256;
  bool operator==(const ReleasePackage&) const = default;
};

struct Release {
  std::string Version;
  Date Built{};
  std::vector<ReleasePackage> Packages;
  std::string SigningKey;  // from the signature line, never from the body
  bool operator==(const Release&) const = default;
};

[[nodiscard]] base::Result<Release> VerifyRelease(std::string_view text, const signing::Verifier& v);
[[nodiscard]] base::Result<Release> ParseRelease(std::string_view body);

// The signed index built into the program.
std::string_view Builtin();

}  // namespace vantrel::revocation
