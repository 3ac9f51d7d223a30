/*
 * Runs the whole module against the fake cluster and checks configuration errors, the order of
 * reports and the health left by failed reads. Run works on its own thread and writes to a
 * recording sink, while the test thread changes the cluster and polls the sink or the health with
 * eventually. The long scenario uses a fake clock, so intervals pass only when the test advances
 * it; the bad-peer cases wait in real time.
 */
#include "modules/proxmox/module.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "modules/proxmox/fixture_test.h"
#include "sdk/module/registry.h"

namespace vantrel::proxmox {
namespace {

using testing::configOf;
using testing::eventually;
using testing::Live;

void expectModuleClean(const Live& l, const std::string& text) {
  EXPECT_EQ(text.find(l.cluster->Secret()), std::string::npos) << text;
  EXPECT_EQ(text.find("test@pve"), std::string::npos) << text;
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
}

TEST(ProxmoxModule, InfoRegistrationAndConfiguration) {
  EXPECT_TRUE(Registered());
  Module m;
  EXPECT_EQ(m.Info().Kind, "proxmox");
  module::RecordingSink sink;
  EXPECT_EQ(m.Run(base::Background(), sink).Text(), "proxmox: not configured");
  // 7 is the line configOf assumes by default; Configure puts it in front of the validation error.
  EXPECT_EQ(m.Configure(base::Background(), configOf("{url: 'http://h', token_id: 'a@b!c', secret_env: X}")).Text(),
            "line 7: url must be https:// with a host");
  EXPECT_TRUE(m.Configure(base::Background(), configOf("{url: 'https://h', nope: 1}")));
}

TEST(ProxmoxModule, RunReportsSnapshotThenDeltasWithMigrationsAndQuorum) {
  Live l;
  base::FakeClock clock(std::chrono::system_clock::now());
  auto m = l.module(&clock);
  module::RecordingSink sink;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Declared after the sink and context it uses, so the thread is joined before they are
  // destroyed. The cancel at the end is what lets that join finish.
  std::jthread run([&, ctx = ctx] { EXPECT_FALSE(m->Run(ctx, sink)); });
  ASSERT_TRUE(eventually([&] { return sink.size() == 1; }));
  auto [snap, first] = sink.at(0);
  EXPECT_TRUE(snap);
  // 1 cluster, 3 nodes, 6 guests, 3 local storages and the shared one.
  EXPECT_EQ(first.Upserts.size(), 14u);
  EXPECT_TRUE(first.Events.empty());
  EXPECT_EQ(m->Health().Note, "");

  l.cluster->Migrate(100, "pve3");
  l.cluster->SetQuorate(false);
  // Run must be asleep before time moves: a jump made earlier would not count towards a wait that
  // starts afterwards.
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(eventually([&] { return sink.size() == 2; }));
  auto [snap2, second] = sink.at(1);
  EXPECT_FALSE(snap2);
  ASSERT_EQ(second.Events.size(), 1u);
  EXPECT_EQ(second.Events[0].Message, "moved from pve1 to pve3");
  EXPECT_EQ(m->Health().Note, "cluster lab is not quorate");
  // A lost quorum is only a note; the read itself succeeded and its delta was sent.
  EXPECT_FALSE(m->Health().Err);

  // A failed read is retried after min(interval, 10s).
  l.cluster->SetFault("cluster/status", fakeproxmox::Fault::ServerError);
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(eventually([&] { return bool(m->Health().Err); }));
  EXPECT_EQ(m->Health().Err.Text(), "cluster/status: HTTP 500");
  // Taken once the failure shows in the health, so the failed request is already counted.
  int asked = l.cluster->Requests("cluster/status");
  ASSERT_TRUE(clock.AwaitSleepers(1));
  // 9 s is one short of the 10 s retry. The real 50 ms give Run the chance to send a request too
  // early, and the further second then completes the wait.
  clock.Advance(std::chrono::seconds(9));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(l.cluster->Requests("cluster/status"), asked);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(eventually([&] { return l.cluster->Requests("cluster/status") > asked; }));
  EXPECT_EQ(sink.size(), 2u) << "a failed read sends nothing";
  cancel();
}

TEST(ProxmoxModule, BadPeersGiveShortHealth) {
  Live l;
  struct tc {
    std::string route;
    fakeproxmox::Fault fault;
    std::string err;
  };
  // The stall case lasts the client's real 10 s deadline, which fits within the 20 s that
  // eventually allows.
  const tc cases[] = {
      {"cluster/status", fakeproxmox::Fault::Stall, "cluster/status: no answer within 10s"},
      {"cluster/resources", fakeproxmox::Fault::Endless, "cluster/resources: unreadable answer"},
      {"cluster/resources", fakeproxmox::Fault::Garbage, "cluster/resources: unreadable answer"},
  };
  for (const tc& t : cases) {
    // The cluster is shared by all cases, so earlier faults are cleared and only this case's is
    // active.
    l.cluster->SetFault("cluster/", fakeproxmox::Fault::None);
    l.cluster->SetFault("cluster/status", fakeproxmox::Fault::None);
    l.cluster->SetFault("cluster/resources", fakeproxmox::Fault::None);
    l.cluster->SetFault(t.route, t.fault);
    // A new module starts with an empty health, so the first error seen belongs to this case.
    auto m = l.module();
    module::RecordingSink sink;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::jthread run([&, ctx = ctx] { EXPECT_FALSE(m->Run(ctx, sink)); });
    ASSERT_TRUE(eventually([&] { return bool(m->Health().Err); })) << t.err;
    EXPECT_EQ(m->Health().Err.Text(), t.err);
    expectModuleClean(l, m->Health().Err.Text());
    EXPECT_EQ(sink.size(), 0u);
    // A failing Run would go on retrying; this ends it before the thread is joined at the end of
    // the pass.
    cancel();
  }
}

}  // namespace
}  // namespace vantrel::proxmox
