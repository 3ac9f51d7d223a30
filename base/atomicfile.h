#pragma once
// Whole-file rewrites that a crash cannot tear, new files in private
// folders, and private folders.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::base {

// Replaces the file at path with data: a new temporary file in the same
// folder (created exclusively, named tempPrefix and a random number; the
// default prefix is "." + the file's base name + "-") is given exactly this
// mode, written, flushed to disk and closed, then renamed over path, and the
// folder is flushed. A crash leaves the old file or the new one, never part
// of one. After a rewrite, temporary files of the same prefix that a killed
// rewrite left (this user's, a minute old) are removed. On failure the
// temporary file is removed; errors name the file:
// `open /dir/.x-123: permission denied`.
Error WriteFileAtomic(std::string_view path, std::string_view data, unsigned mode = 0600,
                      std::string_view tempPrefix = {});

// What tells one version of a file from another: the device and inode, the
// modification time and the size.
struct FileStamp {
  uint64_t Dev = 0, Ino = 0;
  int64_t ModNanos = 0, Size = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of what path names (links followed); none when it cannot be read.
std::optional<FileStamp> StampOf(const std::string& path);

// WriteFileAtomic that also gives the stamp of the file it wrote, taken from
// the temporary file before the rename: what the path holds after the
// rename, unless something replaced it meanwhile.
Error WriteFileAtomic(std::string_view path, std::string_view data, unsigned mode, std::string_view tempPrefix,
                      FileStamp* written);

// Writes data into a new file at path (it must not exist) with exactly this
// mode, without flushing to disk: for files in a private throw-away folder
// that nothing reads before the writer is done. On failure the file is
// removed.
Error WriteNewFile(std::string_view path, std::string_view data, unsigned mode = 0600);

// Creates path and its missing ancestors with mode 0700 (os.MkdirAll);
// existing folders are left as they are.
Error MakePrivateDirs(std::string_view path);

}  // namespace vantrel::base
