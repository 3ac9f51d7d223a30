/*
 * Plays the portal's side of the settings protocol for tests: one path answers method calls from a
 * map, the other sends change signals through the peer's connection. Both write values with the
 * same variant encoder. A bus must be running first, since the portal connects to its address on
 * construction.
 */
#include "internal/desktop/desktoptest/fake_portal.h"

#include <gtest/gtest.h>

#include <optional>

namespace vantrel::desktop {

// Opens a container typed by v.Signature and fills it to match. For "v" it calls itself on Inner,
// which must be set. A signature other than u, b or v gets the string "text", which fits only "s".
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

PrivateBus::PrivateBus() {
  auto b = base::SessionBus::Start();
  if (!b) {
    ADD_FAILURE() << b.error().Text();
    return;
  }
  bus = std::move(*b);
  env.emplace(bus->Address().c_str(), bus->RuntimeDir());
}

// The map and the flag are set before the peer starts, because answer may run on the peer's thread
// before this constructor returns. If the start fails, peer_ stays null and Emit, which
// dereferences it, must not be called.
FakePortal::FakePortal(const std::string& address, std::map<Key, Variant> values, bool readOne)
    : values_(std::move(values)), readOne_(readOne) {
  auto p = base::BusPeer::Start(address, "org.freedesktop.portal.Desktop", [this](sd_bus_message* m) {
    return answer(m);
  });
  if (!p) ADD_FAILURE() << p.error().Text();
  if (p) peer_ = std::move(*p);
}

void FakePortal::Emit(const std::string& ns, const std::string& key, const Variant& v) { emit(*peer_, ns, key, v); }

void FakePortal::emit(base::BusPeer& peer, const std::string& ns, const std::string& key, const Variant& v,
                      const std::string& destination) {
  peer.With([&](sd_bus* bus) {
    sd_bus_message* m = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(bus, &m, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                        "SettingChanged"),
              0);
    if (!destination.empty()) {
      ASSERT_GE(sd_bus_message_set_destination(m, destination.c_str()), 0);
    }
    ASSERT_GE(sd_bus_message_append(m, "ss", ns.c_str(), key.c_str()), 0);
    appendVariant(m, v);
    ASSERT_GE(sd_bus_send(bus, m, nullptr), 0);
    sd_bus_message_unref(m);
    // The bus handles one connection's messages in order, so a reply to this call shows that the
    // signal before it has been dealt with.
    ASSERT_GE(sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                                 nullptr, nullptr, ""),
              0);
  });
}

std::string FakePortal::caller() {
  std::lock_guard lock(mu_);
  return caller_;
}

int FakePortal::answer(sd_bus_message* m) {
  const bool one = sd_bus_message_is_method_call(m, "org.freedesktop.portal.Settings", "ReadOne");
  const bool old = sd_bus_message_is_method_call(m, "org.freedesktop.portal.Settings", "Read");
  // With readOne_ false, ReadOne is declined like an unrelated method, while Read is answered in
  // both modes.
  if (!(one && readOne_) && !old) return 0;
  const char* ns = nullptr;
  const char* key = nullptr;
  if (sd_bus_message_read(m, "ss", &ns, &key) < 0) return 0;
  std::optional<Variant> v;
  {
    std::lock_guard lock(mu_);
    caller_ = sd_bus_message_get_sender(m);
    if (auto it = values_.find({ns, key}); it != values_.end()) v = it->second;
  }
  if (!v) {
    sd_bus_reply_method_errorf(m, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
    return 1;
  }
  sd_bus_message* reply = nullptr;
  sd_bus_message_new_method_return(m, &reply);
  // A stored u32 1 goes out as variant(1) for ReadOne and as variant(variant(1)) for Read.
  appendVariant(reply, one ? *v : Variant::Wrap(*v));
  sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return 1;
}

}  // namespace vantrel::desktop
