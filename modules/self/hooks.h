#pragma once
// The probe's three hooks as the program and the host tool install them:
// bus traffic from the kernel's bus, the kernel's log ring, and one state
// per configured instance from the world's freshness record.
#include <memory>
#include <vector>

#include "modules/self/probe.h"

namespace vantrel::kernel {
class Bus;
class Ring;
}  // namespace vantrel::kernel
namespace vantrel::data {
class Freshness;
}
namespace vantrel::modhost {
struct Instance;
}

namespace vantrel::self {

// The number of topics and their published and dropped counts summed. The
// bus must outlive the function.
BusFunc BusTrafficOf(const kernel::Bus& bus);

// One state per instance, in the list's order: freshness state, the last
// health's error (scrubbed) and note. Off, Locked, PID and the package stay
// empty. Reads only the record's published table; fresh must outlive it.
ModulesFunc ModuleStatesOf(const std::vector<modhost::Instance>& instances, const data::Freshness& fresh);

// Installs the hooks in SharedProbe and clears them again on destruction,
// before whatever they read goes away.
class Hooks {
 public:
  Hooks(const kernel::Bus& bus, std::shared_ptr<const kernel::Ring> ring, ModulesFunc modules);
  ~Hooks();
  Hooks(const Hooks&) = delete;
  Hooks& operator=(const Hooks&) = delete;
};

}  // namespace vantrel::self
