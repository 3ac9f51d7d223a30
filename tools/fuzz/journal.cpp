// One line of the journal reader's JSON output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "modules/localhost/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vantrel::localhost::parseJournalEntry(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
