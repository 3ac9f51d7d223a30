#include "base/dbus/bus.h"

#include <string_view>

#include "base/syserr.h"

namespace vantrel::base {

int OpenBus(const std::string& address, sd_bus** out, uint64_t callUsec) {
  *out = nullptr;
  sd_bus* b = nullptr;
  int r = sd_bus_new(&b);
  if (r < 0) return r;
  if ((r = sd_bus_set_address(b, address.c_str())) >= 0 && (r = sd_bus_set_bus_client(b, 1)) >= 0 &&
      (callUsec == 0 || (r = sd_bus_set_method_call_timeout(b, callUsec)) >= 0) && (r = sd_bus_start(b)) >= 0) {
    *out = b;
    return 0;
  }
  sd_bus_close_unref(b);
  return r;
}

std::string BusErrorText(int r, const sd_bus_error* e) {
  if (e && sd_bus_error_is_set(e) && !std::string_view(e->name).starts_with("System.Error.")) return e->name;
  return ErrnoText(-r);
}

}  // namespace vantrel::base
