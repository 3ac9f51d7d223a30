/*
 * Answers D-Bus calls in place of systemd from state that a test fills in. handle picks the reply
 * by member name and object path and sends it straight back, so what stands in units and wantsOf
 * is what the client reads. The fields are shared between the test and whichever thread serves the
 * bus, so they are touched under mu once calls can arrive; cv wakes a test waiting for a ListUnits
 * call.
 */
#pragma once
// A strict stand-in for the systemd manager on a test bus (base::BusPeer):
// ListUnits answers exactly a(ssssssouso), unit objects answer GetAll for
// the Unit and Service interfaces. It counts calls, and fails or stalls
// ListUnits on demand.
#include <systemd/sd-bus.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "modules/localhost/units.h"

namespace vantrel::localhost::fake {

struct manager {
  enum class mode { ok, fail, stall, badSignature };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<unitReply> units;
  mode listMode = mode::ok;
  int listCalls = 0;
  std::map<std::string, int> getAll;  // "<path> <interface>" → calls
  std::map<std::string, std::vector<std::string>> wantsOf;  // by path; b.socket when absent

  // Returns 1 when the call was dealt with and 0 to let sd-bus try other handlers, as its
  // callbacks are expected to. mu stays held until the reply is sent, so one call sees one
  // consistent state.
  int handle(sd_bus_message* m) {
    std::string member = sd_bus_message_get_member(m);
    std::string path = sd_bus_message_get_path(m);
    std::unique_lock lk(mu);
    if (member == "ListUnits" && path == "/org/freedesktop/systemd1") {
      listCalls++;
      cv.notify_all();
      switch (listMode) {
        case mode::fail: return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.Failed", "broken"), 1;
        // Claims the call but sends nothing, so the caller waits until its own timeout or
        // cancellation.
        case mode::stall: return 1;
        // A well-formed reply with the wrong body, an array of strings, so the failure appears
        // when the client reads the rows.
        case mode::badSignature: return sd_bus_reply_method_return(m, "as", 1, "x"), 1;
        case mode::ok: break;
      }
      sd_bus_message* r = nullptr;
      sd_bus_message_new_method_return(m, &r);
      sd_bus_message_open_container(r, 'a', "(ssssssouso)");
      for (const unitReply& u : units) {
        // The last field is an object path, which D-Bus does not allow to be empty, hence the
        // slash.
        sd_bus_message_append(r, "(ssssssouso)", u.Name.c_str(), u.Description.c_str(), u.LoadState.c_str(),
                              u.ActiveState.c_str(), u.SubState.c_str(), u.Following.c_str(), u.Path.c_str(), u.JobID,
                              u.JobType.c_str(), "/");
      }
      sd_bus_message_close_container(r);
      sd_bus_send(nullptr, r, nullptr);
      sd_bus_message_unref(r);
      return 1;
    }
    if (member == "GetAll") {
      const char* iface = nullptr;
      sd_bus_message_read(m, "s", &iface);
      getAll[path + " " + iface]++;
      sd_bus_message* r = nullptr;
      sd_bus_message_new_method_return(m, &r);
      sd_bus_message_open_container(r, 'a', "{sv}");
      if (std::string_view(iface) == "org.freedesktop.systemd1.Unit") {
        std::vector<const char*> wants;
        auto w = wantsOf.find(path);
        if (w == wantsOf.end()) {
          wants.push_back("b.socket");
        } else {
          for (const std::string& n : w->second) wants.push_back(n.c_str());
        }
        // sd_bus_message_append_strv finds the end of the list by this null pointer.
        wants.push_back(nullptr);
        sd_bus_message_append(r, "{sv}", "UnitFileState", "s", "enabled");
        // This entry is opened by hand because the string list goes in through a call of its own,
        // inside the variant.
        sd_bus_message_open_container(r, 'e', "sv");
        sd_bus_message_append(r, "s", "Wants");
        sd_bus_message_open_container(r, 'v', "as");
        sd_bus_message_append_strv(r, const_cast<char**>(wants.data()));
        sd_bus_message_close_container(r);
        sd_bus_message_close_container(r);
        sd_bus_message_append(r, "{sv}", "ActiveEnterTimestamp", "t", uint64_t(1'700'000'000'000'000));
        sd_bus_message_append(r, "{sv}", "Id", "u", uint32_t(7));  // a type the units do not use
      } else {
        sd_bus_message_append(r, "{sv}", "Type", "s", "simple");
        sd_bus_message_append(r, "{sv}", "RemainAfterExit", "b", 0);
        sd_bus_message_append(r, "{sv}", "Result", "i", 3);  // the wrong type: reads empty
      }
      sd_bus_message_close_container(r);
      sd_bus_send(nullptr, r, nullptr);
      sd_bus_message_unref(r);
      return 1;
    }
    return 0;
  }
};

}  // namespace vantrel::localhost::fake
