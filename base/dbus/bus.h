#pragma once
// What the sd-bus clients share: a connection to a bus at a given address,
// and the one rule for the text of a failed call. Carries sd-bus types:
// include it from the .cpp files that talk to the bus, not from headers.
#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>

namespace vantrel::base {

// A client connection to the bus at address, started (authentication and
// the bus greeting may still be under way). callUsec bounds the calls made
// without a timeout of their own, the greeting and a match's AddMatch among
// them; 0 keeps sd-bus's default. 0, or a negative errno with *out null.
int OpenBus(const std::string& address, sd_bus** out, uint64_t callUsec = 0);

// The text of a failed call: the error's D-Bus name when the other side sent
// one, else the errno text of r. sd-bus names its own failures that have no
// D-Bus name "System.Error.<errno>": those count as none. e may be null.
std::string BusErrorText(int r, const sd_bus_error* e);

}  // namespace vantrel::base
