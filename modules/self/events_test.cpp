/*
 * Tests the path from log lines and reported events to a change set and on to the event history.
 * The first test calls the line parser alone; the others drive a fixture module, where lines go
 * into a fake ring or events into the probe, and a tick on the fake clock turns them into events.
 * Nothing shows up before that tick, so the tests write first, then tick, then look.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "base/timefmt.h"
#include "modules/self/fixture_test.h"

namespace vantrel::self {
namespace {

using testing::Fixture;

int64_t unix(std::string_view rfc) { return *base::ParseRFC3339(rfc); }

// The offsets probe the borders between severities: WARN+2 is 4 + 2 = 6, still Warn, WARN+4 is 8,
// already Error, and ERROR+4 is 12, Critical. The first row also converts its zone: 10:00 at
// +01:00 is 09:00 UTC.
TEST(LogLine, Parse) {
  struct {
    std::string line;
    int64_t at;  // 0: none
    model::Severity sev;
    std::string msg;
  } cases[] = {
      {R"(time=2026-11-07T10:00:00.5+01:00 level=WARN msg="disk almost full" path=/var)",
       unix("2026-11-07T09:00:00.5Z"), model::Severity::Warn, "disk almost full path=/var"},
      {"time=2026-11-07T10:00:00Z level=INFO msg=started", unix("2026-11-07T10:00:00Z"), model::Severity::Info,
       "started"},
      {"time=2026-11-07T10:00:00Z level=ERROR+4 msg=x", unix("2026-11-07T10:00:00Z"), model::Severity::Critical, "x"},
      {"time=2026-11-07T10:00:00Z level=DEBUG-2 msg=x", unix("2026-11-07T10:00:00Z"), model::Severity::Debug, "x"},
      {"time=2026-11-07T10:00:00Z level=warn+2 msg=x", unix("2026-11-07T10:00:00Z"), model::Severity::Warn, "x"},
      {"time=2026-11-07T10:00:00Z level=INFO-1 msg=x", unix("2026-11-07T10:00:00Z"), model::Severity::Debug, "x"},
      {"time=2026-11-07T10:00:00Z level=WARN+4 msg=x", unix("2026-11-07T10:00:00Z"), model::Severity::Error, "x"},
      {"time=2026-11-07T10:00:00Z INFO started", unix("2026-11-07T10:00:00Z"), model::Severity::Info, "started"},
      {R"(time=2026-11-07T10:00:00Z level=INFO msg="unclosed quote)", unix("2026-11-07T10:00:00Z"),
       model::Severity::Info, R"("unclosed quote)"},
      {R"(time=2026-11-07T10:00:00Z level=INFO msg="bad \q escape" k=v)", unix("2026-11-07T10:00:00Z"),
       model::Severity::Info, R"("bad \q escape" k=v)"},
      // Not in the logger's form: the whole line, info, no time.
      {"panic: something broke", 0, model::Severity::Info, "panic: something broke"},
      {"time=yesterday level=ERROR msg=x", 0, model::Severity::Info, "time=yesterday level=ERROR msg=x"},
      {"time=2026-11-07T10:00:00Z level=LOUD msg=x", 0, model::Severity::Info,
       "time=2026-11-07T10:00:00Z level=LOUD msg=x"},
      {"time=2026-11-07T10:00:00Z level=INFO+ msg=x", 0, model::Severity::Info,
       "time=2026-11-07T10:00:00Z level=INFO+ msg=x"},
  };
  for (const auto& c : cases) {
    logLine l = parseLogLine(c.line);
    // Nanoseconds since the epoch, so the 0 of rows without a time matches the zero time point.
    EXPECT_EQ(l.at.time_since_epoch().count(), c.at) << c.line;
    EXPECT_EQ(l.severity, c.sev) << c.line;
    EXPECT_EQ(l.message, c.msg) << c.line;
  }
}

// Numbered lines as the kernel's log ring keeps them: the newest cap.
struct lineLog final : LogSource {
  explicit lineLog(size_t cap) : cap(cap) {}
  LogTail Since(uint64_t cursor) const override {
    std::lock_guard lock(mu);
    LogTail t;
    const uint64_t total = lines.size();
    // With 7500 lines, a cap of 2000 and cursor 5000, the start is the larger of 5000 and 5500, so
    // 500 lines are lost. Taking the smaller of cap and total keeps the unsigned subtraction from
    // wrapping.
    for (uint64_t k = std::max<uint64_t>(cursor, total - std::min<uint64_t>(cap, total)); k < total; k++)
      t.Lines.push_back(lines[k]);
    // The total and not the number returned, since the reader works out the first line's number
    // and the loss from it.
    t.Next = total;
    return t;
  }
  void Write(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  size_t cap;
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

struct LogFixture : Fixture {
  std::shared_ptr<lineLog> ring = std::make_shared<lineLog>(2000);
  LogFixture() { probe.SetLog(ring); }
  void write(int from, int to) {
    // The number in the text equals the line's position while the ring is filled from 0, so
    // log-3000 goes with line3000.
    for (int i = from; i < to; i++) ring->Write(base::Sprintf("time=2026-11-07T10:00:00Z level=INFO msg=line%d", i));
  }
  std::vector<data::Point> missed() {
    data::SeriesQuery q;
    q.Entities = {"vantrel/process/vantrel"};
    q.Metrics = {"log.missed"};
    // From the epoch to an hour past the fake clock, so that no recorded point falls outside.
    q.Window = {model::TimePoint{}, now() + std::chrono::hours(1)};
    auto got = m.QuerySeries(base::Background(), q);
    EXPECT_TRUE(got.has_value());
    return got->empty() ? std::vector<data::Point>{} : got->front().Points;
  }
};

TEST(LogEvents, RingThatDroppedLines) {
  LogFixture f;
  f.write(0, 5000);
  model::ChangeSet cs = f.tick();
  ASSERT_EQ(cs.Events.size(), 2000u);
  EXPECT_EQ(cs.Events.front().ID, "log-3000");
  EXPECT_EQ(cs.Events.front().Message, "line3000");
  EXPECT_EQ(cs.Events.back().ID, "log-4999");
  EXPECT_EQ(cs.Events.front().Entity, "vantrel/process/vantrel");
  EXPECT_EQ(cs.Events.front().Kind, "log");
  EXPECT_EQ(cs.Events.front().Source, "vantrel");
  EXPECT_TRUE(f.missed().empty());  // first tick: no log.missed point

  // 2500 more before the next tick: 500 of them are lost, over 2 seconds.
  f.write(5000, 7500);
  cs = f.tick(std::chrono::seconds(2));
  ASSERT_EQ(cs.Events.size(), 2000u);
  EXPECT_EQ(cs.Events.front().ID, "log-5500");
  auto points = f.missed();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_DOUBLE_EQ(points[0].V, 250);

  // Nothing new: no events, missed 0.
  for (int i = 0; i < 2; i++) EXPECT_TRUE(f.tick().Events.empty());
  points = f.missed();
  // The loss and two idle ticks: an idle tick records a 0 rather than leaving a gap.
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points.back().V, 0);
}

// The first line is in the logger's form and carries a password, which the message must not show.
// The second is not in that form, so it takes the tick's time and Info.
TEST(LogEvents, LinesAreScrubbedAndTimed) {
  LogFixture f;
  f.ring->Write("time=2026-11-07T10:00:00Z level=ERROR msg=\"login failed\" password=hunter2secret");
  f.ring->Write("a line of its own");
  model::ChangeSet cs = f.tick();
  ASSERT_EQ(cs.Events.size(), 2u);
  EXPECT_EQ(cs.Events[0].Message, "login failed password=[redacted]");
  EXPECT_EQ(cs.Events[0].Severity, model::Severity::Error);
  EXPECT_EQ(cs.Events[0].At.time_since_epoch().count(), unix("2026-11-07T10:00:00Z"));
  EXPECT_EQ(cs.Events[1].At, f.now());
  EXPECT_EQ(cs.Events[1].Severity, model::Severity::Info);
}

TEST(LogEvents, ReportedEvents) {
  Fixture f;
  model::TimePoint at(std::chrono::seconds(1'600'000'000));
  // The ID and source given here must be overwritten by the module's own, while time and message
  // stay.
  f.probe.Report(model::Event{.ID = "x", .At = at, .Severity = model::Severity::Warn, .Kind = "action",
                              .Message = "restart failed", .Source = "someone"});
  f.probe.Report(model::Event{.Kind = "action"});
  model::ChangeSet cs = f.tick();
  ASSERT_EQ(cs.Events.size(), 2u);
  EXPECT_EQ(cs.Events[0].ID, "report-1");
  EXPECT_EQ(cs.Events[0].At, at);
  EXPECT_EQ(cs.Events[0].Source, "vantrel");
  EXPECT_EQ(cs.Events[0].Message, "restart failed");
  EXPECT_EQ(cs.Events[1].ID, "report-2");
  EXPECT_EQ(cs.Events[1].At, f.now());
  // The report count survives a new configuration of the same module.
  ASSERT_TRUE(f.m.Configure(base::Background(), testing::config("")).ok());
  // Configure empties the history but not the count, or this event would repeat the ID report-1.
  f.probe.Report(model::Event{.Kind = "action"});
  EXPECT_EQ(f.tick().Events.at(0).ID, "report-3");
}

// Reports one event more than the history holds, so the oldest, report-1, must be gone.
TEST(EventHistory, KeepsTheNewestAndAnswersQueries) {
  Fixture f;
  for (int i = 0; i < 2001; i++) {
    f.probe.Report(model::Event{.Severity = i % 2 ? model::Severity::Warn : model::Severity::Info,
                                .Kind = i % 3 ? "action" : "other"});
    // Ticks at i = 199, 399 and so on up to 1999; the event with i = 2000 waits for the tick after
    // the loop.
    if (i % 200 == 199) f.tick();
  }
  f.tick();
  auto query = [&](module::EventQuery q) {
    auto got = f.m.QueryEvents(base::Background(), q);
    EXPECT_TRUE(got.has_value());
    std::vector<std::string> ids;
    for (const auto& e : *got) ids.push_back(e.ID);
    return ids;
  };
  auto all = query({});
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front(), "report-2");
  EXPECT_EQ(all.back(), "report-2001");
  // A limit takes the newest matches but returns them oldest first.
  EXPECT_EQ(query({.Limit = 2}), (std::vector<std::string>{"report-2000", "report-2001"}));
  EXPECT_TRUE(query({.Limit = -1}).empty());
  // report-N is event i = N-1: warn for even N, kind other when (N-1) % 3 == 0.
  EXPECT_EQ(query({.MinSeverity = model::Severity::Warn, .Kinds = {"other"}, .Limit = 2}),
            (std::vector<std::string>{"report-1990", "report-1996"}));
  // The events reported here name no entity, so an entity filter matches none.
  EXPECT_TRUE(query({.Entities = {"vantrel/process/vantrel"}}).empty());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(f.m.QueryEvents(ctx, {}).has_value());
}

}  // namespace
}  // namespace vantrel::self
