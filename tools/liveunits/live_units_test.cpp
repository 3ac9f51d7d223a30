// The localhost module under the real host and coalescer, with a fake
// systemd manager on a private system-like bus and a fake journalctl first
// on PATH. Prints the units, their depends_on edges and the events.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/session_bus.h"
#include "internal/kernel/log.h"
#include "internal/kernel/string_writer.h"
#include "internal/module/host.h"
#include "modules/localhost/fake_manager_test.h"
#include "modules/localhost/module.h"
#include "modules/localhost/systemd_bus.h"
#include "sdk/data/coalescer.h"
#include "sdk/model/store.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Asks pred every 20 ms and once more after the deadline, so a condition that comes true during
// the last sleep still counts.
template <typename P>
bool eventually(P pred, std::chrono::seconds within = 20s) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// The order of the set-up matters: the bus, the fake manager and the changed PATH are in place
// before the module starts, and the host is stopped before the record of journalctl runs is read.
TEST(LiveUnits, UnderTheHost) {
  auto bus = base::SessionBus::StartSystem({"org.freedesktop.systemd1"});
  ASSERT_TRUE(bus.has_value()) << bus.error().Text();
  const std::string dir = (*bus)->Dir();
  fs::create_directories(dir + "/marker");
  fs::create_directories(dir + "/bin");
  fs::copy_file(FAKE_JOURNALCTL, dir + "/bin/journalctl");
  // One entry for web.service; its MESSAGE is the event text looked for near the end.
  std::ofstream(dir + "/bin/journalctl.script")
      << "out {\"__CURSOR\":\"j1\",\"__REALTIME_TIMESTAMP\":\"1700000000000000\",\"PRIORITY\":\"3\","
         "\"_SYSTEMD_UNIT\":\"web.service\",\"SYSLOG_IDENTIFIER\":\"web\",\"MESSAGE\":\"disk is slow\"}\nfollow\n";
  // Kept for the restore at the end. The test's bin folder goes in front, so a search of PATH
  // finds the fake journalctl before a real one.
  const std::string savedPath = getenv("PATH");
  ::setenv("PATH", (dir + "/bin:" + savedPath).c_str(), 1);

  localhost::fake::manager mgr;
  // Turns web.service into /unit/web_service and multi-user.target into /unit/multi_user_target.
  // The units and the keys of wantsOf both go through it, so they match.
  auto pathOf = [](std::string name) {
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';  // what object paths allow
    }
    return "/unit/" + name;
  };
  auto unitAt = [&](std::string name, std::string active) {
    return localhost::unitReply{name, name, "loaded", active, "running", "", pathOf(name), 0, "", ""};
  };
  mgr.units = {unitAt("web.service", "active"), unitAt("db.service", "active"), unitAt("multi-user.target", "active")};
  // One want from web.service, none from db.service and two from the target make the three
  // depends_on edges expected below.
  mgr.wantsOf = {{pathOf("web.service"), {"db.service"}},
                 {pathOf("db.service"), {}},
                 {pathOf("multi-user.target"), {"web.service", "db.service"}}};
  // The handler holds mgr by reference; mgr is declared before the peer and is therefore destroyed
  // after it.
  auto peer = base::BusPeer::Start((*bus)->Address(), "org.freedesktop.systemd1",
                                   [&](sd_bus_message* m) { return mgr.handle(m); });
  ASSERT_TRUE(peer.has_value()) << peer.error().Text();

  auto store = model::NewStore();
  data::Coalescer world(store, 64, nullptr, nullptr, {}, 0);
  kernel::StringWriter logOut;
  auto [log, ring] = kernel::NewLogger(logOut, kernel::LevelInfo, 100);
  modhost::HostOptions o;
  // A raw pointer: world is declared before the host, so it outlives it.
  o.Target = &world;
  o.Log = std::shared_ptr<kernel::Logger>(std::move(log));
  o.StopWithin = 2 * base::Second;
  auto host = std::make_unique<modhost::Host>(std::move(o));
  ASSERT_TRUE(host->Runner()->Start(base::Background()).ok());

  auto mod = std::make_shared<localhost::Module>(localhost::Module::parts{
      localhost::statfs, {}, nullptr, localhost::liveSystem({dir + "/marker", (*bus)->Address()}), 30 * base::Second});
  auto opts = yaml::Parse("interval: 200ms\nprocesses: false\n");
  ASSERT_TRUE(opts.has_value());
  ASSERT_TRUE(mod->Configure(base::Background(), module::Config{"this-machine", 1, *opts}).ok());
  ASSERT_TRUE(host->Start(modhost::Instance{"this-machine", "localhost", mod, {}}).ok());

  model::SnapshotPtr snap;
  // Each try flushes the coalescer and keeps the result in snap, so after a success the checks
  // that follow read the very snapshot that satisfied pred.
  auto has = [&](auto pred) {
    return eventually([&] {
      snap = world.Flush().first;
      return pred(*snap);
    });
  };
  // Counts by the unit attribute, so entities of the machine that are not units do not disturb the
  // expected 3.
  auto unitCount = [](const model::Snapshot& s) {
    int n = 0;
    s.Entities([&](const model::Entity& e) {
      if (e.Attrs.contains("unit")) n++;
      return true;
    });
    return n;
  };
  ASSERT_TRUE(has([&](const model::Snapshot& s) { return unitCount(s) == 3; }))
      << "entities " << snap->Len() << ", note " << mod->Health().Note << ", log " << logOut.get();
  snap->Entities([](const model::Entity& e) {
    if (!e.Attrs.contains("unit")) return true;
    std::printf("unit %s %s: %s %s\n", e.Kind.view().data(), e.Ref.Native().data(), model::String(e.Status.Level).c_str(),
                e.Status.Reason.c_str());
    return true;
  });
  int deps = 0;
  snap->Edges([&](const model::Edge& e) {
    if (e.Rel.view() != "depends_on") return true;
    deps++;
    std::printf("edge %s depends_on %s weight %g\n", e.From.Native().data(), e.To.Native().data(), e.Weight);
    return true;
  });
  EXPECT_EQ(deps, 3);

  // The enabled web.service stops with no stop job.
  {
    // The module is still running against the fake manager, so the list is changed under its
    // mutex.
    std::lock_guard g(mgr.mu);
    std::erase_if(mgr.units, [](const localhost::unitReply& u) { return u.Name == "web.service"; });
  }
  // Compares the whole message, so a longer text that merely contains msg does not count.
  auto hasEvent = [](const model::Snapshot& s, std::string_view msg) {
    bool found = false;
    s.Events([&](const model::Event& e) {
      found = found || e.Message == msg;
      return true;
    });
    return found;
  };
  // Waits only for the exit event. The journal's entry is then looked for in the same snapshot
  // without another wait, so it must have arrived by then.
  ASSERT_TRUE(has([&](const model::Snapshot& s) { return hasEvent(s, "exited unexpectedly"); }));
  EXPECT_TRUE(hasEvent(*snap, "disk is slow")) << "the journal's entry";
  snap->Events([](const model::Event& e) {
    std::printf("event %s %s %s: %s\n", e.Kind.c_str(), model::String(e.Severity).c_str(), e.Entity.String().c_str(),
                e.Message.c_str());
    return true;
  });

  // The instance goes first and the runner after it; only then is it fair to ask whether a child
  // was left running.
  ASSERT_TRUE(host->Stop("this-machine").ok());
  ASSERT_TRUE(host->Runner()->Stop(base::Background()).ok());
  ::setenv("PATH", savedPath.c_str(), 1);
  std::ifstream rec(dir + "/bin/journalctl.record");
  std::string line;
  int children = 0;
  while (std::getline(rec, line)) {
    if (!line.starts_with("pid ")) continue;
    children++;
    // Signal 0 is not delivered and only asks whether the process can be signalled; a failure is
    // taken as gone. The 4 skips "pid ", so "pid 1234" gives 1234.
    EXPECT_NE(::kill(std::atoi(line.c_str() + 4), 0), 0) << "journalctl left running";
  }
  // Zero would mean the fake never ran and the loop checked nothing; more than one would mean
  // journalctl was started again during the test.
  EXPECT_EQ(children, 1);
}

}  // namespace
}  // namespace vantrel
