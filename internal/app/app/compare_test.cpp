// The compare commands on the real application: which entities and windows
// a command compares, its notes, the history, swapping, the heads' clicks,
// and the two side feeds over the demo's files.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/app/app/app.h"
#include "internal/app/apptest/demo_files.h"
#include "internal/app/app/compare.h"
#include "internal/app/feeds/series_feed.h"
#include "internal/app/pane/pane.h"
#include "internal/app/world/world.h"
#include "internal/demo/files.h"
#include "internal/demo/folder.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/config.h"
#include "internal/kernel/log.h"
#include "internal/kernel/service.h"
#include "internal/kernel/string_writer.h"
#include "internal/lens/compare/compare.h"
#include "internal/text/texttest/texttest.h"
#include "modules/file/module.h"
#include "sdk/module/registry.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kSec = 1'000'000'000;
// 2026-03-05 12:00:00 UTC.
const base::Clock::WallTime kNoon{std::chrono::seconds(1772712000)};

// Carries the time since the epoch over unchanged, so expected window edges can be written as
// kNoon minus a span.
model::TimePoint at(base::Clock::WallTime t) { return model::TimePoint(t.time_since_epoch()); }

// An entity of module sys with status OK; its ref prints as sys/host/ followed by the id.
model::Entity host(std::string_view id) {
  model::Entity e;
  e.Ref = *model::NewEntityRef("sys", "host", id);
  e.Kind = model::Kind("host");
  e.Source = model::ModuleID("sys");
  e.Status.Level = model::StatusLevel::OK;
  return e;
}

// An application over a small world of five hosts, with the clock held at noon and no series
// feeds, so windows can be checked exactly and nothing loads in the background.
struct Compare : ::testing::Test {
  kernel::StringWriter out;
  std::shared_ptr<kernel::Logger> log = std::make_shared<kernel::Logger>(out, kernel::LevelInfo, kernel::NewRing(16));
  kernel::Bus bus;
  base::FakeClock clock{kNoon};
  std::unique_ptr<world> w;
  std::unique_ptr<app> a = std::move(*app::make(false, "linux", "x11", theme::Default(), clock, texttest::Shared()));
  model::EntityRef x = host("x").Ref, y = host("y").Ref, z = host("z").Ref, m1 = host("m1").Ref, m2 = host("m2").Ref;

  Compare() {
    w = std::make_unique<world>(std::vector<modhost::Instance>{{model::ModuleID("sys"), "file", nullptr, {}}},
                                model::StoreOptions{}, bus, log, clock);
    a->world = w.get();
    p().w = 960;
    p().h = 640;
    // A live hour: with the clock at noon the left side runs from 11:00 to 12:00.
    a->win = timewin::Live(base::Hour);
    model::ChangeSet cs;
    cs.Upserts = {host("x"), host("y"), host("z"), host("m1"), host("m2")};
    // This edge makes m1 and m2 one merged entity as long as the pane merges, which
    // EntitiesThatAreOne relies on.
    model::Edge same;
    same.From = m1;
    same.To = m2;
    same.Rel = model::Relation("same_as");
    same.Source = model::ModuleID("sys");
    cs.Edges = {same};
    EXPECT_FALSE(w->coal().Submit(base::Background(), model::ModuleID("sys"), std::move(cs)));
    (void)a->syncWhy();
  }
  pane& p() { return a->current(); }
  // Needs the pane's compare lens to exist; the pair is returned by value, so a test can keep it
  // and compare it with a later one.
  compare::Pair shown() { return p().cmp->Pair(); }
  // Expects no error. A comparison that is turned down with a note still passes here, so tests
  // check the note themselves.
  void run(std::string_view id, command::Args args = {}) { EXPECT_FALSE(a->runCommand(id, args)) << id; }
};

// Each row gives a selection and a focus, and either the two sides expected or empty refs where
// the note is expected. The rows cover both branches of compareSelected and each way to miss them:
// too few, too many, and a focus equal to the selected entity.
TEST_F(Compare, SelectedEntities) {
  ASSERT_NE(p().cmp, nullptr);
  // Spelled out because the constant in compare.cpp is local to that file.
  const std::string needTwo =
      "Compare needs two entities: Shift+click to select them, or focus one and select another";
  struct {
    const char* name;
    std::vector<model::EntityRef> selected;
    model::EntityRef focus;
    model::EntityRef left, right;  // empty: the note
  } cases[] = {
      {"two selected", {y, x}, {}, y, x},
      {"one selected, the focus elsewhere", {y}, x, x, y},
      {"the focus on the selected one", {x}, x, {}, {}},
      {"one selected, no focus", {x}, {}, {}, {}},
      {"none", {}, x, {}, {}},
      {"three", {x, y, z}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts outside Compare, so a refused one can be told by the lens still being
    // topology.
    run("lens.topology");
    p().note.clear();
    a->selected = c.selected;
    p().focus = c.focus;
    (void)a->updateLenses();
    // Read after the lens change and the direct edits, so only the command's own visit can add to
    // it.
    size_t depth = p().history.BackList().size();
    run("compare.selected");
    if (c.left.empty()) {
      EXPECT_EQ(p().note, needTwo);
      EXPECT_EQ(p().lensName(), "topology");
      EXPECT_EQ(p().history.BackList().size(), depth);
      continue;
    }
    EXPECT_EQ(p().note, "");
    EXPECT_EQ(p().lensName(), "compare");
    EXPECT_EQ(p().focus, c.left);
    EXPECT_EQ(shown().A.Ref, c.left);
    EXPECT_EQ(shown().B.Ref, c.right);
    EXPECT_EQ(shown().A.Window.To, at(kNoon));
    // One visit makes one step back, however the two entities were chosen.
    EXPECT_EQ(p().history.BackList().size(), depth + 1);
  }
}

// With the hour ending at noon, plain before puts 10:00 to 11:00 on the right, and ago 7d puts
// 11:00 to 12:00 of 26 February there. The left side stays on the current window throughout.
TEST_F(Compare, BeforeAndAgo) {
  run("compare.before");
  EXPECT_EQ(p().note, "compare with before needs a focus: click an entity first");
  EXPECT_NE(p().lensName(), "compare");

  p().focus = x;
  p().note.clear();
  run("compare.before");
  ASSERT_EQ(p().lensName(), "compare");
  EXPECT_EQ(shown().A.Window.From, at(kNoon - 1h));
  EXPECT_EQ(shown().A.Window.To, at(kNoon));
  EXPECT_EQ(shown().B.Window.From, at(kNoon - 2h));
  EXPECT_EQ(shown().B.Window.To, at(kNoon - 1h));

  run("compare.before", {{"ago", "7d"}});
  EXPECT_EQ(shown().A.Window.To, at(kNoon));
  EXPECT_EQ(shown().B.Window.To, at(kNoon - 7 * 24h));
  EXPECT_EQ(shown().B.Window.From, at(kNoon - 7 * 24h - 1h));
  // The offset is kept in the place itself, so history and the poll can build the same pair again.
  EXPECT_EQ(a->here().Ago, 7 * 24 * base::Hour);

  // The longest span there is: a window long ago, written whatever its year.
  run("compare.before", {{"ago", "106751d"}});
  EXPECT_EQ(p().note, "");
  // 106751 days are 9,223,286,400 seconds, which just fits a signed 64-bit count of nanoseconds;
  // one day more would not.
  EXPECT_EQ(shown().B.Window.To, at(kNoon - 106751 * 24h));
  (void)a->pollSeries();

  // Refused by the registry before the command runs.
  compare::Pair before = shown();
  // Calls runCommand directly, since run would fail the test on the error expected here.
  for (const char* bad : {"0", "-1h", "x"}) {
    SCOPED_TRACE(bad);
    base::Error err = a->runCommand("compare.before", {{"ago", bad}});
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("not a span such as 15m, 6h or 7d"), std::string::npos) << err.Text();
    EXPECT_EQ(shown(), before);
  }

  // Back leaves the comparisons one by one.
  a->back();
  a->back();
  a->back();
  // Three comparisons were visited: plain, 7d and 106751d. Three steps back are enough only if the
  // refused commands left no history.
  EXPECT_NE(p().lensName(), "compare");
}

// Whether two refs are the same entity depends on the pane's merge groups: m1 and m2 are refused
// while merged and accepted once the pane holds them apart. A refusal must leave the lens and the
// history as they were.
TEST_F(Compare, EntitiesThatAreOne) {
  const std::string same = "both are the same entity: select two different ones";
  struct {
    const char* name;
    model::EntityRef l, r;
    bool apart;
    bool ok;
  } cases[] = {
      {"a equal to b", x, x, false, false},
      {"two members merged", m1, m2, false, false},
      {"two members apart", m1, m2, true, true},
      {"two entities", x, y, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("lens.topology");
    // The setting carries over from the case before, so it is toggled only when it differs from
    // what this case needs.
    if (p().apart != c.apart) a->toggleMerge();
    p().note.clear();
    size_t depth = p().history.BackList().size();
    run("compare.entities", {{"a", c.l.String()}, {"b", c.r.String()}});
    EXPECT_EQ(p().lensName(), c.ok ? "compare" : "topology");
    EXPECT_EQ(p().note, c.ok ? "" : same);
    EXPECT_EQ(p().history.BackList().size(), depth + (c.ok ? 1 : 0));
  }
  // A well-formed ref to an entity the world does not hold is an error from the command, not a
  // note.
  base::Error err = a->runCommand("compare.entities", {{"a", x.String()}, {"b", "sys/host/nowhere"}});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("not in the world"), std::string::npos) << err.Text();
}

// The fixture's panes have no feeds, so followSide takes its empty-feed path and hands each side
// an empty series. The swap is then checked on the pair, on the place and across a poll.
TEST_F(Compare, SwapAndNoFeeds) {
  run("compare.swap");
  EXPECT_EQ(p().note, "swapping sides needs Compare open");

  run("compare.entities", {{"a", x.String()}, {"b", y.String()}});
  // No series feeds: both sides arrive empty at once.
  a->pollSeries();
  // Have tells that a side has arrived, not that it holds data: both are true here while there are
  // no rows.
  EXPECT_TRUE(p().cmp->Have(0) && p().cmp->Have(1));
  std::vector<compare::Row> rows;
  EXPECT_TRUE(p().cmp->Rows(rows).empty());

  size_t depth = p().history.BackList().size();
  run("compare.swap");
  EXPECT_EQ(shown().A.Ref, y);
  EXPECT_TRUE(a->here().Swapped);
  // The poll rebuilds the pair from the place, so the left side stays y only if the place recorded
  // the swap.
  a->pollSeries();
  EXPECT_EQ(shown().A.Ref, y);
  run("compare.swap");
  EXPECT_EQ(shown().A.Ref, x);
  EXPECT_FALSE(a->here().Swapped);
  // Two swaps and no visits: Back has nothing of them to undo.
  EXPECT_EQ(p().history.BackList().size(), depth);
}

// A click on a side's head leaves Compare for the topology with that entity in focus, but only
// once the lens has finished opening.
TEST_F(Compare, ClickingAHead) {
  run("compare.entities", {{"a", x.String()}, {"b", y.String()}});
  a->pollSeries();  // lays the lens out
  auto head = p().cmp->ScreenOf(y);
  ASSERT_TRUE(head);
  a->click({}, head->X, head->Y);  // still opening
  EXPECT_EQ(p().lensName(), "compare");
  // Steps the view by 16 ms until it is fully open, with 100 steps (1.6 s of view time) as the
  // limit so a stuck opening ends the loop.
  for (int i = 0; i < 100 && p().cmp->Opened() < 1; i++) a->stepView(16 * base::Millisecond);
  a->click({}, head->X, head->Y);
  EXPECT_EQ(p().lensName(), "topology");
  EXPECT_EQ(p().focus, y);
  // The right-hand entity belongs to the comparison and must not linger in the place visited next.
  EXPECT_TRUE(a->here().Other.empty());
}

// ---- over the demo's files ----

bool until(app& a, const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    (void)a.syncWhy();
    (void)a.pollSeries();
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}


// The metric names of the lens's rows, copied out as strings; used in failure messages and to
// count rows.
std::vector<std::string> metrics(const compare::Lens& l) {
  std::vector<compare::Row> rows;
  std::vector<std::string> out;
  for (const compare::Row& r : l.Rows(rows)) out.emplace_back(r.Metric);
  return out;
}

// True when some row has this metric on the side or sides asked for. For Both it also wants N
// above zero on each side, so a row without data does not pass.
bool hasMetric(const compare::Lens& l, std::string_view m, compare::Only only) {
  std::vector<compare::Row> rows;
  for (const compare::Row& r : l.Rows(rows))
    if (r.Metric == m && r.Only == only && (only != compare::Only::Both || (r.A.N > 0 && r.B.N > 0))) return true;
  return false;
}

// Follows one pane through a whole session over real feeds: load two hosts, swap, leave, come
// back, change one side, then compare a service with its own past. The steps build on each other,
// so their order matters.
TEST(CompareFeeds, TheDemoFilesThroughBothSides) {
  demoFiles d;
  ASSERT_NO_FATAL_FAILURE(d.start(texttest::Shared()));
  d.feedSeries();
  d.ap->current().w = 960;
  d.ap->current().h = 640;
  app& a = *d.ap;
  pane& p = a.current();
  ASSERT_NE(p.cmp, nullptr);
  // Unlike the fixture above, this pane has a feed for each side.
  ASSERT_TRUE(p.cmpFeeds[0] && p.cmpFeeds[1]);
  std::vector<model::EntityRef> hosts, services;
  d.wp->snap()->ByKind(model::Kind("host"), [&](const model::EntityRef& r) { hosts.push_back(r); });
  d.wp->snap()->ByKind(model::Kind("service"), [&](const model::EntityRef& r) { services.push_back(r); });
  // Two hosts for the first comparison and a third to replace the right side later.
  ASSERT_GE(hosts.size(), 3u);
  ASSERT_FALSE(services.empty());
  // Sorted so that the hosts picked do not depend on the order in which the snapshot lists them.
  model::sortRefs(hosts);

  ASSERT_FALSE(a.runCommand("compare.entities", {{"a", hosts[0].String()}, {"b", hosts[1].String()}}));
  ASSERT_EQ(p.lensName(), "compare");
  ASSERT_TRUE(until(a, [&] { return p.cmp->Have(0) && p.cmp->Have(1); })) << p.note;
  EXPECT_TRUE(hasMetric(*p.cmp, "cpu.utilisation", compare::Only::Both)) << ::testing::PrintToString(metrics(*p.cmp));
  EXPECT_EQ(p.cmpRefs[0], hosts[0]);
  EXPECT_EQ(p.cmpRefs[1], hosts[1]);

  // Swapping fetches nothing.
  uint64_t f0 = p.cmpFeeds[0]->fetches(), f1 = p.cmpFeeds[1]->fetches();
  ASSERT_FALSE(a.runCommand("compare.swap", {}));
  // Polling between the swaps matters: a feed that had not moved with its ref would be reopened
  // here and fetch again.
  a.pollSeries();
  ASSERT_FALSE(a.runCommand("compare.swap", {}));
  a.pollSeries();
  // The sum is compared because it holds whichever index each feed sits at.
  EXPECT_EQ(p.cmpFeeds[0]->fetches() + p.cmpFeeds[1]->fetches(), f0 + f1);
  EXPECT_EQ(p.cmp->Pair().A.Ref, hosts[0]);

  // Leaving closes both feeds at the next poll; the lens keeps its rows.
  size_t rows = metrics(*p.cmp).size();
  ASSERT_FALSE(a.runCommand("view.unfocus", {}));
  ASSERT_NE(p.lensName(), "compare");
  a.pollSeries();
  EXPECT_FALSE(p.cmpFeeds[0]->on() || p.cmpFeeds[1]->on());
  // Cleared refs differ from any real entity, so the poll after coming back points both feeds at
  // their hosts again.
  EXPECT_TRUE(p.cmpRefs[0].empty() && p.cmpRefs[1].empty());
  // The same pair again: the rows held show until fresh series come.
  a.back();
  ASSERT_EQ(p.lensName(), "compare");
  EXPECT_EQ(metrics(*p.cmp).size(), rows);
  EXPECT_TRUE(p.cmp->Have(0) && p.cmp->Have(1));
  a.pollSeries();
  EXPECT_TRUE(p.cmpFeeds[0]->on() && p.cmpFeeds[1]->on());

  // A new entity on the right: that side loads again.
  ASSERT_FALSE(a.runCommand("compare.entities", {{"a", hosts[0].String()}, {"b", hosts[2].String()}}));
  // No poll has run since the command, so this is the work of the new pair alone: the unchanged
  // left side keeps its series and the right one is dropped.
  EXPECT_TRUE(p.cmp->Have(0));
  EXPECT_FALSE(p.cmp->Have(1));

  // A service over the window before: its request rate and latency.
  auto offers = [&](const model::EntityRef& s) {
    for (const module::Metric& m : a.feed->metrics(s))
      if (m.Name == "http.requests") return true;
    return false;
  };
  // Not every service need offer HTTP metrics, so the first that does is taken.
  auto svc = std::find_if(services.begin(), services.end(), offers);
  ASSERT_NE(svc, services.end());
  p.focus = *svc;
  // Both sides now name the same service; only their windows differ, so each feed is polled over
  // its own hour.
  ASSERT_FALSE(a.runCommand("compare.before", {}));
  ASSERT_TRUE(until(a, [&] { return p.cmp->Have(0) && p.cmp->Have(1); }));
  EXPECT_TRUE(hasMetric(*p.cmp, "http.requests", compare::Only::Both)) << ::testing::PrintToString(metrics(*p.cmp));
  EXPECT_TRUE(hasMetric(*p.cmp, "http.latency.p95", compare::Only::Both));
}

}  // namespace
}  // namespace vantrel::app
