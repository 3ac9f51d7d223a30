#pragma once
// The program's update of itself: how the running copy was installed and
// where (Locate), which package of a newer release fits it (OfferFor), the
// download of the signed release file and its package into the downloads
// folder, proven against the held index (Download, Saved), and the change of
// the installation: a journaled swap of renames for an unpacked tree or a
// program folder, a pair of renames beside the file for an AppImage
// (Install), the rollback of a swap a crash cut off (Recover) and the return
// of the kept release (Kept, Undo). The running program is never changed in
// place: new files are written beside the old ones and renamed over them.
//
// Nothing of a release is unpacked or moved before its release file verifies
// and its package has the listed size and SHA-256 digest; archive entries
// never leave their top folder.
//
// Threading: every operation runs on its caller's task and keeps no state.
// Install, Recover and Undo hold a lock on the installation's folder across
// processes: Install waits for it; Recover and Undo answer ErrBusy while
// another process holds it (its swap is under way, not cut off).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/signing/revocation/revocation.h"

namespace vantrel::signing {
struct Verifier;
}
namespace vantrel::revocation {
class Streamer;
}

namespace vantrel::selfupdate {

extern const base::Error ErrNotOffered;       // "the release isn't the one the index offers"
extern const base::Error ErrNotWritable;      // "its folder can't be written"
extern const base::Error ErrNotHTTPS;         // "the index's URL isn't https"
extern const base::Error ErrNoSignature;      // "its signature doesn't verify"
extern const base::Error ErrWithdrawn;        // "it was signed by a release key that was withdrawn"
extern const base::Error ErrLayout;           // "the package isn't laid out as a release"
extern const base::Error ErrJournalDamaged;   // "the update journal is damaged"
extern const base::Error ErrUnjournalable;    // "a file name the update can't journal"
extern const base::Error ErrNothingKept;      // "no earlier release is kept"
extern const base::Error ErrKeptNotWhole;     // "the release kept isn't whole"
extern const base::Error ErrBusy;             // "another Vantrel is changing this installation"

// How the running copy was installed: "appimage", "tarball", "zip" or
// "bundle", and the AppImage file, the tree's root, the program folder or
// the .app folder.
struct Copy {
  std::string Kind;
  std::string Path;

  // The folder that holds the copy.
  std::string Dir() const;
  // Where the earlier release is kept (for "tarball", the folder beside the
  // root when only that one exists).
  std::string Previous() const;
  bool operator==(const Copy&) const = default;
};

// The release offered to a copy; a "bundle" offer has only Kind and File.
struct Offer {
  revocation::App App;
  revocation::AppPackage Package;
};

// What a release file is checked against. Without a verifier every release
// is refused; the index's entries name withdrawn signing keys.
struct Trust {
  const signing::Verifier* Verifier = nullptr;
  std::shared_ptr<const revocation::Index> Index;
};

// Where a downloaded release lies; Listed is what the verified release file
// lists for the offer.
struct ReleaseFiles {
  std::string Package;
  std::string Release;
  revocation::AppPackage Listed;
};

using Getenv = std::function<std::string(std::string_view name)>;

// The copy the program runs from (executable: its own file, links
// resolved); none for a copy a package manager installed.
std::optional<Copy> Locate(std::string_view system, std::string_view executable, const Getenv& getenv);

// Nothing when every folder an install of the copy writes takes a new file.
[[nodiscard]] base::Error Writable(const Copy& c);

// The package of app that fits a copy of kind.
std::optional<Offer> OfferFor(std::string_view kind, const revocation::App& app);

// Where the offer's package and release file are saved in folder.
ReleaseFiles Paths(std::string_view folder, const Offer& offer);

struct Addresses {
  std::string Release;
  std::string Package;
};
// The release file's and the package's addresses beside an https index.
[[nodiscard]] base::Result<Addresses> URLs(std::string_view index, const Offer& offer);

// A fetch of an address whose body may not exceed limit bytes.
using Fetch = std::function<std::unique_ptr<revocation::Streamer>(const std::string& url, int64_t limit)>;

// Fetches, checks and saves the release file and the package; on failure
// nothing of them is left in folder.
[[nodiscard]] base::Result<ReleaseFiles> Download(const base::Context& ctx, const Fetch& fetch, std::string_view index,
                                                  std::string_view folder, const Offer& offer, const Trust& trust);

// The offer's files in folder when both are there and check out as
// Download checks them; never deletes anything.
std::optional<ReleaseFiles> Saved(std::string_view folder, const Offer& offer, const Trust& trust);

// Unpacks a saved macOS bundle release into folder/macos/Vantrel.app.
[[nodiscard]] base::Result<std::string> UnpackBundle(std::string_view folder, const Offer& offer, const Trust& trust);

// Puts the saved, verified release in place of the running one and keeps
// the replaced release.
[[nodiscard]] base::Error Install(std::string_view folder, const Copy& c, const Offer& offer, const Trust& trust);

// Rolls back a swap a crash cut off, and removes the work files it left;
// run at every start, before anything reads the installation.
[[nodiscard]] base::Error Recover(const Copy& c);

// Recover has something to do: a journal, an undone release, or an
// AppImage's kept or new name left by a replace cut off.
bool Unfinished(const Copy& c);

// Nothing when an earlier release is kept and whole.
[[nodiscard]] base::Error Kept(const Copy& c);

// Puts the kept release back; no release is kept afterwards.
[[nodiscard]] base::Error Undo(const Copy& c);

}  // namespace vantrel::selfupdate
