// The built program under Xvfb over the stand-in cluster: a control client
// proposes shutting a guest down and is told only that it was proposed; Y
// typed into the window runs it, n declines the next proposal, and each
// ends as one line of actions.jsonl. Debian's Python client of the cluster
// API reads the guest's state.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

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
            "XDG_DATA_HOME", "-u", "XDG_RUNTIME_DIR", "-u", "SDL_VIDEO_DRIVER", "HOME=" + home.string()};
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
  fs::path dir, home;
};

TEST_F(Live, ControlProposesAndTheOwnersKeysDecide) {
  if (::access("/usr/lib/python3/dist-packages/proxmoxer/__init__.py", R_OK) != 0)
    GTEST_SKIP() << "python3-proxmoxer is not installed (scripts/setup installs it)";
  auto x = base::Xvfb::Start(1280, 800);
  if (!x) GTEST_SKIP() << "no Xvfb: " << x.error().Text();
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";

  auto cluster = base::Child::Start({FAKEPROXMOX, "--dir", (dir / "pve").string(), "--guests", "2"});
  ASSERT_TRUE(cluster);
  auto url = (*cluster)->WaitFor("ready ", 30s);
  ASSERT_TRUE(url) << (*cluster)->Log();
  std::string hostport = url->substr(url->find("//") + 2);
  EXPECT_EQ(status(hostport), "running");

  spit(home / ".config/vantrel/config.yaml",
       "control: {enabled: true}\n"
       "updates: {check: false}\n"
       "revocations: {check: false}\n"
       "modules:\n"
       "  - name: pve\n"
       "    kind: proxmox\n"
       "    actions: [shutdown, start]\n"
       "    options:\n"
       "      url: " + *url + "\n"
       "      token_id: test@pve!vantrel\n"
       "      secret_file: " + (dir / "pve/secret").string() + "\n"
       "      ca_file: " + (dir / "pve/ca.pem").string() + "\n");
  std::vector<std::string> argv = env();
  argv.insert(argv.end(), {"DISPLAY=" + (*x)->Display(), "VANTREL_SDL3=" VANTREL_STANDIN,
                           VANTREL_PROGRAM});
  auto run = base::Child::Start(argv);
  ASSERT_TRUE(run);
  ASSERT_TRUE((*run)->WaitFor("first frame", 60s)) << (*run)->Log();
  std::string xd = "DISPLAY=" + (*x)->Display() + " xdotool ";
  ASSERT_EQ(std::system((xd + "search --sync --onlyvisible --name . windowfocus --sync").c_str()), 0);

  const fs::path log = home / ".local/state/vantrel/actions.jsonl";
  // Proposes once the guest is in the world.
  auto propose = [&](const std::string& action) {
    std::string said;
    for (int i = 0; i < 300; i++) {
      said = control("{\"op\":\"run\",\"command\":\"action.run\",\"args\":{\"action\":\"" + action +
                     "\",\"ref\":\"pve/proxmox%2Fvm/lab%2F100\"}}");
      if (said.find("not in the world") == std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    return said;
  };
  // Presses the key until the log holds lines lines: a key before the
  // confirm step is drawn and armed is taken and does nothing.
  auto press = [&](const std::string& key, int lines) {
    for (int i = 0; i < 60; i++) {
      EXPECT_EQ(std::system((xd + "key " + key).c_str()), 0);
      for (int j = 0; j < 10; j++) {
        std::string got = slurp(log);
        if (std::count(got.begin(), got.end(), '\n') >= lines) return got;
        std::this_thread::sleep_for(100ms);
      }
    }
    return slurp(log);
  };

  std::string said = propose("shutdown");
  EXPECT_EQ(said,
            "{\"ok\":true,\"result\":\"proposed shutdown on vm100; it runs only if the owner presses Y in the confirm "
            "panel\"}\n")
      << (*run)->Log();
  EXPECT_EQ(status(hostport), "running");
  EXPECT_FALSE(fs::exists(log));

  std::string lines = press("y", 1);
  EXPECT_NE(lines.find("\"action\":\"shutdown\",\"entity\":\"pve/proxmox%2Fvm/lab%2F100\",\"instance\":\"pve\","
                       "\"proposer\":\"control\",\"outcome\":\"ok\""),
            std::string::npos)
      << lines << (*run)->Log();
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string now;
  for (int i = 0; i < 100 && now != "stopped"; i++) {
    now = status(hostport);
    if (now != "stopped") std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(now, "stopped");

  said = propose("start");
  EXPECT_NE(said.find("proposed start on vm100"), std::string::npos) << said;
  lines = press("n", 2);
  EXPECT_NE(lines.find("\"action\":\"start\",\"entity\":\"pve/proxmox%2Fvm/lab%2F100\",\"instance\":\"pve\","
                       "\"proposer\":\"control\",\"outcome\":\"declined\"}\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  EXPECT_EQ(status(hostport), "stopped");

  ::kill((*run)->Pid(), SIGTERM);
  EXPECT_EQ((*run)->Wait(30s), 0) << (*run)->Log();
}

}  // namespace
}  // namespace vantrel::acting
