#pragma once
// Helpers shared by the package's tests.
#include <cstring>
#include <string>
#include <string_view>

#include "modules/file/record.h"

namespace vantrel::file::testing {

// Bytes from memory, handed out in chunks of at most `chunk` bytes.
class stringReader final : public byteReader {
 public:
  explicit stringReader(std::string_view s, size_t chunk = 65536) : s_(s), chunk_(chunk) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, chunk_, s_.size() - pos_});
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view s_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace vantrel::file::testing
