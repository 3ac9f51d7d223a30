// The model's tools over the proxmox kind against the stand-in cluster, in
// process: a guest's parameterless actions listed, and a proposal of the
// model that the person's Y runs on the cluster.
#include <gtest/gtest.h>

#include "internal/control/acting/rig_test.h"
#include "modules/proxmox/fixture_test.h"

namespace vantrel::acting {
namespace {

TEST(Proxmox, TheModelListsAndProposesAShutdown) {
  proxmox::testing::Live l{{.guests = 2}};
  ASSERT_TRUE(l.cluster);
  std::shared_ptr<proxmox::Module> mod = l.module();
  mod->taskPoll = 10 * base::Millisecond;
  proxmox::testing::readOnce(*mod);

  // The order of these locals matters: acts is built over s, s points to host, and host logs
  // through w, so each must outlive the ones declared after it.
  testing::nullWriter w;
  modhost::HostOptions o;
  o.Log = testing::quietLogger(w);
  modhost::Host host(o);
  // Shutdown is the one action allowed here, which is why the listing below is expected to be a
  // single line.
  modhost::Instance inst{"pve", "proxmox", mod, {"shutdown"}};
  (void)host.Service(inst);
  testing::fakeSide s;
  s.insts = {inst};
  testing::oneEntity(s, host, testing::entity("pve", "proxmox/vm", "lab/100", "vm100"));
  auto log = std::make_shared<actionlog::Log>();
  log->Path = l.dir.path + "/actions.jsonl";
  acting acts(s, log);

  const std::string ref = R"({"ref":"pve/proxmox%2Fvm/lab%2F100")";
  auto box = nl::NewToolbox(acts.actionTools(testing::lookupOf(s, acts)));
  ASSERT_TRUE(box);
  nl::ToolResult listed = box->Call(base::Background(), {"1", "list_actions", ref + "}"});
  EXPECT_EQ(listed.Text, "shutdown: Asks the guest's system to shut down, as its power button does; no parameters\n");
  EXPECT_FALSE(listed.IsError);

  testing::talk t(s, acts, {testing::proposes(ref + R"(,"action":"shutdown"})"), nltest::Says("it is down")});
  t.ask();
  // Waiting here also serves the run on this thread; without those ticks the model's tool call
  // would not reach the panel.
  ASSERT_TRUE(t.confirming());
  // An open proposal must change nothing on the cluster, so the guest still runs until y is
  // pressed.
  EXPECT_EQ(l.cluster->GetGuest(100).status, "running");
  EXPECT_TRUE(t.press('y'));
  ASSERT_TRUE(t.ended());
  // Index 1 is the model's second request, the one that carries the tool result back.
  nl::ToolResult got = t.result(1);
  EXPECT_TRUE(got.Text.starts_with("ok: shutdown on vm100: ")) << got.Text;
  EXPECT_FALSE(got.IsError);
  EXPECT_EQ(t.run->Text(), "it is down");
  // Polled rather than read once, so the test does not depend on the guest having stopped by the
  // time the conversation ends.
  EXPECT_TRUE(proxmox::testing::eventually([&] { return l.cluster->GetGuest(100).status == "stopped"; }));
  std::string lines = testing::slurp(log->Path);
  EXPECT_NE(lines.find(R"("instance":"pve","proposer":"model","outcome":"ok")"), std::string::npos) << lines;
}

}  // namespace
}  // namespace vantrel::acting
