/*
 * Checks OpenBus and BusErrorText against a live bus that each test starts for itself. The first
 * two tests open a client and ask something of it, the third gives addresses that cannot work, and
 * the last collects failures of different origins and compares their texts. An ASSERT stops a test
 * where later steps would need the missing bus or client.
 */
#include "base/dbus/bus.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/testing/session_bus.h"

namespace vantrel::base {
namespace {

TEST(OpenBus, ConnectsAsAClientOfTheBus) {
  auto bus = SessionBus::Start();
  ASSERT_TRUE(bus) << bus.error().Text();
  sd_bus* b = nullptr;
  ASSERT_EQ(OpenBus((*bus)->Address(), &b), 0);
  ASSERT_NE(b, nullptr);
  // The bus answers only a client that said hello.
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", &e,
                             &reply, "");
  EXPECT_GE(r, 0) << BusErrorText(r, &e);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&e);
  sd_bus_flush_close_unref(b);
}

TEST(OpenBus, CallsWithoutATimeoutOfTheirOwnGetTheOneGiven) {
  auto bus = SessionBus::Start();
  ASSERT_TRUE(bus) << bus.error().Text();
  sd_bus* b = nullptr;
  ASSERT_EQ(OpenBus((*bus)->Address(), &b, 1234567), 0);
  uint64_t usec = 0;
  EXPECT_GE(sd_bus_get_method_call_timeout(b, &usec), 0);
  EXPECT_EQ(usec, 1234567u);
  sd_bus_flush_close_unref(b);
}

TEST(OpenBus, AnAddressThatLeadsNowhereFails) {
  auto bus = SessionBus::Start();
  ASSERT_TRUE(bus) << bus.error().Text();
  sd_bus* b = reinterpret_cast<sd_bus*>(&bus);  // overwritten
  EXPECT_LT(OpenBus("unix:path=" + (*bus)->Dir() + "/missing", &b), 0);
  EXPECT_EQ(b, nullptr);
  // Set to a non-null value again, since the first call has already nulled b and the second check
  // would otherwise pass without OpenBus writing anything.
  b = reinterpret_cast<sd_bus*>(&bus);
  EXPECT_LT(OpenBus("no address", &b), 0);
  EXPECT_EQ(b, nullptr);
}

TEST(BusErrorText, NamesWhatTheOtherSideSentAndErrnoTextsForTheRest) {
  auto bus = SessionBus::Start();
  ASSERT_TRUE(bus) << bus.error().Text();
  sd_bus* b = nullptr;
  ASSERT_EQ(OpenBus((*bus)->Address(), &b), 0);
  sd_bus_error e = SD_BUS_ERROR_NULL;
  // No client owns this name, so the bus itself answers with an error; its name must be read
  // before sd_bus_error_free clears e.
  int r = sd_bus_call_method(b, "org.example.Missing", "/", "org.example.Iface", "Do", &e, nullptr, "");
  ASSERT_LT(r, 0);
  EXPECT_EQ(BusErrorText(r, &e), "org.freedesktop.DBus.Error.ServiceUnknown");  // sent by the bus
  sd_bus_error_free(&e);
  sd_bus_flush_close_unref(b);

  // sd-bus's own name for an errno it has no D-Bus name for.
  sd_bus_error own = SD_BUS_ERROR_NULL;
  // Returns the errno as a negative number, so r is -EDOM and the text must come from r, not from
  // own.name.
  r = sd_bus_error_set_errno(&own, EDOM);
  ASSERT_STREQ(own.name, "System.Error.EDOM");
  EXPECT_EQ(BusErrorText(r, &own), "numerical argument out of domain");
  sd_bus_error_free(&own);

  EXPECT_EQ(BusErrorText(-ENOENT, nullptr), "no such file or directory");
  sd_bus_error unset = SD_BUS_ERROR_NULL;
  EXPECT_EQ(BusErrorText(-EBADMSG, &unset), "bad message");
}

}  // namespace
}  // namespace vantrel::base
