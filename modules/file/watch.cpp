/*
 * Watches directories through inotify and turns its events into paths. add records which directory
 * each watch descriptor stands for, and read drains the waiting events and looks their descriptors
 * up there. A failed read closes the watcher for good, after which add and read return an error.
 */
#include "modules/file/watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/path.h"
#include "base/syserr.h"

namespace vantrel::file {

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

base::Result<std::unique_ptr<watcher>> watcher::open() {
  // Without IN_NONBLOCK, read would block once the queue is empty instead of returning.
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::Fail(base::Errorf("inotify: %s", base::ErrnoText(errno)));
  return std::unique_ptr<watcher>(new watcher(fd));
}

watcher::~watcher() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error watcher::add(const std::string& dir) {
  if (fd_ < 0) return base::New("watcher closed");
  int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask | IN_ONLYDIR);
  if (wd < 0) return base::Errorf("watch %s: %s", dir, base::ErrnoText(errno));
  dirs_[wd] = dir;
  return {};
}

// Paths are appended and may repeat; lost is only ever set, so the caller clears both.
base::Error watcher::read(std::vector<std::string>& paths, bool& lost) {
  if (fd_ < 0) return base::New("watcher closed");
  alignas(inotify_event) char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    if (n <= 0) {
      // The message is built before close, which may change errno.
      base::Error err = base::Errorf("inotify read: %s", n < 0 ? base::ErrnoText(errno) : "end of file");
      ::close(fd_);
      fd_ = -1;
      dirs_.clear();
      return err;
    }
    for (ssize_t off = 0; off + ssize_t(sizeof(inotify_event)) <= n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      const char* name = buf + off + sizeof(inotify_event);
      // Advanced before any continue below, so a skipped event cannot stall the loop.
      off += ssize_t(sizeof(inotify_event) + ev.len);
      if (off > n) break;
      // An overflow event belongs to no watch, so it must be handled before the lookup.
      if (ev.mask & IN_Q_OVERFLOW) {
        lost = true;
        continue;
      }
      auto it = dirs_.find(ev.wd);
      if (it == dirs_.end()) continue;
      const std::string dir = it->second;
      // The kernel has removed this watch, so its descriptor no longer stands for the directory.
      if (ev.mask & IN_IGNORED) {
        dirs_.erase(it);
        continue;
      }
      // The name is padded with null bytes up to ev.len, and an event on the directory itself has
      // none.
      std::string leaf = ev.len > 0 ? std::string(name, strnlen(name, ev.len)) : std::string();
      paths.push_back(leaf.empty() ? base::CleanPath(dir) : base::JoinPath({dir, leaf}));
    }
  }
}

}  // namespace vantrel::file
