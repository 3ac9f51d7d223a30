// One watch event of each resource.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "modules/kubernetes/client.h"

// Gives the same input to readWatchEvent once per resource, each time with a fresh watchEvent, so
// no decode sees an earlier one's leftovers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::kubernetes;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const resource* r : {&kNodes, &kPods, &kNamespaces, &kDeployments}) {
    watchEvent ev;
    (void)readWatchEvent(*r, text, ev);
  }
  return 0;
}
