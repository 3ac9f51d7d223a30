/*
 * Drives unitWatcher through liveSystem against a private bus, where a fake manager answers under
 * systemd's name. The fixture starts the bus, then the peer that claims the name, then builds the
 * system under test. Tests change the manager's units and mode and read its call counters under
 * mgr.mu, as the peer answers calls while they run. Poll times are passed in as offsets from t0,
 * so waits of seconds or hours take no real time.
 */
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
#include "modules/localhost/fake_manager_test.h"

namespace vantrel::localhost {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SystemdBus : public testing::Test {
 protected:
  void SetUp() override {
    auto b = base::SessionBus::StartSystem({"org.freedesktop.systemd1"});
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    bus = std::move(*b);
    marker = bus->Dir() + "/systemd-marker";
    // connect only checks that the path exists, so an empty directory will do.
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
    // This only stores the configuration; the bus is opened when connect is called.
    sys = liveSystem({marker, bus->Address()});
  }

  std::unique_ptr<base::SessionBus> bus;
  std::unique_ptr<base::BusPeer> peer;
  std::string marker;
  fake::manager mgr;
  std::shared_ptr<system> sys;
  // 100 s after the start time that the first test expects in activeSince.
  const timePoint t0 = timePoint(std::chrono::seconds(1'700'000'100));
};

TEST_F(SystemdBus, ListsAndFetchesPropertiesOncePerActiveState) {
  unitWatcher w(sys.get(), {"service", "socket"}, base::Hour);
  auto list = w.read(base::Background(), t0);
  // Two of the three units are left: the inactive c.service is not listed.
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
    // A new active state must make the watcher fetch the properties of a.service again; the read
    // at 6 s, with no further change, must not.
    mgr.units[0].ActiveState = "reloading";
  }
  w.read(base::Background(), t0 + 4s);
  w.read(base::Background(), t0 + 6s);
  std::lock_guard g(mgr.mu);
  // Four reads make four list calls, but properties are fetched far less often: for /unit/a once
  // as active and once as reloading, on both interfaces; for the socket once, on Unit alone; for
  // /unit/c never.
  EXPECT_EQ(mgr.listCalls, 4);
  EXPECT_EQ(mgr.getAll, (std::map<std::string, int>{{"/unit/a org.freedesktop.systemd1.Unit", 2},
                                                    {"/unit/a org.freedesktop.systemd1.Service", 2},
                                                    {"/unit/b org.freedesktop.systemd1.Unit", 1}}));
}

TEST_F(SystemdBus, NoMarkerMeansNoSystemd) {
  // The address is that of the working bus, so zero list calls shows that the missing marker alone
  // stops the watcher.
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
  // Each pass ends with a good read that clears the note, so the second failure also starts from a
  // healthy watcher.
  for (auto [mode, note] : {std::pair{fake::manager::mode::fail, "systemd: ListUnits: org.freedesktop.DBus.Error.Failed"},
                            std::pair{fake::manager::mode::badSignature,
                                      "systemd: ListUnits: reply of signature \"as\", not a(ssssssouso)"}}) {
    {
      std::lock_guard g(mgr.mu);
      mgr.listMode = mode;
      // Reset so that the count of 1 below covers this pass's failure only.
      mgr.listCalls = 0;
    }
    auto list = w.read(base::Background(), t0 + 100s);
    ASSERT_EQ(list.size(), 1u) << "the last list stays";
    EXPECT_EQ(w.note(), note);
    // 29 s after the failed read at 100 s nothing may be called; at 130 s the full 30 s have
    // passed, and the call goes out and succeeds.
    w.read(base::Background(), t0 + 129s);
    {
      std::lock_guard g(mgr.mu);
      EXPECT_EQ(mgr.listCalls, 1) << "no call within 30 s of poll time";
      mgr.listMode = fake::manager::mode::ok;
    }
    w.read(base::Background(), t0 + 130s);
    EXPECT_EQ(w.note(), "");
  }
}

TEST_F(SystemdBus, StalledReplyEndsWithTheContext) {
  mgr.listMode = fake::manager::mode::stall;
  unitWatcher w(sys.get(), {"service"}, base::Hour);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<bool> returned{false};
  std::chrono::steady_clock::time_point stoppedAt, returnedAt;
  // The reader takes its own copy of the context. returnedAt is a plain variable, read only after
  // the join.
  std::thread reader([&, c = ctx] {
    w.read(c, t0);
    returnedAt = std::chrono::steady_clock::now();
    returned = true;
  });
  {
    std::unique_lock lk(mgr.mu);
    // Waits until the manager has received the call, so that cancel hits a pending reply and not
    // the check made before sending.
    ASSERT_TRUE(mgr.cv.wait_for(lk, 10s, [&] { return mgr.listCalls > 0; }));
  }
  EXPECT_FALSE(returned);
  stoppedAt = std::chrono::steady_clock::now();
  cancel();
  reader.join();
  // A bus call may take 25 s, so returning within 1 s shows that the cancel ended the wait and not
  // the timeout.
  EXPECT_LT(returnedAt - stoppedAt, 1s);
  EXPECT_EQ(w.note(), "systemd: ListUnits: context canceled");
}

TEST_F(SystemdBus, SystemPolicyRefusesOtherNames) {
  // The bus was started with org.freedesktop.systemd1 as its one permitted name, so claiming
  // another must fail.
  auto p = base::BusPeer::Start(bus->Address(), "org.example.Other", [](sd_bus_message*) { return 0; });
  EXPECT_FALSE(p.has_value());
}

}  // namespace
}  // namespace vantrel::localhost
