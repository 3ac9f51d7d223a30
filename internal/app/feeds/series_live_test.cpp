// The series feed over the real file module reading the demo's files, in a
// world whose sources are turned off and on through the application.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/app/app/app.h"
#include "internal/app/apptest/demo_files.h"
#include "internal/app/pane/pane.h"
#include "internal/app/feeds/event_feed.h"
#include "internal/app/feeds/series_feed.h"
#include "internal/app/world/world.h"
#include "internal/lens/detail/detail.h"
#include "internal/text/texttest/texttest.h"
#include "internal/demo/files.h"
#include "internal/demo/folder.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/config.h"
#include "internal/kernel/log.h"
#include "internal/kernel/service.h"
#include "internal/kernel/string_writer.h"
#include "internal/draw/list.h"
#include "internal/lens/grid/grid.h"
#include "internal/lens/treemap/treemap.h"
#include "modules/file/module.h"
#include "sdk/module/registry.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;

// Commits until cond holds (bounded).
bool until(app& a, const std::function<bool()>& cond) {
  // The deadline is on the steady clock, so a change of the wall clock can't stretch or cut the 30
  // seconds.
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    (void)a.syncWhy();
    // Tested only after a syncWhy, so cond sees what that pass brought in. At least one pass runs
    // even when cond already holds.
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // A timeout is reported as false, not as a test failure, so each caller has to assert on the
  // result.
  return false;
}

// Polls the last hour until a whole result comes (bounded).
std::optional<fetched> whole(seriesFeed& f, model::TimePoint end, int64_t px) {
  // A failed result is returned like a good one as long as it isn't partial, so callers that care
  // check failed themselves.
  for (auto stop = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < stop;) {
    auto r = f.poll(end - 1h, end, px, false);
    if (r && !r->partial) return r;
    // Sleeps only when there was no answer at all. After a partial one the next poll follows at
    // once.
    if (!r) std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

// The demo's files written to a temporary folder, read by the file module
// into a running world, and an application over it (with txt, when given,
// as its text).

TEST(SeriesLive, TheDemoFilesAnswerTheHostsHeadlinesAndTheCacheForgetsATurnedOffSource) {
  demoFiles d;
  ASSERT_NO_FATAL_FAILURE(d.start());
  app& a = *d.ap;
  world& w = *d.wp;
  auto& log = d.log;
  const model::ModuleID& src = d.src;

  a.setSeries(std::make_shared<seriesFeed>(*w.instances(), log, base::SystemClock()));
  seriesFeed& f = *a.feed;
  ASSERT_FALSE(a.catalogue.empty());
  std::vector<model::EntityRef> hosts;
  w.snap()->ByKind(model::Kind("host"), [&](const model::EntityRef& r) { hosts.push_back(r); });
  ASSERT_EQ(hosts.size(), 400u);

  // One end is kept for the whole test, so the sibling's poll below repeats exactly the hour and
  // width already fetched. Reading the clock again would ask for another window.
  const auto end = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  f.openHeadlines(hosts);
  ASSERT_EQ(f.refs().size(), hosts.size());
  auto r = whole(f, end, 800);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->failed);
  ASSERT_EQ(r->series.size(), hosts.size());
  size_t points = 0;
  for (const auto& s : r->series) {
    // 800 is the width passed to whole, so a series may hold at most one point per pixel.
    EXPECT_LE(s->Points.size(), 800u);
    points += s->Points.size();
  }
  // Only the sum has to be above zero: a single host may have no points in the hour.
  EXPECT_GT(points, 0u);

  auto sib = f.sibling();
  sib->openHeadlines(hosts);
  auto again = sib->poll(end - 1h, end, 800, false);
  ASSERT_TRUE(again);  // at once: from the cache, no query
  // An id of 0 marks an answer that came without a fetch. After the cache was emptied, the same
  // request has to give a nonzero id.
  EXPECT_EQ(again->id, 0u);
  EXPECT_EQ(again->series.size(), hosts.size());
  EXPECT_EQ(sib->fetches(), 0u);

  ASSERT_GT(f.cache().Len(), 0);
  a.turnSource("demo", false);
  // The cache is emptied in the course of the passes that until runs, so its length is waited for
  // rather than checked straight after turnSource.
  ASSERT_TRUE(until(a, [&] { return f.cache().Len() == 0; }));
  EXPECT_TRUE(f.catalogue().empty());
  a.turnSource("demo", true);
  // The source's entities must be back in the snapshot before anything is asked about them again.
  ASSERT_TRUE(until(a, [&] { return w.snap()->SourceLen(src) > 0; }));
  // A new sibling is used because it has no earlier result of its own. Its first poll returns
  // nothing, and whole then polls the same feed until the fetch has delivered.
  auto fresh = f.sibling();
  fresh->openHeadlines(hosts);
  EXPECT_FALSE(fresh->poll(end - 1h, end, 800, false));  // nothing cached: a fetch
  r = whole(*fresh, end, 800);
  ASSERT_TRUE(r);
  EXPECT_NE(r->id, 0u);
  EXPECT_EQ(r->series.size(), hosts.size());

  sib.reset();
  fresh.reset();
}

TEST(SeriesLive, TheDetailLensTakesTheSeriesOfItsEntity) {
  demoFiles d;
  text::System* txt = texttest::Shared();
  ASSERT_NE(txt, nullptr);
  ASSERT_NO_FATAL_FAILURE(d.start(txt));
  app& a = *d.ap;
  a.setSeries(std::make_shared<seriesFeed>(*d.wp->instances(), d.log, base::SystemClock()));
  pane& p = a.current();
  p.w = 1280, p.h = 800;
  ASSERT_NE(p.detail, nullptr);
  model::EntityRef host;
  d.wp->snap()->ByKind(model::Kind("host"), [&](const model::EntityRef& r) {
    // ByKind visits every host, and the test on empty keeps the first one. The same pattern is
    // used further down.
    if (host.empty()) host = r;
  });
  // A command's result converts to true on failure, so ASSERT_FALSE here means that the command
  // went through.
  ASSERT_FALSE(a.runCommand("view.open", {{"ref", host.String()}}));
  detail::Lens& l = p.detail->Detail();
  EXPECT_EQ(l.Ref(), host);
  EXPECT_FALSE(l.HaveSeries()) << "loading until the feed answers";
  ASSERT_TRUE(until(a, [&] { return l.HaveSeries(); }));
  EXPECT_GT(l.Sparks(), 0u);
  // Leaving the lens is followed by one pass before the feed is checked, because the feeds are
  // brought in line with the view there.
  ASSERT_FALSE(a.runCommand("view.unfocus", {}));
  (void)a.syncWhy();
  EXPECT_FALSE(p.series->on()) << "the feed stops with the lens";
}

TEST(SeriesLive, TheGridAndTreemapInFrontTakeTheirSeries) {
  demoFiles d;
  text::System* txt = texttest::Shared();
  ASSERT_NE(txt, nullptr);
  ASSERT_NO_FATAL_FAILURE(d.start(txt));
  app& a = *d.ap;
  a.setSeries(std::make_shared<seriesFeed>(*d.wp->instances(), d.log, base::SystemClock()));
  pane& p = a.current();
  p.w = 1280, p.h = 800;
  a.setReduceMotion(true);  // no fade between lenses
  ASSERT_NE(p.grid, nullptr);
  ASSERT_FALSE(a.runCommand("grid.show", {{"metric", "cpu.utilisation"}}));
  ASSERT_EQ(p.lensName(), "grid");
  draw::List list;
  EXPECT_TRUE(until(a, [&] {
    // The list is reset on each turn, otherwise it would grow with every frame drawn while
    // waiting.
    list.Reset();
    a.draw(list, 1);  // values are taken in at a frame
    auto ranked = p.grid->Ranked();
    // The emptiness test must come first, since front() on an empty ranking is undefined.
    return !ranked.empty() && p.grid->Value(ranked.front()).has_value();
  })) << p.grid->Head();

  ASSERT_FALSE(a.runCommand("lens.treemap", {}));
  std::string metric;
  // Takes the first measure that is backed by a metric. Once metric is set, later measures leave
  // it alone.
  for (const auto& m : p.treemap->Measures())
    if (m.Metric && metric.empty()) metric = m.Name;
  ASSERT_FALSE(metric.empty());
  ASSERT_FALSE(a.runCommand("treemap.show", {{"by", metric}}));
  ASSERT_EQ(p.treemap->Measure()->Name, metric);
  EXPECT_FALSE(p.treemap->Series().empty());
  // Unlike the grid above, the treemap needs no drawn frame here: passes alone have to produce its
  // tiles.
  EXPECT_TRUE(until(a, [&] { return p.treemap->Tiles() > 0; })) << metric;
}

TEST(SeriesLive, TheBaseLensFeedsFollowWhatItShows) {
  demoFiles d;
  text::System* txt = texttest::Shared();
  ASSERT_NE(txt, nullptr);
  ASSERT_NO_FATAL_FAILURE(d.start(txt));
  app& a = *d.ap;
  a.setSeries(std::make_shared<seriesFeed>(*d.wp->instances(), d.log, base::SystemClock()));
  pane& p = a.current();
  p.w = 1280, p.h = 800;
  a.setReduceMotion(true);
  ASSERT_FALSE(a.runCommand("lens.treemap", {}));
  std::string metric;
  for (const auto& m : p.treemap->Measures())
    if (m.Metric && metric.empty()) metric = m.Name;
  ASSERT_FALSE(a.runCommand("treemap.show", {{"by", metric}}));
  (void)a.syncWhy();
  // Without this, the comparison of refs below would also hold for two empty lists.
  ASSERT_FALSE(p.treemap->Series().empty());
  EXPECT_TRUE(p.sizes->on());
  EXPECT_EQ(p.sizes->refs(), p.treemap->Series());
  EXPECT_FALSE(p.cells->on());

  ASSERT_FALSE(a.runCommand("grid.show", {{"metric", "cpu.utilisation"}}));
  (void)a.syncWhy();
  ASSERT_EQ(p.lensName(), "grid");
  // Changing the base lens has to swap the feeds within a single pass: sizes goes off as cells
  // comes on, so the lens left behind asks for nothing more.
  EXPECT_FALSE(p.sizes->on());
  EXPECT_TRUE(p.cells->on());
  EXPECT_EQ(p.cells->refs(), p.grid->Series());
  EXPECT_FALSE(p.lanes->on());

  // Detail over the grid: the grid is still the base lens.
  model::EntityRef host;
  d.wp->snap()->ByKind(model::Kind("host"), [&](const model::EntityRef& r) {
    if (host.empty()) host = r;
  });
  ASSERT_FALSE(a.runCommand("view.open", {{"ref", host.String()}}));
  (void)a.syncWhy();
  // lensName gives the lens in front, while cells follows the one beneath. So both cells and
  // series are on here, each serving its own lens.
  ASSERT_EQ(p.lensName(), "detail");
  EXPECT_TRUE(p.cells->on());
  EXPECT_EQ(p.cells->refs(), p.grid->Series());
  EXPECT_TRUE(p.series->on());
  p.stop();
  // lanes isn't in this list; it was already seen to be off while the grid was shown.
  for (seriesFeed* f : {p.series.get(), p.cells.get(), p.sizes.get()}) EXPECT_FALSE(f->on());
}

TEST(SeriesLive, AFixedWindowUnderTheStreamReceivesTheFilesEvents) {
  demoFiles d;
  ASSERT_NO_FATAL_FAILURE(d.start());
  app& a = *d.ap;
  a.setSeries(std::make_shared<seriesFeed>(*d.wp->instances(), d.log, base::SystemClock()));
  pane& p = a.current();
  ASSERT_NE(p.events, nullptr);
  EXPECT_GT(p.events->sources(), 0u);
  std::vector<std::vector<model::Event>> got;
  // Replaces the stream's own receiver, so deliveries land in got instead. Each call adds one
  // entry, which lets the test tell the number of deliveries from the number of events.
  p.stream.SetEvents = [&](std::vector<model::Event> evs) { got.push_back(std::move(evs)); };
  ASSERT_FALSE(a.runCommand("lens.stream", {}));
  for (int i = 0; i < 20; i++) (void)a.syncWhy();
  EXPECT_TRUE(got.empty()) << "a live window asks for nothing";
  // Fixing the window is the only change made after the twenty silent passes, so whatever arrives
  // next is due to it.
  a.win = timewin::Until(a.now(), 6 * base::Hour, a.now());
  ASSERT_TRUE(until(a, [&] { return !got.empty(); }));
  // One delivery has to carry the window's events; a second entry would mean they were handed over
  // in pieces or twice.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].empty());
  auto [from, to] = a.win.Bounds(a.now());
  for (const auto& e : got[0]) {
    // Both bounds are inclusive. They are rebuilt from their time since the epoch because At has a
    // time point type of its own.
    EXPECT_GE(e.At, model::TimePoint(from.time_since_epoch()));
    EXPECT_LE(e.At, model::TimePoint(to.time_since_epoch()));
  }
}

}  // namespace
}  // namespace vantrel::app
