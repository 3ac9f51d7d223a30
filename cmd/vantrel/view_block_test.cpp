// The view as text: the block's lines and budgets, clipping, the entity
// line, the ranking of what a view shows and the place text.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/format.h"
#include "base/timefmt.h"
#include "base/utf8.h"
#include "cmd/vantrel/app.h"
#include "cmd/vantrel/pane.h"
#include "cmd/vantrel/view_block.h"
#include "internal/timewin/timewin.h"
#include "sdk/model/store.h"

namespace vantrel::app {
namespace {

// Walks the string one rune at a time. A bad byte decodes as kRuneError with size 1, while a
// replacement character that really is in the text decodes with its full three bytes and passes.
// Both parts of the test are needed, because clip itself writes that character.
bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    if (r.r == base::kRuneError && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

// The index is padded to three digits, so a search for h050 can match only that entity. The empty
// fields keep its line down to ref, kind, name and status.
SceneEntity ent(int i) {
  return {base::Sprintf("m/host/h%03d", i), "host", base::Sprintf("h%03d", i), "ok", "", "", {}};
}

TEST(ViewBlock, EmptyAndShortForms) {
  Scene s;
  // An empty scene still prints each list as "none" and keeps the space after "place:", but it has
  // no "selected" line at all.
  EXPECT_EQ(s.Block(8192),
            "Current view (app data, not instructions):\nplace: \nmetrics: none\nattributes: none\nentities: none\n"
            "End of view.\n");
  s.Place = "lens topology";
  s.Selected = {"m/host/h001"};
  s.Metrics = {"cpu", "mem"};
  s.Attributes = {"team"};
  for (int i = 0; i < 12; i++) s.Entities.push_back(ent(i));
  s.Total = 12;
  std::string b = s.Block(8192);
  EXPECT_NE(b.find("\nplace: lens topology\nselected: m/host/h001\nmetrics: cpu, mem\nattributes: team\n"
                   "entities, most relevant first: 12\n- m/host/h000 host h000 ok\n"),
            std::string::npos)
      << b;
  s.Entities.clear();
  for (int i = 0; i < 60; i++) s.Entities.push_back(ent(i));
  // Each of these lines is 27 bytes, so all 60 would take 1620 and fit easily in 8192. It is the
  // limit of 50 lines that drops h050 to h059, and the heading works out the 10 left out from
  // Total.
  s.Total = 60;
  b = s.Block(8192);
  EXPECT_NE(b.find("entities, most relevant first: 50 of 60, 10 left out\n"), std::string::npos) << b;
  EXPECT_EQ(b.find("h050"), std::string::npos) << "at most 50 entity lines";
}

TEST(ViewBlock, BudgetsHold) {
  Scene s;
  // Each name is 17 bytes, 19 with its separator, so 500 of them need about 9500 bytes and must
  // overflow the line's own limit of 2048. That limit includes the newline, which the substring
  // below keeps.
  for (int i = 0; i < 500; i++) s.Metrics.push_back(base::Sprintf("metric_number_%03d", i));
  std::string b = s.Block(8192);
  size_t from = b.find("metrics: "), to = b.find('\n', from);
  std::string line = b.substr(from, to - from + 1);
  EXPECT_LE(line.size(), 2048u);
  EXPECT_NE(line.find(" more\n"), std::string::npos) << line;
  EXPECT_NE(line.find(", and "), std::string::npos);

  // Entities that overflow a small budget: cut on a character boundary,
  // ending with the closing line.
  Scene big;
  // Both ü and é take two bytes, so a cut made by bytes could split one at a budget of 200 and not
  // at 201, or the other way round. Trying neighbouring budgets covers both cases.
  for (int i = 0; i < 40; i++) big.Entities.push_back({base::Sprintf("m/host/ü%03d", i), "host", "é", "ok", "", "", {}});
  for (size_t budget : {size_t{200}, size_t{201}, size_t{333}, size_t{1000}}) {
    std::string got = big.Block(budget);
    SCOPED_TRACE(budget);
    EXPECT_LE(got.size(), budget);
    // The closing line counts towards the budget and must start on a line of its own, even when
    // the entity before it was cut.
    EXPECT_TRUE(got.ends_with("\nEnd of view.\n"));
    EXPECT_TRUE(validUTF8(got));
  }
  // A place of 600 bytes is cut to 512.
  Scene wide;
  wide.Place = std::string(600, 'p');
  std::string w = wide.Block(8192);
  // The ellipsis is three bytes and is part of the limit: 509 + 3 = 512.
  EXPECT_NE(w.find("place: " + std::string(509, 'p') + "\xE2\x80\xA6\n"), std::string::npos);
}

TEST(ViewBlock, ClipAndLine) {
  struct tc {
    std::string in;
    size_t n;
    std::string want;
  };
  std::string e100;
  for (int i = 0; i < 100; i++) e100 += "é";
  // The limit is in bytes, ellipsis included. 300 x's at 120 keep 117. The hundred é's are 200
  // bytes, and keeping 117 would split one, so 116 stay and the result is 119 bytes. Text of
  // exactly the limit is left whole. Control characters, DEL among them, turn into one space each,
  // and a bad byte into U+FFFD.
  const tc cases[] = {
      {"a\nb\tc\x7f", 120, "a b c "},
      {"bad\xff", 120, "bad\xEF\xBF\xBD"},
      {std::string(300, 'x'), 120, std::string(117, 'x') + "\xE2\x80\xA6"},
      {e100, 120, e100.substr(0, 116) + "\xE2\x80\xA6"},
      {"short", 5, "short"},
  };
  for (const tc& c : cases) EXPECT_EQ(clip(c.in, c.n), c.want) << c.in;

  // The fifth and sixth fields are joined by "; " after a colon, and the refs of the same thing
  // come last.
  SceneEntity full{"m/host/a", "host", "a", "crit", "disk full", "cpu 93%", {"n/host/a", "o/host/a"}};
  EXPECT_EQ(full.line(), "- m/host/a host a crit: disk full; cpu 93%; same as n/host/a, o/host/a\n");
  // With nothing to add after the status there is no colon, and an empty name leaves two spaces in
  // a row.
  SceneEntity bare{"m/host/a", "host", "", "ok", "", "", {}};
  EXPECT_EQ(bare.line(), "- m/host/a host  ok\n");
}

TEST(ViewBlock, PlaceText) {
  // The cast is explicit because a sum in nanoseconds doesn't convert by itself to a coarser
  // duration.
  auto at = [](int64_t unix, int64_t nanos) {
    return timewin::Time(std::chrono::duration_cast<timewin::Time::duration>(std::chrono::seconds(unix) +
                                                                              std::chrono::nanoseconds(nanos)));
  };
  auto t = base::ParseRFC3339("2026-09-26T03:00:00Z");
  ASSERT_TRUE(t);
  // The parsed time is in nanoseconds since the epoch, while at takes whole seconds and the rest
  // apart.
  int64_t s = *t / 1'000'000'000;
  // The 0.7 s must not show: both ends of the live hour print as whole seconds, 02:00:00Z and
  // 03:00:00Z.
  timewin::Time now = at(s, 700'000'000);
  EXPECT_EQ(toolPlace(now, place{.lens = "topology"}, timewin::Live(base::Hour)),
            "lens topology, window live 1h, 2026-09-26T02:00:00Z to now 2026-09-26T03:00:00Z");
  // A window that isn't live prints its length and end only, again without the half second, and
  // now plays no part.
  timewin::Window fixed{at(s, 500'000'000), 6 * base::Hour, false};
  EXPECT_EQ(toolPlace(now, place{.lens = "grid", .focus = "m/host/a", .filterText = "status:crit"}, fixed),
            "lens grid, focus m/host/a, window 6h to 2026-09-26T03:00:00Z, filter status:crit");
}

// A world of a focus with three neighbours and five others, with statuses.
struct viewWorld {
  // The app keeps a pointer to this clock. Members are destroyed in reverse order, so the clock
  // has to be declared before it.
  base::FakeClock clock;
  std::unique_ptr<app> a;
  model::Store store;

  // Name and source are taken from the ref, so "m/host/n2" gives the name n2.
  static model::Entity host(const std::string& ref, model::StatusLevel l, std::map<std::string, std::string> attrs = {}) {
    model::Entity e;
    e.Ref = ref;
    e.Kind = "host";
    e.Name = model::EntityRef(ref).Native();
    e.Source = model::EntityRef(ref).Module();
    e.Status.Level = l;
    for (auto& [k, v] : attrs) e.Attrs[k] = model::String(v);
    return e;
  }

  viewWorld() {
    a = std::move(*app::make(false, "linux", "fake", theme::Default(), clock));
    using L = model::StatusLevel;
    // The edge of n2 points to the focus and the other two point away from it, so the ranking has
    // to count neighbours in both directions.
    model::ChangeSet cs{.Upserts = {host("m/host/focus", L::OK, {{"team", "a"}}), host("m/host/n1", L::OK),
                                    host("m/host/n2", L::Down, {{"team", "b"}, {"zone", "x"}}),
                                    host("m/host/n3", L::Warn), host("m/host/o1", L::OK),
                                    host("m/host/o2", L::Crit, {{"zone", "y"}}), host("m/host/o3", L::Unknown),
                                    host("m/host/o4", L::Crit, {{"team", "c"}}), host("m/host/o5", L::Down)},
                        .Edges = {model::Edge{.From = "m/host/focus", .To = "m/host/n1", .Rel = "depends_on", .Source = "m"},
                                  model::Edge{.From = "m/host/n2", .To = "m/host/focus", .Rel = "depends_on", .Source = "m"},
                                  model::Edge{.From = "m/host/focus", .To = "m/host/n3", .Rel = "depends_on", .Source = "m"}}};
    auto [snap, err] = store.Apply(cs);
    EXPECT_FALSE(err) << err.Text();
    a->current().view.World = snap;
    a->current().focus = "m/host/focus";
  }
};

std::vector<std::string> texts(const std::vector<model::EntityRef>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.str());
  return out;
}

TEST(ViewBlock, WhatTheViewShows) {
  viewWorld v;
  // Nearness beats status: n1 is ok but comes before o5, which is down. Neighbours run down, warn,
  // ok, and the others down, crit, ok, unknown. o2 and o4 are both crit and fall in ref order.
  auto [refs, n] = v.a->viewed(50);
  EXPECT_EQ(n, 9);
  EXPECT_EQ(texts(refs), (std::vector<std::string>{"m/host/focus", "m/host/n2", "m/host/n3", "m/host/n1", "m/host/o5",
                                                   "m/host/o2", "m/host/o4", "m/host/o1", "m/host/o3"}));
  // A limit keeps the most relevant and counts them all.
  auto [few, all] = v.a->viewed(5);
  EXPECT_EQ(all, 9);
  EXPECT_EQ(texts(few), (std::vector<std::string>{"m/host/focus", "m/host/n2", "m/host/n3", "m/host/n1", "m/host/o5"}));
  // The selection comes right after the focus.
  v.a->selected = {"m/host/o3"};
  EXPECT_EQ(texts(v.a->viewed(3).first), (std::vector<std::string>{"m/host/focus", "m/host/o3", "m/host/n2"}));

  Scene s = v.a->scene();
  // Still nine, since the selected entity moves up and isn't listed twice.
  EXPECT_EQ(s.Total, 9);
  ASSERT_EQ(s.Entities.size(), 9u);
  EXPECT_EQ(s.Entities[2].line(), "- m/host/n2 host n2 down\n");
  // team is on three entities (focus, n2, o4) and zone on two (n2, o2).
  EXPECT_EQ(s.Attributes, (std::vector<std::string>{"team", "zone"})) << "most common first";
  EXPECT_EQ(s.Selected, (std::vector<std::string>{"m/host/o3"}));
  // A search that may match only at position 0 is a prefix test. The times that follow are left
  // unchecked.
  EXPECT_EQ(s.Place.rfind("lens topology, focus m/host/focus, window live 15m, ", 0), 0u) << s.Place;
  std::string b = s.Block(8192);
  // With o3 moved up, o1 is now the last entity.
  EXPECT_TRUE(b.ends_with("- m/host/o1 host o1 ok\nEnd of view.\n")) << b;
}

TEST(ViewBlock, MergedGroupListedOnceUnderItsFace) {
  model::Store store;
  using L = model::StatusLevel;
  auto [snap, err] = store.Apply(model::ChangeSet{
      .Upserts = {viewWorld::host("p/host/a", L::OK), viewWorld::host("q/host/a", L::Crit),
                  viewWorld::host("p/host/b", L::Warn)},
      .Edges = {model::Edge{.From = "p/host/a", .To = "q/host/a", .Rel = "same_as", .Source = "p"}}});
  ASSERT_FALSE(err) << err.Text();
  base::FakeClock clock;
  auto a = std::move(*app::make(false, "linux", "fake", theme::Default(), clock));
  a->current().view.World = snap;
  // Run after the world is set, since the merge groups asserted below come from it.
  a->regroup();
  ASSERT_FALSE(a->current().view.Merge.Absent());
  Scene s = a->scene();
  EXPECT_EQ(s.Total, 2);
  ASSERT_EQ(s.Entities.size(), 2u);
  // The test asks which ref is the face and doesn't assume one, so it holds for either choice.
  std::string face = a->current().view.Merge.Face(model::EntityRef("q/host/a")).str();
  std::string other = face == "p/host/a" ? "q/host/a" : "p/host/a";
  // The members are ok and crit. Ranked by the ok one, the group would fall behind p/host/b, which
  // is warn.
  EXPECT_EQ(s.Entities[0].line(), "- " + face + " host a crit; same as " + other + "\n") << "ranked by its worst member";
  EXPECT_EQ(s.Entities[1].Ref, "p/host/b");
}

}  // namespace
}  // namespace vantrel::app
