// The event feed over test-only instances with set answers, latency,
// failures and the not-offered answer.
#include "internal/app/feeds/event_feed.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/kernel/log.h"
#include "internal/kernel/string_writer.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;

class answering final : public module::Module, public module::EventQuerier {
 public:
  std::atomic<int> n{0};
  base::Error fail;  // set before the feed asks
  std::atomic<bool> hang{false};  // until the context ends
  std::atomic<int> asked{0};
  std::string name;

  base::Error Configure(const base::Context&, const module::Config&) override { return {}; }
  data::Health Health() override { return {}; }
  module::Info Info() const override { return {}; }
  base::Error Run(const base::Context&, module::Sink&) override { return {}; }
  base::Result<std::vector<model::Event>> QueryEvents(const base::Context& ctx, const module::EventQuery& q) override {
    asked++;
    if (hang) {
      (void)ctx.Done();
      while (!ctx.Err()) std::this_thread::sleep_for(1ms);
      return base::Fail(ctx.Err());
    }
    if (fail) return base::Fail(fail);
    if (ctx.Err()) return base::Fail(ctx.Err());
    std::vector<model::Event> out;
    for (int i = 0; i < n; i++) {
      model::Event e;
      e.ID = name + "-" + std::to_string(i);
      e.At = q.Window.From;
      out.push_back(std::move(e));
    }
    return out;
  }
};

struct EventFeedRig {
  kernel::StringWriter out;
  std::shared_ptr<kernel::Logger> log = std::make_shared<kernel::Logger>(out, kernel::LevelInfo, kernel::NewRing(16));
  offSet off;
  std::vector<std::shared_ptr<answering>> mods;
  std::vector<modhost::Instance> insts;
  std::shared_ptr<answering> add(const std::string& name, int n) {
    auto m = std::make_shared<answering>();
    m->n = n;
    m->name = name;
    mods.push_back(m);
    insts.push_back({model::ModuleID(name), "test", m, {}});
    return m;
  }
};

model::TimePoint at(int64_t s) { return model::TimePoint(std::chrono::seconds(s)); }

// Polls until a delivery or the deadline.
std::pair<std::vector<model::Event>, bool> untilEvents(eventFeed& f, model::TimePoint from, model::TimePoint to) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    auto r = f.poll(from, to, true);
    if (r.second) return r;
    std::this_thread::sleep_for(1ms);
  }
  return {{}, false};
}

TEST(EventFeed, SourcesAnswerInOrderOnceAndTurnedOffOnesAreNotAsked) {
  EventFeedRig x;
  x.add("a", 10);
  x.add("b", 0);
  x.add("c", 7);
  auto off = x.add("d", 3);
  auto quiet = x.add("e", 0);
  quiet->fail = module::NotOffered("event queries");
  x.off.set("d", true);
  eventFeed f(x.insts, heldBack{&x.off}, x.log);
  auto [events, got] = untilEvents(f, at(100), at(200));
  ASSERT_TRUE(got);
  ASSERT_EQ(events.size(), 17u);
  EXPECT_EQ(events[0].ID, "a-0");
  EXPECT_EQ(events[10].ID, "c-0");
  EXPECT_EQ(off->asked, 0);
  EXPECT_EQ(x.out.get().find("event query failed"), std::string::npos) << x.out.get();
  for (int i = 0; i < 20; i++) EXPECT_FALSE(f.poll(at(100), at(200), true).second);
  EXPECT_EQ(x.mods[0]->asked, 1);
}

TEST(EventFeed, MovingTheWindowOrGoingLiveCancels) {
  EventFeedRig x;
  auto slow = x.add("slow", 0);
  slow->hang = true;
  eventFeed f(x.insts, heldBack{&x.off}, x.log);
  EXPECT_FALSE(f.poll(at(100), at(200), true).second);
  while (slow->asked == 0) std::this_thread::sleep_for(1ms);
  slow->hang = false;
  slow->n = 2;
  auto [events, got] = untilEvents(f, at(300), at(400));  // moved: the first fetch is cancelled
  ASSERT_TRUE(got);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].At, at(300));
  slow->hang = true;
  EXPECT_FALSE(f.poll(at(500), at(600), true).second);
  while (slow->asked < 3) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 20; i++) EXPECT_FALSE(f.poll({}, {}, false).second);  // live: nothing handed over
  EXPECT_EQ(x.out.get().find("event query failed"), std::string::npos);  // never for a cancelled fetch
  f.drain();
}

TEST(EventFeed, FailuresAreLoggedScrubbedAndTheOthersStillAnswer) {
  EventFeedRig x;
  auto bad = x.add("bad", 0);
  bad->fail = base::New("GET https://user:secret@example.com/events: refused");
  x.add("good", 4);
  eventFeed f(x.insts, heldBack{&x.off}, x.log);
  auto [events, got] = untilEvents(f, at(1), at(2));
  ASSERT_TRUE(got);
  EXPECT_EQ(events.size(), 4u);
  std::string logged = x.out.get();
  EXPECT_NE(logged.find("event query failed"), std::string::npos) << logged;
  EXPECT_NE(logged.find("bad"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
}

TEST(EventFeed, ASilentSourceSpendsTheDeadlineOfEverySourceAfterIt) {
  EventFeedRig x;
  x.add("first", 2);
  x.add("silent", 0)->hang = true;
  x.add("late", 3);
  eventFeed f(x.insts, heldBack{&x.off}, x.log);
  auto [events, got] = untilEvents(f, at(1), at(2));
  ASSERT_TRUE(got);
  EXPECT_EQ(events.size(), 2u);  // what arrived before the deadline
  std::string logged = x.out.get();
  for (const char* name : {"silent", "late"}) {
    auto line = logged.find(std::string("module=") + name);
    ASSERT_NE(line, std::string::npos) << logged;
  }
  EXPECT_NE(logged.find("deadline exceeded"), std::string::npos) << logged;
}

TEST(EventFeed, StoppedManyTimesWithoutAPollLeavesNothingWaiting) {
  EventFeedRig x;
  x.add("a", 1);
  eventFeed f(x.insts, heldBack{&x.off}, x.log);
  for (int i = 0; i < 20; i++) {
    (void)f.poll(at(i), at(i + 1), true);  // each starts a fetch that nobody takes in
    f.stop();
  }
  f.drain();  // returns: every task gave up its send
  SUCCEED();
}

}  // namespace
}  // namespace vantrel::app
