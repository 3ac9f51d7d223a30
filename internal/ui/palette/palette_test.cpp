/*
 * Drives a Palette through key and text events and checks what a caller can observe: the view's
 * rows, selection, note and input, and the Action that Enter returns. Each test builds its own
 * rig, which joins the palette to a fake finder and a fixed set of commands and places. Typing
 * makes the palette call the finder, which merely records the query; nothing comes back until the
 * test places an answer there and polls. Tests on entities also apply changes to a world and hand
 * its snapshot to the palette. The finder's version number stands for the index generation and
 * decides whether a query is asked again.
 */
#include "internal/ui/palette/palette.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/format.h"
#include "base/testing/alloc_counter.h"
#include "internal/ui/palette/palette_testing.h"

namespace vantrel::palette {
namespace {

using namespace fixture;

// Accepts a nonzero digit, further digits, then one of m, h or d. "15m" passes: '1' leads, the
// loop checks '5', and 'm' ends it. "0s" fails on its first character and "1" on its length; tests
// below depend on both refusals.
base::Error spanCheck(std::string_view v) {
  // The length test comes first because v[0] and v.back() must not be read on an empty view.
  bool ok = v.size() >= 2 && v[0] >= '1' && v[0] <= '9' && std::string_view("mhd").find(v.back()) != std::string_view::npos;
  for (size_t i = 1; ok && i + 1 < v.size(); i++) ok = v[i] >= '0' && v[i] <= '9';
  return ok ? base::Error() : base::Errorf("not a span such as 15m, 6h or 7d");
}

// The order here is the order shown for a bare ">", and the tests compare names, IDs and match
// counts literally, so adding or renaming a command can change which rows other tests see.
std::vector<Command> commands() {
  auto plain = [](std::string id, std::string name, std::string keys = "") {
    return Command{std::move(id), std::move(name), std::move(keys), {}};
  };
  Command last{"time.last", "Show the last span", "", {}};
  // Required, unlike "until" below. That difference drives the tests for the "required" label, for
  // completion on Enter and for the missing-argument message. The suggestions are listed in this
  // order when no value has been typed.
  last.Params.push_back({"span", "how far back", true, command::Free(spanCheck, "15m", "1h", "6h", "1d", "7d")});
  last.Params.push_back({"until", "the end", false, command::Free(spanCheck, "1h")});
  return {plain("app.quit", "Quit", "ctrl+q"),
          last,
          plain("view.open", "Open in a new window"),
          plain("focus.clear", "Clear focus"),
          plain("filter.clear", "Clear filter"),
          plain("nav.back", "Back"),
          plain("observations.show", "Show observations"),
          plain("app.frame-times", "Frame times", "F3"),
          plain("palette.keymap", "Show keymap", "ctrl+shift+p")};
}

std::vector<Place> places(int n) {
  std::vector<Place> out;
  for (int i = 0; i < n; i++) out.push_back({base::Sprintf("place %d", i), "Topology", "bookmark"});
  return out;
}

// The palette keeps working with the finder through the pointer it is given, so f is declared
// before p: it is then constructed first and destroyed last. A copied rig would have a palette
// still pointing at the finder of the original.
struct rig {
  fakeFinder f;
  Palette p{&f};
  rig() {
    p.SetCommands(commands());
    // "unknown.cmd" names no command on purpose: a suggestion without a command is skipped, so six
    // IDs yield five rows.
    p.SetSuggested({"view.open", "unknown.cmd", "focus.clear", "filter.clear", "nav.back", "observations.show"});
    p.SetPlaces(places(5));
  }
  // Sends a key press and then a text input for each character, as a keyboard does. It goes byte
  // by byte, so it suits ASCII only. The palette reacts to each character in turn, hence typing
  // "we" asks the finder for "w" and then "we".
  void type(std::string_view s) {
    for (char c : s) {
      p.Handle(key(static_cast<unsigned char>(c)), nullptr);
      p.Handle(text(std::string(1, c)), nullptr);
    }
  }
  Action enter(input::Mod mods = 0) { return p.Handle(key(input::KeyEnter, mods), nullptr).first; }
  // Headings get a "# " prefix so that one list of strings shows both the text and the kind of
  // row.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (const auto& r : p.View().Rows) out.push_back(r.Heading ? "# " + r.Text : r.Text);
    return out;
  }
  // No selection gives "", which a selected row with an empty text would give too; tests that care
  // about the difference look at Selected itself.
  std::string selected() {
    auto& v = p.View();
    return v.Selected < 0 ? "" : v.Rows[static_cast<size_t>(v.Selected)].Text;
  }
  // Puts the answer in the finder and polls once. The palette compares the query with its own, so
  // passing an outdated q is how a test delivers a late answer. The result of Poll is dropped;
  // tests that need it set f.ready themselves.
  void answer(std::string q, uint64_t version, std::vector<search::Result> rs) {
    f.ready = search::Answer{std::move(q), version, std::move(rs)};
    p.Poll();
  }
};

TEST(Palette, OpenEmptyAndMove) {
  rig r;
  r.p.Open();
  EXPECT_TRUE(r.f.asked.empty());  // no entity search for an empty query
  // With two lists filled, both get headings. Free mode takes three of the five places, while
  // suggestions keep their given order.
  EXPECT_EQ(r.rows(), (std::vector<std::string>{"# Commands", "Open in a new window", "Clear focus", "Clear filter",
                                                "Back", "Show observations", "# Places", "place 0", "place 1",
                                                "place 2"}));
  EXPECT_EQ(r.p.View().Selected, -1);
  r.p.Handle(key(input::KeyUp), nullptr);  // Up with none: none
  EXPECT_EQ(r.p.View().Selected, -1);
  r.p.Handle(key(input::KeyDown), nullptr);
  // Row 0 is a heading, so the first Down lands on row 1.
  EXPECT_EQ(r.selected(), "Open in a new window");
  r.p.Handle(key('n', input::ModCtrl), nullptr);
  EXPECT_EQ(r.selected(), "Clear focus");
  r.p.Handle(key('p', input::ModCtrl), nullptr);
  EXPECT_EQ(r.selected(), "Open in a new window");
  // Eight rows can be selected, five commands and three places. From the first, seven presses
  // reach the end and the other thirteen must change nothing.
  for (int i = 0; i < 20; i++) r.p.Handle(key(input::KeyDown), nullptr);
  EXPECT_EQ(r.selected(), "place 2");  // Down on the last stays
  // Keys the palette and editor leave go on to the key map.
  for (auto [k, mods] : std::vector<std::pair<input::Key, input::Mod>>{
           {'p', input::ModCtrl | input::ModShift}, {'x', input::ModAlt}, {input::KeyF3, 0}}) {
    auto [a, used] = r.p.Handle(key(k, mods), nullptr);
    EXPECT_FALSE(used) << k;
    EXPECT_EQ(a, Action{});
  }
  EXPECT_TRUE(r.p.IsOpen());
  // A letter's key press is used and types nothing; its text input types.
  EXPECT_TRUE(r.p.Handle(key('q'), nullptr).second);
  EXPECT_EQ(r.p.View().Input, "");
  r.p.Handle(text("q"), nullptr);
  EXPECT_EQ(r.p.View().Input, "q");
  r.p.Handle(key(input::KeyEsc), nullptr);
  EXPECT_FALSE(r.p.IsOpen());
  // Once closed, the palette reports text as unused, so the caller can pass it on.
  EXPECT_EQ(r.p.Handle(text("x"), nullptr), (std::pair<Action, bool>{Action{}, false}));
}

TEST(Palette, CommandsAndTheirArguments) {
  rig r;
  r.p.Open();
  r.type(">time.last");
  EXPECT_EQ(r.selected(), "Show the last span");
  r.type(" ");
  auto& v = r.p.View();
  // After the space the text is a call to the command, so the parameters replace the command list.
  ASSERT_EQ(r.rows(), (std::vector<std::string>{"span=", "until="}));
  EXPECT_EQ(v.Rows[0].Right, "required");
  EXPECT_EQ(v.Rows[0].Detail, "how far back");
  EXPECT_EQ(v.Rows[1].Right, "");
  EXPECT_EQ(v.Selected, 0);
  // Enter with a required parameter missing completes its name.
  EXPECT_EQ(r.enter(), Action{});
  EXPECT_EQ(r.p.View().Input, ">time.last span=");
  EXPECT_EQ(r.rows(), (std::vector<std::string>{"15m", "1h", "6h", "1d", "7d"}));
  // A row for a value carries the name of its parameter on the right, where a parameter's own row
  // has "required" or nothing.
  EXPECT_EQ(r.p.View().Rows[1].Right, "span");
  r.p.Handle(key(input::KeyDown), nullptr);
  r.p.Handle(key(input::KeyTab), nullptr);
  // Tab finishes the argument with a space, so the next rows are the parameters still open. As
  // span is given, only until= remains.
  EXPECT_EQ(r.p.View().Input, ">time.last span=1h ");
  EXPECT_EQ(r.rows(), (std::vector<std::string>{"until="}));

  // A value the check refuses is replaced by the selected suggestion.
  r.p.OpenWith(">time.last span=1");
  EXPECT_EQ(r.selected(), "1d");
  Action a = r.enter();
  // One Enter does both steps: it writes the selected value into the input and then runs the
  // command. The input is still readable after the palette has closed.
  EXPECT_EQ(r.p.View().Input, ">time.last span=1d ");
  Action want;
  want.Kind = KindCommand;
  want.Command = "time.last";
  want.Args = command::Args{{"span", "1d"}};
  EXPECT_EQ(a, want);
  EXPECT_FALSE(r.p.IsOpen());

  // Three ways for a call to fail: a value refused by the check, a word without '=', and a missing
  // required parameter. In each case the palette stays open with the text untouched, so the user
  // can correct it.
  struct tc {
    std::string in, note;
  };
  for (const tc& c : std::vector<tc>{{">time.last span=0s", "span \"0s\": not a span such as 15m, 6h or 7d"},
                                     {">time.last foo", "argument \"foo\" should be name=value"},
                                     {">time.last until=1h", "time.last needs span="}}) {
    r.p.OpenWith(c.in);
    EXPECT_EQ(r.enter(), Action{}) << c.in;
    EXPECT_TRUE(r.p.IsOpen());
    EXPECT_EQ(r.p.View().Note, c.note);
    EXPECT_TRUE(r.p.View().Error);
    EXPECT_EQ(r.p.View().Input, c.in);
  }
  // A parameterless command runs from ">id " too; an edit clears the note.
  r.p.OpenWith(">app.quit");
  r.type(" ");
  EXPECT_EQ(r.p.View().Note, "");
  // Reset as a whole, because the arguments of the earlier command would otherwise remain in the
  // expected action.
  want = Action{};
  want.Kind = KindCommand;
  want.Command = "app.quit";
  EXPECT_EQ(r.enter(), want);
  // A command with a required parameter chosen from a row opens its call.
  r.p.OpenWith("last span");
  EXPECT_EQ(r.selected(), "Show the last span");
  EXPECT_EQ(r.enter(), Action{});
  // The trailing space matters: it makes the text a call, so the parameter rows appear at once.
  EXPECT_EQ(r.p.View().Input, ">time.last ");
}

TEST(Palette, CommandSearchRanksNamesBeforeIDs) {
  rig r;
  r.p.OpenWith(">");
  EXPECT_EQ(r.p.View().Rows.size(), commands().size());  // every command, in order, none selected
  EXPECT_EQ(r.p.View().Selected, -1);
  r.p.OpenWith(">nav");  // "nav.back" matches by its ID only
  EXPECT_EQ(r.rows(), (std::vector<std::string>{"Back"}));
  // No letter of the name is marked, so the marks go to the ID in the detail: n, a and v make
  // three.
  EXPECT_EQ(r.p.View().Rows[0].DetailMarks.size(), 3u);
  r.p.OpenWith(">clear");
  ASSERT_EQ(r.rows().size(), 2u);
  EXPECT_EQ(r.p.View().Rows[0].Marks.size(), 5u);
  r.p.OpenWith("@");
  // The "@" mode lists all five places, where free mode stops at three.
  EXPECT_EQ(r.rows().size(), 5u);
}

TEST(Palette, FilterMode) {
  rig r;
  r.p.SetFilter("kind:host");
  r.p.SetMetrics([](std::vector<std::string>& l) {
    for (const char* m : {"cpu", "mem", "disk"}) l.push_back(m);
  });
  r.p.Open();
  r.type("/");
  // Typing "/" into the empty palette brings up the filter in force for editing. OpenWith("/")
  // further down takes the text literally, and Enter there yields an empty filter.
  EXPECT_EQ(r.p.View().Input, "/kind:host");
  EXPECT_EQ(r.p.View().Note, kFilterSummary);
  Action want;
  want.Kind = KindFilter;
  want.Filter = "kind:host";
  EXPECT_EQ(r.enter(), want);

  r.p.OpenWith("/kind:host status:bad");
  auto& v = r.p.View();
  EXPECT_EQ(v.Note, "status: needs one of unknown, ok, warn, crit, down, got \"bad\"");
  EXPECT_TRUE(v.Error);
  // Offsets into the input, with the slash at 0: "kind:host" fills 1 to 9, the space is 10, and
  // "status:bad" runs from 11 up to but not including 21.
  EXPECT_EQ(v.WrongFrom, 11);
  EXPECT_EQ(v.WrongTo, 21);
  EXPECT_EQ(r.enter(), Action{});
  EXPECT_TRUE(r.p.IsOpen());
  // Three backspaces take away "bad" and leave "status:", so the new value completes the same
  // term.
  for (int i = 0; i < 3; i++) r.p.Handle(key(input::KeyBackspace), nullptr);
  r.type("warn");
  EXPECT_EQ(r.p.View().Note, kFilterSummary);
  EXPECT_FALSE(r.p.View().Error);
  EXPECT_EQ(r.p.View().WrongTo, 0);

  r.p.OpenWith("/metric:");
  EXPECT_EQ(r.rows(), (std::vector<std::string>{"cpu", "mem", "disk"}));
  EXPECT_EQ(r.p.View().Rows[0].Right, "metric");
  r.type("cpu,");
  // A metric already in the term is not offered a second time.
  EXPECT_EQ(r.rows(), (std::vector<std::string>{"mem", "disk"}));
  r.type("d");
  want.Filter = "metric:cpu,disk";
  EXPECT_EQ(r.enter(), want);  // the partial name is completed first

  r.p.OpenWith("/");
  want.Filter = "";
  EXPECT_EQ(r.enter(), want);
}

TEST(Palette, Asking) {
  rig r;
  r.p.Open();
  r.type("?");
  EXPECT_TRUE(r.rows().empty());  // no question, nothing to ask
  r.type("q");
  EXPECT_EQ(r.rows(), (std::vector<std::string>{kNoProvider}));
  EXPECT_TRUE(r.p.View().Rows[0].Muted);
  // The row has the lowest score, yet it is selected because it is the only one. Enter on it still
  // does nothing.
  EXPECT_EQ(r.p.View().Selected, 0);
  EXPECT_EQ(r.enter(), Action{});
  EXPECT_TRUE(r.p.IsOpen());

  // Free mode: the ask row only once the search answered and nothing scored 32.
  r.p.OpenWith("xq");
  EXPECT_TRUE(r.p.Pending());
  EXPECT_TRUE(r.rows().empty());
  // An empty answer still ends the wait. Only then can the palette tell that nothing matched well
  // enough and offer the ask row, which comes last, after any weak matches.
  r.answer("xq", 1, {});
  EXPECT_FALSE(r.p.Pending());
  EXPECT_EQ(r.rows().back(), kNoProvider);

  Local routed{"Show the last hour", "time.last", command::Args{{"span", "1h"}}};
  r.p.SetRouter([&](std::string_view q) { return std::pair<Local, bool>{routed, q.find("hour") != q.npos}; });
  r.p.SetAsk(true);
  r.p.OpenWith("?show the last hour");
  EXPECT_EQ(r.rows(), (std::vector<std::string>{"Show the last hour", "Ask: show the last hour"}));
  EXPECT_EQ(r.p.View().Rows[0].Detail, "time.last span=1h");
  // The routed row and the ask row score the same, and a tie goes to the earlier row, so Down is
  // needed to reach the question.
  EXPECT_EQ(r.p.View().Selected, 0);
  r.p.Handle(key(input::KeyDown), nullptr);
  Action want;
  want.Kind = KindAsk;
  want.Ask = "show the last hour";
  EXPECT_EQ(r.enter(), want);
  r.p.Asking();
  EXPECT_EQ(r.enter(), Action{});  // sent: nothing more
  // A failure text ends the wait, becomes the note and leaves the palette open for another try.
  r.p.Asked("request: refused");
  EXPECT_EQ(r.p.View().Note, "request: refused");
  EXPECT_TRUE(r.p.IsOpen());
  r.p.Asking();
  r.p.Handle(key(input::KeyEsc), nullptr);
  r.p.Asked("");  // late, after Esc: nothing
  EXPECT_FALSE(r.p.IsOpen());
  // "?" alone, or with spaces only, offers only the routed explanation row.
  Local explain{"Explain the focus, selection or view", "nl.explain", {}};
  r.p.SetRouter([&](std::string_view q) {
    const bool blank = q.find_first_not_of(' ') == q.npos;
    return std::pair<Local, bool>{blank ? explain : routed, blank || q.find("hour") != q.npos};
  });
  // Spaces after "?" do not make a question, so both inputs must give the same single row and the
  // same action.
  for (const char* alone : {"?", "?  "}) {
    r.p.OpenWith(alone);
    EXPECT_EQ(r.rows(), (std::vector<std::string>{"Explain the focus, selection or view"})) << alone;
    Action run;
    run.Kind = KindCommand;
    run.Command = "nl.explain";
    EXPECT_EQ(r.enter(), run) << alone;
  }
  // Enter on the routed row runs its command.
  r.p.OpenWith("?last hour");
  want = Action{};
  want.Kind = KindCommand;
  want.Command = "time.last";
  want.Args = routed.Args;
  EXPECT_EQ(r.enter(), want);
}

TEST(Palette, EntitiesAndAnswers) {
  world w;
  // Three entities share the name "web" to test the limit on equal names. The "db" entities, g0 to
  // g4, are tied into one group by the same-as links, and g3 alone is critical.
  std::vector<model::Entity> es{entity("a1", "web"), entity("a2", "web"), entity("a3", "web"),
                                entity("g0", "db", model::StatusLevel::OK)};
  for (int i = 1; i < 5; i++)
    es.push_back(entity(base::Sprintf("g%d", i), "db", i == 3 ? model::StatusLevel::Crit : model::StatusLevel::OK));
  w.apply(es, {{"g1", "g0"}, {"g2", "g0"}, {"g3", "g0"}, {"g4", "g0"}});
  rig r;
  r.p.SetWorld(w.snap);
  auto groups = std::make_shared<const model::Groups>(model::GroupsOf(w.snap));
  r.p.SetGroups(groups);
  // The face is looked up rather than written down, so the test does not depend on which member
  // the group chooses.
  const std::string face = groups->Face(*model::NewEntityRef("m", "host", "g3")).Native();
  r.p.Open();
  r.type("we");
  EXPECT_EQ(r.f.asked, (std::vector<std::string>{"w", "we"}));
  // An answer for an edited query is dropped.
  r.answer("w", 1, {result("a1", "web", 60)});
  EXPECT_TRUE(r.p.Pending());
  // Dot is set on entity rows alone, so its absence shows that the outdated answer added none.
  for (const auto& row : r.p.View().Rows) EXPECT_FALSE(row.Dot) << row.Text;
  // The texts of the g results differ from the name "db", which makes the matched text appear as
  // the row's detail.
  r.answer("we", 1,
           {result("a1", "web", 70), result("a2", "web", 70), result("a3", "web", 70), result("g1", "db-web", 50),
            result("g2", "db-web", 50), result("g4", "db-web", 50)});
  EXPECT_FALSE(r.p.Pending());
  auto& v = r.p.View();
  ASSERT_GE(v.Rows.size(), 4u);
  EXPECT_EQ(r.rows()[0], "# Entities");
  std::vector<std::string> ents;
  size_t faceRow = 0;
  for (size_t i = 0; i < v.Rows.size(); i++)
    if (v.Rows[i].Dot) {
      ents.push_back(v.Rows[i].Text);
      if (v.Rows[i].Text == "db") faceRow = i;
    }
  EXPECT_EQ(ents, (std::vector<std::string>{"web", "web", "db"}));  // three names make two rows; one face row
  // The count covers the whole group, g0 to g4, though just three of them are in the answer.
  EXPECT_EQ(v.Rows[faceRow].Right, "host \xc2\xb7 5 sources");
  // The worst status of the group comes from g3, which is not among the results.
  EXPECT_EQ(v.Rows[faceRow].Status, uint8_t(model::StatusLevel::Crit));
  EXPECT_EQ(v.Rows[faceRow].Detail, "db-web");
  ASSERT_TRUE(v.Rows[1].Dot);
  EXPECT_EQ(v.Rows[1].Detail, "a1");  // a name row shows its native ID
  EXPECT_EQ(std::vector<int64_t>(v.Rows[1].Marks.begin(), v.Rows[1].Marks.end()), (std::vector<int64_t>{0, 1}));

  // Moved to the face row, a newer answer ranking another first keeps it.
  while (r.selected() != "db") r.p.Handle(key(input::KeyDown), nullptr);
  r.f.version = 2;
  // The group now enters through g2 instead of g1. A row's identity is its face reference, so both
  // count as the same row.
  r.answer("we", 2, {result("g2", "db-web", 90), result("a1", "web", 80)});
  EXPECT_EQ(r.selected(), "db");

  // Shift+Enter adds and stays open; Enter goes and closes.
  Action want;
  want.Kind = KindEntity;
  // The action carries the reference of the face, not of the member that matched.
  want.Ref = *model::NewEntityRef("m", "host", face);
  want.Add = true;
  EXPECT_EQ(r.enter(input::ModShift), want);
  EXPECT_TRUE(r.p.IsOpen());
  want.Add = false;
  EXPECT_EQ(r.enter(), want);
  EXPECT_FALSE(r.p.IsOpen());

  // An entity that left the world.
  r.p.OpenWith("gone");
  r.answer("gone", 2, {result("zz", "gone", 90)});
  EXPECT_EQ(r.enter(), Action{});
  EXPECT_EQ(r.p.View().Note, "zz is no longer in the world");
  EXPECT_TRUE(r.p.IsOpen());
}

TEST(Palette, OlderWorldIsAskedAgainOnlyForANewerGeneration) {
  world w;
  w.apply({entity("a1", "web")});
  rig r;
  r.p.SetWorld(w.snap);
  r.p.OpenWith("web");
  ASSERT_EQ(r.f.asked.size(), 1u);
  // The finder's version is set to that of the answer, so the answer counts as current and is not
  // asked again.
  r.f.version = 1;
  r.answer("web", 1, {result("a1", "web", 70)});
  EXPECT_FALSE(r.p.Pending());
  // The world moves on, but the index has published nothing newer.
  w.apply({entity("a2", "web2")});
  r.p.SetWorld(w.snap);
  EXPECT_FALSE(r.p.Poll());
  EXPECT_EQ(r.f.asked.size(), 1u);
  EXPECT_FALSE(r.p.Pending());
  // The index publishes: the query is asked again, and the answer shown.
  r.f.version = 2;
  // False means there is nothing new to show, yet this call has a side effect: it sees the higher
  // version and asks again.
  EXPECT_FALSE(r.p.Poll());
  EXPECT_EQ(r.f.asked.size(), 2u);
  EXPECT_TRUE(r.p.Pending());
  // An answer computed on an older generation is shown and asked again.
  r.f.version = 3;
  r.f.ready = search::Answer{"web", 2, {result("a1", "web", 70)}};
  // The answer has version 2 and the finder reports 3, so one Poll both shows the rows and repeats
  // the query.
  EXPECT_TRUE(r.p.Poll());
  EXPECT_EQ(r.f.asked.size(), 3u);
  EXPECT_TRUE(r.p.Pending());
  // Entities are the only list with a match here, so row 0 is the entity itself and not a heading.
  EXPECT_EQ(r.rows()[0], "web");
}

// Entity rows of escaped references show the decoded native identifier: as
// the text of an unnamed entity, as the detail of a named one, and for an
// entity gone from the world; rebuilding the same rows allocates nothing.
TEST(Palette, EntityRowsOfEscapedReferences) {
  world w;
  w.apply({entity("rack/7 100%", ""), entity("db/2", "db two")});
  rig r;
  r.p.SetWorld(w.snap);
  r.p.OpenWith("r");
  // Builds a new answer each time, because the finder moves its answer out when the palette
  // collects it.
  auto answer = [] {
    return search::Answer{"r", 1,
                          {result("rack/7 100%", "rack/7 100%", 70), result("db/2", "db two", 60),
                           result("gone/1 %", "gone/1 %", 50)}};
  };
  r.f.ready = answer();
  ASSERT_TRUE(r.p.Poll());
  std::vector<std::pair<std::string, std::string>> ents;
  for (const auto& row : r.p.View().Rows)
    if (row.Dot) ents.emplace_back(row.Text, row.Detail);
  EXPECT_EQ(ents, (std::vector<std::pair<std::string, std::string>>{
                      {"rack/7 100%", ""}, {"db two", "db/2"}, {"gone/1 %", ""}}));

  // The skip stands after the checks of the rows, so those still run in builds that cannot count
  // allocations.
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "allocations are not counted in this build";
  r.f.ready = answer();
  ASSERT_TRUE(r.p.Poll());  // rows and marks grown to this answer
  // Made before the counter starts; otherwise the strings of the answer itself would be counted.
  r.f.ready = answer();
  base::AllocCounter allocs;
  ASSERT_TRUE(r.p.Poll());
  EXPECT_EQ(allocs.Count(), 0u);
}

TEST(Palette, TabCompletes) {
  rig r;
  r.p.OpenWith("place 1");
  EXPECT_EQ(r.selected(), "place 1");
  r.p.Handle(key(input::KeyTab), nullptr);
  // Completion turns a free search into the mode of the selected row: "@" and the name for a
  // place, ">" and the ID for a command.
  EXPECT_EQ(r.p.View().Input, "@place 1");
  r.p.OpenWith("frame");
  r.p.Handle(key(input::KeyTab), nullptr);
  EXPECT_EQ(r.p.View().Input, ">app.frame-times");
  // Without a selection Tab changes nothing.
  r.p.Open();
  r.p.Handle(key(input::KeyTab), nullptr);
  EXPECT_EQ(r.p.View().Input, "");
}

TEST(Palette, Scrolls) {
  rig r;
  r.p.SetPlaces(places(30));
  r.p.OpenWith("@");
  for (int i = 0; i < 14; i++) r.p.Handle(key(input::KeyDown), nullptr);
  // Nothing is selected at first, so the first Down picks row 0 and the fourteenth row 13.
  EXPECT_EQ(r.p.View().Selected, 13);
  // With twelve rows visible, row 13 is the last one shown when the list starts at 13 - 11 = 2.
  EXPECT_EQ(r.p.View().First, 2);
  for (int i = 0; i < 13; i++) r.p.Handle(key(input::KeyUp), nullptr);
  EXPECT_EQ(r.p.View().First, 0);
}

}  // namespace
}  // namespace vantrel::palette
