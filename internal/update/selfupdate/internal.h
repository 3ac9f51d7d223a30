#pragma once
// The steps behind selfupdate.h, shared by its files and its tests: file
// helpers, the release checks, the archive walks and the swap plans.
//
// Threading: as selfupdate.h; the step observer is set by tests only, before
// a swap starts.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/packages/archive/archive.h"
#include "internal/signing/revocation/store.h"
#include "internal/update/selfupdate/selfupdate.h"

namespace vantrel::selfupdate {

inline constexpr int64_t kMaxEntries = 4096;
inline constexpr int64_t kMaxFile = int64_t(512) << 20;
inline constexpr int64_t kMaxTotal = int64_t(1) << 30;
inline constexpr size_t kMaxJournal = 65536;

// ---- files ----

// "<op> <path>: <reason>" with the errno as a base::FileError payload.
base::Error osError(std::string_view op, std::string_view path, int e);
// Looked up without following links.
bool exists(const std::string& path);
bool isDir(const std::string& path);
// Looked up following links: a plain file.
bool regular(const std::string& path);
// Removes path and everything under it; a missing path is nothing to do.
[[nodiscard]] base::Error removeAll(const std::string& path);
// Makes path and its missing parents with this mode.
[[nodiscard]] base::Error mkdirAll(const std::string& path, unsigned mode);
// Makes one folder, retrying an interrupted call: "mkdir <path>: ...".
[[nodiscard]] base::Error mkdirOne(const std::string& path, unsigned mode);
[[nodiscard]] base::Error renamePath(const std::string& from, const std::string& to);
// Flushes a folder's entries; errors ignored.
void syncDir(const std::string& path);
// A random decimal number for work file names.
std::string randomSuffix();

// ---- the release file and the package (download.cpp) ----

// SHA-256 over bytes as they pass.
class Hash {
 public:
  Hash();
  ~Hash();
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  void Write(std::string_view p);
  std::string Hex();  // 64 lower-case digits

 private:
  void* ctx_;
};

bool matches(const revocation::AppPackage& listed, int64_t count, std::string_view hexDigest);
[[nodiscard]] base::Result<revocation::AppPackage> checkRelease(std::string_view text, const Offer& offer,
                                                                const Trust& trust);
// Copies at most listed size + 1 bytes, then checks size and digest.
[[nodiscard]] base::Error copyChecked(const revocation::Writer& w, archive::Source& r,
                                      const revocation::AppPackage& listed);
[[nodiscard]] base::Error fetchPackage(const base::Context& ctx, const revocation::Streamer& s,
                                       const revocation::Writer& w, const revocation::AppPackage& listed);
// Writes through a ".download-" temporary file in path's folder (mode 0600,
// flushed) renamed over path.
[[nodiscard]] base::Error save(const std::string& path, const std::function<base::Error(const revocation::Writer&)>& produce);
// More than limit bytes: the release error "the release is too large".
[[nodiscard]] base::Result<std::string> readAtMost(const std::string& path, size_t limit);
std::string releaseName(const Offer& offer);

// ---- archives (unpack.cpp) ----

struct Layout {
  std::string Top;
  std::vector<std::string> Required;
};
Layout layoutOf(const Offer& offer);
const Layout& bundleLayout();

// One entry: its path under the top folder, whether it is a folder, its
// mode and declared size, and its bytes (none for a folder).
using Visitor = std::function<base::Error(const std::string& rel, bool folder, int64_t mode, int64_t size,
                                          archive::Source* body)>;
using Walk = base::Error (*)(const std::string& package, const revocation::AppPackage& listed, const Layout& layout,
                             const Visitor& visit);
[[nodiscard]] base::Error walkTar(const std::string& package, const revocation::AppPackage& listed,
                                  const Layout& layout, const Visitor& visit);
[[nodiscard]] base::Error walkZip(const std::string& package, const revocation::AppPackage& listed,
                                  const Layout& layout, const Visitor& visit);
Walk walkerOf(std::string_view kind);
Visitor discard();
Visitor writeInto(std::string folder);
bool inside(std::string_view rel);
bool hidden(std::string_view rel);
base::Error layoutError(std::string_view detail);
[[nodiscard]] base::Error unpack(Walk walk, const std::string& package, const Layout& layout,
                                 const revocation::AppPackage& listed, const std::string& out);

// ---- swaps (swap.cpp) ----

struct move {
  bool out = false;
  bool dir = false;
  std::string name;
  bool operator==(const move&) const = default;
};

struct swapSet {
  std::string incoming, outgoing, journal;
  bool undoing = false;
};
extern const swapSet installSwap;
extern const swapSet undoSwap;

std::pair<std::string, std::string> paths(const move& m, const std::string& root, const swapSet& set);
// replaced: the name is also moved in, so the out step keeps the file by a
// second link (a copy where links cannot be made) and leaves it in place.
[[nodiscard]] base::Error make(const move& m, const std::string& root, const swapSet& set, bool replaced = false);
// The names a plan both moves out and in.
std::set<std::string> replacedNames(const std::vector<move>& steps);
// Gives current a second name, kept; where links cannot be made, a copy
// written as a ".download-" work file in workDir (on kept's file system).
[[nodiscard]] base::Error keepAs(const std::string& current, const std::string& kept, const std::string& workDir);
// Removes the work files a crash may leave: ".download-N" in the root (the
// AppImage's folder) and the probe files ".vantrel-write-N" of Writable.
void clearWork(const Copy& c);
// Exchanges two paths atomically (renameat2 RENAME_EXCHANGE); -1 and errno
// where the file system has no exchange.
int exchangePaths(const std::string& a, const std::string& b);
// Put in a folder an update exchanges, while it is the incoming one.
inline constexpr const char* kIncomingMark = ".vantrel-incoming";
// The same file: device and inode, looked up without following links.
bool sameFile(const std::string& a, const std::string& b);
[[nodiscard]] base::Result<std::vector<move>> planTree(const std::string& root, const swapSet& set);
[[nodiscard]] base::Result<std::vector<move>> planMoves(const std::string& root, const swapSet& set);
std::string journal(const std::vector<move>& steps);
[[nodiscard]] base::Result<std::vector<move>> readJournal(const std::string& path);
[[nodiscard]] base::Error rollBack(const std::string& root, const swapSet& set, const std::vector<move>& steps);
void clearSwapped(const std::string& root, const swapSet& set, std::string_view kind);
[[nodiscard]] base::Error swapFiles(const std::string& root, const swapSet& set, std::string_view kind);
[[nodiscard]] base::Result<std::vector<std::string>> filesUnder(const std::string& base,
                                                                const std::vector<std::string>& folders);
std::vector<std::string> ownFolders(const std::string& root);
[[nodiscard]] base::Error removeEmpty(const std::string& folder);
bool launcherLast(std::string_view a, std::string_view b);

// Where a swap is: the journal's temporary file half written, the journal
// in place, step k (from 1) done, the journal deleted; and, for a swap or
// an AppImage's replace, just before its k-th (from 1) link, rename, unlink
// or mkdir. Tests observe these to cut a swap off; only test programs set
// an observer.
enum class Point { JournalWriting, Journaled, Step, Committed, Op };
using Observer = std::function<void(Point p, int step)>;
void setObserver(Observer o);
void observe(Point p, int step);
// The count of Op points starts again; beforeOp passes the next one.
void resetOps();
void beforeOp();

// ---- installs (install.cpp) ----

[[nodiscard]] base::Error installAppImage(const std::string& package, const std::string& file,
                                          const revocation::AppPackage& listed);
[[nodiscard]] base::Error copyFile(const std::string& source, const std::string& target,
                                   const revocation::AppPackage& listed);
[[nodiscard]] base::Error swapIn(const std::string& path, const std::string& fresh);
[[nodiscard]] base::Error replace(const std::string& current, const std::string& fresh, const std::string& kept);

}  // namespace vantrel::selfupdate
