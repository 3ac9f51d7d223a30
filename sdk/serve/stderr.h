#pragma once
// A module child's standard error, logged line by line under a budget per
// launch: a line ends at a line feed or after 4,096 bytes, each logged line
// costs its length plus one, and the first line that no longer fits gives
// one warning instead; everything after it is dropped. A last line without
// a line feed stays pending and is never logged.
//
// Threading: a LineWriter may be written from several threads (it has its
// own lock); writers of one launch share one Budget, which is lock-free.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vantrel::serve {

inline constexpr int64_t kStderrBudget = 65536;
inline constexpr size_t kStderrLine = 4096;

// Where the lines go: Line for each logged line, Capped once with the
// budget when it is spent.
struct StderrLog {
  std::function<void(std::string_view line)> Line;
  std::function<void(int64_t capBytes)> Capped;
  explicit operator bool() const { return bool(Line); }
};

class Budget {
 public:
  explicit Budget(StderrLog log, int64_t bytes = kStderrBudget) : log_(std::move(log)), cap_(bytes), left_(bytes) {}
  void Emit(std::string_view line);

 private:
  StderrLog log_;
  int64_t cap_;
  std::atomic<int64_t> left_;
};

class LineWriter {
 public:
  explicit LineWriter(std::shared_ptr<Budget> b) : b_(std::move(b)) {}
  // Takes every byte; never fails.
  void Write(std::string_view bytes);
  size_t Pending() const;

 private:
  std::shared_ptr<Budget> b_;
  mutable std::mutex mu_;
  std::string buf_;
};

}  // namespace vantrel::serve
