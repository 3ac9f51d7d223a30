// A swap of one release's files for another's: a plan of renames, written
// to a journal before the first one, carried out in order and committed by
// deleting the journal; rolled back at once on failure, or from the journal
// after a crash.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/format.h"
#include "base/path.h"
#include "base/readfile.h"
#include "internal/update/selfupdate/internal.h"

namespace vantrel::selfupdate {

const base::Error ErrJournalDamaged = base::New("the update journal is damaged");
const base::Error ErrUnjournalable = base::New("a file name the update can't journal");

// The incoming, outgoing and journal names are all joined to the installation's root, so steps are
// renames within it. An undo takes the folder an install kept, ".previous", as its incoming side.
// The last field marks that case, where a rollback must leave the incoming folder alone.
const swapSet installSwap{".new", ".previous", ".update", false};
const swapSet undoSwap{".previous", ".undone", ".undo", true};

namespace {

// planTree lists the running release's files from these folders, so a file there that the new
// release lacks is moved out too. Other names in the root are touched only when the new release
// brings the same name.
const char* const kOwnFolders[] = {"bin", "lib", "share"};
// planMoves moves these out when they exist, even if the incoming folder has no entry of that
// name.
const char* const kOwnNames[] = {"vantrel.exe", "SDL3.dll", "licenses"};

Observer& observer() {
  static Observer o;
  return o;
}

// The file system calls made since the swap or replace began.
int& opsDone() {
  static int n = 0;
  return n;
}

std::string under(const std::string& root, std::string_view rel) { return base::JoinPath({root, rel}); }

// The names in a folder, sorted byte by byte.
base::Result<std::vector<std::string>> readNames(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return base::Fail(osError("open", path, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, so errno is cleared first and tells the
  // two apart after the loop.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // Saved before closedir, which may change errno.
  int e = errno;
  ::closedir(d);
  if (e != 0) return base::Fail(osError("readdir", path, e));
  // Folder order differs between file systems; sorting makes a plan depend on the names alone.
  std::sort(names.begin(), names.end());
  return names;
}

// A depth-first walk in lexical order without following links. seen gets
// each path (relative to base) with whether it is a folder; a folder is
// entered when enter says so. A missing path is skipped when skipMissing.
base::Error walk(const std::string& path, const std::string& rel, bool skipMissing,
                 const std::function<bool(const std::string& rel, bool folder)>& seen) {
  struct stat st;
  // lstat reports a link to a folder as a link, so the walk doesn't enter it and can't leave the
  // tree that way.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT && skipMissing) return {};
    return osError("lstat", path, errno);
  }
  bool folder = S_ISDIR(st.st_mode);
  if (!seen(rel, folder) || !folder) return {};
  auto names = readNames(path);
  if (!names) {
    // The folder may vanish between the lstat and the opendir; that counts as missing too.
    if (skipMissing && base::IsNotExist(names.error())) return {};
    return names.error();
  }
  for (const std::string& n : *names) {
    if (base::Error err = walk(path + "/" + n, rel == "." ? n : rel + "/" + n, skipMissing, seen)) return err;
  }
  return {};
}

// Climbs from name's parent towards the root and collects the folders that don't exist yet, then
// reverses them so that a parent is made before its child. With only "lib" present, "lib/x/y/f"
// yields "lib/x", then "lib/x/y". made is shared by the calls of one plan, so a folder two files
// need is planned once.
std::vector<move> foldersFor(const std::string& root, const std::string& name, std::set<std::string>& made) {
  std::vector<move> noted;
  for (std::string d = base::DirPath(name); d != "." && d != "/"; d = base::DirPath(d)) {
    if (made.contains(d)) continue;
    if (!isDir(under(root, d))) {
      made.insert(d);
      noted.push_back(move{.out = false, .dir = true, .name = d});
    }
  }
  std::reverse(noted.begin(), noted.end());
  return noted;
}

// swapFiles tests a plan's names with this before writing the journal and readJournal tests them
// again, so a journal just written isn't refused for its names.
bool journalable(std::string_view name) { return inside(name) && !hidden(name); }

}  // namespace

void setObserver(Observer o) { observer() = std::move(o); }
void observe(Point p, int step) {
  if (observer()) observer()(p, step);
}
void resetOps() { opsDone() = 0; }
void beforeOp() { observe(Point::Op, ++opsDone()); }

// False when either path is missing, so callers may ask before they know that both exist.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

base::Error keepAs(const std::string& current, const std::string& kept, const std::string& workDir) {
  beforeOp();
  // link fails if kept already exists and overwrites nothing. That error isn't among the ones
  // below that lead to a copy, so it goes back to the caller.
  if (::link(current.c_str(), kept.c_str()) == 0) return {};
  int e = errno;
  if (e != EXDEV && e != EPERM && e != EOPNOTSUPP && e != EMLINK) return osError("link", current + " " + kept, e);
  // No second link here: a copy under a work name, renamed into place.
  std::string work = base::JoinPath({workDir, ".download-" + randomSuffix()});
  struct stat st;
  if (::lstat(current.c_str(), &st) != 0) return osError("lstat", current, errno);
  base::Error err;
  // A link is copied as a link with the same target text; opening it would copy the file it points
  // to.
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return osError("readlink", current, errno);
    target.resize(static_cast<size_t>(n));
    if (::symlink(target.c_str(), work.c_str()) != 0) return osError("symlink", work, errno);
  } else {
    int in = ::open(current.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return osError("open", current, errno);
    // O_EXCL refuses a name already in use, and the file stays private to its owner until its
    // bytes are complete and fchmod gives it the original mode.
    int out = ::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
      err = osError("open", work, errno);
      ::close(in);
      return err;
    }
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = osError("read", current, errno);
        break;
      }
      if (n == 0) break;
      // write may take fewer bytes than asked, so the rest is offered again from at.
      for (ssize_t at = 0; at < n;) {
        ssize_t w = ::write(out, buf + at, static_cast<size_t>(n - at));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          err = osError("write", work, errno);
          break;
        }
        at += w;
      }
      if (err) break;
    }
    if (!err && ::fchmod(out, st.st_mode & 07777) != 0) err = osError("chmod", work, errno);
    // The bytes are flushed before the rename, so a crash can't leave kept naming a file whose
    // content never reached the disk.
    if (!err && ::fsync(out) != 0) err = osError("sync", work, errno);
    if (::close(out) != 0 && !err) err = osError("close", work, errno);
    ::close(in);
  }
  if (!err) err = renamePath(work, kept);
  if (err) (void)::unlink(work.c_str());
  return err;
}

// Byte order, except that "bin/vantrel" sorts after everything else: "lib/a", "share/b",
// "bin/vantrel". The launcher is thus changed once the files around it are in place. Equal names
// must compare false, as std::sort requires, hence the first test.
bool launcherLast(std::string_view a, std::string_view b) {
  if (a == b) return false;
  if (a == "bin/vantrel") return false;
  if (b == "bin/vantrel") return true;
  return a < b;
}

// Gives a step's source and target; rollBack uses the same pair in reverse. In an install, out
// "lib/a" goes from lib/a to .previous/lib/a, and in "lib/a" from .new/lib/a to lib/a. A dir step
// has no source, so callers must expect an empty first path.
std::pair<std::string, std::string> paths(const move& m, const std::string& root, const swapSet& set) {
  if (m.dir) return {"", under(root, m.name)};
  if (m.out) return {under(root, m.name), base::JoinPath({root, set.outgoing, m.name})};
  return {base::JoinPath({root, set.incoming, m.name}), under(root, m.name)};
}

base::Error make(const move& m, const std::string& root, const swapSet& set, bool replaced) {
  auto [from, to] = paths(m, root, set);
  if (m.dir) {
    beforeOp();
    return mkdirOne(to, 0755);
  }
  if (m.out) {
    // The plan's dir steps cover only folders under the root itself; the parents inside the
    // outgoing folder are made here as needed.
    if (base::Error err = mkdirAll(base::DirPath(to), 0755)) return err;
    // A file the new release replaces stays at its name: it gets its kept
    // name as a second link, and the in step renames the new file over it.
    if (replaced && !isDir(from)) return keepAs(from, to, root);
    // A folder both releases have is exchanged with the incoming one; the
    // mark inside the incoming folder tells the two apart afterwards.
    if (replaced) {
      std::string incoming = base::JoinPath({root, set.incoming, m.name});
      std::string mark = base::JoinPath({incoming, kIncomingMark});
      beforeOp();
      int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) return osError("open", mark, errno);
      ::close(fd);
      beforeOp();
      if (exchangePaths(from, incoming) == 0) return {};
      // These errors mean that no exchange is possible here. Control then falls through to the
      // plain rename out, the name is empty for a moment, and the in step finds no folder there
      // and renames the new one in.
      if (errno != EINVAL && errno != ENOSYS && errno != EXDEV)
        return osError("rename", from + " " + incoming, errno);
    }
  } else if (replaced && isDir(from) && isDir(to)) {
    // Exchanged: the folder left in the incoming tree is the running one's.
    std::string kept = base::JoinPath({root, set.outgoing, m.name});
    if (base::Error err = mkdirAll(base::DirPath(kept), 0755)) return err;
    beforeOp();
    return renamePath(from, kept);
  }
  beforeOp();
  return renamePath(from, to);
}

int exchangePaths(const std::string& a, const std::string& b) {
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

// Dir steps are skipped because their out flag is false and they would pass for in steps. From out
// a, in a, out b, in c the result is just a.
std::set<std::string> replacedNames(const std::vector<move>& steps) {
  std::set<std::string> out, in;
  for (const move& m : steps) {
    if (m.dir) continue;
    (m.out ? out : in).insert(m.name);
  }
  std::set<std::string> both;
  for (const std::string& n : out)
    if (in.contains(n)) both.insert(n);
  return both;
}

// Paths come back relative to base, also when the walk starts in one of folders. With no folders
// given, the whole of base is walked. A missing base or folder adds nothing and is no error, since
// a release need not have every folder.
base::Result<std::vector<std::string>> filesUnder(const std::string& base, const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  auto seen = [&out](const std::string& rel, bool folder) {
    // A hidden folder is not entered, so nothing under it is listed either. The starting folder
    // "." is let through before that test.
    if (folder) return rel == "." || !hidden(rel);
    if (!hidden(rel)) out.push_back(rel);
    return false;
  };
  if (folders.empty()) {
    if (base::Error err = walk(base, ".", true, seen)) return base::Fail(err);
  }
  for (const std::string& f : folders) {
    if (base::Error err = walk(under(base, f), f, true, seen)) return base::Fail(err);
  }
  return out;
}

// Lists a folder before those inside it, so a caller that removes them must go backwards. Walk
// errors are dropped and may leave the list short.
std::vector<std::string> ownFolders(const std::string& root) {
  std::vector<std::string> out;
  for (const char* f : kOwnFolders) {
    (void)walk(under(root, f), f, true, [&](const std::string& rel, bool folder) {
      if (folder) out.push_back(under(root, rel));
      return folder;
    });
  }
  return out;
}

// Compares the incoming files with the running ones, name by name. Say bin/vantrel, lib/old and
// LICENSE exist and the new release has bin/vantrel, lib/new and LICENSE. The plan is then: out
// and in LICENSE, in lib/new, out lib/old, out and in bin/vantrel.
base::Result<std::vector<move>> planTree(const std::string& root, const swapSet& set) {
  auto fresh = filesUnder(base::JoinPath({root, set.incoming}), {});
  if (!fresh) return base::Fail(fresh.error());
  auto current = filesUnder(root, {kOwnFolders[0], kOwnFolders[1], kOwnFolders[2]});
  if (!current) return base::Fail(current.error());
  std::set<std::string> isCurrent(current->begin(), current->end()), isNew;
  for (const std::string& n : *fresh) {
    isNew.insert(n);
    // A file outside the own folders that the new release would overwrite counts as current as
    // well, so it is moved out and kept.
    if (exists(under(root, n)) && !isCurrent.contains(n)) {
      current->push_back(n);
      isCurrent.insert(n);
    }
  }
  std::vector<std::string> all = *current;
  all.insert(all.end(), fresh->begin(), fresh->end());
  std::sort(all.begin(), all.end(), launcherLast);
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::set<std::string> made;
  std::vector<move> steps;
  for (const std::string& n : all) {
    if (isCurrent.contains(n)) steps.push_back(move{.out = true, .dir = false, .name = n});
    if (isNew.contains(n)) {
      // Dir steps come right before the first file that needs them. Undone in reverse, the files
      // leave first and the folders are empty when rmdir reaches them.
      for (move& m : foldersFor(root, n, made)) steps.push_back(std::move(m));
      steps.push_back(move{.out = false, .dir = false, .name = n});
    }
  }
  return steps;
}

// Works on top-level entries only: a folder such as "licenses" moves as one unit, so no dir steps
// are needed. Unlike planTree, a missing incoming folder is an error here.
base::Result<std::vector<move>> planMoves(const std::string& root, const swapSet& set) {
  auto entries = readNames(base::JoinPath({root, set.incoming}));
  if (!entries) return base::Fail(entries.error());
  std::set<std::string> isNew(entries->begin(), entries->end());
  std::vector<std::string> names(std::begin(kOwnNames), std::end(kOwnNames));
  names.insert(names.end(), entries->begin(), entries->end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // Taken out of its sorted place and added at the end, so the program file is changed last, as
  // launcherLast does for a tree.
  std::erase(names, std::string("vantrel.exe"));
  names.push_back("vantrel.exe");
  std::vector<move> steps;
  for (const std::string& n : names) {
    if (exists(under(root, n))) steps.push_back(move{.out = true, .dir = false, .name = n});
    if (isNew.contains(n)) steps.push_back(move{.out = false, .dir = false, .name = n});
  }
  return steps;
}

std::string journal(const std::vector<move>& steps) {
  std::string out;
  for (const move& m : steps) {
    // dir is tested first, because a dir step has out false and would otherwise be written as
    // "in".
    out += m.dir ? "dir " : m.out ? "out " : "in ";
    out += m.name;
    out += '\n';
  }
  return out;
}

// Reads back what journal() writes. A single bad line refuses the whole text, so no caller acts on
// part of a damaged plan. The last line may lack its newline.
base::Result<std::vector<move>> readJournal(const std::string& path) {
  auto text = readAtMost(path, kMaxJournal);
  if (!text) return base::Fail(text.error());
  std::vector<move> steps;
  std::string_view t = *text;
  size_t pos = 0;
  while (pos < t.size()) {
    size_t lf = t.find('\n', pos);
    if (lf == std::string_view::npos) lf = t.size();
    std::string_view line = t.substr(pos, lf - pos);
    pos = lf + 1;
    // Split at the first space only, so a name may hold spaces: "out lib/a b" gives "out" and
    // "lib/a b".
    size_t sp = line.find(' ');
    std::string_view word = line.substr(0, sp);
    std::string_view name = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    if ((word != "out" && word != "in" && word != "dir") || !journalable(name)) return base::Fail(ErrJournalDamaged);
    steps.push_back(move{.out = word == "out", .dir = word == "dir", .name = std::string(name)});
  }
  return steps;
}

// Removes a tree made of folders alone. The whole tree is looked at first, and if it holds
// anything else nothing is removed and an error is returned, so files of a release still lying
// there aren't deleted.
base::Error removeEmpty(const std::string& folder) {
  std::vector<std::string> folders;
  bool stray = false;
  base::Error err = walk(folder, ".", false, [&](const std::string& rel, bool isFolder) {
    if (stray) return false;
    if (!isFolder) {
      stray = true;
      return false;
    }
    folders.push_back(rel == "." ? folder : under(folder, rel));
    return true;
  });
  if (err) {
    // An empty list means that folder itself was missing, which is fine; a folder that vanished
    // later in the walk is reported.
    if (base::IsNotExist(err) && folders.empty()) return {};
    return err;
  }
  if (stray) return base::New("the update left files in " + base::BasePath(folder));
  // The walk lists parents first, so going backwards removes each folder after its children.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (::rmdir(it->c_str()) != 0) return osError("remove", *it, errno);
  }
  return {};
}

// A folder both releases have, put back: the incoming one is the one with
// the mark, wherever the swap or a rollback cut off left it.
base::Error folderBack(const std::string& current, const std::string& kept, const std::string& incoming) {
  auto marked = [](const std::string& d) { return exists(base::JoinPath({d, kIncomingMark})); };
  // The new folder is at the running name. If the old one still lies in the incoming tree, only
  // the out step was done and one more exchange reverses it. If the old one is under its kept
  // name, the in step was done too, and the new folder must also travel back to the incoming tree.
  if (isDir(current) && marked(current)) {
    if (isDir(incoming)) {
      if (exchangePaths(current, incoming) != 0) return osError("rename", current + " " + incoming, errno);
    } else if (isDir(kept)) {
      if (exchangePaths(current, kept) == 0) {
        if (base::Error err = renamePath(kept, incoming)) return err;
      } else {
        if (base::Error err = renamePath(current, incoming)) return err;
        if (base::Error err = renamePath(kept, current)) return err;
      }
    }
  } else if (!exists(current) && isDir(kept)) {
    // The old folder was renamed out without an exchange, or a rollback stopped between the two
    // renames above.
    if (base::Error err = renamePath(kept, current)) return err;
  } else if (isDir(kept) && marked(kept) && !exists(incoming)) {
    // A rollback stopped after its exchange: the old folder is back, and the new one still has the
    // kept name.
    if (base::Error err = renamePath(kept, incoming)) return err;
  }
  std::string mark = base::JoinPath({incoming, kIncomingMark});
  // The mark goes last, because a repeated rollback needs it to tell the two folders apart.
  if (::unlink(mark.c_str()) != 0 && errno != ENOENT) return osError("remove", mark, errno);
  return {};
}

// A name both releases have, put back as it was before the swap, the name
// never left empty: the kept file is renamed over the one moved in, after
// that one has its incoming name again. A folder (of a program folder)
// moves back by renames.
base::Error putBack(const std::string& root, const swapSet& set, const std::string& name) {
  std::string current = under(root, name), kept = base::JoinPath({root, set.outgoing, name}),
              incoming = base::JoinPath({root, set.incoming, name});
  if (isDir(current) || isDir(kept) || isDir(incoming)) return folderBack(current, kept, incoming);
  if (!exists(kept)) return {};  // not moved out, or put back already
  // The file at current is the new one only if it differs from kept; while both are one file, the
  // in step hasn't happened. If incoming already exists, an earlier rollback got this far and only
  // the final rename is left.
  if (exists(current) && !exists(incoming) && !sameFile(current, kept)) {
    if (base::Error err = mkdirAll(base::DirPath(incoming), 0755)) return err;
    if (base::Error err = keepAs(current, incoming, root)) return err;
  }
  // Renaming one link of a file over another link of the same file does nothing and leaves both
  // names, so the kept name is unlinked instead.
  if (sameFile(current, kept)) {
    if (::unlink(kept.c_str()) != 0 && errno != ENOENT) return osError("remove", kept, errno);
    return {};
  }
  return renamePath(kept, current);
}

// Takes either the steps known to be done or a whole plan of which an unknown part was carried
// out. Each step is therefore judged by what is on disk, last step first, and a second run after
// an interrupted one picks up the rest. An error doesn't stop it; all errors are joined at the
// end.
base::Error rollBack(const std::string& root, const swapSet& set, const std::vector<move>& steps) {
  std::set<std::string> replaced = replacedNames(steps);
  std::vector<base::Error> errs;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    auto [from, to] = paths(*it, root, set);
    if (it->dir) {
      // Only a folder goes: a file of that name is the running release's.
      if (isDir(to) && ::rmdir(to.c_str()) != 0 && errno != ENOENT) errs.push_back(osError("remove", to, errno));
      continue;
    }
    if (replaced.contains(it->name)) {
      // Met at its in step, the later one; the out step is then done with it.
      if (!it->out)
        if (base::Error err = putBack(root, set, it->name)) errs.push_back(err);
      continue;
    }
    if (it->out && sameFile(from, to)) {
      // Kept by a second link while the in step of its name failed.
      if (::unlink(to.c_str()) != 0 && errno != ENOENT) errs.push_back(osError("remove", to, errno));
    } else if (exists(to) && !exists(from)) {
      // Reversed only if the target is there and the source is gone. A step that wasn't reached,
      // or was already undone, fails this test and is left as it is.
      if (base::Error err = renamePath(to, from)) errs.push_back(err);
    }
  }
  // In an undo the incoming folder is the kept release itself and must survive a failed attempt;
  // in an install it is just the unpacked copy.
  if (!set.undoing) {
    if (base::Error err = removeAll(base::JoinPath({root, set.incoming}))) errs.push_back(err);
  }
  if (base::Error err = removeEmpty(base::JoinPath({root, set.outgoing}))) errs.push_back(err);
  // The journal is deleted after the other work, so a rollback that is itself cut off can still be
  // started again from it.
  std::string j = base::JoinPath({root, set.journal});
  if (::unlink(j.c_str()) != 0 && errno != ENOENT) errs.push_back(osError("remove", j, errno));
  return base::Join(errs);
}

// Runs after the commit, when the new release already stands, so failures here are ignored.
void clearSwapped(const std::string& root, const swapSet& set, std::string_view kind) {
  (void)removeAll(base::JoinPath({root, set.incoming}));
  if (kind == "tarball") {
    std::vector<std::string> folders = ownFolders(root);
    // rmdir refuses a folder that isn't empty, so this drops just the folders the swap emptied,
    // children before parents.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) (void)::rmdir(it->c_str());
  }
  // After an undo the release that was replaced isn't kept. After an install the outgoing folder
  // stays, as the release a later undo returns to.
  if (set.undoing) (void)removeAll(base::JoinPath({root, set.outgoing}));
}

// Plans, checks the names, empties the outgoing folder, writes the journal, carries out the steps,
// then commits. The order matters: up to the journal no running file has moved, and from there
// until the journal is deleted a crash can be rolled back from it.
base::Error swapFiles(const std::string& root, const swapSet& set, std::string_view kind) {
  resetOps();
  auto steps = kind == "tarball" ? planTree(root, set) : planMoves(root, set);
  base::Error failed;
  if (!steps) {
    failed = steps.error();
  } else {
    for (const move& m : *steps) {
      if (!journalable(m.name)) {
        failed = base::Errorf("%w: %q", ErrUnjournalable, m.name);
        break;
      }
    }
  }
  std::string outgoing = base::JoinPath({root, set.outgoing});
  std::set<std::string> replaced;
  if (!failed) {
    // A mark a commit cut off left behind would name the wrong folder.
    replaced = replacedNames(*steps);
    for (const std::string& n : replaced)
      for (const std::string& d : {under(root, n), base::JoinPath({root, set.incoming, n})})
        if (isDir(d)) (void)::unlink(base::JoinPath({d, kIncomingMark}).c_str());
  }
  if (!failed) {
    // The outgoing folder must start empty, since a link to a name already there would fail. For
    // an install this drops the release kept until now, which is why it waits until the plan has
    // been checked.
    base::Error removed = removeAll(outgoing);
    failed = base::JoinErrors(removed, mkdirOne(outgoing, 0755));
  }
  if (!failed) {
    std::string text = journal(*steps);
    // save renames a finished temporary file into place, so the journal is either absent or whole.
    // It is written in two halves to give the observer a point where the temporary file is
    // incomplete.
    failed = save(base::JoinPath({root, set.journal}), [&text](const revocation::Writer& w) -> base::Error {
      std::string_view t = text;
      if (base::Error err = w(t.substr(0, t.size() / 2))) return err;
      observe(Point::JournalWriting, 0);
      return w(t.substr(t.size() / 2));
    });
  }
  // No step has run yet, so the empty plan just clears the work folders and the journal.
  if (failed) return base::JoinErrors(failed, rollBack(root, set, {}));
  observe(Point::Journaled, 0);
  for (size_t i = 0; i < steps->size(); i++) {
    const move& m = (*steps)[i];
    if (base::Error err = make(m, root, set, replaced.contains(m.name))) {
      // The failed step is left out: if the third step fails, i is 2 and the first two are undone.
      std::vector<move> done(steps->begin(), steps->begin() + static_cast<std::ptrdiff_t>(i));
      return base::JoinErrors(err, rollBack(root, set, done));
    }
    observe(Point::Step, static_cast<int>(i + 1));
  }
  // Every folder a step renamed into or out of is flushed once before the commit.
  std::set<std::string> touched;
  for (const move& m : *steps) {
    auto [from, to] = paths(m, root, set);
    if (!from.empty()) touched.insert(base::DirPath(from));
    touched.insert(base::DirPath(to));
  }
  // These flushes come before the journal is deleted; otherwise a power cut could keep the
  // deletion and lose some of the renames.
  for (const std::string& d : touched) syncDir(d);
  std::string j = base::JoinPath({root, set.journal});
  beforeOp();
  // This is the commit: before it a crash leads back to the old release, after it the new one
  // stays.
  if (::unlink(j.c_str()) != 0) {
    base::Error err = osError("remove", j, errno);
    return base::JoinErrors(err, rollBack(root, set, *steps));
  }
  // Makes the deletion last before any clearing starts, so the journal can't come back once the
  // files a rollback would need are gone.
  syncDir(root);
  observe(Point::Committed, 0);
  for (const std::string& n : replaced)
    if (isDir(under(root, n))) (void)::unlink(base::JoinPath({root, n, kIncomingMark}).c_str());
  clearSwapped(root, set, kind);
  return {};
}

}  // namespace vantrel::selfupdate
