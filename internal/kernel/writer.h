#pragma once
// A byte sink for formatted log records.
#include <cstddef>
#include <string_view>

namespace vantrel::kernel {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of bytes; returns how many were taken.
  virtual size_t Write(std::string_view bytes) = 0;
};

// Writes to a file descriptor it does not own (standard error: 2).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  size_t Write(std::string_view bytes) override;

 private:
  int fd_;
};

}  // namespace vantrel::kernel
