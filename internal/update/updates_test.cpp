// The update notices, the updates panel and the release flow over a fake
// shell, real notice files, real installed marketplace packages and the
// real packages side.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/kernel/log.h"
#include "internal/kernel/string_writer.h"
#include "internal/packages/remote/external.h"
#include "internal/packages/remote/testpkg.h"
#include "internal/update/selfupdate/testtree.h"
#include "internal/update/updates.h"

namespace vantrel::updates {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One object stands in for both shells, so the updater and the packages side meet in it: they
// share its panel, config and clock, and both write their last message to lastNote. What the
// packages side asks of the update side goes through latest() and offered() to u, so u must point
// to a live updater by then. The tests act on u or m, then read back the panel, the note and the
// recorded requests. Work that runs on another thread shows its result once the test calls the
// matching poll method.
struct fakeShell final : shell, packages::shell {
  updater* u = nullptr;
  panel p;
  std::string lastNote;
  int sourcesClosed = 0, stales = 0;
  std::string keys;
  kernel::Config cfg;
  packages::modules* mods = nullptr;
  const signing::Verifier* v = nullptr;
  // Empty until pointerOff is called, so a test can tell no call from a call with some position.
  std::optional<input::Point> off;
  bool held_ = false;
  // Moved by hand, so the tests can step over the delay before Y counts to the exact millisecond
  // without sleeping.
  std::chrono::steady_clock::time_point clock{};

  void note(const std::string& t) override { lastNote = t; }
  panel& current() override { return p; }
  void closeSources() override { sourcesClosed++; }
  void staleAll() override { stales++; }
  std::string installKeys() override { return keys; }
  const kernel::Config& config() override { return cfg; }
  packages::modules* modules() override { return mods; }
  std::shared_ptr<const revocation::Index> held() override { return nullptr; }
  // SetUp points this at the fixture's verifier; the release install test swaps in the key set its
  // release file is signed with.
  const signing::Verifier* verifier() override { return v; }
  void pointerOff(input::Point at) override { off = at; }
  bool buttonHeld() override { return held_; }
  std::chrono::steady_clock::time_point steady() override { return clock; }
  // packages::shell
  void staleSources(bool) override {}
  void showInstalled(const packages::installedRow& row) override { shown.push_back(row); }
  std::shared_ptr<const std::vector<modhost::Instance>> instances() override { return list; }
  // Finds nothing even for a name that is in list; the tests' instances are visible through
  // instances() alone.
  std::optional<modhost::Instance> instance(std::string_view) override { return std::nullopt; }
  // Keeps the request and reports it as accepted, but starts nothing. A test reads requests to see
  // which entries would have been restarted.
  bool request(packages::sourceRequest c) override {
    requests.push_back(std::move(c));
    return true;
  }
  bool turnedOff(std::string_view) override { return false; }
  bool running(const model::ModuleID&) override { return false; }
  // Lets a test set the offers once, in u->n.latest, and have the packages side see the same ones.
  revocation::Latest latest() override { return u->latest(); }
  void offered(packages::moduleOffer o) override { u->offered(std::move(o)); }

  // The pointed-to vector is const, so a test changes the instances by putting a whole new list
  // here.
  std::shared_ptr<const std::vector<modhost::Instance>> list = std::make_shared<std::vector<modhost::Instance>>();
  std::vector<packages::sourceRequest> requests;
  std::vector<packages::installedRow> shown;
};

// Takes a real calendar day. One past the end of its month rolls over instead of failing:
// 2026-02-30 would give 2026-03-02.
revocation::Date date(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d));
}

// An index entry with a made-up size and hash that match no file, for tests that stop before an
// archive is checked. The install test builds its package from a real archive instead.
revocation::App release(std::string version, revocation::Date built, std::string kind = "tarball") {
  revocation::App a;
  a.Platform = "linux/amd64";
  a.Version = std::move(version);
  a.Built = built;
  // Reads a.Version, since version has been moved from by now.
  a.Packages = {{kind, "vantrel-" + a.Version + "-linux-amd64.tar.gz", 1000, std::string(64, 'a')}};
  return a;
}

// A marketplace entry with one package. A platform other than the default linux/amd64 gives a
// module that this fixture's updater, loaded for linux/amd64, can't be offered.
revocation::Module indexed(std::string id, std::string version, std::string platform = "linux/amd64") {
  revocation::Module m;
  m.ID = std::move(id);
  m.Version = std::move(version);
  m.Contract = 1;
  m.Packages = {{std::move(platform), "x.vtmod.tar.gz", 100, std::string(64, 'b')}};
  return m;
}

// The manifest alone, for the panel's list of installed modules; nothing is put on disk.
manifest::Manifest installedAs(std::string id, std::string version) {
  manifest::Manifest m;
  m.ID = std::move(id);
  m.Version = std::move(version);
  m.Contract = 1;
  return m;
}

// A printable key is given as its character, as in key('y'), and a special one by its input
// constant.
input::Event key(input::Key k, input::Mod mods = 0) {
  input::Event e;
  e.Kind = input::Kind::KeyPress;
  e.Key = k;
  e.Mods = mods;
  return e;
}

class Updates : public remote::testing::Packages {
 protected:
  // The base fixture goes first because dir, modules and verifier come from it. make() goes last,
  // since the updater's self points at the root folder created just before.
  void SetUp() override {
    Packages::SetUp();
    auto [l, ring] = kernel::NewLogger(out, kernel::LevelInfo, 16);
    log = std::shared_ptr<kernel::Logger>(std::move(l));
    h = std::make_shared<packages::held>();
    h->verifier = verifier;
    m = std::make_unique<packages::modules>(sh, h, log, [] { return std::chrono::system_clock::now(); });
    // These are called when a folder is needed and give paths under the test's own directory, so
    // no user folder is touched.
    m->modulesDir = [this]() -> base::Result<std::string> { return modules; };
    m->downloadsDir = [this]() -> base::Result<std::string> { return (dir / "cache" / "downloads").string(); };
    sh.mods = m.get();
    sh.v = verifier.get();
    root = (dir / "root").string();
    fs::create_directories(root);
    make();
  }
  // The updater and the packages side go before the base fixture is torn down, while the shell and
  // the files they refer to still exist.
  void TearDown() override {
    u.reset();
    m.reset();
    Packages::TearDown();
  }
  // An updater of release 1.4.0 built 2026-01-10, a tarball copy at root.
  void make(build b = {"1.4.0", date(2026, 1, 10)}, std::string installer = "") {
    // The old updater is gone before its notice file is read again. The file itself stays, so a
    // second make() acts as the next run of the program and remembers which versions were
    // announced.
    u.reset();
    notices n = loadUpdates((dir / "state" / "updates.yaml").string(), "linux/amd64", installer, log);
    // Set by hand, so that the tests don't depend on where the test binary itself lies.
    n.self = {"tarball", root};
    u = std::make_unique<updater>(sh, std::move(n), std::move(b));
    u->paths = [this]() -> base::Result<kernel::Paths> {
      kernel::Paths p;
      p.DownloadsDir = (dir / "cache" / "downloads").string();
      return p;
    };
    // No release can be fetched by default. A test that needs a download replaces this after
    // make(), because each make() puts it back.
    u->releases = [](const std::string&, int64_t) -> std::unique_ptr<revocation::Streamer> { return nullptr; };
    // The shell holds a plain pointer, which would still name the destroyed updater if it weren't
    // set again here.
    sh.u = u.get();
  }
  revocation::Latest offering(std::vector<revocation::App> apps, std::vector<revocation::Module> mods = {}) {
    return {std::move(apps), std::move(mods)};
  }
  // The values in row order without their labels, so one comparison covers the text, the order and
  // the number of rows.
  std::vector<std::string> values() const {
    std::vector<std::string> out;
    for (const ui::InfoRow& r : sh.p.view.Rows) out.push_back(r.Value);
    return out;
  }
  // Marks the panel open and stale so that updateUpdates has something to build, and requires it
  // to say that it did. A failed assertion here leaves this helper, not the calling test.
  void rebuild() {
    sh.p.open = true;
    sh.p.stale = true;
    ASSERT_TRUE(u->updateUpdates());
  }

  kernel::StringWriter out;
  std::shared_ptr<kernel::Logger> log;
  std::shared_ptr<packages::held> h;
  // Declared before m and u, which hold references to it: members are destroyed in reverse order,
  // so the shell outlives both even without TearDown.
  fakeShell sh;
  std::unique_ptr<packages::modules> m;
  std::unique_ptr<updater> u;
  std::string root;
};

TEST_F(Updates, ANewerReleaseIsAnnouncedOnceAcrossChecksAndRuns) {
  auto l = offering({release("1.5.0", date(2026, 2, 1))});
  EXPECT_EQ(u->noticeUpdate(l), "Vantrel 1.5.0 is out; download it with >updates.install");
  EXPECT_EQ(sh.stales, 1);
  EXPECT_EQ(u->noticeUpdate(l), "");
  // A new updater over the same file stands for a restart. 1.5.0 stays silent because the file
  // remembers it, while 1.6.0 below has not been announced yet.
  make();
  EXPECT_EQ(u->noticeUpdate(l), "");
  EXPECT_EQ(u->noticeUpdate(offering({release("1.6.0", date(2026, 3, 1))})), "Vantrel 1.6.0 is out; download it with >updates.install");
}

TEST_F(Updates, TheNoticeAndOverviewFollowTheKeyAndTheInstaller) {
  auto l = offering({release("1.5.0", date(2026, 2, 1))});
  // The key the shell names for the install command goes into both the notice and the panel's key
  // line. With no key, the panel gains a hinted row that names the command instead.
  sh.keys = "u";
  EXPECT_EQ(u->noticeUpdate(l), "Vantrel 1.5.0 is out; press u to download it");
  rebuild();
  EXPECT_EQ(sh.p.view.Keys, "u download \xc2\xb7 Esc");
  EXPECT_EQ(values(), (std::vector<std::string>{"built 2026-01-10", "Vantrel 1.5.0, built 2026-02-01"}));
  sh.keys = "";
  rebuild();
  EXPECT_EQ(sh.p.view.Keys, "Esc");
  EXPECT_EQ(values().back(), "download it with >updates.install");
  EXPECT_TRUE(sh.p.view.Rows.back().Hinted);

  make({"1.4.0", date(2026, 1, 10)}, "Nix");
  // A version not used before in this test: make() kept the notice file, so 1.5.0 would give an
  // empty notice whatever the installer.
  EXPECT_EQ(u->noticeUpdate(offering({release("1.7.0", date(2026, 4, 1))})),
            "Vantrel 1.7.0 is out; update the Vantrel flake in your Nix setup");
  u->installRelease();
  EXPECT_EQ(sh.lastNote, "this copy came from Nix; update the Vantrel flake in your Nix setup and rebuild");
  make({"1.4.0", date(2026, 1, 10)}, "apt");
  // This updater was handed no offer first, and the answer still names apt: a copy from an
  // installer is sent back to it.
  u->installRelease();
  EXPECT_EQ(sh.lastNote, "this copy came from apt; update Vantrel with apt");
}

TEST_F(Updates, ADevelopmentBuildIsNeverOfferedANewerRelease) {
  // Neither a version nor a build day, so there is nothing to compare an offered release with.
  make({"", std::nullopt});
  EXPECT_EQ(u->noticeUpdate(offering({release("1.5.0", date(2026, 2, 1))})), "");
  rebuild();
  ASSERT_EQ(sh.p.view.Rows.size(), 2u);
  EXPECT_EQ(sh.p.view.Rows[0].Value, "a development build");
  EXPECT_TRUE(sh.p.view.Rows[0].Muted);
  EXPECT_EQ(sh.p.view.Rows[1].Value, "none known");
  EXPECT_TRUE(sh.p.view.Rows[1].Muted);
  u->installRelease();
  EXPECT_EQ(sh.lastNote, "Vantrel doesn't update a development build; build the new release yourself");
}

// A higher version is newer whatever its day, an equal version needs a later build day, and a
// lower version is refused whatever its day.
TEST_F(Updates, ALaterDayOrAHigherVersionTheSameDayIsNewerButNeverALowerVersion) {
  struct Case {
    const char* version;
    revocation::Date built;
    bool newer;
  };
  // Puts each case into the updater's state directly and asks newerApp, so no notice is recorded
  // between cases. It reads u through this, and so works on the new updater after make() too.
  auto check = [this](std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      u->n.latest = offering({release(c.version, c.built)});
      u->n.fetched = true;
      EXPECT_EQ(u->newerApp().has_value(), c.newer) << c.version << " " << day(c.built) << " for " << u->b.version;
    }
  };
  // Measured against 1.4.0 built 2026-01-10. 1.5.0 counts though it was built a day earlier, and
  // 1.4.0 counts when built a day later, but 1.3.0 doesn't count even with a build day in 2027.
  check({Case{"1.4.1", date(2026, 1, 10), true}, Case{"1.4.0", date(2026, 1, 10), false},
         Case{"1.4.0", date(2026, 1, 11), true}, Case{"1.3.0", date(2026, 1, 11), false},
         Case{"1.3.0", date(2027, 6, 1), false}, Case{"1.5.0", date(2026, 1, 9), true},
         Case{"1.3.0", date(2026, 1, 9), false}});
  // A lower version built later is never offered, downloaded or installed.
  u->n.latest = offering({release("1.3.0", date(2026, 2, 1))});
  EXPECT_EQ(u->noticeUpdate(u->n.latest), "");
  u->installRelease();
  EXPECT_EQ(sh.lastNote, "no newer Vantrel is known");
  // Without a valid version of its own, the build day decides.
  make({"", date(2026, 1, 10)});
  // 1.5.0 built the same day is not newer here, since its version has nothing to be compared with
  // and the day is equal.
  check({Case{"1.3.0", date(2026, 1, 11), true}, Case{"1.5.0", date(2026, 1, 10), false}});
}

TEST_F(Updates, NewerModulesAreNamedThreeInTheSummaryAndFiveInTheOverview) {
  std::vector<revocation::Module> idx;
  std::vector<manifest::Manifest> market;
  for (int i = 0; i < 7; i++) {
    std::string id = "acme/m" + std::to_string(i);
    idx.push_back(indexed(id, "2.0.0"));
    market.push_back(installedAs(id, "1.0.0"));
  }
  // Four newer modules against a limit of three names leave "and 1 more". The panel below gets all
  // seven, shows five and leaves "and 2 more".
  u->n.latest = offering({}, {idx.begin(), idx.begin() + 4});
  u->n.fetched = true;
  sh.p.market = market;
  EXPECT_EQ(u->updateSummary(),
            "no newer Vantrel is known; newer modules: acme/m0 2.0.0, acme/m1 2.0.0, acme/m2 2.0.0 and 1 more");
  u->n.latest = offering({}, idx);
  rebuild();
  int modules = 0;
  // Adds one for each row labelled Module, so the closing "and 2 more" row is not counted.
  for (const ui::InfoRow& r : sh.p.view.Rows) modules += r.Label == "Module";
  EXPECT_EQ(modules, 5);
  EXPECT_EQ(sh.p.view.Rows.back().Value, "and 2 more newer modules");
  EXPECT_TRUE(sh.p.view.Rows.back().Muted);
  // The newer modules are still known at this point; with the setting off, the summary says so
  // instead of naming them.
  sh.cfg.Updates.Check = false;
  EXPECT_EQ(u->updateSummary(), "update checks are off (updates.check)");
}

TEST_F(Updates, MissingModulesPinnedOfferedAndGotOneAfterAnother) {
  u->n.latest = offering({}, {indexed("acme/one", "1.2.0"), indexed("acme/two", "1.0.0")});
  u->n.fetched = true;
  // A pinned module asks for exactly 1.0.0. Nothing here can be got, so the panel offers Esc alone
  // and leaves Y for others to handle, which is the false below.
  sh.p.missing = {{"acme/pinned", "1.0.0", {model::ModuleID("a")}}};
  rebuild();
  EXPECT_EQ(sh.p.view.Title, "Missing modules");
  EXPECT_EQ(sh.p.view.Keys, "Esc");
  ASSERT_EQ(sh.p.view.Rows.size(), 2u);
  EXPECT_EQ(sh.p.view.Rows[0].Value, "acme/pinned 1.0.0, named by a");
  EXPECT_TRUE(sh.p.view.Rows[1].Wrong);
  EXPECT_FALSE(u->updatesKey(key('y')));

  // No version means any will do. One entry the marketplace doesn't offer doesn't take Y away from
  // the other two.
  sh.p.missing = {{"acme/one", "", {model::ModuleID("b"), model::ModuleID("c")}},
                  {"acme/two", "", {model::ModuleID("d")}},
                  {"acme/gone", "", {model::ModuleID("e")}}};
  rebuild();
  EXPECT_EQ(sh.p.view.Keys, "Y get each \xc2\xb7 Esc not now");
  EXPECT_EQ(values(), (std::vector<std::string>{"acme/one, named by b, c", "the marketplace offers 1.2.0",
                                               "acme/two, named by d", "the marketplace offers 1.0.0",
                                               "acme/gone, named by e",
                                               "the marketplace doesn't offer it; install its package with >modules.install"}));
  // Y before the list was shown for 500 ms is taken and does nothing.
  EXPECT_TRUE(u->updatesKey(key('y')));
  // The delay counts from the moment the list was drawn, not from when it was built, so Y can't
  // answer a list that nobody has seen yet.
  u->drawn();
  sh.clock += 499ms;
  EXPECT_TRUE(u->updatesKey(key('y')));
  EXPECT_TRUE(sh.p.open);
  // 499 ms plus 1 ms makes exactly 500 ms, which is already long enough.
  sh.clock += 1ms;
  EXPECT_TRUE(u->updatesKey(key('y')));
  EXPECT_FALSE(sh.p.open);
  // The first is got now (this shell fetches nothing), the second waits.
  EXPECT_EQ(sh.lastNote, "acme/one isn't downloaded: this Vantrel downloads no packages");
  // acme/one has left the queue because its turn came, and acme/gone never entered it because the
  // marketplace has no package for it.
  EXPECT_EQ(u->getting, (std::deque<std::string>{"acme/two"}));

  sh.p.missing = {{"acme/one", "", {model::ModuleID("b")}}};
  sh.p.open = true;
  EXPECT_TRUE(u->updatesKey(key(input::KeyEsc)));
  EXPECT_EQ(sh.lastNote, "missing modules stay locked; >modules.get installs one");
  // Esc also drops the list, so the same missing modules aren't left waiting in the panel.
  EXPECT_TRUE(sh.p.missing.empty());
}

TEST_F(Updates, ThePointerOverThePanelIsTakenUnlessADragPasses) {
  rebuild();
  sh.p.view.panel = {10, 30, 200, 100};
  input::Event ev;
  ev.Kind = input::Kind::PointerMove;
  ev.Pos = {50, 60};
  EXPECT_TRUE(u->updatesPointer(ev));
  // The event is taken and its position goes to pointerOff, which tells the shell that the pointer
  // is not over what lies beneath the panel.
  ASSERT_TRUE(sh.off);
  EXPECT_EQ(sh.off->X, 50);
  sh.off.reset();
  // A held button means a drag that began elsewhere. It must pass through the panel, so the event
  // is neither taken nor reported to pointerOff.
  sh.held_ = true;
  EXPECT_FALSE(u->updatesPointer(ev));
  EXPECT_FALSE(sh.off);
  sh.held_ = false;
  // Off the panel, so the move is left for whatever else is there.
  ev.Pos = {210, 60};
  EXPECT_FALSE(u->updatesPointer(ev));
}

TEST_F(Updates, ACopyOfAnotherKindOrAnUnwritableTreeDownloadsNothing) {
  u->n.latest = offering({release("1.5.0", date(2026, 2, 1))});
  u->n.fetched = true;
  // The release carries a tarball and nothing else, so an AppImage copy finds no package of its
  // own kind.
  u->n.self = {"appimage", (dir / "Vantrel.AppImage").string()};
  u->installRelease();
  EXPECT_EQ(sh.lastNote, "Vantrel 1.5.0 has no appimage to download; it is at https://vantrel.app/download");
  u->n.self = {};
  u->installRelease();
  EXPECT_EQ(sh.lastNote, "this copy of Vantrel can't update itself; download releases from https://vantrel.app/download");
  // Root ignores the folder's mode, so the last refusal can't be brought about. The skip ends the
  // test, and so it stands after the two checks that work for any user.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes any folder";
  u->n.self = {"tarball", root};
  ::chmod(root.c_str(), 0555);
  // The folder is read-only just for this call. Its mode is put back before the check, so a failed
  // check can't leave it locked for the cleanup.
  u->installRelease();
  ::chmod(root.c_str(), 0755);
  EXPECT_EQ(sh.lastNote, "Vantrel can't write " + root +
                             ", so it can't update itself; download Vantrel 1.5.0 from https://vantrel.app/download");
}

// A release fetch that waits until let go, then fails.
struct heldFetch {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu and never set back, so a fetch that starts after release() goes straight through
  // instead of waiting for a wakeup it missed.
  bool go = false;
  void release() {
    std::lock_guard l(mu);
    go = true;
    cv.notify_all();
  }
};

TEST_F(Updates, ASecondInstallWhileDownloadingIsRefusedAndAFailureSaysWhy) {
  u->n.latest = offering({release("1.5.0", date(2026, 2, 1))});
  u->n.fetched = true;
  // Shared between the test and the streamer, so the gate lives as long as whichever of them needs
  // it last.
  auto gate = std::make_shared<heldFetch>();
  struct streamer final : revocation::Streamer {
    std::shared_ptr<heldFetch> g;
    // Blocks its caller until the gate opens. installRelease still returns at once, which shows
    // that the download runs on another thread.
    revocation::Copied FetchTo(const base::Context&, const revocation::Writer&) const override {
      std::unique_lock l(g->mu);
      // The predicate covers both a spurious wakeup and a gate opened before the wait began.
      g->cv.wait(l, [&] { return g->go; });
      return {0, revocation::NewFetchError("timed out")};
    }
  };
  u->releases = [gate](const std::string&, int64_t) -> std::unique_ptr<revocation::Streamer> {
    auto s = std::make_unique<streamer>();
    s->g = gate;
    return s;
  };
  sh.cfg.Revocations.URL = "https://index.example/v1/index";
  u->installRelease();
  EXPECT_EQ(sh.lastNote, "downloading Vantrel 1.5.0\xe2\x80\xa6");
  // The first download can't have ended yet, because the gate is still shut; the refusal doesn't
  // depend on timing.
  u->installRelease();
  EXPECT_EQ(sh.lastNote, "Vantrel 1.5.0 is still downloading");
  gate->release();
  // The download's result reaches the note and the panel through this poll, on the test's own
  // thread. The loop gives up after 3000 waits of 10 ms, about 30 seconds, and the checks below
  // then fail.
  for (int i = 0; i < 3000 && !u->pollReleaseDownloaded(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sh.lastNote, "Vantrel 1.5.0 isn't downloaded: timed out");
  EXPECT_FALSE(sh.p.open);
}

TEST_F(Updates, UndoWithNothingKeptOrNoCopySaysWhy) {
  u->undoUpdate();
  EXPECT_EQ(sh.lastNote, "nothing to undo: no earlier release is kept at " + root + "/.previous");
  // Even an undo that found nothing marks the windows stale once.
  EXPECT_EQ(sh.stales, 1);
  u->n.self = {};
  u->undoUpdate();
  EXPECT_EQ(sh.lastNote, "this copy of Vantrel doesn't update itself, so there is nothing to undo");
  // Called directly with the error, so no damaged journal has to be made on disk.
  EXPECT_EQ(undoFailedLine("tarball", root, selfupdate::ErrJournalDamaged),
            "the update isn't undone: the update journal is damaged; the release you run is unchanged");
}

TEST_F(Updates, YInstallsTheDownloadedReleaseAndTheUndoBringsTheOldOneBack) {
  using namespace selfupdate::testing;
  ::umask(022);
  put(root + "/bin/vantrel", "launcher 1.4", 0755);
  put(root + "/lib/vantrel/vantrel", "program 1.4", 0755);
  put(root + "/lib/vantrel/libSDL3.so.0", "sdl 1.4", 0644);
  const std::string downloads = (dir / "cache" / "downloads").string(), top = "vantrel-1.5.0-linux-x86_64";
  const std::string file = top + ".tar.gz";
  fs::create_directories(downloads);
  // The archive holds one top folder with the same bin and lib layout as root, and each file's
  // text names its release, so a later read shows which release is in place.
  archiveOf("tar", downloads + "/" + file,
            {{.name = top, .type = "dir", .mode = 0755},
             {.name = top + "/bin/vantrel", .data = "launcher 1.5", .mode = 0755},
             {.name = top + "/lib/vantrel/vantrel", .data = "program 1.5", .mode = 0755},
             {.name = top + "/lib/vantrel/libSDL3.so.0", .data = "sdl 1.5", .mode = 0644}});
  // Built from the bytes just written, so the package describes the real archive. The signed
  // release file and the index entry below both carry this same package, as the panel's line about
  // the index requires.
  auto pkg = packageOf("tarball", file, read(downloads + "/" + file));
  put(downloads + "/vantrel-1.5.0.release",
      signedRelease(releaseBody("1.5.0", "2026-12-01", {{"linux/amd64", pkg}})));
  // The release file is signed with the test keys, so the verifier must be theirs rather than the
  // fixture's.
  sh.v = &signing::testing::Keys::Get().v;
  u->n.latest = offering({revocation::App{"linux/amd64", "1.5.0", kBuilt, {pkg}}});
  u->n.fetched = true;
  // Puts the panel where a finished download would leave it, so this test covers the install
  // alone.
  sh.p.release = selfupdate::Offer{u->n.latest.App[0], pkg};
  rebuild();
  EXPECT_EQ(sh.p.view.Title, "Install Vantrel 1.5.0");
  EXPECT_EQ(values(), (std::vector<std::string>{"Vantrel 1.5.0, built 2026-12-01",
                                               "Vantrel's release key; the package is the one the index offers", root,
                                               "and keeps it as " + root + "/.previous"}));
  u->drawn();
  sh.clock += kArm;
  EXPECT_TRUE(u->updatesKey(key('y')));
  EXPECT_EQ(sh.lastNote, "installing Vantrel 1.5.0\xe2\x80\xa6");
  // The install also ends on another thread; its result is taken here, within about 30 seconds.
  for (int i = 0; i < 3000 && !u->pollReleaseInstalled(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sh.lastNote, "Vantrel 1.5.0 is installed; restart to run it");
  EXPECT_EQ(read(root + "/lib/vantrel/vantrel"), "program 1.5");
  EXPECT_FALSE(there(downloads + "/" + file));
  // The new release is on disk but this process is still 1.4.0, so asking again repeats the
  // restart message rather than downloading it a second time.
  u->installRelease();
  EXPECT_EQ(sh.lastNote, "Vantrel 1.5.0 is installed; restart to run it");
  u->undoUpdate();
  EXPECT_EQ(sh.lastNote, "Vantrel 1.5.0 is undone; the release you run is back in place");
  // With this cleared, the updater no longer counts 1.5.0 as waiting for a restart.
  EXPECT_EQ(u->n.installed, "");
  EXPECT_EQ(read(root + "/lib/vantrel/vantrel"), "program 1.4");
}

// The test binary doesn't run from an installed tree, so the command ends with status 1. The
// reason goes to the error stream and nothing to the output stream.
TEST(UndoUpdateCLI, OutsideAnInstallationThereIsNothingToUndo) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  EXPECT_EQ(undoUpdateCLI(out, err), 1);
  // The streams stand at the end of what was written; going back to the start is also what C
  // requires between writing and reading the same stream.
  std::rewind(out);
  std::rewind(err);
  char buf[256] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, out), 0u);
  size_t n = std::fread(buf, 1, sizeof buf - 1, err);
  EXPECT_EQ(std::string(buf, n), "this copy of Vantrel doesn't update itself, so there is nothing to undo\n");
  std::fclose(out);
  std::fclose(err);
}

TEST_F(Updates, AnOverlongNoticedVersionIsLoggedAndStartsEmpty) {
  const std::string path = (dir / "state" / "updates.yaml").string();
  fs::create_directories(fs::path(path).parent_path());
  // 65 characters is one example of a version too long to be accepted. The whole list is then
  // dropped with a log line, while the path is kept.
  remote::testing::spit(path, "noticed:\n  - " + std::string(65, '1') + "\n");
  notices n = loadUpdates(path, "linux/amd64", "", log);
  EXPECT_TRUE(n.noticed.empty());
  EXPECT_EQ(n.path, path);
  EXPECT_NE(out.get().find("update notices shown are not remembered"), std::string::npos) << out.get();
}

TEST_F(Updates, MarketplaceOffersNeedAPackageForThisPlatformAndAHigherVersion) {
  // A real package of acme/widget 1.0.0 is installed, so the answers below come from what is on
  // disk as well as from the index.
  install(market(program("#!/bin/sh\n"), remote::testing::marketText("1.0.0")));
  u->n.fetched = true;
  u->n.latest = offering({}, {indexed("acme/widget", "1.0.0"), indexed("acme/arm", "1.0.0", "linux/arm64")});
  m->getModule("acme/arm");
  EXPECT_EQ(sh.lastNote, "acme/arm isn't downloaded: 1.0.0 has no package for linux/amd64");
  m->getModule("acme/none");
  EXPECT_EQ(sh.lastNote, "acme/none isn't downloaded: the marketplace offers no such module");
  m->getModule("acme/widget");
  EXPECT_EQ(sh.lastNote, "acme/widget is installed already; >modules.update takes a newer version");
  // The index offers the installed version itself, and 0.9.0 further down is lower. Neither is an
  // update, and both get the same answer.
  m->updateModule("acme/widget");
  EXPECT_EQ(sh.lastNote, "acme/widget isn't downloaded: no version newer than 1.0.0 is known");
  u->n.latest = offering({}, {indexed("acme/widget", "0.9.0")});
  m->updateModule("acme/widget");
  EXPECT_EQ(sh.lastNote, "acme/widget isn't downloaded: no version newer than 1.0.0 is known");
  m->updateModule("acme/arm");
  EXPECT_EQ(sh.lastNote, "acme/arm isn't downloaded: it isn't installed from the marketplace");
  u->n.latest = offering({}, {indexed("acme/widget", "1.1.0")});
  // 1.1.0 passes every version and platform check, so the refusal is now the missing downloader:
  // this fixture sets no package fetcher.
  m->updateModule("acme/widget");
  EXPECT_EQ(sh.lastNote, "acme/widget isn't updated: this Vantrel downloads no packages");
  std::vector<std::string> ids;
  u->n.latest = offering({}, {indexed("acme/widget", "1.1.0"), indexed("acme/arm", "1.0.0", "linux/arm64")});
  // acme/arm is left out because its one package is for linux/arm64.
  m->offeredIDs(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"acme/widget"}));
}

// Marketplace packages served by a real fakeindex, downloaded, offered in
// the panel and installed by the real packages side.
class Market : public Updates {
 protected:
  void SetUp() override {
    Updates::SetUp();
    idx = std::make_unique<remote::testing::FakeIndex>(dir.string());
    m->indexURL = idx->url();
    // With this set, the packages side can really download, unlike in the tests above. The fetcher
    // comes from idx, so idx must outlive m.
    m->checks.packages = [this](const std::string& url, int64_t limit) -> std::unique_ptr<revocation::Fetcher> {
      return idx->fetcher(url, limit);
    };
    prog = program("#!/bin/sh\nexit 0\n");
  }
  void TearDown() override {
    // The packages side goes before the server its fetchers talk to. The base TearDown resets u
    // and m again, which does nothing on empty pointers.
    u.reset();
    m.reset();
    idx.reset();
    Updates::TearDown();
  }
  // A marketplace package of id at version; gives its index entry.
  revocation::Module entry(const std::string& id, const std::string& version, std::string* file = nullptr) {
    std::string pkg = market(prog, remote::testing::marketText(version, id));
    // Installs into a scratch folder just to read the manifest back, so the entry says what the
    // package says. The counter gives each call a fresh folder, and the real modules folder stays
    // untouched.
    auto in = remote::Install((dir / ("scratch" + std::to_string(++made))).string(), pkg, verifier.get(), nullptr);
    EXPECT_FALSE(in.Err) << in.Err.Text();
    const manifest::Manifest& man = in.Got.Manifest;
    std::string bytes = remote::testing::slurp(pkg);
    revocation::Module e;
    e.ID = man.ID;
    e.Version = man.Version;
    e.Contract = man.Contract;
    // Size and hash come from the archive's own bytes, so a download of it matches the entry.
    e.Packages = {{"linux/amd64", fs::path(pkg).filename().string(), int64_t(bytes.size()),
                   remote::testing::hexOf(signing::SHA256(bytes))}};
    if (file) *file = pkg;
    return e;
  }
  // The server path of an entry's archive.
  std::string servedAt(const revocation::Module& e) {
    // Keeps the part of the address from "/v1/" on, which is how the path appears in the server's
    // log. The entry must have a package.
    auto url = remote::PackageURL(idx->url(), remote::Offer{e, e.Packages[0]});
    EXPECT_TRUE(url);
    return url ? url->substr(url->find("/v1/")) : "";
  }
  std::string serve(const revocation::Module& e, const std::string& pkg) {
    std::string at = servedAt(e);
    // The file is stored under the path without its leading slash, as unserve also expects when it
    // removes it.
    idx->put(at.substr(1), remote::testing::slurp(pkg));
    return at;
  }
  // A fetch of it fails from now on.
  void unserve(const std::string& at) { fs::remove(dir / "srv" / at.substr(1)); }
  // The GET lines of a path in the server's log; waits for at least want.
  int gets(const std::string& path, int want = 0) {
    int n = 0;
    for (int i = 0; i < 3000; i++) {
      // The log is read afresh each round, because a request's line may show up after the client
      // already has its answer.
      const std::string log = idx->log();
      n = 0;
      // The trailing space ends the path, so a longer path that begins the same way isn't counted.
      const std::string line = "GET " + path + " ";
      for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) n++;
      // With want at 0 this ends after the first read, so the result is a snapshot. A time-out
      // returns the count so far, and the caller's check fails on it.
      if (n >= want) break;
      std::this_thread::sleep_for(10ms);
    }
    return n;
  }
  template <typename F>
  bool await(F done) {
    // Tries at once, then every 10 ms for about 30 seconds. The polls passed in take a result when
    // they return true, so the first true must end the loop.
    for (int i = 0; i < 3000; i++) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // An external module instance of this name and config entry.
  modhost::Instance configured(const std::string& name, const std::string& yamlText) {
    auto ext = std::make_shared<remote::Module>();
    // Points the instance at the test's modules folder, so it looks for packages where the tests
    // install them.
    ext->UseStore(modules);
    auto node = yaml::Parse(yamlText);
    EXPECT_TRUE(node);
    EXPECT_FALSE(ext->Configure(base::Background(), module::Config{model::ModuleID(name), 1, *node}));
    return {model::ModuleID(name), "external", ext, {}};
  }
  // Draws the open panel and moves the clock by the full delay, so that the Y counts.
  void pressY() {
    u->drawn();
    sh.clock += kArm;
    EXPECT_TRUE(u->updatesKey(key('y')));
  }

  std::unique_ptr<remote::testing::FakeIndex> idx;
  std::string prog;
};

TEST_F(Market, AnUpdateAfterEscIsOfferedAgainWithoutAFetchAndYRestartsOnlyTheUnpinnedEntry) {
  install(market(prog, remote::testing::marketText("1.0.0")));
  std::string pkg;
  revocation::Module newer = entry("acme/widget", "1.1.0", &pkg);
  const std::string at = serve(newer, pkg);
  u->n.latest = offering({}, {newer});
  u->n.fetched = true;
  // Both entries use acme/widget, but one is pinned to 1.0.0. An update to 1.1.0 therefore
  // concerns gauge alone.
  sh.list = std::make_shared<std::vector<modhost::Instance>>(std::vector<modhost::Instance>{
      configured("pinned", "module: acme/widget\nversion: 1.0.0\n"), configured("gauge", "module: acme/widget\n")});

  m->updateModule("acme/widget");
  EXPECT_EQ(sh.lastNote, "downloading acme/widget 1.1.0\xe2\x80\xa6");
  ASSERT_TRUE(await([&] { return m->pollDownloaded(); }));
  ASSERT_TRUE(sh.p.offer) << sh.lastNote;
  EXPECT_EQ(gets(at, 1), 1);
  rebuild();
  EXPECT_EQ(sh.p.view.Title, "Update acme/widget");
  EXPECT_EQ(sh.p.view.Keys, "Y install \xc2\xb7 Esc keep 1.0.0");
  // Esc turns down the install but leaves the downloaded file, which the second half of the test
  // relies on.
  EXPECT_TRUE(u->updatesKey(key(input::KeyEsc)));
  EXPECT_EQ(sh.lastNote, "kept acme/widget 1.0.0; nothing was installed");
  EXPECT_FALSE(sh.p.open);

  // The saved download is offered again; the server is not asked.
  const std::string saved = (dir / "cache" / "downloads" / newer.Packages[0].File).string();
  EXPECT_TRUE(fs::exists(saved));
  // From here a fetch would fail, so an offer can come from the saved file and nowhere else.
  unserve(at);
  m->updateModule("acme/widget");
  ASSERT_TRUE(await([&] { return m->pollDownloaded(); }));
  ASSERT_TRUE(sh.p.offer) << sh.lastNote;
  EXPECT_EQ(sh.p.offer->file, saved);
  // Still the one request from the first download.
  EXPECT_EQ(gets(at), 1) << idx->log();

  pressY();
  EXPECT_FALSE(sh.p.open);
  ASSERT_TRUE(await([&] { return m->pollInstalls(); }));
  EXPECT_EQ(sh.lastNote, "installed acme/widget 1.1.0; restarted gauge on it");
  // One request, for gauge; pinned stays on the version it names.
  ASSERT_EQ(sh.requests.size(), 1u);
  EXPECT_EQ(sh.requests[0].name, "gauge");
  EXPECT_TRUE(sh.requests[0].restart);
  EXPECT_FALSE(fs::exists(saved)) << "the download is removed once installed";
  EXPECT_TRUE(fs::exists(fs::path(modules) / "acme/widget/1.1.0"));
}

TEST_F(Market, YOnAGetNoEntryNamesShowsThePackageAndStartsNothing) {
  std::string pkg;
  revocation::Module fresh = entry("acme/fresh", "1.0.0", &pkg);
  serve(fresh, pkg);
  u->n.latest = offering({}, {fresh});
  u->n.fetched = true;
  // The one configured entry names acme/widget, so installing acme/fresh gives it no reason to
  // restart.
  sh.list = std::make_shared<std::vector<modhost::Instance>>(
      std::vector<modhost::Instance>{configured("gauge", "module: acme/widget\n")});
  m->getModule("acme/fresh");
  ASSERT_TRUE(await([&] { return m->pollDownloaded(); }));
  ASSERT_TRUE(sh.p.offer) << sh.lastNote;
  rebuild();
  EXPECT_EQ(sh.p.view.Title, "Install acme/fresh 1.0.0");
  pressY();
  ASSERT_TRUE(await([&] { return m->pollInstalls(); }));
  EXPECT_EQ(sh.lastNote, "installed acme/fresh 1.0.0, Widget; a config names it with module: acme/fresh");
  EXPECT_TRUE(sh.requests.empty()) << "an entry of another module is not started";
  // With no entry to restart, the shell is shown the installed package instead.
  ASSERT_EQ(sh.shown.size(), 1u);
  EXPECT_EQ(sh.shown[0].Name, "acme/fresh 1.0.0");
  EXPECT_EQ(sh.shown[0].Details.front(), "signed by the marketplace");
}

TEST_F(Market, BackgroundDownloadsGoOnPastAFailureAndAreNotFetchedAgain) {
  std::vector<revocation::Module> newer;
  std::vector<std::string> at;
  for (std::string id : {"acme/one", "acme/two", "acme/three"}) {
    install(market(prog, remote::testing::marketText("1.0.0", id)));
    std::string pkg;
    newer.push_back(entry(id, "1.1.0", &pkg));
    // acme/one gets its path but is not put on the server. It comes first, so its failure shows
    // that the later downloads still go ahead.
    at.push_back(id == "acme/one" ? servedAt(newer.back()) : serve(newer.back(), pkg));
  }
  m->downloadNewer(offering({}, newer));
  // Waits for the background work to end, so the files and the log can be checked without polling.
  m->joinDownloads();
  EXPECT_FALSE(m->checks.downloading.load());
  EXPECT_NE(out.get().find("download of acme/one 1.1.0 failed: "), std::string::npos) << out.get();
  const std::string downloads = (dir / "cache" / "downloads").string();
  for (size_t i = 0; i < newer.size(); i++) {
    // True for acme/two and acme/three, false for acme/one at index 0, though each of the three
    // was asked for once.
    EXPECT_EQ(fs::exists(downloads + "/" + newer[i].Packages[0].File), i > 0) << newer[i].ID;
    EXPECT_EQ(gets(at[i], 1), 1) << newer[i].ID;
  }
  EXPECT_EQ(sh.lastNote, "") << "nothing is said in a window";
  EXPECT_FALSE(sh.p.open);
  // Both saved packages are taken off the server, so fetching either again would fail and show up
  // in the log.
  unserve(at[1]);
  unserve(at[2]);

  // The update of a module downloaded in the background fetches nothing.
  u->n.latest = offering({}, newer);
  u->n.fetched = true;
  m->updateModule("acme/two");
  ASSERT_TRUE(await([&] { return m->pollDownloaded(); }));
  ASSERT_TRUE(sh.p.offer) << sh.lastNote;
  EXPECT_EQ(sh.p.offer->change.Newer.ID, "acme/two");
  EXPECT_EQ(gets(at[1]), 1) << idx->log();
  // A second background pass takes nothing again either.
  m->downloadNewer(offering({}, newer));
  m->joinDownloads();
  // The failed module left no file, so the second pass asks for it again: one request from each
  // pass makes two. The other two stay at one.
  EXPECT_EQ(gets(at[0], 2), 2);
  EXPECT_EQ(gets(at[1]), 1) << idx->log();
  EXPECT_EQ(gets(at[2]), 1) << idx->log();
  for (const char* id : {"acme/two", "acme/three"})
    EXPECT_EQ(out.get().find(std::string("download of ") + id), std::string::npos) << out.get();
}

}  // namespace
}  // namespace vantrel::updates
