// File helpers of the update: look-ups without following links, removals,
// folders made with a given mode, flushes of folder entries.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/path.h"
#include "base/readfile.h"
#include "base/syserr.h"
#include "internal/update/selfupdate/internal.h"

namespace vantrel::selfupdate {

// Gives the updater its small file-system steps: look-ups, removal, folder making, renames,
// flushes of a folder and random name endings. Steps that can fail in a way the caller must know
// hand back a typed error built here from errno, and an empty error means success. A path already
// gone or a folder already there counts as done, so callers can repeat a step after a crash.
base::Error osError(std::string_view op, std::string_view path, int e) {
  return base::NewTyped(base::FileError{e}, base::Sprintf("%s %s: %s", op, path, base::ErrnoText(e)));
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Follows links, unlike exists and isDir, so a link to a regular file passes and a dangling one
// doesn't.
bool regular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

base::Error removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec.value() != ENOENT) return osError("remove", path, ec.value());
  return {};
}

base::Error mkdirOne(const std::string& path, unsigned mode) {
  while (::mkdir(path.c_str(), mode) != 0) {
    if (errno != EINTR) return osError("mkdir", path, errno);
  }
  return {};
}

base::Error mkdirAll(const std::string& path, unsigned mode) {
  if (isDir(path)) return {};
  std::string parent = base::DirPath(path);
  if (parent != path && parent != "." && parent != "/") {
    if (base::Error err = mkdirAll(parent, mode)) return err;
  }
  base::Error err = mkdirOne(path, mode);
  // Another process may make the folder between the look-up and mkdir; EEXIST is then success. A
  // link to a folder still fails, as isDir doesn't follow it.
  if (err && isDir(path)) return {};
  return err;
}

base::Error renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return osError("rename", from + " " + to, errno);
  return {};
}

void syncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::string randomSuffix() {
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    // Without random bytes, the process number and the clock still keep names of concurrent runs
    // apart.
    v = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  // The remainder is below 10^10, so it has at most ten decimal digits.
  return base::Sprintf("%d", v % 10000000000ull);
}

}  // namespace vantrel::selfupdate
