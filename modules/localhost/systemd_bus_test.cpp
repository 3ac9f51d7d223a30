#include "modules/localhost/systemd_bus.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/testing/session_bus.h"

namespace vantrel::localhost {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A strict stand-in for the systemd manager: ListUnits answers exactly
// a(ssssssouso), unit objects answer GetAll for the Unit and Service
// interfaces.
struct manager {
  enum class mode { ok, fail, stall, badSignature };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<unitReply> units;
  mode listMode = mode::ok;
  int listCalls = 0;
  std::map<std::string, int> getAll;  // "<path> <interface>" → calls

  int handle(sd_bus_message* m) {
    std::string member = sd_bus_message_get_member(m);
    std::string path = sd_bus_message_get_path(m);
    std::unique_lock lk(mu);
    if (member == "ListUnits" && path == "/org/freedesktop/systemd1") {
      listCalls++;
      cv.notify_all();
      switch (listMode) {
        case mode::fail: return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.Failed", "broken"), 1;
        case mode::stall: return 1;
        case mode::badSignature: return sd_bus_reply_method_return(m, "as", 1, "x"), 1;
        case mode::ok: break;
      }
      sd_bus_message* r = nullptr;
      sd_bus_message_new_method_return(m, &r);
      sd_bus_message_open_container(r, 'a', "(ssssssouso)");
      for (const unitReply& u : units) {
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
        const char* wants[] = {"b.socket", nullptr};
        sd_bus_message_append(r, "{sv}", "UnitFileState", "s", "enabled");
        sd_bus_message_open_container(r, 'e', "sv");
        sd_bus_message_append(r, "s", "Wants");
        sd_bus_message_open_container(r, 'v', "as");
        sd_bus_message_append_strv(r, const_cast<char**>(wants));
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

class SystemdBus : public testing::Test {
 protected:
  void SetUp() override {
    auto b = base::SessionBus::StartSystem({"org.freedesktop.systemd1"});
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    bus = std::move(*b);
    marker = bus->Dir() + "/systemd-marker";
    fs::create_directories(marker);
    auto p = base::BusPeer::Start(bus->Address(), "org.freedesktop.systemd1",
                                  [this](sd_bus_message* m) { return mgr.handle(m); });
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    peer = std::move(*p);
    mgr.units = {
        unitReply{"a.service", "A", "loaded", "active", "running", "", "/unit/a", 0, "", ""},
        unitReply{"b.socket", "B", "loaded", "active", "listening", "", "/unit/b", 0, "", ""},
        unitReply{"c.service", "C", "loaded", "inactive", "dead", "", "/unit/c", 0, "", ""},
    };
    sys = liveSystem({marker, bus->Address()});
  }

  std::unique_ptr<base::SessionBus> bus;
  std::unique_ptr<base::BusPeer> peer;
  std::string marker;
  manager mgr;
  std::shared_ptr<system> sys;
  const timePoint t0 = timePoint(std::chrono::seconds(1'700'000'100));
};

TEST_F(SystemdBus, ListsAndFetchesPropertiesOncePerActiveState) {
  unitWatcher w(sys.get(), {"service", "socket"}, base::Hour);
  auto list = w.read(base::Background(), t0);
  ASSERT_EQ(list.size(), 2u) << w.note();
  EXPECT_EQ(list[0].Name, "a.service");
  EXPECT_EQ(list[0].SubState, "running");
  EXPECT_TRUE(list[0].props.enabled);
  EXPECT_EQ(list[0].props.svcType, "simple");
  EXPECT_EQ(list[0].props.result, "");
  EXPECT_EQ(list[0].props.deps.soft, (std::vector<std::string>{"b.socket"}));
  EXPECT_EQ(list[0].props.activeSince, timePoint(std::chrono::seconds(1'700'000'000)));
  w.read(base::Background(), t0 + 2s);
  {
    std::lock_guard g(mgr.mu);
    mgr.units[0].ActiveState = "reloading";
  }
  w.read(base::Background(), t0 + 4s);
  w.read(base::Background(), t0 + 6s);
  std::lock_guard g(mgr.mu);
  EXPECT_EQ(mgr.listCalls, 4);
  EXPECT_EQ(mgr.getAll, (std::map<std::string, int>{{"/unit/a org.freedesktop.systemd1.Unit", 2},
                                                    {"/unit/a org.freedesktop.systemd1.Service", 2},
                                                    {"/unit/b org.freedesktop.systemd1.Unit", 1}}));
}

TEST_F(SystemdBus, NoMarkerMeansNoSystemd) {
  auto none = liveSystem({bus->Dir() + "/absent", bus->Address()});
  unitWatcher w(none.get(), {"service"}, base::Hour);
  EXPECT_TRUE(w.read(base::Background(), t0).empty());
  EXPECT_TRUE(w.read(base::Background(), t0 + 1h).empty());
  EXPECT_EQ(w.note(), "systemd not available");
  std::lock_guard g(mgr.mu);
  EXPECT_EQ(mgr.listCalls, 0);
}

TEST_F(SystemdBus, FailuresKeepTheListAndWait) {
  unitWatcher w(sys.get(), {"service"}, base::Hour);
  ASSERT_EQ(w.read(base::Background(), t0).size(), 1u);
  for (auto [mode, note] : {std::pair{manager::mode::fail, "systemd: ListUnits: org.freedesktop.DBus.Error.Failed"},
                            std::pair{manager::mode::badSignature,
                                      "systemd: ListUnits: reply of signature \"as\", not a(ssssssouso)"}}) {
    {
      std::lock_guard g(mgr.mu);
      mgr.listMode = mode;
      mgr.listCalls = 0;
    }
    auto list = w.read(base::Background(), t0 + 100s);
    ASSERT_EQ(list.size(), 1u) << "the last list stays";
    EXPECT_EQ(w.note(), note);
    w.read(base::Background(), t0 + 129s);
    {
      std::lock_guard g(mgr.mu);
      EXPECT_EQ(mgr.listCalls, 1) << "no call within 30 s of poll time";
      mgr.listMode = manager::mode::ok;
    }
    w.read(base::Background(), t0 + 130s);
    EXPECT_EQ(w.note(), "");
  }
}

TEST_F(SystemdBus, StalledReplyEndsWithTheContext) {
  mgr.listMode = manager::mode::stall;
  unitWatcher w(sys.get(), {"service"}, base::Hour);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<bool> returned{false};
  std::chrono::steady_clock::time_point stoppedAt, returnedAt;
  std::thread reader([&, c = ctx] {
    w.read(c, t0);
    returnedAt = std::chrono::steady_clock::now();
    returned = true;
  });
  {
    std::unique_lock lk(mgr.mu);
    ASSERT_TRUE(mgr.cv.wait_for(lk, 10s, [&] { return mgr.listCalls > 0; }));
  }
  EXPECT_FALSE(returned);
  stoppedAt = std::chrono::steady_clock::now();
  cancel();
  reader.join();
  EXPECT_LT(returnedAt - stoppedAt, 1s);
  EXPECT_EQ(w.note(), "systemd: ListUnits: context canceled");
}

TEST_F(SystemdBus, SystemPolicyRefusesOtherNames) {
  auto p = base::BusPeer::Start(bus->Address(), "org.example.Other", [](sd_bus_message*) { return 0; });
  EXPECT_FALSE(p.has_value());
}

}  // namespace
}  // namespace vantrel::localhost
