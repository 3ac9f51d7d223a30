#pragma once
// The installed package store and the trust test. Signed module packages
// are verified and then unpacked into the modules folder, one folder per
// module identifier and version:
//
//   <modules>/<namespace>/<name>/<version>/
//     module (module.exe for windows)   0700
//     manifest.yaml, signature          0600, the exact bytes signed
//     <the package file's base name>    0600, the archive as read
//
// Folders made on the way are 0700. A version folder appears whole by the
// rename of a finished ".install-" work folder or not at all; names that
// begin with "." are never versions. Nothing here removes a version.
//
// check, before every start of an external module, verifies the package
// again, its platform, the program's digest, the revocations and the
// contract, and hands back the program opened once: the bytes hashed are
// the bytes run.
//
// Threading: no shared state but the file system; any thread. A Trust is
// read by any number of threads; its Revocations must allow that.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/signing/revocation/revocation.h"
#include "internal/signing/signing.h"
#include "sdk/manifest/manifest.h"

namespace vantrel::revocation {
class Store;
}

namespace vantrel::remote {

inline constexpr size_t kPackageLimit = 269484032;  // 257 MiB
inline constexpr size_t kManifestLimit = 65536;
inline constexpr size_t kSignatureLimit = 16384;
inline constexpr int64_t kProgramLimit = 268435456;  // 256 MiB
// The major version of the module contract this program speaks.
inline constexpr int64_t kContract = 1;
inline constexpr std::string_view kOS = "linux";
inline constexpr std::string_view kArch = "amd64";

extern const base::Error ErrTooLarge;         // "too large"
extern const base::Error ErrCantRead;         // "can't read the package"
extern const base::Error ErrUnknownKey;       // "the package was signed under a key this build doesn't know"
extern const base::Error ErrProgramMismatch;  // "the package's program isn't the one its manifest names"
extern const base::Error ErrOtherPackage;     // "is installed from another package"

// Which revocation entry, if any, matches an installed package. The
// revocation store is one (StoreRevocations).
class Revocations {
 public:
  virtual ~Revocations() = default;
  virtual std::optional<revocation::Entry> Check(const revocation::Package& p) = 0;
};
std::shared_ptr<Revocations> StoreRevocations(std::shared_ptr<revocation::Store> s);

// What the trust test needs. Without a verifier every package fails; without
// revocations nothing is revoked.
struct Trust {
  std::shared_ptr<const signing::Verifier> Verifier;
  std::shared_ptr<remote::Revocations> Revocations;
};

struct Installed {
  std::string Dir;
  manifest::Manifest Manifest;
  signing::PackageSigner Signer;
  bool Again = false;  // the very same package was installed; nothing written
};

// An install refused by a revocation: "%s %s is revoked (%s): %s".
struct RevokedError {
  std::string ID;
  std::string Version;
  revocation::Entry Entry;
  std::string Text() const;
};
base::Error NewRevokedError(RevokedError r);

// Verifies the package file and unpacks it into the store. On a failure
// other than of the unpacking itself the result is empty.
struct InstallResult {
  Installed Got;
  base::Error Err;
};
InstallResult Install(const std::string& modulesDir, const std::string& packagePath,
                      const signing::Verifier* verifier, Revocations* revs);

// The program of a package that passed the trust test, open for reading;
// the descriptor is what runs (execveat), the path is only its name.
class OpenProgram {
 public:
  OpenProgram() = default;
  explicit OpenProgram(int fd) : fd_(fd) {}
  OpenProgram(OpenProgram&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OpenProgram& operator=(OpenProgram&& o) noexcept;
  ~OpenProgram();
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct Checked {
  std::string Program;  // the version folder's module file
  OpenProgram File;
  signing::PackageSigner Signer;
  manifest::Manifest Manifest;
  std::string Label;  // "the marketplace" or "developer cert <id>"
  bool Tested = false;  // Signer and Manifest hold a package (also beside a revocation)
  base::Error Err;      // a modhost Refused
};
// The trust test of a version folder.
Checked check(const Trust& t, const std::string& dir);

struct VerifiedDir {
  signing::PackageSigner Signer;
  manifest::Manifest Manifest;
  base::Error Err;
};
// The folder's signature alone.
VerifiedDir verify(const Trust& t, const std::string& dir);

// The signer label of a package.
std::string signerLabel(const signing::PackageSigner& s);

// The highest valid version among the module's folders; "" when none.
std::string newestVersion(const std::string& modulesDir, std::string_view id);

// The entry that revokes the package; never one without revs.
std::optional<revocation::Entry> revoked(Revocations* revs, const signing::PackageSigner& s,
                                         const manifest::Manifest& m);

// ---- steps ----
[[nodiscard]] base::Result<std::string> readBounded(const std::string& path, size_t limit);
// SHA-256 of a regular file of at most 256 MiB, streamed; none otherwise.
std::optional<std::string> fileSum(const std::string& path);
std::optional<std::string> fdSum(int fd);
// True when hex decodes to exactly the 32 bytes of sum (either case).
bool sumMatches(std::string_view sum, std::string_view hex);
// The program's name in a version folder for the manifest's os.
std::string_view programName(std::string_view os);
// <modules>/<namespace>/<name>/<version>.
std::string versionDir(const std::string& modulesDir, std::string_view id, std::string_view version);

}  // namespace vantrel::remote
