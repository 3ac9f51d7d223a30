#pragma once
// The desktop keyring through the freedesktop Secret Service on the D-Bus
// session bus: search by {"service", "account"}, unlock (with the keyring's
// prompt when it asks for one), then read the first item's secret over a
// "plain" session. One private connection per call.
//
// Threading: Get runs on the calling thread and shares nothing between
// calls; a prompt blocks it for at most 120 s (or until ctx ends).
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "sdk/secret/secret.h"

namespace vantrel::secret {

class Freedesktop final : public Store {
 public:
  // The D-Bus address; empty for the session bus of the current login
  // (DBUS_SESSION_BUS_ADDRESS, else the socket "bus" in XDG_RUNTIME_DIR).
  std::string Address;

  Freedesktop() = default;
  explicit Freedesktop(std::string address) : Address(std::move(address)) {}

  [[nodiscard]] base::Result<std::string> Get(std::string_view service, std::string_view account) override;
  // Get bounded by ctx: no call waits past its deadline, and cancelling it
  // ends a prompt's wait. Each call waits at most 25 s, a prompt 120 s.
  [[nodiscard]] base::Result<std::string> Get(const base::Context& ctx, std::string_view service,
                                              std::string_view account);
};

}  // namespace vantrel::secret
