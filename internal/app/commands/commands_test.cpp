/*
 * Checks the command table, the key bindings with their hint texts, and what commands do to the
 * time window, the filter, the merge groups and the pane's note. All tests but the one for measure
 * names drive a shellRig's application through commands, key events or direct calls, then read the
 * state left on the app or its current pane. Small helpers turn YAML into overrides and a hint
 * list into one string, so that a whole bar is compared at once. Tests that need entities either
 * attach a twelveWorld and run a pass, or put snapshots straight into the pane's view.
 */
#include "internal/app/commands/commands.h"

#include <gtest/gtest.h>

#include "base/yaml.h"
#include "internal/app/app/app.h"
#include "internal/app/app/palette.h"
#include "internal/app/apptest/shell_rig.h"
#include "internal/app/world/world.h"
#include "internal/command/keys.h"
#include "internal/lens/topology/pane.h"
#include "sdk/data/filter.h"
#include "sdk/model/store.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;

// Takes the whole YAML text, not just the section, so that line numbers in later errors count from
// its top.
command::Overrides overridesOf(std::string_view yaml) {
  auto root = yaml::Parse(yaml);
  EXPECT_TRUE(root.has_value());
  auto ov = command::ReadOverrides(root->Find("keymap"));
  EXPECT_TRUE(ov.has_value()) << ov.error().Text();
  // A rejected section has already failed the expectation above; empty overrides let the test go
  // on to its end.
  return ov ? *ov : command::Overrides{};
}

// Joins each hint's keys and action with a space and the hints with a semicolon: 0 with home and e
// with links give "0 home; e links".
std::string bar(const std::vector<ui::Hint>& hs) {
  std::string out;
  for (const ui::Hint& h : hs) out += (out.empty() ? "" : "; ") + h.Keys + " " + h.Action;
  return out;
}

// Gives the hints shown after the first stroke of a chord. The text is resolved for the app's own
// system, so "primary+t" finds the list headed Ctrl+T in the rig, and "(none)" means that no chord
// starts with that stroke.
std::string chord(app& a, std::string_view first) {
  auto seq = command::ParseSeq(first);
  auto keys = seq->For(a.goos);
  for (const auto& [s, list] : a.hintsBy.chords)
    if (s == (*keys)[0]) return bar(list);
  return "(none)";
}

// Records the operations of absent pieces.
struct recordingOps : cmdHooks {
  app* a = nullptr;
  std::vector<std::string> calls;
  // Answers success where the base class gives errNotBuilt, so commands of absent pieces do not
  // fail the test that uses it.
  base::Error call(std::string_view op, const command::Args&) override {
    calls.emplace_back(op);
    return {};
  }
};

TEST(Commands, RegisteredInOrderWithControlFlagsAndRefusals) {
  shellRig r;
  const auto& all = r.a().cmds.All();
  ASSERT_EQ(all.size(), 83u);
  struct {
    size_t row;
    const char* id;
  } rows[] = {{1, "app.quit"},    {9, "palette.open"},   {19, "view.pan-left"},   {31, "view.merge"},
              {35, "filter.set"}, {43, "time.last"},     {52, "lens.geo"},        {63, "stream.top"},
              {64, "place.save"}, {70, "compare.selected"}, {74, "source.list"}, {77, "updates.show"},
              {83, "modules.revocations.add"}};
  // The row numbers count from one, hence the subtraction; the last one, 83, is also the size
  // checked above.
  for (const auto& row : rows) EXPECT_EQ(all[row.row - 1].ID, row.id) << row.row;
  // Index 42 is row 43, time.last, whose two parameters the time window test uses.
  EXPECT_EQ(all[42].Params.size(), 2u);
  EXPECT_EQ(all[42].Params[0].Name, "span");
  EXPECT_EQ(all[42].Params[1].Name, "until");
  // A command added without a choice about control stays Unset and fails here, so the decision
  // cannot be forgotten.
  for (const command::Command& c : all) EXPECT_NE(c.Control, command::Control::Unset) << c.ID;
  EXPECT_EQ(closedToControl(r.a().cmds),
            (std::vector<std::string>{"app.quit", "window.new", "window.close", "window.follow", "palette.open",
                                      "filter.edit", "place.export", "place.import", "nl.ask", "nl.explain",
                                      "nl.panel", "nl.log", "ask.new", "updates.undo", "modules.install",
                                      "modules.revocations.add"}));
  EXPECT_EQ(controlRefusal(r.a().cmds, "app.quit").Text(), "app.quit is not open to control");
  EXPECT_FALSE(controlRefusal(r.a().cmds, "view.home"));
  // The id is taken, so Add must refuse with an error and not replace the first command.
  EXPECT_EQ(r.a().cmds.Add({"app.quit", "Quit", {}, [](const command::Args&) {}, command::Control::Closed}).Text(),
            "command \"app.quit\" is already registered");
}

TEST(Commands, DefaultBindingsPerSystem) {
  shellRig r;
  EXPECT_EQ(defaultKeys().size(), 73u);
  // One row of the default table has no binding on the rig's own system, so 72 of the 73 are in
  // force until the keys are bound for darwin.
  EXPECT_EQ(r.a().keys->Bindings().size(), 72u);
  r.a().goos = "darwin";
  // goos has to be set before this call, which resolves the table for that system; the empty list
  // means no overrides.
  base::Error err = r.a().bindKeys({});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r.a().keys->Bindings().size(), 73u);
  EXPECT_EQ(r.a().keys->Keys({"window.close"}), r.a().keys->Name(*command::ParseSeq("cmd+w")->For("darwin")));
}

TEST(Commands, BarsAndChordsFollowTheBindings) {
  shellRig r;
  app& a = r.a();
  EXPECT_EQ(bar(a.hintsBy.bars["topology"]),
            "click focus; right-click back; drag pan; wheel zoom; Ctrl+K find; hjkl move; + - zoom; 0 home; e links; "
            "Enter open; Backspace back; [ ] scrub; F1 hide hints");
  EXPECT_EQ(bar(a.hintsBy.bars["grid"]),
            "click focus; right-click back; wheel scroll; Ctrl+K find; mM metric; o sort; Enter open; Backspace back; "
            "[ ] scrub; F1 hide hints");
  EXPECT_EQ(bar(a.hintsBy.bars["detail"]),
            "click focus; right-click back; Ctrl+K find; Esc close; Backspace back; [ ] scrub; F1 hide hints");
  EXPECT_EQ(chord(a, "primary+t"),
            "Ctrl+T then; Left/Right scrub; Shift+Left/Shift+Right far; Up/Down zoom; n live; 12345 span");

  // An empty command unbinds its keys, a new key takes the old one's place in the bar (z for +), a
  // command without a hint of its own appears under its id, and a binding on the first stroke
  // alone leaves no chord hints for it.
  struct {
    const char* yaml;
    const char* check;  // "bar:<lens>" or "chord"
    const char* want;
  } cases[] = {
      {"keymap:\n  primary+k: \"\"\n", "find", ""},
      {"keymap:\n  z: view.zoom-in\n", "bar:topology",
       "click focus; right-click back; drag pan; wheel zoom; Ctrl+K find; hjkl move; z - zoom; 0 home; e links; "
       "Enter open; Backspace back; [ ] scrub; F1 hide hints"},
      {"keymap:\n  primary+t x: nl.explain\n", "chord",
       "Ctrl+T then; x nl.explain; Left/Right scrub; Shift+Left/Shift+Right far; Up/Down zoom; n live; 12345 span"},
      {"keymap:\n  primary+t: app.hints\n", "chord", "(none)"},
  };
  // Each bindKeys call starts again from the defaults: the second case shows "Ctrl+K find"
  // although the first one unbound it.
  for (const auto& tc : cases) {
    ASSERT_FALSE(a.bindKeys(overridesOf(tc.yaml))) << tc.yaml;
    std::string check = tc.check;
    if (check == "find") {
      EXPECT_EQ(a.keys->Keys({"palette.open"}), "");
      for (const auto& [lens, hs] : a.hintsBy.bars)
        for (const ui::Hint& h : hs) EXPECT_NE(h.Action, "find") << lens;
    } else if (check == "chord") {
      EXPECT_EQ(chord(a, "primary+t"), tc.want) << tc.yaml;
    } else {
      // Cuts off the four characters of "bar:", so "bar:topology" looks up topology.
      EXPECT_EQ(bar(a.hintsBy.bars[check.substr(4)]), tc.want) << tc.yaml;
    }
  }

  // An override wins over its default row, and a second one of the same keys
  // is ignored.
  ASSERT_FALSE(a.bindKeys(overridesOf("keymap:\n  h: view.pan-right\n  \"h \": view.home\n")));
  // pan-left loses h and keeps Left. Below, home still has only 0, so the entry with the trailing
  // space was read as the same key and dropped.
  EXPECT_EQ(a.keys->Keys({"view.pan-left"}), "Left");
  EXPECT_EQ(a.keys->Keys({"view.pan-right"}), "h");
  EXPECT_EQ(a.keys->Keys({"view.home"}), "0");

  // A failing override leaves the previous bindings and hints in force.
  auto before = a.hintsBy.bars["topology"];
  base::Error err = a.bindKeys(overridesOf("keymap:\n  q: nope\n"));
  EXPECT_EQ(err.Text(), "line 2: unknown command \"nope\"");
  EXPECT_EQ(a.keys->Keys({"view.pan-right"}), "h");
  EXPECT_EQ(bar(a.hintsBy.bars["topology"]), bar(before));
}

TEST(Commands, ShownHintsPreferLatencyThenAnArmedChordThenTheLensBar) {
  shellRig r;
  app& a = r.a();
  // Compared by address, since shownHints returns a pointer to the stored list, or null when there
  // is nothing to show.
  EXPECT_EQ(a.shownHints(), &a.hintsBy.bars["topology"]);
  // Switching hints off hides the lens bar only; the armed chord and the latency text below still
  // appear.
  a.hints = false;
  EXPECT_EQ(a.shownHints(), nullptr);
  input::Event ctrlT;
  ctrlT.Kind = input::Kind::KeyPress;
  ctrlT.Key = 't';
  ctrlT.Mods = input::ModCtrl;
  a.handle(ctrlT);
  ASSERT_NE(a.shownHints(), nullptr);
  EXPECT_EQ(a.shownHints()->front().Action, "then");
  // After 1.5 seconds on the rig's clock the half-entered chord has lapsed, and with hints off
  // nothing takes its place.
  r.clock.Advance(1500ms);
  EXPECT_EQ(a.shownHints(), nullptr);
  a.latency = true;
  EXPECT_EQ(bar(*a.shownHints()),
            "blue raw pointer at draw time; amber event path (grabbed point while dragging); drag pan; Ctrl+Q quit");
}

TEST(Commands, TimeWindow) {
  shellRig r;
  app& a = r.a();
  auto run = [&](const char* call) {
    auto c = command::ParseCall(call);
    return a.runCommand(c->id, c->args);
  };
  ASSERT_TRUE(a.win.Live);
  // Ten steps are more than enough to reach the lower limit: nine halvings of the first result,
  // 450 seconds, would end below one second, yet the span stops at 10 seconds. One step out then
  // doubles it to 20. The window stays live throughout.
  std::vector<base::Duration> spans;
  for (int i = 0; i < 10; i++) {
    ASSERT_FALSE(run("time.zoom-in"));
    spans.push_back(a.win.Span);
    EXPECT_TRUE(a.win.Live);
  }
  EXPECT_EQ(spans[0], 450 * base::Second);
  EXPECT_EQ(spans.back(), 10 * base::Second);
  ASSERT_FALSE(run("time.zoom-out"));
  EXPECT_EQ(a.win.Span, 20 * base::Second);

  // Doubling 60 days would give 120, but the span is held at its upper limit of 90 days.
  a.win = timewin::Live(60 * 24 * base::Hour);
  ASSERT_FALSE(run("time.zoom-out"));
  EXPECT_EQ(a.win.Span, 90 * 24 * base::Hour);

  auto now = a.now();
  // The window ends 24 hours ago and spans 6 hours. A far step back moves it by its whole span, so
  // the new end is 30 hours ago.
  a.win = timewin::Until(now - std::chrono::hours(24), 6 * base::Hour, now);
  ASSERT_FALSE(run("time.back far=true"));
  EXPECT_EQ(a.win.End, now - std::chrono::hours(30));
  EXPECT_FALSE(a.win.Live);

  ASSERT_FALSE(run("time.forward"));
  ASSERT_FALSE(run("time.live"));
  EXPECT_TRUE(a.win.Live);

  ASSERT_FALSE(run("time.last span=2d"));
  EXPECT_EQ(a.win, timewin::Live(48 * base::Hour));
  // A refused span must leave the window as it was, and the text returned to the caller must also
  // appear in the pane's note.
  timewin::Window kept = a.win;
  EXPECT_EQ(run("time.last span=0s").Text(), "span \"0s\": not a span such as 15m, 6h or 7d");
  EXPECT_EQ(a.win, kept);
  EXPECT_EQ(a.current().note, "span \"0s\": not a span such as 15m, 6h or 7d");
  // An end in the future is pulled back to the present, but the window is fixed there and does not
  // become live.
  ASSERT_FALSE(run("time.last span=1h until=2200-01-01T00:00:00Z"));
  EXPECT_FALSE(a.win.Live);
  EXPECT_EQ(a.win.End, a.now());
  EXPECT_EQ(a.win.Span, base::Hour);
}

TEST(Commands, FilterAndMergeAreVisitsThatBackUndoes) {
  twelveWorld tw;
  shellRig r;
  app& a = r.a();
  recordingOps ops;
  ops.a = &a;
  a.ops = &ops;
  a.world = tw.w.get();
  // The pass comes before the pane is read, so that its view and camera already reflect the
  // attached world.
  ASSERT_FALSE(r.lp->pass(true));
  pane& p = a.current();

  // Kept from before the filter, so the comparison below shows that filter.set itself moved the
  // camera's target.
  scene::Place framedAll = p.cam->Target();
  ASSERT_FALSE(a.runCommand("filter.set", {{"text", "status:warn"}}));
  EXPECT_EQ(p.filterText, "status:warn");
  ASSERT_NE(p.view.Filter, nullptr);
  // The topology lens frames what the filter matches.
  EXPECT_FALSE(p.cam->Target() == framedAll);
  // Counted by hand over the same snapshot as a check on matching. Match adds 1 or 0, and
  // returning true carries the walk on to the next entity.
  int64_t want = 0;
  p.view.World->Entities([&](const model::Entity& e) {
    want += p.view.Filter->Match(e);
    return true;
  });
  // Without a match both counts could be 0 and agree for no good reason.
  EXPECT_GT(want, 0);
  EXPECT_EQ(a.matching(), want);
  ASSERT_FALSE(a.runCommand("filter.set", {}));
  EXPECT_EQ(p.filterText, "");
  EXPECT_EQ(p.view.Filter, nullptr);
  ASSERT_FALSE(a.runCommand("nav.back", {}));
  EXPECT_EQ(p.filterText, "status:warn");
  ASSERT_FALSE(a.runCommand("filter.clear", {}));
  // Clearing a filter that is already clear changes nothing, so it must not add a visit that
  // nav.back would then have to step through.
  size_t visits = p.history.BackList().size();
  ASSERT_FALSE(a.runCommand("filter.clear", {}));
  EXPECT_EQ(p.history.BackList().size(), visits);

  // Only spaces: no filter, the text kept.
  ASSERT_FALSE(a.runCommand("filter.set", {{"text", "   "}}));
  EXPECT_EQ(p.filterText, "   ");
  EXPECT_EQ(p.view.Filter, nullptr);
  // Only the first 15 characters are compared, which is the parameter, the quoted value and the
  // colon; the wording of the filter error after them is left open.
  EXPECT_EQ(a.runCommand("filter.set", {{"text", "status:"}}).Text().substr(0, 15), "text \"status:\":");

  // Merge twice: merged again, two more places in the history.
  size_t depth = p.history.BackList().size();
  ASSERT_FALSE(a.runCommand("view.merge", {}));
  EXPECT_TRUE(p.apart);
  EXPECT_TRUE(p.view.Merge.Absent());
  ASSERT_FALSE(a.runCommand("view.merge", {}));
  EXPECT_FALSE(p.apart);
  EXPECT_FALSE(p.view.Merge.Absent());
  EXPECT_EQ(p.history.BackList().size(), depth + 2);
}

TEST(Commands, MergeGroupsKeepTheirFacesOverAnAttributeOnlySnapshot) {
  // Kind, source and name are taken from the reference itself, so an entity cannot disagree with
  // its own reference.
  auto ent = [](const char* ref, const char* team) {
    model::Entity e;
    e.Ref = ref;
    e.Kind = model::EntityRef(ref).Kind();
    e.Source = model::EntityRef(ref).Module();
    e.Name = model::EntityRef(ref).Native();
    e.Attrs["team"] = model::String(team);
    return e;
  };
  auto st = model::NewStore();
  auto [s1, e1] = st->Apply(model::ChangeSet{
      .Upserts = {ent("p/host/a", "x"), ent("p/host/b", "x"), ent("p/host/c", "x")},
      .Edges = {model::Edge{.From = "p/host/a", .To = "p/host/b", .Rel = "same_as", .Source = "p"}}});
  shellRig r;
  app& a = r.a();
  pane& p = a.current();
  p.view.World = s1;
  a.regroup();
  ASSERT_FALSE(p.view.Merge.Absent());
  model::EntityRef face = p.view.Merge.Face(model::EntityRef("p/host/b"));
  // A pointer and not a copy: the address compared later shows that the very same list was kept,
  // which equal contents would not prove.
  const auto* members = &p.view.Merge.Members(face);
  // An attribute changes: the same faces and member lists over the new world.
  auto [s2, e2] = st->Apply(model::ChangeSet{.Upserts = {ent("p/host/b", "y")}});
  // The rest depends on this. If the new snapshot counted as another graph, regroup would have no
  // reason to keep the groups.
  ASSERT_TRUE(s2->SameGraph(s1.get()));
  p.view.World = s2;
  a.regroup();
  // The groups have to move on to the new snapshot even though their faces and member lists stay.
  EXPECT_EQ(p.view.Merge.World(), s2);
  EXPECT_EQ(p.view.Merge.Face(model::EntityRef("p/host/b")), face);
  EXPECT_EQ(&p.view.Merge.Members(face), members);
  // The same snapshot again keeps the groups as they are.
  model::SnapshotPtr kept = p.view.Merge.World();
  a.regroup();
  EXPECT_EQ(p.view.Merge.World(), kept);
  // Apart: no groups.
  p.apart = true;
  a.regroup();
  EXPECT_TRUE(p.view.Merge.Absent());
}

TEST(Commands, MatchingCountsOncePerSnapshotAndFilter) {
  twelveWorld tw;
  shellRig r;
  app& a = r.a();
  a.world = tw.w.get();
  ASSERT_FALSE(r.lp->pass(true));
  pane& p = a.current();
  int counted = 0;
  a.offers = [&](const model::Entity&, std::string_view) { return false; };
  ASSERT_FALSE(a.runCommand("filter.set", {{"text", "status:warn"}}));
  model::SnapshotPtr first = p.view.World;
  int64_t n = 0;
  for (int i = 0; i < 10; i++) {
    // A changed address in p.matched.world marks a fresh count. The first round is counted in any
    // case, whatever the cache held before it.
    const void* before = p.matched.world.get();
    n = a.matching();
    counted += before != p.matched.world.get() || i == 0;
  }
  // A new snapshot object (the same content) is counted again.
  p.view.World = std::make_shared<model::Snapshot>(*first);
  const void* before = p.matched.world.get();
  EXPECT_EQ(a.matching(), n);
  counted += before != p.matched.world.get();
  // One for the first round, none for its nine repeats and one for the copied snapshot, which has
  // equal content at another address.
  EXPECT_EQ(counted, 2);
}

// A plural word finds both the plural name ending in _total and the singular one ending in _count,
// while the singular "request" does not find requests_total. A name that equals the word is found
// as it is.
TEST(Commands, MeasureForAndSeverities) {
  std::vector<std::string> names = {"bytes", "api.requests_total", "api.request_count"};
  struct {
    const char* word;
    std::vector<std::string> names;
    const char* want;
  } cases[] = {
      {"requests", {"api.requests_total"}, "api.requests_total"},
      {"requests", {"api.request_count"}, "api.request_count"},
      {"request", {"api.requests_total"}, ""},
      {"bytes", names, "bytes"},
  };
  for (const auto& tc : cases) EXPECT_EQ(measureFor(tc.word, tc.names), tc.want) << tc.word;
  EXPECT_EQ(nextSeverity("critical"), "debug");
  EXPECT_EQ(nextSeverity("info"), "warn");
}

TEST(Commands, AKeyBoundToARefusedCommandPutsItsReasonInTheNote) {
  shellRig r;
  app& a = r.a();
  input::Event k;
  k.Kind = input::Kind::KeyPress;
  k.Key = 'a';
  a.handle(k);
  // handle is given only the key, so the note is where the reason for the refusal has to show.
  // Nothing is focused in a fresh rig, hence this text.
  EXPECT_EQ(a.current().note, "focus an entity to see its actions");
}

// A command whose operation is not in this build fails, and says so in the
// window's note, whichever way it was run.
TEST(Commands, ACommandNotInThisBuildSaysSoInTheNote) {
  const struct {
    const char* name;
    const char* id;
    // The lambdas capture nothing, so they convert to plain function pointers, and each case gets
    // the app of its own fresh rig.
    void (*run)(app&);
  } cases[] = {
      {"a bound key", "grid.sort", [](app& a) { a.handle(keyEvent(input::KeyF4)); }},
      {"the runner", "grid.sort", [](app& a) { (void)a.runCommand("grid.sort", {}); }},
      {"a palette row", "grid.sort",
       [](app& a) {
         // The query brings up the command's row and Enter runs it, so the failure passes through
         // the palette instead of a key binding.
         a.palette->openWith(">grid.sort");
         a.handle(keyEvent(input::KeyEnter));
       }},
      {"a key the open palette leaves", "grid.sort",
       [](app& a) {
         a.palette->openWith("");
         a.handle(keyEvent(input::KeyF4));
       }},
  };
  for (const auto& c : cases) {
    shellRig r;
    app& a = r.a();
    a.hooks = a.palette.get();
    // Bound for every case so that the setup is the same, although only two of them press F4.
    auto f4 = command::parseBinding("f4", "grid.sort", 1);
    ASSERT_TRUE(f4);
    ASSERT_FALSE(a.bindKeys({*f4}));
    c.run(a);
    EXPECT_EQ(a.current().note, std::string(c.id) + " is not in this build yet") << c.name;
  }
}

TEST(Commands, LinksCycleWithTheirNotesAndLensKeysSwitch) {
  shellRig r;
  app& a = r.a();
  const char* notes[] = {"links: focus, drawn only from what is hovered or focused", "links: all, every one drawn",
                         "links: groups, those between groups drawn from what is hovered or focused"};
  // Each run of the command moves one setting on, so the notes have to come in this order; after
  // the third the setting is back at 0.
  for (const char* want : notes) {
    ASSERT_FALSE(a.runCommand("view.links", {}));
    EXPECT_EQ(a.current().note, want);
  }
  EXPECT_EQ(a.current().topo->Topology().Links(), 0);
  ASSERT_FALSE(a.runCommand("lens.grid", {}));
  EXPECT_EQ(a.current().lensName(), "grid");
  ASSERT_FALSE(a.runCommand("view.pan-left", {}));  // no mover: nothing
  ASSERT_FALSE(a.runCommand("lens.show", {{"lens", "topology"}}));
  EXPECT_EQ(a.current().lensName(), "topology");
  // The command returns no error here; that nothing can be reloaded is told only in the note.
  EXPECT_FALSE(a.runCommand("config.reload", {}));
  EXPECT_EQ(a.current().note, "the config cannot be reloaded here");
}

}  // namespace
}  // namespace vantrel::app
