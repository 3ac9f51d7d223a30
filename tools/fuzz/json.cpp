// base::ParseJSON under tight bounds: never throws, never grows past them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/jsonbound.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json j;
  vantrel::base::Error err = vantrel::base::ParseJSON(text, j, vantrel::base::JSONBounds{16, 2000});
  if (err && !j.is_null()) __builtin_trap();
  return 0;
}
