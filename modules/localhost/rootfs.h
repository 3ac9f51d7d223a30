#pragma once
// A read-only view of a folder tree: every path is relative to the root and no
// path, "..", or symbolic link (absolute or relative) leads out of it; links
// are resolved as if the root were "/".
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::localhost {

// An operation on a path that failed, as "open proc/stat: no such file or
// directory"; found with base::As<PathError>.
struct PathError {
  std::string op;
  std::string path;
  int errnum = 0;
  std::string reason;  // the system's text for errnum, lower case first
};
// The system's error number behind a PathError, as the cause unwrapPath keeps.
struct Errno {
  int value = 0;
};

base::Error pathError(std::string_view op, std::string_view path, int errnum);

// The largest file ReadFile reads whole.
inline constexpr size_t kMaxFileSize = 16 << 20;

class RootFS {
 public:
  enum class Resolve {
    Auto,    // the kernel's in-root resolution where it has it, else Walk
    Walk,    // resolve one element at a time, never following a link blindly
  };

  // Opens the root folder; the view keeps it open.
  [[nodiscard]] static base::Result<RootFS> Open(const std::string& root, Resolve how = Resolve::Auto);

  // The whole file at path, at most limit bytes (a larger one is an error).
  [[nodiscard]] base::Result<std::string> ReadFile(std::string_view path, size_t limit = kMaxFileSize) const;
  // ReadFile into out, reusing its room: once out has grown to the files'
  // size, reading allocates nothing. out is empty after an error.
  [[nodiscard]] base::Error ReadInto(std::string_view path, std::string& out, size_t limit = kMaxFileSize) const;
  // Names in the folder at path in ascending byte order, without "." and "..".
  [[nodiscard]] base::Result<std::vector<std::string>> ReadDir(std::string_view path) const;
  // Whether path names something (links followed inside the root).
  bool Exists(std::string_view path) const;
  // The text of the link at path, which is read, never followed (the
  // folders on the way are resolved inside the root).
  [[nodiscard]] base::Result<std::string> ReadLink(std::string_view path) const;

 private:
  struct Root;
  explicit RootFS(std::shared_ptr<const Root> r) : root_(std::move(r)) {}
  // An open descriptor for path with the given open flags, or -errno.
  int open(std::string_view path, int flags) const;

  std::shared_ptr<const Root> root_;
};

}  // namespace vantrel::localhost
