/*
 * Checks where secrets are read from, the exact error texts, and that neither printed forms nor
 * core dumps give the text away. The binary also serves as its own child process: a static
 * initializer, run before main, turns it into a small secret holder when VANTREL_SECRET_HOLDER is
 * set. The tests change state shared by the whole process, namely HOME, VANTREL_TEST_KEY and the
 * keyring store, and SecretTest resets these after each of its tests.
 */
#include "sdk/secret/secret.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "base/format.h"
#include "base/readfile.h"
#include "base/testing/child.h"
#include "base/testing/sanitizer.h"
#include "base/yaml.h"
#include "internal/kernel/log.h"
#include "sdk/secret/secret_json.h"
#include "internal/kernel/string_writer.h"

namespace vantrel::secret {
namespace {

namespace fs = std::filesystem;

// With VANTREL_SECRET_HOLDER naming a secret file this binary only reads it
// as a Secret, says whether it is dumpable, and, with VANTREL_SECRET_CORE
// naming a folder, aborts there with cores allowed; otherwise it ends.
[[maybe_unused]] const bool holding = [] {
  // In an ordinary test run the variable is absent, the lambda returns false and the tests go on;
  // with it set, each path below ends the process.
  const char* file = std::getenv("VANTREL_SECRET_HOLDER");
  if (!file) return false;
  // The fields are Env, File, Keyring, so the path goes second. Resolve reads through
  // ReadSecretFile, which is what clears the dumpable flag.
  auto s = SecretRef{"", file, ""}.Resolve();
  // Leaves before the "dumpable" line is printed, so a failed read shows up in the parent as a
  // missing line.
  if (!s) ::_exit(2);
  // Places the text in a string outside the Secret as well, as a user of Reveal might.
  std::string copy = s->Reveal() + "!";
  std::printf("dumpable %d\n", ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
  // Neither _exit nor abort is sure to flush stdio, and the parent needs this line from the pipe
  // or file behind stdout.
  std::fflush(stdout);
  const char* dir = std::getenv("VANTREL_SECRET_CORE");
  // copy ends in "!", so copy.empty() is false and the exit status is 0.
  if (!dir || ::chdir(dir) != 0) ::_exit(copy.empty());
  rlimit r{};
  ::getrlimit(RLIMIT_CORE, &r);
  // A process may raise its soft limit up to the hard one without privileges; where the hard limit
  // is 0, still no core is written.
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_CORE, &r);
  ::signal(SIGABRT, SIG_DFL);
  // With the default action restored, the signal ends the process and lets the kernel write a core
  // instead of running a handler.
  std::abort();
}();

// A core file the kernel writes into the crashing process's folder.
bool coresInTheFolder() {
  // A pattern starting with '|' pipes the core to a program and one with '/' puts it in another
  // folder; a plain name such as "core.%p" lands in the working directory.
  auto pattern = base::ReadFile("/proc/sys/kernel/core_pattern");
  return pattern && !pattern->empty() && (*pattern)[0] != '|' && pattern->find('/') == std::string::npos;
}

// A process that read a secret is not dumpable, and its crash leaves no
// core holding the secret; VANTREL_CORE_DUMPS=1 keeps it dumpable, and its
// core (where the kernel writes one here) holds the secret, which shows the
// search would find it.
TEST(Secret, AProcessHoldingOneLeavesItOutOfCoreDumps) {
  // mkdtemp writes the real name over the X's, so it needs the string's own buffer.
  std::string dir = ::testing::TempDir() + "secret-core-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  // The pid and a random number make the text differ from run to run, so a match comes from this
  // run's child.
  std::string planted = "sk-planted-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
  std::ofstream(dir + "/key") << planted << "\n";
  std::error_code ec;
  // The link is resolved here because env would be the program behind /proc/self/exe by the time
  // it looked the path up.
  std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  ASSERT_FALSE(ec);
  // A sanitizer's core holds its shadow memory: only the flag is read then.
  bool crash = coresInTheFolder() && !base::kASan && !base::kTSan;
  for (bool kept : {false, true}) {
    std::string cores = dir + (kept ? "/kept" : "/guarded");
    fs::create_directories(cores);
    // env reads options first, then assignments, then the program, so self has to be pushed last.
    // The -u clears an inherited setting, which would spoil the guarded round.
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "VANTREL_CORE_DUMPS", "VANTREL_SECRET_HOLDER=" + dir + "/key"};
    if (crash) argv.push_back("VANTREL_SECRET_CORE=" + cores);
    if (kept) argv.push_back("VANTREL_CORE_DUMPS=1");
    argv.push_back(self);
    auto c = base::Child::Start(argv);
    ASSERT_TRUE(c) << c.error().Text();
    (*c)->Wait(std::chrono::seconds(60));
    EXPECT_NE((*c)->Log().find(kept ? "dumpable 1" : "dumpable 0"), std::string::npos) << kept << (*c)->Log();
    // Stays false when the folder is empty, so the guarded round also passes where no core is
    // written; the kept round shows that the search works.
    bool found = false;
    for (const auto& f : fs::directory_iterator(cores)) {
      std::ifstream in(f.path(), std::ios::binary);
      std::string core((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      found = found || core.find(planted) != std::string::npos;
    }
    if (!kept) {
      EXPECT_FALSE(found) << "a core holds the secret";
    } else if (crash && !fs::is_empty(cores)) {
      EXPECT_TRUE(found) << "the kept core lacks the secret";
    }
  }
  // The error_code form keeps a failed cleanup from throwing.
  fs::remove_all(dir, ec);
}

// A keyring that answers from a map, or with a fixed error.
class MapStore final : public Store {
 public:
  std::map<std::pair<std::string, std::string>, std::string> items;
  base::Error fail;
  base::Result<std::string> Get(std::string_view service, std::string_view account) override {
    // A set error wins over the items, so a store with fail set answers alike for each key.
    if (fail) return base::Fail(fail);
    auto it = items.find({std::string(service), std::string(account)});
    if (it == items.end()) return base::Fail(ErrNotFound);
    return it->second;
  }
};

// A temporary HOME, restored afterwards, with a clean variable for tests.
class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array, since mkdtemp changes the characters in place and a string literal must not be
    // written to.
    char tmpl[] = "/tmp/secret-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    // Left without a value when HOME was not set, which lets TearDown unset it again instead of
    // leaving it empty.
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("VANTREL_TEST_KEY");
  }
  void TearDown() override {
    if (oldHome_) {
      ::setenv("HOME", oldHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    ::unsetenv("VANTREL_TEST_KEY");
    // Drops the test's store; otherwise later tests would go on asking it. The next CurrentStore
    // makes the default.
    SetStore(nullptr);
    fs::remove_all(home_);
  }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(home_ + "/" + rel).parent_path());
    // Binary mode keeps CR and LF as given, and the temporary stream closes at the end of the
    // statement, so the file is complete on return.
    std::ofstream(home_ + "/" + rel, std::ios::binary) << text;
  }
  std::string home_;
  std::optional<std::string> oldHome_;
};

TEST_F(SecretTest, Resolve) {
  write("k1", "sk-1\r\n\r\n");
  write("k2", "  sk-2 \n");
  write("empty", "");
  // One byte over the limit must fail while exactly 65536 bytes, in "max", must pass.
  write("big", std::string(kMaxSecretFile + 1, 'x'));
  write("max", std::string(kMaxSecretFile, 'y'));
  fs::create_directories(home_ + "/dir");
  // Nothing ever writes to this FIFO, so an open that blocked would hang the test rather than fail
  // it.
  ASSERT_EQ(::mkfifo((home_ + "/fifo").c_str(), 0600), 0);
  auto store = std::make_shared<MapStore>();
  store->items[{"vantrel", "anthropic"}] = "sk-ring";
  SetStore(store);

  struct Case {
    SecretRef ref;
    const char* env;  // value of VANTREL_TEST_KEY, or null for unset
    std::string want;
    std::string err;
  };
  const std::string h = home_;
  // The rows pin how sources differ: a variable keeps its newline and spaces, a file loses
  // trailing CR and LF but keeps spaces, and an empty file gives an empty secret where an empty
  // variable gives an error.
  const Case cases[] = {
      {{"VANTREL_TEST_KEY", "", ""}, " sk-env\n", " sk-env\n", ""},
      {{"VANTREL_TEST_KEY", "~/k1", ""}, "sk-env", "sk-env", ""},  // Env decides first
      {{"VANTREL_TEST_KEY", "", ""}, "", "", "secret: environment variable VANTREL_TEST_KEY is not set"},
      {{"VANTREL_TEST_KEY", "", ""}, nullptr, "", "secret: environment variable VANTREL_TEST_KEY is not set"},
      {{"", "~/k1", ""}, nullptr, "sk-1", ""},
      {{"", h + "/k2", ""}, nullptr, "  sk-2 ", ""},
      {{"", "~/./x/../k1", ""}, nullptr, "sk-1", ""},
      {{"", "~/empty", ""}, nullptr, "", ""},
      {{"", "~/max", ""}, nullptr, std::string(kMaxSecretFile, 'y'), ""},
      {{"", "~/missing", ""}, nullptr, "", "secret: open " + h + "/missing: no such file or directory"},
      {{"", "~/big", ""}, nullptr, "", "secret: " + h + "/big is over 65536 bytes"},
      {{"", "~/dir", ""}, nullptr, "", "secret: " + h + "/dir is not a regular file"},
      {{"", "~/fifo", ""}, nullptr, "", "secret: " + h + "/fifo is not a regular file"},
      {{"", "", "vantrel/anthropic"}, nullptr, "sk-ring", ""},
      {{"", "", "vantrel/other"}, nullptr, "",
       "secret: secret_keyring: nothing is stored for service \"vantrel\", account \"other\""},
      {{"", "", "vantrel"}, nullptr, "", "secret: secret_keyring: vantrel is not <service>/<account>"},
      {{"", "", ""}, nullptr, "", "secret: empty reference"},
  };
  for (const auto& c : cases) {
    // Set or cleared for each row, so that no value carries over from the row before.
    if (c.env) {
      ::setenv("VANTREL_TEST_KEY", c.env, 1);
    } else {
      ::unsetenv("VANTREL_TEST_KEY");
    }
    auto got = c.ref.Resolve();
    SCOPED_TRACE(c.ref.Env + "|" + c.ref.File + "|" + c.ref.Keyring);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->Reveal(), c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST_F(SecretTest, Lookup) {
  struct Case {
    std::shared_ptr<MapStore> store;
    std::string ref;
    std::string want;
    std::string err;
  };
  auto ok = std::make_shared<MapStore>();
  // The account contains a slash: "svc/acct/x" splits at the first one and is found, while
  // "svc/acct" asks for account "acct" and is not.
  ok->items[{"svc", "acct/x"}] = " value ";
  auto none = std::make_shared<MapStore>();
  none->fail = NoKeyring("the Secret Service is not running");
  auto broken = std::make_shared<MapStore>();
  broken->fail = base::New("the Secret Service: org.example.Error.Failed");
  auto wrappedNotFound = std::make_shared<MapStore>();
  // base::Is looks through the wrapping, so the expected message is the plain not-found one
  // without "search:".
  wrappedNotFound->fail = base::Errorf("search: %w", ErrNotFound);
  const Case cases[] = {
      {ok, "svc/acct/x", " value ", ""},
      {ok, "svc/acct", "", "secret_keyring: nothing is stored for service \"svc\", account \"acct\""},
      {wrappedNotFound, "svc/acct", "", "secret_keyring: nothing is stored for service \"svc\", account \"acct\""},
      {none, "svc/acct", "",
       "secret_keyring: no keyring: the Secret Service is not running; use secret_file or secret_env instead"},
      {broken, "svc/acct", "",
       "secret_keyring: service \"svc\", account \"acct\": the Secret Service: org.example.Error.Failed"},
      {ok, " svc/acct", "", "secret_keyring:  svc/acct is not <service>/<account>"},
  };
  for (const auto& c : cases) {
    SetStore(c.store);
    auto got = Lookup(c.ref);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.ref;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
  // Beyond the text, callers must still be able to recognise ErrNoKeyring through Lookup's own
  // wrapping.
  SetStore(none);
  auto got = Lookup("svc/acct");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNoKeyring));
}

TEST(Secret, ParseRefAndCheckSources) {
  auto r = ParseRef("svc/acct/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "svc");
  EXPECT_EQ(r->second, "acct/x");
  // In turn: no service, no account, no slash, a space in front, a tab behind, nothing at all, and
  // a slash alone.
  for (const char* bad : {"/acct", "svc/", "svc", " svc/acct", "svc/acct\t", "", "/"}) {
    auto p = ParseRef(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().Text(), std::string(bad) + " is not <service>/<account>");
  }

  struct Case {
    // This order follows CheckSources; SecretRef starts with Env instead.
    const char *file, *env, *keyring;
    bool set;
    const char* err;
  };
  // With two sources and "bad" as the keyring entry the count error is expected, which fixes the
  // order of the two checks. set is true in the failing rows too, as something was named.
  const Case cases[] = {
      {"", "", "", false, ""},
      {"~/k", "", "", true, ""},
      {"", "KEY", "", true, ""},
      {"", "", "a/b", true, ""},
      {"~/k", "KEY", "", true, "set only one of secret_file, secret_env or secret_keyring"},
      {"~/k", "KEY", "bad", true, "set only one of secret_file, secret_env or secret_keyring"},
      {"", "", "bad", true, "secret_keyring: bad is not <service>/<account>"},
  };
  for (const auto& c : cases) {
    auto [set, err] = CheckSources(c.file, c.env, c.keyring);
    EXPECT_EQ(set, c.set) << c.file << c.env << c.keyring;
    EXPECT_EQ(err.Text(), c.err);
  }
}

TEST(Secret, ExpandHome) {
  std::optional<std::string> old;
  if (const char* h = std::getenv("HOME")) old = h;
  ::setenv("HOME", "/home/ann/", 1);
  // The doubled slash and "a/.." disappear in cleaning, as does the slash at the end of HOME.
  EXPECT_EQ(ExpandHome("~/keys//a/../k"), "/home/ann/keys/k");
  // Just the prefix "~/" is expanded; a bare "~" or another user's "~bob" stays as it is.
  EXPECT_EQ(ExpandHome("~"), "~");
  EXPECT_EQ(ExpandHome("~bob/k"), "~bob/k");
  EXPECT_EQ(ExpandHome("/etc/k"), "/etc/k");
  ::setenv("HOME", "", 1);
  // An empty HOME leaves the path alone rather than turning it into "/k".
  EXPECT_EQ(ExpandHome("~/k"), "~/k");
  if (old) ::setenv("HOME", old->c_str(), 1);
}

TEST(Secret, PrintsRedactedEverywhere) {
  const std::string key = "sk-live-0123456789";
  Secret s(key);
  EXPECT_EQ(s.Reveal(), key);
  Secret copy = s;
  EXPECT_EQ(copy.Reveal(), key);
  EXPECT_EQ(Secret().Reveal(), "");

  // Collects the printed forms; the loop at the end searches them for the start of the key.
  std::vector<std::string> outs;
  // The first three verbs are compared exactly by index below, so their order matters.
  for (const char* verb : {"%s", "%v", "%q", "%10s", "%-12v", "%.3s", "%x", "%+v"}) {
    outs.push_back(base::Sprintf(verb, s));
  }
  EXPECT_EQ(outs[0], "[redacted]");
  EXPECT_EQ(outs[1], "[redacted]");
  EXPECT_EQ(outs[2], "\"[redacted]\"");
  outs.push_back(base::Errorf("key %v", s).Text());

  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "[redacted]");
  outs.push_back(os.str());

  kernel::StringWriter w;
  auto lr = kernel::NewLogger(w, kernel::LevelInfo, 8);
  lr.logger->Info("key", {{"key", s}});
  EXPECT_NE(w.text.find("key=[redacted]"), std::string::npos) << w.text;
  outs.push_back(w.text);
  // The logger keeps lines in its ring besides writing them, so both places are searched.
  for (const auto& line : lr.ring->Lines()) outs.push_back(line);

  // Uses the adl_serializer from secret_json.h; the conversion happens here, so j already holds
  // the mark.
  nlohmann::json j = {{"key", s}};
  EXPECT_EQ(j.dump(), R"({"key":"[redacted]"})");
  outs.push_back(j.dump());

  yaml::Emitter e;
  e.BeginMapping().Key("key").Value(s.MarshalYAML()).EndMapping();
  auto y = e.Finish();
  ASSERT_TRUE(y) << y.error().Text();
  // Written bare, [redacted] would be a YAML list with one item; parsing it back shows that it
  // arrives as a string.
  auto back = yaml::Parse(*y);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Find("key").value(), "[redacted]");
  outs.push_back(*y);

  for (const auto& out : outs) EXPECT_EQ(out.find("sk-live"), std::string::npos) << out;
}

}  // namespace
}  // namespace vantrel::secret
