// Changing the installation: the install of a saved release, the recovery
// of a swap cut off, the kept release and its return.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/path.h"
#include "base/readfile.h"
#include "internal/update/selfupdate/internal.h"

namespace vantrel::selfupdate {

// Changes an installed copy under a lock on its folder: puts a saved release in, recovers a change
// that was cut off, and brings the kept release back. Install checks the package, then takes the
// lock, clears work files, and either replaces one file (AppImage) or unpacks into .new and swaps.
// Recover and Undo share recoverHeld, which expects the lock to be held already. The disk holds
// the state between runs: journals and the names .new, .previous and .undone tell a later process
// what was under way.
const base::Error ErrNothingKept = base::New("no earlier release is kept");
const base::Error ErrKeptNotWhole = base::New("the release kept isn't whole");
const base::Error ErrBusy = base::New("another Vantrel is changing this installation");

namespace {

// The installation's folder held by one swap, install, undo or recovery at
// a time across processes: a lock on the folder itself, which the kernel
// lets go of when its holder dies.
class held {
 public:
  // With wait the call sleeps until the holder lets go; without it a held lock returns at once
  // with EWOULDBLOCK, which is what busy() reports. A signal restarts the attempt.
  held(const Copy& c, bool wait) {
    fd_ = ::open(c.Dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    int r;
    while ((r = ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    if (r != 0) {
      busy_ = errno == EWOULDBLOCK;
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~held() {
    // Closing the descriptor drops the lock. A copy of this object would close the same number
    // twice, so copying is deleted.
    if (fd_ >= 0) ::close(fd_);
  }
  held(const held&) = delete;
  held& operator=(const held&) = delete;
  // Another process holds it.
  bool busy() const { return busy_; }

 private:
  int fd_ = -1;
  bool busy_ = false;
};


// The beside-root kept release put back: the two trees exchanged, then the
// undone one removed.
base::Error undoBeside(const Copy& c, const std::string& previous) {
  std::string undone = c.Path + ".undone";
  // A filled .undone left by an earlier run would make the later rename onto it fail.
  if (base::Error err = removeAll(undone)) return err;
  if (exchangePaths(c.Path, previous) != 0) return osError("rename", c.Path + " " + previous, errno);
  syncDir(base::DirPath(c.Path));
  // After the exchange, previous names the undone release. It is renamed before removal, so that a
  // removal cut off halfway leaves its remains under .undone and not as a damaged kept release. If
  // the rename fails, it is removed where it stands.
  if (renamePath(previous, undone)) {
    (void)removeAll(previous);
    return {};
  }
  (void)removeAll(undone);
  return {};
}

}  // namespace

base::Error copyFile(const std::string& source, const std::string& target, const revocation::AppPackage& listed) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return osError("open", source, errno);
  // The old name goes first because O_EXCL below refuses one that exists. It also means the bytes
  // go to a new file, not into one that shares its data with another link.
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    base::Error err = osError("remove", target, errno);
    ::close(in);
    return err;
  }
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (out < 0) {
    base::Error err = osError("open", target, errno);
    ::close(in);
    return err;
  }
  archive::FdSource src(in);
  base::Error copied = copyChecked(
      [&](std::string_view p) -> base::Error {
        // write may take fewer bytes than asked: of 10 bytes with 4 taken, the loop goes on with
        // the last 6.
        while (!p.empty()) {
          ssize_t n = ::write(out, p.data(), p.size());
          if (n < 0) {
            if (errno == EINTR) continue;
            return osError("write", target, errno);
          }
          p.remove_prefix(static_cast<size_t>(n));
        }
        return {};
      },
      src, listed);
  base::Error mode, flushed, closed;
  // The mode given to open is cut by the umask: under 077, 0755 becomes 0700. fchmod sets it
  // whole.
  if (::fchmod(out, 0755) != 0) mode = osError("chmod", target, errno);
  if (::fsync(out) != 0) flushed = osError("sync", target, errno);
  if (::close(out) != 0) closed = osError("close", target, errno);
  ::close(in);
  // The steps above run even after a failed copy, so both descriptors get closed and each failure
  // is reported. A partial target stays; installAppImage unlinks it.
  return base::JoinErrors(copied, mode, flushed, closed);
}

base::Error replace(const std::string& current, const std::string& fresh, const std::string& kept) {
  resetOps();
  beforeOp();
  if (base::Error err = removeAll(kept)) return err;
  // The current file gets its kept name as a second link (or a copy), so
  // that the rename of the new one over it leaves no moment without it.
  std::string dir = base::DirPath(current);
  if (base::Error err = keepAs(current, kept, dir)) return err;
  beforeOp();
  // The rename puts fresh in place of current in one step. If it fails, current is untouched and
  // the kept name, which merely repeats it, is taken back.
  if (base::Error err = renamePath(fresh, current)) {
    (void)::unlink(kept.c_str());
    return err;
  }
  syncDir(dir);
  return {};
}

base::Error swapIn(const std::string& path, const std::string& fresh) { return replace(path, fresh, path + ".previous"); }

base::Error installAppImage(const std::string& package, const std::string& file, const revocation::AppPackage& listed) {
  // The new file lies in the same folder as the old, since rename can't cross file systems.
  std::string fresh = file + ".new";
  base::Error err = copyFile(package, fresh, listed);
  if (!err) err = swapIn(file, fresh);
  if (err) (void)::unlink(fresh.c_str());
  return err;
}

base::Error Install(std::string_view folder, const Copy& c, const Offer& offer, const Trust& trust) {
  auto files = Saved(folder, offer, trust);
  if (!files || c.Kind != offer.Package.Kind || c.Kind == "bundle") return ErrNotOffered;
  Layout layout = layoutOf(offer);
  Walk walk = walkerOf(c.Kind);
  if (walk != nullptr) {
    // A dry run with discarded output: a badly laid out package is refused before the lock is
    // taken and before the installation is touched.
    if (base::Error err = walk(files->Package, files->Listed, layout, discard())) return err;
  }
  held lock(c, true);
  if (lock.busy()) return ErrBusy;
  // Runs under the lock, as numbered work files may belong to another process that is still
  // writing them.
  clearWork(c);
  if (base::Error err = Writable(c)) return err;
  if (c.Kind == "appimage") return installAppImage(files->Package, c.Path, files->Listed);
  if (walk == nullptr) return ErrNotOffered;
  if (base::Error err = unpack(walk, files->Package, layout, files->Listed, base::JoinPath({c.Path, ".new"}))) return err;
  if (base::Error err = swapFiles(c.Path, installSwap, c.Kind)) return err;
  // The swap has just kept the replaced release inside the root, so one beside it is out of date.
  // The install is already done, so a failed removal is ignored.
  if (c.Kind == "tarball") (void)removeAll(c.Path + ".previous");
  return {};
}

namespace {

// An AppImage's replace cut off: the file is always at its name, so a kept
// or undone name that is a second link of it was never committed and goes,
// as does a new file never renamed over it. A file left by a replace of two
// renames comes back from its kept name.
base::Error recoverAppImage(const Copy& c) {
  std::string kept = c.Path + ".previous", undone = c.Path + ".undone";
  // The undone name is tried before the kept one: it holds the release that was in place when the
  // undo began, and taking it leaves the kept release where it is.
  if (!exists(c.Path) && exists(undone))
    if (base::Error err = renamePath(undone, c.Path)) return err;
  if (!exists(c.Path) && exists(kept))
    if (base::Error err = renamePath(kept, c.Path)) return err;
  std::vector<base::Error> errs;
  // A kept file with its own data is a real earlier release and stays; a second link of the
  // running file goes. Errors are gathered so that one failed removal doesn't hold up the others.
  if (sameFile(c.Path, kept) && ::unlink(kept.c_str()) != 0 && errno != ENOENT)
    errs.push_back(osError("remove", kept, errno));
  if (base::Error err = removeAll(undone)) errs.push_back(err);
  if (base::Error err = removeAll(c.Path + ".new")) errs.push_back(err);
  return base::Join(errs);
}

}  // namespace

void clearWork(const Copy& c) {
  std::vector<std::string> folders = {c.Dir()};
  if (c.Kind == "tarball")
    for (std::string& f : ownFolders(c.Path)) folders.push_back(std::move(f));
  auto numbered = [](std::string_view name, std::string_view prefix) {
    // Digits must follow the prefix: ".vantrel-write-123" matches, while ".download-notes" and a
    // bare ".download-" do not, so a user's file with a similar name is left alone.
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
    return name.substr(prefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
  };
  for (size_t i = 0; i < folders.size(); i++) {
    DIR* d = ::opendir(folders[i].c_str());
    if (d == nullptr) continue;
    // Names are collected first and unlinked after the listing ends, because removing entries
    // during readdir can disturb what it returns.
    std::vector<std::string> gone;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      bool root = i == 0 && (c.Kind == "tarball" || c.Kind == "zip");
      if (numbered(n, ".vantrel-write-") || (root && numbered(n, ".download-"))) gone.emplace_back(n);
    }
    ::closedir(d);
    for (const std::string& n : gone) (void)::unlink(base::JoinPath({folders[i], n}).c_str());
  }
}

namespace {

// The caller holds the lock. Undo calls this and not Recover, whose second open of the folder
// would conflict with Undo's own lock and report busy.
base::Error recoverHeld(const Copy& c) {
  clearWork(c);
  if (c.Kind == "appimage") return recoverAppImage(c);
  if (c.Kind != "zip" && c.Kind != "tarball") return {};
  for (const swapSet* set : {&installSwap, &undoSwap}) {
    auto steps = readJournal(base::JoinPath({c.Path, set->journal}));
    if (!steps) {
      // No journal means this swap has nothing to roll back. Another read error stops the recovery
      // before the tree is changed from a journal that can't be relied on.
      if (base::IsNotExist(steps.error())) continue;
      return steps.error();
    }
    if (base::Error err = rollBack(c.Path, *set, *steps)) return err;
  }
  (void)removeAll(base::JoinPath({c.Path, ".undone"}));
  return {};
}

}  // namespace

base::Error Recover(const Copy& c) {
  held lock(c, false);
  if (lock.busy()) return ErrBusy;
  return recoverHeld(c);
}

// Looks without locking or changing anything. For folders, .new and .previous don't count: an
// install cut off before its journal leaves both, and the tree itself is still untouched.
bool Unfinished(const Copy& c) {
  if (c.Kind == "appimage") {
    std::string kept = c.Path + ".previous";
    return !exists(c.Path) || sameFile(c.Path, kept) || exists(c.Path + ".new") || exists(c.Path + ".undone");
  }
  if (c.Kind != "zip" && c.Kind != "tarball") return false;
  return exists(base::JoinPath({c.Path, ".update"})) || exists(base::JoinPath({c.Path, ".undo"})) ||
         exists(base::JoinPath({c.Path, ".undone"}));
}

base::Error Kept(const Copy& c) {
  std::string p = c.Previous();
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return ErrNothingKept;
    return osError("lstat", p, errno);
  }
  std::string whole;
  if (c.Kind == "tarball") {
    whole = base::JoinPath({p, "bin", "vantrel"});
  } else if (c.Kind == "appimage") {
    whole = p;
  } else if (c.Kind == "zip") {
    whole = base::JoinPath({p, "vantrel.exe"});
  } else {
    return ErrNothingKept;
  }
  // The launcher or program file stands for the whole release: a .previous that has just a lib
  // folder is reported as not whole.
  if (!regular(whole)) return ErrKeptNotWhole;
  // A second link of the running file is no earlier release.
  if (sameFile(whole, c.Kind == "appimage" ? c.Path : base::JoinPath({c.Path, "bin", "vantrel"}))) return ErrNothingKept;
  return {};
}

base::Error Undo(const Copy& c) {
  held lock(c, false);
  if (lock.busy()) return ErrBusy;
  // Recovery comes before the Kept check, since it may remove a kept name that is just a link to
  // the running file, or put back a release half swapped.
  if (base::Error err = recoverHeld(c)) return err;
  if (base::Error err = Kept(c)) return err;
  if (base::Error err = Writable(c)) return err;
  std::string previous = c.Previous();
  // A release kept inside the root goes back by the journaled swap; one beside the root is
  // exchanged as a whole tree.
  if (c.Kind == "zip" || (c.Kind == "tarball" && previous == base::JoinPath({c.Path, ".previous"})))
    return swapFiles(c.Path, undoSwap, c.Kind);
  if (c.Kind == "tarball") return undoBeside(c, previous);
  std::string undone = c.Path + ".undone";
  // The kept file is itself renamed over the current one, so after an undo no earlier release
  // remains.
  if (base::Error err = replace(c.Path, previous, undone)) return err;
  (void)removeAll(undone);
  return {};
}

}  // namespace vantrel::selfupdate
