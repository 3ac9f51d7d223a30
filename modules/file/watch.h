#pragma once
// Change notification for folders through inotify: which paths in the
// watched folders were created, written, removed, renamed or changed mode.
// Owned by one thread.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace vantrel::file {

class watcher {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<watcher>> open();
  ~watcher();
  watcher(const watcher&) = delete;
  watcher& operator=(const watcher&) = delete;

  // Readable when notifications are queued; -1 once reading failed for good.
  int fd() const { return fd_; }
  // Watches one folder (again: a folder made anew since is picked up).
  [[nodiscard]] base::Error add(const std::string& dir);
  // Appends the cleaned paths of the queued notifications without waiting;
  // sets lost when the kernel's queue overflowed and dropped some. A failure
  // other than an empty queue closes the watcher's queue.
  [[nodiscard]] base::Error read(std::vector<std::string>& paths, bool& lost);

 private:
  explicit watcher(int fd) : fd_(fd) {}
  int fd_;
  std::map<int, std::string> dirs_;  // watch descriptor -> folder
};

}  // namespace vantrel::file
