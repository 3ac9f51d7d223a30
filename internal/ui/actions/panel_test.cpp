/*
 * Drives the panel model with key events and hand-made time points, so nothing here sleeps or
 * draws. Most tests go through rig, which proposes an action, reports a whole drawing and moves
 * its clock past the arming delay, so that a Y press decides at once. The tests that check the
 * list, a refused proposal or the arming itself build a bare Panel and pass their own times.
 * Results are read from three places: the returned Result, the model's public fields, and the
 * views rebuilt from them.
 */
#include "internal/ui/actions/panel.h"

#include <gtest/gtest.h>

namespace vantrel::actions {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

input::Event key(input::Key k) {
  input::Event ev;
  ev.Kind = input::Kind::KeyPress;
  ev.Key = k;
  return ev;
}

module::Param choice(std::string name, Strings choices) {
  module::Param p;
  p.Name = std::move(name);
  p.Title = "Mode";
  p.Type = module::ParamChoice;
  p.Choices = std::move(choices);
  return p;
}

// The id leads the panel's problem and error texts ("scale: replicas: ..."), and the module id
// comes back as the request's Instance, so the expectations below depend on both.
modhost::Offer offer(std::vector<module::Param> params, std::string id = "scale") {
  return {model::ModuleID("kube"), module::Action{id, "Scale", "sets the replicas", {"k8s/deployment"}, std::move(params)}};
}

// A panel in the confirm step of o, drawn and armed at now.
struct rig {
  Panel p;
  Panel::Clock::time_point now{};
  model::EntityRef ref = *model::NewEntityRef("kube", "k8s/deployment", "shop/api");

  // Propose returns an error that tests true on failure, hence EXPECT_FALSE. Both later steps are
  // needed for Y to work: Drawn() reports a whole drawing, and adding kArm puts now exactly on the
  // first moment at which Y counts.
  explicit rig(std::vector<module::Param> params, module::Params given = {}, std::string by = "owner") {
    EXPECT_FALSE(p.Propose(ref, "api", given, by, offer(std::move(params)), now));
    p.Drawn();
    now += Panel::kArm;
  }
  std::pair<Result, bool> press(input::Key k) { return p.Key(key(k), now); }
  void presses(std::initializer_list<input::Key> ks) {
    for (input::Key k : ks) (void)press(k);
  }
  // Refers into the panel's own vals, so it shows the value as it stands after the keys pressed so
  // far.
  const Value& val(size_t i = 0) const { return p.vals[i]; }
};

TEST(Steps, DurationsChoicesAndIntegers) {
  module::Param d = module::DurationParam("for", "For", base::Minute, base::Hour).WithDefault("10m");
  // The bounds 1m and 1h and the default 10m are merged with the presets between them; 10m is
  // listed once.
  EXPECT_EQ(steps(d), (Strings{"1m", "5m", "10m", "15m", "30m", "1h"}));
  // Two equal bounds collapse into a single step.
  EXPECT_EQ(steps(module::DurationParam("for", "For", base::Duration(), base::Duration())), Strings{"0h"});
  // The default is taken even outside the bounds; a default that isn't a
  // duration is not.
  EXPECT_EQ(steps(module::DurationParam("w", "W", 2 * base::Hour, 5 * base::Hour).WithDefault("90s")),
            (Strings{"1m30s", "2h", "4h", "5h"}));
  // 24h is neither a bound nor the default, so it can only come from the presets; the unreadable
  // "soon" adds nothing.
  EXPECT_EQ(steps(module::DurationParam("w", "W", 23 * base::Hour, 25 * base::Hour).WithDefault("soon")),
            (Strings{"23h", "24h", "25h"}));
  EXPECT_EQ(steps(choice("mode", {"fast", "safe"})), (Strings{"fast", "safe"}));
  EXPECT_TRUE(steps(module::IntParam("n", "N", 0, 9)).empty());
  // 90 minutes is not a whole number of hours, so it stays in minutes; 24 hours is not turned into
  // days.
  EXPECT_EQ(shortDuration(90 * base::Minute), "90m");
  EXPECT_EQ(shortDuration(24 * base::Hour), "24h");
}

TEST(Edit, LeftAndRightStepThroughTheSteps) {
  // No default here, so a case without a given value starts unset: Left then enters at the last
  // step and Right at the first. From there each key moves one step, so Left twice goes to 1h and
  // then 30m.
  module::Param d = module::DurationParam("for", "For", base::Minute, base::Hour);
  struct Case {
    module::Params given;
    std::initializer_list<input::Key> keys;
    const char* want;
  } cases[] = {
      {{}, {input::KeyLeft}, "1h"},
      {{}, {input::KeyRight}, "1m"},
      {{}, {input::KeyRight, input::KeyLeft}, "1m"},  // Left stays on the first
      {{}, {input::KeyLeft, input::KeyRight}, "1h"},
      {{}, {input::KeyLeft, input::KeyLeft}, "30m"},
      {{{"for", "7m"}}, {input::KeyLeft}, "1h"},  // not a step: jumps to an end
      {{{"for", "7m"}}, {input::KeyRight}, "1m"},
  };
  for (const Case& c : cases) {
    rig r({d}, c.given);
    r.presses(c.keys);
    EXPECT_EQ(r.val().Text, c.want);
    EXPECT_TRUE(r.val().Set);
  }
  rig ch({choice("mode", {"fast", "safe", "slow"})});
  // The value starts unset, so Left enters at the last choice; the view must already show it
  // without a further call.
  ch.presses({input::KeyLeft});
  EXPECT_EQ(ch.val().Text, "slow");
  EXPECT_EQ(ch.p.ConfirmView().Params[0].Value, "slow");
  ch.presses({'7', input::KeyBackspace});  // a choice takes no typing
  EXPECT_EQ(ch.val().Text, "slow");
}

TEST(Edit, IntegersTypedAndStepped) {
  // Typing is not held to the bounds: "05" followed by 3 loses its leading zero and becomes "53",
  // though the maximum is 5. Only stepping keeps to them, so Right on "5" stays put, and an
  // unreadable "lots" jumps to the minimum. Deleting the last digit makes the value unset again,
  // not zero.
  module::Param n = module::IntParam("replicas", "Replicas", -5, 5);
  struct Case {
    module::Params given;
    std::initializer_list<input::Key> keys;
    const char* want;
    bool set;
  } cases[] = {
      {{{"replicas", "0"}}, {'7'}, "7", true},
      {{{"replicas", "05"}}, {'3'}, "53", true},
      {{}, {input::KeyRight}, "-5", true},
      {{}, {input::KeyLeft}, "5", true},
      {{{"replicas", "5"}}, {input::KeyRight}, "5", true},
      {{{"replicas", "-5"}}, {input::KeyLeft}, "-5", true},
      {{{"replicas", "2"}}, {input::KeyLeft}, "1", true},
      {{{"replicas", "lots"}}, {input::KeyRight}, "-5", true},
      {{{"replicas", "4"}}, {input::KeyBackspace}, "", false},
      {{{"replicas", "42"}}, {input::KeyBackspace}, "4", true},
      {{}, {'x', input::KeyBackspace}, "", false},
  };
  for (const Case& c : cases) {
    rig r({n}, c.given);
    r.presses(c.keys);
    // The failure message names the given value; the empty check comes first because begin() of an
    // empty map must not be dereferenced.
    EXPECT_EQ(r.val().Text, c.want) << (c.given.empty() ? "unset" : c.given.begin()->second);
    EXPECT_EQ(r.val().Set, c.set) << c.want;
  }
  rig r({module::IntParam("n", "N", 0, 9)});
  // Two presses more than the limit, which must be ignored. Eighteen nines still fit a signed
  // 64-bit integer, whose largest value has nineteen digits.
  for (int i = 0; i < 20; i++) (void)r.press('9');
  EXPECT_EQ(r.val().Text, std::string(18, '9')) << "18 digits at most";
}

TEST(Confirm, YAboveMaxStaysWithTheBoundsUntilAValueChanges) {
  // Propose accepts 25 although the maximum is 20; the bounds are checked when Y is pressed. That
  // press is used, yet the panel stays open and gives no outcome.
  rig r({module::IntParam("replicas", "Replicas", 0, 20)}, {{"replicas", "25"}});
  auto [res, used] = r.press('y');
  EXPECT_TRUE(used);
  EXPECT_EQ(res.Outcome, Outcome::None);
  EXPECT_TRUE(r.p.Confirming());
  EXPECT_EQ(r.p.ConfirmView().Problem, "scale: replicas: want 0 to 20");
  r.presses({input::KeyUp, input::KeyDown});
  EXPECT_EQ(r.p.ConfirmView().Problem, "scale: replicas: want 0 to 20") << "moving changes no value";
  (void)r.press(input::KeyLeft);
  // One below 25 would be 24, still too high, so the step lands on the maximum. The changed value
  // also clears the problem line.
  EXPECT_EQ(r.val().Text, "20");
  EXPECT_EQ(r.p.ConfirmView().Problem, "");
  // Editing did not disarm the step: Y decides with no new Drawn() call and at the same clock
  // time.
  auto [done, _] = r.press('Y');
  EXPECT_EQ(done.Outcome, Outcome::Confirmed);
  EXPECT_EQ(done.Req.Params, (module::Params{{"replicas", "20"}}));
  EXPECT_EQ(done.Req.Action, "scale");
  EXPECT_EQ(done.Req.Instance, model::ModuleID("kube"));
  EXPECT_EQ(done.By, "owner");
  EXPECT_FALSE(r.p.IsOpen());
}

TEST(Confirm, TheViewAndTheProposerLine) {
  struct Case {
    const char* by;
    const char* line;
  } cases[] = {{"owner", ""}, {"model", "Proposed by the model"}, {"control", "Proposed by control"}};
  // Only the proposer differs between the cases. The owner's own actions get no line, while the
  // facts and parameter rows stay the same for all three.
  for (const Case& c : cases) {
    rig r({module::IntParam("replicas", "Replicas", 0, 20),
           module::DurationParam("for", "For", base::Minute, base::Hour).WithDefault("10m")},
          {}, c.by);
    const ui::Confirm& v = r.p.ConfirmView();
    EXPECT_EQ(v.By, c.line);
    EXPECT_EQ(v.Title, "Scale api");
    // ASSERT rather than EXPECT, since the lines after it index into the vector.
    ASSERT_EQ(v.Facts.size(), 3u);
    EXPECT_EQ(v.Facts[0].Label + "=" + v.Facts[0].Value, "On=k8s/deployment api");
    EXPECT_EQ(v.Facts[1].Label + "=" + v.Facts[1].Value, "Through=kube");
    EXPECT_EQ(v.Facts[2].Label + "=" + v.Facts[2].Value, "Changes=sets the replicas");
    ASSERT_EQ(v.Params.size(), 2u);
    // replicas has neither a given value nor a default and so is unset, whereas the duration shows
    // its default without being given.
    EXPECT_FALSE(v.Params[0].Set);
    EXPECT_EQ(v.Params[1].Value, "10m");
    EXPECT_EQ(v.Cursor, 0);
  }
}

TEST(Confirm, WithoutParametersTheCursorIsNoneAndYDecidesAfterTheCheck) {
  rig r({});
  EXPECT_EQ(r.p.ConfirmView().Cursor, -1);
  // One key of each sort (move, type, step) must leave the cursor at -1 and not touch a row that
  // does not exist.
  r.presses({input::KeyDown, input::KeyUp, '3', input::KeyLeft});
  EXPECT_EQ(r.p.ConfirmView().Cursor, -1);
  auto [res, used] = r.press('y');
  EXPECT_EQ(res.Outcome, Outcome::Confirmed);
  EXPECT_TRUE(res.Req.Params.empty());
}

TEST(Propose, AnUnknownParameterLeavesThePanelAsItWas) {
  Panel p;
  model::EntityRef ref = *model::NewEntityRef("kube", "k8s/deployment", "shop/api");
  p.Offer(ref, "api", {offer({}, "restart")});
  // Two of the three names are unknown. The error names alpha, although zeta is written first,
  // because the names are checked in name order.
  base::Error err = p.Propose(ref, "api", {{"zeta", "1"}, {"alpha", "2"}, {"replicas", "3"}}, "model",
                              offer({module::IntParam("replicas", "Replicas", 0, 20)}), {});
  EXPECT_EQ(err.Text(), "scale: alpha: no such parameter");
  EXPECT_TRUE(base::Is(err, module::ErrNoSuchParam));
  // The list opened before the refused proposal must survive in full: mode, title and row.
  EXPECT_EQ(p.mode, Mode::List);
  EXPECT_EQ(p.ListView().Title, "Actions on api");
  ASSERT_EQ(p.ListView().Rows.size(), 1u);
}

TEST(Confirm, YIsArmedOnlyWhenDrawnWholeAndAfterTheDelay) {
  Panel p;
  model::EntityRef ref = *model::NewEntityRef("kube", "k8s/deployment", "shop/api");
  Panel::Clock::time_point t0{};
  ASSERT_FALSE(p.Propose(ref, "api", {}, "owner", offer({}), t0));
  // A full second has passed, so only the missing drawing holds Y back.
  EXPECT_EQ(p.Key(key('y'), t0 + 1s).first.Outcome, Outcome::None) << "never drawn";
  p.Drawn();
  // Drawn now, but 1 ms short of the delay. The key still counts as used, so the caller does not
  // hand it on.
  auto [early, used] = p.Key(key('y'), t0 + 499ms);
  EXPECT_TRUE(used);
  EXPECT_EQ(early.Outcome, Outcome::None);
  // A cut drawing takes back the earlier whole one, so Y fails again even though the delay is long
  // over.
  p.Drawn(false);
  EXPECT_EQ(p.Key(key('y'), t0 + 1s).first.Outcome, Outcome::None) << "a parameter row was cut";
  EXPECT_TRUE(p.IsOpen());
  p.Drawn();
  // Exactly 500 ms is enough. The delay runs from the opening, not from the last drawing, which
  // came after the panel was tried at 1 s.
  EXPECT_EQ(p.Key(key('y'), t0 + 500ms).first.Outcome, Outcome::Confirmed);
}

TEST(Confirm, NEscAndWithdrawDeclineWithTheValues) {
  module::Param n = module::IntParam("replicas", "Replicas", 0, 20);
  for (input::Key k : {input::Key('n'), input::Key('N'), input::KeyEsc}) {
    rig r({n}, {{"replicas", "3"}});
    auto [res, used] = r.press(k);
    EXPECT_EQ(res.Outcome, Outcome::Declined);
    EXPECT_EQ(res.Req.Params, (module::Params{{"replicas", "3"}}));
    EXPECT_FALSE(r.p.IsOpen());
  }
  // The duration has no default and is not given, so it must be absent from the declined request
  // instead of appearing as an empty text.
  rig r({n, module::DurationParam("for", "For", base::Minute, base::Hour)}, {{"replicas", "4"}}, "model");
  Result res = r.p.Withdraw();
  EXPECT_EQ(res.Outcome, Outcome::Declined);
  EXPECT_EQ(res.By, "model");
  EXPECT_EQ(res.Req.Params, (module::Params{{"replicas", "4"}})) << "only the values set";
  EXPECT_FALSE(r.p.IsOpen());
  // The first call closed the panel, so a second one has nothing to decline.
  EXPECT_EQ(r.p.Withdraw().Outcome, Outcome::None);
}

TEST(List, KeysAndTheView) {
  Panel p;
  model::EntityRef ref = *model::NewEntityRef("kube", "k8s/deployment", "shop/api");
  modhost::Offer odd = offer({}, "restart");
  // Holds an escape character and a right-to-left override (U+202E). Only those two are dropped;
  // the printable "[31m" behind the escape stays.
  odd.Action.Title = "Restart\x1b[31m \xe2\x80\xaeit";
  p.Offer(ref, "api", {odd, offer({module::IntParam("replicas", "Replicas", 0, 20)})});
  EXPECT_EQ(p.ListView().Rows[0].Title, "Restart[31m it") << "no control or bidi characters";
  EXPECT_EQ(p.ListView().Rows[1].Changes, "sets the replicas");
  // At the top the cursor cannot move, but the key is still the panel's.
  EXPECT_EQ(p.Key(key(input::KeyUp), {}).second, true);
  EXPECT_EQ(p.ListView().Cursor, 0);
  (void)p.Key(key(input::KeyDown), {});
  (void)p.Key(key(input::KeyDown), {});
  // Two presses of Down on two rows: the second stops at the last row and does not wrap.
  EXPECT_EQ(p.ListView().Cursor, 1);
  // The list has no use for Y and returns it unused.
  EXPECT_FALSE(p.Key(key('y'), {}).second);
  // Enter opens the confirm step for the row under the cursor, the second one, with the owner as
  // proposer.
  EXPECT_TRUE(p.Key(key(input::KeyEnter), {}).second);
  ASSERT_TRUE(p.Confirming());
  EXPECT_EQ(p.by, "owner");
  EXPECT_EQ(p.offer.Action.ID, "scale");
  // A new offer replaces the open confirm step with a list, which Esc then closes; once closed,
  // the panel leaves Esc to the caller.
  p.Offer(ref, "api", {odd});
  EXPECT_TRUE(p.Key(key(input::KeyEsc), {}).second);
  EXPECT_FALSE(p.IsOpen());
  EXPECT_FALSE(p.Key(key(input::KeyEsc), {}).second);
}

}  // namespace
}  // namespace vantrel::actions
