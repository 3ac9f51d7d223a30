/*
 * Checks the chunked log through its views: sequence bounds, lookups on both sides of a chunk
 * edge, trimming, and how long views and held events stay readable. Each event is given its
 * sequence number as its ID, so the ID alone shows whether a lookup reached the right slot.
 * Several cases go one event past a full chunk or past the cap, because that is when chunks are
 * opened and dropped.
 */
#include "sdk/model/eventlog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vantrel::model {
namespace {

Event ev(uint64_t n) { return Event{.ID = std::to_string(n)}; }

std::vector<std::string> ids(const eventView& v) {
  std::vector<std::string> out;
  v.all([&](const Event& e) {
    out.push_back(e.ID);
    return true;
  });
  return out;
}

TEST(EventLog, EmptyAndFirst) {
  eventLog log;
  eventView v = log.view();
  EXPECT_EQ(v.bounds(), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_TRUE(ids(v).empty());
  EXPECT_EQ(v.at(0), nullptr);
  log.append(ev(0));
  EXPECT_EQ(log.view().bounds(), (std::pair<uint64_t, uint64_t>{0, 1}));
  EXPECT_EQ(log.view().at(0)->ID, "0");
  EXPECT_EQ(v.at(0), nullptr);  // the old view does not see it
}

TEST(EventLog, ChunkBoundary) {
  eventLog log;
  for (uint64_t i = 0; i < 256; i++) log.append(ev(i));
  // The first chunk is exactly full here; the second is opened by the next append, not by this
  // one.
  EXPECT_EQ(log.view().bounds().second, 256u);
  log.append(ev(256));
  eventView v = log.view();
  EXPECT_EQ(v.bounds(), (std::pair<uint64_t, uint64_t>{0, 257}));
  EXPECT_EQ(v.at(256)->ID, "256");
  EXPECT_EQ(v.at(255)->ID, "255");
}

TEST(EventLog, TrimAtDefaultCap) {
  eventLog log(0);  // 0 or less means 10000
  EXPECT_EQ(log.cap(), 10000);
  // This fills 40 chunks. The 39 besides the newest-opened one cover only 9984, less than 10000,
  // so nothing is trimmed until one more event arrives.
  for (uint64_t i = 0; i < 10240; i++) log.append(ev(i));
  eventView full = log.view();
  EXPECT_EQ(full.bounds(), (std::pair<uint64_t, uint64_t>{0, 10240}));
  log.append(ev(10240));
  eventView v = log.view();
  EXPECT_EQ(v.bounds(), (std::pair<uint64_t, uint64_t>{256, 10241}));
  EXPECT_EQ(v.len(), 9985);
  EXPECT_EQ(v.at(255), nullptr);
  EXPECT_EQ(v.at(10241), nullptr);
  EXPECT_EQ(v.at(256)->ID, "256");
  // The view taken before the trim still answers for its own range.
  EXPECT_EQ(full.at(0)->ID, "0");
  std::vector<std::string> all = ids(full);
  ASSERT_EQ(all.size(), 10240u);
  EXPECT_EQ(all.front(), "0");
  EXPECT_EQ(all.back(), "10239");
}

TEST(EventLog, HoldOutlivesViewsAndTrimming) {
  std::shared_ptr<const Event> kept;
  {
    auto log = std::make_unique<eventLog>(256);
    for (uint64_t i = 0; i < 10; i++) log->append(ev(i));
    eventView v = log->view();
    EXPECT_EQ(v.hold(10), nullptr);
    kept = v.hold(3);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept.get(), v.at(3));  // the logged event itself, not a copy
    // A cap of 256 leaves one chunk, so after event 999 the log starts at 768.
    for (uint64_t i = 10; i < 1000; i++) log->append(ev(i));
    EXPECT_EQ(log->view().at(3), nullptr);  // trimmed from the log
  }
  // Log and views are gone; the held event stays readable.
  EXPECT_EQ(kept->ID, "3");
}

TEST(EventLog, BoundsHoldOverLongRuns) {
  for (int64_t cap : {int64_t{1}, int64_t{256}, int64_t{257}, int64_t{10000}}) {
    eventLog log(cap);
    // Rounds up as append does: caps 1 and 256 give one chunk, 257 gives two, 10000 gives 40.
    int64_t maxChunks = (cap - 1) / 256 + 1;
    std::vector<eventView> views;
    for (uint64_t i = 0; i < 12000; i++) {
      log.append(ev(i));
      eventView v = log.view();
      auto [first, end] = v.bounds();
      ASSERT_EQ(end, i + 1);
      ASSERT_EQ(first % 256, 0u);
      ASSERT_LE(static_cast<int64_t>(end - first), maxChunks * 256) << cap;
      if (i % 997 == 0) views.push_back(v);
    }
    // Views keep their events however far the log moved on.
    for (const eventView& v : views) {
      auto [first, end] = v.bounds();
      ASSERT_EQ(v.at(first)->ID, std::to_string(first));
      ASSERT_EQ(v.at(end - 1)->ID, std::to_string(end - 1));
      ASSERT_EQ(static_cast<int64_t>(ids(v).size()), v.len());
    }
  }
  eventLog small(256);
  for (uint64_t i = 0; i < 257; i++) small.append(ev(i));
  EXPECT_EQ(small.view().len(), 1);  // opening the second chunk keeps one event
}

TEST(EventLog, CursorReadsEachEventOnce) {
  eventLog log(512);
  uint64_t cursor = 0;
  uint64_t read = 0, skipped = 0;
  for (uint64_t i = 0; i < 5000; i++) {
    log.append(ev(i));
    if (i % 300 != 0) continue;
    eventView v = log.view();
    auto [first, end] = v.bounds();
    // A reader that fell behind resumes at the oldest event left. At i = 1800 the cursor is 1501
    // but the log starts at 1536, so 35 events are skipped.
    uint64_t from = std::max(cursor, first);
    skipped += from - cursor;
    for (uint64_t s = from; s < end; s++) {
      ASSERT_EQ(v.at(s)->ID, std::to_string(s));
      read++;
    }
    cursor = end;
  }
  // Each number below the cursor was either read or skipped, so a repeat or a gap would break this
  // sum.
  EXPECT_EQ(read + skipped, cursor);
  EXPECT_GT(skipped, 0u);
}

}  // namespace
}  // namespace vantrel::model
