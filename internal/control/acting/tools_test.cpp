// The assistant's action tools through the real toolbox and a real
// conversation with the scripted provider: what list_actions says, the
// checks of a proposal, and how the person's answer, the action's result,
// the lapse and the request's end reach the model.
#include <gtest/gtest.h>

#include <optional>

#include "internal/control/acting/rig_test.h"
#include "modules/kubernetes/module.h"

namespace vantrel::acting {
namespace {

using testing::key;
using testing::proposes;
using testing::rig;
using testing::talk;
using namespace std::chrono_literals;

const std::string kAPI = "kube/k8s%2Fdeployment/shop%2Fapi";

// Builds the call's JSON on the api deployment. rest is either empty or begins with a comma:
// ,"action":"restart" gives an object with ref and action.
std::string onAPI(const std::string& rest) { return R"({"ref":")" + kAPI + "\"" + rest + "}"; }

TEST(Tools, OfferedOnlyWithTheLogOnAndAnActionAllowed) {
  rig r;
  auto tools = r.acts->actionTools(testing::lookupOf(r.s, *r.acts));
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].Name, "list_actions");
  EXPECT_EQ(tools[0].Description,
            "List the actions allowed on an entity: each one's ID, what it changes and its parameters");
  EXPECT_EQ(tools[1].Name, "propose_action");
  EXPECT_EQ(tools[1].Description,
            "Propose one action on an entity. The owner confirms or declines it in a panel; the result says which, "
            "and how it went");
  for (const nl::Tool& t : tools) EXPECT_FALSE(t.Frame) << t.Name;
  // The model is offered the configured IDs and examples of parameters.
  std::string schema = nl::Schema(tools[1].Params);
  // The list holds the IDs configured on any instance, so vacuum is in it although api doesn't
  // offer it; proposeOn makes the check per entity.
  EXPECT_NE(schema.find(R"("enum":["restart","scale","quiet","slow","fail","boom","vacuum"])"), std::string::npos)
      << schema;
  EXPECT_NE(schema.find(R"("examples":["replicas=3","for=1h"])"), std::string::npos) << schema;
  EXPECT_NE(schema.find(R"("required":["ref","action"])"), std::string::npos) << schema;

  // The second argument turns the log off, which alone is enough to leave no tools.
  rig off({"restart"}, false);
  EXPECT_TRUE(off.acts->actionTools(testing::lookupOf(off.s, *off.acts)).empty());
  // The lookup is built again after the instances are cleared, because the tools go by the IDs it
  // holds.
  r.s.insts.clear();  // no configured instance allows anything
  EXPECT_TRUE(r.acts->actionTools(testing::lookupOf(r.s, *r.acts)).empty());
}

TEST(Tools, ParamDoc) {
  // Takes the replicas parameter from the real module, so the expected range also checks the
  // bounds that module declares.
  kubernetes::Module kube(nullptr);
  std::optional<module::Param> replicas;
  for (const module::Action& a : kube.Actions())
    if (a.ID == "scale") replicas = a.Params.at(0);
  ASSERT_TRUE(replicas);
  struct Case {
    module::Param p;
    std::string want;
  } cases[] = {
      {*replicas, "replicas, a whole number from 0 to 20"},
      {module::DurationParam("for", "For", base::Minute, 24 * base::Hour).WithDefault("1h"),
       "for, a duration from 1m to 1d, \"1h\" if not given"},
      {module::DurationParam("wait", "Wait", 90 * base::Second, 36 * base::Hour + 5 * base::Minute),
       "wait, a duration from 1m30s to 1d12h"},
      {module::Param{"mode", "Mode", module::ParamChoice, 0, 0, {"soft", "hard"}, "say \"hi\""},
       "mode, one of soft, hard, \"say \\\"hi\\\"\" if not given"},
  };
  for (const Case& c : cases) EXPECT_EQ(paramDoc(c.p), c.want);
}

TEST(Tools, ListActionsThroughTheToolbox) {
  rig r;
  auto l = testing::lookupOf(r.s, *r.acts);
  auto box = nl::NewToolbox(r.acts->actionTools(l));
  ASSERT_TRUE(box);
  // The unknown ref is stopped by the toolbox's parameter check, which puts the ref in front of
  // the message. The entity without actions gets through to listActions and is no error.
  struct Case {
    std::string args;
    std::string text;
    bool isError;
  } cases[] = {
      {R"({"ref":"kube/pod/none"})", R"(ref "kube/pod/none": not in the world)", true},
      {R"({"ref":"pg/k8s%2Fdeployment/shop%2Fdb"})", "no actions are allowed on db", false},
      {onAPI(""),
       "restart: restart it; no parameters\n"
       "scale: scale it; replicas, a whole number from 0 to 20; for, a duration from 1m to 1d, \"1h\" if not given\n"
       "quiet: quiet it; no parameters\nslow: slow it; no parameters\nfail: fail it; no parameters\n"
       "boom: boom it; no parameters\n",
       false},
  };
  for (const Case& c : cases) {
    nl::ToolResult got = box->Call(base::Background(), {"1", "list_actions", c.args});
    EXPECT_EQ(got.Text, c.text) << c.args;
    EXPECT_EQ(got.IsError, c.isError) << c.args;
  }

  // A long listing is cut as every tool result is.
  auto wordy = std::make_shared<lookup::Lookup>(*l);
  // Changes a copy, so the lookup used above keeps its own offers. Lines a0 to a9 take 80 bytes
  // and a10 to a99 take 81, 8090 in all, which must exceed kMaxResult for the cut to show.
  wordy->offered = [](const model::Entity&) {
    std::vector<modhost::Offer> out;
    for (int i = 0; i < 100; i++)
      out.push_back({model::ModuleID("kube"), {"a" + std::to_string(i), "A", std::string(60, 'x'), {}, {}}});
    return out;
  };
  auto cut = nl::NewToolbox(r.acts->actionTools(wordy));
  ASSERT_TRUE(cut);
  nl::ToolResult got = cut->Call(base::Background(), {"1", "list_actions", onAPI("")});
  EXPECT_LE(got.Text.size(), nl::kMaxResult);
  EXPECT_TRUE(got.Text.starts_with("a0: " + std::string(60, 'x') + "; no parameters\n")) << got.Text;
  EXPECT_TRUE(got.Text.ends_with(nl::kCutShort)) << got.Text;
}

TEST(Propose, RefusalsEndTheCallAndChangeNothing) {
  // The first three cases fail in the checks on the tool's parameters and get to no panel. The
  // later ones pass those checks and are refused on the main thread, where the offers, the panel
  // and a running action are known.
  struct Case {
    std::string name;
    std::function<void(rig&)> before;
    std::string args;
    std::string want;
  } cases[] = {
      {"not in the world", nullptr, R"({"ref":"kube/pod/none","action":"restart"})",
       R"(ref "kube/pod/none": not in the world)"},
      {"no such ID", nullptr, onAPI(R"(,"action":"x")"), R"(no action "x")"},
      {"not name=value", nullptr, onAPI(R"(,"action":"scale","params":"replicas")"),
       R"(params "replicas": parameters read as name=value, such as replicas=3)"},
      {"not offered here", nullptr, onAPI(R"(,"action":"vacuum")"),
       "vacuum is not allowed on api; list_actions gives those that are"},
      {"no such parameter", nullptr, onAPI(R"(,"action":"scale","params":"zeta=1")"), "scale: zeta: no such parameter"},
      {"the list is open", [](rig& r) { r.acts->offerActions(); }, onAPI(R"(,"action":"restart")"),
       "the owner is using the action panel; try again later"},
      {"an action runs",
       [](rig& r) {
         // Leaves slow running when the model asks: proposed by hand, armed and confirmed with a
         // key. A failed ASSERT here returns from the lambda only.
         ASSERT_TRUE(r.propose("slow"));
         r.arm();
         ASSERT_TRUE(r.acts->actionKey(key('y')));
       },
       onAPI(R"(,"action":"restart")"), "slow on api is still running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    if (c.before) c.before(r);
    // Read after the case's preparation, which may have opened the list or started an action, so
    // the later comparison shows what the refusal itself changed.
    actions::Mode mode = r.acts->panel.mode;
    talk t(r.s, *r.acts, {proposes(c.args), nltest::Says("understood")});
    t.ask();
    ASSERT_TRUE(t.ended());
    nl::ToolResult got = t.result(1);
    EXPECT_EQ(got.Text, c.want);
    EXPECT_TRUE(got.IsError);
    EXPECT_EQ(t.run->Text(), "understood");
    EXPECT_EQ(r.acts->panel.mode, mode);
    EXPECT_EQ(r.acts->proposal, nullptr);
    // Holds in the last case too: a line is written when an action ends or is declined, and slow
    // has done neither.
    EXPECT_EQ(r.lines(), "");
    // In the last case slow is still running, so acting is stopped before the rig goes out of
    // scope.
    r.acts->stop(0s);
  }
}

TEST(Propose, TheOwnersAnswerOrTheRunsResultIsTheToolsResult) {
  // A decline is a plain result, while an action that failed is an error. The scale case gives
  // only replicas, yet for=1h shows up in the result: the default is filled in before the action
  // runs.
  struct Case {
    std::string args;
    input::Key key;
    std::string text;
    bool isError;
    std::string logged;
  } cases[] = {
      {onAPI(R"(,"action":"restart")"), 'n', "declined: the owner declined restart on api", false,
       R"("proposer":"model","outcome":"declined"})"},
      {onAPI(R"(,"action":"scale","params":"replicas=3")"), 'y',
       "ok: scale for=1h replicas=3 on api: scale done on shop/api for=1h replicas=3", false,
       R"("proposer":"model","outcome":"ok")"},
      {onAPI(R"(,"action":"fail")"), 'Y', "fail on api failed: the cluster said no", true,
       R"("proposer":"model","outcome":"failed")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    rig r;
    talk t(r.s, *r.acts, {proposes(c.args), nltest::Says("done")});
    t.ask();
    // Waits for the confirm step, since the proposal reaches the panel from the request's task and
    // a key pressed earlier would find nothing to answer.
    ASSERT_TRUE(t.confirming());
    EXPECT_EQ(r.acts->panel.byLine, "Proposed by the model");
    EXPECT_NE(r.acts->proposal, nullptr);
    // While it waits the request stays open.
    EXPECT_FALSE(t.run->Done());
    // The key goes to the panel; the result then travels over the proposal's reply channel to the
    // waiting tool call, which lets the request finish.
    EXPECT_TRUE(t.press(c.key));
    ASSERT_TRUE(t.ended());
    nl::ToolResult got = t.result(1);
    EXPECT_EQ(got.Text, c.text);
    EXPECT_EQ(got.IsError, c.isError);
    EXPECT_EQ(t.run->Text(), "done");
    EXPECT_EQ(r.acts->proposal, nullptr);
    std::string lines = r.lines();
    // lineCount gives 1 for empty text as well, so it is the search below that shows a line was
    // written; the count rules out a second one.
    EXPECT_EQ(actionlog::lineCount(lines), 1) << lines;
    EXPECT_NE(lines.find(c.logged), std::string::npos) << lines;
  }
}

TEST(Propose, OnePerQuestionEvenAfterItWasAnswered) {
  rig r;
  const std::string restart = onAPI(R"(,"action":"restart")");
  // One script serves both questions in turn: the first three replies belong to the first question
  // and the last two to the second.
  talk t(r.s, *r.acts,
         {proposes(restart), proposes(restart), nltest::Says("first"), proposes(restart), nltest::Says("second")});
  t.ask();
  ASSERT_TRUE(t.confirming());
  EXPECT_TRUE(t.press('n'));
  ASSERT_TRUE(t.ended());
  // result(n) reads what followed the nth scripted reply. The second question's proposal is the
  // fourth reply, so its result is at 4 further down.
  EXPECT_EQ(t.result(1).Text, "declined: the owner declined restart on api");
  nl::ToolResult again = t.result(2);
  EXPECT_EQ(again.Text, "one action per question: this answer has proposed one already");
  EXPECT_TRUE(again.IsError);
  // The refused second proposal must not have opened the panel again.
  EXPECT_FALSE(r.acts->panel.Open());

  // The next question may propose again.
  t.ask();
  ASSERT_TRUE(t.confirming());
  // Escape at the confirm step counts as a decline and gives the same text as n.
  EXPECT_TRUE(t.press(input::KeyEsc));
  ASSERT_TRUE(t.ended());
  EXPECT_EQ(t.result(4).Text, "declined: the owner declined restart on api");
  EXPECT_EQ(t.run->Text(), "second");
  // One line for each declined proposal; the refused one in between left none.
  EXPECT_EQ(actionlog::lineCount(r.lines()), 2);
}

TEST(Propose, LapsesAfterTwoMinutesOnTheClock) {
  rig r;
  talk t(r.s, *r.acts, {proposes(onAPI(R"(,"action":"restart")")), nltest::Says("noted")});
  t.ask();
  ASSERT_TRUE(t.confirming());
  // Stops one nanosecond short of the limit to pin the boundary: the proposal waits here and
  // lapses once the clock reaches the deadline exactly.
  r.s.now += kLimit - std::chrono::nanoseconds(1);
  EXPECT_FALSE(r.acts->lapseProposal());
  EXPECT_TRUE(r.acts->panel.Open());
  r.s.now += std::chrono::nanoseconds(1);
  EXPECT_TRUE(r.acts->lapseProposal());
  EXPECT_FALSE(r.acts->panel.Open());
  EXPECT_EQ(r.acts->proposal, nullptr);
  EXPECT_EQ(r.s.noted, "declined: restart on api");
  // The lapse itself sends the answer, so the conversation ends without a key being pressed.
  ASSERT_TRUE(t.ended());
  nl::ToolResult got = t.result(1);
  EXPECT_EQ(got.Text, "declined: not answered within 2m");
  EXPECT_FALSE(got.IsError);
  EXPECT_NE(r.lines().find(R"("proposer":"model","outcome":"declined"})"), std::string::npos) << r.lines();
  // A lapse is logged as declined, and the action must not have run.
  EXPECT_EQ(r.kind->ran.load(), 0);
}

TEST(Propose, ARequestCancelledWhileItWaitsDeclinesThePanel) {
  rig r;
  talk t(r.s, *r.acts, {proposes(onAPI(R"(,"action":"restart")")), nltest::Says("never sent")});
  t.ask();
  ASSERT_TRUE(t.confirming());
  // Keeps the proposal alive past the lapse, which clears the member, so that its reply channel
  // can be read afterwards.
  proposalPtr p = r.acts->proposal;
  ASSERT_NE(p, nullptr);
  t.run->Cancel();
  ASSERT_TRUE(t.ended());
  EXPECT_EQ(t.run->Err().Text(), "context canceled");
  // One call to the model, for the proposal itself; the cancelled request doesn't go back to it
  // with a result.
  EXPECT_EQ(t.model->Count(), 1);
  // The tick after the request ended declines the panel.
  r.acts->lapseProposal();
  EXPECT_FALSE(r.acts->panel.Open());
  EXPECT_EQ(r.acts->proposal, nullptr);
  EXPECT_EQ(r.s.noted, "declined: restart on api");
  // The answer is still in the channel because the tool call stopped waiting when its context was
  // cancelled.
  auto reply = p->reply.TryRecv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "declined: the request ended");
  EXPECT_EQ(actionlog::lineCount(r.lines()), 1);
  EXPECT_FALSE(r.acts->lapseProposal());

  // A proposal whose panel is gone is forgotten unlogged.
  r.acts->proposal = std::make_shared<proposal>();
  EXPECT_TRUE(r.acts->lapseProposal());
  EXPECT_EQ(r.acts->proposal, nullptr);
  EXPECT_EQ(actionlog::lineCount(r.lines()), 1);
}

}  // namespace
}  // namespace vantrel::acting
