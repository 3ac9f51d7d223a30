/*
 * Tests the benchmark in two layers. The first tests pass hand-made frame times, snapshots and
 * clock readings to the helpers that format lines, pick entities and pace events, and compare
 * exact results, so they need no window. The fixture tests then drive whole runs through a loop
 * drawing a twelve-entity world offscreen, with the runs' lines caught in a temporary file. There
 * a test opens the loop, may hang a probe on its tick function, makes the run, and judges the
 * returned render allocations per frame, the printed text and the state the run left behind.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include <unistd.h>

#include "base/format.h"
#include "internal/app/app/app.h"
#include "internal/app/bench/bench_lenses.h"
#include "internal/app/app/controlling.h"
#include "internal/app/loop/loop.h"
#include "internal/app/app/palette.h"
#include "internal/app/apptest/shell_rig.h"
#include "internal/app/world/world.h"
#include "internal/ui/palette/palette.h"
#include "sdk/model/store.h"

namespace vantrel::app {
namespace {

// Nanoseconds in a millisecond, the unit base::Duration is built from here.
constexpr int64_t kMs = 1'000'000;

// Takes raw nanoseconds so that a frame can be placed a single nanosecond past the slow limit.
frameCause cause(int64_t tickNs, int64_t pumpNs, int64_t frameNs, bool applied = false, uint64_t steps = 0) {
  frameCause c;
  c.tick = base::Duration(tickNs);
  c.pump = base::Duration(pumpNs);
  c.frame = base::Duration(frameNs);
  c.applied = applied;
  c.steps = steps;
  return c;
}

TEST(LensBench, SlowFramesAreThoseAboveSixteenMilliseconds) {
  // 16 ms exactly is not slow, whichever part it is spent in.
  EXPECT_EQ(slowText({cause(0, 0, 16 * kMs), cause(4 * kMs, 4 * kMs, 8 * kMs)}, 3), "");
  // The totals are 16, 16.000001, 2 and 33 ms, so the second and fourth frames are slow. The quick
  // third one still has a change and layout steps, which separates the counts among slow frames
  // from the counts over all frames.
  std::vector<frameCause> causes = {
      cause(0, 0, 16 * kMs),
      cause(1 * kMs, 0, 15 * kMs + 1, true),  // 16.000001 ms
      cause(0, 0, 2 * kMs, true, 4),
      cause(2 * kMs, 1 * kMs, 30 * kMs, false, 7),
  };
  // Each pair reads slow frames first, then all frames in brackets. Changes came in frames two and
  // three, of which only two is slow: 1 (of 2). Layout ran in three and four, of which only four
  // is slow: 1 (of 2). The detail lines go from longest to shortest, not in frame order, and
  // 16.000001 ms prints as 16.00 although it counts as slow.
  EXPECT_EQ(slowText(causes, 3),
            "  2 of 4 frames over 16 ms: 1 took a change (of 2), 0 ran a gc (of 0), 1 during layout (of 2)\n"
            "  slow 33.00 ms: tick 2.00, pump 1.00, frame 30.00; 7 layout steps, 0 gc\n"
            "  slow 16.00 ms: tick 1.00, pump 0.00, frame 15.00; a change applied, 0 layout steps, 0 gc\n");
  // The limit keeps the longest frame, so with one line allowed the 16.000001 ms frame is the one
  // dropped.
  EXPECT_EQ(slowText(causes, 1).find("slow 16.00"), std::string::npos);
}

TEST(LensBench, RunLines) {
  std::vector<base::Duration> ten;
  for (int i = 1; i <= 10; i++) ten.push_back(base::Duration(i * kMs));
  // The process figure is passed before the render figure but printed after it. With the ten
  // samples 1 to 10 ms, p50 is the sixth value and not the 5.5 ms midpoint, and p95 and p99 both
  // land on the last.
  EXPECT_EQ(lensBenchLine("grid still", 0.5, 0, ten, 812, 0, true),
            "bench-lenses grid still: 10 frames  p50 6.00 ms  p95 10.00 ms  p99 10.00 ms  max 10.00 ms  "
            "(budget 8.33 ms)  up to 812 draw commands  allocs/frame 0.00 render, 0.50 process\n");
  // A moving run is not counted by path; a run with no frame keeps only the rest.
  EXPECT_EQ(lensBenchLine("grid", 3.25, 0, {}, 0, 0, false), "  up to 0 draw commands  allocs/frame - render, 3.25 process\n");
  // Change-path objects get their own bracket, shown here for 4; the first case above has 0 of
  // them and prints no bracket.
  EXPECT_EQ(lensBenchLine("x still", 1, 3, {}, 5, 4, true),
            "  up to 5 draw commands  allocs/frame 3.00 (+4 on change) render, 1.00 process\n");
}

TEST(LensBench, TheVerdictNamesEachStillRunThatAllocated) {
  // An error tests as false when there is none. The topology run allocates 9 per frame, yet its
  // label lacks the " still" ending, so it does not count against the benchmark.
  EXPECT_FALSE(stillAllocs({{"grid still", 0}, {"topology", 9}, {"palette still", 0}}));
  // The map orders its labels, so grid is named before treemap whatever order they were added in.
  base::Error err = stillAllocs({{"topology", 9}, {"treemap still", 3}, {"grid still", 0.25}, {"flow still", 0}});
  EXPECT_EQ(err.Text(), "bench-lenses: a steady frame allocates in grid still (0.25/frame), treemap still (3.00/frame)");
}

TEST(LensBench, TwoWindowStillRunIsAtMostTwoSeconds) {
  EXPECT_EQ(stillFor(5 * base::Second), 2 * base::Second);
  EXPECT_EQ(stillFor(1 * base::Second), 1 * base::Second);
}

TEST(LensBench, TypedNativeIsThreeBytesWithoutSplittingACharacter) {
  // In the fourth case the accented letter takes two bytes and ends exactly at byte three, so it
  // stays. In the fifth the last character starts at byte three and needs three bytes, so it is
  // dropped whole and two bytes remain.
  const std::pair<const char*, const char*> cases[] = {
      {"ab", "ab"}, {"abc", "abc"}, {"abcdef", "abc"}, {"a\xc3\xa9xyz", "a\xc3\xa9"}, {"ab\xe2\x82\xac", "ab"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(typedNative(in), want) << in;
}

// The coordinates are stored even when placed is false; Known alone says whether they count. The
// reference is dereferenced unchecked, so native must be an id that NewEntityRef accepts.
model::Entity entity(const std::string& native, bool placed = false, float lat = 0, float lon = 0) {
  model::Entity e;
  e.Ref = *model::NewEntityRef("demo", "host", native);
  e.Kind = model::Kind("host");
  e.Name = native;
  e.Source = model::ModuleID("demo");
  e.Place.Known = placed;
  e.Place.Lat = lat;
  e.Place.Lon = lon;
  return e;
}

model::Edge edge(const std::string& from, const std::string& to) {
  model::Edge e;
  e.From = *model::NewEntityRef("demo", "host", from);
  e.To = *model::NewEntityRef("demo", "host", to);
  e.Rel = model::Relation("depends_on");
  e.Source = model::ModuleID("demo");
  return e;
}

TEST(LensBench, BusiestCountsEdgesBothWaysAndBreaksTiesByReference) {
  model::Store store;
  model::ChangeSet cs;
  for (const char* n : {"d", "b", "c", "a", "e"}) cs.Upserts.push_back(entity(n));
  // b: 2 (out to c, in from a); c: 2 (in from b, out to d); a, d: 1; e: 0.
  cs.Edges = {edge("b", "c"), edge("a", "b"), edge("c", "d")};
  auto [snap, err] = store.Apply(std::move(cs));
  ASSERT_FALSE(err) << err.Text();
  auto all = [](const model::Entity&) { return true; };
  EXPECT_EQ(busiest(snap.get(), all)->str(), "demo/host/b");
  auto notB = [](const model::Entity& e) { return e.Name != "b"; };
  // With b filtered out, c is left with the highest count, 2 against 1 for a and d.
  EXPECT_EQ(busiest(snap.get(), notB)->str(), "demo/host/c");
  EXPECT_FALSE(busiest(snap.get(), [](const model::Entity&) { return false; }));
  EXPECT_FALSE(busiest(nullptr, all));
}

TEST(LensBench, FollowRefsTakesDistinctPlacesElseTheFirstSorted) {
  model::Store store;
  model::ChangeSet cs;
  // Inserted from h19 down to h00, so ascending results must come from sorting. The two-digit
  // padding makes text order agree with number order.
  for (int i = 19; i >= 0; i--) cs.Upserts.push_back(entity(base::Sprintf("h%02d", i)));
  auto [bare, err] = store.Apply(std::move(cs));
  ASSERT_FALSE(err) << err.Text();
  std::vector<model::EntityRef> refs = followRefs(bare.get(), 16);
  ASSERT_EQ(refs.size(), 16u);
  EXPECT_EQ(refs.front().str(), "demo/host/h00");
  EXPECT_EQ(refs.back().str(), "demo/host/h15");
  // Asking for more than exist returns the 20 there are.
  EXPECT_EQ(followRefs(bare.get(), 40).size(), 20u);

  // Applied on top of the first set, this places four of the twenty hosts and leaves sixteen
  // without a place. h01 and h07 share a latitude but not a longitude, so they count as two
  // places.
  model::ChangeSet placed;
  placed.Upserts = {entity("h03", true, 1, 2), entity("h05", true, 1, 2), entity("h07", true, 3, 4),
                    entity("h01", true, 3, 5)};
  auto [some, err2] = store.Apply(std::move(placed));
  ASSERT_FALSE(err2) << err2.Text();
  refs = followRefs(some.get(), 16);
  std::vector<std::string> got;
  for (const auto& r : refs) got.push_back(r.String());
  // h05 shares h03's place and is left out; unplaced ones are never taken.
  EXPECT_EQ(got, (std::vector<std::string>{"demo/host/h01", "demo/host/h03", "demo/host/h07"}));
  // The limit also holds when places are known: three distinct ones exist and two are returned.
  EXPECT_EQ(followRefs(some.get(), 2).size(), 2u);
}

TEST(LensBench, RipplesComeFortyFirstThenTwelveEveryHundredMilliseconds) {
  rippleSender s;
  auto t0 = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
  EXPECT_EQ(s.due(t0), 40);
  // Only burst moves the schedule; due is const and can be asked repeatedly. This burst makes the
  // next one due at t0 + 100 ms, so 99 ms gives 0 and 100 ms gives 12. The second burst, made at
  // 100 ms, moves it to 200 ms, so 150 ms gives 0 again.
  s.burst(40, t0);
  EXPECT_EQ(s.due(t0 + std::chrono::milliseconds(99)), 0);
  EXPECT_EQ(s.due(t0 + std::chrono::milliseconds(100)), 12);
  s.burst(12, t0 + std::chrono::milliseconds(100));
  EXPECT_EQ(s.sent, 52);
  EXPECT_EQ(s.due(t0 + std::chrono::milliseconds(150)), 0);
  EXPECT_EQ(s.due(t0 + std::chrono::milliseconds(200)), 12);
}

TEST(LensBench, RippleEventsAlternateWarnAndErrorOverTheEntities) {
  // Declared before the rig so that it is destroyed after it: the rig's application holds only a
  // raw pointer to this world.
  twelveWorld tw;
  shellRig r;
  r.a().world = tw.w.get();
  std::vector<model::EntityRef> ents = {*model::NewEntityRef("demo", "host", "web-1"),
                                        *model::NewEntityRef("demo", "host", "data-2"),
                                        *model::NewEntityRef("demo", "host", "edge-3")};
  // The second call starts at index 40, where the first stopped, so ids run from 0 to 51 without a
  // repeat. The result counts accepted events, and equals n only if no change set was refused.
  ASSERT_EQ(sendBenchEvents(base::Background(), r.a(), ents, 0, 40), 40);
  ASSERT_EQ(sendBenchEvents(base::Background(), r.a(), ents, 40, 12), 12);
  // Settling comes before the snapshot is read, because the checks below are about what reached
  // the world, not just what was accepted.
  tw.w->settle();
  std::vector<model::Event> kept;
  tw.w->snap()->Events([&](const model::Event& e) {
    kept.push_back(e);
    return true;
  });
  ASSERT_EQ(kept.size(), 52u);
  std::set<std::string> ids;
  for (const model::Event& e : kept) {
    ASSERT_TRUE(e.ID.starts_with("bench-ripple-")) << e.ID;
    // The prefix "bench-ripple-" is 13 characters long, so the index starts there.
    int i = std::stoi(e.ID.substr(13));
    ids.insert(e.ID);
    EXPECT_EQ(e.Severity, i % 2 == 0 ? model::Severity::Warn : model::Severity::Error) << e.ID;
    // The cycle follows the event index, not the position within a call: event 40 opens the second
    // call and goes to entity 40 % 3 = 1, data-2.
    EXPECT_EQ(e.Entity, ents[static_cast<size_t>(i) % 3]) << e.ID;
    EXPECT_EQ(e.Source.str(), "demo");
  }
  EXPECT_EQ(ids.size(), 52u);
  EXPECT_TRUE(ids.count("bench-ripple-0") && ids.count("bench-ripple-51"));
}

// The real window on the stand-in SDL3, offscreen.
struct LensBenchWindow : ::testing::Test {
  void SetUp() override {
    // Both variables must be set before a test opens its window, since they choose the SDL library
    // and video driver it starts with.
    setenv("VANTREL_SDL3", VANTREL_STANDIN, 1);
    setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
    out = std::tmpfile();
    ASSERT_NE(out, nullptr);
  }
  void TearDown() override {
    if (out) std::fclose(out);
  }
  // Returns the whole output so far, not just what is new. Reading to end of file leaves the
  // position at the end, so a later run can go on writing after it and the function can be called
  // again.
  std::string printed() {
    std::fflush(out);
    std::rewind(out);
    std::string s;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) s.append(buf, n);
    return s;
  }
  // The twelve-entity world (names: its configured instances) and a window
  // over it that has drawn its first frame; null when that failed.
  loop* open(std::vector<std::string> names = {}) {
    tw = std::make_unique<twelveWorld>(std::move(names));
    sl = std::make_unique<standinLoop>(640, 400, kernel::ReduceMotion::Off);
    // The failures are recorded without aborting, as gtest's fatal assertions need a void
    // function; callers therefore have to check for null.
    if (!sl->lp) {
      ADD_FAILURE() << sl->err.Text();
      return nullptr;
    }
    // The world is attached before the first pass, so that the first frame already draws it.
    sl->lp->application().world = tw->w.get();
    if (base::Error err = sl->lp->pass(true)) {
      ADD_FAILURE() << err.Text();
      return nullptr;
    }
    return sl->lp.get();
  }
  std::FILE* out = nullptr;
  // Declared before sl so that it is destroyed after it; the loop's application points into this
  // world.
  std::unique_ptr<twelveWorld> tw;
  std::unique_ptr<standinLoop> sl;
};

TEST_F(LensBenchWindow, ASteadyFrameAllocatesNothingUntilDrawIsMadeToAllocate) {
  loop* opened = open();
  ASSERT_NE(opened, nullptr);
  loop& lp = *opened;
  // The view has to be at rest first, or frames still settling would be counted in the still run.
  ASSERT_FALSE(calm(base::Background(), lp));
  auto clean = benchLens(base::Background(), lp, out, "steady still", 300 * base::Millisecond, base::Duration(), {});
  ASSERT_TRUE(clean) << clean.error().Text();
  EXPECT_EQ(*clean, 0.0) << printed();

  // The control case: one planted allocation per draw must be measured as exactly 1.0, which shows
  // that the zero above comes from a counter that works.
  lp.plantAllocs = 1;
  auto planted = benchLens(base::Background(), lp, out, "planted still", 300 * base::Millisecond, base::Duration(), {});
  // Reset before the assertions, so that an early return cannot leave it on.
  lp.plantAllocs = 0;
  ASSERT_TRUE(planted) << planted.error().Text();
  EXPECT_EQ(*planted, 1.0);
  std::string text = printed();
  EXPECT_NE(text.find("allocs/frame 1.00 render"), std::string::npos) << text;
  // The text stops at the colon, leaving the line number open so that edits to loop.cpp do not
  // break the test.
  EXPECT_NE(text.find("  allocates at vantrel::app::loop::draw loop.cpp:"), std::string::npos) << text;
  EXPECT_EQ(stillAllocs({{"steady still", *clean}, {"planted still", *planted}}).Text(),
            "bench-lenses: a steady frame allocates in planted still (1.00/frame)");
}

TEST_F(LensBenchWindow, ThePaletteRunTypesATwoByteNativeIdWhole) {
  loop* opened = open();
  ASSERT_NE(opened, nullptr);
  loop& lp = *opened;
  app& a = lp.application();
  ASSERT_NE(a.palette, nullptr);
  std::set<std::string> typed;
  // Samples the editor's text on each tick while the palette is open. Repeats collapse in the set,
  // so a result of just "ab" means that no sample saw an empty or half-typed text.
  lp.tick = [&] {
    if (a.palette->paletteOpen()) typed.insert(a.palette->pal.Editor().Text());
  };
  auto r = benchPalette(base::Background(), lp, out, *model::NewEntityRef("demo", "host", "ab"));
  // The function captures locals by reference, so it is taken off before an assertion can return
  // from the test.
  lp.tick = nullptr;
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(typed, (std::set<std::string>{"ab"}));
  EXPECT_FALSE(a.palette->paletteOpen());
  EXPECT_EQ(*r, 0.0) << printed();
  EXPECT_NE(printed().find("bench-lenses palette still: "), std::string::npos) << printed();
}

// Forward never makes a window live again; a scrubbed run puts the window
// it found back, so the still run after it shows the view as it settled.
TEST_F(LensBenchWindow, AScrubbedRunEndsOnTheWindowItFound) {
  loop* opened = open();
  ASSERT_NE(opened, nullptr);
  loop& lp = *opened;
  app& a = lp.application();
  // A copy, so the run's changes to the application's window cannot alter the value compared
  // later.
  const timewin::Window found = a.win;
  ASSERT_TRUE(found.Live);
  bool past = false;
  // Latches once the window has left live. Without it the test would also pass if the run never
  // scrubbed at all.
  lp.tick = [&] { past = past || !a.win.Live; };
  // One nanosecond is the shortest period that is not zero; zero would make this a still run.
  auto r = scrubbing(base::Background(), lp, 300 * base::Millisecond, base::Duration(1), {});
  lp.tick = nullptr;
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(past);
  EXPECT_EQ(a.win, found);

  // A still run leaves a past window as it stands.
  ASSERT_FALSE(a.runCommand("time.back", {}));
  const timewin::Window back = a.win;
  ASSERT_FALSE(back.Live);
  ASSERT_TRUE(scrubbing(base::Background(), lp, 50 * base::Millisecond, base::Duration(), {}));
  EXPECT_EQ(a.win, back);
}

// The ripple run's still frames take new snapshots (the sender steps the
// world on the tick) and must still allocate nothing while drawing.
TEST_F(LensBenchWindow, RipplesReachTheWorldAndItsStillFramesAllocateNothing) {
  loop* opened = open();
  ASSERT_NE(opened, nullptr);
  loop& lp = *opened;
  auto r = benchRipples(base::Background(), lp, out);
  ASSERT_TRUE(r) << r.error().Text();
  // The run puts its sender on the tick and has to take it off again, or later frames would go on
  // sending events.
  EXPECT_EQ(lp.tick, nullptr);
  EXPECT_EQ(*r, 0.0) << printed();
  int64_t ripples = 0;
  tw->w->snap()->Events([&](const model::Event& e) {
    ripples += e.ID.starts_with("bench-ripple-");
    return true;
  });
  // A lower bound, the first burst and one more, since the number of later bursts depends on how
  // long the run takes.
  EXPECT_GE(ripples, 40 + 12);
}

TEST_F(LensBenchWindow, ASourceTurnedOffIsNotTurnedOffAndOnAndNoConfigFileIsNoReload) {
  loop* opened = open({"demo"});
  ASSERT_NE(opened, nullptr);
  loop& lp = *opened;
  ASSERT_FALSE(tw->w->turn("demo", false));
  // Skipping is not a failure: both calls return no error and only print why nothing was timed.
  EXPECT_FALSE(benchSource(base::Background(), lp, out, "demo", base::Second, {}));
  EXPECT_FALSE(benchReload(base::Background(), lp, out, "demo", base::Second, {}));
  EXPECT_EQ(printed(),
            "bench-lenses: demo is turned off, so it is not turned off and on\n"
            "bench-lenses: no config file to reload\n");
  EXPECT_TRUE(tw->w->off().Has("demo"));
}

// The source part turns the instance off and on without touching the file
// of turned-off sources, and puts its path back.
TEST_F(LensBenchWindow, TheSourcePartLeavesTheSourcesFileAlone) {
  loop* opened = open({"demo"});
  ASSERT_NE(opened, nullptr);
  loop& lp = *opened;
  // The process id keeps test processes running side by side from sharing the file.
  std::string file = ::testing::TempDir() + "lensbench-sources-" + std::to_string(getpid()) + ".yaml";
  // A leftover file would spoil the check at the end that none was written.
  std::remove(file.c_str());
  ASSERT_FALSE(tw->w->loadSources(file));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  EXPECT_FALSE(benchSource(ctx, lp, out, "demo", 400 * base::Millisecond, {}));
  cancel();
  std::string text = printed();
  EXPECT_NE(text.find("bench-lenses source off: "), std::string::npos) << text;
  EXPECT_NE(text.find("bench-lenses source on: "), std::string::npos) << text;
  EXPECT_FALSE(tw->w->off().Has("demo"));
  // The path must be back after the run, so that later changes by the user are saved to the same
  // file.
  EXPECT_EQ(tw->w->sourcesPath(), file);
  EXPECT_FALSE(std::filesystem::exists(file));
}

// With control on, the control run drives the application's own control
// side; a turned-off instance skips the source part and, without a config
// file, the reload part says so and the run goes on to its still run.
TEST_F(LensBenchWindow, TheControlRunOverTheApplicationsOwnControlSide) {
  loop* opened = open({"demo"});
  ASSERT_NE(opened, nullptr);
  loop& lp = *opened;
  app& a = lp.application();
  ASSERT_FALSE(tw->w->turn("demo", false));
  std::function<void()> stop = lp.startControl(base::Background(), kernel::Config{});
  // Kept only for comparing addresses, to show that the run used this control side and did not
  // leave another in its place.
  const ops::controlling* own = a.ctl.get();
  ASSERT_NE(own, nullptr);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  auto r = benchControl(ctx, lp, out, *model::NewEntityRef("demo", "host", "web-1"), 600 * base::Millisecond);
  cancel();
  // Control is stopped before the result is asserted, so a failed run does not return with it
  // still going.
  stop();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, 0.0) << printed();
  EXPECT_EQ(a.ctl.get(), own);
  EXPECT_EQ(lp.tick, nullptr);
  std::string text = printed();
  // The back-reference demands as many answers as requests, and the leading 1 to 9 rules out a run
  // that asked nothing and so trivially matched.
  EXPECT_TRUE(std::regex_search(text, std::regex("  control: ([1-9][0-9]*) asked, \\1 answered, 0 failed; ")))
      << text;
  EXPECT_NE(text.find("bench-lenses: demo is turned off, so it is not turned off and on\n"
                      "bench-lenses: no config file to reload\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("bench-lenses source off"), std::string::npos) << text;
  EXPECT_NE(text.find("bench-lenses control idle still: "), std::string::npos) << text;
}

}  // namespace
}  // namespace vantrel::app
