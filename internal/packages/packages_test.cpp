// The refusal set, the index checks against a real fakeindex and a real
// revocation store, revoking and letting go of a trust-tested external
// module (test-module, packaged in the test), indexes added by hand and
// package installs, all over a fake shell.
#include "internal/packages/packages.h"

#include <condition_variable>
#include <set>
#include <thread>

#include "base/format.h"
#include "internal/kernel/log.h"
#include "internal/kernel/string_writer.h"
#include "internal/packages/remote/external.h"
#include "internal/packages/remote/testpkg.h"
#include "internal/signing/revocation/testindex.h"

namespace vantrel::packages {
namespace {

using remote::testing::manifestText;
using remote::testing::slurp;
using remote::testing::spit;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands in for the shell: each call that matters to a test is counted or stored, and the lookups
// answer from the public fields, which a test sets before it drives the modules object.
class fakeShell final : public shell {
 public:
  void note(const std::string& text) override {
    notes.push_back(text);
  }
  void staleSources(bool every) override { (every ? staleAll : staleOne)++; }
  void showInstalled(const installedRow& row) override { shown.push_back(row); }
  std::shared_ptr<const std::vector<modhost::Instance>> instances() override {
    asked++;
    return list;
  }
  std::optional<modhost::Instance> instance(std::string_view name) override {
    for (const auto& i : *list)
      if (i.Name.str() == name) return i;
    return std::nullopt;
  }
  bool request(sourceRequest c) override {
    // Models a bounded request queue. With room at 0 the request is turned down and not recorded,
    // and accepted requests don't give their place back, so a test frees the queue by setting room
    // again.
    if (room == 0) return false;
    room--;
    requests.push_back(std::move(c));
    return true;
  }
  bool turnedOff(std::string_view name) override { return off.contains(std::string(name)); }
  bool running(const model::ModuleID& name) override { return runs.contains(name.str()); }
  std::string noticeUpdate(const revocation::Latest&) override {
    notices++;
    return {};
  }
  std::string lastNote() const { return notes.empty() ? "" : notes.back(); }

  std::vector<std::string> notes;
  int staleAll = 0, staleOne = 0, asked = 0, notices = 0;
  std::vector<installedRow> shown;
  // Starts as an empty list and not as a null pointer, because instance() dereferences it without
  // a check.
  std::shared_ptr<const std::vector<modhost::Instance>> list = std::make_shared<std::vector<modhost::Instance>>();
  size_t room = 64;
  std::vector<sourceRequest> requests;
  std::set<std::string> off, runs;
};

// The date is put in before signing, so the signature covers the final text; changing the text
// after sign would break it. With no entries the list revokes nothing, which is how tests lift an
// earlier revocation.
std::string signedIndex(int64_t seq, std::string_view entries = "", std::string_view published = "2026-12-01") {
  std::string body = revocation::testing::body(seq, entries);
  body = revocation::testing::replace(body, "2026-12-01", published);
  return revocation::testing::sign(signing::testing::Keys::Get().revocation, body);
}

// The indentation is part of the value, since the text is placed into the YAML body as a list
// item. Reason and text come back in the notes as "revoked (security): its package sends…".
const std::string kRevokesWidget =
    "  - module: acme/widget\n    reason: security\n    text: its package sends data it does not declare\n";

// Wires a real verifier and revocation store to a modules object that sees a fake shell, a
// settable clock and the test's own modules folder. Members that m refers to are declared before
// it, so they also outlive it if TearDown doesn't run.
class Checks : public remote::testing::Packages {
 protected:
  void SetUp() override {
    Packages::SetUp();
    // Saved before a test can change it. An unset HOME stays nullopt, so TearDown can tell it from
    // an empty one and unset it again.
    if (const char* h = std::getenv("HOME")) home = h;
    auto [l, ring] = kernel::NewLogger(out, kernel::LevelInfo, 16);
    log = std::shared_ptr<kernel::Logger>(std::move(l));
    h = std::make_shared<held>();
    h->verifier = verifier;
    h->revs = openRevocations(verifier, log, (dir / "state" / "revocations").string());
    // The clock reads the fixture's field at each call, so a test moves time by assigning now,
    // even after m is built.
    m = std::make_unique<packages::modules>(sh, h, log, [this] { return now; });
    m->modulesDir = [this]() -> base::Result<std::string> { return modules; };
  }
  void TearDown() override {
    // Goes first, while the shell, the clock and the test's folder that it uses still exist.
    m.reset();
    // The tests that read "~/" point HOME at the test's folder.
    if (home)
      ::setenv("HOME", home->c_str(), 1);
    else
      ::unsetenv("HOME");
    Packages::TearDown();
  }
  // The store takes the index as a check would.
  fetchResult fetched(const std::string& text, bool keep = true) {
    // Hands the store fixed text in place of a download, so the text passes through the store's
    // own Fetch. Sequence numbers therefore matter: within a test each new list needs a higher one
    // than the list held.
    struct fixed final : revocation::Fetcher {
      std::string t;
      base::Result<std::string> Fetch(const base::Context&) const override { return t; }
    } f;
    f.t = text;
    auto got = h->revs->Fetch(base::Background(), f, keep);
    return fetchResult{got.Index, got.Held, got.Err};
  }
  // test-module as acme/widget 1.0.0, trust-tested as the instance "gauge".
  void trustTested() {
    install(sign(TEST_MODULE, manifestText("1.0.0")));
    auto ext = std::make_shared<remote::Module>();
    ext->UseStore(modules);
    // The trust shares the store that fetched() feeds, so a list taken later applies to this
    // module too.
    ext->UseTrust(remote::Trust{verifier, h->revocations()});
    auto node = yaml::Parse("module: acme/widget\n");
    ASSERT_TRUE(node);
    ASSERT_FALSE(ext->Configure(base::Background(), module::Config{model::ModuleID("gauge"), 1, *node}));
    ASSERT_FALSE(ext->Check(base::Background()));
    // The instance name differs from the module id on purpose: a list revokes acme/widget, while
    // notes, refusals and requests must speak of "gauge".
    sh.list = std::make_shared<std::vector<modhost::Instance>>(
        std::vector<modhost::Instance>{{model::ModuleID("gauge"), "external", ext, {}}});
  }
  template <typename F>
  bool await(F done) {
    // Gives up after 2000 tries of 10ms, about 20 seconds, and returns false, so a result that
    // never comes fails the test and doesn't hang it. The condition runs on the test's thread, so
    // it may poll m.
    for (int i = 0; i < 2000; i++) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::optional<std::string> home;
  kernel::StringWriter out;
  std::shared_ptr<kernel::Logger> log;
  std::shared_ptr<held> h;
  fakeShell sh;
  // One day after the default publishing date in signedIndex, so lists are fresh unless a test
  // says otherwise.
  std::chrono::system_clock::time_point now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 2);
  std::unique_ptr<packages::modules> m;
};

// Four threads add 200 distinct names each. Every set publishes a changed copy of the whole map,
// so a writer that overwrote another's copy would leave fewer than 800.
TEST(RefusalSet, WritersOnManyThreadsAllStay) {
  refusalSet s;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&s, t] {
      for (int i = 0; i < 200; i++) s.set(base::Sprintf("m%d-%d", t, i), "locked out", "");
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(s.Load()->size(), 800u);
  auto before = s.Load();
  // An empty reason erases the name. The map loaded before must still hold it, as readers go on
  // using it without a lock.
  s.set("m0-0", "", "");
  EXPECT_FALSE(s.Has("m0-0"));
  EXPECT_TRUE(before->contains("m0-0")) << "a published map never changes";
  EXPECT_EQ(s.Get("m1-1")->Reason, "locked out");
}

TEST(Notes, LeftOutDeclarationsAndChecks) {
  EXPECT_EQ(leftOutNote("w", {"a", "b", "c", "d", "e"}),
            "w offers actions its manifest doesn't declare, left out: a, b, c and 2 more");
  EXPECT_EQ(leftOutNote("w", {"a", "b", "c"}), "w offers actions its manifest doesn't declare, left out: a, b, c");
  EXPECT_EQ(checkModuleID("acme/gauge").Text(), "");
  EXPECT_EQ(checkModuleID("Acme/radar").Text(), "\"Acme/radar\" isn't a module id, such as acme/gauge");
  // These checks return an error, so false means the name is accepted; a plain .zip is turned
  // down.
  EXPECT_FALSE(checkPackageName("x.vtmod.zip"));
  EXPECT_TRUE(checkPackageName("x.zip"));

  manifest::Manifest man;
  man.Version = "1.4.0";
  for (std::string id : {"a", "b", "c", "d", "e"}) man.Actions.push_back({id, id, "changes " + id, {}});
  for (std::string k : {"k1", "k2", "k3", "k4", "k5", "k6"}) man.Kinds.push_back({k, "", "", ""});
  man.Network = {std::string(200, 'n')};
  // Long lists are cut: three of five actions leave "and 2 more actions", four of six kinds leave
  // 2. The network row keeps 111 of the 200 letters, which with "network " and the ellipsis makes
  // 8 + 111 + 1 = 120 characters.
  EXPECT_EQ(declarationRows("the marketplace", man),
            (std::vector<std::string>{"signed by the marketplace", "version 1.4.0", "action a: changes a",
                                      "action b: changes b", "action c: changes c", "and 2 more actions",
                                      "kinds k1, k2, k3, k4 and 2 more",
                                      "network " + std::string(111, 'n') + "…", "doesn't read the keyring"}));
  man.Actions.resize(0);
  man.Kinds.clear();
  man.Network.clear();
  man.Secrets = true;
  // With the lists emptied each row falls back to a fixed text, and an empty signer says that the
  // signer is checked later.
  EXPECT_EQ(declarationRows("", man), (std::vector<std::string>{"signer checked when it starts", "version 1.4.0",
                                                                 "no actions", "kinds none", "network none",
                                                                 "reads the keyring"}));
}

// The first pause ignores the hour passed in and lies from 60 up to 600 seconds. Later ones are
// the interval plus less than 900 seconds, so 3600 up to 4500 here. The draws are random, hence
// the many rounds; the upper ends are exclusive.
TEST(Schedule, RandomPausesStayInTheirSpans) {
  for (int i = 0; i < 1000; i++) {
    base::Duration first = randomPause(true, base::Hour);
    EXPECT_GE(first, 60 * base::Second);
    EXPECT_LT(first, 600 * base::Second);
    base::Duration next = randomPause(false, base::Hour);
    EXPECT_GE(next, base::Hour);
    EXPECT_LT(next, base::Hour + 900 * base::Second);
  }
}

TEST_F(Checks, RefusalReportsReachTheNote) {
  h->refusedHook(model::ModuleID("w"), modhost::Refused{"another signer's package", ""});
  h->refusedHook(model::ModuleID("lifted"), modhost::Refused{"gone", "not installed"});
  // Lifts the refusal while its report is still queued. The poll must then drop the note, though
  // the report still marks the sources stale, which is why staleAll is 2 with one note.
  h->refused.set("lifted", "", "");
  EXPECT_TRUE(m->pollRefusals());
  EXPECT_EQ(sh.notes, std::vector<std::string>{"w is locked: another signer's package"});
  EXPECT_EQ(sh.staleAll, 2);
  // A full queue drops reports, never a refusal.
  for (int i = 0; i < 70; i++) h->refusedHook(model::ModuleID(base::Sprintf("m%d", i)), {"no", "x"});
  EXPECT_EQ(h->refusals.Len(), held::kReports);
  // 70 new names plus "w", which is still refused from above; "lifted" was erased.
  EXPECT_EQ(h->refused.Load()->size(), 71u);
  h->undeclaredHook(model::ModuleID("w"), {"a", "b", "c", "d"});
  EXPECT_TRUE(m->pollLeftOut());
  EXPECT_EQ(sh.lastNote(), "w offers actions its manifest doesn't declare, left out: a, b, c and 1 more");
  EXPECT_FALSE(m->pollLeftOut());
}

TEST_F(Checks, TheTaskFollowsTheSettings) {
  remote::testing::FakeIndex idx(dir.string());
  idx.put("v1/index", signedIndex(3));
  int built = 0;
  // Counts how often a fetcher is built, which shows below that unchanged settings don't build
  // another.
  m->checks.fetcher = [&](const std::string& url) -> std::unique_ptr<revocation::Fetcher> {
    built++;
    EXPECT_EQ(url, idx.url());
    return idx.fetcher(url);
  };
  std::mutex mu;
  std::vector<bool> pauses;
  // The first pause is zero, so the check runs at once, and the next is a day, so no second check
  // disturbs the counts. The lock is needed because the task can add to pauses while the test
  // reads it.
  m->checks.pause = [&](bool first, base::Duration) {
    std::lock_guard g(mu);
    pauses.push_back(first);
    return first ? base::Duration() : 24 * base::Hour;
  };
  kernel::Config cfg;
  cfg.Revocations.URL = idx.url();
  cfg.Revocations.Check = false;
  cfg.Updates.Check = false;
  m->useChecks(cfg);
  EXPECT_FALSE(m->checks.stop) << "both off: no task";
  EXPECT_FALSE(m->pollChecks());

  cfg.Updates.Check = true;  // a reload turns one on
  m->useChecks(cfg);
  ASSERT_TRUE(m->checks.stop);
  // Kept for comparison: the same results mean that useChecks left the task alone, different ones
  // that it started another.
  auto results = m->checks.results;
  // Either sign ends the wait, since a check made just for update notices needn't make pollChecks
  // return true.
  ASSERT_TRUE(await([&] { return m->pollChecks() || sh.notices > 0; }));
  EXPECT_EQ(sh.notices, 1) << "the update notices are fed";
  EXPECT_EQ(h->revs->Held()->Sequence, 0) << "nothing is held with revocations off";
  EXPECT_EQ(sh.asked, 0) << "no recheck";
  m->useChecks(cfg);
  EXPECT_EQ(m->checks.results, results) << "unchanged sections keep the task";
  EXPECT_EQ(built, 1);
  // The second entry appears once the task has finished its first check and asks for the long
  // pause.
  EXPECT_TRUE(await([&] {
    std::lock_guard g(mu);
    return pauses == std::vector<bool>{true, false};
  }));
  cfg.Revocations.Interval = base::Hour;
  m->useChecks(cfg);
  EXPECT_NE(m->checks.results, results) << "a changed interval starts a new task";
  cfg.Updates.Check = false;
  m->useChecks(cfg);
  EXPECT_FALSE(m->checks.stop);
  EXPECT_FALSE(m->checks.results);
}

TEST_F(Checks, HeldAgainAndOlder) {
  std::string eight = signedIndex(8);
  fetchResult first = fetched(eight);
  ASSERT_FALSE(first.err) << first.err.Text();
  // Set directly because no task is started here; tookCheck then feeds the update notices as it
  // would with updates turned on.
  m->checks.running.updates.Check = true;
  EXPECT_TRUE(m->tookCheck(first));
  EXPECT_EQ(sh.asked, 1);
  EXPECT_EQ(sh.staleOne, 1);
  fetchResult again = fetched(eight);
  EXPECT_FALSE(again.err);
  EXPECT_FALSE(again.added);
  EXPECT_FALSE(m->tookCheck(again));
  EXPECT_EQ(sh.asked, 1) << "the held bytes again: no recheck";
  EXPECT_EQ(sh.notices, 2) << "but the notices still run";
  // List 7 is properly signed but older than the held 8, so the store refuses it and tookCheck
  // only logs the failure.
  EXPECT_FALSE(m->tookCheck(fetched(signedIndex(7))));
  EXPECT_NE(out.get().find("revocation check failed: it is older than the list held (8)"), std::string::npos)
      << out.get();
  EXPECT_EQ(sh.notices, 2) << "a failed check announces nothing";
}

TEST_F(Checks, RevokeAndLiftARunningModule) {
  trustTested();
  // Marks the instance as running; without this the revocation would be recorded but no stop
  // requested.
  sh.runs = {"gauge"};
  EXPECT_TRUE(m->tookCheck(fetched(signedIndex(7, kRevokesWidget))));
  EXPECT_EQ(sh.lastNote(), "gauge is revoked (security): its package sends data it does not declare");
  EXPECT_NE(out.get().find("stopped gauge: revoked (security) by list 7"), std::string::npos) << out.get();
  ASSERT_EQ(sh.requests.size(), 1u);
  EXPECT_EQ(sh.requests[0].name, "gauge");
  // A request with on and restart both false is a stop.
  EXPECT_FALSE(sh.requests[0].on);
  EXPECT_FALSE(sh.requests[0].restart);
  EXPECT_EQ(h->refused.Get("gauge")->State, "revoked (security)");

  // List 8 has no entries, so the refusal from list 7 falls away and the module that was stopped
  // is asked to start again.
  EXPECT_TRUE(m->tookCheck(fetched(signedIndex(8))));
  EXPECT_EQ(sh.lastNote(), "gauge is no longer revoked");
  ASSERT_EQ(sh.requests.size(), 2u);
  EXPECT_TRUE(sh.requests[1].restart);
  EXPECT_FALSE(h->refused.Has("gauge"));

  // Turned off meanwhile: let go, but it stays off.
  m->tookCheck(fetched(signedIndex(9, kRevokesWidget)));
  sh.off = {"gauge"};
  m->tookCheck(fetched(signedIndex(10)));
  // The three are the stop by list 7, the restart after list 8 and the stop by list 9; list 10
  // adds none.
  EXPECT_EQ(sh.requests.size(), 3u) << "no restart of a source turned off";
  EXPECT_FALSE(h->refused.Has("gauge"));
}

TEST_F(Checks, AStopThatFindsTheQueueFullIsOfferedAgain) {
  trustTested();
  sh.runs = {"gauge"};
  // A full queue holds back the stop request alone: the note is given at once, and the request
  // waits in pending() until a later poll can place it.
  sh.room = 0;
  m->tookCheck(fetched(signedIndex(7, kRevokesWidget)));
  EXPECT_EQ(sh.lastNote(), "gauge is revoked (security): its package sends data it does not declare");
  EXPECT_EQ(m->pending(), 1u);
  // The queue is still full, so this offer fails too and the stop must stay pending.
  m->pollChecks();
  EXPECT_TRUE(sh.requests.empty());
  sh.room = 64;
  m->pollChecks();
  ASSERT_EQ(sh.requests.size(), 1u);
  EXPECT_FALSE(sh.requests[0].on);
  EXPECT_EQ(m->pending(), 0u);
}

// Nothing is listed in sh.runs, so the refusal is set to keep the module from starting, but there
// is no request and no "stopped" line in the log.
TEST_F(Checks, NotRunningIsMarkedButNotStopped) {
  trustTested();
  m->tookCheck(fetched(signedIndex(7, kRevokesWidget)));
  EXPECT_TRUE(h->refused.Has("gauge"));
  EXPECT_TRUE(sh.requests.empty());
  EXPECT_EQ(out.get().find("stopped gauge"), std::string::npos);
}

TEST_F(Checks, RevocationListsAddedByHand) {
  trustTested();
  std::string big = (dir / "big").string();
  // 3 MiB of text that is no list, to show that a large file gets the same plain refusal.
  spit(big, std::string(3 << 20, 'x'));
  std::string seven = (dir / "seven").string();
  spit(seven, signedIndex(7, kRevokesWidget));
  struct tc {
    std::string path, want;
  } cases[] = {
      {(dir / "none").string(), "revocation list refused: can't read it"},
      {big, "revocation list refused: it isn't a revocation list"},
      {seven, "revocation list 7 added; gauge is revoked (security): its package sends data it does not declare"},
      {(dir / "state" / "revocations" / "index").string(), "revocation list 7 is held already"},
  };
  // The cases share one store and their order counts: the third adds list 7, and the fourth reads
  // the store's own copy of it and so finds it held already.
  for (const tc& c : cases) {
    m->addRevocations(c.path);
    EXPECT_EQ(sh.lastNote(), c.want) << c.path;
  }
  ::setenv("HOME", dir.c_str(), 1);
  spit(dir / "eight", signedIndex(8));
  // The "~/" is resolved through HOME, which now points at the test's folder.
  m->addRevocations("~/eight");
  EXPECT_EQ(sh.lastNote(), "revocation list 8 added; gauge is no longer revoked");
}

TEST_F(Checks, TheHeldListsAge) {
  fetched(signedIndex(2, "", "2026-11-01"));
  now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 2);
  // From 1 November to 2 December is 31 days. The second clock below stands at 30 days and 5
  // hours, which isn't reported yet.
  EXPECT_EQ(m->staleList(), "revocation list is 31 days old");
  now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 1) + 5h;
  EXPECT_EQ(m->staleList(), "");
}

TEST_F(Checks, InstallsOfPackageFiles) {
  ::setenv("HOME", dir.c_str(), 1);
  std::string prog = program("#!/bin/sh\nexit 0\n");
  fs::create_directories(dir / "pkgs");
  fs::copy_file(sign(prog, manifestText("1.0.0"), "windows", "amd64"), dir / "pkgs" / "x.vtmod.zip");
  // Waits for one install to finish and returns its note. The count taken before the wait shows
  // that a new note came, so the "installing…" note can't pass for the result.
  auto result = [&] {
    size_t before = sh.notes.size();
    EXPECT_TRUE(await([&] { return m->pollInstalls(); }));
    EXPECT_GT(sh.notes.size(), before);
    return sh.lastNote();
  };
  m->installPackage("~/pkgs/x.vtmod.zip");
  EXPECT_EQ(sh.lastNote(), "installing the package…");
  EXPECT_EQ(result(), "installed acme/widget 1.0.0, Widget; a config names it with module: acme/widget");
  EXPECT_TRUE(fs::exists(fs::path(modules) / "acme/widget/1.0.0/x.vtmod.zip"));
  ASSERT_EQ(sh.shown.size(), 1u);
  EXPECT_EQ(sh.shown[0].Name, "acme/widget 1.0.0");
  EXPECT_EQ(sh.shown[0].About, "Widget; a config names it with module: acme/widget");
  EXPECT_EQ(sh.shown[0].Details.front(), "signed by developer cert dev-7");

  // Installing the same file again succeeds without a second install: the note says so, and the
  // panel is shown once more.
  m->installPackage("~/pkgs/x.vtmod.zip");
  EXPECT_EQ(result(), "acme/widget 1.0.0 is installed already");
  EXPECT_EQ(sh.shown.size(), 2u) << "shown again";

  // The revocation names the module without a version, so it also stops 1.1.0, which was never
  // installed.
  fetched(signedIndex(7, kRevokesWidget));
  m->installPackage(sign(prog, manifestText("1.1.0")));
  EXPECT_EQ(result(), "acme/widget 1.1.0 is revoked (security): its package sends data it does not declare");
  m->installPackage((dir / "nowhere.vtmod.tar.gz").string());
  // Only the start is compared, because the rest is the text of the underlying error.
  EXPECT_EQ(result().rfind("the package isn't installed: ", 0), 0u) << sh.lastNote();
  EXPECT_EQ(sh.shown.size(), 2u) << "no panel for a failed install";
}

}  // namespace
}  // namespace vantrel::packages
