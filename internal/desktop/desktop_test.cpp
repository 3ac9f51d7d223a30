/*
 * Tests the Follower at two levels: over an in-memory source that the test steers directly, and
 * over a fake portal on a private session bus. The follower works on its own tasks, so expected
 * states are polled for with a time limit, and short sleeps give an unwanted change time to show
 * up. Most checks compare the look together with its version. The version rises only when the look
 * changes, which makes ignored and repeated settings visible as a number that stays put.
 */
#include "internal/desktop/desktop.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "base/testing/session_bus.h"
#include "internal/desktop/desktoptest/fake_portal.h"

namespace vantrel::desktop {
namespace {

using namespace std::chrono_literals;

Variant U(uint32_t v) { return Variant::OfU32(v); }
Variant B(bool v) { return Variant::OfBool(v); }
Variant S() { return {"s", 0, false, nullptr}; }  // a value of another type

// Waits (at most 3 s) until f's look and version are as wanted.
bool waitFor(const Follower& f, Look want, uint64_t version) {
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Look() gives both values from one call, so they belong together. The version must match
    // exactly: if one change too many is counted, the wanted pair is passed over and the wait
    // fails.
    if (f.Look() == std::pair{want, version}) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// A source that answers from a map; Read can be held until released.
class MapSource final : public Source {
 public:
  explicit MapSource(std::map<Key, Variant> values) : values_(std::move(values)) {}
  base::Chan<Change>& Changes() override { return changes_; }
  // A key that is not in the map is an error, not an empty value, so the tests also cover settings
  // a desktop does not know. While held, the call blocks and pays no attention to any context.
  base::Result<Variant> Read(const std::string& ns, const std::string& key) override {
    std::unique_lock lock(mu_);
    // The predicate is checked before waiting, so a Release that came earlier is not missed.
    cv_.wait(lock, [&] { return !held_; });
    auto it = values_.find({ns, key});
    if (it == values_.end()) return base::Fail(base::New("no such setting"));
    return it->second;
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      // The lock is dropped before the notification, so a woken reader can take it at once.
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

 private:
  // Not changed after construction; mu_ is there for held_.
  std::map<Key, Variant> values_;
  base::Chan<Change> changes_{8};
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

Opener opener(std::shared_ptr<MapSource> s) {
  // The opener shares ownership of the source, so a test can keep its own pointer and go on
  // steering it while the follower runs.
  return [s](const base::Context&) -> base::Result<std::shared_ptr<Source>> { return s; };
}

TEST(Follower, FirstReadingGivesTheLook) {
  struct Case {
    std::map<Key, Variant> values;
    Look want;
  };
  // Each case holds the settings and the look they should give. The scheme is cut to its low 8
  // bits before it is judged: 0x101 becomes 1, which is dark, while 0x1ff becomes 255, which is no
  // known scheme. Reduced motion follows from either setting alone, so animations switched off
  // count even when reduced-motion is 0.
  const Case cases[] = {
      {{}, {}},
      {{{{kApp, "color-scheme"}, U(1)}}, {PreferDark, false, false}},
      {{{{kApp, "color-scheme"}, U(2)}}, {PreferLight, false, false}},
      {{{{kApp, "color-scheme"}, U(3)}}, {}},
      {{{{kApp, "color-scheme"}, U(0x101)}}, {PreferDark, false, false}},  // narrowed to 8 bits
      {{{{kApp, "color-scheme"}, U(0x1ff)}}, {}},
      {{{{kApp, "color-scheme"}, B(true)}}, {}},  // wrong type
      {{{{kApp, "color-scheme"}, Variant::Wrap(U(1))}}, {PreferDark, false, false}},
      {{{{kApp, "contrast"}, U(1)}}, {NoPreference, true, false}},
      {{{{kApp, "contrast"}, U(2)}}, {}},
      {{{{kApp, "reduced-motion"}, U(1)}, {{kGnome, "enable-animations"}, B(true)}}, {NoPreference, false, true}},
      {{{{kApp, "reduced-motion"}, U(0)}, {{kGnome, "enable-animations"}, B(false)}}, {NoPreference, false, true}},
      {{{{kApp, "reduced-motion"}, U(2)}}, {}},
      {{{{kGnome, "enable-animations"}, U(0)}}, {}},  // wrong type
      {{{{kApp, "color-scheme"}, U(2)}, {{kApp, "contrast"}, U(1)}, {{kApp, "reduced-motion"}, U(1)}},
       {PreferLight, true, true}},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Prints the index of the case with a failure, since the cases have no names.
    SCOPED_TRACE(i++);
    auto f = Follow(base::Background(), opener(std::make_shared<MapSource>(c.values)));
    // A first reading that gives the zero look is no change, so the version stays 0. Any other
    // look counts as one change, however many settings it came from.
    ASSERT_TRUE(waitFor(*f, c.want, c.want == Look{} ? 0 : 1));
  }
}

TEST(Follower, ChangesRaiseTheVersionOnlyWhenTheLookChanges) {
  auto src = std::make_shared<MapSource>(std::map<Key, Variant>{{{kApp, "color-scheme"}, U(1)}});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto f = Follow(ctx, opener(src));
  ASSERT_TRUE(waitFor(*f, {PreferDark, false, false}, 1));
  const Change changes[] = {
      {kApp, "color-scheme", U(1)},                 // the same value
      {kApp, "accent-color", U(3)},                 // not a setting read
      {kApp, "contrast", S()},                      // wrong type
      {kApp, "reduced-motion", U(0)},               // stored, look unchanged
      {kApp, "contrast", Variant::Wrap(U(1))},      // wrapped twice by an older portal
  };
  // Send returns an error, so false means the change was handed over.
  for (const Change& c : changes) ASSERT_FALSE(src->Changes().Send(ctx, c));
  // Only the last of the five changes alters the look, so the version goes from 1 to 2. Reaching
  // it shows that the four before it raised nothing.
  ASSERT_TRUE(waitFor(*f, {PreferDark, true, false}, 2));
  // The stored reduced-motion value is still 0; switching animations off is enough by itself.
  ASSERT_FALSE(src->Changes().Send(ctx, {kGnome, "enable-animations", B(false)}));
  ASSERT_TRUE(waitFor(*f, {PreferDark, true, true}, 3));
  // The look stays once the source closes.
  src->Changes().Close();
  cancel();
  EXPECT_EQ(f->Look(), (std::pair{Look{PreferDark, true, true}, uint64_t{3}}));
}

TEST(Follower, ASlowSourceLetsFollowReturnWithTheZeroLook) {
  auto src = std::make_shared<MapSource>(std::map<Key, Variant>{{{kApp, "color-scheme"}, U(2)}});
  // Held before Follow starts, so the very first reading is sure to block.
  src->Hold();
  auto f = Follow(base::Background(), opener(src));
  // Follow gives up waiting after its time limit and returns while the reader is still blocked.
  EXPECT_EQ(f->Look(), (std::pair{Look{}, uint64_t{0}}));
  // The late reading must still arrive. The release is also needed for the test to end, because
  // the follower's destructor waits for its tasks.
  src->Release();
  EXPECT_TRUE(waitFor(*f, {PreferLight, false, false}, 1));
}

TEST(Follower, MissingFollowerGivesTheZeroLook) { EXPECT_EQ(LookOf(nullptr), (std::pair{Look{}, uint64_t{0}})); }

TEST(Portal, NoSessionBusGivesTheZeroLookAtOnce) {
  // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/desktop-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  {
    base::SessionEnv env(nullptr, tmpl);  // no address, no socket "bus"
    auto f = Follow(base::Background());
    EXPECT_EQ(f->Look(), (std::pair{Look{}, uint64_t{0}}));
    // Looks a second time after a pause, in case a late task still changes the look.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(f->Look(), (std::pair{Look{}, uint64_t{0}}));
  }
  std::filesystem::remove_all(tmpl);
}

class PortalTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running without a bus.
  void SetUp() override { ASSERT_TRUE(on_.bus); }
  PrivateBus on_;
  // Refers into on_, so it has to be declared after it.
  std::unique_ptr<base::SessionBus>& bus_ = on_.bus;
};

TEST_F(PortalTest, ReadOneAndOlderReadGiveTheSameLook) {
  const std::map<Key, Variant> values = {
      {{kApp, "color-scheme"}, U(1)}, {{kApp, "contrast"}, U(1)}, {{kGnome, "enable-animations"}, B(false)}};
  // The same settings are served through each of the two read methods in turn, with a new portal
  // and follower per pass.
  for (bool readOne : {true, false}) {
    SCOPED_TRACE(readOne ? "ReadOne" : "Read");
    FakePortal portal(bus_->Address(), values, readOne);
    ASSERT_TRUE(portal.ok());
    auto f = Follow(base::Background());
    // Version 1 shows that the three settings are applied as one change, not one by one.
    EXPECT_TRUE(waitFor(*f, {PreferDark, true, true}, 1));
  }
}

TEST_F(PortalTest, SettingChangedIsFollowed) {
  FakePortal portal(bus_->Address(), {{{kApp, "color-scheme"}, U(2)}}, true);
  ASSERT_TRUE(portal.ok());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto f = Follow(ctx);
  ASSERT_TRUE(waitFor(*f, {PreferLight, false, false}, 1));

  // A signal from a peer that is not the portal is not listened to, also
  // when it is sent to the follower alone.
  auto other = base::BusPeer::Start(bus_->Address(), "org.example.Other", [](sd_bus_message*) { return 0; });
  ASSERT_TRUE(other);
  FakePortal::emit(**other, kApp, "contrast", U(1));
  // The follower's bus name is known to the fake portal only after a call from it. Without a name,
  // the next signal would not be addressed to the follower alone.
  ASSERT_NE(portal.caller(), "");
  FakePortal::emit(**other, kApp, "contrast", U(1), portal.caller());

  portal.Emit(kApp, "color-scheme", U(2));  // repeats the current value
  portal.Emit(kApp, "contrast", S());        // wrong type
  portal.Emit(kApp, "reduced-motion", Variant::Wrap(U(1)));
  // HighContrast is still false and the version is 2, so of all the signals sent so far only
  // reduced-motion has counted.
  EXPECT_TRUE(waitFor(*f, {PreferLight, false, true}, 2));
  portal.Emit(kApp, "color-scheme", U(1));
  EXPECT_TRUE(waitFor(*f, {PreferDark, false, true}, 3));

  // Cancelling ends the follower; its look stays.
  cancel();
  // Had this been followed, the scheme would drop to NoPreference and the version would go to 4.
  portal.Emit(kApp, "color-scheme", U(0));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f->Look(), (std::pair{Look{PreferDark, false, true}, uint64_t{3}}));
}

// Here the bus works but nobody offers the settings, unlike the earlier test that has no bus at
// all.
TEST_F(PortalTest, NoPortalOnTheBusGivesTheZeroLook) {
  auto f = Follow(base::Background());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f->Look(), (std::pair{Look{}, uint64_t{0}}));
}

}  // namespace
}  // namespace vantrel::desktop
