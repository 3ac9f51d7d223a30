// The configuration watch on real files in temporary folders, saved the ways
// real tools save (sed -i, vim-tiny, cp, ln -sf, a slow writer of our own),
// and reloads applied through the loop over the real module host with the
// file kind.
#include "internal/app/reload/reload.h"
#include "internal/app/feeds/series_feed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/testing/child.h"
#include "base/testing/xvfb.h"
#include "internal/app/app/app.h"
#include "internal/app/loop/loop.h"
#include "internal/app/apptest/shell_rig.h"
#include "internal/app/world/world.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/log.h"
#include "internal/kernel/service.h"
#include "internal/kernel/state.h"
#include "internal/kernel/string_writer.h"
#include "modules/file/module.h"
#include "sdk/module/registry.h"

namespace vantrel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

struct folder {
  std::string path;
  folder() {
    char tmpl[] = "/tmp/vantrel-reload-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~folder() { fs::remove_all(path); }
};

// Written in place, as cp does: truncated, then written.
void writeInPlace(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// Written aside and renamed over, as sed -i does.
void replaceFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".new";
  std::ofstream(tmp) << text;
  fs::rename(tmp, path);
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Waits for cond, at most within.
bool until(const std::function<bool()>& cond, std::chrono::milliseconds within = 20s) {
  for (auto end = steady::now() + within; steady::now() < end; std::this_thread::sleep_for(2ms))
    if (cond()) return true;
  return cond();
}

// Lets the quiet time pass with room to spare: the interval over which
// nothing more may happen, not a wait for a condition.
void quietFor(std::chrono::milliseconds d = 600ms) { std::this_thread::sleep_for(d); }

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// ---- the watch alone ----

struct watched {
  folder d;
  std::string path = d.path + "/config.yaml";
  kernel::StringWriter out;
  kernel::Logger log{out, kernel::LevelInfo, kernel::NewRing(16)};
  std::unique_ptr<configWatch> w;

  explicit watched(const std::string& text = "home: a\n", std::string at = "") {
    if (!at.empty()) path = at;
    if (!fs::exists(path)) writeInPlace(path, text);
    auto got = configWatch::watchFile(path, log, text);
    EXPECT_TRUE(got) << got.error().Text();
    if (got) w = std::move(*got);
  }
  // The content waiting in saved, if any.
  std::optional<std::string> take() { return w->saved().TryRecv(); }
};

TEST(ConfigWatch, SavedUnchangedDeliversNothing) {
  watched t;
  writeInPlace(t.path, "home: a\n");
  ASSERT_TRUE(until([&] { return t.w->reads() == 1; }));
  EXPECT_EQ(t.w->delivered(), 0);
  EXPECT_FALSE(t.take());
}

// One read a quiet time after the editor's last event, and one delivery.
void oneReadAfter(const std::string& edit, const std::string& want) {
  watched t("home: a\n");
  auto began = steady::now();
  ASSERT_EQ(sh(edit + " " + t.path), 0) << edit;
  ASSERT_TRUE(until([&] { return t.w->delivered() == 1; }));
  EXPECT_GE(steady::now() - began, 250ms);
  quietFor();
  EXPECT_EQ(t.w->reads(), 1);
  EXPECT_EQ(t.take(), want);
}

TEST(ConfigWatch, SedInPlaceIsOneReadAfterTheQuietTime) { oneReadAfter("sed -i 's/a/b/'", "home: b\n"); }

TEST(ConfigWatch, VimBackupcopyNoIsOneReadAfterTheQuietTime) {
  if (sh("command -v vim.tiny >/dev/null") != 0) GTEST_SKIP() << "no vim.tiny (scripts/setup installs it)";
  // The original is renamed away, the new file written, the backup removed.
  oneReadAfter("vim.tiny -u NONE -i NONE -N -n -es -c 'set backupcopy=no backupskip=' -c 's/a/b/' -c wq", "home: b\n");
}

TEST(ConfigWatch, VimBackupcopyYesIsOneReadAfterTheQuietTime) {
  if (sh("command -v vim.tiny >/dev/null") != 0) GTEST_SKIP() << "no vim.tiny (scripts/setup installs it)";
  oneReadAfter("vim.tiny -u NONE -i NONE -N -n -es -c 'set backupcopy=yes backupskip=' -c 's/a/b/' -c wq", "home: b\n");
}

TEST(ConfigWatch, TwoSaves100msApartAreOneReadAfterTheSecond) {
  watched t;
  writeInPlace(t.path, "home: b\n");
  std::this_thread::sleep_for(100ms);
  auto second = steady::now();
  replaceFile(t.path, "home: c\n");
  ASSERT_TRUE(until([&] { return t.w->delivered() == 1; }));
  EXPECT_GE(steady::now() - second, 250ms);
  quietFor();
  EXPECT_EQ(t.w->reads(), 1);
  EXPECT_EQ(t.take(), "home: c\n");
}

TEST(ConfigWatch, TruncateThenAnEditedFileIsNothingThenOneDelivery) {
  watched t;
  ::close(::open(t.path.c_str(), O_WRONLY | O_TRUNC));
  ASSERT_TRUE(until([&] { return t.w->reads() == 1; }));
  EXPECT_EQ(t.w->delivered(), 0);  // the empty read is a file being replaced
  std::this_thread::sleep_for(400ms);
  std::ofstream(t.path, std::ios::app) << "home: b\n";
  ASSERT_TRUE(until([&] { return t.w->delivered() == 1; }));
  EXPECT_EQ(t.take(), "home: b\n");
}

TEST(ConfigWatch, OtherFilesInTheFolderDeliverNothing) {
  watched t;
  std::string other = t.d.path + "/other.yaml";
  writeInPlace(other, "x\n");
  replaceFile(other, "y\n");
  fs::remove(other);
  fs::create_directory(t.d.path + "/sub");
  writeInPlace(t.d.path + "/config.yaml.swp", "z");
  quietFor();
  EXPECT_EQ(t.w->reads(), 0);
}

TEST(ConfigWatch, APathThroughALinkNoticesTheRealFileSavedInItsOwnFolder) {
  folder real;
  std::string target = real.path + "/real.yaml";
  writeInPlace(target, "home: a\n");
  folder links;
  std::string link = links.path + "/config.yaml";
  fs::create_symlink(target, link);
  watched t("home: a\n", link);
  ASSERT_EQ(t.w->names().size(), 2u);
  EXPECT_EQ(t.w->names()[1], fs::canonical(target).string());
  ASSERT_EQ(sh("sed -i 's/a/b/' " + target), 0);
  ASSERT_TRUE(until([&] { return t.w->delivered() == 1; }));
  EXPECT_EQ(t.take(), "home: b\n");
  // ln -sf points the link at another file: the link's own folder sees it.
  std::string other = real.path + "/other.yaml";
  writeInPlace(other, "home: c\n");
  ASSERT_EQ(sh("ln -sf " + other + " " + link), 0);
  ASSERT_TRUE(until([&] { return t.w->delivered() == 2; }));
  EXPECT_EQ(t.take(), "home: c\n");
}

TEST(ConfigWatch, RemovedThenBackUnchangedThenBackChanged) {
  watched t;
  fs::remove(t.path);
  ASSERT_TRUE(until([&] { return t.w->reads() == 1; }));
  writeInPlace(t.path, "home: a\n");
  ASSERT_TRUE(until([&] { return t.w->reads() == 2; }));
  EXPECT_EQ(t.w->delivered(), 0);
  writeInPlace(t.path, "home: b\n");
  ASSERT_TRUE(until([&] { return t.w->delivered() == 1; }));
  EXPECT_EQ(t.take(), "home: b\n");
}

TEST(ConfigWatch, TwoContentsBeforeTheMainThreadTakesOneLeaveOnlyTheSecond) {
  watched t;
  writeInPlace(t.path, "home: b\n");
  ASSERT_TRUE(until([&] { return t.w->delivered() == 1; }));
  writeInPlace(t.path, "home: c\n");
  ASSERT_TRUE(until([&] { return t.w->delivered() == 2; }));
  EXPECT_EQ(t.take(), "home: c\n");
  EXPECT_FALSE(t.take());
}

TEST(ConfigWatch, AHugeFileOrAFifoIsAFailedRead) {
  watched t;
  std::string big(kernel::kMaxConfigFile + 1, '#');
  replaceFile(t.path, big);
  ASSERT_TRUE(until([&] { return t.w->reads() == 1; }));
  fs::remove(t.path);
  ASSERT_EQ(mkfifo(t.path.c_str(), 0600), 0);
  ASSERT_TRUE(until([&] { return t.w->reads() >= 2; }));
  quietFor();
  EXPECT_EQ(t.w->delivered(), 0);
  t.w->close();  // not stuck on the FIFO
  EXPECT_TRUE(t.w->ended());
}

// ---- reloads through the loop ----

const std::string kFileKind = "kind: file";

// A loop over fake surfaces with a world whose instances come from the
// configuration, the module host and the sources task running (unless
// told not to), and the reload driver over config.yaml in a folder.
struct reloadRig {
  folder d;
  std::string path = d.path + "/config.yaml";
  kernel::StringWriter wout;
  std::shared_ptr<kernel::Logger> wlog = std::make_shared<kernel::Logger>(wout, kernel::LevelInfo, kernel::NewRing(16));
  kernel::Bus bus;
  std::unique_ptr<world> w;
  kernel::Lifecycle life;
  shellRig r;

  explicit reloadRig(const std::string& text, bool services = true, bool withWorld = true) {
    EXPECT_TRUE(file::Registered());
    writeInPlace(path, text);
    auto cfg = kernel::ParseConfig(text);
    EXPECT_TRUE(cfg) << cfg.error().Text();
    if (withWorld) {
      modhost::Built b = modhost::Build(base::Background(), module::DefaultRegistry(), cfg->Modules);
      EXPECT_FALSE(b.Err) << b.Err.Text();
      w = std::make_unique<world>(std::move(b.Instances), model::StoreOptions{}, bus, wlog, base::SystemClock());
      EXPECT_FALSE(w->loadSources(d.path + "/state/sources.yaml"));
      if (services) {
        for (auto& s : w->services()) life.Register({s});
        EXPECT_FALSE(life.Start(base::Background()));
      }
      r.a().world = w.get();
    }
    r.a().config = *cfg;
    r.a().home = cfg->Home;
    r.lp->startReloads(base::Background(), module::DefaultRegistry(), path, text);
    r.lp->watchAs(*cfg);
  }
  ~reloadRig() {
    r.lp->stopReloads();
    r.a().reload.reset();
    (void)life.Stop(base::Background());
  }
  app& a() { return r.a(); }
  reloads& driver() { return *a().reload; }
  std::string note() { return a().current().note; }
  std::string log() { return r.out.get(); }
  // One pass of the shell's per-tick work that matters here.
  void tick() {
    (void)a().syncWhy();
    (void)r.lp->pollReload();
  }
  // Ticks until n results were taken in all.
  bool taken(int64_t n, std::chrono::milliseconds within = 20s) {
    return until(
        [&] {
          tick();
          return driver().parsed >= n && !driver().busy;
        },
        within);
  }
  bool ticksUntil(const std::function<bool()>& cond) {
    return until([&] {
      tick();
      return cond();
    });
  }
  std::string reload() {
    (void)a().runCommand("config.reload", {});
    EXPECT_TRUE(taken(driver().parsed + 1));
    return note();
  }
  int64_t entities(const std::string& src) { return w->snap()->SourceLen(model::ModuleID(src)); }
  std::string csv(const std::string& name, int rows) {
    std::string p = d.path + "/" + name + ".csv", text = "name\n";
    for (int i = 0; i < rows; i++) text += name + std::to_string(i) + "\n";
    writeInPlace(p, text);
    return p;
  }
  std::string entry(const std::string& name, const std::string& csvPath) {
    return "  - {kind: file, name: " + name + ", options: {files: [{path: " + csvPath +
           ", entities: {kind: host, id: name}}]}}\n";
  }
};

// A saved file that cannot be read is no silent reload: the note says why
// nothing was loaded, and the configuration in force stays.
TEST(Reload, AWatchedFileThatCannotBeReadSaysWhyNothingWasLoaded) {
  reloadRig t("home: a\n", false, false);
  const struct {
    const char* name;
    std::function<void()> make;
    std::string says;
  } cases[] = {
      {"too big", [&] { replaceFile(t.path, std::string(kernel::kMaxConfigFile + 1, '#')); }, "is over"},
      {"a FIFO",
       [&] {
         fs::remove(t.path);
         ASSERT_EQ(mkfifo(t.path.c_str(), 0600), 0);
       },
       "is not a regular file"},
      {"gone", [&] { fs::remove(t.path); }, "no such file or directory"},
  };
  for (const auto& c : cases) {
    t.a().current().note.clear();
    c.make();
    EXPECT_TRUE(t.ticksUntil([&] { return t.note().starts_with("config not loaded: "); })) << c.name;
    EXPECT_NE(t.note().find(c.says), std::string::npos) << c.name << ": " << t.note();
    EXPECT_EQ(t.a().home, "a") << c.name;
    // Back as it was: nothing to load, and the next case starts quiet.
    const int64_t reads = t.driver().watch->reads();
    fs::remove(t.path);
    replaceFile(t.path, "home: a\n");
    EXPECT_TRUE(t.ticksUntil([&] { return t.driver().watch->reads() > reads && !t.driver().busy; })) << c.name;
  }
}

TEST(Reload, UnchangedFileAskedSaysNothingChanged) {
  reloadRig t("home: a\n", false, false);
  EXPECT_EQ(t.reload(), "config: nothing changed");
}

TEST(Reload, ACommentSavedClearsTheNoteWithoutALogLine) {
  reloadRig t("home: a\n", false, false);
  t.a().current().note = "something before";
  replaceFile(t.path, "# a comment\nhome: a\n");
  ASSERT_TRUE(t.taken(1));
  EXPECT_EQ(t.note(), "");
  EXPECT_EQ(count(t.log(), "config reloaded"), 0u);
}

TEST(Reload, ThreeSavesDuringAReloadAreExactlyOneMoreReload) {
  reloadRig t("home: a\n", false, false);
  reloads& r = t.driver();
  r.start(std::nullopt, false, t.a().config);
  for (const char* h : {"home: b\n", "home: c\n", "home: d\n"}) {
    writeInPlace(t.path, h);
    r.start(std::string(h), false, t.a().config);  // as pollReload hands watched content on
  }
  EXPECT_TRUE(r.queued);
  ASSERT_TRUE(t.taken(2));
  quietFor();
  t.tick();
  EXPECT_EQ(r.parsed, 2);
  EXPECT_FALSE(r.busy);
  EXPECT_EQ(t.a().home, "d");  // the waiting reload read the file as it then was
}

TEST(Reload, AskingWhileAWatchedReloadRunsMakesTheWaitingOneAsked) {
  reloadRig t("home: a\n", false, false);
  writeInPlace(t.path, "home: b\n");
  t.driver().start(std::string("home: b\n"), false, t.a().config);
  (void)t.a().runCommand("config.reload", {});
  EXPECT_TRUE(t.driver().queuedAsked);
  ASSERT_TRUE(t.taken(2));
  EXPECT_EQ(t.note(), "config: nothing changed");
  EXPECT_NE(t.log().find("changes=\"config: home changed\""), std::string::npos) << t.log();
}

TEST(Reload, SectionNotes) {
  struct Case {
    std::string name, before, after, note;
  } cases[] = {
      {"control and nl", "home: a\n", "home: a\ncontrol: {enabled: true}\nnl: {provider: anthropic, secret_env: K}\n",
       "config: control, nl wait for a restart"},
      {"only memory_limit", "memory_limit: 1GiB\n", "memory_limit: 512MiB\n",
       "config: memory_limit waits for a restart"},
      {"1 place added, 2 moved", "places: {names: {a: {lat: 1, lon: 1}, b: {lat: 2, lon: 2}}}\n",
       "places: {names: {a: {lat: 1, lon: 3}, b: {lat: 4, lon: 2}, c: {lat: 5, lon: 5}}}\n",
       "config: 1 place added; 2 places moved"},
      {"only attribute names", "places: {attributes: [zone], names: {a: {lat: 1, lon: 1}}}\n",
       "places: {attributes: [city], names: {a: {lat: 1, lon: 1}}}\n", "config: places changed"},
      {"theme and keys", "home: a\n", "home: a\ntheme: {name: light}\nkeymap:\n  ctrl+w: app.quit\n",
       "config: theme changed; keys changed"},
      {"everything shown live", "home: a\n",
       "home: b\neffects: low\nwatch_config: false\nchrome: {lens_bar: false}\ntopology: {links: all}\n"
       "geo: {lines: off}\nupdates: {check: false}\n",
       "config: effects changed; home changed; watch_config changed; lens bar changed; topology changed; geo changed; "
       "revocation and update checks changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reloadRig t(c.before, false);
    replaceFile(t.path, c.after);
    ASSERT_TRUE(t.taken(1));
    EXPECT_EQ(t.note(), c.note);
    EXPECT_NE(t.log().find("config reloaded"), std::string::npos);
    auto want = kernel::ParseConfig(c.after);
    EXPECT_TRUE(kernel::Diff(t.a().config, *want).Empty());
  }
}

TEST(Reload, ThemeKeysLensBarEffectsAndPlacesAreApplied) {
  reloadRig t("home: a\n", false);
  uint64_t v0 = t.w->snap()->Version();
  replaceFile(t.path,
              "home: b\ntheme: {name: light}\nkeymap:\n  ctrl+w: app.quit\neffects: low\nchrome: {lens_bar: false}\n"
              "places: {names: {dublin: {lat: 53.35, lon: -6.26}}}\n");
  ASSERT_TRUE(t.taken(1));
  EXPECT_EQ(t.a().th.Name, "light");
  EXPECT_EQ(t.a().home, "b");
  EXPECT_FALSE(t.a().current().ui.lensBar);
  EXPECT_TRUE(t.r.surf(0).lowEffects);
  EXPECT_TRUE(t.a().overrides.size() == 1 && t.a().overrides[0].Command == "app.quit");
  EXPECT_TRUE(until([&] {
    t.tick();
    return t.w->snap()->Version() > v0;  // re-placed with the gazetteer
  }));
}

TEST(Reload, BadInputKeepsTheRunningConfiguration) {
  struct Case {
    std::string name, text, note;
  } cases[] = {
      {"effects: medium", "home: b\neffects: medium\n", "config not loaded: line 2: effects: want full or low"},
      {"a module that fails to build", "modules:\n  - {kind: file, name: x, options: {nope: 1}}\n",
       "config not loaded: line 2: module x: "},
      {"a key bound to no command", "keymap:\n  x: no.such\n", "config not loaded: keymap: line 2: unknown command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reloadRig t("home: a\n", false);
    t.a().current().note = "";
    replaceFile(t.path, c.text);
    ASSERT_TRUE(t.taken(1));
    EXPECT_TRUE(t.note().starts_with(c.note)) << t.note();
    EXPECT_EQ(t.note().find('\n'), std::string::npos);
    EXPECT_NE(t.log().find("config not loaded"), std::string::npos);
    EXPECT_EQ(t.a().home, "a");
    EXPECT_TRUE(t.a().overrides.empty());
    EXPECT_TRUE(t.a().config.Modules.empty());
    EXPECT_NE(t.driver().watch, nullptr);
  }
}

TEST(Reload, PartialWritesEndAsTheWholeFile) {
  struct Case {
    std::string name, half, rest, first;
  } cases[] = {
      {"unparsable half", "home: b\nchrome: {lens_bar: ", "false}\n", "config not loaded: "},
      {"parsable half", "home: b\n", "effects: low\n", "config: home changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reloadRig t("home: a\n", false, false);
    {
      // A slow writer: half, a pause longer than the quiet time, the rest.
      std::ofstream f(t.path, std::ios::trunc);
      f << c.half << std::flush;
      ASSERT_TRUE(t.taken(1));
      EXPECT_TRUE(t.note().starts_with(c.first)) << t.note();
      f << c.rest << std::flush;
    }
    ASSERT_TRUE(t.taken(2));
    EXPECT_EQ(t.a().home, "b");
    EXPECT_EQ(t.a().config.Effects == kernel::Effects::Low, c.rest == "effects: low\n");
    EXPECT_TRUE(kernel::Diff(t.a().config, *kernel::ParseConfig(c.half + c.rest)).Empty());
  }
}

TEST(Reload, WatchConfigFalseThenTrueThenFalse) {
  reloadRig t("watch_config: false\n", false, false);
  EXPECT_EQ(t.driver().watch, nullptr);
  writeInPlace(t.path, "watch_config: true\n");
  EXPECT_EQ(t.reload(), "config: watch_config changed");
  ASSERT_NE(t.driver().watch, nullptr);
  replaceFile(t.path, "watch_config: false\n");
  ASSERT_TRUE(t.taken(2));
  EXPECT_EQ(t.note(), "config: watch_config changed");
  EXPECT_EQ(t.driver().watch, nullptr);
  replaceFile(t.path, "watch_config: false\nhome: x\n");
  quietFor();
  t.tick();
  EXPECT_EQ(t.driver().parsed, 2);  // no longer noticed
}

TEST(Reload, ConfigFolderDeletedEndsTheWatchAndAReloadWatchesAgain) {
  folder outer;
  std::string dir = outer.path + "/conf";
  fs::create_directory(dir);
  reloadRig t("home: a\n", false, false);
  t.driver().path = dir + "/config.yaml";
  writeInPlace(t.driver().path, "home: a\n");
  t.r.lp->stopReloads();
  t.r.lp->watchAs(t.a().config);
  ASSERT_NE(t.driver().watch, nullptr);
  fs::remove_all(dir);
  ASSERT_TRUE(t.ticksUntil([&] { return t.driver().watch == nullptr; }));
  EXPECT_EQ(count(t.log(), "msg=\"config watch\""), 1u) << t.log();
  fs::create_directory(dir);
  writeInPlace(t.driver().path, "home: b\n");
  EXPECT_EQ(t.reload(), "config: home changed");
  ASSERT_NE(t.driver().watch, nullptr);
  replaceFile(t.driver().path, "home: c\n");
  ASSERT_TRUE(t.ticksUntil([&] { return t.a().home == "c"; }));
}

TEST(Reload, AFolderNotWatchableAtStartWarnsAndAskingStillReloads) {
  folder outer;
  std::string dir = outer.path + "/later";
  reloadRig t("home: a\n", false, false);
  t.r.lp->stopReloads();
  t.driver().path = dir + "/config.yaml";
  t.r.lp->watchAs(t.a().config);
  EXPECT_EQ(t.driver().watch, nullptr);
  EXPECT_NE(t.log().find("config is not watched; >reload config reads it"), std::string::npos) << t.log();
  std::string failed = t.reload();
  EXPECT_TRUE(failed.starts_with("config not loaded: open ") && failed.ends_with(": no such file or directory"))
      << failed;
  fs::create_directory(dir);
  writeInPlace(t.driver().path, "home: b\n");
  EXPECT_EQ(t.reload(), "config: home changed");
  EXPECT_NE(t.driver().watch, nullptr);  // the successful reload watches again
}

TEST(Reload, AnEmptyFileAskedIsApplied) {
  reloadRig t("home: a\n", false, false);
  writeInPlace(t.path, "");
  EXPECT_EQ(t.reload(), "config: home changed");
  EXPECT_EQ(t.a().home, "");
}

TEST(Reload, WithoutADriverTheCommandOnlySetsItsNote) {
  shellRig r;
  EXPECT_FALSE(r.a().runCommand("config.reload", {}));
  EXPECT_EQ(r.a().current().note, "the config cannot be reloaded here");
  EXPECT_FALSE(r.lp->pollReload());
}

// ---- modules ----

TEST(ReloadModules, ARenamedEntryIsAddedThenRemoved) {
  reloadRig t("modules: []\n");
  t.a().setSeries(std::make_shared<seriesFeed>(*t.w->instances(), t.wlog, base::SystemClock()));
  std::string a = t.csv("a", 2);
  writeInPlace(t.path, "modules:\n" + t.entry("a", a));
  EXPECT_EQ(t.reload(), "config: a added");
  ASSERT_TRUE(t.ticksUntil([&] { return t.entities("a") == 2; }));
  replaceFile(t.path, "modules:\n" + t.entry("b", a));
  ASSERT_TRUE(t.taken(2));
  EXPECT_EQ(t.note(), "config: b added; a removed");
  ASSERT_TRUE(t.ticksUntil([&] { return t.entities("a") == 0 && t.entities("b") == 2; }));
  ASSERT_EQ(t.w->instances()->size(), 1u);
  EXPECT_EQ(t.w->instances()->front().Name.str(), "b");
  auto fed = t.a().feed->instances();  // the series feeds see the new list
  ASSERT_EQ(fed.size(), 1u);
  EXPECT_EQ(fed.front().Name.str(), "b");
}

TEST(ReloadModules, OptionsOfARunningModuleRestartItAndOfATurnedOffOneLeaveItOff) {
  for (bool off : {false, true}) {
    SCOPED_TRACE(off ? "turned off" : "running");
    reloadRig t("modules: []\n");
    std::string a = t.csv("a", 2), a3 = t.csv("a3", 3);
    writeInPlace(t.path, "modules:\n" + t.entry("a", a));
    ASSERT_EQ(t.reload(), "config: a added");
    ASSERT_TRUE(t.ticksUntil([&] { return t.entities("a") == 2; }));
    if (off) {
      t.a().turnSource("a", false);
      ASSERT_TRUE(t.ticksUntil([&] { return t.entities("a") == 0; }));
    }
    replaceFile(t.path, "modules:\n" + t.entry("a", a3));
    ASSERT_TRUE(t.taken(2));
    EXPECT_EQ(t.note(), off ? "config: a changed" : "config: a restarted");
    if (off) {
      quietFor(300ms);
      t.tick();
      EXPECT_EQ(t.entities("a"), 0);
      EXPECT_FALSE(t.w->host().Running(model::ModuleID("a")));
      t.a().turnSource("a", true);  // turned on again, it runs its new options
    }
    ASSERT_TRUE(t.ticksUntil([&] { return t.entities("a") == 3; }));
  }
}

// a and b added by a reload, b then turned off and remembered; the
// configuration then drops b. breakSave makes sources.yaml unreplaceable.
std::string dropTurnedOff(bool breakSave) {
  reloadRig t("modules: []\n");
  std::string a = t.csv("a", 1), b = t.csv("b", 1);
  writeInPlace(t.path, "modules:\n" + t.entry("a", a) + t.entry("b", b));
  EXPECT_EQ(t.reload(), "config: a, b added");
  t.a().turnSource("b", false);
  std::string remembered = t.d.path + "/state/sources.yaml";
  EXPECT_EQ(*kernel::LoadSources(remembered), std::vector<std::string>{"b"});
  if (breakSave) {
    fs::remove(remembered);
    fs::create_directories(remembered + "/x");  // nothing can be renamed over it now
  }
  replaceFile(t.path, "modules:\n" + t.entry("a", a));
  EXPECT_TRUE(t.taken(2));
  EXPECT_FALSE(t.w->off().Has("b"));
  if (!breakSave) {
    EXPECT_TRUE(kernel::LoadSources(remembered)->empty());
  }
  return t.note();
}

TEST(ReloadModules, ARemovedModuleThatWasOffLeavesSourcesYaml) {
  EXPECT_EQ(dropTurnedOff(false), "config: b removed");
}

TEST(ReloadModules, AFailedSaveOfSourcesYamlJoinsTheNote) {
  std::string note = dropTurnedOff(true);
  EXPECT_TRUE(note.starts_with("config: b removed; sources turned off are not remembered: ")) << note;
}

TEST(ReloadModules, MoreChangesThanTheQueueHasRoomForApplyNothing) {
  reloadRig t("home: a\nmodules: []\n", false);  // no sources task: requests stay queued
  for (size_t i = 0; i + 1 < world::kChanges; i++) ASSERT_TRUE(t.w->request(sourceChange{"z", false, {}, {}}));
  std::string a = t.csv("a", 1), b = t.csv("b", 1);
  writeInPlace(t.path, "home: b\nmodules:\n" + t.entry("a", a) + t.entry("b", b));
  EXPECT_EQ(t.reload(), "config not loaded: too many changes to sources at once; try again");
  EXPECT_TRUE(t.w->instances()->empty());
  EXPECT_TRUE(t.a().config.Modules.empty());
  EXPECT_EQ(t.a().home, "a");
}

// ---- texts ----

TEST(ReloadError, QuotedValuesGoAndCredentialsAreScrubbed) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"line 3: effects \"medium\": want full or low", "line 3: effects: want full or low"},
      {"bad \"a \\\"b\\\" c\" here", "bad here"},
      {"key `x y` and `z`", "key and"},
      {"\"lead\" text", "text"},
      {"get http://user:hunter2@db.example/x: refused", "get http://[redacted]@db.example/x: refused"},
      {"two\nlines", "two lines"},
  };
  for (const Case& c : cases) EXPECT_EQ(reloadError(base::New(c.in)).Text(), c.want) << c.in;
  base::Error wrapped = base::Errorf("outer: %w", base::New("inner"));
  EXPECT_FALSE(base::Is(reloadError(wrapped), wrapped));
}

// ---- the real program ----

// Under Xvfb with the stand-in, --config naming a link into another folder:
// a sed -i that adds a file module reloads, a bad edit changes nothing, and
// deleting the real file's folder ends the watch while the program goes on.
TEST(ReloadProgram, TheRealBinaryFollowsALinkedConfigAndOutlivesItsFolder) {
  auto x = base::Xvfb::Start(1280, 900);
  if (!x) GTEST_SKIP() << "no Xvfb: " << x.error().Text();
  folder home;
  std::string real = home.path + "/real", links = home.path + "/links";
  fs::create_directories(real);
  fs::create_directories(links);
  std::string target = real + "/config.yaml", link = links + "/config.yaml";
  writeInPlace(target, "modules: []\n");
  fs::create_symlink(target, link);
  std::string csv = home.path + "/extra.csv";
  writeInPlace(csv, "name\nx1\n");
  setenv("DISPLAY", (*x)->Display().c_str(), 1);
  setenv("VANTREL_SDL3", VANTREL_STANDIN, 1);
  const char* was = getenv("HOME");
  std::string oldHome = was ? was : "";
  setenv("HOME", home.path.c_str(), 1);
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) unsetenv(v);
  auto c = base::Child::Start({std::string(VANTREL_BINARY_DIR) + "/cmd/vantrel/vantrel", "--config", link});
  if (was)
    setenv("HOME", oldHome.c_str(), 1);
  else
    unsetenv("HOME");
  ASSERT_TRUE(c) << c.error().Text();
  base::Child& p = **c;
  ASSERT_TRUE(p.WaitFor("first frame", 60s)) << p.Log();
  std::string script = home.path + "/add.sed";
  writeInPlace(script, "s|^modules: \\[\\]$|modules:\\n  - {kind: file, name: extra, options: {files: [{path: " + csv +
                           ", entities: {kind: host, id: name}}]}}|\n");
  ASSERT_EQ(sh("sed -i -f " + script + " " + target), 0);
  ASSERT_TRUE(p.WaitFor("config reloaded", 30s)) << p.Log();
  EXPECT_NE(p.Log().find("changes=\"config: extra added\""), std::string::npos) << p.Log();
  ASSERT_EQ(sh("sed -i 's/^modules:$/effects: medium\\nmodules:/' " + target), 0);
  ASSERT_TRUE(p.WaitFor("config not loaded", 30s)) << p.Log();
  EXPECT_NE(p.Log().find("effects: want full or low"), std::string::npos) << p.Log();
  EXPECT_EQ(count(p.Log(), "config reloaded"), 1u);
  fs::remove_all(real);
  ASSERT_TRUE(p.WaitFor("config watch", 30s)) << p.Log();
  quietFor(500ms);
  EXPECT_EQ(kill(p.Pid(), 0), 0) << "the program goes on";
  kill(p.Pid(), SIGTERM);
  EXPECT_EQ(p.Wait(30s), 0) << p.Log();
  for (const char* v : {"DISPLAY", "VANTREL_SDL3"}) unsetenv(v);
}

}  // namespace
}  // namespace vantrel::app
