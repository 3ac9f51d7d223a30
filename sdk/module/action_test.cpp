/*
 * Pins the checks on parameter values, request arguments, action definitions, allowed ids and
 * declared actions. Most tests compare complete error texts, so they fix the wording as well as
 * which problem is reported first. The act() helper supplies a valid action with the ID "silence",
 * which is why that name opens so many expected messages.
 */
#include "sdk/module/action.h"

#include <gtest/gtest.h>

namespace vantrel::module {
namespace {

// The fields other than the parameters are valid, so a failure in a test built on this comes from
// the parameters or from repeating the ID.
Action act(std::vector<Param> params) {
  return Action{"silence", "Silence", "mutes the alert", {"alert"}, std::move(params)};
}

// Each value goes through Action::Check instead of the file-local check(), so the "silence: n: "
// prefix and the typed error are tested along with it.
TEST(Param, ValueChecks) {
  Param n = IntParam("n", "Count", 0, 10);
  Param d = DurationParam("for", "For", 15 * base::Minute, 7 * 24 * base::Hour);
  Param c{"mode", "Mode", ParamChoice, 0, 0, {"a", "b"}, ""};
  struct Case {
    Param p;
    std::string value;
    base::Error want;  // empty: accepted
    std::string text;
  } cases[] = {
      {n, "+7", {}, ""},
      {n, "7", {}, ""},
      {n, "7 ", ErrInvalidValue, "silence: n: \"7 \" is not a whole number"},
      {n, "0x7", ErrInvalidValue, "silence: n: \"0x7\" is not a whole number"},
      {n, "1e3", ErrInvalidValue, "silence: n: \"1e3\" is not a whole number"},
      {n, "11", ErrOutOfBounds, "silence: n: want 0 to 10"},
      {n, "-1", ErrOutOfBounds, "silence: n: want 0 to 10"},
      {d, "1h", {}, ""},
      {d, "10m", ErrOutOfBounds, "silence: for: want 15m0s to 168h0m0s"},
      {d, "90", ErrInvalidValue, "silence: for: \"90\" is not a duration, such as 90m"},
      {c, "a", {}, ""},
      {c, "A", ErrInvalidValue, "silence: mode: \"A\" is not one of a, b"},
  };
  // An empty want means the value is accepted, and it must come back unchanged: "+7" is expected
  // as "+7", not "7". For a refused value the text, the wrapped sentinel and the ParamError inside
  // are each tested.
  for (const auto& tc : cases) {
    auto got = act({tc.p}).Check({{tc.p.Name, tc.value}});
    if (!tc.want) {
      ASSERT_TRUE(got.has_value()) << tc.value << ": " << got.error().Text();
      EXPECT_EQ(got->at(tc.p.Name), tc.value);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << tc.value;
    EXPECT_EQ(got.error().Text(), tc.text);
    EXPECT_TRUE(base::Is(got.error(), tc.want)) << tc.value;
    // Callers can recover the parameter's name from the typed error without parsing the message.
    const ParamError* pe = base::As<ParamError>(got.error());
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->Param, tc.p.Name);
  }
}

TEST(Action, CheckArguments) {
  // One parameter has a default and the other has none, so the same action shows both the
  // filled-in and the required case.
  Action a = act({IntParam("n", "Count", 0, 10).WithDefault("3"), IntParam("m", "Other", 0, 10)});
  // Leaving an argument out uses the default; an empty one is missing.
  auto ok = a.Check({{"m", "1"}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (Params{{"n", "3"}, {"m", "1"}}));
  // "n" has the default 3, yet giving it as "" fails: the default replaces an absent argument, not
  // an empty one.
  auto empty = a.Check({{"n", ""}, {"m", "1"}});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "silence: n: missing");
  EXPECT_TRUE(base::Is(empty.error(), ErrMissing));
  // An unknown argument is reported before a missing parameter, the first
  // in byte order.
  auto extra = a.Check({{"zz", "1"}, {"bb", "1"}});
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().Text(), "silence: bb: no such parameter");
  EXPECT_TRUE(base::Is(extra.error(), ErrNoSuchParam));

  // The parameters come from a successful Check, the way the getters are meant to be fed.
  ActionRequest req{"web", "silence", "web/alert/x", *a.Check({{"m", "9"}})};
  EXPECT_EQ(req.Int("m"), 9);
  EXPECT_EQ(req.Int("absent"), 0);
  // This request skips Check, to show what the getters do with values it could have refused: a
  // number past int64 gives the limit, and "a" read as a duration gives zero.
  ActionRequest big{"web", "x", "", {{"n", "99999999999999999999"}, {"d", "1h"}, {"c", "a"}}};
  EXPECT_EQ(big.Int("n"), INT64_MAX);
  EXPECT_EQ(big.Duration("d"), base::Hour);
  EXPECT_EQ(big.Choice("c"), "a");
  EXPECT_EQ(big.Duration("c"), base::Duration());
}

TEST(Action, ValidateActions) {
  Param good = IntParam("n", "Count", 0, 10);
  // Apart from the first, which is accepted, each row breaks one rule. The first also shows that
  // two actions may share a parameter name, since names need be unique only within one action.
  struct Case {
    std::vector<Action> list;
    std::string want;
  } cases[] = {
      {{act({good}), Action{"other", "T", "C", {"host"}, {good}}}, ""},
      {{act({}), act({})}, "action \"silence\": the ID is invalid or repeated"},
      {{Action{"Bad", "T", "C", {"host"}, {}}}, "action \"Bad\": the ID is invalid or repeated"},
      {{Action{"a", "", "C", {"host"}, {}}}, "action a: needs a title and what it changes"},
      {{Action{"a", "T", "C", {}, {}}}, "action a: applies to no kind"},
      {{act({good, good})}, "action silence: parameter \"n\": the name is invalid or repeated, or it has no title"},
      {{act({IntParam("n", "", 0, 1)})}, "action silence: parameter \"n\": the name is invalid or repeated, or it has no title"},
      {{act({IntParam("n", "N", 5, 1)})}, "action silence: parameter n: its minimum is above its maximum"},
      {{act({Param{"c", "C", ParamChoice, 0, 0, {}, ""}})}, "action silence: parameter c: no choices"},
      {{act({Param{"c", "C", ParamType(9), 0, 0, {}, ""}})}, "action silence: parameter c: unknown type"},
      {{act({good.WithDefault("11")})}, "action silence: parameter n: default: want 0 to 10"},
  };
  // An empty error has the text "", so the accepted row needs no branch of its own.
  for (const auto& tc : cases) EXPECT_EQ(ValidateActions(tc.list).Text(), tc.want);
}

TEST(Action, CheckAllowed) {
  // The ids are offered out of byte order on purpose: the search has to work all the same, and the
  // last message lists them sorted as "restart, stop".
  std::vector<Action> offered = {Action{"stop", "Stop", "stops it", {"unit"}, {}},
                                 Action{"restart", "Restart", "restarts it", {"unit"}, {}}};
  EXPECT_TRUE(CheckAllowed({}, {}).ok());
  EXPECT_TRUE(CheckAllowed({Action{}}, {}).ok());  // nothing allowed: the list is not even tested
  EXPECT_EQ(CheckAllowed({}, {"stop"}).Text(), "actions: the module offers no actions");
  // The same blank action that passed with nothing allowed is refused once an id is allowed,
  // because the offered list is then validated.
  EXPECT_EQ(CheckAllowed({Action{}}, {"stop"}).Text(), "action \"\": the ID is invalid or repeated");
  EXPECT_TRUE(CheckAllowed(offered, {"restart", "stop"}).ok());
  EXPECT_EQ(CheckAllowed(offered, {"stop", "kill"}).Text(), "unknown action \"kill\" (offers restart, stop)");
}

TEST(Action, KeepDeclared) {
  // The three offered actions cover the outcomes: "restart" keeps one of its two kinds, "wipe" is
  // not declared at all, and "scale" is declared only for a kind it does not offer.
  std::vector<Action> offered = {Action{"restart", "Restart", "restarts it", {"host", "service"}, {}},
                                 Action{"wipe", "Wipe", "wipes", {"host"}, {}},
                                 Action{"scale", "Scale", "scales", {"pod"}, {}}};
  // Titles are left blank here, so finding "Restart" in the result proves that the text comes from
  // the offered side. The "unused" entry shows that a declared action nobody offers is neither
  // kept nor listed as dropped.
  std::vector<Action> declared = {Action{"scale", "", "", {"deployment"}, {}},
                                  Action{"restart", "", "", {"host"}, {}},
                                  Action{"unused", "", "", {"host"}, {}}};
  Kept k = KeepDeclared(offered, declared);
  ASSERT_EQ(k.Actions.size(), 1u);
  EXPECT_EQ(k.Actions[0].ID, "restart");
  EXPECT_EQ(k.Actions[0].Title, "Restart");
  EXPECT_EQ(k.Actions[0].Kinds, std::vector<model::Kind>{"host"});
  // The order follows the offered list, not the declared one, which names "scale" first.
  EXPECT_EQ(k.Dropped, (std::vector<std::string>{"restart on service", "wipe", "scale on pod"}));
}

}  // namespace
}  // namespace vantrel::module
