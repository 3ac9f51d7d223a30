// LoadConfig: the only part of the configuration that touches the disk.
#include <fcntl.h>

#include "base/syserr.h"
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/atomicfile.h"
#include "base/format.h"
#include "internal/kernel/config.h"

namespace vantrel::kernel {

namespace {

struct ReadError {
  int errnum;
};

base::Error opError(std::string_view op, const std::string& path, int e) {
  return base::NewTyped(ReadError{e}, base::Sprintf("%s %s: %s", op, path, base::ErrnoText(e)));
}

base::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(opError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail(opError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool notExist(const base::Error& err) {
  const ReadError* r = base::As<ReadError>(err);
  return r != nullptr && r->errnum == ENOENT;
}

// Creates the folder of path (0700, parents as needed) and writes the
// default text to path (0600); gives the first error.
base::Error writeDefault(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (base::Error err = base::MakePrivateDirs(path.substr(0, slash))) return err;
  }
  return base::WriteFileAtomic(path, DefaultConfigText(), 0600);
}

}  // namespace

base::Result<OpenedConfig> LoadConfig(const std::string& path) {
  OpenedConfig opened;
  opened.Path = path;
  auto text = readFile(path);
  if (text) {
    opened.Text = std::move(*text);
  } else if (notExist(text.error())) {
    if (base::Error err = writeDefault(path)) return base::Fail(err);
    opened.Text = std::string(DefaultConfigText());
    opened.Created = true;
  } else {
    return base::Fail(text.error());
  }
  auto c = ParseConfig(opened.Text);
  if (!c) return base::Fail(base::Errorf("%s: %w", path, c.error()));
  opened.Config = std::move(*c);
  return opened;
}

}  // namespace vantrel::kernel
