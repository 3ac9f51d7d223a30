/*
 * Replaces files by way of a temporary neighbour and a rename, creates new files exclusively, and
 * makes chains of private folders. A rewrite keeps a fixed order: create, set the mode, write,
 * flush, stamp if asked, close, rename, clear old leftovers, flush the folder. A failure up to and
 * including the rename leaves the target untouched. Calls share no state in memory, only the file
 * system.
 */
#include "base/atomicfile.h"

#include "base/syserr.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "base/format.h"
#include "base/path.h"

namespace vantrel::base {

namespace {

Error pathError(std::string_view op, std::string_view path, int errnum) {
  return Errorf("%s %s: %s", op, path, ErrnoText(errnum));
}

uint32_t randomSuffix() {
  uint32_t v = 0;
  while (getrandom(&v, sizeof v, 0) != ssize_t(sizeof v)) {
    if (errno != EINTR) break;
  }
  return v;
}

// write may take fewer bytes than it was given, so the rest is offered again until nothing is
// left; empty data makes no call at all.
Error writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", name, errno);
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

Error syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return pathError("open", dir, errno);
  Error err;
  // EINVAL means that this file system cannot flush a folder, and counts as success.
  if (::fsync(fd) != 0 && errno != EINVAL) err = pathError("sync", dir, errno);
  ::close(fd);
  return err;
}

// Removes temporary files of ours that a killed rewrite left in dir: the
// prefix and a number, a regular file of this user, untouched for a minute
// (a rewrite running now is younger).
void removeStale(const std::string& dir, const std::string& prefix, const std::string& keep) {
  DIR* d = ::opendir(dir.c_str());
  // Clean-up is best effort: failures here do not reach the caller of the rewrite.
  if (d == nullptr) return;
  const time_t now = ::time(nullptr);
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // The bare prefix is refused here because the digit check below would pass an empty rest.
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    std::string_view rest = name.substr(prefix.size());
    if (rest.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::string p = JoinPath({dir, std::string(name)});
    if (p == keep) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Links are not followed above, so a symbolic link fails the regular-file test. A modification
    // time in the future gives a negative age and the file stays.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || now - st.st_mtime < 60) continue;
    (void)::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

namespace {
FileStamp stampOf(const struct stat& st) {
  return FileStamp{uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   int64_t(st.st_size)};
}
}  // namespace

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stampOf(st);
}

Error WriteFileAtomic(std::string_view path, std::string_view data, unsigned mode, std::string_view tempPrefix) {
  return WriteFileAtomic(path, data, mode, tempPrefix, nullptr);
}

Error WriteFileAtomic(std::string_view path, std::string_view data, unsigned mode, std::string_view tempPrefix,
                      FileStamp* written) {
  std::string target(path);
  std::string dir = DirPath(target);
  // For /d/state.yaml the prefix is .state.yaml- and a temporary file may be /d/.state.yaml-123.
  // It shares the target's folder because rename cannot cross file systems.
  std::string prefix = tempPrefix.empty() ? "." + BasePath(target) + "-" : std::string(tempPrefix);

  std::string tmp;
  int fd = -1;
  // Only a name already taken is worth another number; other errors return at once.
  for (int attempt = 0; attempt < 10000 && fd < 0; attempt++) {
    tmp = JoinPath({dir, prefix}) + std::to_string(randomSuffix());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return pathError("open", tmp, errno);
  }
  if (fd < 0) return pathError("open", tmp, EEXIST);

  // The error is built as the argument, before close and unlink can overwrite errno.
  auto fail = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  // The exact mode, whatever the umask.
  if (::fchmod(fd, mode & 07777) != 0) return fail(pathError("chmod", tmp, errno));
  if (Error err = writeAll(fd, data, tmp)) return fail(err);
  // Must come before the rename: otherwise a crash could leave the new name on a file whose data
  // never reached the disk.
  if (::fsync(fd) != 0) return fail(pathError("sync", tmp, errno));
  // Taken after the last write, when size and modification time are final; the rename keeps the
  // inode.
  if (written) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(pathError("stat", tmp, errno));
    *written = stampOf(st);
  }
  int closed = ::close(fd);
  // Keeps fail from closing the number again, which another thread may have been given since.
  fd = -1;
  if (closed != 0) return fail(pathError("close", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    return fail(Errorf("rename %s %s: %s", tmp, target, ErrnoText(e)));
  }
  removeStale(dir, prefix, tmp);
  // An error from here is returned although the path already holds the new data.
  return syncDir(dir);
}

Error WriteNewFile(std::string_view path, std::string_view data, unsigned mode) {
  std::string target(path);
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return pathError("open", target, errno);
  Error err;
  if (::fchmod(fd, mode & 07777) != 0) err = pathError("chmod", target, errno);
  if (!err) err = writeAll(fd, data, target);
  if (::close(fd) != 0 && !err) err = pathError("close", target, errno);
  // Reached only after the exclusive open succeeded, so the file removed is the one made here.
  if (err) ::unlink(target.c_str());
  return err;
}

Error MakePrivateDirs(std::string_view path) {
  std::string clean = CleanPath(path);
  // Every prefix that ends an element, the whole path last.
  for (size_t i = 1; i <= clean.size(); i++) {
    // For /a/b this stops at i = 2 with /a and at i = 4 with /a/b; starting at 1 skips the leading
    // slash.
    if (i != clean.size() && clean[i] != '/') continue;
    std::string part = clean.substr(0, i);
    if (::mkdir(part.c_str(), 0700) == 0) {
      // The umask may have taken bits from the mode given to mkdir.
      if (::chmod(part.c_str(), 0700) != 0) return pathError("chmod", part, errno);
      continue;
    }
    // Saved before stat can change it. Whatever made mkdir fail, a folder already standing there
    // is good enough.
    int e = errno;
    struct stat st;
    if (::stat(part.c_str(), &st) != 0) return pathError("mkdir", part, e);
    if (!S_ISDIR(st.st_mode)) return pathError("mkdir", part, ENOTDIR);
  }
  return {};
}

}  // namespace vantrel::base
