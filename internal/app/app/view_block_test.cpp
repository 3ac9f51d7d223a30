// The view as text: the ranking of what a view shows, the place text, the
// metrics line, and the lookups the model's tools read.
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "base/format.h"
#include "base/timefmt.h"
#include "base/testing/alloc_counter.h"
#include "base/utf8.h"
#include "internal/app/app/app.h"
#include "internal/app/app/controlling.h"
#include "internal/app/pane/pane.h"
#include "internal/app/app/view_block.h"
#include "internal/app/feeds/series_feed.h"
#include "internal/kernel/log.h"
#include "internal/kernel/string_writer.h"
#include "internal/draw/list.h"
#include "internal/lens/grid/grid.h"
#include "internal/nl/lookup/lookup.h"
#include "internal/text/texttest/texttest.h"
#include "internal/timewin/timewin.h"
#include "sdk/data/filter.h"
#include "sdk/model/store.h"

namespace vantrel::app {
namespace {

// Both windows end within a second of now, at .7 and .5, yet the text shows whole seconds:
// 03:00:00Z in each case.
TEST(ViewBlock, PlaceText) {
  auto at = [](int64_t unix, int64_t nanos) {
    return timewin::Time(std::chrono::duration_cast<timewin::Time::duration>(std::chrono::seconds(unix) +
                                                                              std::chrono::nanoseconds(nanos)));
  };
  auto t = base::ParseRFC3339("2026-09-26T03:00:00Z");
  ASSERT_TRUE(t);
  // The parsed time is in nanoseconds; at takes seconds and adds the fraction separately.
  int64_t s = *t / 1'000'000'000;
  timewin::Time now = at(s, 700'000'000);
  EXPECT_EQ(toolPlace(now, nav::Place{.Lens = "topology"}, timewin::Live(base::Hour)),
            "lens topology, window live 1h, 2026-09-26T02:00:00Z to now 2026-09-26T03:00:00Z");
  timewin::Window fixed{at(s, 500'000'000), 6 * base::Hour, false};
  EXPECT_EQ(toolPlace(now, nav::Place{.Lens = "grid", .Focus = model::EntityRef("m/host/a"), .Filter = "status:crit"}, fixed),
            "lens grid, focus m/host/a, window 6h to 2026-09-26T03:00:00Z, filter status:crit");
}

// A world of a focus with three neighbours and five others, with statuses.
struct viewWorld {
  base::FakeClock clock;
  std::unique_ptr<app> a;
  model::Store store;

  // Derives name and source from the reference, so m/host/n2 becomes a host named n2 from source
  // m. The merge test uses it too.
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

  explicit viewWorld(text::Source* txt = nullptr) {
    // With a text source the application is made for x11, otherwise for the fake backend. The grid
    // test needs the first form, as it draws real cells.
    a = txt ? std::move(*app::make(false, "linux", "x11", theme::Default(), clock, txt))
            : std::move(*app::make(false, "linux", "fake", theme::Default(), clock));
    using L = model::StatusLevel;
    model::ChangeSet cs{.Upserts = {host("m/host/focus", L::OK, {{"team", "a"}}), host("m/host/n1", L::OK),
                                    host("m/host/n2", L::Down, {{"team", "b"}, {"zone", "x"}}),
                                    host("m/host/n3", L::Warn), host("m/host/o1", L::OK),
                                    host("m/host/o2", L::Crit, {{"zone", "y"}}), host("m/host/o3", L::Unknown),
                                    host("m/host/o4", L::Crit, {{"team", "c"}}), host("m/host/o5", L::Down)},
                        .Edges = {model::Edge{.From = "m/host/focus", .To = "m/host/n1", .Rel = "depends_on", .Source = "m"},
                                  model::Edge{.From = "m/host/n2", .To = "m/host/focus", .Rel = "depends_on", .Source = "m"},
                                  model::Edge{.From = "m/host/focus", .To = "m/host/n3", .Rel = "depends_on", .Source = "m"}}};
    // The store gives back the snapshot with the edges applied. It goes straight into the pane's
    // view, so no feed or module takes part.
    auto [snap, err] = store.Apply(cs);
    EXPECT_FALSE(err) << err.Text();
    a->current().view.World = snap;
    a->current().focus = "m/host/focus";
  }
};

std::vector<std::string> texts(const std::vector<model::EntityRef>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.String());
  return out;
}

TEST(ViewBlock, WhatTheViewShows) {
  viewWorld v;
  auto [refs, n] = v.a->viewed(50);
  // Nine is the focus, its three neighbours and the five others, each once.
  EXPECT_EQ(n, 9);
  // Each part is ranked on its own: the neighbours run down, warn, ok, and only then come the
  // others, from down through crit and ok to unknown. So n1 at ok still stands before o5 at down.
  EXPECT_EQ(texts(refs), (std::vector<std::string>{"m/host/focus", "m/host/n2", "m/host/n3", "m/host/n1", "m/host/o5",
                                                   "m/host/o2", "m/host/o4", "m/host/o1", "m/host/o3"}));
  // A limit keeps the most relevant and counts them all.
  auto [few, all] = v.a->viewed(5);
  // Four places go to the focus and the neighbours, which leaves one for the worst of the rest,
  // o5. The total does not shrink with the limit.
  EXPECT_EQ(all, 9);
  EXPECT_EQ(texts(few), (std::vector<std::string>{"m/host/focus", "m/host/n2", "m/host/n3", "m/host/n1", "m/host/o5"}));
  // The selection comes right after the focus.
  v.a->selected = {"m/host/o3"};
  // The unknown o3 ranks last by status, so its second place can only come from being selected.
  EXPECT_EQ(texts(v.a->viewed(3).first), (std::vector<std::string>{"m/host/focus", "m/host/o3", "m/host/n2"}));

  Scene s = v.a->scene();
  EXPECT_EQ(s.Total, 9);
  ASSERT_EQ(s.Entities.size(), 9u);
  // Index 2, because the focus and the selected o3 come before the first neighbour.
  EXPECT_EQ(s.Entities[2].line(), "- m/host/n2 host n2 down\n");
  // team is set on three hosts (focus, n2, o4) and zone on two (n2, o2).
  EXPECT_EQ(s.Attributes, (std::vector<std::string>{"team", "zone"})) << "most common first";
  EXPECT_EQ(s.Selected, (std::vector<std::string>{"m/host/o3"}));
  EXPECT_EQ(s.Place.rfind("lens topology, focus m/host/focus, window live 15m, ", 0), 0u) << s.Place;
  std::string b = s.Block(8192);
  // o1 closes the list since o3, otherwise last, has moved up with the selection.
  EXPECT_TRUE(b.ends_with("- m/host/o1 host o1 ok\nEnd of view.\n")) << b;
}

// The control view takes its inputs here and writes the block on the
// connection's task: the same bytes as the scene's block, each time with
// the inputs of its own request.
TEST(ViewBlock, TheControlViewWritesTheScenesBlockOnAnotherThread) {
  viewWorld v;
  std::unique_ptr<ops::App> ctl = controlApp(*v.a);
  auto onAnother = [](const std::shared_ptr<ops::viewWork>& w) {
    std::string out;
    // Joined at once, so the text is written on another thread but never at the same time as the
    // test's own use of the application.
    std::thread([&] { out = w->text(); }).join();
    return out;
  };
  v.a->selected = {"m/host/o3"};
  auto first = ctl->view(8192);
  std::string want = v.a->scene().Block(8192);
  // Changed between taking and writing: the block must still show o3, which fails if the work
  // reads the application's live selection.
  v.a->selected = {};  // taken already
  EXPECT_EQ(onAnother(first), want);
  first.reset();

  auto f = data::ParseFilter("status:crit,down");
  ASSERT_TRUE(f) << f.error().Text();
  v.a->current().view.Filter = std::make_shared<const data::Filter>(*f);
  // Seven entities are left with this filter, as neighbours are listed whether they match or not.
  // At about 25 bytes a line, plus the place, they cannot fit in 200 bytes, so the small budget
  // also compares how the two routes cut the text.
  for (size_t budget : {size_t{8192}, size_t{200}}) {
    auto w = ctl->view(budget);
    EXPECT_EQ(onAnother(w), v.a->scene().Block(budget)) << budget;
  }
  // The call returns an error, so false here means that the switch worked.
  ASSERT_FALSE(v.a->switchTo("grid"));
  EXPECT_EQ(onAnother(ctl->view(8192)), v.a->scene().Block(8192));
}

// The grid lens's table is copied for the connection's task: the block
// names each shown cell's value as the lens has it, as the scene does.
TEST(ViewBlock, TheGridsTableIsCopiedForTheControlView) {
  ASSERT_NE(texttest::Shared(), nullptr);
  viewWorld v(texttest::Shared());
  ASSERT_FALSE(v.a->switchTo("grid"));
  pane& p = v.a->current();
  ASSERT_NE(p.grid, nullptr);
  p.grid->SetCatalogue({{"m", "cpu", model::Unit("percent"), {"host"}, false}});
  p.grid->Open(p.view, {});
  std::vector<std::shared_ptr<const data::Series>> series;
  // The points get 17.5, 25, 32.5 and 40 in list order, so each host has a value of its own and a
  // mixed-up row would show; o4 has 32.5.
  double x = 10;
  for (const char* h : {"m/host/focus", "m/host/n2", "m/host/o4", "m/host/o5"}) {
    auto s = std::make_shared<data::Series>();
    s->Ref = {model::EntityRef(h), "cpu"};
    s->Unit = model::Unit("percent");
    s->Points.push_back({10, x += 7.5});
    series.push_back(s);
  }
  p.grid->SetSeries(series, grid::Load::LoadPartial);
  // The cells take their values when drawn.
  draw::List list;
  lens::Frame f;
  f.Content = {0, 0, 1000, 600};
  f.Full = f.Content;
  // Wide enough to contain the single point at 10 that each series has.
  f.Window = {model::TimePoint(model::TimePoint::duration(0)), model::TimePoint(model::TimePoint::duration(1000))};
  p.grid->Draw(list, theme::Default(), f);
  // Makes sure that there is a value, as the expected text below dereferences it.
  ASSERT_TRUE(p.grid->Value(model::EntityRef("m/host/o4")).has_value());

  std::unique_ptr<ops::App> ctl = controlApp(*v.a);
  // The scene reads the live grid while the control view reads the copied table, so equal blocks
  // show that the copy keeps rows and values together.
  std::string want = v.a->scene().Block(8192);
  EXPECT_NE(want.find("- m/host/o4 host o4 crit; cpu " + *p.grid->Value(model::EntityRef("m/host/o4"))),
            std::string::npos)
      << want;
  v.a->selected = {"m/host/o3"};
  for (size_t budget : {size_t{8192}, size_t{300}}) {
    std::string block = v.a->scene().Block(budget);
    auto w = ctl->view(budget);
    std::string out;
    std::thread([&] { out = w->text(); }).join();
    EXPECT_EQ(out, block) << budget;
  }
  // Taken again, the table goes into the lists it went into before.
  if (!base::AllocCounter::Supported()) return;
  // Counts from here, after the loop has grown the lists and released its work. The take covers
  // the table, the selection and the work object, so an allocation in any of them fails the check.
  base::AllocCounter allocs;
  auto again = ctl->view(8192);
  EXPECT_EQ(allocs.Count(), 0u);
}

// No focus is set, so the empty reference finds no entity and the list starts with the ranked
// matches.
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
  // Has to follow the assignment of the world, as the groups come from that world's same_as edge.
  // Until then the entities would be listed singly.
  a->regroup();
  ASSERT_FALSE(a->current().view.Merge.Absent());
  Scene s = a->scene();
  // Three entities make two entries, since p/host/a and q/host/a share one.
  EXPECT_EQ(s.Total, 2);
  ASSERT_EQ(s.Entities.size(), 2u);
  // The test does not assume which member becomes the face; it asks, and expects the other one
  // under "same as".
  std::string face = a->current().view.Merge.Face(model::EntityRef("q/host/a")).String();
  std::string other = face == "p/host/a" ? "q/host/a" : "p/host/a";
  // Crit comes from q/host/a alone. Were the group ranked by p/host/a at ok, p/host/b at warn
  // would stand first.
  EXPECT_EQ(s.Entities[0].line(), "- " + face + " host a crit; same as " + other + "\n") << "ranked by its worst member";
  EXPECT_EQ(s.Entities[1].Ref, "p/host/b");
}

// Offers one metric for every host and one marked extra.
struct offering : module::Module, module::SeriesQuerier {
  base::Error Configure(const base::Context&, const module::Config&) override { return {}; }
  data::Health Health() override { return {}; }
  module::Info Info() const override { return {"offering", "1", ""}; }
  base::Error Run(const base::Context&, module::Sink&) override { return {}; }
  // The two differ in name and in the Extra mark, so whichever is missing from the lookup tells
  // what the mark did.
  std::vector<module::Metric> Metrics() override {
    return {{.Name = "cpu", .Unit = model::Unit("percent")},
            {.Name = "cpu_raw", .Unit = model::Unit("percent"), .Extra = true}};
  }
  // Never has to return points: the test reads only the names on offer.
  base::Result<std::vector<data::Series>> QuerySeries(const base::Context&, const data::SeriesQuery&) override {
    return std::vector<data::Series>{};
  }
};

TEST(ViewBlock, LookupsOnLiveAndPastWindowsWithAndWithoutAFeed) {
  viewWorld v;
  app& a = *v.a;
  // The fake clock stands still unless advanced, so this one value can be compared with windows
  // taken later in the test.
  const auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(a.now());
  // No series feed: nothing offered, the live window ends now.
  auto l = a.lookup();
  EXPECT_TRUE(l->mods.empty());
  EXPECT_TRUE(l->metrics.empty());
  EXPECT_EQ(l->win.To, at);
  // Fifteen minutes is the length of the live window that a new application starts with.
  EXPECT_EQ(l->win.From, at - std::chrono::minutes(15));
  EXPECT_EQ(l->world, a.current().view.World);
  EXPECT_EQ(l->filter, nullptr);
  EXPECT_NE(a.scene().Block(8192).find("\nmetrics: none\n"), std::string::npos);

  // A past window is the lookup's; a span still ends at the lookup's now.
  a.win = timewin::Until(a.now() - std::chrono::hours(2), base::Hour, a.now());
  l = a.lookup();
  // The window ends two hours back and lasts one hour, so it starts three hours back.
  EXPECT_EQ(l->win.To, at - std::chrono::hours(2));
  EXPECT_EQ(l->win.From, at - std::chrono::hours(3));
  // The span is laid back from now although the lookup's own window ended two hours ago.
  EXPECT_EQ(l->window({{"span", "1h"}}).To, at);

  // With a feed: its instances, and what they offer without the extra ones.
  kernel::StringWriter out;
  auto log = std::make_shared<kernel::Logger>(out, kernel::LevelInfo, kernel::NewRing(16));
  a.setSeries(std::make_shared<seriesFeed>(
      std::vector<modhost::Instance>{{model::ModuleID("m"), "offering", std::make_shared<offering>(), {}}}, log,
      v.clock));
  l = a.lookup();
  ASSERT_EQ(l->mods.size(), 1u);
  ASSERT_EQ(l->metrics.size(), 1u);
  EXPECT_EQ(l->metrics[0].metric.Name, "cpu");
  // The earlier scene has already cached an empty list of names, so cpu can appear here only if
  // offeredGen has changed since.
  std::string b = a.scene().Block(8192);
  EXPECT_NE(b.find("\nmetrics: cpu\n"), std::string::npos) << b;
  EXPECT_EQ(b.find("cpu_raw"), std::string::npos) << b;

  // The pane's filter is copied, its same_as: terms judged against the
  // lookup's snapshot.
  a.useFilter("same_as:m/host/n1 kind:host");
  ASSERT_NE(a.current().view.Filter, nullptr);
  l = a.lookup();
  ASSERT_NE(l->filter, nullptr);
  // A different object with the same text: the lookup must not share the pane's filter.
  EXPECT_NE(l->filter, a.current().view.Filter);
  EXPECT_EQ(l->filter->String(), a.current().view.Filter->String());
  EXPECT_TRUE(l->filter->Match(*l->world->Entity(model::EntityRef("m/host/n1"))));
  EXPECT_FALSE(l->filter->Match(*l->world->Entity(model::EntityRef("m/host/n2"))));
  // The feed's logger is built on out, which is declared after v and so destroyed before the
  // application. Draining here lets the feed finish while out still exists.
  a.feed->drain();
}

}  // namespace
}  // namespace vantrel::app
