// A list page of each resource, and a metrics-server answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "modules/kubernetes/client.h"
#include "modules/kubernetes/module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::kubernetes;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const resource* r : {&kNodes, &kPods, &kNamespaces, &kDeployments}) (void)readListPage(*r, text);
  (void)readUsage(text, true);
  (void)readUsage(text, false);
  return 0;
}
