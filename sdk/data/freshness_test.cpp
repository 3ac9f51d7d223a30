/*
 * Checks the liveness table from outside, with sightings and clock readings made up as offsets
 * from one fixed instant, so no test waits on a real clock. Each test builds its own table, feeds
 * it sightings and health, then asks for the state or the stored health. The later tests check
 * that repeated sightings allocate nothing once the tables exist, and that readers on other
 * threads see whole notes while one writer keeps publishing.
 */
#include "sdk/data/freshness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/testing/alloc_counter.h"

namespace vantrel::data {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Time = Freshness::Time;

// Far from the zero time, which the table takes to mean never seen.
const Time t0 = Time(std::chrono::hours(1000));

// A module stays live until twice its gap or pace has passed, with 30s as the floor here. With
// sightings at 0s and 100s the gap is 100s, so 300s is still live and 301s is stale. A gap of 20m
// counts as 5m only, so the last sighting at 20m holds until 30m.
TEST(Freshness, StateTable) {
  struct Case {
    const char* name;
    std::vector<seconds> sightings;  // after t0
    std::optional<Health> health;
    seconds at;  // after t0
    State want;
  };
  Health failing{.Err = base::New("boom")};
  Health gone{.Disconnected = true};
  Health slow{.Pace = base::Minute * 10};
  std::vector<Case> cases = {
      {"never seen", {}, std::nullopt, seconds(0), State::Disconnected},
      {"error however fresh", {seconds(0)}, failing, seconds(0), State::Error},
      {"error wins over disconnected", {}, Health{.Disconnected = true, .Err = base::New("x")}, seconds(0),
       State::Error},
      {"disconnected", {seconds(0)}, gone, seconds(0), State::Disconnected},
      {"health only", {}, Health{}, seconds(0), State::Stale},
      {"single sighting at the limit", {seconds(0)}, std::nullopt, seconds(30), State::Live},
      {"single sighting past the limit", {seconds(0)}, std::nullopt, seconds(31), State::Stale},
      {"gap 100s, at 200s", {seconds(0), seconds(100)}, std::nullopt, seconds(300), State::Live},
      {"gap 100s, past 200s", {seconds(0), seconds(100)}, std::nullopt, seconds(301), State::Stale},
      {"gap 20m counts 5m", {seconds(0), minutes(20)}, std::nullopt, minutes(30), State::Live},
      {"gap 20m, past 10m", {seconds(0), minutes(20)}, std::nullopt, minutes(30) + seconds(1), State::Stale},
      {"pace 10m", {seconds(0), minutes(1)}, slow, minutes(21), State::Live},
      {"pace 10m, past 20m", {seconds(0), minutes(1)}, slow, minutes(21) + seconds(1), State::Stale},
  };
  for (const Case& c : cases) {
    // A zero duration selects the default of 30s, on which the limit cases rest.
    Freshness f(base::Duration{});
    for (seconds s : c.sightings) f.Seen(t0 + s, {"m"});
    // Cases without health skip the call, because even an empty Health makes an entry: it turns
    // the answer from Disconnected to Stale.
    if (c.health) f.SetHealth("m", *c.health);
    EXPECT_EQ(f.State("m", t0 + c.at), c.want) << c.name << ": " << String(f.State("m", t0 + c.at));
  }
}

TEST(Freshness, ForgetAndModules) {
  Freshness f(base::Second * 10);
  EXPECT_EQ(f.StaleAfter(), base::Second * 10);
  EXPECT_TRUE(f.Modules().empty());
  f.Seen(t0, {"b", "a"});
  // Only "a" gets a gap here; "b" keeps its single sighting.
  f.Seen(t0 + seconds(100), {"a"});
  f.SetHealth("a", Health{.Note = "fine"});
  f.SetHealth("c", Health{.Note = "health only"});
  EXPECT_EQ(f.Modules(), (std::vector<model::ModuleID>{"a", "b", "c"}));
  EXPECT_EQ(f.Health("a").Note, "fine");
  // An unknown module answers with an empty Health, not a failure.
  EXPECT_EQ(f.Health("zz").Note, "");
  // Gap 100s: live for 200s.
  EXPECT_EQ(f.State("a", t0 + seconds(300)), State::Live);
  f.Forget({"a"});
  // An empty list has to leave the table as it is.
  f.Forget({});
  EXPECT_EQ(f.Modules(), (std::vector<model::ModuleID>{"b", "c"}));
  // A new sighting starts again: gap 0, no health.
  f.Seen(t0 + seconds(200), {"a"});
  EXPECT_EQ(f.Health("a").Note, "");
  // 11s after the sighting is past the 10s limit. Had the old gap of 100s survived Forget, the
  // module would still be live.
  EXPECT_EQ(f.State("a", t0 + seconds(211)), State::Stale);
  EXPECT_EQ(String(State::Live), "live");
  EXPECT_EQ(String(State::Error), "error");
  EXPECT_EQ(Freshness(base::Duration(-1)).StaleAfter(), kDefaultStaleAfter);
}

// A module's name longer than a string keeps inline, and a note too.
const model::ModuleID kLong = "a-module-named-past-the-inline-room";

TEST(Freshness, SightingsOfKnownModulesAllocateNothing) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "allocation counting unavailable";
  Freshness f;
  std::vector<model::ModuleID> both = {"a", kLong};
  f.SetHealth(kLong, Health{.Note = "a note longer than a string keeps inline"});
  // The first two make the published table and the one reused after it.
  f.Seen(t0, both);
  f.Seen(t0 + seconds(1), both);
  // Counting starts after the two warm-up sightings, so their allocations are left out.
  base::AllocCounter allocs;
  for (int i = 2; i < 10; i++) f.Seen(t0 + seconds(i), both);
  EXPECT_EQ(allocs.Count(), 0u);
  // The last sighting was at 9s with a gap of 1s, so 39s lies exactly on the 30s limit.
  EXPECT_EQ(f.State(kLong, t0 + seconds(39)), State::Live);
  EXPECT_EQ(f.Health(kLong).Note, "a note longer than a string keeps inline");
  // A new module makes its entry; the one after it reuses the tables again.
  f.Seen(t0 + seconds(10), {"b"});
  EXPECT_EQ(f.Modules(), (std::vector<model::ModuleID>{"a", kLong, "b"}));
  f.Forget({"b"});
  EXPECT_EQ(f.Modules(), (std::vector<model::ModuleID>{"a", kLong}));
}

// One writer swaps between two notes of heap length while three readers copy them, so a table
// changed under a reader would show up as a mixed note.
TEST(Freshness, ReadersOnOtherThreadsSeeWholeTables) {
  Freshness f;
  const std::string one = "the first note, longer than inline room", two = "the second note, as long as the first";
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++)
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string n = f.Health(kLong).Note;
        // Empty is allowed, since a reader may run before the first SetHealth.
        if (!n.empty() && n != one && n != two) torn++;
        (void)f.State(kLong, t0);
      }
    });
  for (int i = 0; i < 2000; i++) {
    f.SetHealth(kLong, Health{.Note = i % 2 ? one : two});
    f.Seen(t0 + seconds(i), {kLong});
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // The last round is i = 1999, which is odd and so wrote the first note.
  EXPECT_EQ(f.Health(kLong).Note, one);
}

}  // namespace
}  // namespace vantrel::data
