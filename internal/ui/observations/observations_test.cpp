/*
 * Feeds committed entity changes through a real model store into an observe::Log, updates a Panel
 * from that log and checks its rows, cursor and drawn commands. Wall time and steady time are
 * plain fields of the fixture, so ages, grouping and refresh depend on the test's own steps.
 * Changes reach the panel only at the next Update, and a row stops being new when the panel is
 * closed and opened again, so the expectations rest on the order of those calls. The two text
 * helpers are also tested alone.
 */
#include "internal/ui/observations/observations.h"

#include <gtest/gtest.h>

#include "internal/draw/list.h"
#include "internal/ui/chrome_fixture.h"
#include "sdk/model/store.h"

namespace vantrel::observations {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// 2026-03-08 10:06 UTC.
const observe::Time kNow = observe::Time(std::chrono::sys_days(std::chrono::year(2026) / 3 / 8)) + hours(10) + minutes(6);

// Module and kind are fixed, so the name alone decides the identity: committing the same name
// again updates that host.
model::Entity host(const std::string& name, model::StatusLevel level) {
  model::Entity e;
  e.Ref = *model::NewEntityRef("m", "host", name);
  e.Kind = model::Kind("host");
  e.Name = name;
  e.Source = model::ModuleID("m");
  e.Status.Level = level;
  return e;
}

// A log fed by a store, its clock moved 20 s before each change so that
// every change is a group of its own.
struct logged {
  model::Store store;
  observe::Time now = kNow;
  std::unique_ptr<observe::Log> log;
  std::chrono::steady_clock::time_point steady{};
  timeaxis::Location utc;
  // The clock reads now through this, so the log must stay with the object it was built in. The
  // first commit puts five hosts at OK as a baseline, from which later calls of to() are status
  // changes.
  logged() {
    observe::Options o;
    o.Now = [this] { return now; };
    log = std::make_unique<observe::Log>(std::move(o));
    commit({host("a", model::StatusLevel::OK), host("b", model::StatusLevel::OK), host("c", model::StatusLevel::OK),
            host("d", model::StatusLevel::OK), host("e", model::StatusLevel::OK)});
  }
  void commit(std::vector<model::Entity> es) {
    now += seconds(20);
    model::ChangeSet cs;
    cs.Upserts = std::move(es);
    auto [s, err] = store.Apply(std::move(cs));
    ASSERT_FALSE(err) << err.Text();
    log->Feed(s);
  }
  void to(const std::string& name, model::StatusLevel level) { commit({host(name, level)}); }
  bool update(Panel& p) { return p.Update(*log, steady, now, utc); }
};

std::vector<std::string> texts(const Panel& p) {
  std::vector<std::string> out;
  for (const ui::ObservationRow& r : p.View().Rows) out.push_back(r.Text + (r.Seen ? " (seen)" : ""));
  return out;
}

// Ages round down: 61 s gives 1 min, and 59 min 59 s gives 59 min. At 61 min a clock time is
// shown, with the date in front when the day differs. Days are compared in the given zone: 23:05
// UTC on Mar 7 is 00:05 on Mar 8 in Berlin, which is today there, and so gets no date.
TEST(Observations, WhenWords) {
  auto zone = timeaxis::LoadLocation("Europe/Berlin");
  ASSERT_TRUE(zone.has_value());
  struct tc {
    observe::Time last;
    std::string want;
  } cases[] = {
      {kNow - seconds(59), "just now"},
      {kNow + seconds(30), "just now"},
      {kNow - seconds(61), "1 min ago"},
      {kNow - minutes(59) - seconds(59), "59 min ago"},
      {kNow - minutes(61), "10:05"},  // 11:06 in Berlin, 10:05 an hour and a minute before
      {kNow - hours(25), "Mar 7 10:06"},
      {kNow - hours(11) - minutes(1), "00:05"},  // after midnight in Berlin, the same day there
  };
  for (const tc& c : cases) {
    std::string out;
    appendWhen(out, c.last, kNow, *zone);
    EXPECT_EQ(out, c.want) << c.want;
  }
  std::string utc;
  // In Berlin this instant would be 00:59 on Mar 8 and carry no date, so the case shows that a
  // default Location counts as UTC.
  appendWhen(utc, kNow - hours(10) - minutes(7), kNow, timeaxis::Location{});  // 23:59 the day before in UTC
  EXPECT_EQ(utc, "Mar 7 23:59");
}

TEST(Observations, NamesEndWithHowManyMoreButNeverForEvents) {
  observe::Group g;
  // N counts the whole group while Refs and Names hold the listed part: 6 - 3 gives the "3 more".
  // The empty second name falls back to the identifier in its reference, web/1.
  g.Refs = {*model::NewEntityRef("m", "host", "a"), *model::NewEntityRef("m", "host", "web/1"),
            *model::NewEntityRef("m", "host", "c")};
  g.Names = {"alpha", "", "gamma"};
  g.N = 6;
  std::string out;
  appendNames(out, g);
  EXPECT_EQ(out, "alpha, web/1, gamma and 3 more");
  g.Change.Op = observe::Op::Event;
  out.clear();
  appendNames(out, g);
  EXPECT_EQ(out, "alpha, web/1, gamma");
  g.Change.Op = observe::Op::Status;
  g.N = 3;
  out.clear();
  appendNames(out, g);
  EXPECT_EQ(out, "alpha, web/1, gamma");
}

TEST(Observations, NewRowsFirstThenSeenOnesAndReopeningRelists) {
  logged l;
  Panel p;
  EXPECT_FALSE(l.update(p));  // closed
  l.to("a", model::StatusLevel::Crit);
  l.to("b", model::StatusLevel::Warn);
  p.Open();
  EXPECT_TRUE(l.update(p));
  EXPECT_EQ(p.View().New, 2);
  p.Close();
  l.to("c", model::StatusLevel::Crit);
  l.to("d", model::StatusLevel::Down);
  l.to("e", model::StatusLevel::Warn);
  p.Open();
  EXPECT_TRUE(l.update(p));
  EXPECT_EQ(texts(p), (std::vector<std::string>{"1 host went warn", "1 host went down", "1 host went crit",
                                                "1 host went warn (seen)", "1 host went crit (seen)"}));
  EXPECT_EQ(p.View().New, 3);
  EXPECT_EQ(p.View().Rows[0].Names, "e");
  EXPECT_EQ(p.View().Rows[0].When, "just now");
  // Row 4 is a's change; the commits for b, c, d and e each moved the clock by 20 s, so it is 80 s
  // old.
  EXPECT_EQ(p.View().Rows[4].When, "1 min ago");
  // Listing the groups marks them seen in the log at once, while the view still counts three as
  // new.
  for (const observe::Group& g : l.log->Groups()) EXPECT_TRUE(g.Seen);

  // Nothing due: unchanged, open, within 15 s.
  l.steady += seconds(14);
  EXPECT_FALSE(l.update(p));
  l.steady += seconds(1);
  EXPECT_TRUE(l.update(p));
  EXPECT_EQ(p.View().New, 3);  // still new until the panel closes
  // Reopened at once: listed again, the earlier new rows now seen.
  p.Close();
  p.Open();
  EXPECT_TRUE(l.update(p));
  EXPECT_EQ(p.View().New, 0);
  EXPECT_EQ(texts(p)[0], "1 host went warn (seen)");
}

TEST(Observations, TheCursorKeepsItsGroupAndFallsToTheFirstRowWhenItIsDropped) {
  logged l;
  Panel p;
  p.Open();
  EXPECT_TRUE(l.update(p));
  EXPECT_EQ(p.View().Cursor, -1);
  EXPECT_EQ(p.Key(input::KeyEnter), (std::pair<std::vector<model::EntityRef>, bool>{{}, true}));
  l.to("a", model::StatusLevel::Crit);
  l.to("b", model::StatusLevel::Crit);
  EXPECT_TRUE(l.update(p));
  EXPECT_EQ(p.View().Cursor, 0);
  EXPECT_TRUE(p.Key(input::KeyUp).second);  // stays on the first
  EXPECT_EQ(p.View().Cursor, 0);
  p.Key(input::KeyDown);
  EXPECT_TRUE(p.Key(input::KeyDown).second);  // stays on the last
  EXPECT_EQ(p.View().Cursor, 1);
  EXPECT_FALSE(p.Key('x').second);
  auto [refs, taken] = p.Key(input::KeyEnter);
  EXPECT_TRUE(taken);
  EXPECT_EQ(refs, std::vector<model::EntityRef>{host("a", model::StatusLevel::OK).Ref});

  l.to("c", model::StatusLevel::Crit);
  l.to("d", model::StatusLevel::Crit);
  EXPECT_TRUE(l.update(p));
  EXPECT_EQ(p.View().Cursor, 3);  // pushed down, still on a's group
  EXPECT_EQ(p.View().Rows[3].Names, "a");

  // The log keeps 200 groups and drops the oldest seen one first: a's.
  for (int i = 0; i < 197; i++) l.to("e", i % 2 ? model::StatusLevel::OK : model::StatusLevel::Crit);
  EXPECT_TRUE(l.update(p));
  ASSERT_EQ(p.View().Rows.size(), observe::kMaxGroups);
  EXPECT_EQ(p.View().Cursor, 0);
  EXPECT_TRUE(p.Follow(5).second);
  EXPECT_EQ(p.View().Cursor, 5);
  EXPECT_FALSE(p.Follow(200).second);
  // A positive step moves First towards the start, and 2.7 counts as two whole rows.
  p.Scroll(2.7f);
  EXPECT_EQ(p.View().First, -2);  // the drawing clamps it
}

// Draws one frame and keeps each text command's string with its colour, so has() answers for the
// latest frame only. A run without known text is kept as "?" and still counts in texts.size().
struct Drawn {
  draw::List l;
  ui::UI u{ui::testing::sys(), ui::testing::th()};
  std::vector<std::pair<std::string, draw::Color>> texts;
  void draw(ui::Observations& v, float w = 1280, float h = 800) {
    l.Reset();
    u.Begin(l, w, h);
    u.ObservationsPanel(v);
    texts.clear();
    for (const auto& c : l.Commands())
      if (c.Kind == draw::KindText) texts.emplace_back(ui::testing::sys().RunText(c.Run).value_or("?"), c.Color);
  }
  bool has(std::string_view s) const {
    for (auto& [t, c] : texts)
      if (t == s) return true;
    return false;
  }
};

TEST(Observations, DrawnEmptyNewAndSeen) {
  const auto& th = ui::testing::th();
  Drawn d;
  logged l;
  Panel p;
  p.Open();
  l.update(p);
  d.draw(p.View());
  EXPECT_TRUE(d.has("What changed"));
  EXPECT_TRUE(d.has("No changes at warn or above yet"));
  EXPECT_EQ(d.texts.size(), 2u);  // no count

  l.to("a", model::StatusLevel::Crit);
  l.to("b", model::StatusLevel::Crit);
  // Both crit groups are listed by this first opening, so they are seen rows by the time the
  // second one brings three new warn groups.
  p.Close();
  p.Open();
  l.update(p);
  l.to("c", model::StatusLevel::Warn);
  l.to("d", model::StatusLevel::Warn);
  l.to("e", model::StatusLevel::Warn);
  p.Close();
  p.Open();
  l.update(p);
  d.draw(p.View());
  EXPECT_TRUE(d.has("3 new"));
  int bright = 0, muted = 0;
  for (auto& [t, c] : d.texts) {
    if (t != "1 host went warn" && t != "1 host went crit") continue;
    if (ui::testing::same(c, th.Colours.Text)) bright++;
    if (ui::testing::same(c, th.Colours.TextMuted)) muted++;
    EXPECT_EQ(t == "1 host went warn", ui::testing::same(c, th.Colours.Text)) << t;
  }
  EXPECT_EQ(bright, 3);
  EXPECT_EQ(muted, 2);
  // The seen rows' crit marks at half the fail colour's opacity, the new
  // rows' warn marks at full.
  bool half = false, full = false;
  for (const auto& c : d.l.Commands()) {
    if (c.Kind == draw::KindText) continue;
    half = half || ui::testing::same(c.Color, th.Status.Fail, 0.5f);
    full = full || ui::testing::same(c.Color, th.Status.Warn);
  }
  EXPECT_TRUE(half);
  EXPECT_TRUE(full);

  // More rows than fit: the cursor moving below the last shown row scrolls
  // by one; the wheel never passes the ends.
  for (int i = 0; i < 30; i++) l.to("e", i % 2 ? model::StatusLevel::OK : model::StatusLevel::Crit);
  l.update(p);
  d.draw(p.View(), 1280, 500);
  // v refers to the panel's own view, so First is read as the preceding draw left it.
  const ui::Observations& v = p.View();
  ASSERT_LT(v.fit, static_cast<int>(v.Rows.size()));
  p.Follow(0);
  d.draw(p.View(), 1280, 500);
  EXPECT_EQ(v.First, 0);
  // From row 0, fit presses put the cursor on row fit, one below the last shown row fit - 1, and
  // First moves to 1.
  for (int i = 0; i < v.fit; i++) p.Key(input::KeyDown);
  d.draw(p.View(), 1280, 500);
  EXPECT_EQ(v.First, 1);
  p.Scroll(-100);
  d.draw(p.View(), 1280, 500);
  EXPECT_EQ(v.First, static_cast<int>(v.Rows.size()) - v.fit);
  p.Scroll(100);
  d.draw(p.View(), 1280, 500);
  EXPECT_EQ(v.First, 0);
}

}  // namespace
}  // namespace vantrel::observations
