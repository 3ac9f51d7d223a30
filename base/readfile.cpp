#include "base/readfile.h"

#include <fcntl.h>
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

bool IsNotExist(const Error& err) {
  const FileError* f = As<FileError>(err);
  return f != nullptr && f->Errno == ENOENT;
}

}  // namespace vantrel::base
