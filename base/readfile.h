#pragma once
// Reading a whole file. Failures read "open <path>: <reason>" or
// "read <path>: <reason>" and carry the errno as a FileError payload.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::base {

struct FileError {
  int Errno = 0;
};

// Reads fd (named path in messages) to its end; with limit > 0 it stops
// after limit + 1 bytes, so a caller tells "over the limit" by the size.
[[nodiscard]] Result<std::string> ReadAll(int fd, std::string_view path, size_t limit = 0);

// Opens path read-only and reads it as ReadAll does.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path, size_t limit = 0);

// What ReadRegularFile makes of a folder: refused as not a regular file, or
// read as the system reads one, "read <path>: is a directory".
enum class Folder { Refuse, ReadError };

// Reads a file from the person's folders: the open does not block on a FIFO,
// only a regular file is read, and one over limit bytes (limit > 0) is
// refused before its bytes are read: "<path> is not a regular file", "<path>
// is over <limit> bytes". A missing file still reads as IsNotExist.
[[nodiscard]] Result<std::string> ReadRegularFile(const std::string& path, size_t limit,
                                                  Folder folder = Folder::Refuse);

// Opens path as ReadRegularFile does and gives the descriptor (close it) and
// the file's size; for callers that stream a large file.
[[nodiscard]] Result<int> OpenRegularFile(const std::string& path, size_t limit, size_t* size = nullptr,
                                          Folder folder = Folder::Refuse);

// True when err is (or wraps) a FileError for a file that does not exist.
bool IsNotExist(const Error& err);

}  // namespace vantrel::base
