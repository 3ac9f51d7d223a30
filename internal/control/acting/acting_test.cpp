// The action state over a real module host with a module kind of this test
// (ok, empty, slow, failing and throwing actions), real snapshots and a real
// action log in a temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/control/acting/rig_test.h"

namespace vantrel::acting {
namespace {

using namespace std::chrono_literals;
using testing::fakeSide;
using testing::entity;
using testing::key;

using testing::rig;

// Stray separators produce empty fields, which are skipped, while a field without a name, a value
// or '=' fails the whole text, even after a good pair.
TEST(Params, NameValuePairs) {
  struct Case {
    std::string text;
    module::Params want;
    bool ok;
  } cases[] = {
      {"replicas=3,for=1h", {{"replicas", "3"}, {"for", "1h"}}, true},
      {"replicas=3 for=1h", {{"replicas", "3"}, {"for", "1h"}}, true},
      {" replicas=3 ,  for=1h ,", {{"replicas", "3"}, {"for", "1h"}}, true},
      {"replicas=1,replicas=3", {{"replicas", "3"}}, true},
      {"a=b=c", {{"a", "b=c"}}, true},
      {"", {}, true},
      {"=", {}, false},
      {"replicas=", {}, false},
      {"=3", {}, false},
      {"replicas", {}, false},
      {"replicas=3,oops", {}, false},
  };
  for (const Case& c : cases) {
    auto got = actionParams(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    // want is compared only for rows that parse; the others must all give the same error text.
    if (got) {
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      EXPECT_EQ(got.error().Text(), "parameters read as name=value, such as replicas=3");
    }
    // An Error tests true when it holds an error, so the negation reads as accepted. The same goes
    // for the checkActionID lines below, where the empty ID is refused.
    EXPECT_EQ(!checkActionParams(c.text), c.ok) << c.text;
  }
  EXPECT_FALSE(checkActionID("restart"));
  EXPECT_EQ(checkActionID("Restart").Text(), "not an action ID, such as restart");
  EXPECT_TRUE(checkActionID(""));
}

// Two rigs are used: one without a log to reach the later checks, and one with a log to run an
// action. Each case breaks several conditions at once where it can, so the text shows which check
// comes first.
TEST(Gate, RefusesInOrder) {
  rig r;
  // Log off.
  rig off({"restart"}, false);
  // The log is missing in all three calls, yet only the valid ref reports it: the other two fail
  // earlier.
  EXPECT_EQ(off.acts->actionTarget(off.api.Ref).error().Text(), "actions need the action log, which is off");
  EXPECT_EQ(off.acts->actionTarget(model::EntityRef("kube/pod/gone")).error().Text(), "the focus is not in the world");
  EXPECT_EQ(off.acts->actionTarget(model::EntityRef()).error().Text(), "focus an entity to see its actions");
  // A model proposal waits.
  off.acts->proposal = std::make_shared<proposal>();
  // The ref is empty as well, so this shows that the waiting proposal is checked first.
  EXPECT_EQ(off.acts->actionTarget(model::EntityRef()).error().Text(), "the model's proposal awaits Y or N");
  off.acts->proposal = nullptr;

  // An action runs: every proposal and the list are refused until it is in.
  ASSERT_TRUE(r.propose("slow"));
  r.arm();
  EXPECT_TRUE(r.acts->actionKey(key('y')));
  ASSERT_TRUE(r.acts->running());
  // Set by hand beside the running action to show that the run outranks both the proposal and the
  // empty ref.
  r.acts->proposal = std::make_shared<proposal>();
  EXPECT_EQ(r.acts->actionTarget(model::EntityRef()).error().Text(), "slow on api is still running");
  r.acts->proposal = nullptr;
  r.acts->offerActions();
  EXPECT_EQ(r.s.noted, "slow on api is still running");
  // The list, the owner's command and control all pass through the same gate, so they give the
  // same text.
  r.acts->runActionCommand({{"action", "restart"}});
  EXPECT_EQ(r.s.noted, "slow on api is still running");
  EXPECT_EQ(r.acts->controlPropose({{"action", "restart"}}).error().Text(), "slow on api is still running");
  EXPECT_EQ(r.acts->line, "Running slow on api…");
  // The slow action waits for its context, so there is no result to take yet.
  EXPECT_FALSE(r.acts->pollAction());
  // With no time to wait, stop cancels the action at once and joins its task.
  r.acts->stop(0s);
  EXPECT_FALSE(r.acts->running());
  EXPECT_TRUE(r.acts->actionTarget(r.api.Ref));
  // The entry is already there because the task logs before the join returns. It carries the
  // closing text and not the context's own error.
  EXPECT_NE(r.lines().find("\"outcome\":\"failed\",\"message\":\"the app closed before the action ended\"}"),
            std::string::npos)
      << r.lines();
}

// Follows the owner's whole path: list, confirm step, a failed check, a typed value, the run and
// its log entry.
TEST(Offer, ListThenEnterThenY) {
  rig r;
  r.acts->offerActions();
  ASSERT_EQ(r.acts->panel.mode, actions::Mode::List);
  EXPECT_EQ(r.acts->panel.title, "Actions on api");
  EXPECT_EQ(r.acts->panel.offers.size(), 6u);
  // Other keys pass on; Down and Enter propose scale with its defaults.
  EXPECT_FALSE(r.acts->actionKey(key('x')));
  EXPECT_TRUE(r.acts->actionKey(key(input::KeyDown)));
  EXPECT_TRUE(r.acts->actionKey(key(input::KeyEnter)));
  ASSERT_EQ(r.acts->panel.mode, actions::Mode::Confirm);
  EXPECT_EQ(r.acts->panel.by, "owner");
  EXPECT_EQ(r.acts->panel.byLine, "");
  ASSERT_EQ(r.acts->panel.vals.size(), 2u);
  // The first value, replicas, has no default and starts unset; the second, for, starts with its
  // default of 1h.
  EXPECT_FALSE(r.acts->panel.vals[0].Set);
  EXPECT_EQ(r.acts->panel.vals[1].Text, "1h");
  r.arm();
  // Y fails the check on the missing replicas and stays open.
  EXPECT_TRUE(r.acts->actionKey(key('y')));
  // A missing value does not stop the proposal from opening; it is found when Y is pressed.
  EXPECT_EQ(r.acts->panel.problem, "scale: replicas: missing");
  EXPECT_FALSE(r.acts->running());
  // The digit goes into the missing replicas value, so the next Y passes the check.
  EXPECT_TRUE(r.acts->actionKey(key('3')));
  EXPECT_TRUE(r.acts->actionKey(key('Y', input::ModShift)));
  ASSERT_TRUE(r.acts->running());
  r.taken();
  // Parameters are listed by name, so for comes before replicas in the strip and in the log.
  EXPECT_EQ(r.acts->line, "scale for=1h replicas=3 on api: scale done on shop/api for=1h replicas=3");
  EXPECT_EQ(r.acts->level, model::StatusLevel::OK);
  EXPECT_NE(r.lines().find("\"params\":{\"for\":\"1h\",\"replicas\":\"3\"},\"proposer\":\"owner\",\"outcome\":\"ok\""),
            std::string::npos)
      << r.lines();

  // Nothing offered on another instance's entity.
  r.s.focused = r.db.Ref;
  r.acts->offerActions();
  EXPECT_EQ(r.s.noted, "no actions are allowed on db; its module's actions: in config allows them");
}

// Separates two questions: whether a key is used up, and whether it decides. An early or held y is
// used but decides nothing.
TEST(Keys, TakenOnlyWhenTheyMayDecide) {
  rig r;
  EXPECT_FALSE(r.acts->actionKey(key('y')));  // closed
  ASSERT_TRUE(r.propose("restart"));
  EXPECT_EQ(r.acts->panel.cursor, -1);
  // Before the panel is drawn and armed, y is taken and does nothing.
  EXPECT_TRUE(r.acts->actionKey(key('y')));
  r.acts->panel.Drawn();
  // 499 ms after drawing, y is still ignored. The 1 ms added below completes 500 ms, so from there
  // on the modifier, the repeat or the event kind is what stops the key, not the delay.
  r.s.now += 499ms;
  EXPECT_TRUE(r.acts->actionKey(key('y')));
  EXPECT_TRUE(r.acts->panel.Open());
  r.s.now += 1ms;
  // A modifier other than Shift leaves the key to others; a held y decides nothing.
  for (input::Mod m : {input::ModCtrl, input::ModAlt, input::ModSuper})
    EXPECT_FALSE(r.acts->actionKey(key('y', m))) << int(m);
  // The third argument marks the key as held.
  EXPECT_TRUE(r.acts->actionKey(key('y', 0, true)));
  // The same letter as a text event is left alone, since only key presses are handled.
  input::Event text = key('y');
  text.Kind = input::Kind::TextInput;
  EXPECT_FALSE(r.acts->actionKey(text));
  EXPECT_TRUE(r.acts->panel.Open());
  // The module counts its runs, so zero shows that none of these keys started the action.
  EXPECT_EQ(r.kind->ran.load(), 0);
  // Every other key is used by the confirm step.
  EXPECT_TRUE(r.acts->actionKey(key('q')));
  EXPECT_TRUE(r.acts->actionKey(key('n', input::ModShift)));
  EXPECT_FALSE(r.acts->panel.Open());
  EXPECT_EQ(r.s.noted, "declined: restart on api");
  EXPECT_EQ(r.kind->ran.load(), 0);
  EXPECT_NE(r.lines().find("\"proposer\":\"owner\",\"outcome\":\"declined\"}\n"), std::string::npos) << r.lines();
}

// The refusals come from different steps: the offer lookup, the parameter text, and the panel's
// own check of the names.
TEST(Proposals, RefusedWithTheirTexts) {
  rig r;
  EXPECT_EQ(r.propose("drain").error().Text(), "drain is not allowed on api");
  EXPECT_EQ(r.propose("scale", "replicas").error().Text(), "parameters read as name=value, such as replicas=3");
  // alpha is reported although zeta was typed first: the parameters are checked in name order.
  EXPECT_EQ(r.propose("scale", "zeta=1,alpha=2").error().Text(), "scale: alpha: no such parameter");
  EXPECT_FALSE(r.acts->panel.Open());
  // A ref that names nothing is refused, even though the focus would have been a valid entity.
  EXPECT_EQ(r.acts->proposeAs({{"action", "restart"}, {"ref", "kube/pod/none"}}, "owner").error().Text(),
            "the focus is not in the world");

  // Control: refused while the panel is open; the person's own replaces it.
  auto said = r.acts->controlPropose({{"action", "restart"}, {"ref", r.api.Ref.String()}});
  ASSERT_TRUE(said) << said.error().Text();
  EXPECT_EQ(*said, "proposed restart on api; it runs only if the owner presses Y in the confirm panel");
  EXPECT_EQ(r.acts->panel.byLine, "Proposed by control");
  // The panel is open with control's own earlier proposal, and that alone is enough to refuse the
  // next one.
  EXPECT_EQ(r.acts->controlPropose({{"action", "restart"}}).error().Text(),
            "the owner is using the action panel; try again later");
  // The owner's command does not check for an open panel, so it replaces control's proposal.
  r.acts->runActionCommand({{"action", "scale"}, {"params", "replicas=3"}});
  EXPECT_EQ(r.acts->panel.by, "owner");
  EXPECT_EQ(r.acts->panel.offer.Action.ID, "scale");
  EXPECT_EQ(r.acts->panel.vals[0].Text, "3");
  EXPECT_EQ(r.lines(), "");  // proposals write nothing

  std::vector<std::string> ids = {"x"};
  r.acts->actionIDs(ids);
  // The entry already in the list stays first and the seven configured IDs follow. They span all
  // instances, which is why api alone is offered six.
  EXPECT_EQ(ids, (std::vector<std::string>{"x", "restart", "scale", "quiet", "slow", "fail", "boom", "vacuum"}));
  EXPECT_EQ(r.acts->allowedIDs(r.api).size(), 6u);
  EXPECT_TRUE(r.acts->allowedIDs(r.db).empty());
}

// Covers the ways a run can end: an empty message shown as "done", a returned error, a thrown
// exception reported as a panic, and the time limit.
TEST(Runs, OutcomesInTheStrip) {
  struct Case {
    std::string action;
    std::string line;
    model::StatusLevel level;
    std::string logged;
  } cases[] = {
      {"quiet", "quiet on api: done", model::StatusLevel::OK, "\"outcome\":\"ok\"}"},
      {"fail", "fail on api failed: the cluster said no", model::StatusLevel::Crit,
       "\"outcome\":\"failed\",\"message\":\"the cluster said no\"}"},
      {"boom", "boom on api failed: panic: bad state", model::StatusLevel::Crit,
       "\"outcome\":\"failed\",\"message\":\"panic: bad state\"}"},
      {"slow", "slow on api failed: context deadline exceeded", model::StatusLevel::Crit,
       "\"outcome\":\"failed\",\"message\":\"context deadline exceeded\"}"},
  };
  for (const Case& c : cases) {
    // A fresh rig for each row starts with an empty log, so the count below must be exactly one.
    rig r;
    r.acts->limit = 50ms;  // the slow action waits for its context
    ASSERT_TRUE(r.propose(c.action));
    r.arm();
    EXPECT_TRUE(r.acts->actionKey(key('y')));
    // This text is set when the run starts and stays until the result is taken in.
    EXPECT_EQ(r.acts->line, "Running " + c.action + " on api…");
    EXPECT_EQ(r.acts->level, model::StatusLevel::Unknown);
    r.taken();
    EXPECT_FALSE(r.acts->running());
    EXPECT_EQ(r.acts->line, c.line);
    EXPECT_EQ(r.acts->level, c.level);
    std::string lines = r.lines();
    EXPECT_EQ(actionlog::lineCount(lines), 1) << lines;
    EXPECT_NE(lines.find(c.logged), std::string::npos) << lines;
  }
}

TEST(Runs, AGoneEntityIsNamedByItsNativePart) {
  rig r;
  ASSERT_TRUE(r.propose("restart"));
  r.arm();
  // Dropped after the proposal opened but before Y, so the run starts with a snapshot that lacks
  // the entity. The name is then built from the ref, as "shop/api".
  r.drop(r.api);
  EXPECT_TRUE(r.acts->actionKey(key('y')));
  r.taken();
  EXPECT_EQ(r.acts->line, "restart on shop/api failed: the entity is not in the world: kube/k8s%2Fdeployment/shop%2Fapi");
  // The host refuses before the module is reached, and the failure still arrives as an ordinary
  // result.
  EXPECT_EQ(r.kind->ran.load(), 0);
}

// Covers the log failing in three places: after a run, on a decline and when the log is read.
TEST(Runs, AnUnwritableLogIsSaid) {
  rig r;
  std::filesystem::create_directories(r.log->Path);  // a folder where the file goes
  ASSERT_TRUE(r.propose("restart"));
  r.arm();
  EXPECT_TRUE(r.acts->actionKey(key('y')));
  r.taken();
  EXPECT_TRUE(r.acts->line.starts_with("restart on api: restart done on shop/api · not logged: ")) << r.acts->line;
  // The action did run: a log failure is only added to its text.
  EXPECT_EQ(r.kind->ran.load(), 1);

  ASSERT_TRUE(r.propose("restart"));
  // Declining needs no arming, unlike Y.
  EXPECT_TRUE(r.acts->actionKey(key(input::KeyEsc)));
  EXPECT_TRUE(r.s.noted.starts_with("action log: ")) << r.s.noted;
  r.acts->showActions();
  EXPECT_TRUE(r.s.noted.starts_with("action log: ")) << r.s.noted;
}

// Both endings reach the model through its reply queue: a decline arrives as text, a failed run as
// an error.
TEST(Runs, AModelProposalIsAnswered) {
  rig r;
  auto p = std::make_shared<proposal>();
  ASSERT_TRUE(r.propose("scale", "replicas=3", "model"));
  // Set after the proposal has opened, because the gate refuses while one is waiting.
  r.acts->proposal = p;
  EXPECT_EQ(r.acts->panel.byLine, "Proposed by the model");
  EXPECT_TRUE(r.acts->actionKey(key('n')));
  // Answering clears the member, which lets the second proposal below pass the gate.
  EXPECT_EQ(r.acts->proposal, nullptr);
  auto got = p->reply.TryRecv();
  ASSERT_TRUE(got);
  // The default for=1h is in the text although only replicas was given: the declined request comes
  // from the panel.
  EXPECT_EQ(got->text, "declined: the owner declined scale for=1h replicas=3 on api");

  auto q = std::make_shared<proposal>();
  ASSERT_TRUE(r.propose("fail", "", "model"));
  r.acts->proposal = q;
  r.arm();
  EXPECT_TRUE(r.acts->actionKey(key('y')));
  r.taken();
  got = q->reply.TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->err.Text(), "fail on api failed: the cluster said no");
}

TEST(View, ShowsTheNewestOrSaysWhy) {
  rig off({}, false);
  off.acts->showActions();
  EXPECT_EQ(off.s.noted, "the action log is off");
  rig r;
  r.acts->showActions();
  EXPECT_EQ(r.s.heading, "Actions, newest first: " + r.log->Path);
  // A log without entries is not an error and gets its own sentence.
  EXPECT_EQ(r.s.narrated, "No action has been proposed yet.");
  ASSERT_TRUE(r.propose("restart"));
  EXPECT_TRUE(r.acts->actionKey(key('n')));
  r.acts->showActions();
  // The view prints the full ref and calls the owner "you", while the strip and the notes use the
  // entity's name.
  EXPECT_TRUE(r.s.narrated.ends_with(" · restart on kube/k8s%2Fdeployment/shop%2Fapi by you: declined")) << r.s.narrated;
}

TEST(Route, TypedActions) {
  rig r;
  // Serves as clearMatch and knows three exact phrases, so a row is found only if routeAction cuts
  // out the entity words correctly.
  auto match = [&](std::string_view words) -> std::optional<std::pair<std::string, std::string>> {
    if (words == "api" || words == "api deployment") return std::make_pair(r.api.Ref.String(), std::string("api"));
    if (words == "db") return std::make_pair(r.db.Ref.String(), std::string("db"));
    return std::nullopt;
  };
  struct Case {
    std::string text;
    bool found;
    std::string params;
  } cases[] = {
      {"restart api", true, ""},
      {"RESTART api deployment", true, ""},
      {"scale api replicas=3 for=2h", true, "replicas=3,for=2h"},
      {"scale replicas=3", false, ""},  // the second word stays an entity word
      {"restart", false, ""},
      {"drain api", false, ""},
      {"restart db", false, ""},  // db's instance allows nothing here
      {"restart nothing", false, ""},
  };
  for (const Case& c : cases) {
    auto got = r.acts->routeAction(c.text, match);
    ASSERT_EQ(got.has_value(), c.found) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->id, "action.run");
    // Each row that is found names api, so one comparison serves them all.
    EXPECT_EQ(*got->args.Get("ref"), r.api.Ref.str());
    const std::string* p = got->args.Get("params");
    // Without parameters the argument is left out altogether, which is read here as an empty text.
    EXPECT_EQ(p ? *p : "", c.params) << c.text;
  }
  // The label uses the offer's title, "Do scale", and not the typed ID.
  EXPECT_EQ(r.acts->routeAction("scale api replicas=3", match)->label, "Do scale api… to confirm");
  // Without a world there is no route, even for a line that worked above.
  r.s.snap = nullptr;
  EXPECT_FALSE(r.acts->routeAction("restart api", match));
}

}  // namespace
}  // namespace vantrel::acting
