#pragma once
// A writer that keeps what it is given in memory, safe from any thread:
// log output captured for tests.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/kernel/writer.h"

namespace vantrel::kernel {

class StringWriter final : public Writer {
 public:
  size_t Write(std::string_view b) override {
    std::lock_guard l(mu);
    text.append(b);
    return b.size();
  }
  // A copy of the text so far.
  std::string get() {
    std::lock_guard l(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

}  // namespace vantrel::kernel
