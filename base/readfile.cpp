/*
 * Reads files into memory or hands out a checked descriptor, and reports a failed open, read or
 * fstat as a message with its errno. ReadRegularFile gets its descriptor from OpenRegularFile,
 * which checks type and size, then reads it with ReadAll and closes it; ReadFile does the same
 * without the checks. ReadAll leaves the descriptor open for its caller, while OpenRegularFile
 * closes it when a check fails.
 */
#include "base/readfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/syserr.h"

namespace vantrel::base {

namespace {
Error fileError(std::string_view op, std::string_view path, int e) {
  return NewTyped(FileError{e}, Sprintf("%s %s: %s", op, path, ErrnoText(e)));
}
}  // namespace

Result<std::string> ReadAll(int fd, std::string_view path, size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    size_t want = sizeof buf;
    // With limit 10 and 10 bytes held, want is 1; an 11th byte makes it 0 and ends the loop.
    if (limit > 0) want = std::min(want, limit + 1 - out.size());
    if (want == 0) break;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fileError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fileError("open", path, errno));
  auto out = ReadAll(fd, path, limit);
  ::close(fd);
  return out;
}

Result<int> OpenRegularFile(const std::string& path, size_t limit, size_t* size, Folder folder) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    // A socket cannot be opened at all; it is no more a file than a FIFO.
    struct stat st {};
    // ENXIO has other causes, such as a device file with no device behind it, so stat must confirm
    // the socket.
    if (e == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      return Fail(New(Sprintf("%s is not a regular file", path)));
    }
    return Fail(fileError("open", path, e));
  }
  struct stat st {};
  // Asks about the open descriptor, since the path may name another file by now.
  if (::fstat(fd, &st) != 0) {
    // Kept because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Fail(fileError("stat", path, e));
  }
  if (S_ISDIR(st.st_mode) && folder == Folder::ReadError) {
    // The system's own words for reading a folder.
    char c;
    // EISDIR stands in if the system lets the read succeed.
    int e = ::read(fd, &c, 1) < 0 ? errno : EISDIR;
    ::close(fd);
    return Fail(fileError("read", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(New(Sprintf("%s is not a regular file", path)));
  }
  if (limit > 0 && static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return Fail(New(Sprintf("%s is over %d bytes", path, limit)));
  }
  // Reads block as usual from here on.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Written only on success; on failure the caller's value is untouched.
  if (size != nullptr) *size = static_cast<size_t>(st.st_size);
  return fd;
}

Result<std::string> ReadRegularFile(const std::string& path, size_t limit, Folder folder) {
  auto fd = OpenRegularFile(path, limit, nullptr, folder);
  if (!fd) return Fail(fd.error());
  auto out = ReadAll(*fd, path, limit);
  ::close(*fd);
  // The file may have grown since the status was read.
  if (out && limit > 0 && out->size() > limit) return Fail(New(Sprintf("%s is over %d bytes", path, limit)));
  return out;
}

bool IsNotExist(const Error& err) {
  const FileError* f = As<FileError>(err);
  return f != nullptr && f->Errno == ENOENT;
}

}  // namespace vantrel::base
