#pragma once
// Marketplace packages: the address of an offered archive under the index
// address, its download checked against exactly what the index offers, a
// saved download found again, and the installed packages the marketplace
// signed.
//
// A downloaded package is saved as the archive's file name in the downloads
// folder (0700), mode 0600, through a ".download-" temporary file and a
// rename; bytes that fail a check are never written.
//
// Threading: no shared state but the file system; any thread.
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/signing/revocation/revocation.h"
#include "internal/signing/revocation/store.h"
#include "internal/signing/signing.h"
#include "sdk/manifest/manifest.h"

namespace vantrel::remote {

// A saved package is read back for reuse only up to this size.
inline constexpr size_t kSavedLimit = 67108864;  // 64 MiB

extern const base::Error ErrNotHTTPS;        // "the index's URL isn't https"
extern const base::Error ErrNotOffered;      // "the package isn't the one the index offers"
extern const base::Error ErrNotMarketplace;  // "the package isn't signed by the marketplace"
extern const base::Error ErrDeclaresOther;   // "the package declares other than the index says"

// One module version and its archive for one platform, as the index offers them.
struct Offer {
  revocation::Module Module;
  revocation::Archive Archive;
};

// https://host/<index folder>/modules/<namespace>/<name>/<version>/<file>.
[[nodiscard]] base::Result<std::string> PackageURL(std::string_view indexURL, const Offer& o);

// The bytes are the offered archive and the package in them declares what
// the index says; gives its manifest.
[[nodiscard]] base::Result<manifest::Manifest> checkOffered(std::string_view bytes, const signing::Verifier* v,
                                                            const Offer& o);

struct Downloaded {
  std::string Path;
  manifest::Manifest Manifest;
  base::Error Err;
};
// Fetches, checks and saves the offered package.
Downloaded Download(const base::Context& ctx, const revocation::Fetcher& f, const std::string& downloadsDir,
                    const signing::Verifier* v, const Offer& o);

struct SavedPackage {
  std::string Path;
  manifest::Manifest Manifest;
  bool Valid = false;  // a download of exactly that offer is there
};
SavedPackage Saved(const std::string& downloadsDir, const signing::Verifier* v, const Offer& o);

// The newest installed version of each module whose package the
// marketplace signed, in identifier order; revocations play no part.
std::vector<manifest::Manifest> Marketplace(const std::string& modulesDir, const signing::Verifier* v);

// ---- steps ----
// Writes bytes as path through a ".download-" temporary file in its folder.
[[nodiscard]] base::Error saveNew(const std::string& path, std::string_view bytes);
// The module identifiers of the modules folder, in name order, at most 1000.
std::vector<std::string> installedIDs(const std::string& modulesDir);

}  // namespace vantrel::remote
