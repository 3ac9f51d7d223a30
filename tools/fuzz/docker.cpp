// What a container engine answers: an event, and the same bytes as each of
// the inventory's lists.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/jsonbound.h"
#include "modules/docker/module.h"
#include "modules/docker/world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json j;
  if (base::ParseJSON(text, j)) return 0;
  const model::ModuleID id("docker");
  (void)docker::toEvent(id, j);
  docker::inventory inv{j, j, j, j, j};
  (void)docker::buildWorld(id, inv, "docker", "1.47", 50);
  return 0;
}
