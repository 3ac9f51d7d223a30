/*
 * Runs guest actions against a fake cluster and checks both the message that comes back and the
 * requests the fake recorded. The fixture stops container 101 and lets the module read the cluster
 * once, since actions find guests only in the last reading. The tests then script the fake's task
 * results and faults before each action. Two further tests stand apart: one lets an independent
 * Python client use the same fake, the other checks the text cleaning alone.
 */
#include <gtest/gtest.h>

#include "base/testing/child.h"
#include "modules/proxmox/fixture_test.h"
#include "modules/proxmox/module.h"

namespace vantrel::proxmox {
namespace {

using testing::Live;
using testing::readOnce;

// The entity ref is dereferenced without a check, so kind and native must form a valid ref, as
// "container" and "lab/101" do.
module::ActionRequest req(const std::string& action, const char* kind, const std::string& native) {
  module::ActionRequest r;
  r.Instance = model::ModuleID("pve");
  r.Action = action;
  r.Entity = *model::NewEntityRef("pve", kind, native);
  return r;
}

struct ActionsTest : ::testing::Test {
  Live l{{.guests = 4}};
  std::unique_ptr<Module> m;
  void SetUp() override {
    // Stopped before the module reads, so that the start test can see the guest change to
    // "running".
    fakeproxmox::Guest g = l.cluster->GetGuest(101);  // a container on pve2
    g.status = "stopped";
    l.cluster->SetGuest(g);
    m = l.module();
    // Short polls keep tests quick when a task needs several of them.
    m->taskPoll = 10 * base::Millisecond;
    // Without this reading each action would fail with "is not among the guests last read".
    readOnce(*m);
  }
  std::string run(const module::ActionRequest& r) {
    auto got = m->Do(base::Background(), r);
    return got ? got->Message : "error: " + got.error().Text();
  }
};

TEST_F(ActionsTest, StartFollowsTheTaskToItsEnd) {
  l.cluster->SetTask(2, "OK");
  EXPECT_EQ(run(req("start", "container", "lab/101")), "started ct101 on pve2");
  EXPECT_EQ(l.cluster->Posts(), std::vector<std::string>{"POST nodes/pve2/lxc/101/status/start"});
  // Two polls find the task running and the third finds it stopped, so exactly three requests are
  // due.
  EXPECT_EQ(l.cluster->Requests("nodes/pve2/tasks/"), 3);
  EXPECT_EQ(l.cluster->GetGuest(101).status, "running");
  EXPECT_EQ(m->Actions().size(), 3u);
}

// The first group must fail before anything is sent; the second reaches the cluster and is refused
// there.
TEST_F(ActionsTest, Refusals) {
  const std::string host = model::NewEntityRef("pve", "host", "lab/pve1")->String();
  struct tc {
    module::ActionRequest r;
    std::string want;
  };
  module::ActionRequest withParam = req("start", "container", "lab/101");
  withParam.Params["force"] = "1";
  const tc cases[] = {
      {req("reboot", "host", "lab/pve1"), "error: the action does not apply to " + host},
      {req("kill", "container", "lab/101"), "error: no action \"kill\""},
      {req("start", "proxmox/vm", "lab/998"),
       "error: " + model::NewEntityRef("pve", "proxmox/vm", "lab/998")->String() + " is not among the guests last read"},
  };
  for (const tc& t : cases) EXPECT_EQ(run(t.r), t.want);
  // The wording comes from the parameter check outside this module, so only the prefix is
  // compared.
  EXPECT_TRUE(run(withParam).starts_with("error: ")) << run(withParam);
  EXPECT_TRUE(l.cluster->Posts().empty());

  // The fault's path is a prefix of the one that start posts to, so it hits the action's own
  // request and not the task's polling.
  l.cluster->SetFault("nodes/pve2/lxc/101/status", fakeproxmox::Fault::Forbidden);
  EXPECT_EQ(run(req("start", "container", "lab/101")),
            "error: start: HTTP 403; the token needs the VM.PowerMgmt privilege on the guest");
  l.cluster->SetFault("nodes/pve2/lxc/101/status", fakeproxmox::Fault::ServerError);
  // A status other than 403 keeps the client's wording, with the action's ID in front.
  EXPECT_EQ(run(req("start", "container", "lab/101")), "error: start: HTTP 500");
}

// Each answer breaks one condition in Do: a slash, a question mark, an empty text, 257 bytes (one
// over the limit) and a number in place of a string.
TEST_F(ActionsTest, UnusableTaskIDsAreNotFollowed) {
  for (nlohmann::json answer : {nlohmann::json("UPID:pve2:1/../x"), nlohmann::json("a?b"), nlohmann::json(""),
                                nlohmann::json(std::string(257, 'u')), nlohmann::json(5)}) {
    l.cluster->SetTaskAnswer(answer);
    EXPECT_EQ(run(req("start", "container", "lab/101")), "error: start: the cluster gave no task to follow")
        << answer.dump().substr(0, 20);
  }
  EXPECT_EQ(l.cluster->Requests("nodes/pve2/tasks"), 0);
}

// Texts from the cluster must arrive on one line, cut to 200 bytes and with the token's ID
// redacted. Then come a failing poll and a task that outlasts its bound.
TEST_F(ActionsTest, TaskEndings) {
  l.cluster->SetTask(0, "disk failed\nbadly");
  EXPECT_EQ(run(req("start", "container", "lab/101")), "error: start: the task failed: disk failed badly");
  l.cluster->SetTask(0, std::string(300, 'x'));
  EXPECT_EQ(run(req("start", "container", "lab/101")), "error: start: the task failed: " + std::string(200, 'x') + "…");
  l.cluster->SetTask(0, std::string("leaked ") + fakeproxmox::kTokenID);
  EXPECT_EQ(run(req("start", "container", "lab/101")), "error: start: the task failed: leaked [redacted]");

  l.cluster->SetFault("nodes/pve2/tasks", fakeproxmox::Fault::Unauthorized);
  // The cases above have already polled tasks, so the count is taken relative to this point.
  int before = l.cluster->Requests("nodes/pve2/tasks");
  EXPECT_EQ(run(req("reboot", "container", "lab/101")),
            "error: reboot: the task: authentication failed (HTTP 401); check token_id, its secret and its privileges");
  EXPECT_EQ(l.cluster->Requests("nodes/pve2/tasks"), before + 1) << "no retry";

  l.cluster->SetFault("nodes/pve2/tasks", fakeproxmox::Fault::None);
  // So many polls cannot fit into the 200 ms set below, so the bound must end the wait.
  l.cluster->SetTask(1000000, "OK");
  m->taskTimeout = 200 * base::Millisecond;
  EXPECT_EQ(run(req("shutdown", "container", "lab/101")),
            "error: shutdown: the task did not finish within 200ms; it may still finish on the cluster");
}

// The stand-in stays faithful: Debian's Python client of the same API reads
// it and starts a guest with the same token and CA.
TEST(ProxmoxFake, ThePeerClientReadsAndStartsGuests) {
  if (::access("/usr/lib/python3/dist-packages/proxmoxer/__init__.py", R_OK) != 0) {
    GTEST_SKIP() << "python3-proxmoxer is not installed (scripts/setup installs it)";
  }
  Live l({.guests = 20});
  std::string url = l.cluster->URL();
  // The client gets the address without its scheme, so everything up to and including "//" is cut
  // from the URL, followed by the paths of the secret and the CA file.
  auto child = base::Child::Start({"/usr/bin/python3", std::string(VANTREL_TESTDATA) + "/peer_client.py",
                                   url.substr(url.find("//") + 2), l.dir.path + "/secret", l.dir.path + "/ca.pem"});
  ASSERT_TRUE(child);
  auto done = (*child)->WaitFor("done", std::chrono::seconds(60));
  EXPECT_TRUE(done.has_value()) << (*child)->Log();
  // The log is the other client's own output, so finding the count of 20 set above shows that it
  // could decode the fake's answers.
  EXPECT_NE((*child)->Log().find("guests 20"), std::string::npos) << (*child)->Log();
  EXPECT_NE((*child)->Log().find("rrd rows 70"), std::string::npos) << (*child)->Log();
}

TEST(ProxmoxPrintable, ControlsAndInvalidBytes) {
  // The literals are split because a hex escape takes in every hex digit that follows, so "\x7fc"
  // would be read as a single escape.
  EXPECT_EQ(printable("a\tb\x7f" "c\xc2\x85" "d"), "a b c d");
  EXPECT_EQ(printable("x\xff"), "x\xef\xbf\xbd");
  // The last character takes two bytes and would end at byte 201. It is dropped whole instead of
  // being split at 200.
  EXPECT_EQ(printable(std::string(199, 'a') + "é"), std::string(199, 'a') + "…");
}

}  // namespace
}  // namespace vantrel::proxmox
