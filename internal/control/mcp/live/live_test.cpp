// The built program, offscreen on the stand-in SDL3 with its control socket
// on and a stand-in cluster as a source, driven through `vantrel mcp`: a
// binary of its own, since it needs the whole program built.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/control/control.h"
#include "internal/control/mcp/bridge.h"
#include "internal/control/mcp/process_testing.h"
#include "internal/control/mcp/script_testing.h"
#include "tools/fakeproxmox/cluster.h"

namespace vantrel::mcp {
namespace {

using json = nlohmann::json;
using namespace testing;
using namespace std::chrono_literals;

// The built program, offscreen on the stand-in SDL3 with the control
// socket on, and `vantrel mcp` beside it as a newcomer would run it and as
// the official client spawns it. No language model is configured; the one
// source is a stand-in cluster whose guests may be shut down.
class AgainstTheProgram : public ::testing::Test {
 protected:
  // The cluster comes first because its URL and files go into the config, and the program starts
  // only once both exist. A fatal failure here makes gtest skip the test body, but TearDown still
  // runs, so pid_ must always tell whether there is a process to stop.
  void SetUp() override {
    auto c = fakeproxmox::Cluster::Start({.guests = 2});
    ASSERT_TRUE(c) << c.error().Text();
    cluster_ = std::move(*c);
    const std::string pve = dir_.path + "/pve";
    fs::create_directories(pve);
    ASSERT_FALSE(cluster_->WriteFiles(pve));
    runtime_ = dir_.path + "/run";
    fs::create_directories(runtime_);
    config_ = dir_.path + "/config.yaml";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program is started to read it.
    std::ofstream(config_) << "control: {enabled: true}\n"
                              "updates: {check: false}\n"
                              "revocations: {check: false}\n"
                              "modules:\n"
                              "  - name: pve\n"
                              "    kind: proxmox\n"
                              "    actions: [shutdown]\n"
                              "    options:\n"
                              "      url: " << cluster_->URL() << "\n"
                              "      token_id: test@pve!vantrel\n"
                              "      secret_file: " << pve << "/secret\n"
                              "      ca_file: " << pve << "/ca.pem\n";
    // The program inherits the test's environment except what would tie it to the real user's
    // home, runtime directory or display.
    std::vector<std::string> env;
    for (char** p = environ; *p; p++) {
      std::string v = *p;
      bool drop = false;
      // The names match as prefixes: "XDG_" has no equals sign and so drops that whole family,
      // while "HOME=" drops HOME alone.
      for (const char* name : {"HOME=", "XDG_", "VANTREL_SDL3=", "SDL_VIDEO_DRIVER=", "DISPLAY=", "WAYLAND_DISPLAY="})
        drop = drop || v.rfind(name, 0) == 0;
      if (!drop) env.push_back(v);
    }
    // These are appended after the filter has removed any inherited entry, so each stands once.
    // DISPLAY and WAYLAND_DISPLAY are not set again.
    for (std::string v : {"HOME=" + dir_.path, "XDG_RUNTIME_DIR=" + runtime_,
                          std::string("VANTREL_SDL3=") + VANTREL_STANDIN, std::string("SDL_VIDEO_DRIVER=offscreen")})
      env.push_back(v);
    std::vector<std::string> args = {kProgram, "--config", config_};
    // Both lists point into the strings of args and env, so those vectors must not change until
    // posix_spawn has returned. The null pointer ends each list.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Output goes to files, not pipes, so that nobody has to drain it while the program runs and a
    // failure can quote stderr.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_.path + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_.path + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn returns the error number itself, so 0 is success.
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    socket_ = runtime_ + "/vantrel/control.sock";
    // A connection that opens is the sign that the program is ready; it is closed at once, since
    // nothing is asked on it.
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (auto fd = control::Dial(socket_)) {
        ::close(*fd);
        return;
      }
      // With WNOHANG the call gives 0 while the child runs and its pid once it has ended. That
      // also reaps it, so pid_ goes back to -1 and TearDown does not signal a number the system
      // may have given to another process.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        FAIL() << "the program ended early: " << readFixtureAt(dir_.path + "/stderr");
      }
      std::this_thread::sleep_for(50ms);  // the program's start-up, polled
    }
    FAIL() << "no control socket at " << socket_ << ": " << readFixtureAt(dir_.path + "/stderr");
  }
  // The guard matters: kill with a pid of -1 would signal every process the user may signal.
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // A clean exit within 30 seconds of SIGTERM is thus part of every test that uses this
      // fixture.
      EXPECT_EQ(base::Reap(pid_, std::chrono::steady_clock::now() + 30s), 0);
    }
  }
  // A missing file reads as empty text, so failure messages can quote it without a check.
  static std::string readFixtureAt(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Waits until the app's world holds ref.
  void waitForEntity(const std::string& ref) {
    DialFn dial = [this] { return control::Dial(socket_); };
    // The same kind of request that a tool call makes through the bridge, sent from the test
    // itself.
    controlRequest r{.op = "tool", .tool = "describe_entity", .args = objectOf({{"ref", ref}})};
    // It starts as a failure so that the message after the loop has an error to quote in every
    // case.
    base::Result<std::string> got = base::Fail(base::New("not asked"));
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      got = text(base::Background(), dial, r);
      if (got) return;
      std::this_thread::sleep_for(100ms);  // the cluster's first poll, awaited
    }
    // FAIL leaves only this helper; the calling test has to look at HasFatalFailure to stop as
    // well.
    FAIL() << ref << " never came: " << got.error().Text() << "\n" << readFixtureAt(dir_.path + "/stderr");
  }

  static constexpr const char* kProgram = VANTREL_BINARY_DIR "/cmd/vantrel/vantrel";
  // Plain slashes part the ref in three and a slash inside a part is written %2F: pve, the
  // module's name in the config, then proxmox/vm, then lab/100.
  static constexpr const char* kVM100 = "pve/proxmox%2Fvm/lab%2F100";
  // Declared first and so destroyed last: the directory goes only after the cluster, and after
  // TearDown has ended the program.
  TempDir dir_;
  std::unique_ptr<fakeproxmox::Cluster> cluster_;
  std::string runtime_, config_, socket_;
  pid_t pid_ = -1;
};

// All the parts share one running app, so a view set by one is what the next finds. The
// hand-written lines run even where Node is missing; only the client's part can be skipped.
TEST_F(AgainstTheProgram, ANewcomersLinesAndTheOfficialClient) {
  {
    BridgeProcess p(runtime_, {"mcp"}, kProgram);
    // All three lines go out before a reply is read. The replies still come in order, because the
    // bridge answers initialize and tools/list on its reading thread before it queues the call.
    p.Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
    p.Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    p.Send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"navigate","arguments":{"lens":"grid"}}})");
    json init = json::parse(p.Next());
    // The version asked for comes back since the bridge knows it; an unknown one would get the
    // newest instead.
    EXPECT_EQ(init.at("result").at("protocolVersion"), "2025-03-26");
    EXPECT_EQ(init.at("result").at("serverInfo").at("name"), "vantrel");
    json list = json::parse(p.Next());
    ASSERT_TRUE(list.contains("result")) << list;
    const json& tools = list.at("result").at("tools");
    // Fatal, since with fewer than four tools the unsigned subtraction below would wrap round.
    ASSERT_GE(tools.size(), 4u);
    std::vector<std::string> last;
    for (size_t i = tools.size() - 4; i < tools.size(); i++) last.push_back(tools[i].at("name"));
    EXPECT_EQ(last, (std::vector<std::string>{"navigate", "ask", "propose_action", "list_windows"}));
    auto [text, failed] = toolResult(json::parse(p.Next()));
    EXPECT_FALSE(failed) << text;
    EXPECT_EQ(text.rfind("now at: lens grid", 0), 0u) << text;
    EXPECT_EQ(p.Finish(), 0);
    EXPECT_EQ(p.Err(), "");
  }
  {
    // One argument too many is bad usage, whether or not the app is running.
    BridgeProcess p(runtime_, {"mcp", "x"}, kProgram);
    EXPECT_EQ(p.Finish(), 2);
    EXPECT_EQ(p.Err(),
              "usage: vantrel mcp\n       speaks MCP over stdin and stdout, for an AI agent to drive the running app\n");
  }
  {
    TempDir none;
    // An empty runtime directory holds no socket, so the bridge gives up at its start with 1 and
    // names the path it tried.
    BridgeProcess p(none.path, {"mcp"}, kProgram);
    EXPECT_EQ(p.Finish(), 1);
    EXPECT_EQ(p.Err(), "mcp: nothing answers at " + none.path +
                           "/vantrel/control.sock: Vantrel is not running, or control is off in its config\n");
  }

  // A skip or a fatal failure inside needClient returns from that function only, so the test must
  // ask for both and leave by itself.
  needClient();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  // propose_action below names this guest, which the app knows only after it has polled the
  // cluster.
  waitForEntity(kVM100);
  if (::testing::Test::HasFatalFailure()) return;
  json got = runClient(dir_.path, {{"command", kProgram},
                                   {"args", {"mcp"}},
                                   {"env", {{"XDG_RUNTIME_DIR", runtime_}}},
                                   {"list", true},
                                   {"calls",
                                    {{{"name", "navigate"}, {"arguments", {{"lens", "treemap"}}}},
                                     {{"name", "list_windows"}, {"arguments", json::object()}},
                                     {{"name", "ask"}, {"arguments", {{"question", "what is down?"}}}},
                                     {{"name", "list_metrics"}, {"arguments", {{"in_window", 1}}}},
                                     {{"name", "propose_action"},
                                      {"arguments", {{"action", "shutdown"}, {"ref", kVM100}}}}}}});
  // Fatal, because runClient gives null when the client could not run and at() would throw on it.
  ASSERT_TRUE(got.is_object());
  SCOPED_TRACE(got.dump());
  EXPECT_FALSE(got.contains("failed"));
  EXPECT_FALSE(got.contains("listError"));
  EXPECT_EQ(got.at("serverInfo").at("name"), "vantrel");
  // Besides no errors, the count must match, so that a tool passed over silently shows as well.
  EXPECT_EQ(got.at("schemaErrors"), json::array());
  EXPECT_EQ(got.at("compiled"), got.at("tools").size());
  // Only the tools that leave the view are the socket's; list_windows has no window.
  const json& names = got.at("tools");
  // The app marks the tools that move the view, and listTools leaves those out; navigate takes
  // their place.
  EXPECT_EQ(std::find(names.begin(), names.end(), "set_lens"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "list_metrics"), names.end());
  EXPECT_EQ(got.at("inWindow").size() + 1, names.size());
  const json& calls = got.at("calls");
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].at("isError"), false);
  EXPECT_EQ(calls[0].at("text").get<std::string>().rfind("now at: lens treemap", 0), 0u);
  EXPECT_EQ(calls[1].at("isError"), false);
  // Compared as parsed JSON, so that spacing and the order of keys do not count.
  json windows = json::parse(calls[1].at("text").get<std::string>());
  EXPECT_EQ(windows, json::parse(R"([{"window":1,"lens":"treemap","in_use":true}])"));
  // The app's refusal arrives as a tool result with isError set, not as a JSON-RPC error.
  EXPECT_EQ(calls[2].at("isError"), true);
  EXPECT_EQ(calls[2].at("text"), "no language model is configured");
  EXPECT_EQ(calls[3].at("isError"), false);
  // Proposed only: the guest runs on until the owner presses Y, which no
  // one does here.
  EXPECT_EQ(calls[4].at("isError"), false);
  // The real app must say word for word what the scripted app of the other tests answers.
  EXPECT_EQ(calls[4].at("text"), kProposed);
  EXPECT_EQ(cluster_->Posts(), std::vector<std::string>{});
  EXPECT_EQ(cluster_->GetGuest(100).status, "running");
  // HOME is the test's directory and no XDG state directory is set, so the default path under the
  // home is the one to look at.
  EXPECT_FALSE(fs::exists(dir_.path + "/.local/state/vantrel/actions.jsonl"));
}

}  // namespace
}  // namespace vantrel::mcp
