// A control request line: decoded, checked, its arguments read, answered.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/control/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::control;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto r = DecodeRequest(line);
  // A rejected line still reaches the encoder, through its error text.
  if (!r) {
    (void)EncodeResponse(ErrorResponse(r.error().Text()));
    return 0;
  }
  (void)r->check();
  (void)r->StringArgs();
  // Op and ID come from the input, so the encoder meets arbitrary decoded text; results are
  // dropped, as only crashes matter.
  Response resp = TextResponse(r->Op);
  resp.ID = r->ID;
  (void)EncodeResponse(resp);
  return 0;
}
