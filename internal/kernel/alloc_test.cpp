/*
 * Verifies that two kernel paths allocate nothing: publishing to subscribers whose queues have
 * filled before, and logging below the logger's level. Each test builds what it needs first and
 * creates its AllocCounter last, so that only the calls after it are counted.
 */
#include <gtest/gtest.h>

#include "base/testing/alloc_counter.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/log.h"

namespace vantrel::kernel {
namespace {

TEST(Alloc, PublishToWarmSubscribers) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "allocation counting unsupported here";
  Bus bus;
  auto t = NewTopic<std::shared_ptr<const int>>(bus, "world");
  auto reader = t->Subscribe(4);
  // Is never read, so once full each later Publish costs it one value: 1000 publishes, at least
  // 1000 drops.
  auto full = t->Subscribe(1);
  auto value = std::make_shared<const int>(7);
  for (int i = 0; i < 64; i++) {  // warm: the queues have held their most
    t->Publish(value);
    t->Publish(value);
    reader->C().TryRecv();
    reader->C().TryRecv();
  }
  base::AllocCounter allocs;
  for (int i = 0; i < 1000; i++) {
    t->Publish(value);
    auto got = reader->C().TryRecv();
    ASSERT_TRUE(got.has_value());
  }
  EXPECT_EQ(allocs.Count(), 0u);
  EXPECT_GE(full->Dropped(), 1000u);
}

TEST(Alloc, RecordBelowLevel) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "allocation counting unsupported here";
  struct Sink final : Writer {
    size_t Write(std::string_view b) override { return b.size(); }
  } sink;
  auto [log, ring] = NewLogger(sink, LevelInfo, 8);
  // Built before the counter starts, because making an error may allocate.
  base::Error err = base::New("boom");
  base::AllocCounter allocs;
  log->Debug("not written", {{"err", err}, {"n", 3}, {"path", "/tmp/x"}});
  EXPECT_EQ(allocs.Count(), 0u);
  EXPECT_TRUE(ring->Lines().empty());
}

}  // namespace
}  // namespace vantrel::kernel
