// The bridge as a process: a signal while calls are in flight, and the
// official MCP client (the TypeScript SDK from the committed lockfile)
// spawning it against the scripted app.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/testing/child.h"
#include "internal/control/mcp/mcp.h"
#include "internal/control/mcp/process_testing.h"
#include "internal/control/mcp/script_testing.h"

namespace vantrel::mcp {
namespace {

using json = nlohmann::json;
using namespace testing;
using namespace std::chrono_literals;

TEST(BridgeProcessTest, ATermEndsTheCallsInFlightAndTheInputsEndTheBridge) {
  TempDir dir;
  ScriptedApp app(dir.path);
  BridgeProcess p(dir.path, {"mcp"});
  ASSERT_GT(p.pid, 0);
  p.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow_lookup","arguments":{}}})");
  // The signal must find the call already running in the app. Without this wait, SIGTERM could
  // reach the bridge before the request did, and there would be nothing in flight to cancel.
  ASSERT_TRUE(app.script.WaitInFlight(1));
  ASSERT_EQ(::kill(p.pid, SIGTERM), 0);
  const std::string closing =
      R"(,"result":{"content":[{"type":"text","text":"vantrel mcp is closing"}],"isError":true}})";
  EXPECT_EQ(p.Next(), R"({"jsonrpc":"2.0","id":1)" + closing);
  // The app sees the cancellation because exchangeOnce closes its connection on the way out once
  // the context has ended.
  EXPECT_TRUE(app.script.WaitCancelled(1));
  // Input is still read after the signal, so a call that arrives late gets the same closing error
  // under its own id instead of silence.
  p.Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_windows"}})");
  EXPECT_EQ(p.Next(), R"({"jsonrpc":"2.0","id":2)" + closing);
  EXPECT_EQ(p.Finish(), 0);
  EXPECT_EQ(p.Err(), "");
}

TEST(OfficialClient, AgainstTheScriptedApp) {
  needClient();
  // A skip or a fatal failure inside a helper returns from that helper only, so the test has to
  // check for both and leave by itself.
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  TempDir dir;
  ScriptedApp app(dir.path);
  auto noModel = app.script.Get();
  noModel.noModel = true;
  app.script.Set(noModel);
  // The results come back in plan order: entry i of "calls" and of "validate" is compared below
  // with entry i of the client's "calls" and "valid".
  json plan = {
      {"command", VANTREL_MCP_BRIDGE},
      {"args", {"mcp"}},
      {"env", {{"XDG_RUNTIME_DIR", dir.path}}},
      {"list", true},
      {"calls",
       {{{"name", "navigate"}, {"arguments", {{"lens", "grid"}}}},
        {{"name", "list_windows"}, {"arguments", json::object()}},
        {{"name", "ask"}, {"arguments", {{"question", "how many hosts are down?"}}}},
        {{"name", "propose_action"}, {"arguments", {{"action", "shutdown"}, {"ref", "vm100"}}}},
        {{"name", "find_entities"}, {"arguments", {{"query", "db"}, {"in_window", 2}}}}}},
      {"validate",
       {{{"tool", "navigate"}, {"arguments", {{"lens", "grid"}, {"in_window", 1}}}},
        {{"tool", "navigate"}, {"arguments", {{"lens", "grid"}, {"nope", 1}}}},
        {{"tool", "navigate"}, {"arguments", {{"lens", "grid"}, {"in_window", 0}}}},
        {{"tool", "list_windows"}, {"arguments", {{"in_window", 1}}}},
        {{"tool", "ask"}, {"arguments", json::object()}},
        {{"tool", "propose_action"}, {"arguments", {{"action", "shutdown"}, {"ref", "vm100"}}}}}},
  };
  json got = runClient(dir.path, plan);
  // This has to be fatal, since at() throws on anything but an object.
  ASSERT_TRUE(got.is_object());
  SCOPED_TRACE(got.dump());
  EXPECT_FALSE(got.contains("failed"));
  EXPECT_EQ(got.at("serverInfo"), (json{{"name", "vantrel"}, {"title", "Vantrel"}, {"version", "(devel)"}}));
  EXPECT_EQ(got.at("capabilities"), (json{{"tools", json::object()}}));
  // JSON arrays compare element by element, so the order of the tools is checked along with their
  // names.
  EXPECT_EQ(got.at("tools"), json::parse(R"(["find_entities","describe_entity","slow_lookup","list_actions",
    "navigate","ask","propose_action","list_windows"])"));
  // The same list without list_windows, which agrees with the "validate" entry that expects
  // in_window to be rejected for that tool.
  EXPECT_EQ(got.at("inWindow"), json::parse(R"(["find_entities","describe_entity","slow_lookup","list_actions",
    "navigate","ask","propose_action"])"));
  EXPECT_EQ(got.at("schemaErrors"), json::array());
  EXPECT_EQ(got.at("compiled"), 8);
  // In order: in_window 1 is accepted, the unknown member "nope" is refused, in_window 0 is
  // refused, list_windows takes no in_window, ask needs its question, and propose_action passes
  // without a window.
  EXPECT_EQ(got.at("valid"), json::parse("[true,false,false,false,false,true]"));
  json calls = json::parse(R"([
    {"name":"navigate","isError":false,"text":"now at: lens grid\u2026"},
    {"name":"list_windows","isError":false,"text":""},
    {"name":"ask","isError":true,"text":"no language model is configured"},
    {"name":"propose_action","isError":false,"text":""},
    {"name":"find_entities","isError":false,"text":"3 entities match db"}])");
  // Indexes 1 and 3 are list_windows and propose_action, whose empty texts above are filled from
  // the shared constants.
  calls[1]["text"] = kWindows;
  calls[3]["text"] = kProposed;
  EXPECT_EQ(got.at("calls"), calls);
  EXPECT_EQ(got.at("stderr"), "");
  auto seen = app.script.Seen();
  // The call was made with in_window 2. The app must see that number as the request's window, in
  // front, and no longer among the tool's arguments.
  EXPECT_NE(std::find(seen.begin(), seen.end(), R"(2 tool find_entities {"query":"db"})"), seen.end());
}

TEST(OfficialClient, AThousandCallsAtOnceAreAnsweredNoneBusy) {
  needClient();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  TempDir dir;
  // The app's own room, and answers slower than the calls come.
  ScriptedApp app(dir.path, control::kSlots);
  auto paced = app.script.Get();
  paced.pace = 2ms;
  app.script.Set(paced);
  json plan = {
      {"command", VANTREL_MCP_BRIDGE},
      {"args", {"mcp"}},
      {"env", {{"XDG_RUNTIME_DIR", dir.path}}},
      {"burst", {{"name", "list_windows"}, {"arguments", json::object()}, {"count", 1000}}},
  };
  json got = runClient(dir.path, plan);
  ASSERT_TRUE(got.is_object());
  EXPECT_FALSE(got.contains("failed")) << got.dump();
  // The tally is keyed by error flag and text, so a single key with 1000 means every call
  // succeeded with the same answer. One busy reply would add a second key and lower the count.
  // Using value() with a null default turns a missing key into a failed comparison, not an
  // exception.
  EXPECT_EQ(got.value("burst", json()), (json{{std::string("false:") + kWindows, 1000}}));
  EXPECT_EQ(got.value("stderr", json()), "");
  EXPECT_LE(app.script.Most(), control::kSlots);
}

}  // namespace
}  // namespace vantrel::mcp
