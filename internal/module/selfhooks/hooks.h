#pragma once
// The probe's three hooks as the program and the host tool install them:
// bus traffic from the kernel's bus, the kernel's log ring, and one state
// per configured instance from the world's freshness record. The module
// itself sees only the probe's plain functions; this package turns the
// kernel's and the host's objects into them.
#include <functional>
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

// The kernel's log ring as a log source.
std::shared_ptr<const LogSource> RingLog(std::shared_ptr<const kernel::Ring> ring);

// The instance list as last published (a reload replaces it whole).
using InstancesFunc = std::function<std::shared_ptr<const std::vector<modhost::Instance>>()>;
// Whether the person turned the named instance off; may be empty.
using OffFunc = std::function<bool(const model::ModuleID&)>;

// What a kind adds to an instance's state (an external module's child and
// package); may be empty.
using DetailFunc = std::function<void(const modhost::Instance&, ModuleState&)>;

// One state per instance of the list read at each call, in its order:
// freshness state, the last health's error (scrubbed) and note, Off, and
// what detail adds. Locked stays empty. Reads only published values and
// what detail reads; fresh must outlive the function.
ModulesFunc ModuleStatesOf(InstancesFunc instances, const data::Freshness& fresh, OffFunc off = {},
                           DetailFunc detail = {});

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
