#pragma once
// The in-memory tail of the log: a fixed number of line slots, read
// incrementally by cursor. Safe to use from any thread.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/kernel/writer.h"

namespace vantrel::kernel {

class Ring final : public Writer {
 public:
  // n slots; n below 1 counts as 1.
  explicit Ring(size_t n);

  // Stores the text without its trailing line feeds, one slot per line.
  size_t Write(std::string_view bytes) override;

  struct Tail {
    std::vector<std::string> lines;
    uint64_t next = 0;  // the cursor for the next call
  };
  // The lines numbered cursor and up that are still held, oldest first.
  Tail Since(uint64_t cursor) const;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  uint64_t total_ = 0;
};

}  // namespace vantrel::kernel
