// The what-changed log over real snapshots from the world-model store.
#include "internal/observe/observe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/testing/alloc_counter.h"
#include "sdk/model/store.h"

namespace vantrel::observe {
namespace {

using model::StatusLevel;

// The source is the module that owns the entity; added and gone count entities per source, so a
// test's choice of src decides whether something is a first load.
model::Entity ent(const std::string& src, const std::string& kind, const std::string& name,
                  StatusLevel level = StatusLevel::OK) {
  model::Entity e;
  e.Ref = *model::NewEntityRef(src, kind, name);
  e.Kind = model::Kind(kind);
  e.Name = name;
  e.Source = model::ModuleID(src);
  e.Status.Level = level;
  return e;
}

struct inView : Viewer {
  std::set<std::string> refs;
  bool InView(const model::EntityRef& r) override { return refs.count(r.String()) > 0; }
};

// A real store, a clock set by hand and a Log wired together. The zero interval and Unknown level
// pick the Log's defaults, ten seconds and Warn, on which the waits below depend. The clock and
// the viewer are declared before log because it reaches them by pointer, and for the same reason a
// Fixture must not be copied or moved.
struct Fixture {
  std::shared_ptr<model::Store> store = model::NewStore(model::StoreOptions{});
  Time now = Time(std::chrono::seconds(1796126400));
  inView view;
  Log log{Options{base::Duration(), [this] { return now; }, &view, StatusLevel::Unknown}};

  void apply(model::ChangeSet cs) {
    auto [snap, err] = store->Apply(std::move(cs));
    ASSERT_FALSE(err) << err.Text();
    log.Feed(snap);
  }
  void upsert(std::vector<model::Entity> es) {
    model::ChangeSet cs;
    cs.Upserts = std::move(es);
    apply(std::move(cs));
  }
  void later(int seconds) { now += std::chrono::seconds(seconds); }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& g : log.Groups()) out.push_back(g.Text());
    return out;
  }
};

using texts = std::vector<std::string>;

// Each step meets another rule of silence: a baseline snapshot, a source with no entities before,
// and a source with none left after. Only p3 and p4 are reported, since proc already had p1 and
// p2.
TEST(Log, FirstSnapshotFirstLoadAndModulesTurnedOffReportNothing) {
  Fixture f;
  model::ChangeSet first;
  first.Upserts = {ent("sys", "host", "a")};
  model::Event ev;
  ev.Kind = "restart";
  ev.Severity = model::Severity::Error;
  first.Events = {ev};
  f.apply(first);  // the first snapshot, with its event
  f.upsert({ent("proc", "process", "p1"), ent("proc", "process", "p2")});  // the module's first load
  EXPECT_EQ(f.texts(), texts{});
  f.later(1);
  f.upsert({ent("proc", "process", "p3"), ent("proc", "process", "p4")});
  EXPECT_EQ(f.texts(), texts{"2 processes appeared"});
  f.later(20);
  model::ChangeSet off;
  for (const char* p : {"p1", "p2", "p3", "p4"}) off.Removes.push_back(*model::NewEntityRef("proc", "process", p));
  f.apply(off);  // the module went away whole
  EXPECT_EQ(f.texts(), texts{"2 processes appeared"});
}

// In each case the first upsert is the baseline and the second the change under test. Only a
// change with one side at Warn or above is news, so OK to Unknown gives nothing.
TEST(Log, StatusChanges) {
  struct tc {
    StatusLevel from, to;
    texts want;
  } cases[] = {
      {StatusLevel::Warn, StatusLevel::OK, {"1 host recovered"}},
      {StatusLevel::OK, StatusLevel::Crit, {"1 host went crit"}},
      {StatusLevel::OK, StatusLevel::Unknown, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.upsert({ent("sys", "host", "a", c.from)});
    f.upsert({ent("sys", "host", "a", c.to)});
    EXPECT_EQ(f.texts(), c.want) << int(c.from) << "→" << int(c.to);
  }
  // Warn then crit within the interval: one group under the latest change.
  Fixture f;
  f.upsert({ent("sys", "host", "a")});
  f.upsert({ent("sys", "host", "a", StatusLevel::Warn)});
  f.later(5);
  // The Warn group is still open after five seconds, so unmove takes its only host out, the empty
  // group is erased, and the Crit group stands alone.
  f.upsert({ent("sys", "host", "a", StatusLevel::Crit)});
  EXPECT_EQ(f.texts(), texts{"1 host went crit"});
}

TEST(Log, TwelveServicesWithinTheIntervalMakeOneGroup) {
  Fixture f;
  std::vector<model::Entity> all;
  for (int i = 0; i < 12; i++) all.push_back(ent("sys", "service", "s" + std::to_string(i)));
  f.upsert(all);
  for (int i = 0; i < 12; i++) {
    // Nine seconds is under the interval, which runs from the group's last change and not its
    // first, so the group stays open for the whole 99 seconds.
    f.later(9);
    f.upsert({ent("sys", "service", "s" + std::to_string(i), StatusLevel::Crit)});
  }
  auto groups = f.log.Groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].N, 12);
  EXPECT_EQ(groups[0].Names, (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4"}));
  EXPECT_EQ(groups[0].Text(), "12 services went crit");
}

model::Edge runsOn(const model::Entity& from, const model::Entity& to) {
  model::Edge e;
  e.From = from.Ref;
  e.To = to.Ref;
  e.Rel = model::Relation("runs_on");
  e.Source = from.Source;
  return e;
}

TEST(Log, MovesAlongRunsOn) {
  Fixture f;
  auto a = ent("k", "node", "node-a"), b = ent("k", "node", "node-b");
  auto w1 = ent("k", "container", "web-1"), w2 = ent("k", "container", "web-2");
  model::ChangeSet cs;
  cs.Upserts = {a, b, w1, w2};
  cs.Edges = {runsOn(w1, a), runsOn(w2, a)};
  f.apply(cs);
  // The old edge goes and the new one comes in the same change set; placed needs both in one step,
  // or it finds no place moved from.
  auto move = [&](const model::Entity& c) {
    model::ChangeSet m;
    m.RemoveEdges = {runsOn(c, a).Key()};
    m.Edges = {runsOn(c, b)};
    f.apply(m);
  };
  move(w1);
  EXPECT_EQ(f.texts(), texts{"web-1 moved from node-a to node-b"});
  // The clock stands still, so the second move joins the open group and the name gives way to a
  // count.
  move(w2);
  EXPECT_EQ(f.texts(), texts{"2 containers moved from node-a to node-b"});
}

TEST(Log, EventsCountUpPerEntity) {
  Fixture f;
  auto w1 = ent("k", "container", "web-1"), w2 = ent("k", "container", "web-2");
  f.upsert({w1, w2});
  auto restart = [&](const model::Entity& e) {
    model::ChangeSet cs;
    model::Event ev;
    ev.Entity = e.Ref;
    ev.Kind = "restart";
    ev.Severity = model::Severity::Warn;
    cs.Events = {ev};
    f.apply(cs);
  };
  // Four events at one time and of one kind, yet two groups: join also compares the entity.
  for (int i = 0; i < 3; i++) restart(w1);
  restart(w2);
  EXPECT_EQ(f.texts(), (texts{"web-1: 3 restarts", "web-2: 1 restart"}));
}

TEST(Log, At200GroupsTheOldestSeenGoesFirst) {
  for (bool someSeen : {true, false}) {
    Fixture f;
    std::vector<model::Entity> all;
    for (int i = 0; i < 201; i++) all.push_back(ent("sys", "host", "h" + std::to_string(i)));
    f.upsert(all);
    // Group h7 is in view and so seen at once; the 201st group then pushes it out and h0 stays.
    // With nothing seen, h0 goes as the oldest and h7 stays.
    if (someSeen) f.view.refs.insert(all[7].Ref.String());
    for (int i = 0; i < 201; i++) {
      f.later(11);  // each change its own group
      f.upsert({ent("sys", "host", "h" + std::to_string(i), StatusLevel::Crit)});
    }
    auto groups = f.log.Groups();
    ASSERT_EQ(groups.size(), kMaxGroups);
    bool hasH0 = groups.front().Names[0] == "h0";
    bool hasH7 = false;
    for (const auto& g : groups) hasH7 = hasH7 || g.Names[0] == "h7";
    EXPECT_EQ(hasH0, someSeen);
    EXPECT_EQ(hasH7, !someSeen);
  }
}

TEST(Log, NewsAndSeeing) {
  Fixture f;
  std::vector<model::Entity> all;
  for (const char* n : {"a", "b", "c", "d", "e"}) all.push_back(ent("sys", "host", n));
  f.upsert(all);
  f.view.refs.insert(all[4].Ref.String());
  f.upsert({ent("sys", "host", "e", StatusLevel::Crit)});  // in view: seen at once
  std::string buf;
  auto [text, id, level] = f.log.News(buf);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(level, StatusLevel::Unknown);
  f.later(11);
  f.upsert({ent("sys", "host", "a", StatusLevel::Warn)});
  f.later(11);
  f.upsert({ent("sys", "host", "b", StatusLevel::Crit), ent("sys", "host", "c", StatusLevel::Crit)});
  f.later(11);
  f.upsert({ent("sys", "host", "a", StatusLevel::OK)});  // the closed warn group keeps a
  // The text returned is the whole buffer, prefix included. Three groups are unseen by now, the
  // Warn of a, the Crit of b and c, and the recovery of a, so the newest leads and two are
  // counted.
  buf = "news: ";
  auto [t2, id2, level2] = f.log.News(buf);
  EXPECT_EQ(t2, "news: 1 host recovered · +2 more");
  // The headline names a recovery: it is not drawn as the crit it hides.
  EXPECT_EQ(level2, StatusLevel::OK);
  uint64_t v = f.log.Version();
  f.log.See(id2);
  EXPECT_GT(f.log.Version(), v);
  buf.clear();
  EXPECT_EQ(std::get<0>(f.log.News(buf)), "2 hosts went crit · +1 more");
  // With b in view and c not, the group stays unseen; it takes every kept entity.
  f.view.refs.insert(all[1].Ref.String());
  f.log.SeeInView();  // c is not in view
  buf.clear();
  EXPECT_EQ(std::get<0>(f.log.News(buf)), "2 hosts went crit · +1 more");
  f.view.refs.insert(all[2].Ref.String());
  f.log.SeeInView();
  buf.clear();
  EXPECT_EQ(std::get<0>(f.log.News(buf)), "1 host went warn");
  f.log.SeeAll();
  buf.clear();
  EXPECT_EQ(std::get<1>(f.log.News(buf)), 0u);

  // A warm buffer takes the news without allocating.
  f.later(11);
  f.upsert({ent("sys", "host", "d", StatusLevel::Crit)});
  buf.reserve(256);
  buf.clear();
  // The counter starts once the buffer has its room, so it sees News alone.
  base::AllocCounter allocs;
  (void)f.log.News(buf);
  EXPECT_EQ(allocs.Count(), 0u);
  EXPECT_EQ(buf, "1 host went crit");
}

TEST(Log, SkippedVersionsAreComparedWhole) {
  Fixture f;
  f.upsert({ent("sys", "host", "a"), ent("sys", "host", "b")});
  auto [s1, e1] = f.store->Apply(model::ChangeSet{{}, {}, {ent("sys", "host", "a", StatusLevel::Crit)}, {}, {}});
  auto [s2, e2] = f.store->Apply(model::ChangeSet{{}, {}, {ent("sys", "host", "c")}, {}, {}});
  // Feed jumps two versions and falls back to the full comparison, which must find both the Crit
  // of a and the new c.
  f.log.Feed(s2);  // s1 never fed
  texts got = f.texts();  // in the snapshot's own walk order
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (texts{"1 host appeared", "1 host went crit"}));
}

}  // namespace
}  // namespace vantrel::observe
