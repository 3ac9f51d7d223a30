// The module's run loop against the stand-in engine, on a fake clock.
#include "modules/docker/module.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "modules/docker/fixture_test.h"

namespace vantrel::docker {
namespace {

using fakedocker::Engine;
using fakedocker::Fault;
using json = nlohmann::json;
using testing::configOf;

// Moves the fake clock in steps until pred holds (or 400 steps passed).
template <typename P>
bool until(base::FakeClock& clock, P pred, std::chrono::milliseconds step = std::chrono::milliseconds(250)) {
  for (int i = 0; i < 400; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (pred()) return true;
    clock.Advance(step);
  }
  return pred();
}

// Waits in real time, without moving the clock.
template <typename P>
bool settle(P pred) {
  // Generous: a loaded machine or a sanitizer build can be slow to get there.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return pred();
}

struct running {
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread t;
  base::Error err;
  running(Module& m, module::Sink& sink) {
    auto [c, f] = base::WithCancel(base::Background());
    ctx = c;
    cancel = f;
    t = std::thread([&m, &sink, this] { err = m.Run(ctx, sink); });
  }
  ~running() {
    cancel();
    t.join();
  }
};

TEST(DockerModule, NotConfigured) {
  Module m;
  testing::RecordingSink sink;
  EXPECT_TRUE(base::Is(m.Run(base::Background(), sink), errNotConfigured));
  EXPECT_EQ(m.Info().Kind, "docker");
  auto q = m.QuerySeries(base::Background(), {});
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "docker: not configured");
  EXPECT_EQ(m.Metrics().size(), 6u);
}

// A read that fails from the start: no report, the explained failure in the
// health, retries after 1, 2, 4, 8, 16, 30 and 30 s.
TEST(DockerModule, BacksOffWhileTheEngineFails) {
  testing::TempDir dir;
  auto e = *Engine::Start(dir.path + "/e.sock", {});
  e->SetFault("/info", Fault::NotFound);
  e->SetFault("/events", Fault::NotFound);
  base::FakeClock clock;
  Module m(&clock);
  ASSERT_FALSE(m.Configure(base::Background(), configOf("{host: 'unix://" + e->Socket() + "'}")));
  testing::RecordingSink sink;
  running r(m, sink);
  ASSERT_TRUE(settle([&] { return e->Requests("/info") == 1 && clock.Sleepers() == 3; }));
  int reads = 1;
  for (int secs : {1, 2, 4, 8, 16, 30, 30}) {
    clock.Advance(std::chrono::seconds(secs) - std::chrono::milliseconds(1));
    ASSERT_TRUE(settle([&] { return clock.Sleepers() == 3; }));
    EXPECT_EQ(e->Requests("/info"), reads) << secs;
    clock.Advance(std::chrono::milliseconds(1));
    reads++;
    ASSERT_TRUE(settle([&] { return e->Requests("/info") == reads && clock.Sleepers() == 3; })) << secs;
  }
  data::Health h = m.Health();
  EXPECT_TRUE(h.Disconnected);
  EXPECT_EQ(h.Err.Text(), "info: HTTP 404: page not found");
  EXPECT_EQ(sink.size(), 0u);
}

TEST(DockerModule, SnapshotEventsAndOneUnreachableDelta) {
  testing::TempDir dir;
  std::string socket = dir.path + "/e.sock";
  auto e = *Engine::Start(socket, {.containers = 3});
  base::FakeClock clock;
  Module m(&clock);
  ASSERT_FALSE(m.Configure(base::Background(), configOf("{host: 'unix://" + socket + "', max_containers: 2}")));
  testing::RecordingSink sink;
  running r(m, sink);
  ASSERT_TRUE(settle([&] { return sink.size() >= 1; }));
  EXPECT_TRUE(sink.at(0).snapshot);
  EXPECT_EQ(m.Health().Note, "1 containers left out past max_containers 2");
  ASSERT_TRUE(settle([&] { return e->Streams() == 1; }));

  // An event wakes the loop: the delta 250 ms later carries it.
  size_t before = sink.size();
  int reads = e->Requests("/info");
  json c0 = e->Get("/containers/json")[0];
  e->Flip(0);
  ASSERT_TRUE(until(clock, [&] {
    for (size_t i = before; i < sink.size(); i++) {
      if (!sink.at(i).cs.Events.empty()) return true;
    }
    return false;
  }, std::chrono::milliseconds(50)));
  EXPECT_LE(e->Requests("/info"), reads + 2);
  model::ChangeSet withEvent;
  for (size_t i = before; i < sink.size(); i++) {
    if (!sink.at(i).cs.Events.empty()) withEvent = sink.at(i).cs;
  }
  EXPECT_EQ(withEvent.Events[0].Message, c0["Names"][0].get<std::string>().substr(1) + " exited with code 137");
  EXPECT_EQ(withEvent.Events[0].Severity, model::Severity::Warn);

  // The engine goes away: exactly one delta with the host down and the
  // rest unknown, all for the engine being unreachable.
  e->Stop();
  before = sink.size();
  ASSERT_TRUE(until(clock, [&] { return sink.size() > before; }, std::chrono::seconds(1)));
  model::ChangeSet down = sink.at(before).cs;
  EXPECT_FALSE(sink.at(before).snapshot);
  ASSERT_FALSE(down.Upserts.empty());
  for (const model::Entity& x : down.Upserts) {
    EXPECT_EQ(x.Status.Reason, "engine unreachable");
    EXPECT_EQ(x.Status.Level, x.Kind.str() == "host" ? model::StatusLevel::Down : model::StatusLevel::Unknown);
  }
  EXPECT_TRUE(m.Health().Disconnected);
  EXPECT_TRUE(m.runningNow().empty());
  clock.Advance(std::chrono::seconds(40));
  clock.Advance(std::chrono::seconds(40));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sink.size(), before + 1);

  // Back again: the next read restores the statuses.
  auto again = *Engine::Start(socket, {.containers = 3});
  ASSERT_TRUE(until(clock, [&] { return sink.size() > before + 1; }, std::chrono::seconds(1)));
  for (const model::Entity& x : sink.at(before + 1).cs.Upserts) EXPECT_NE(x.Status.Reason, "engine unreachable");
  EXPECT_FALSE(m.Health().Disconnected);
}

TEST(DockerModule, SeriesOfAskedContainers) {
  testing::TempDir dir;
  auto e = *Engine::Start(dir.path + "/e.sock", {.containers = 3});
  base::FakeClock clock;
  Module m(&clock);
  ASSERT_FALSE(m.Configure(base::Background(), configOf("{host: 'unix://" + e->Socket() + "', max_sampled: 2}")));
  testing::RecordingSink sink;
  running r(m, sink);
  ASSERT_TRUE(settle([&] { return sink.size() >= 1 && m.runningNow().size() == 3; })) << "sent " << sink.size() << ", running " << m.runningNow().size() << ", " << m.Health().Err.Text();
  data::SeriesQuery q;
  q.Metrics = {"memory.used", "no.such", "cpu.utilisation"};
  model::TimePoint now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.Now());
  q.Window = {now - std::chrono::hours(1), now};
  auto s = m.QuerySeries(base::Background(), q);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->size(), 4u);  // two containers found room, two known metrics each
  EXPECT_EQ((*s)[0].Ref.Metric, "memory.used");
  EXPECT_EQ((*s)[0].Points.size(), 1u);
  EXPECT_EQ((*s)[0].Points[0].V, 100e6);
  EXPECT_TRUE((*s)[1].Points.empty());

  // One stats interval later the sampler's tick gives the first CPU point.
  int asked = e->Requests("/containers/" + std::string((*s)[0].Ref.Entity.Native()) + "/stats");
  // The run loop and the sampler asleep, so the advance reaches both: the
  // sampler by its time, as the event watcher's back-off can make up a count.
  ASSERT_TRUE(clock.AwaitSleepers(2));
  ASSERT_TRUE(clock.AwaitSleeperFor(clock.Steady() + std::chrono::seconds(10)));
  clock.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(settle([&] {
    return e->Requests("/containers/" + std::string((*s)[0].Ref.Entity.Native()) + "/stats") > asked;
  }));
  // The request is counted when the engine reads it; the answer lands later.
  q.Window.To = now + std::chrono::minutes(1);
  base::Result<std::vector<data::Series>> later;
  ASSERT_TRUE(settle([&] {
    later = m.QuerySeries(base::Background(), q);
    return later && later->size() > 1 && !(*later)[1].Points.empty();
  }));
  EXPECT_EQ((*later)[1].Ref.Metric, "cpu.utilisation");
  ASSERT_EQ((*later)[1].Points.size(), 1u);
  EXPECT_NEAR((*later)[1].Points[0].V, 20, 1e-6);  // 2e9 ns more over 10 s
}

}  // namespace
}  // namespace vantrel::docker
