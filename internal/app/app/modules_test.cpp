// The packages side in the application: refusals from the world's hooks in
// the note, the dots and the sources rows, and the two module commands over
// a real revocation store and the install task.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <thread>

#include "internal/app/app/app.h"
#include "internal/app/world/world.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/log.h"
#include "internal/kernel/string_writer.h"
#include "internal/packages/packages.h"

namespace vantrel::app {
namespace {

namespace fs = std::filesystem;

// Sets a variable (or unsets it) and puts the old value back at its end.
struct modulesEnv {
  std::string name;
  std::optional<std::string> old;
  // The old value is copied before the variable is changed, since the pointer from getenv may not
  // survive setenv. A null value unsets the variable, which is not the same as setting it to an
  // empty string.
  modulesEnv(std::string n, const char* value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value)
      ::setenv(name.c_str(), value, 1);
    else
      ::unsetenv(name.c_str());
  }
  // The optional tells a variable that was unset from one that was empty, so each goes back to
  // exactly its former state.
  ~modulesEnv() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

struct ModulesShell {
  kernel::StringWriter out;
  std::shared_ptr<kernel::Logger> log = std::make_shared<kernel::Logger>(out, kernel::LevelInfo, kernel::NewRing(16));
  kernel::Bus bus;
  std::string home;
  std::unique_ptr<world> w;
  std::unique_ptr<app> a;

  // Declared last, so the variables are put back before the world and the logger are destroyed.
  std::vector<std::unique_ptr<modulesEnv>> env;

  ModulesShell() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/vantrel-modules-XXXXXX";
    home = ::mkdtemp(tmpl);
    // With HOME in the temporary directory, "~" in the commands' paths leads there. The XDG
    // variables would take precedence over HOME, so they are unset. All this comes before the
    // world and the app are made.
    env.push_back(std::make_unique<modulesEnv>("HOME", home.c_str()));
    for (const char* v : {"XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
      env.push_back(std::make_unique<modulesEnv>(v, nullptr));
    w = std::make_unique<world>(std::vector<modhost::Instance>{{model::ModuleID("web"), "file", nullptr, {}}},
                                model::StoreOptions{}, bus, log, base::SystemClock());
    w->useRevocations(packages::openRevocations(nullptr, log, home + "/revocations"));
    a = std::move(*app::make(false, "linux", "x11", theme::Default(), base::SystemClock()));
    a->world = w.get();
  }
  // The app is dropped first, ahead of both the directory and the world it points at.
  ~ModulesShell() {
    a.reset();
    fs::remove_all(home);
  }
  // Gives the command's error text, or an empty string on success. A package that fails to install
  // shows in the note, not here.
  std::string run(const std::string& id, const std::string& file) {
    base::Error err = a->cmds.Run(id, command::Args{{"file", file}});
    return err ? err.Text() : "";
  }
  std::string note() { return a->current().note; }
  // Steps the application until the note is no longer the one given.
  std::string noteAfter(const std::string& was) {
    // Waits at most 2000 rounds of 10 ms, about 20 seconds plus the work itself. When that runs
    // out the unchanged note is returned, so the test fails instead of hanging.
    for (int i = 0; i < 2000 && note() == was; i++) {
      (void)a->syncWhy();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return note();
  }
};

TEST(Modules, RefusalsReachTheNoteTheDotsAndTheSourcesRows) {
  ModulesShell s;
  // The hook fires before the app has made its packages side, so the refusal has to be kept until
  // a later pass polls for it and writes the note.
  s.w->packages()->refusedHook(model::ModuleID("web"), modhost::Refused{"its package signature doesn't verify", ""});
  EXPECT_EQ(s.noteAfter(""), "web is locked: its package signature doesn't verify");
  EXPECT_FALSE(s.a->cmds.Run("source.list", {}));
  (void)s.a->syncWhy();
  pane& p = s.a->current();
  ASSERT_EQ(p.sources.View().Rows.size(), 1u);
  EXPECT_EQ(p.sources.View().Rows[0].About, "file · locked · its package signature doesn't verify");
  EXPECT_EQ(p.sources.View().Note, "") << "no list is held";

  // Five undeclared actions: the note names the first three and counts the remaining two.
  s.w->packages()->undeclaredHook(model::ModuleID("web"), {"a", "b", "c", "d", "e"});
  EXPECT_EQ(s.noteAfter(s.note()), "web offers actions its manifest doesn't declare, left out: a, b, c and 2 more");
}

TEST(Modules, InstallAndRevocationCommands) {
  ModulesShell s;
  // The parameter check turns down the .zip name before the handler runs, so the note stays empty.
  EXPECT_NE(s.run("modules.install", "x.zip"), "") << "refused by the parameter check";
  EXPECT_EQ(s.note(), "");
  EXPECT_EQ(s.run("modules.install", "~/pkgs/x.vtmod.tar.gz"), "");
  // The first note appears at once, while the outcome comes from the install task in a later pass,
  // hence noteAfter.
  EXPECT_EQ(s.note(), "installing the package…");
  std::string got = s.noteAfter("installing the package…");
  EXPECT_TRUE(got.starts_with("the package isn't installed: ")) << got;
  // The full path in the message shows that "~" was expanded to the test's HOME.
  EXPECT_NE(got.find(s.home + "/pkgs/x.vtmod.tar.gz"), std::string::npos) << got;

  EXPECT_EQ(s.run("modules.revocations.add", "~/nowhere"), "");
  // The note is read without stepping the app, so the list must be judged within the command
  // itself.
  EXPECT_EQ(s.note(), "revocation list refused: can't read it");
  std::ofstream(s.home + "/junk") << "not a list";
  EXPECT_EQ(s.run("modules.revocations.add", "~/junk"), "");
  EXPECT_EQ(s.note().rfind("revocation list refused: ", 0), 0u) << s.note();
}

}  // namespace
}  // namespace vantrel::app
