// The bridge in process, its input and output on pipes, against the
// scripted app behind the real control server.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/control/mcp/bridge.h"
#include "internal/control/mcp/mcp.h"
#include "internal/control/mcp/script_testing.h"

namespace vantrel::mcp {
namespace {

using json = nlohmann::json;
using namespace testing;
using namespace std::chrono_literals;

// mcp::CLI on a thread of its own, fed and read through pipes.
class Bridge {
 public:
  // Makes three pipes and splits them: this object keeps the write end of the input and the read
  // ends of the output and the errors, while the thread gets the opposite ends as FILE streams and
  // closes them itself.
  Bridge(const std::string& socket, const base::Context& ctx, std::vector<std::string> args = {}) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    std::FILE* fin = ::fdopen(in[0], "r");
    std::FILE* fout = ::fdopen(out[1], "w");
    std::FILE* ferr = ::fdopen(err[1], "w");
    // The lambda copies ctx, args, socket and the streams, since the constructor's parameters may
    // be gone while CLI still runs. It also writes code_ through this, so the object must stay
    // where it is until the join. Starting in the body, not the initializer list, means code_
    // already has its -1.
    thread_ = std::thread([=, this] {
      code_ = CLI(ctx, args, fin, fout, ferr, "1.2.3-test",
                  [socket]() -> base::Result<std::string> { return socket; });
      // Closing the streams when CLI returns flushes what is left in them and gives the readers
      // their end of file: Next returns "" at once and Err stops, instead of waiting on an open
      // pipe.
      std::fclose(fin);
      std::fclose(fout);
      std::fclose(ferr);
    });
  }
  // The input must end before the join, or the thread could wait for another line forever. After
  // Finish the thread is no longer joinable, hence the check.
  ~Bridge() {
    CloseInput();
    if (thread_.joinable()) thread_.join();
    ::close(out_);
    ::close(err_);
  }

  // Writes the line and its line feed, looping because write may take only part. A failed ASSERT
  // leaves this function alone; the calling test goes on.
  void Send(const std::string& line) {
    std::string all = line + "\n";
    for (size_t off = 0; off < all.size();) {
      ssize_t n = ::write(in_, all.data() + off, all.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  // Adds no line feed, for input that is unfinished or ends its lines itself.
  void SendRaw(const std::string& bytes) {
    for (size_t off = 0; off < bytes.size();) {
      ssize_t n = ::write(in_, bytes.data() + off, bytes.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  // Sends a tools/call without waiting for its reply. The name is quoted by %q but arguments goes
  // in as raw JSON, so a case can pass null, a list or a bare string as well as an object.
  void Call(int id, const std::string& name, const std::string& arguments) {
    Send(base::Sprintf(R"({"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":%q,"arguments":%s}})", id,
                       name, arguments));
  }
  // The next reply line, "" when none comes within the time.
  std::string Next(std::chrono::milliseconds within = 20s) {
    // The deadline is set once, so output that trickles in without a line feed cannot stretch the
    // wait.
    auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      // One read may bring several replies. The first line is handed out and the rest stays in
      // got_, so the next call can return without touching the pipe.
      size_t nl = got_.find('\n');
      if (nl != std::string::npos) {
        std::string line = got_.substr(0, nl);
        got_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the deadline check above decides
      // whether to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(out_, buf, sizeof buf);
      // The end of the output also gives "", before the time is up; an unfinished line stays in
      // got_ and is not returned.
      if (n <= 0) return "";
      got_.append(buf, static_cast<size_t>(n));
    }
  }
  // A missing reply is recorded as a failure and comes back as a null value, on which a later at()
  // throws and so ends the test.
  json NextJSON() {
    std::string line = Next();
    EXPECT_FALSE(line.empty()) << "no reply";
    return line.empty() ? json() : json::parse(line);
  }
  // The -1 makes a second call do nothing, so a test, Finish and the destructor may each call it.
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The exit code once the input has ended, and what went to stderr.
  int Finish() {
    // The join comes before code_ is read, which orders the read after the thread's write. Call
    // this once at most: joining a second time throws.
    CloseInput();
    thread_.join();
    return code_;
  }
  // Reads until the thread has closed its end, so call it after Finish; while CLI runs it would
  // block.
  std::string Err() {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }

 private:
  int in_ = -1, out_ = -1, err_ = -1;
  // Bytes read from the output and not yet returned by Next.
  std::string got_;
  std::thread thread_;
  int code_ = -1;
};

// The text and isError of a tool call's reply.
std::pair<std::string, bool> result(const json& reply) {
  // A reply that carries a JSON-RPC error has no "result", so at() throws here: calling this also
  // checks that a tool's failure came as a result with isError set, not as an error.
  const json& r = reply.at("result");
  EXPECT_EQ(r.at("content").size(), 1u);
  EXPECT_EQ(r.at("content")[0].at("type"), "text");
  return {r.at("content")[0].at("text").get<std::string>(), r.at("isError").get<bool>()};
}

// dir comes before app because app is built from its path. Destruction runs the other way, so the
// app goes before its directory, and a Bridge local to the test body goes before both.
struct Fixture : ::testing::Test {
  TempDir dir;
  ScriptedApp app{dir.path};
};

using BridgeTest = Fixture;

TEST_F(BridgeTest, AnswersWhatNeedsNoAppAndNothingElse) {
  // The first case compares a whole reply line, so this text must match the bridge's to the
  // letter.
  const std::string instructions =
      "Vantrel is a desktop app showing the owner's systems. These tools read what it shows and move its view, which "
      "the owner watches. propose_action only asks: the owner confirms in the app.";
  // want is read in three ways: empty for no reply, a text beginning with "{" for the exact reply
  // line, anything else for the protocol version alone. So a request for 2024-11-05 gets it back,
  // while 1999-01-01, a missing version and the number 7 each get 2025-11-25.
  const struct {
    std::string send;
    std::string want;  // "" for no reply at all
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{}},)"
       R"("serverInfo":{"name":"vantrel","title":"Vantrel","version":"1.2.3-test"},"instructions":")" +
           instructions + "\"}}"},
      {R"({"id":2,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})", "2024-11-05"},
      {R"({"id":3,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})", "2025-11-25"},
      {R"({"id":4,"method":"initialize"})", "2025-11-25"},
      {R"({"id":5,"method":"initialize","params":{"protocolVersion":7}})", "2025-11-25"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":6})", ""},
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", ""},
      {"   \t ", ""},
      {R"({"jsonrpc":"2.0","id":"p","method":"ping"})", R"({"jsonrpc":"2.0","id":"p","result":{}})"},
      {R"({"id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"ID":8,"Method":"ping","jsonrpc":"2.0"})", R"({"jsonrpc":"2.0","id":8,"result":{}})"},
      {R"({"id":1,"Id":9,"method":"ping"})", R"({"jsonrpc":"2.0","id":9,"result":{}})"},
      {R"({"id": {"b" : 1, "a" : [1, 2, "<&>"]}, "method": "ping"})",
       R"({"jsonrpc":"2.0","id":{"b":1,"a":[1,2,"\u003c\u0026\u003e"]},"result":{}})"},
      {R"({"id":10,"method":"x"})", R"({"jsonrpc":"2.0","id":10,"error":{"code":-32601,"message":"no method x"}})"},
      {R"({"id":11,"method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","id":11,"error":{"code":-32602,"message":"tools/call needs a tool's name"}})"},
      {R"({"id":12,"method":"tools/call","params":{"name":""}})",
       R"({"jsonrpc":"2.0","id":12,"error":{"code":-32602,"message":"tools/call needs a tool's name"}})"},
      {R"({"id":13,"method":"tools/call","params":"navigate"})",
       R"({"jsonrpc":"2.0","id":13,"error":{"code":-32602,"message":"tools/call needs a tool's name"}})"},
      {R"({"id":14,"method":"tools/call","params":{"name":5}})",
       R"({"jsonrpc":"2.0","id":14,"error":{"code":-32602,"message":"tools/call needs a tool's name"}})"},
      {"nope", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"not a JSON-RPC message"}})"},
      {R"([{"id":15,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"not a JSON-RPC message"}})"},
      {R"("ping")", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"not a JSON-RPC message"}})"},
      {R"({"id":16,"method":5})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"not a JSON-RPC message"}})"},
      {R"({"id":17,"method":"ping"} x)",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"not a JSON-RPC message"}})"},
  };
  Bridge b(app.path, base::Background());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.send);
    b.Send(c.send);
    // The ping marks where the case's output ends. If the case gets no reply, the ping's answer is
    // the first line, which proves the silence without waiting out a timeout; otherwise it must be
    // the second, which proves there was just one reply.
    b.Send(R"({"id":"after","method":"ping"})");
    std::string first = b.Next();
    if (c.want.empty()) {
      EXPECT_EQ(first, R"({"jsonrpc":"2.0","id":"after","result":{}})");
      continue;
    }
    // The exact comparison covers member order and escapes too, which a comparison of parsed
    // values would miss.
    if (c.want.front() == '{') EXPECT_EQ(first, c.want);
    else EXPECT_EQ(json::parse(first).at("result").at("protocolVersion"), c.want) << first;
    EXPECT_EQ(b.Next(), R"({"jsonrpc":"2.0","id":"after","result":{}})");
  }
  // Bad messages along the way do not change the exit code: the input ended normally, so it is 0.
  EXPECT_EQ(b.Finish(), 0);
  EXPECT_EQ(b.Err(), "");
  // Only the listing and tool calls reach the app.
  EXPECT_TRUE(app.script.Seen().empty());
}

TEST_F(BridgeTest, ListsTheAppsToolsThatKeepTheViewThenItsOwn) {
  Bridge b(app.path, base::Background());
  b.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  std::string line = b.Next();
  // Texts go out with <, > and & escaped.
  EXPECT_NE(line.find(R"(Describe one entity \u0026 its links \u003cin full\u003e)"), std::string::npos) << line;
  json tools = json::parse(line).at("result").at("tools");
  std::vector<std::string> names;
  for (const json& t : tools) names.push_back(t.at("name"));
  // The order counts: tools[0], tools[4], tools[5] and tools[6] below are picked by their place in
  // this list.
  EXPECT_EQ(names, (std::vector<std::string>{"find_entities", "describe_entity", "slow_lookup", "list_actions",
                                             "navigate", "ask", "propose_action", "list_windows"}));
  // Compared as parsed values, so the order of the members does not matter here.
  json inWindow = {{"type", "integer"},
                   {"minimum", 1},
                   {"description", "the window to act in, from list_windows; the one used last if left out"}};
  for (const json& t : tools) {
    SCOPED_TRACE(t.dump());
    EXPECT_EQ(t.size(), 3u);
    EXPECT_EQ(t.at("inputSchema").at("type"), "object");
    // list_windows covers all windows, so it alone takes no in_window; each other tool must offer
    // it.
    if (t.at("name") == "list_windows") {
      EXPECT_EQ(t.at("inputSchema"), json::parse(R"({"type":"object","properties":{},"additionalProperties":false})"));
      EXPECT_EQ(t.at("description"),
                "List the app's windows, numbered from 1: each one's lens and focus, which it follows, and which was "
                "used last. Every other tool acts in the window in_window names, or the one used last.");
    } else {
      EXPECT_EQ(t.at("inputSchema").at("properties").at("in_window"), inWindow);
    }
  }
  // The socket's tool keeps its own schema beside in_window.
  EXPECT_EQ(tools[0].at("description"), "Find entities by name, kind or filter");
  // Adding in_window leaves the required list as it was, so the window stays optional.
  EXPECT_EQ(tools[0].at("inputSchema").at("required"), json::array({"query"}));
  EXPECT_EQ(tools[0].at("inputSchema").at("properties").at("query").at("description"), "words or a filter");

  const json& nav = tools[4];
  EXPECT_EQ(nav.at("description"),
            "Move the app's view in one call; give any of the arguments. In order: Filter what every lens shows; Show "
            "a span ending now, live, or ending at a time; Focus an entity; Show a lens; Show Geo at a place, or "
            "following an entity. place shows Geo there. It answers with where the view is now.");
  json props = nav.at("inputSchema").at("properties");
  // json keeps its keys sorted, so this checks which properties there are, not the order they were
  // sent in.
  std::vector<std::string> keys;
  for (auto it = props.begin(); it != props.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"filter", "focus", "in_window", "lens", "place", "until", "window"}));
  EXPECT_EQ(props.at("lens").at("enum"), json::parse(R"(["topology","grid","treemap","geo","timeline","stream"])"));
  EXPECT_EQ(props.at("window").at("description"), "how far back, such as 15m, 6h or 7d");
  EXPECT_EQ(props.at("filter").at("description"), "a filter, such as status:down kind:host");
  // The schema cannot say that at least one argument is needed; a call with none is refused when
  // it is made, as the navigate test shows.
  EXPECT_FALSE(nav.at("inputSchema").contains("required"));
  EXPECT_EQ(nav.at("inputSchema").at("additionalProperties"), false);

  EXPECT_EQ(tools[5].at("description"),
            "Ask Vantrel's own language model a question about what it shows, answered when it is done. The owner "
            "sees the question and answer in the app. Needs a model configured in the app.");
  // The expected schema takes in inWindow itself, so the property has one definition in this test.
  EXPECT_EQ(tools[5].at("inputSchema"), json::parse(R"({"type":"object","additionalProperties":false,
    "properties":{"question":{"type":"string","description":"the question"},"in_window":)" + inWindow.dump() +
                                                    R"(},"required":["question"]})"));
  const json& propose = tools[6];
  EXPECT_EQ(propose.at("description"),
            "Propose an action on an entity, or the focus, to confirm. It only opens the confirm panel: it runs if the "
            "owner presses Y there.");
  EXPECT_EQ(propose.at("inputSchema").at("required"), json::array({"action"}));
  EXPECT_EQ(propose.at("inputSchema").at("properties").at("action").at("enum"), json::array({"restart", "shutdown"}));
  // Each entry reads window, op, command or tool name, then arguments, with a space between. "0
  // tools  " is window 0, op tools and two empty parts, hence the two spaces at the end. One
  // listing costs the app two requests, the tools first.
  EXPECT_EQ(app.script.Seen(), (std::vector<std::string>{"0 tools  ", "0 commands  "}));
}

TEST_F(BridgeTest, AListingFailsOnTheAppsAnswers) {
  // Each case below changes one thing in these answers, so its error can come only from that
  // change.
  const Script::Answers given = app.script.Get();
  json commands = json::parse(given.commands);
  auto without = [&](const std::string& id) {
    json out = json::array();
    for (const json& c : commands)
      if (c.at("id") != id) out.push_back(c);
    return out.dump();
  };
  // lens.show stays in the list but loses its lens property, a different failure from a missing
  // command.
  json noLens = commands;
  for (json& c : noLens)
    if (c.at("id") == "lens.show") c["schema"]["properties"].erase("lens");
  json badTool = json::parse(given.tools);
  // Entry 1 is find_entities, as the wanted message shows. A schema that is a string is still
  // valid JSON, so it is the check for an object that must refuse it.
  badTool[1]["schema"] = "find things";

  const struct {
    const char* name;
    std::string tools, commands, toolsError;
    std::string want;
  } cases[] = {
      {"no action.run", given.tools, without("action.run"), "", "the app has no action.run command"},
      {"no geo.show", given.tools, without("geo.show"), "", "the app has no geo.show command"},
      {"lens.show without lens", given.tools, noLens.dump(), "", "lens.show takes no lens"},
      {"a schema that is no object", badTool.dump(), given.commands, "",
       "find_entities: the schema is not a JSON object"},
      {"tools refused", given.tools, given.commands, "unknown op \"tools\"", "unknown op \"tools\""},
      {"tools not a list", R"({"name":"x"})", given.commands, "", "the app's tools answer is not a list"},
  };
  Bridge b(app.path, base::Background());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answers change under one running bridge, so this also needs each listing to ask the app
    // afresh, with nothing kept from the case before.
    app.script.Set({c.tools, c.commands, c.toolsError, false});
    b.Send(R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})");
    // A failed listing is a JSON-RPC error with code -32600, unlike a failed tool call, which is a
    // result with isError true.
    json want = {{"jsonrpc", "2.0"}, {"id", "l"}, {"error", {{"code", -32600}, {"message", c.want}}}};
    EXPECT_EQ(b.NextJSON(), want);
  }
}

TEST_F(BridgeTest, NavigateRunsTheTablesCommandsInOrder) {
  // The arguments come in a different order from the runs: focus is written before filter, yet
  // filter.set runs first. window and until join in one time.last, the number 30 becomes "30" and
  // a null lens is left out. The answer is the last command's, and a failed view.focus stops
  // lens.show from running. Cases with no runs are refused whole: {"lens":"grid","x":1} does not
  // show the grid first.
  const struct {
    std::string arguments;
    std::vector<std::string> runs;
    std::string text;
    bool failed;
  } cases[] = {
      {R"({"focus":"proxmox/vm/vm100","filter":"kind:vm"})",
       {R"(0 run filter.set {"text":"kind:vm"})", R"(0 run view.focus {"ref":"proxmox/vm/vm100"})"},
       "now at: view.focus",
       false},
      {R"({"until":"14:00","window":"6h"})", {R"(0 run time.last {"span":"6h","until":"14:00"})"}, "now at: time.last",
       false},
      {R"({"lens":"grid","in_window":2})", {R"(2 run lens.show {"lens":"grid"})"}, "now at: lens grid\u2026", false},
      {R"({"window":30,"lens":null})", {R"(0 run time.last {"span":"30"})"}, "now at: time.last", false},
      {R"({"focus":"nowhere","lens":"grid"})",
       {R"(0 run view.focus {"ref":"nowhere"})"},
       "view.focus: no entity \"nowhere\"",
       true},
      {R"({"lens":"grid","x":1})", {}, "navigate takes no x", true},
      {R"({})", {}, "navigate needs one of filter, window, until, focus, lens or place", true},
      {R"(null)", {}, "navigate needs one of filter, window, until, focus, lens or place", true},
      {R"({"in_window":1})", {}, "navigate needs one of filter, window, until, focus, lens or place", true},
      {R"("lens grid")", {}, "navigate's arguments must be an object", true},
      {R"({"lens":["grid"]})", {}, "lens must be a text, a number or a boolean", true},
  };
  Bridge b(app.path, base::Background());
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    b.Call(++id, "navigate", c.arguments);
    json reply = b.NextJSON();
    EXPECT_EQ(reply.at("id"), id);
    EXPECT_EQ(result(reply), std::make_pair(c.text, c.failed));
    // Only this case's runs are expected, so the check relies on Seen returning just what came
    // since it was last called. That is also why it is called in every case, refused ones
    // included.
    EXPECT_EQ(app.script.Seen(), c.runs);
  }
  // No arguments at all is the same as none given.
  b.Send(R"({"jsonrpc":"2.0","id":"n","method":"tools/call","params":{"name":"navigate"}})");
  EXPECT_EQ(result(b.NextJSON()).first, "navigate needs one of filter, window, until, focus, lens or place");
}

TEST_F(BridgeTest, ToolCallsAreRelayedToTheApp) {
  // The ops differ by tool: list_windows goes as windows, propose_action as run action.run, ask as
  // ask, and other names as tool, even one the app does not know. propose_action turns its values
  // into text, so 3 becomes "3", true becomes "true" and the null x is dropped, while
  // find_entities and the unknown tool pass their JSON through. list_windows ignores its
  // arguments, so a bad in_window there is no error.
  const struct {
    const char* name;
    std::string arguments;
    std::vector<std::string> seen;
    std::string text;
    bool failed;
  } cases[] = {
      {"find_entities", R"({"query":"db","in_window":3})", {R"(3 tool find_entities {"query":"db"})"},
       "3 entities match db", false},
      {"find_entities", "null", {"0 tool find_entities "}, "3 entities match ", false},
      {"nope", R"({"a":[1,{"b":null}]})", {R"(0 tool nope {"a":[1,{"b":null}]})"}, "unknown tool \"nope\"", true},
      {"list_windows", R"({"in_window":"x"})", {"0 windows  "}, kWindows, false},
      {"propose_action", R"({"action":"shutdown","ref":"vm100","params":"{\"force\":true}"})",
       {R"(0 run action.run {"action":"shutdown","params":"{\"force\":true}","ref":"vm100"})"}, kProposed, false},
      {"propose_action", R"({"action":"restart","ref":"vm100","params":3,"in_window":2,"now":true,"x":null})",
       {R"(2 run action.run {"action":"restart","now":"true","params":"3","ref":"vm100"})"},
       "restart is not allowed on vm100", true},
      {"propose_action", R"(["shutdown"])", {}, "arguments must be an object", true},
      {"ask", R"({"question":"how many hosts?"})", {R"(0 ask  {"question":"how many hosts?"})"},
       "answer: how many hosts?", false},
      {"ask", R"({"question":"how many hosts?","in_window":2.5})", {}, "in_window must be a window's number, from 1",
       true},
  };
  Bridge b(app.path, base::Background());
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.arguments);
    b.Call(++id, c.name, c.arguments);
    json reply = b.NextJSON();
    EXPECT_EQ(reply.at("id"), id);
    EXPECT_EQ(result(reply), std::make_pair(c.text, c.failed));
    EXPECT_EQ(app.script.Seen(), c.seen);
  }
  // The window must be a whole number from 1 that fits int64_t: 9223372036854775808 is one more
  // than the largest. The text "2" is not converted, and null is refused, though leaving in_window
  // out is allowed.
  for (const char* bad : {"0", "-1", "\"2\"", "1.5", "true", "null", "9223372036854775808"}) {
    SCOPED_TRACE(bad);
    b.Call(++id, "find_entities", std::string(R"({"query":"db","in_window":)") + bad + "}");
    EXPECT_EQ(result(b.NextJSON()), std::make_pair(std::string("in_window must be a window's number, from 1"), true));
  }
  // None of the refused windows led to a request.
  EXPECT_TRUE(app.script.Seen().empty());
  auto noModel = app.script.Get();
  // Only this flag changes; the other answers stay as they were.
  noModel.noModel = true;
  app.script.Set(noModel);
  b.Call(++id, "ask", R"({"question":"why?"})");
  EXPECT_EQ(result(b.NextJSON()), std::make_pair(std::string("no language model is configured"), true));
}

TEST_F(BridgeTest, RepliesComeAsTheCallsEnd) {
  Bridge b(app.path, base::Background());
  b.Call(1, "ask", R"({"question":"slow"})");
  // Without this wait, call 2 could be answered first just because call 1 had not yet reached the
  // app, and the test would prove nothing.
  ASSERT_TRUE(app.script.WaitInFlight(1));
  b.Call(2, "list_windows", "{}");
  // Call 1 is held until Release, so reply 2 has to overtake it; clients match replies by id, not
  // by order.
  json first = b.NextJSON();
  EXPECT_EQ(first.at("id"), 2);
  EXPECT_EQ(result(first).first, kWindows);
  app.script.Release();
  json second = b.NextJSON();
  EXPECT_EQ(second.at("id"), 1);
  EXPECT_EQ(result(second), std::make_pair(std::string("the slow answer"), false));
}

TEST_F(BridgeTest, CallsBeyondTheSocketsSlotsWaitTheirTurn) {
  Bridge b(app.path, base::Background());
  // The loop sends all 40 without reading a reply, so the bridge must go on reading its input
  // while its slots are full.
  for (int id = 1; id <= 40; id++) b.Call(id, "slow_lookup", "{}");
  b.Send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  ASSERT_TRUE(app.script.WaitInFlight(kMaxCalls));
  // The calls past the slots wait in the queue; the reader goes on.
  EXPECT_EQ(b.NextJSON().at("id"), "p");
  // The peak of requests in the app at once. It is checked again after the release, when the
  // queued calls have run too and could have pushed it higher.
  EXPECT_EQ(app.script.Most(), kMaxCalls);
  app.script.Release();
  std::set<int> ids;
  // The replies may come in any order, so the ids go into a set: 40 replies with 40 different ids
  // mean each call was answered exactly once.
  for (int i = 0; i < 40; i++) {
    json reply = b.NextJSON();
    EXPECT_EQ(result(reply), std::make_pair(std::string("looked slowly"), false));
    ids.insert(reply.at("id").get<int>());
  }
  EXPECT_EQ(ids.size(), 40u);
  EXPECT_EQ(app.script.Most(), kMaxCalls);
  EXPECT_EQ(b.Finish(), 0);
}

TEST(CallPool, AFullQueueHoldsTheGiverUntilThereIsRoom) {
  struct tc {
    const char* name;
    // Each case sets one limit out of reach so that the other holds the fourth task. By bytes, two
    // waiting tasks of weight 5 fill the 10, and a third 5 would pass it.
    size_t queued, bytes, weight;
  };
  // One worker: the first task runs, two wait, the fourth is held.
  const tc cases[] = {{"by count", 2, 1000, 1}, {"by bytes", 100, 10, 5}};
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int ran = 0;
    // Declared after mu, cv, open and ran, which its tasks use by reference, so it is destroyed
    // before them.
    callPool pool(1, c.queued, c.bytes);
    auto task = [&] {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return open; });
      ran++;
    };
    // The third run may itself wait a moment, until the worker has taken the first task off the
    // queue. It does not wait for that task to finish, which it cannot do while open is false.
    for (int i = 0; i < 3; i++) pool.run(task, c.weight);
    std::atomic<bool> given{false};
    std::thread giver([&] {
      pool.run(task, c.weight);
      given = true;
    });
    // Gives the giver time to get through if nothing held it. A slow start can only let the check
    // pass, never make it fail.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(given);
    {
      // Set under the lock, so a task between testing open and going to sleep cannot miss the
      // notify.
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
    // The giver is joined first: wait covers only tasks already given, and the fourth counts only
    // once its run has gone through.
    giver.join();
    pool.wait();
    // Four means the held task was delayed, not dropped.
    EXPECT_EQ(ran, 4);
  }
}

// A peer that answers each connection with the next of lines (the last
// one again once they run out), counting the dials. A line that begins "!"
// is written, and the connection closed, before the request is sent, as a
// server that refuses a connection at once does.
struct answering {
  // Must hold at least one line before the first dial, since size() - 1 would wrap round on an
  // empty list.
  std::vector<std::string> lines;
  std::atomic<int> dials{0};
  std::vector<std::thread> peers;
  // Each peer ends after one read and one write, so the joins end once the callers have sent their
  // request or closed their side.
  ~answering() {
    for (auto& t : peers) t.join();
  }
  // The function keeps this, so the struct must outlive each use of it.
  DialFn dial() {
    return [this]() -> base::Result<int> {
      int sv[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      int n = dials++;
      std::string line = lines[std::min<size_t>(size_t(n), lines.size() - 1)] + "\n";
      if (line.starts_with('!')) {
        // Skips the "!" mark. The answer is in the socket before the caller has it, so it can
        // still be read even though the caller's own write finds the other end closed.
        EXPECT_EQ(::write(sv[1], line.data() + 1, line.size() - 1), ssize_t(line.size() - 1));
        ::close(sv[1]);
        return sv[0];
      }
      // Takes fd and line by copy, as both locals are gone once dial returns. It reads before it
      // answers, so the request has arrived by then; what it says is not looked at.
      peers.emplace_back([fd = sv[1], line] {
        char buf[4096];
        (void)!::read(fd, buf, sizeof buf);
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
      });
      // This end now belongs to the caller, who closes it.
      return sv[0];
    };
  }
};

// The app's busy refusals (a request it has not run) are sent again until
// answered; any other failure is the answer at once.
TEST(Exchange, ABusyRefusalIsSentAgainAndOtherFailuresAreNot) {
  // The two refusals share only their start, "busy:", and the advice to try again; both must lead
  // to another try.
  const std::string crowded = R"({"ok":false,"error":"busy: 64 connections are open; try again"})";
  const std::string slots = R"({"ok":false,"error":"busy: 16 requests are being answered; try again"})";
  const std::string fine = R"({"ok":true,"result":"fine"})";
  const std::string unknown = R"({"ok":false,"error":"unknown tool \"nope\""})";
  // dials counts every connection made: three refusals and an answer make 4. In the last case a
  // good answer waits behind the failure, and a count of 1 shows it was never asked for.
  const struct {
    const char* name;
    std::vector<std::string> lines;
    int dials;
    std::string text;
    bool ok;
  } cases[] = {
      {"answered at once", {fine}, 1, "fine", true},
      {"connections full, then answered", {crowded, crowded, crowded, fine}, 4, "fine", true},
      {"slots full, then answered", {slots, crowded, fine}, 3, "fine", true},
      {"refused before the request was read", {"!" + crowded, "!" + crowded, fine}, 3, "fine", true},
      {"another failure", {unknown, fine}, 1, "unknown tool \"nope\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answering peer;
    peer.lines = c.lines;
    controlRequest r;
    r.op = "windows";
    auto got = text(base::Background(), peer.dial(), r);
    EXPECT_EQ(peer.dials.load(), c.dials);
    // Must stop here on a mismatch, since the next line reads either the value or the error
    // according to c.ok.
    ASSERT_EQ(bool(got), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().Text(), c.text);
  }
  // An app that stays full: the end of the context ends the retries.
  answering full;
  full.lines = {crowded};
  // Far shorter than kBusyRetry's 10 seconds, so it is the context that ends the retries, not
  // their own limit.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  controlRequest r;
  r.op = "windows";
  auto got = text(ctx, full.dial(), r);
  cancel();
  ASSERT_FALSE(got);
  // The closing text wins over the last busy refusal.
  EXPECT_EQ(got.error().Text(), kClosing);
  // At least three dials have to fit in the 200 ms, so the pauses between the first tries must
  // stay short.
  EXPECT_GT(full.dials.load(), 2);
}

TEST_F(BridgeTest, TheEndOfTheContextEndsTheCallsInFlightAndQueued) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Bridge b(app.path, ctx);
  b.Call(1, "ask", R"({"question":"slow"})");
  // Past the slots, the last four wait in the bridge's queue.
  const int calls = kMaxCalls + 4;
  // The ask and the lookups with ids 2 to calls together make kMaxCalls + 4 calls.
  for (int id = 2; id <= calls; id++) b.Call(id, "slow_lookup", "{}");
  // Cancelling only when the slots are full settles which calls have reached the app and which
  // still wait.
  ASSERT_TRUE(app.script.WaitInFlight(kMaxCalls));
  cancel();
  std::set<int> ids;
  for (int i = 0; i < calls; i++) {
    // Running or queued, each call still gets its own reply, as a tool result with isError set.
    json reply = b.NextJSON();
    ids.insert(reply.at("id").get<int>());
    EXPECT_EQ(result(reply), std::make_pair(std::string("vantrel mcp is closing"), true));
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(calls));
  // Their connections were shut down, which cancels them in the app too;
  // the queued ones never reached it.
  EXPECT_TRUE(app.script.WaitCancelled(kMaxCalls));
  EXPECT_EQ(app.script.Most(), kMaxCalls);
  // The cancelled context does not stop the reader: a new call is answered with the same closing
  // text and a ping as usual, and the bridge ends with 0 when its input does.
  b.Call(calls + 1, "list_windows", "{}");
  EXPECT_EQ(result(b.NextJSON()), std::make_pair(std::string("vantrel mcp is closing"), true));
  b.Send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(b.Next(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
  EXPECT_EQ(b.Finish(), 0);
}

TEST_F(BridgeTest, TheAppGoingAway) {
  Bridge b(app.path, base::Background());
  b.Call(1, "slow_lookup", "{}");
  // The call must be inside the app before it stops, or the dial would fail instead and give the
  // other message.
  ASSERT_TRUE(app.script.WaitInFlight(1));
  app.Stop();
  EXPECT_EQ(result(b.NextJSON()), std::make_pair(std::string("no answer from the app: the connection ended"), true));
  // The text for a failed dial, used below in three forms: a tool result, a listing's error and
  // the line on stderr.
  std::string gone = "nothing answers at " + app.path + ": Vantrel is not running, or control is off in its config";
  b.Call(2, "list_windows", "{}");
  EXPECT_EQ(result(b.NextJSON()), std::make_pair(gone, true));
  b.Send(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  EXPECT_EQ(b.NextJSON(), (json{{"jsonrpc", "2.0"}, {"id", 3}, {"error", {{"code", -32600}, {"message", gone}}}}));
  // Losing the app midway does not end the bridge or change its exit code.
  EXPECT_EQ(b.Finish(), 0);

  // Nothing answers at the start.
  Bridge none(app.path, base::Background());
  // At the start, though, an app that does not answer is fatal: exit code 1, before a single
  // message is read.
  EXPECT_EQ(none.Finish(), 1);
  EXPECT_EQ(none.Err(), "mcp: " + gone + "\n");
  // The message went to stderr alone; stdout is kept for protocol messages.
  EXPECT_EQ(none.Next(1s), "");
}

TEST_F(BridgeTest, InputLinesAreBounded) {
  Bridge b(app.path, base::Background());
  // The longest line that fits: 1 MiB with its line feed.
  std::string head = R"({"id":1,"method":"ping","pad":")";
  // Of the 1 MiB, the line feed takes 1 byte and the closing quote and brace take 2; the padding
  // fills what head leaves.
  std::string fits = head + std::string(kMaxLine - 1 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size() + 1, kMaxLine);
  b.Send(fits);
  EXPECT_EQ(b.Next(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // A call in flight is answered before a longer line ends the bridge.
  b.Call(2, "slow_lookup", "{}");
  ASSERT_TRUE(app.script.WaitInFlight(1));
  // Releases from another thread, because the main one is busy sending and then waiting. The delay
  // lets the bridge meet the long line while call 2 is still open.
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    app.script.Release();
  });
  // All blanks, which as a shorter line would get no reply and no error, so only the length can
  // end the bridge.
  b.SendRaw(std::string(kMaxLine + 1, ' ') + "\n");
  json reply = b.NextJSON();
  EXPECT_EQ(reply.at("id"), 2);
  EXPECT_EQ(result(reply).first, "looked slowly");
  // The input error sets the exit code, though the call in flight was still answered first.
  EXPECT_EQ(b.Finish(), 1);
  EXPECT_EQ(b.Err(), "mcp: a line of input is longer than 1 MiB\n");
  release.join();

  // A last line without its line feed is still read.
  Bridge last(app.path, base::Background());
  last.SendRaw(R"({"id":3,"method":"ping"})");
  // The end of the input is what completes this line, so it must be closed before the reply is
  // awaited.
  last.CloseInput();
  EXPECT_EQ(last.Next(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_EQ(last.Finish(), 0);
}

TEST(BridgeCLI, UsageAndPaths) {
  TempDir dir;
  {
    // Nothing listens at this path, which alone would give exit code 1; the 2 shows that the
    // arguments are checked before the app is looked for.
    Bridge b(dir.path + "/control.sock", base::Background(), {"x"});
    EXPECT_EQ(b.Finish(), 2);
    EXPECT_EQ(b.Err(),
              "usage: vantrel mcp\n       speaks MCP over stdin and stdout, for an AI agent to drive the running app\n");
  }
  int in[2], out[2], err[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  std::FILE* fin = ::fdopen(in[0], "r");
  std::FILE* fout = ::fdopen(out[1], "w");
  std::FILE* ferr = ::fdopen(err[1], "w");
  // Called on this thread with in[1] still open and nothing written to it, so a CLI that tried to
  // read its input would hang here: the failed path has to end it first.
  int code = CLI(base::Background(), {}, fin, fout, ferr, "v",
                 []() -> base::Result<std::string> { return base::Fail(base::New("paths: no home directory is set")); });
  // Closing the streams flushes the message into the pipe before it is read below.
  std::fclose(fin);
  std::fclose(fout);
  std::fclose(ferr);
  EXPECT_EQ(code, 1);
  char buf[256];
  ssize_t n = ::read(err[0], buf, sizeof buf);
  // A failed read gives -1, which max turns into an empty text rather than a huge length.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "mcp: paths: no home directory is set\n");
  ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
}

}  // namespace
}  // namespace vantrel::mcp
