/*
 * Checks the log path from the kernel's ring to the probe: reading on from a cursor, and parsing
 * the lines the real logger writes.
 */
#include "internal/module/selfhooks/hooks.h"

#include <gtest/gtest.h>

#include "internal/kernel/log.h"
#include "internal/kernel/ring.h"
#include "internal/kernel/writer.h"
#include "modules/self/module.h"

namespace vantrel::self {
namespace {

TEST(Hooks, RingLogReadsTheKernelRing) {
  // Four lines go into a ring of three, so "a" is pushed out. The cursor still ends at 4, because
  // it counts lines written and not lines held.
  auto ring = std::make_shared<kernel::Ring>(3);
  (void)ring->Write("a\nb\nc\nd\n");
  Probe p;
  p.SetLog(RingLog(ring));
  LogTail t = p.log()->Since(0);
  EXPECT_EQ(t.Lines, (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(t.Next, 4u);
  EXPECT_TRUE(p.log()->Since(4).Lines.empty());
  EXPECT_EQ(RingLog(nullptr), nullptr);
}

struct discard final : kernel::Writer {
  size_t Write(std::string_view b) override { return b.size(); }
};

TEST(Hooks, ParsesWhatTheLoggerWrites) {
  auto ring = kernel::NewRing(10);
  discard out;
  kernel::Logger log(out, kernel::LevelDebug, ring);
  log.Warn("module failed", {{"module", "prom"}, {"err", "dial tcp: refused"}});
  // A level above the usual ones must still parse, and is expected to come out as Error.
  log.Log(kernel::Level{10}, "odd level");
  auto lines = ring->Lines();
  ASSERT_EQ(lines.size(), 2u);
  logLine a = parseLogLine(lines[0]);
  EXPECT_EQ(a.severity, model::Severity::Warn);
  // The value with spaces is quoted and the plain one is not; both stay in the message.
  EXPECT_EQ(a.message, R"(module failed module=prom err="dial tcp: refused")");
  EXPECT_NE(a.at, model::TimePoint{});
  EXPECT_EQ(parseLogLine(lines[1]).severity, model::Severity::Error);
}

}  // namespace
}  // namespace vantrel::self
