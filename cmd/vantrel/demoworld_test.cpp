// --demo through the real program: the demo world comes up, and nothing of
// the person's folders is read or written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string slurpDemo(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Every entry under root with its type, size, modification time and, for
// files, its bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::ostringstream line;
    line << int(e.symlink_status().type()) << " " << e.last_write_time().time_since_epoch().count();
    if (e.is_regular_file()) line << " " << slurpDemo(e.path());
    out[fs::relative(e.path(), root).string()] = line.str();
  }
  return out;
}

struct ran {
  int code = -1;
  std::string out, err;
};

// Runs the program with the environment given, nothing else of ours.
ran runWith(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& logs) {
  const std::string bin = std::string(VANTREL_BINARY_DIR) + "/cmd/vantrel/vantrel";
  const std::string out = (logs / "stdout").string(), err = (logs / "stderr").string();
  posix_spawn_file_actions_t acts;
  posix_spawn_file_actions_init(&acts);
  posix_spawn_file_actions_addopen(&acts, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&acts, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{const_cast<char*>(bin.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  ran r;
  if (posix_spawn(&pid, bin.c_str(), &acts, nullptr, argv.data(), envp.data()) != 0) return r;
  posix_spawn_file_actions_destroy(&acts);
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurpDemo(out);
  r.err = slurpDemo(err);
  return r;
}

TEST(Demo, RunsInItsOwnFolderAndLeavesThePersonsAlone) {
  char tmpl[] = "/tmp/vantrel-demo-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  const fs::path person = root / "person", tmp = root / "tmp", logs = root / "logs";
  for (const fs::path& p : {person / ".config/vantrel", person / ".local/state/vantrel", person / "cache", tmp, logs})
    fs::create_directories(p);
  std::ofstream(person / ".config/vantrel/config.yaml") << "modules:\n  - kind: localhost\n    name: mine\n";
  std::ofstream(person / ".local/state/vantrel/places.yaml") << "# bookmarks\n";
  std::ofstream(person / ".local/state/vantrel/windows.yaml") << "windows: []\n";
  const auto before = tree(person);

  const std::vector<std::string> env = {
      "HOME=" + person.string(),
      "XDG_CONFIG_HOME=" + (person / ".config").string(),
      "XDG_STATE_HOME=" + (person / ".local/state").string(),
      "XDG_CACHE_HOME=" + (person / "cache").string(),
      "XDG_RUNTIME_DIR=" + (person / "run").string(),
      "TMPDIR=" + tmp.string(),
  };
  // How long the demo's files take to load depends on the machine: a run
  // that ended before they were in is made again with more time.
  ran r;
  for (const char* d : {"1s", "3s", "9s", "27s"}) {
    // A subcommand's name after a flag is only an ignored word.
    r = runWith({"--demo", "--dump-world", d, "bookmarks"}, env, logs);
    if (r.code != 0 || std::regex_search(r.out, std::regex("\ndemo +file +live "))) break;
  }
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nhost +400\n"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\ndemo +file +live "))) << r.out;
  EXPECT_EQ(r.out.find("mine"), std::string::npos) << r.out;

  EXPECT_EQ(tree(person), before);
  EXPECT_TRUE(fs::is_empty(tmp)) << "the demo folder outlived the run";
  fs::remove_all(root);
}

TEST(Demo, AFolderThatCannotBeMadeEndsTheStart) {
  char tmpl[] = "/tmp/vantrel-demo-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  const fs::path missing = root / "missing";
  ran r = runWith({"--demo", "--dump-world", "1s"}, {"HOME=" + root.string(), "TMPDIR=" + missing.string()}, root);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("msg=config err=\"demo: make " + missing.string() + "/vantrel-demo-"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": no such file or directory\""), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(missing));
  fs::remove_all(root);
}

}  // namespace

#include "cmd/vantrel/demoworld.h"
#include "modules/file/module.h"

namespace vantrel::app {
namespace {

// The demo's file module waits for the files; a failure to write them is
// its run's error, and the module never reads a folder half written.
TEST(DemoFolder, TheFileModuleRunsOnceTheFilesAreThereAndFailsWithTheWritersError) {
  auto missing = std::make_shared<demoFiles>("/nonexistent-vantrel-demo");
  base::Error err = missing->Wait(base::Background());
  EXPECT_EQ(err.Text(), "demo: open /nonexistent-vantrel-demo/clusters.csv: no such file or directory");

  auto fileMod = std::make_shared<file::Module>();
  std::vector<modhost::Instance> insts{{model::ModuleID("demo"), "file", fileMod, {}},
                                       {model::ModuleID("vantrel"), "self", nullptr, {}}};
  awaitDemoFiles(insts, missing);
  ASSERT_NE(insts[0].Module, fileMod);
  EXPECT_NE(dynamic_cast<module::SeriesQuerier*>(insts[0].Module.get()), nullptr);
  EXPECT_NE(dynamic_cast<module::EventQuerier*>(insts[0].Module.get()), nullptr);
  EXPECT_EQ(insts[1].Module, nullptr);
  struct sink : module::Sink {
    int sent = 0;
    base::Error Snapshot(const base::Context&, model::ChangeSet) override { return sent++, base::Error(); }
    base::Error Delta(const base::Context&, model::ChangeSet) override { return sent++, base::Error(); }
  } s;
  err = insts[0].Module->Run(base::Background(), s);
  EXPECT_EQ(err.Text(), "demo: open /nonexistent-vantrel-demo/clusters.csv: no such file or directory");
  EXPECT_EQ(s.sent, 0);
  EXPECT_EQ(fileMod->reads(), 0u);

  // A written folder: the wait ends with success.
  char tmpl[] = "/tmp/vantrel-demofiles-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  {
    demoFiles written(tmpl);
    EXPECT_FALSE(written.Wait(base::Background()));
    EXPECT_TRUE(fs::exists(std::string(tmpl) + "/hosts.csv"));
  }
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace vantrel::app
