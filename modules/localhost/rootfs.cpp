#include "modules/localhost/rootfs.h"

#include "base/syserr.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "base/format.h"

namespace vantrel::localhost {
namespace {

constexpr int kMaxLinks = 40;

// Appends the elements of p (empty ones and "." dropped) to todo, or puts
// them in front when front is set.
void pushParts(std::deque<std::string>& todo, std::string_view p, bool front) {
  std::vector<std::string> parts;
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view e = p.substr(0, slash);
    if (!e.empty() && e != ".") parts.emplace_back(e);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  if (front) {
    todo.insert(todo.begin(), parts.begin(), parts.end());
  } else {
    todo.insert(todo.end(), parts.begin(), parts.end());
  }
}

// Resolves path below rootfd one element at a time: each element is opened
// without following links; a link's target is read and resolved in its place,
// with "/" meaning the root and ".." stopping at it.
int walkOpen(int rootfd, std::string_view path, int flags) {
  std::deque<std::string> todo;
  pushParts(todo, path, false);
  std::vector<int> dirs;
  auto closeDirs = [&] {
    for (int d : dirs) ::close(d);
    dirs.clear();
  };
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == "..") {
      if (!dirs.empty()) {
        ::close(dirs.back());
        dirs.pop_back();
      }
      continue;
    }
    int at = dirs.empty() ? rootfd : dirs.back();
    bool last = todo.empty();
    int fd = ::openat(at, c.c_str(),
                      last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int err = fd < 0 ? errno : 0;
    if (fd >= 0 && last && (flags & O_PATH)) {
      struct stat st;
      if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
        ::close(fd);
        fd = -1;
        err = ELOOP;
      }
    }
    if (fd < 0) {
      if (err == ELOOP || err == ENOTDIR) {
        char buf[4096];
        ssize_t n = ::readlinkat(at, c.c_str(), buf, sizeof buf);
        if (n >= 0 && size_t(n) < sizeof buf) {
          if (++links > kMaxLinks) {
            closeDirs();
            return -ELOOP;
          }
          std::string_view target(buf, size_t(n));
          if (target.starts_with('/')) closeDirs();
          pushParts(todo, target, true);
          continue;
        }
      }
      closeDirs();
      return -err;
    }
    if (last) {
      closeDirs();
      return fd;
    }
    dirs.push_back(fd);
  }
  // The path ended at a folder (empty, or ending in ".." or a link to one).
  int fd = ::openat(dirs.empty() ? rootfd : dirs.back(), ".", flags | O_CLOEXEC);
  int err = errno;
  closeDirs();
  return fd < 0 ? -err : fd;
}

int kernelOpen(int rootfd, std::string_view path, int flags) {
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = uint64_t(flags | O_CLOEXEC);
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  std::string p = path.empty() ? std::string(".") : std::string(path);
  long fd = ::syscall(SYS_openat2, rootfd, p.c_str(), &how, sizeof how);
  return fd < 0 ? -errno : int(fd);
}

}  // namespace

base::Error pathError(std::string_view op, std::string_view path, int errnum) {
  PathError pe{std::string(op), std::string(path), errnum, base::ErrnoText(errnum)};
  std::string text = base::Sprintf("%s %s: %s", op, path, pe.reason);
  return base::NewTyped(std::move(pe), std::move(text));
}

struct RootFS::Root {
  int fd = -1;
  bool kernel = false;
  ~Root() {
    if (fd >= 0) ::close(fd);
  }
};

base::Result<RootFS> RootFS::Open(const std::string& root, Resolve how) {
  auto r = std::make_shared<Root>();
  r->fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (r->fd < 0) return base::Fail(pathError("open", root, errno));
  if (how == Resolve::Auto) {
    int probe = kernelOpen(r->fd, ".", O_PATH | O_DIRECTORY);
    if (probe >= 0) {
      ::close(probe);
      r->kernel = true;
    }
  }
  return RootFS(std::move(r));
}

int RootFS::open(std::string_view path, int flags) const {
  return root_->kernel ? kernelOpen(root_->fd, path, flags) : walkOpen(root_->fd, path, flags);
}

base::Result<std::string> RootFS::ReadFile(std::string_view path, size_t limit) const {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return base::Fail(pathError("open", path, -fd));
  std::string out;
  size_t chunk = 4096;
  for (;;) {
    size_t at = out.size();
    out.resize(at + chunk);
    ssize_t n = ::read(fd, out.data() + at, chunk);
    if (n < 0 && errno == EINTR) {
      out.resize(at);
      continue;
    }
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Fail(pathError("read", path, e));
    }
    out.resize(at + size_t(n));
    if (n == 0) break;
    if (out.size() > limit) {
      ::close(fd);
      return base::Fail(pathError("read", path, EFBIG));
    }
    if (chunk < (1 << 20)) chunk *= 2;
  }
  ::close(fd);
  return out;
}

base::Result<std::vector<std::string>> RootFS::ReadDir(std::string_view path) const {
  int fd = open(path, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return base::Fail(pathError("open", path, -fd));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return base::Fail(pathError("open", path, e));
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return base::Fail(pathError("readdirent", path, e));
  std::sort(names.begin(), names.end());
  return names;
}

bool RootFS::Exists(std::string_view path) const {
  int fd = open(path, O_PATH);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace vantrel::localhost
