// The built program over the stand-in cluster. Under Xvfb: a control
// client proposes shutting a guest down and is told only that it was
// proposed; Y typed into the window runs it, n declines the next proposal,
// and each ends as one line of actions.jsonl; and the stand-in model's
// proposal, asked through control, is run by Y and its result reaches the
// model. Offscreen: control's tool listing has list_actions only with
// actions configured. Debian's Python client of the cluster API reads the
// guest's state.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "base/readfile.h"
#include "base/testing/child.h"
#include "base/testing/xvfb.h"

namespace vantrel::acting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  auto got = base::ReadFile(p.string());
  return got ? *got : std::string();
}

void spit(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << s;
}

class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = ::testing::TempDir() + "acting-live-XXXXXX";
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir = t;
    home = dir / "home";
    fs::create_directories(dir / "pve");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::vector<std::string> env() {
    return {"/usr/bin/env", "-u", "XDG_CONFIG_HOME", "-u", "XDG_STATE_HOME", "-u", "XDG_CACHE_HOME", "-u",
            "XDG_DATA_HOME", "-u", "XDG_RUNTIME_DIR", "-u", "SDL_VIDEO_DRIVER", "HOME=" + home.string(),
            base::NoSessionBus(dir.string())};
  }
  // The control client's answer line.
  std::string control(const std::string& request) {
    std::vector<std::string> argv = env();
    argv.push_back(VANTREL_PROGRAM);
    argv.push_back("control");
    argv.push_back(request);
    auto c = base::Child::Start(argv);
    EXPECT_TRUE(c);
    if (!c) return "";
    (*c)->Wait(30s);
    return (*c)->Log();
  }
  // The guest's status as the Python client reads it.
  std::string status(const std::string& hostport) {
    auto c = base::Child::Start({"/usr/bin/python3", "-c",
                                 "import sys\n"
                                 "from proxmoxer import ProxmoxAPI\n"
                                 "api = ProxmoxAPI(sys.argv[1], user='test@pve', token_name='vantrel',"
                                 " token_value=open(sys.argv[2]).read().strip(), verify_ssl=sys.argv[3])\n"
                                 "g = next(r for r in api.cluster.resources.get() if r.get('vmid') == 100)\n"
                                 "print('status', api.nodes(g['node']).qemu(100).status.current.get()['status'])\n",
                                 hostport, (dir / "pve/secret").string(), (dir / "pve/ca.pem").string()});
    EXPECT_TRUE(c);
    if (!c) return "";
    return (*c)->WaitFor("status ", 60s).value_or((*c)->Log());
  }
  // The stand-in cluster with two guests; its URL.
  std::string startCluster() {
    auto c = base::Child::Start({FAKEPROXMOX, "--dir", (dir / "pve").string(), "--guests", "2"});
    EXPECT_TRUE(c);
    if (!c) return "";
    cluster = std::move(*c);
    auto url = cluster->WaitFor("ready ", 30s);
    EXPECT_TRUE(url) << cluster->Log();
    return url.value_or("");
  }
  // The configuration: control on, the proxmox entry pve with the entry's
  // extra lines (such as its actions), then more sections.
  void configure(const std::string& url, const std::string& entry, const std::string& more = "") {
    spit(home / ".config/vantrel/config.yaml",
         "control: {enabled: true}\n"
         "updates: {check: false}\n"
         "revocations: {check: false}\n"
         "modules:\n"
         "  - name: pve\n"
         "    kind: proxmox\n" +
             entry +
             "    options:\n"
             "      url: " + url + "\n"
             "      token_id: test@pve!vantrel\n"
             "      secret_file: " + (dir / "pve/secret").string() + "\n"
             "      ca_file: " + (dir / "pve/ca.pem").string() + "\n" + more);
  }
  // The program with these extra assignments, once it drew its first frame;
  // nothing (and the program ended) when it does not draw one.
  std::unique_ptr<base::Child> program(const std::vector<std::string>& assignments) {
    std::vector<std::string> argv = env();
    argv.insert(argv.end(), assignments.begin(), assignments.end());
    argv.insert(argv.end(), {"VANTREL_SDL3=" VANTREL_STANDIN, VANTREL_PROGRAM});
    auto run = base::Child::Start(argv);
    EXPECT_TRUE(run);
    if (!run) return nullptr;
    if (!(*run)->WaitFor("first frame", 60s)) {
      ADD_FAILURE() << "no first frame within 60 s:\n" << (*run)->Log();
      return nullptr;
    }
    return std::move(*run);
  }
  // The control answer to request once the guest vm100 is in the world.
  std::string once(const std::string& request) {
    std::string said;
    for (int i = 0; i < 300; i++) {
      said = control(request);
      if (said.find("not in the world") == std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    return said;
  }
  // Presses the key until the log holds lines lines: a key before the
  // confirm step is drawn and armed is taken and does nothing.
  std::string press(const std::string& xd, const std::string& key, int lines) {
    for (int i = 0; i < 60; i++) {
      EXPECT_EQ(std::system((xd + "key " + key).c_str()), 0);
      for (int j = 0; j < 10; j++) {
        std::string got = slurp(log());
        if (std::count(got.begin(), got.end(), '\n') >= lines) return got;
        std::this_thread::sleep_for(100ms);
      }
    }
    return slurp(log());
  }
  fs::path log() const { return home / ".local/state/vantrel/actions.jsonl"; }
  // Xvfb for the program and xdotool, with the Python client to read the
  // guest's state; the error says what is missing.
  static base::Result<std::unique_ptr<base::Xvfb>> display() {
    if (::access("/usr/lib/python3/dist-packages/proxmoxer/__init__.py", R_OK) != 0)
      return base::Fail(base::New("python3-proxmoxer is not installed (scripts/setup installs it)"));
    if (std::system("command -v xdotool >/dev/null") != 0) return base::Fail(base::New("no xdotool"));
    auto x = base::Xvfb::Start(1280, 800);
    if (!x) return base::Fail(base::Errorf("no Xvfb: %w", x.error()));
    return std::move(*x);
  }
  // The guest's status, polled until it is want (within 20 s).
  std::string awaitStatus(const std::string& hostport, const std::string& want) {
    std::string now;
    for (int i = 0; i < 100 && now != want; i++) {
      now = status(hostport);
      if (now != want) std::this_thread::sleep_for(200ms);
    }
    return now;
  }
  fs::path dir, home;
  std::unique_ptr<base::Child> cluster;
};

const char* const kListVM100 = R"({"op":"tool","tool":"list_actions","args":{"ref":"pve/proxmox%2Fvm/lab%2F100"}})";

TEST_F(Live, ControlProposesAndTheOwnersKeysDecide) {
  auto x = display();
  if (!x) GTEST_SKIP() << x.error().Text();

  std::string url = startCluster();
  ASSERT_FALSE(url.empty());
  std::string hostport = url.substr(url.find("//") + 2);
  EXPECT_EQ(status(hostport), "running");

  configure(url, "    actions: [shutdown, start]\n");
  auto run = program({"DISPLAY=" + x->get()->Display()});
  ASSERT_TRUE(run);
  std::string xd = "DISPLAY=" + (*x)->Display() + " xdotool ";
  ASSERT_EQ(std::system(("timeout 60 env " + xd + "search --sync --onlyvisible --name . windowfocus --sync").c_str()), 0);

  auto propose = [&](const std::string& action) {
    return once("{\"op\":\"run\",\"command\":\"action.run\",\"args\":{\"action\":\"" + action +
                "\",\"ref\":\"pve/proxmox%2Fvm/lab%2F100\"}}");
  };
  const fs::path log = this->log();

  std::string said = propose("shutdown");
  EXPECT_EQ(said,
            "{\"ok\":true,\"result\":\"proposed shutdown on vm100; it runs only if the owner presses Y in the confirm "
            "panel\"}\n")
      << run->Log();
  EXPECT_EQ(status(hostport), "running");
  EXPECT_FALSE(fs::exists(log));

  std::string lines = press(xd, "y", 1);
  EXPECT_NE(lines.find("\"action\":\"shutdown\",\"entity\":\"pve/proxmox%2Fvm/lab%2F100\",\"instance\":\"pve\","
                       "\"proposer\":\"control\",\"outcome\":\"ok\""),
            std::string::npos)
      << lines << run->Log();
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(awaitStatus(hostport, "stopped"), "stopped");

  said = propose("start");
  EXPECT_NE(said.find("proposed start on vm100"), std::string::npos) << said;
  lines = press(xd, "n", 2);
  EXPECT_NE(lines.find("\"action\":\"start\",\"entity\":\"pve/proxmox%2Fvm/lab%2F100\",\"instance\":\"pve\","
                       "\"proposer\":\"control\",\"outcome\":\"declined\"}\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  EXPECT_EQ(status(hostport), "stopped");

  ::kill(run->Pid(), SIGTERM);
  EXPECT_EQ(run->Wait(30s), 0) << run->Log();
}

TEST_F(Live, ControlListsTheActionToolOnlyWithActions) {
  std::string url = startCluster();
  ASSERT_FALSE(url.empty());
  configure(url, "    actions: [shutdown]\n");
  auto run = program({"SDL_VIDEO_DRIVER=offscreen"});
  ASSERT_TRUE(run);
  EXPECT_EQ(once(kListVM100),
            "{\"ok\":true,\"result\":\"shutdown: Asks the guest's system to shut down, as its power button does; no "
            "parameters\\n\"}\n")
      << run->Log();
  std::string tools = control(R"({"op":"tools"})");
  size_t at = tools.find(R"({"name":"list_actions",)");
  ASSERT_NE(at, std::string::npos) << tools;
  size_t end = tools.find(R"("moves_view":)", at);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(tools.compare(end, 19, R"("moves_view":false})"), 0) << tools.substr(at);
  EXPECT_EQ(tools.find("propose_action"), std::string::npos);
  ::kill(run->Pid(), SIGTERM);
  EXPECT_EQ(run->Wait(30s), 0) << run->Log();

  // Without actions: in the entry the model and control get no action tool.
  configure(url, "");
  run = program({"SDL_VIDEO_DRIVER=offscreen"});
  ASSERT_TRUE(run);
  tools = control(R"({"op":"tools"})");
  EXPECT_NE(tools.find(R"({"name":"describe_entity",)"), std::string::npos) << tools;
  EXPECT_EQ(tools.find("list_actions"), std::string::npos);
  EXPECT_EQ(control(kListVM100), "{\"ok\":false,\"error\":\"no tool \\\"list_actions\\\"\"}\n");
  ::kill(run->Pid(), SIGTERM);
  EXPECT_EQ(run->Wait(30s), 0) << run->Log();
}

TEST_F(Live, TheModelProposesAndTheOwnersYRunsIt) {
  auto x = display();
  if (!x) GTEST_SKIP() << x.error().Text();

  std::string url = startCluster();
  ASSERT_FALSE(url.empty());
  std::string hostport = url.substr(url.find("//") + 2);
  // The model proposes the shutdown, then answers with text.
  spit(dir / "llm/script.json",
       R"([{"calls":[{"id":"toolu_1","name":"propose_action",)"
       R"("args":{"ref":"pve/proxmox%2Fvm/lab%2F100","action":"shutdown"}}]},)"
       R"({"text":"vm100 is shutting down."}])");
  const fs::path record = dir / "llm/requests.jsonl";
  auto llm = base::Child::Start({FAKELLM, "--wire", "anthropic", "--script", (dir / "llm/script.json").string(),
                                 "--record", record.string(), "--key", "sk-live-model-1"});
  ASSERT_TRUE(llm);
  auto llmURL = (*llm)->WaitFor("ready ", 30s);
  ASSERT_TRUE(llmURL) << (*llm)->Log();

  configure(url, "    actions: [shutdown]\n",
            "nl: {provider: anthropic, url: '" + *llmURL + "', secret_env: VANTREL_LIVE_MODEL_KEY}\n");
  auto run = program({"DISPLAY=" + (*x)->Display(), "VANTREL_LIVE_MODEL_KEY=sk-live-model-1"});
  ASSERT_TRUE(run);
  std::string xd = "DISPLAY=" + (*x)->Display() + " xdotool ";
  ASSERT_EQ(std::system(("timeout 60 env " + xd + "search --sync --onlyvisible --name . windowfocus --sync").c_str()), 0);
  ASSERT_NE(once(kListVM100).find("\"ok\":true"), std::string::npos);

  // The ask waits on its own client while the proposal waits for Y.
  std::vector<std::string> argv = env();
  argv.insert(argv.end(), {VANTREL_PROGRAM, "control", R"({"op":"ask","args":{"question":"shut vm100 down"}})"});
  auto ask = base::Child::Start(argv);
  ASSERT_TRUE(ask);
  std::string lines = press(xd, "y", 1);
  EXPECT_NE(lines.find(R"("action":"shutdown","entity":"pve/proxmox%2Fvm/lab%2F100","instance":"pve",)"
                       R"("proposer":"model","outcome":"ok")"),
            std::string::npos)
      << lines << run->Log();
  EXPECT_EQ((*ask)->Wait(60s), 0) << (*ask)->Log();
  EXPECT_EQ((*ask)->Log(), "{\"ok\":true,\"result\":\"vm100 is shutting down.\"}\n");
  EXPECT_EQ(awaitStatus(hostport, "stopped"), "stopped");
  std::string sent = slurp(record);
  EXPECT_NE(sent.find("ok: shutdown on vm100: "), std::string::npos) << sent;

  ::kill(run->Pid(), SIGTERM);
  EXPECT_EQ(run->Wait(30s), 0) << run->Log();
}

}  // namespace
}  // namespace vantrel::acting
