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

namespace vantrel::desktop {
namespace {

using namespace std::chrono_literals;
using Key = std::pair<std::string, std::string>;
const std::string kApp = "org.freedesktop.appearance";
const std::string kGnome = "org.gnome.desktop.interface";

Variant U(uint32_t v) { return Variant::OfU32(v); }
Variant B(bool v) { return Variant::OfBool(v); }
Variant S() { return {"s", 0, false, nullptr}; }  // a value of another type

// Waits (at most 3 s) until f's look and version are as wanted.
bool waitFor(const Follower& f, Look want, uint64_t version) {
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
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
  base::Result<Variant> Read(const std::string& ns, const std::string& key) override {
    std::unique_lock lock(mu_);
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
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::map<Key, Variant> values_;
  base::Chan<Change> changes_{8};
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

Opener opener(std::shared_ptr<MapSource> s) {
  return [s](const base::Context&) -> base::Result<std::shared_ptr<Source>> { return s; };
}

TEST(Follower, FirstReadingGivesTheLook) {
  struct Case {
    std::map<Key, Variant> values;
    Look want;
  };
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
    SCOPED_TRACE(i++);
    auto f = Follow(base::Background(), opener(std::make_shared<MapSource>(c.values)));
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
  for (const Change& c : changes) ASSERT_FALSE(src->Changes().Send(ctx, c));
  ASSERT_TRUE(waitFor(*f, {PreferDark, true, false}, 2));
  ASSERT_FALSE(src->Changes().Send(ctx, {kGnome, "enable-animations", B(false)}));
  ASSERT_TRUE(waitFor(*f, {PreferDark, true, true}, 3));
  // The look stays once the source closes.
  src->Changes().Close();
  cancel();
  EXPECT_EQ(f->Look(), (std::pair{Look{PreferDark, true, true}, uint64_t{3}}));
}

TEST(Follower, ASlowSourceLetsFollowReturnWithTheZeroLook) {
  auto src = std::make_shared<MapSource>(std::map<Key, Variant>{{{kApp, "color-scheme"}, U(2)}});
  src->Hold();
  auto f = Follow(base::Background(), opener(src));
  EXPECT_EQ(f->Look(), (std::pair{Look{}, uint64_t{0}}));
  src->Release();
  EXPECT_TRUE(waitFor(*f, {PreferLight, false, false}, 1));
}

TEST(Follower, MissingFollowerGivesTheZeroLook) { EXPECT_EQ(LookOf(nullptr), (std::pair{Look{}, uint64_t{0}})); }

TEST(Portal, NoSessionBusGivesTheZeroLookAtOnce) {
  char tmpl[] = "/tmp/desktop-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  {
    base::SessionEnv env(nullptr, tmpl);  // no address, no socket "bus"
    auto f = Follow(base::Background());
    EXPECT_EQ(f->Look(), (std::pair{Look{}, uint64_t{0}}));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(f->Look(), (std::pair{Look{}, uint64_t{0}}));
  }
  std::filesystem::remove_all(tmpl);
}

void appendVariant(sd_bus_message* m, const Variant& v) {
  ASSERT_GE(sd_bus_message_open_container(m, 'v', v.Signature.c_str()), 0);
  if (v.Signature == "u") {
    ASSERT_GE(sd_bus_message_append(m, "u", v.U32), 0);
  } else if (v.Signature == "b") {
    ASSERT_GE(sd_bus_message_append(m, "b", static_cast<int>(v.Bool)), 0);
  } else if (v.Signature == "v") {
    appendVariant(m, *v.Inner);
  } else {
    ASSERT_GE(sd_bus_message_append(m, "s", "text"), 0);
  }
  ASSERT_GE(sd_bus_message_close_container(m), 0);
}

// A portal on a private bus: answers ReadOne (or, as older portals do, only
// Read with the value wrapped twice) from its map, and emits SettingChanged.
class FakePortal {
 public:
  FakePortal(const std::string& address, std::map<Key, Variant> values, bool readOne)
      : values_(std::move(values)), readOne_(readOne) {
    auto p = base::BusPeer::Start(address, "org.freedesktop.portal.Desktop", [this](sd_bus_message* m) {
      return answer(m);
    });
    if (!p) ADD_FAILURE() << p.error().Text();
    if (p) peer_ = std::move(*p);
  }
  void Emit(const std::string& ns, const std::string& key, const Variant& v) { emit(*peer_, ns, key, v); }
  // Emits to all, or to destination alone; returns once the bus has passed
  // the signal on.
  static void emit(base::BusPeer& peer, const std::string& ns, const std::string& key, const Variant& v,
                   const std::string& destination = "") {
    peer.With([&](sd_bus* bus) {
      sd_bus_message* m = nullptr;
      ASSERT_GE(sd_bus_message_new_signal(bus, &m, "/org/freedesktop/portal/desktop",
                                          "org.freedesktop.portal.Settings", "SettingChanged"),
                0);
      if (!destination.empty()) {
        ASSERT_GE(sd_bus_message_set_destination(m, destination.c_str()), 0);
      }
      ASSERT_GE(sd_bus_message_append(m, "ss", ns.c_str(), key.c_str()), 0);
      appendVariant(m, v);
      ASSERT_GE(sd_bus_send(bus, m, nullptr), 0);
      sd_bus_message_unref(m);
      ASSERT_GE(sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetId", nullptr, nullptr, ""),
                0);
    });
  }
  bool ok() const { return peer_ != nullptr; }
  // The unique name of the last caller.
  std::string caller() {
    std::lock_guard lock(mu_);
    return caller_;
  }

 private:
  int answer(sd_bus_message* m) {
    const bool one = sd_bus_message_is_method_call(m, "org.freedesktop.portal.Settings", "ReadOne");
    const bool old = sd_bus_message_is_method_call(m, "org.freedesktop.portal.Settings", "Read");
    if (!(one && readOne_) && !old) return 0;
    {
      std::lock_guard lock(mu_);
      caller_ = sd_bus_message_get_sender(m);
    }
    const char* ns = nullptr;
    const char* key = nullptr;
    if (sd_bus_message_read(m, "ss", &ns, &key) < 0) return 0;
    auto it = values_.find({ns, key});
    if (it == values_.end()) {
      sd_bus_reply_method_errorf(m, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
      return 1;
    }
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    appendVariant(reply, one ? it->second : Variant::Wrap(it->second));
    sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return 1;
  }
  std::map<Key, Variant> values_;
  bool readOne_;
  std::mutex mu_;
  std::string caller_;  // guarded by mu_
  std::unique_ptr<base::BusPeer> peer_;
};

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = base::SessionBus::Start();
    ASSERT_TRUE(b) << b.error().Text();
    bus_ = std::move(*b);
    env_.emplace(bus_->Address().c_str(), bus_->RuntimeDir());
  }
  std::unique_ptr<base::SessionBus> bus_;
  std::optional<base::SessionEnv> env_;
};

TEST_F(PortalTest, ReadOneAndOlderReadGiveTheSameLook) {
  const std::map<Key, Variant> values = {
      {{kApp, "color-scheme"}, U(1)}, {{kApp, "contrast"}, U(1)}, {{kGnome, "enable-animations"}, B(false)}};
  for (bool readOne : {true, false}) {
    SCOPED_TRACE(readOne ? "ReadOne" : "Read");
    FakePortal portal(bus_->Address(), values, readOne);
    ASSERT_TRUE(portal.ok());
    auto f = Follow(base::Background());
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
  ASSERT_NE(portal.caller(), "");
  FakePortal::emit(**other, kApp, "contrast", U(1), portal.caller());

  portal.Emit(kApp, "color-scheme", U(2));  // repeats the current value
  portal.Emit(kApp, "contrast", S());        // wrong type
  portal.Emit(kApp, "reduced-motion", Variant::Wrap(U(1)));
  EXPECT_TRUE(waitFor(*f, {PreferLight, false, true}, 2));
  portal.Emit(kApp, "color-scheme", U(1));
  EXPECT_TRUE(waitFor(*f, {PreferDark, false, true}, 3));

  // Cancelling ends the follower; its look stays.
  cancel();
  portal.Emit(kApp, "color-scheme", U(0));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f->Look(), (std::pair{Look{PreferDark, false, true}, uint64_t{3}}));
}

TEST_F(PortalTest, NoPortalOnTheBusGivesTheZeroLook) {
  auto f = Follow(base::Background());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f->Look(), (std::pair{Look{}, uint64_t{0}}));
}

}  // namespace
}  // namespace vantrel::desktop
