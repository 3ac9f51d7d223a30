// The stream and timeline lenses in the shell over the real file module
// reading the demo's files: a fixed window's queried events become stream
// rows, merged once with the logged ones; a live window asks for nothing.
// The stream commands act on the current pane's stream.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "internal/app/app/app.h"
#include "internal/app/apptest/demo_files.h"
#include "internal/app/feeds/series_feed.h"
#include "internal/app/pane/pane.h"
#include "internal/app/world/world.h"
#include "internal/draw/list.h"
#include "internal/demo/files.h"
#include "internal/demo/folder.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/config.h"
#include "internal/kernel/log.h"
#include "internal/kernel/service.h"
#include "internal/kernel/string_writer.h"
#include "internal/lens/stream/stream.h"
#include "internal/lens/timeline/timeline.h"
#include "internal/text/texttest/texttest.h"
#include "internal/timewin/timewin.h"
#include "modules/file/module.h"
#include "sdk/module/registry.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;

stream::Lens& streamOf(pane& p) { return *dynamic_cast<stream::Lens*>(p.lenses.Get("stream")->Lens.get()); }
timeline::Lens& timelineOf(pane& p) { return *dynamic_cast<timeline::Lens*>(p.lenses.Get("timeline")->Lens.get()); }

// Frames of the shell (sync, feeds, a step that moves the lens fade on, a
// draw) until cond holds (bounded).
bool untilStream(app& a, const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    (void)a.syncWhy();
    a.followBack();
    (void)a.pollSeries();
    (void)a.pollEvents();
    a.step(16 * base::Millisecond);
    draw::List list;
    a.draw(list, 1);
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}


// The demo's files at 1280 × 800 with the series feed.
void openDemo(demoFiles& d) {
  ASSERT_NO_FATAL_FAILURE(d.start(texttest::Shared()));
  d.ap->current().w = 1280;
  d.ap->current().h = 800;
  d.feedSeries();
}

TEST(StreamLive, AFixedWindowsFileEventsBecomeRowsOnceInTimeOrder) {
  demoFiles d;
  ASSERT_NO_FATAL_FAILURE(openDemo(d));
  app& a = *d.ap;
  pane& p = a.current();
  stream::Lens& s = streamOf(p);
  s.SetMinSeverity(model::Severity::Debug);
  ASSERT_FALSE(a.runCommand("lens.stream", {}));
  ASSERT_TRUE(a.win.Live);
  // Live: the log alone, the feed asked nothing.
  for (int i = 0; i < 50; i++) EXPECT_FALSE(a.pollEvents());

  // A fixed window over the recording's last hours: the file module's
  // replayed events for it, many of them also in the log.
  using key = std::tuple<std::string, std::string, int64_t>;
  std::set<key> want;
  int handed = 0;
  auto setEvents = p.stream.SetEvents;
  ASSERT_TRUE(setEvents);
  p.stream.SetEvents = [&](std::vector<model::Event> evs) {
    handed++;
    for (const auto& e : evs) want.insert({e.Source.str(), e.ID, e.At.time_since_epoch().count()});
    setEvents(std::move(evs));
  };
  a.win = timewin::Until(a.now() - 2h, 12 * base::Hour, a.now());
  ASSERT_TRUE(untilStream(a, [&] { return handed > 0 && p.stage->Progress() >= 1; }));
  draw::List list;
  a.draw(list, 1);
  auto [lo, hi] = a.dataWindow().bounds();
  size_t queried = want.size();
  ASSERT_GT(queried, 0u) << "the file module answered no events";
  size_t logged = 0, both = 0;
  d.wp->snap()->Events([&](const model::Event& e) {
    int64_t t = e.At.time_since_epoch().count();
    if (t < lo || t >= hi) return;
    logged++;
    if (!want.insert({e.Source.str(), e.ID, t}).second) both++;
  });
  ASSERT_GT(logged, 0u) << "no logged event in the window";
  ASSERT_GT(both, 0u) << "no event both logged and queried";
  EXPECT_EQ(s.Len(), static_cast<int64_t>(want.size()));
  std::set<key> seen;
  int64_t prev = std::numeric_limits<int64_t>::max();
  for (int64_t i = 0; i < s.Len(); i++) {
    const model::Event* e = s.Row(i);
    int64_t t = e->At.time_since_epoch().count();
    EXPECT_GE(t, lo);
    EXPECT_LT(t, hi);
    EXPECT_LE(t, prev) << "rows out of time order at " << i;
    prev = t;
    EXPECT_TRUE(seen.insert({e->Source.str(), e->ID, t}).second) << "twice: " << e->ID;
  }
  EXPECT_EQ(seen, want);
}

TEST(StreamLive, CommandsActOnTheCurrentPanesStream) {
  demoFiles d;
  ASSERT_NO_FATAL_FAILURE(openDemo(d));
  app& a = *d.ap;
  stream::Lens& s = streamOf(a.current());
  EXPECT_EQ(s.MinSeverity(), model::Severity::Info);
  struct {
    command::Args args;
    model::Severity want;
  } steps[] = {{{}, model::Severity::Warn},
               {{}, model::Severity::Error},
               {{}, model::Severity::Critical},
               {{}, model::Severity::Debug},
               {{{"level", "error"}}, model::Severity::Error}};
  for (const auto& st : steps) {
    ASSERT_FALSE(a.runCommand("stream.severity", st.args));
    EXPECT_EQ(s.MinSeverity(), st.want);
  }
  ASSERT_FALSE(a.runCommand("stream.scope", {}));
  EXPECT_TRUE(s.Near());
  ASSERT_FALSE(a.runCommand("stream.scope", {}));
  EXPECT_FALSE(s.Near());
  ASSERT_FALSE(a.runCommand("stream.scope", {{"near", "true"}}));
  EXPECT_TRUE(s.Near());
  ASSERT_FALSE(a.runCommand("stream.scope", {{"near", "false"}}));
  EXPECT_FALSE(s.Near());
  ASSERT_FALSE(a.runCommand("stream.top", {}));
  EXPECT_FALSE(s.Paused());
}

TEST(StreamLive, TheTimelinesLanesGetTheirHeadlineSeries) {
  demoFiles d;
  ASSERT_NO_FATAL_FAILURE(openDemo(d));
  app& a = *d.ap;
  pane& p = a.current();
  timeline::Lens& t = timelineOf(p);
  ASSERT_FALSE(a.runCommand("view.focus", {{"ref", "demo/service/payments-api"}}));
  ASSERT_FALSE(a.runCommand("lens.timeline", {}));
  ASSERT_TRUE(untilStream(a, [&] {
    for (size_t i = 0; i < t.Entities().size(); i++)
      if (t.HasSpark(i) && t.Caption(i).starts_with("http.")) return true;
    return false;
  }));
  EXPECT_EQ(t.Entities().front().str(), "demo/service/payments-api");
}

}  // namespace
}  // namespace vantrel::app
