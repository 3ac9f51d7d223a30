/*
 * Drives the flow lens with small worlds and checks its read-outs, its draw output and its
 * picking. A test commits entities and edges, sets the fields of the shared view, and hands that
 * view to the lens through Open or Update. Update then rebuilds the graph, only narrows it, or
 * patches names and rates, and the count from Builds tells a rebuild from the rest. Positions
 * follow at the next draw, so a test that reads bars or bands must draw first, and settle if it
 * wants the resting places. Store, view, frame and lens keep their state through a test, so later
 * steps build on earlier ones.
 */
#include "internal/lens/flow/lens.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/input/input.h"
#include "internal/lens/flow/fixture.h"
#include "sdk/data/filter.h"
#include "sdk/model/snapshot.h"

namespace vantrel::flow {
namespace {

using namespace testing;

// Repeats the separator of lens.cpp, whose own constant sits in an unnamed namespace and cannot be
// reached from here. The two must stay equal, since whole descriptions are compared, including the
// separator they begin with.
const std::string kSep = "  \u00b7  ";

// A head that falls back to the native identifier shows just the part given here: "t/host/gone"
// reads as "gone".
std::string h(const std::string& n) { return "t/host/" + n; }

// The first line where two dumps differ, both ways; empty when equal.
std::string firstDifference(const std::string& a, const std::string& b) {
  size_t i = 0, line = 1;
  for (; i < a.size() && i < b.size() && a[i] == b[i]; i++) line += a[i] == '\n';
  if (i == a.size() && i == b.size()) return "";
  // Searches back from the character before the mismatch. If a[i] is itself a newline, a search
  // from i would find that one and report the line after.
  size_t from = a.rfind('\n', i == 0 ? 0 : i - 1);
  from = from == std::string::npos ? 0 : from + 1;
  // One start serves both strings because everything before the mismatch is equal. On a last line
  // without a newline the count stays huge, and substr then takes what is left.
  auto rest = [&](const std::string& s) { return s.substr(from, s.find('\n', from) - from); };
  return "line " + std::to_string(line) + ": " + rest(a) + " | " + rest(b);
}

// Two hops from a reach b and c, so c>d, the third band of the chain, drops out. The focus may be
// at either end of the chain, so both directions are covered.
TEST_F(Flow, NarrowsToTwoHopsAroundTheFocus) {
  struct tc {
    const char* name;
    std::vector<std::pair<const char*, const char*>> edges;
    const char* focus;
    std::vector<std::string> bands;
  } cases[] = {
      {"chain from a", {{"a", "b"}, {"b", "c"}, {"c", "d"}}, "a", {"a>b", "b>c"}},
      {"chain into d", {{"a", "b"}, {"b", "c"}, {"c", "d"}}, "d", {"b>c", "c>d"}},
      // a→y leaves an upstream node towards another entity.
      {"upstream of b", {{"x", "a"}, {"a", "b"}, {"a", "y"}}, "b", {"a>b", "x>a"}},
      {"no focus", {{"a", "b"}, {"b", "c"}, {"c", "d"}}, "", {"a>b", "b>c", "c>d"}},
  };
  for (const tc& c : cases) {
    // A new store per case keeps the edges of the case before out of the graph.
    store = std::make_unique<model::Store>(model::StoreOptions{});
    model::ChangeSet cs;
    for (const char* n : {"a", "b", "c", "d", "x", "y"}) cs.Upserts.push_back(ent(h(n)));
    for (auto [from, to] : c.edges) cs.Edges.push_back(traffic(h(from), h(to), "t", kReq, 1));
    commit(std::move(cs));
    // An empty ref means no focus: the lens then keeps every link and Around stays -1.
    view.Focus = model::EntityRef(*c.focus ? h(c.focus) : "");
    // Open forgets the world it held only when the lens was closed. Without this the lens would
    // compare the new store's snapshot with one from the previous case instead of starting over.
    lens.Close();
    open();
    EXPECT_EQ(bands(), c.bands) << c.name;
    // Around is an index into the sorted refs, not into the bands.
    EXPECT_EQ(lens.Around(), *c.focus ? int32_t(nodeOf(h(c.focus))) : -1) << c.name;
  }
}

TEST_F(Flow, TheHeadSaysWhatIsShown) {
  model::ChangeSet cs;
  cs.Upserts = {ent("p/service/web", model::StatusLevel::OK, "web-1"), ent(h("db")), ent(h("cache")), ent(h("lone")),
                ent(h("far")), ent(h("farther"))};
  // In bytes over all sources the two edges from web to db join into one band of 1500 + 500 =
  // 2000. With cache to web at 2500 and far to farther at 1 that makes three bands.
  cs.Edges = {traffic("p/service/web", h("db"), "p", kBytes, 1500), traffic("p/service/web", h("db"), "q", kBytes, 500, "calls"),
              traffic(h("cache"), "p/service/web", "p", kBytes, 2500), traffic(h("far"), h("farther"), "q", kBytes, 1)};
  commit(std::move(cs));
  view.Focus = model::EntityRef("p/service/web");
  open();
  // An empty module with a unit asks for the sum over every source. The choices are p, q and that
  // sum, hence "2 more choices" beside the one shown.
  lens.Choose({model::ModuleID(), kBytes});
  EXPECT_EQ(lens.Title(), "all sources \u00b7 bytes per second");
  // The counts cover the narrowed bands only: web's two bands touch web, db and cache, while far
  // and farther are left out although they are in the graph.
  EXPECT_EQ(lens.Description(), kSep + "2 flows between 3 entities" + kSep + "around web-1" + kSep + "2 more choices");
  // The node's rate is the larger of what comes in and what goes out.
  size_t web = nodeOf("p/service/web");
  std::string want;
  // Here 2500 comes in and 2000 goes out, so 2500 is written; the two are not added.
  AppendRate(want, kBytes, 2500);
  EXPECT_EQ(lens.Node(web).value, want);

  // A focus that carries none: every band, and its own name, not cut.
  view.Focus = model::EntityRef(h("lone"));
  lens.Update(view);
  // An entity without traffic is no node of the graph, so the focus is not found and narrowing
  // falls back to all bands.
  EXPECT_EQ(lens.Around(), -1);
  EXPECT_EQ(lens.Bands().size(), 3u);
  EXPECT_EQ(lens.Description(), kSep + "3 flows between 5 entities" + kSep + "lone carries none" + kSep + "2 more choices");
  // Not in the world: its native identifier.
  view.Focus = model::EntityRef(h("gone"));
  lens.Update(view);
  EXPECT_TRUE(lens.Description().find(kSep + "gone carries none") != std::string_view::npos) << lens.Description();

  // Source q alone has web to db at 500 and far to farther at 1. The focus on far leaves one of
  // them, which also checks the singular "flow".
  lens.Choose({model::ModuleID("q"), kBytes});
  view.Focus = model::EntityRef(h("far"));
  lens.Update(view);
  EXPECT_EQ(lens.Title(), "q \u00b7 bytes per second");
  // The number of other choices does not depend on which one is shown: it is still three less one.
  EXPECT_EQ(lens.Description(), kSep + "1 flow between 2 entities" + kSep + "around far" + kSep + "2 more choices");
}

TEST_F(Flow, NamesAreCutAtACharacterAndStatusesComeFromTheWorstMember) {
  std::string longName;
  // Two bytes per character, so that a cut at an odd byte would split one.
  for (int i = 0; i < 30; i++) longName += "\u00e9";  // 60 bytes
  std::string huge(1 << 20, 'n');
  model::ChangeSet cs;
  cs.Upserts = {ent(h("a"), model::StatusLevel::OK, longName), ent(h("b"), model::StatusLevel::OK),
                ent("q/host/b2", model::StatusLevel::Crit), ent(h("c"), model::StatusLevel::Warn, huge),
                ent(h("big"), model::StatusLevel::OK, huge)};
  // The same_as edge carries no traffic; it puts b and b2 into one group, which the lens shows as
  // a single node.
  cs.Edges = {model::Edge{.From = h("b"), .To = "q/host/b2", .Rel = "same_as", .Source = "t"},
              traffic(h("a"), h("b"), "t", kReq, 1), traffic(h("c"), "q/host/b2", "t", kReq, 1)};
  commit(std::move(cs));
  open();
  std::string_view name = lens.Node(nodeOf(h("a"))).name;
  // The limit of 40 leaves 39 bytes before the ellipsis. Byte 39 is the first half of the
  // twentieth character, so the cut steps back to 38 bytes, or 19 whole characters.
  EXPECT_EQ(name, longName.substr(0, 38) + "\u2026");
  // In a name of single-byte characters all 39 bytes stay, and the ellipsis adds three.
  EXPECT_EQ(lens.Node(nodeOf(h("c"))).name.size(), 39u + 3u);
  model::EntityRef face = view.Merge.Face(model::EntityRef(h("b")));
  // The node takes the worst status among the members, Crit from b2, whichever of the two is the
  // face.
  EXPECT_EQ(lens.Node(nodeOf(face.String())).status, model::StatusLevel::Crit);
  EXPECT_EQ(bands().size(), 2u) << "both edges reach the group's face";
  // A focus on the member that is not the face narrows around the face.
  view.Focus = face == model::EntityRef(h("b")) ? model::EntityRef("q/host/b2") : model::EntityRef(h("b"));
  lens.Update(view);
  EXPECT_EQ(lens.Around(), int32_t(nodeOf(face.String())));
  // A 1 MiB focus name that carries none reaches the head cut.
  view.Focus = model::EntityRef(h("big"));
  lens.Update(view);
  std::string_view d = lens.Description();
  // The parts add up to 565 bytes: 6 for a separator, 26 for "2 flows between 3 entities", 6 for
  // the next separator, and 511 + 3 + 13 for the cut name with " carries none".
  EXPECT_LT(d.size(), 600u);
  EXPECT_TRUE(d.ends_with(std::string(511, 'n') + "\u2026 carries none")) << d.substr(0, 80);
}

TEST_F(Flow, NextStepsThroughTheChoicesAndWraps) {
  world({h("a"), h("b"), h("c")}, {traffic(h("a"), h("b"), "a", kReq, 1), traffic(h("b"), h("c"), "b", kReq, 1)});
  open();
  auto names = [&] {
    std::vector<std::string> out;
    for (const ChoiceCount& c : lens.Choices()) out.push_back(c.String());
    return out;
  };
  // The order matters below, since Next steps through this list by index: the sum over all sources
  // comes last, at index 2.
  ASSERT_EQ(names(), (std::vector<std::string>{"a/requests", "b/requests", "*/requests"}));
  lens.Choose({model::ModuleID(), kReq});
  ASSERT_EQ(lens.Choice().String(), "*/requests");
  // From index 2 of three choices, (2 + 1) % 3 gives 0, the first one.
  lens.Next(1);
  EXPECT_EQ(lens.Choice().String(), "a/requests");
  lens.Choose({model::ModuleID(), kReq});
  // Chosen back to index 2 first, so a step of -1 lands on index 1. The step also replaces the
  // wanted choice, as the next lines check.
  lens.Next(-1);
  EXPECT_EQ(lens.Choice().String(), "b/requests");
  EXPECT_EQ(lens.Wanted().String(), "b/requests");

  // One choice: nothing to step, and no "more choices" in the head.
  store = std::make_unique<model::Store>(model::StoreOptions{});
  world({h("a"), h("b")}, {traffic(h("a"), h("b"), "a", kReq, 1)});
  // The lens was not closed, so Update itself has to take in the world of another store. Source b
  // is gone from it, and the resolved choice falls to a while the wanted one still names b.
  lens.Update(view);
  // With fewer than two choices Next returns before it touches the wanted choice.
  lens.Next(1);
  EXPECT_EQ(lens.Choice().String(), "a/requests");
  EXPECT_EQ(lens.Wanted().String(), "b/requests") << "the wanted choice stays until it is stepped or chosen";
  EXPECT_EQ(lens.Description(), kSep + "1 flow between 2 entities");
}

TEST_F(Flow, UpdatesRebuildOnlyWhenTheGraphCouldHaveChanged) {
  world({h("a"), h("b"), h("c")}, {traffic(h("a"), h("b"), "t", kReq, 1), traffic(h("b"), h("c"), "t", kReq, 2)});
  auto f = data::ParseFilter("kind:host");
  ASSERT_TRUE(f);
  // A filter is held on purpose: it makes entity changes and new rates rebuild, where an
  // unfiltered lens would take them in place.
  view.Filter = std::make_shared<data::Filter>(*f);
  open();
  draw();
  ASSERT_TRUE(lens.Placed());
  int64_t builds = lens.Builds();

  // Only events: no rebuild, nothing to draw.
  model::ChangeSet ev;
  ev.Events.push_back(model::Event{.ID = "e1", .Entity = h("a"), .At = model::TimePoint(std::chrono::seconds(10)),
                                   .Severity = model::Severity::Info, .Kind = "k", .Message = "m", .Source = "t"});
  // Kept to be put back after later commits, so that a change of grouping cannot be the cause of a
  // rebuild counted there.
  model::Groups merge = view.Merge;
  // Applied to the store directly, with only the world of the view replaced. The diff then names
  // no entity and no edge, and Update has nothing to report.
  auto [s, err] = store->Apply(std::move(ev));
  ASSERT_FALSE(err);
  view.World = s;
  EXPECT_FALSE(lens.Update(view));
  EXPECT_EQ(lens.Builds(), builds);
  EXPECT_TRUE(lens.Placed());

  // The selection: the hot bands, nothing placed again.
  view.Selected = {model::EntityRef(h("c"))};
  EXPECT_TRUE(lens.Update(view));
  EXPECT_EQ(lens.Builds(), builds);
  EXPECT_TRUE(lens.Placed());
  // Band 0 is a to b and band 1 is b to c. A band is hot when either end is selected, so c heats
  // only the second.
  EXPECT_FALSE(lens.Hot(0));
  EXPECT_TRUE(lens.Hot(1));
  // The focus narrows again without a rebuild.
  view.Focus = model::EntityRef(h("a"));
  EXPECT_TRUE(lens.Update(view));
  EXPECT_EQ(lens.Builds(), builds);
  // Narrowing changes which bands are kept, so the placement is dropped even though the graph
  // stays.
  EXPECT_FALSE(lens.Placed());

  // An equal filter in another object rebuilds; new merge groups of the
  // same faces and members do not.
  view.Filter = std::make_shared<data::Filter>(*f);
  // Filters are compared by pointer, not by their terms.
  EXPECT_TRUE(lens.Update(view));
  EXPECT_EQ(lens.Builds(), ++builds);
  view.Merge = model::GroupsOf(view.World);
  lens.Update(view);
  EXPECT_EQ(lens.Builds(), builds);
  // With a filter, a changed entity may pass or fail it: rebuilds.
  commit({.Upserts = {ent(h("c"), model::StatusLevel::Warn)}});
  view.Merge = merge;
  lens.Update(view);
  // Status alone changed here, but the lens does not look at which attribute the filter reads.
  EXPECT_EQ(lens.Builds(), ++builds);
  // An edge's new rate.
  world({}, {traffic(h("a"), h("b"), "t", kReq, 5)});
  view.Merge = merge;
  lens.Update(view);
  // Rates are not patched under a filter, because the lens does not keep whether an edge's old
  // band had passed it.
  EXPECT_EQ(lens.Builds(), ++builds);
  EXPECT_EQ(lens.Bands()[0].Rate, 5);
  // A closed lens ignores views.
  lens.Close();
  world({}, {traffic(h("a"), h("b"), "t", kReq, 6)});
  // A closed lens returns before it stores anything from the view.
  EXPECT_FALSE(lens.Update(view));
  EXPECT_EQ(lens.Builds(), builds);
}

// Entity changes that leave the graph alone rename and recolour nodes in
// place; after every change the lens draws what a lens built from scratch
// on the same view draws.
TEST_F(Flow, UpdatesInPlaceEndAsARebuildFromScratch) {
  model::ChangeSet cs;
  cs.Upserts = {ent(h("hub")), ent("q/host/hub2")};
  // The group's second member has a flow of its own, 3 to z15, which joins the hub's flow of 1
  // into one band of 4. A later step raises the 3 to 9, and the band must then be 1 + 9 = 10.
  cs.Edges = {model::Edge{.From = h("hub"), .To = "q/host/hub2", .Rel = "same_as", .Source = "t"},
              traffic("q/host/hub2", h("z15"), "t", kReq, 3)};
  // A crowded diagram, so that labels compete for room.
  for (int i = 0; i < 16; i++) {
    std::string a = h("a" + std::to_string(i)), z = h("z" + std::to_string(i));
    cs.Upserts.push_back(ent(a));
    cs.Upserts.push_back(ent(z));
    cs.Edges.push_back(traffic(a, h("hub"), "t", kReq, 1 + i));
    cs.Edges.push_back(traffic(h("hub"), z, "t", kReq, 16 - i));
  }
  commit(std::move(cs));
  // A small frame for 16 sources and 16 targets, so a changed name or mark can decide whether a
  // neighbour still gets its label.
  frame.Content = {0, 0, 700, 260};
  frame.Full = frame.Content;
  open();
  settle();

  using model::StatusLevel;
  // The steps run in order on one lens and one store, each starting from the world the last one
  // left. The focus is part of a step and is cleared again by an empty string; inPlace says
  // whether Update must manage without a rebuild.
  struct step {
    const char* what;
    std::vector<model::Entity> upserts;
    std::vector<model::Edge> edges;
    std::vector<model::EntityRef> removes;
    std::string focus;
    bool inPlace;
  } steps[] = {
      {"a warning gains a mark", {ent(h("a7"), StatusLevel::Warn)}, {}, {}, "", true},
      {"a long new name", {ent(h("z8"), StatusLevel::OK, "z8 with a name long enough to reach its neighbours")},
       {}, {}, "", true},
      {"several at once", {ent(h("a2"), StatusLevel::Crit, "a2 renamed"), ent(h("z3"), StatusLevel::Down)}, {}, {},
       "", true},
      {"a member's status reaches its face", {ent("q/host/hub2", StatusLevel::Crit)}, {}, {}, "", true},
      {"an entity no band touches", {ent(h("lone"), StatusLevel::Warn)}, {}, {}, "", true},
      {"the focus renamed", {ent(h("a5"), StatusLevel::OK, "a5 renamed")}, {}, {}, h("a5"), true},
      {"a warning back to normal", {ent(h("a7"), StatusLevel::OK)}, {}, {}, h("a5"), true},
      {"a new rate", {}, {traffic(h("a1"), h("hub"), "t", kReq, 40)}, {}, h("a5"), true},
      {"a rate of nothing", {}, {traffic(h("a1"), h("hub"), "t", kReq, 0)}, {}, "", true},
      {"a new rate within a band of two flows", {}, {traffic("q/host/hub2", h("z15"), "t", kReq, 9)}, {}, "", true},
      {"two rates at once", {}, {traffic(h("a3"), h("hub"), "t", kReq, 2), traffic(h("hub"), h("z3"), "t", kReq, 30)},
       {}, "", true},
      {"a rate in another unit", {}, {traffic(h("a4"), h("hub"), "t", kBytes, 4)}, {}, "", false},
      {"an entity removed", {}, {}, {model::EntityRef(h("z0"))}, "", false},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    model::ChangeSet c;
    c.Upserts = s.upserts;
    c.Edges = s.edges;
    c.Removes = s.removes;
    commit(std::move(c));
    // Compared before the focus is overwritten on the next line.
    const bool sameFocus = view.Focus == model::EntityRef(s.focus);
    view.Focus = model::EntityRef(s.focus);
    // Copies the animated values, three per node and five per band, as they are at the call and
    // not the targets they move to.
    auto places = [&] {
      std::vector<double> out;
      for (size_t i = 0; i < lens.Layout().Nodes.size(); i++) out.insert(out.end(), lens.NodeAt(i), lens.NodeAt(i) + 3);
      for (size_t j = 0; j < lens.Bands().size(); j++) out.insert(out.end(), lens.BandAt(j), lens.BandAt(j) + 5);
      return out;
    };
    const std::vector<double> before = places();
    int64_t builds = lens.Builds();
    // True for every step, even for an entity without a node: a diff that names entities counts as
    // a change.
    EXPECT_TRUE(lens.Update(view));
    EXPECT_EQ(lens.Builds() == builds, s.inPlace);
    // A new placement is made at the draw; its motion then settles, from
    // where each node and band was.
    draw();
    // Only rates changed and the same bands are kept, so the values can be compared one by one.
    // Right after the new placement they must still be the old ones, as the motion has not yet
    // taken a step.
    if (s.inPlace && sameFocus && s.upserts.empty()) {
      EXPECT_EQ(places(), before);
    }
    settle();
    const std::string got = draw();

    // The first placement after opening shows at once, so this lens needs no settling, while the
    // updated one had to come to rest before its dump was taken.
    Lens fresh{&textSystem()};
    fresh.Open(view, {});
    draw::List list2;
    fresh.Draw(list2, th, frame);
    EXPECT_EQ(firstDifference(got, texttest::Dump(list2)), "");

    EXPECT_EQ(lens.Description(), fresh.Description());
    // Stops the test on a mismatch, because the loops below use the fresh lens's indices on both
    // lenses.
    ASSERT_EQ(lens.Refs(), fresh.Refs());
    ASSERT_EQ(lens.Bands().size(), fresh.Bands().size());
    for (size_t j = 0; j < fresh.Bands().size(); j++) {
      EXPECT_EQ(lens.Bands()[j].From, fresh.Bands()[j].From);
      EXPECT_EQ(lens.Bands()[j].To, fresh.Bands()[j].To);
      EXPECT_EQ(lens.Bands()[j].Rate, fresh.Bands()[j].Rate) << "band " << j;
    }
    for (size_t i = 0; i < fresh.Refs().size(); i++) {
      Lens::NodeView a = lens.Node(i), b = fresh.Node(i);
      EXPECT_EQ(a.name, b.name);
      EXPECT_EQ(a.value, b.value);
      EXPECT_EQ(a.status, b.status);
      EXPECT_EQ(a.labelled, b.labelled) << a.name;
      EXPECT_EQ(a.isShort, b.isShort) << a.name;
    }
  }
  // Shown apart, the group's members are nodes of their own.
  size_t nodes = lens.Refs().size();
  view.Merge = model::Groups();
  int64_t builds = lens.Builds();
  lens.Update(view);
  EXPECT_EQ(lens.Builds(), builds + 1);
  // Both the hub and hub2 carry traffic, so splitting the group turns one node into two.
  EXPECT_EQ(lens.Refs().size(), nodes + 1);
}

TEST_F(Flow, NoChoiceDrawsTheEmptyStateAndPicksNothing) {
  world({h("a"), h("b")}, {});
  open();
  // The note about live rates is drawn only while the frame is not live; the last check of this
  // test covers the other side.
  frame.Live = false;
  std::string d = draw();
  EXPECT_NE(d.find("Nothing in view carries traffic"), std::string::npos) << d;
  EXPECT_NE(d.find("Flows come from edges with a rate"), std::string::npos);
  EXPECT_NE(d.find("Flow shows live rates, not the time window's"), std::string::npos);
  EXPECT_TRUE(lens.Title().empty());
  draw::Point mid{400, 250};
  EXPECT_FALSE(lens.Hit(mid));
  EXPECT_FALSE(lens.FlowAt(mid));
  EXPECT_FALSE(lens.Handle(input::Event{.Kind = input::Kind::Wheel, .Pos = {400, 250}, .Delta = {0, -1}}));

  auto f = data::ParseFilter("kind:nothing");
  ASSERT_TRUE(f);
  // There is traffic from here on, but the filter passes neither end, so the empty state must
  // blame the filter and not the world.
  view.Filter = std::make_shared<data::Filter>(*f);
  world({}, {traffic(h("a"), h("b"), "t", kReq, 1)});
  lens.Update(view);
  frame.Live = true;
  d = draw();
  EXPECT_NE(d.find("No traffic flows between entities that pass the filter"), std::string::npos) << d;
  EXPECT_EQ(d.find("live rates"), std::string::npos);
}

TEST_F(Flow, PicksNodesAndBandsHotFirst) {
  // Every source to every target: two of the four bands cross.
  world({h("a"), h("b"), h("c"), h("d"), h("e"), h("f")},
        {traffic(h("a"), h("c"), "t", kBytes, 500), traffic(h("a"), h("d"), "t", kBytes, 400),
         traffic(h("b"), h("c"), "t", kBytes, 300), traffic(h("b"), h("d"), "t", kBytes, 600),
         traffic(h("e"), h("f"), "t", kBytes, 0.5)});
  open();
  settle();
  // The small bar: one device pixel high, picked within 3 of its middle.
  size_t e = nodeOf(h("e"));
  ASSERT_LT(lens.NodeAt(e)[2], 2.01);
  draw::Point at = centreOf(e);
  EXPECT_EQ(lens.Hit({at.X, at.Y - 2.9f}), model::EntityRef(h("e")));
  EXPECT_EQ(lens.Hit({at.X + 12, at.Y - 2.9f}), model::EntityRef(h("e")));
  // Together with the checks around it this brackets the reach: up and down it ends between 2.9
  // and 3.5, and sideways 12 still hits while 14 misses.
  EXPECT_FALSE(lens.Hit({at.X, at.Y - 3.5f}));
  EXPECT_FALSE(lens.Hit({at.X - 14, at.Y}));
  EXPECT_EQ(lens.ScreenOf(model::EntityRef(h("e")))->Y, at.Y);

  // Where two band centre lines cross, the hot one answers, whichever is drawn later.
  auto centreY = [&](size_t j, float x) {
    const double* b = lens.BandAt(j);
    // The centre line runs from Y0 to Y1, moved down by half the band's width, along the curve (3
    // - 2t)t². It is flat at both ends and half way at t = 0.5, where (3 - 1) × 0.25 = 0.5. It has
    // to match the drawn curve for the crossing to be found.
    float t = (x - float(b[0])) / float(b[2] - b[0]), dy = float(b[3] - b[1]);
    return float(b[1]) + float(b[4]) / 2 + dy * (3 - 2 * t) * t * t;
  };
  draw::Point cross{};
  size_t i0 = 0, i1 = 0;
  bool found = false;
  for (size_t i = 0; i < 4 && !found; i++)
    for (size_t j = i + 1; j < 4 && !found; j++) {
      const double* b = lens.BandAt(i);
      for (float x = float(b[0]) + 1; x < float(b[2]) - 1 && !found; x += 0.25f) {
        float d0 = centreY(i, x) - centreY(j, x), d1 = centreY(i, x + 0.25f) - centreY(j, x + 0.25f);
        // A change of sign between two samples a quarter unit apart marks a crossing. The point
        // taken lies on band i and close enough to band j for both to be under it.
        if ((d0 <= 0) != (d1 <= 0)) found = true, cross = {x, centreY(i, x)}, i0 = i, i1 = j;
      }
    }
  ASSERT_TRUE(found);
  // Heating each of the two in turn shows that heat decides and not the drawing order, which is
  // the same both times.
  for (size_t hot : {i0, i1}) {
    // The reference stays good across the Update below, because a new selection only recomputes
    // the hot flags and leaves the bands where they are.
    const sankey::Link& l = lens.Bands()[hot];
    view.Selected = {lens.Refs()[size_t(l.From)]};
    lens.Update(view);
    auto f = lens.FlowAt(cross);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->From, lens.Refs()[size_t(l.From)]);
    EXPECT_EQ(f->To, lens.Refs()[size_t(l.To)]);
    EXPECT_EQ(f->Traffic.Unit, kBytes);
    EXPECT_EQ(f->Traffic.Rate, l.Rate);
  }
  EXPECT_FALSE(lens.FlowAt({cross.X, 2000}));
}

TEST_F(Flow, ATallDiagramScrollsAndKeepsItsOffset) {
  model::ChangeSet cs;
  cs.Upserts.push_back(ent(h("hub")));
  // Numbers from 1000 keep all names four digits long, so they sort in numeric order. The first
  // target carries 2000 and the others 1, which makes its bar by far the tallest.
  for (int i = 0; i < 200; i++) {
    cs.Upserts.push_back(ent(h("n" + std::to_string(1000 + i))));
    cs.Edges.push_back(traffic(h("hub"), h("n" + std::to_string(1000 + i)), "t", kReq, i == 0 ? 2000 : 1));
  }
  cs.Upserts.push_back(ent(h("quiet")));
  commit(std::move(cs));
  frame.Content = {0, 0, 800, 300};
  open();
  draw();
  const draw::Rect a = lens.Area();
  float most = lens.Layout().Height - a.H;
  // Leaves room for the offsets of 40 and 60 checked below, which a shorter diagram would clamp.
  ASSERT_GT(most, 80);
  input::Event wheel{.Kind = input::Kind::Wheel, .Pos = {a.X + 10, a.Y + 10}, .Delta = {0, -1}};
  EXPECT_TRUE(lens.Handle(wheel));
  EXPECT_EQ(lens.Top(), 40);
  wheel.Delta.Y = 1;
  lens.Handle(wheel);
  // The first turn up brings 40 back to 0; the second would go to -40 and has to be held at 0.
  lens.Handle(wheel);
  EXPECT_EQ(lens.Top(), 0) << "never above the top";
  wheel.Delta.Y = -1000;
  lens.Handle(wheel);
  EXPECT_EQ(lens.Top(), most) << "never past the bottom";
  wheel.Pos.Y = a.Y - 2;
  EXPECT_FALSE(lens.Handle(wheel)) << "the head does not scroll";
  lens.Home();
  EXPECT_EQ(lens.Top(), 0);
  lens.Pan({0, 1}, false);
  EXPECT_EQ(lens.Top(), 60);
  // Placed again (a focus that carries none): the offset stays.
  view.Focus = model::EntityRef(h("quiet"));
  lens.Update(view);
  EXPECT_FALSE(lens.Placed());
  draw();
  EXPECT_TRUE(lens.Placed());
  EXPECT_EQ(lens.Top(), 60);

  // The crowded column: the tallest node is labelled, most are not, and no
  // two labels of the column overlap.
  int labelled = 0, bare = 0;
  std::vector<float> ys;
  for (size_t i = 0; i < lens.Refs().size(); i++) {
    // The hub stands in the other column, so its label does not compete with these.
    if (lens.Refs()[i] == model::EntityRef(h("hub"))) continue;
    if (lens.Node(i).labelled) {
      labelled++;
      ys.push_back(float(lens.NodeAt(i)[1] + lens.NodeAt(i)[2] / 2));
    } else {
      bare++;
    }
  }
  EXPECT_TRUE(lens.Node(nodeOf(h("n1000"))).labelled);
  EXPECT_GT(labelled, 3);
  EXPECT_GT(bare, labelled);
  // Refs come in name order, which need not be the order down the column, and the gaps below are
  // only meaningful between neighbours.
  std::sort(ys.begin(), ys.end());
  for (size_t k = 1; k < ys.size(); k++) EXPECT_GE(ys[k] - ys[k - 1], 12) << k;
}

TEST_F(Flow, PlacementsSpringFromTheLast) {
  world({h("a"), h("b"), h("c")}, {traffic(h("a"), h("b"), "t", kReq, 10)});
  open();
  draw();
  EXPECT_TRUE(lens.Settled()) << "the first placement after opening shows at once";
  size_t b = nodeOf(h("b"));
  double wasY = lens.NodeAt(b)[1];
  // c is new: it grows from its middle and its band from width 0; b moves
  // from where it was.
  world({}, {traffic(h("a"), h("c"), "t", kReq, 10)});
  // The graph is rebuilt with a node more, so indices may shift. That is why b is looked up again
  // below and not read through the old index.
  lens.Update(view);
  draw();
  EXPECT_FALSE(lens.Settled());
  size_t c = nodeOf(h("c"));
  EXPECT_EQ(lens.NodeAt(c)[2], 0);
  EXPECT_EQ(lens.NodeAt(nodeOf(h("b")))[1], wasY);
  // Band 1 is the new one, a to c, after a to b.
  EXPECT_EQ(lens.BandAt(1)[4], 0);
  settle();
  EXPECT_TRUE(lens.Settled());
  EXPECT_GT(lens.BandAt(1)[4], 1);

  // Reduced motion: an animation under way ends at the next step, and a new
  // placement shows at once.
  world({}, {traffic(h("b"), h("c"), "t", kReq, 10)});
  lens.Update(view);
  draw();
  ASSERT_FALSE(lens.Settled());
  lens.SetReduceMotion(true);
  // One millisecond is far too short for the springs to come to rest, so being settled here is due
  // to reduced motion.
  lens.Step(base::Millisecond, th);
  EXPECT_TRUE(lens.Settled());
  // Closes a cycle, since a already flows to c, so the layout also has to place a band that runs
  // back.
  world({}, {traffic(h("c"), h("a"), "t", kReq, 10, "calls")});
  lens.Update(view);
  draw();
  EXPECT_TRUE(lens.Settled());
}

}  // namespace
}  // namespace vantrel::flow
