// The version text and its level, the click that opens the updates panel,
// and the one offer of missing modules.
#include "internal/app/chrome/version.h"

#include <gtest/gtest.h>

#include "internal/app/app/app.h"
#include "internal/app/world/missing.h"
#include "internal/app/world/world.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/log.h"
#include "internal/kernel/string_writer.h"

namespace vantrel::app {
namespace {

// The answers a test wants from the notices, in the order the table rows fill them: installed,
// newer, fetched, sequence.
struct known {
  std::string in, newer;
  bool got = false;
  int64_t seq = 0;
};
// Reads k afresh on each call, so a test can change an answer between two calls on the same
// object.
struct fakeNotices : updateNotices {
  known k;
  fakeNotices() = default;
  explicit fakeNotices(known kk) : k(std::move(kk)) {}
  std::string installed() override { return k.in; }
  std::string newerApp() override { return k.newer; }
  bool fetched() override { return k.got; }
  int64_t heldSequence() override { return k.seq; }
};

TEST(Version, ReleaseNames) {
  EXPECT_EQ(releaseName("1.2.3", "2026-12-01"), "Vantrel 1.2.3");
  EXPECT_EQ(releaseName("", "2026-12-01"), "Vantrel, built 2026-12-01");
  EXPECT_EQ(releaseName("", ""), "Vantrel development build");
}

// The second and third rows have a newer version and a held index and still give Unknown, which
// shows that the build date and the setting are looked at before either. The last three rows
// differ only in fetched and sequence, so each of those is shown to give OK by itself.
TEST(Version, StatusFirstMatchWins) {
  using model::StatusLevel;
  struct tc {
    const char* name;
    known n;
    bool dated, checks;
    std::string text;
    StatusLevel level;
  } cases[] = {
      {"installed, checks off", {"1.3.0", "", false, 0}, true, false, "V; restart for 1.3.0", StatusLevel::Warn},
      {"checks off, nothing installed", {"", "1.4.0", true, 5}, true, false, "V", StatusLevel::Unknown},
      {"no build date", {"", "1.4.0", true, 5}, false, true, "V", StatusLevel::Unknown},
      {"newer out", {"", "1.4.0", true, 5}, true, true, "V; 1.4.0 is out", StatusLevel::Warn},
      {"fetched", {"", "", true, 0}, true, true, "V", StatusLevel::OK},
      {"held index", {"", "", false, 3}, true, true, "V", StatusLevel::OK},
      {"nothing known", {"", "", false, 0}, true, true, "V", StatusLevel::Unknown},
  };
  for (auto& c : cases) {
    fakeNotices n(c.n);
    versionState st = versionStatus(n, c.dated, c.checks);
    std::string text;
    appendVersionText(text, "V", st);
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(st.level, c.level) << c.name;
  }
}

// Five references give two groups. a and d share package and version, e differs in version, and b
// and c are left out, each having a false flag. The names in a group keep the order of the input.
TEST(Missing, GroupedByPackageAndVersion) {
  auto id = [](const char* n) { return model::ModuleID(n); };
  std::vector<externalRef> refs = {
      {id("a"), true, true, "pkg", "1"}, {id("b"), true, false, "pkg", "1"}, {id("c"), false, false, "", ""},
      {id("d"), true, true, "pkg", "1"}, {id("e"), true, true, "pkg", "2"},
  };
  auto got = groupMissing(refs);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].names, (std::vector<model::ModuleID>{id("a"), id("d")}));
  EXPECT_EQ(got[1].version, "2");
}

// The order of the members matters: log is built on out, and w on bus and log. Destruction runs in
// reverse, so the app goes before the world it points to.
struct Shell {
  kernel::StringWriter out;
  std::shared_ptr<kernel::Logger> log = std::make_shared<kernel::Logger>(out, kernel::LevelInfo, kernel::NewRing(16));
  kernel::Bus bus;
  world w{{}, model::StoreOptions{}, bus, log, base::SystemClock()};
  std::unique_ptr<app> a = std::move(*app::make(false, "linux", "x11", theme::Default(), base::SystemClock()));
  Shell() { a->world = &w; }
};

TEST(Version, StripTextFollowsTheNotices) {
  Shell s;
  fakeNotices n;
  s.a->notices = &n;
  s.a->config.Updates.Check = false;
  s.a->stripVersion();
  // Taken from the same functions the strip draws on, so the test holds whether or not the build
  // set a version or a date.
  const std::string name = releaseName(releaseVersion(), buildDate());
  EXPECT_EQ(s.a->strip.Version, name);
  EXPECT_EQ(s.a->strip.VersionLevel, model::StatusLevel::Unknown);
  // Checks are still off here, so the change to Warn also shows that an installed release does not
  // depend on them.
  n.k.in = "2.0.0";
  s.a->stripVersion();
  EXPECT_EQ(s.a->strip.Version, name + "; restart for 2.0.0");
  EXPECT_EQ(s.a->strip.VersionLevel, model::StatusLevel::Warn);
}

// The first call is turned away before findMissing runs, so an open updates panel does not use up
// the one question of the run. The second asks and opens the panel; the third finds it closed
// again and still does not ask.
TEST(Missing, AskedOncePerRunAndNotWhileTheUpdatesPanelIsOpen) {
  Shell s;
  int asked = 0;
  s.a->findMissing = [&] {
    asked++;
    return std::vector<missingModule>{{"pkg", "1", {model::ModuleID("x")}}};
  };
  pane& p = s.a->current();
  p.updates.open = true;
  EXPECT_FALSE(s.a->askMissing());
  EXPECT_EQ(asked, 0);
  p.updates.open = false;
  // Opened so that the offer has another panel to close.
  p.sources.Open();
  EXPECT_TRUE(s.a->askMissing());
  EXPECT_TRUE(p.updates.open);
  EXPECT_TRUE(p.updates.stale);
  EXPECT_FALSE(p.sources.IsOpen());
  ASSERT_EQ(p.updates.missing.size(), 1u);
  p.updates.open = false;
  EXPECT_FALSE(s.a->askMissing());
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(s.w.missingModules().empty());  // no external modules in this build
}

}  // namespace
}  // namespace vantrel::app
