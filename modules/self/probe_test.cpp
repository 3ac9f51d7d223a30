/*
 * Checks the probe alone, each test on its own instance rather than SharedProbe, so no counts
 * carry over. Both sides are played by the test: it records, reports or installs a hook, then
 * takes the result as the module would.
 */
#include "modules/self/probe.h"

#include <gtest/gtest.h>

#include "base/testing/alloc_counter.h"

namespace vantrel::self {
namespace {

using base::Millisecond;

TEST(Probe, FrameArithmetic) {
  Probe p;
  p.RecordFrame(10 * Millisecond, FrameReason::Input);
  p.RecordFrame(30 * Millisecond, FrameReason::World);
  p.RecordFrame(20 * Millisecond, FrameReason::World);  // shorter: max stays
  // Adds to count and sum only: 10 + 30 + 20 + 5 = 65 ms over 4 frames, while the reasons add up
  // to 3.
  p.RecordFrame(5 * Millisecond, FrameReason(9));       // counted, under no reason
  EXPECT_EQ(p.Frames(FrameReason::Input), 1u);
  EXPECT_EQ(p.Frames(FrameReason::World), 2u);
  EXPECT_EQ(p.Frames(FrameReason::Live), 0u);
  EXPECT_EQ(p.Frames(FrameReason(9)), 0u);
  FrameSample s = p.takeFrames();
  EXPECT_EQ(s.count, 4);
  EXPECT_EQ(s.sum, (65 * Millisecond).Nanoseconds());
  EXPECT_EQ(s.max, (30 * Millisecond).Nanoseconds());
  // Taking resets the frame counters, never the per-reason ones.
  FrameSample again = p.takeFrames();
  EXPECT_EQ(again.count, 0);
  EXPECT_EQ(again.sum, 0);
  EXPECT_EQ(again.max, 0);
  EXPECT_EQ(p.Frames(FrameReason::World), 2u);
}

TEST(Probe, RecordFrameAllocatesNothing) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "no allocation counter here";
  // Built before the counter starts, so only RecordFrame is measured.
  Probe p;
  base::AllocCounter allocs;
  // i % 7 reaches 6, one past the table, and the rising durations make nearly every call replace
  // the maximum.
  for (int i = 0; i < 100; i++) p.RecordFrame(i * Millisecond, FrameReason(i % 7));
  EXPECT_EQ(allocs.Count(), 0u);
}

TEST(Probe, ReasonNames) {
  const char* want[] = {"input", "animation", "world", "series", "live", "desktop"};
  for (size_t i = 0; i < kFrameReasons; i++) EXPECT_EQ(String(FrameReason(i)), want[i]);
  EXPECT_EQ(String(FrameReason(6)), "reason(6)");
}

TEST(Probe, ReportsAreBounded) {
  Probe p;
  EXPECT_TRUE(p.takeReported().empty());
  // One more than kMaxReported: event "256" is dropped, so "255" is last. Taking the queue makes
  // room again.
  for (int i = 0; i < 257; i++) p.Report(model::Event{.ID = std::to_string(i)});
  auto got = p.takeReported();
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.front().ID, "0");
  EXPECT_EQ(got.back().ID, "255");
  p.Report(model::Event{.ID = "again"});
  got = p.takeReported();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "again");
}

TEST(Probe, Hooks) {
  Probe p;
  auto [none, ok] = p.busTraffic();
  EXPECT_FALSE(ok);
  EXPECT_EQ(none.Topics, 0);
  EXPECT_TRUE(p.moduleStates().empty());
  EXPECT_EQ(p.log(), nullptr);

  p.SetBus([] { return BusTraffic{2, 10, 1}; });
  auto [t, has] = p.busTraffic();
  EXPECT_TRUE(has);
  EXPECT_EQ(t.Topics, 2);
  EXPECT_EQ(t.Published, 10u);
  EXPECT_EQ(t.Dropped, 1u);
  p.SetModules([] { return std::vector<ModuleState>{{.Name = "a"}, {.Name = "b"}}; });
  EXPECT_EQ(p.moduleStates().size(), 2u);
  // A null pointer becomes an empty function, which clears the hook instead of installing one that
  // cannot be called.
  p.SetBus(nullptr);
  EXPECT_FALSE(p.busTraffic().second);
}

}  // namespace
}  // namespace vantrel::self
