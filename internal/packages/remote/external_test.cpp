// The external kind over test-module, packaged and signed in the test and
// run as a real child on the real framework.
#include "internal/packages/remote/external.h"

#include <signal.h>

#include <thread>

#include "internal/kernel/log.h"
#include "internal/kernel/string_writer.h"
#include "internal/module/host.h"
#include "internal/packages/remote/testpkg.h"
#include "sdk/module/recording_sink.h"
#include "sdk/module/registry.h"

namespace vantrel::remote {
namespace {

using namespace std::chrono_literals;
using testing::manifestText;
namespace fs = std::filesystem;

// A sink with the host's confining operation.
struct ConfiningSink final : module::RecordingSink, module::Confiner {
  base::Error Confine(std::string_view ns, std::string_view owner) override {
    std::lock_guard g(mu);
    confined.emplace_back(std::string(ns) + " " + std::string(owner));
    return {};
  }
  std::vector<std::string> confined;
};

std::string refusal(const base::Error& err) {
  const auto* r = base::As<modhost::Refused>(err);
  return r ? r->Text() : "not a refusal: " + err.Text();
}

class External : public testing::Packages {
 protected:
  // test-module as acme/widget of this version, installed.
  std::string installTestModule(std::string_view version) {
    return install(sign(TEST_MODULE, manifestText(version))).Dir;
  }
  // A configured module over the test's store and keys.
  std::unique_ptr<Module> configured(const std::string& yaml, base::Error* err = nullptr) {
    auto m = std::make_unique<Module>();
    m->UseStore(modules);
    m->UseTrust(trust());
    auto node = yaml::Parse(yaml);
    EXPECT_TRUE(node.has_value());
    base::Error e = m->Configure(base::Background(), module::Config{model::ModuleID("test"), 3, *node});
    if (err) *err = e;
    else EXPECT_FALSE(e) << e.Text();
    return m;
  }
};

TEST_F(External, ConfigureRefusals) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;
  } cases[] = {
      {"command, even with module", "module: acme/widget\ncommand: [/bin/true]\n",
       "command runs an unsigned program; sign it with vantrel dev sign and name the package with module: instead"},
      {"no module", "args: [x]\n", "module is required: the id of an installed package, such as acme/widget"},
      {"not an id", "module: widget\n", "module: \"widget\" isn't a module id, such as acme/widget"},
      {"not a version", "module: acme/widget\nversion: v1\n", "version: \"v1\" isn't a semver version"},
      {"env starting with =", "module: acme/widget\nenv: [\"=x\"]\n", "env: \"=x\" is not NAME or NAME=value"},
      {"env name with a space", "module: acme/widget\nenv: [\"A B\"]\n", "env: \"A B\" is not NAME or NAME=value"},
      {"env name with a tab", "module: acme/widget\nenv: [\"A\\tB=1\"]\n", "env: \"A\\tB=1\" is not NAME or NAME=value"},
  };
  for (const auto& c : cases) {
    base::Error err;
    configured(c.yaml, &err);
    EXPECT_EQ(err.Text(), c.want) << c.name;
  }
  base::Error err;
  configured("module: acme/widget\nhost: x\n", &err);
  EXPECT_NE(err.Text().find("unknown option \"host\""), std::string::npos) << err.Text();
}

TEST_F(External, EnvironmentOfTheChild) {
  auto lookup = [](const std::string& n) -> std::optional<std::string> {
    if (n == "HOME") return "/home/pat";
    return std::nullopt;
  };
  auto env = environ({"HOME", "LANG=C", "NOPE", "EMPTY="}, lookup);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(*env, (std::vector<std::string>{"HOME=/home/pat", "LANG=C", "EMPTY="}));

  installTestModule("1.0.0");
  ::setenv("HOME", "/home/pat", 1);
  ::unsetenv("NOPE");
  ::setenv("SECRET_OF_HOST", "x", 1);
  auto m = configured("module: acme/widget\nargs: [--env-note]\nenv: [HOME, LANG=C, NOPE]\n");
  ConfiningSink sink;
  auto ctx = base::WithCancel(base::Background());
  std::thread run([&] { (void)m->Run(ctx.first, sink); });
  auto end = std::chrono::steady_clock::now() + 20s;
  data::Health h;
  while (std::chrono::steady_clock::now() < end) {
    h = m->Health();
    if (!h.Disconnected && !h.Note.empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(h.Note, "HOME,LANG,VANTREL_MODULES,VANTREL_MODULE_DIR,VANTREL_MODULE_HOST_CERT,VANTREL_MODULE_PROTOCOL");
  EXPECT_GT(m->PID(), 0);
  EXPECT_EQ(sink.confined, (std::vector<std::string>{"acme developer dev-7"}));
  ctx.second();
  run.join();
  EXPECT_EQ(m->PID(), 0);
  ::unsetenv("SECRET_OF_HOST");
}

TEST_F(External, NewestInstalledIsPickedUpAndAPinnedVersionKept) {
  installTestModule("1.2.0");
  installTestModule("1.10.0");
  auto newest = configured("module: acme/widget\n");
  auto pinned = configured("module: acme/widget\nversion: 1.2.0\n");
  EXPECT_TRUE(newest->RunsNewestOf("acme/widget"));
  EXPECT_FALSE(newest->RunsNewestOf("acme/other"));
  EXPECT_FALSE(pinned->RunsNewestOf("acme/widget"));
  // Read at configuration, before any trust test.
  EXPECT_EQ(newest->Declared().Manifest.Version, "1.10.0");
  EXPECT_EQ(newest->Declared().Signer, "");
  EXPECT_FALSE(newest->Revoked().has_value());

  base::Error err = newest->Check(base::Background());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(newest->Declared().Manifest.Version, "1.10.0");
  EXPECT_EQ(newest->Declared().Signer, "developer cert dev-7");
  installTestModule("1.11.0");
  ASSERT_FALSE(newest->Check(base::Background()));
  EXPECT_EQ(newest->Declared().Manifest.Version, "1.11.0");
  ASSERT_FALSE(pinned->Check(base::Background()));
  EXPECT_EQ(pinned->Declared().Manifest.Version, "1.2.0");
  auto info = pinned->Describe(base::Background());
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->Kind, "test");
}

TEST_F(External, RefusedBeforeAnyChildStarts) {
  installTestModule("1.0.0");
  fs::create_directories(modules + "/acme/widget/2.0.0");  // an empty version folder
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;
    bool missing;
  } cases[] = {
      {"not installed", "module: acme/gadget\n",
       "not installed: get it with >modules.get acme/gadget, or install its package with >modules.install", true},
      {"not installed at that version", "module: acme/widget\nversion: 9.9.9\n",
       "not installed: acme/widget 9.9.9; install its package with >modules.install", true},
      {"a folder without a package", "module: acme/widget\nversion: 2.0.0\n", "its package signature doesn't verify",
       false},
  };
  for (const auto& c : cases) {
    auto m = configured(c.yaml);
    int started = 0;
    m->UseSandbox([&](std::vector<std::string> argv) {
      started++;
      return argv;
    });
    EXPECT_EQ(m->Missing().Missing, c.missing) << c.name;
    ConfiningSink sink;
    EXPECT_EQ(refusal(m->Run(base::Background(), sink)), c.want) << c.name;
    EXPECT_EQ(started, 0) << c.name;
  }
  auto m = configured("module: acme/gadget\nversion: 1.0.0\n");
  EXPECT_EQ(m->Missing().ID, "acme/gadget");
  EXPECT_EQ(m->Missing().Version, "1.0.0");

  // A sink that cannot confine kinds: refused before the program runs.
  auto ok = configured("module: acme/widget\nversion: 1.0.0\n");
  int started = 0;
  ok->UseSandbox([&](std::vector<std::string> argv) {
    started++;
    return argv;
  });
  module::RecordingSink plain;
  EXPECT_EQ(ok->Run(base::Background(), plain).Text(), "the sink can't confine an external module's kinds");
  EXPECT_EQ(started, 0);
  data::Health h = ok->Health();
  EXPECT_TRUE(h.Disconnected);
  EXPECT_EQ(h.Note, "the module's process is not running");
  EXPECT_EQ(ok->Search(base::Background(), "x", 1).error().Text(), "the module's process is not running");
}

TEST_F(External, RunsIntoTheSinkWithQueriesAndRedactedErrorOutput) {
  installTestModule("1.0.0");
  kernel::StringWriter out;
  auto log = std::make_shared<kernel::Logger>(out, kernel::LevelInfo, nullptr);
  auto m = configured(
      "module: acme/widget\nargs: [--entities, \"5\", --caps, \"search,discover\", --stderr-line, "
      "\"calling with Authorization: Bearer abcdef0123456789abcdef\"]\n");
  m->UseLog(log);
  ConfiningSink sink;
  auto ctx = base::WithCancel(base::Background());
  base::Error runErr;
  std::thread run([&] { runErr = m->Run(ctx.first, sink); });
  {
    std::unique_lock lk(sink.mu);
    ASSERT_TRUE(sink.cv.wait_for(lk, 20s, [&] { return !sink.got.empty(); }));
    EXPECT_TRUE(sink.got[0].first);
  }
  auto refs = m->Search(base::Background(), "x", 5000000000);
  ASSERT_TRUE(refs.has_value()) << refs.error().Text();
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ((*refs)[0].str(), "test/limit/2147483647");
  EXPECT_EQ(m->QueryEvents(base::Background(), {}).error().Text(), "the module does not offer events");
  auto end = std::chrono::steady_clock::now() + 10s;
  while (out.get().find("module stderr") == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  std::string logged = out.get();
  EXPECT_NE(logged.find("module stderr"), std::string::npos) << logged;
  EXPECT_NE(logged.find("[redacted]"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("abcdef0123456789abcdef"), std::string::npos) << logged;
  EXPECT_NE(logged.find("module process started"), std::string::npos) << logged;
  pid_t pid = m->PID();
  ASSERT_GT(pid, 0);
  ctx.second();
  run.join();
  EXPECT_FALSE(runErr) << runErr.Text();
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ExternalKind, Registered) {
  EXPECT_TRUE(Registered());
  auto kinds = module::DefaultRegistry().Kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "external"), kinds.end());
  Module m;
  EXPECT_EQ(m.Info().Kind, "external");
  EXPECT_EQ(m.Info().Description, "a module in its own process, reached over gRPC");
}

}  // namespace
}  // namespace vantrel::remote
