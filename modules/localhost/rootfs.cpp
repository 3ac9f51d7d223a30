/*
 * Opens, reads and lists files below a root folder so that links and ".." do not lead out of it.
 * RootFS::Open probes once whether the kernel can confine the lookup itself; from then on
 * RootFS::open hands each path to kernelOpen or else to walkOpen, and the reading methods go
 * through it. Both openers return a descriptor that the caller must close, or a negative errno,
 * from which the methods make a PathError. Copies of a view share one root descriptor.
 */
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

#include "base/format.h"

namespace vantrel::localhost {
namespace {

constexpr int kMaxLinks = 40;

// Resolves path below rootfd one element at a time: each element is opened
// without following links; a link's target is read and resolved in its place,
// with "/" meaning the root and ".." stopping at it.
//
// The path and link targets live in a per-thread arena and the elements left
// to resolve are spans of it on a stack (one per link), so a warm walk
// without links allocates nothing.
int walkOpen(int rootfd, std::string_view path, int flags) {
  // Offsets and not views, because appending a link's target may move the arena's memory.
  struct Span {
    size_t off, len;
  };
  thread_local std::string arena;
  thread_local std::string name;
  // The open folders from below the root down to the current one; empty means the walk stands at
  // the root.
  thread_local std::vector<int> dirs;
  arena.assign(path);
  dirs.clear();
  // The path takes one slot and at most kMaxLinks targets are pushed, so no more than 41 of the 42
  // slots are in use.
  Span stack[kMaxLinks + 2];
  int depth = 0;
  stack[depth++] = {0, path.size()};
  // Drops empty elements and "." in front of what is left.
  auto skip = [&] {
    while (depth > 0) {
      Span& sp = stack[depth - 1];
      std::string_view v(arena.data() + sp.off, sp.len);
      size_t slash = v.find('/');
      std::string_view e = v.substr(0, slash);
      if (!e.empty() && e != ".") return;
      size_t used = slash == std::string_view::npos ? v.size() : slash + 1;
      sp.off += used;
      sp.len -= used;
      // An emptied span gives way to the one below it, the rest of the path behind a link. So
      // depth == 0 means that nothing is left to resolve.
      if (sp.len == 0) depth--;
    }
  };
  auto take = [&] {
    Span& sp = stack[depth - 1];
    std::string_view v(arena.data() + sp.off, sp.len);
    size_t slash = v.find('/');
    name.assign(v.substr(0, slash));
    size_t used = slash == std::string_view::npos ? v.size() : slash + 1;
    sp.off += used;
    sp.len -= used;
    if (sp.len == 0) depth--;
    skip();
  };
  // Has to run before every return: dirs outlives the call and holds bare descriptors, which the
  // clear at the next walk would drop unclosed.
  auto closeDirs = [&] {
    for (int d : dirs) ::close(d);
    dirs.clear();
  };
  int links = 0;
  skip();
  while (depth > 0) {
    take();
    if (name == "..") {
      if (!dirs.empty()) {
        ::close(dirs.back());
        dirs.pop_back();
      }
      continue;
    }
    int at = dirs.empty() ? rootfd : dirs.back();
    bool last = depth == 0;
    int fd = ::openat(at, name.c_str(),
                      last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int err = fd < 0 ? errno : 0;
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so the link is turned into
    // the error handled below.
    if (fd >= 0 && last && (flags & O_PATH)) {
      struct stat st;
      if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
        ::close(fd);
        fd = -1;
        err = ELOOP;
      }
    }
    if (fd < 0) {
      // A link fails with ELOOP, or with ENOTDIR under O_DIRECTORY, which a plain file gives too.
      // readlinkat tells them apart: on a plain file it fails, and the first error, kept in err,
      // is returned.
      if (err == ELOOP || err == ENOTDIR) {
        char buf[4096];
        ssize_t n = ::readlinkat(at, name.c_str(), buf, sizeof buf);
        if (n >= 0 && size_t(n) < sizeof buf) {
          if (++links > kMaxLinks) {
            closeDirs();
            return -ELOOP;
          }
          std::string_view target(buf, size_t(n));
          // An absolute target starts again at the root; a relative one goes on from the folder
          // that holds the link.
          if (target.starts_with('/')) closeDirs();
          if (!target.empty()) {
            // For dir/secret with dir linking to /inside, "secret" waits on the stack while
            // "/inside" goes on top. The offset has to be taken before the append.
            stack[depth++] = {arena.size(), target.size()};
            arena.append(target);
            skip();
          }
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
  // Magic links, such as exe and cwd in procfs, jump straight to an object instead of naming a
  // path below the root.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  if (path.empty()) path = ".";
  // Short paths (all of procfs and sysfs) are terminated on the stack.
  char small[256];
  std::string large;
  const char* p;
  if (path.size() < sizeof small) {
    std::memcpy(small, path.data(), path.size());
    small[path.size()] = '\0';
    p = small;
  } else {
    large.assign(path);
    p = large.c_str();
  }
  long fd = ::syscall(SYS_openat2, rootfd, p, &how, sizeof how);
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
    // Any failure of the probe, such as a kernel without openat2, leaves the view on walkOpen.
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
  std::string out;
  if (auto err = ReadInto(path, out, limit)) return base::Fail(std::move(err));
  return out;
}

base::Error RootFS::ReadInto(std::string_view path, std::string& out, size_t limit) const {
  out.clear();
  int fd = open(path, O_RDONLY);
  if (fd < 0) return pathError("open", path, -fd);
  // Reads straight into the string's spare room: no zero fill, and a buffer
  // kept from an earlier call is reused without allocating.
  for (;;) {
    size_t at = out.size();
    // The room left, or (when there is none, or too little to start with) more.
    size_t room = out.capacity() - at;
    // A fresh string gets 4096 bytes; a full one grows by its own size, at most 1 MiB at a time.
    size_t chunk = room > 0 && out.capacity() >= 4096 ? room : std::clamp<size_t>(at, 4096, 1 << 20);
    ssize_t n = 0;
    int err = 0;
    out.resize_and_overwrite(at + chunk, [&](char* p, size_t) {
      n = ::read(fd, p + at, chunk);
      if (n < 0) err = errno;
      return at + size_t(std::max<ssize_t>(n, 0));
    });
    if (n < 0 && err == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      out.clear();
      return pathError("read", path, err);
    }
    // A short read does not mean the end, which procfs files make common; only a read of 0 bytes
    // does.
    if (n == 0) break;
    // Checked after each chunk, so no size reported by the file is relied on; exactly limit bytes
    // still pass.
    if (out.size() > limit) {
      ::close(fd);
      out.clear();
      return pathError("read", path, EFBIG);
    }
  }
  ::close(fd);
  return {};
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
  // readdir returns null both at the end and on an error, and only errno tells which.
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

base::Result<std::string> RootFS::ReadLink(std::string_view path) const {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  size_t slash = path.rfind('/');
  // For "a" the folder is ".", for "/a" it is empty, which opens the root.
  std::string_view folder = slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return base::Fail(pathError("readlink", path, EINVAL));
  int dir = open(folder, O_PATH | O_DIRECTORY);
  if (dir < 0) return base::Fail(pathError("readlink", path, -dir));
  char buf[4096];
  ssize_t n = ::readlinkat(dir, name.c_str(), buf, sizeof buf);
  int err = errno;
  ::close(dir);
  if (n < 0) return base::Fail(pathError("readlink", path, err));
  // A full buffer may hold a cut target, so it counts as too long.
  if (size_t(n) >= sizeof buf) return base::Fail(pathError("readlink", path, ENAMETOOLONG));
  return std::string(buf, size_t(n));
}

}  // namespace vantrel::localhost
