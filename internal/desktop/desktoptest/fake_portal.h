#pragma once
// A desktop portal on a private bus for tests: it answers ReadOne (or, as
// older portals do, only Read with the value wrapped twice) from its map,
// and emits SettingChanged.
//
// Threads: the portal answers on its peer's thread; Emit from any thread.
#include <systemd/sd-bus.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/testing/session_bus.h"
#include "internal/desktop/desktop.h"

namespace vantrel::desktop {

using Key = std::pair<std::string, std::string>;
inline const std::string kApp = "org.freedesktop.appearance";
inline const std::string kGnome = "org.gnome.desktop.interface";

// Appends v as a variant to m (a failed append fails the test).
void appendVariant(sd_bus_message* m, const Variant& v);

// A private session bus that this process's clients use while it lives; bus
// is null (and the test failed) when the daemon cannot start.
struct PrivateBus {
  PrivateBus();
  std::unique_ptr<base::SessionBus> bus;
  std::optional<base::SessionEnv> env;
};

class FakePortal {
 public:
  FakePortal(const std::string& address, std::map<Key, Variant> values, bool readOne);
  // Emits a change to all.
  void Emit(const std::string& ns, const std::string& key, const Variant& v);
  // Emits to all, or to destination alone; returns once the bus has passed
  // the signal on.
  static void emit(base::BusPeer& peer, const std::string& ns, const std::string& key, const Variant& v,
                   const std::string& destination = "");
  bool ok() const { return peer_ != nullptr; }
  // The unique name of the last caller.
  std::string caller();

 private:
  int answer(sd_bus_message* m);
  std::mutex mu_;
  std::map<Key, Variant> values_;  // guarded by mu_
  bool readOne_;
  std::string caller_;  // guarded by mu_
  std::unique_ptr<base::BusPeer> peer_;
};

}  // namespace vantrel::desktop
