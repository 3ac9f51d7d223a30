/*
 * Checks the path rules against environments held in maps or lambdas, so that the results do not
 * depend on the machine running them. Only the accessor test reads and changes the real process
 * environment, because the accessors take no lookup. The table varies the inputs and compares the
 * fields that show each rule, while a separate test compares one complete record.
 */
#include "internal/kernel/paths.h"

#include <gtest/gtest.h>

#include <map>

namespace vantrel::kernel {
namespace {

// The lookup owns its map, so a temporary can be passed in. std::less<> lets find take the
// string_view directly, without building a std::string key.
EnvLookup envOf(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Each row pins one rule of pathsNamed. In "every override" the relative HOME is still used for
// the state paths, although a relative XDG value is dropped, and "/c//" loses both slashes before
// the folder name is added. "nothing cleaned" shows that ".." and inner double slashes pass
// through unchanged.
TEST(Paths, Table) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    std::string config, state, requestLog, actionLog, downloads, control;
  } cases[] = {
      {"home only", {{"HOME", "/home/ann"}}, "/home/ann/.config/vantrel/config.yaml",
       "/home/ann/.local/state/vantrel/state.yaml", "/home/ann/.local/state/vantrel/nl-log.jsonl",
       "/home/ann/.local/state/vantrel/actions.jsonl", "/home/ann/.cache/vantrel/downloads",
       "/home/ann/.local/state/vantrel/control/control.sock"},
      {"trailing slash", {{"HOME", "/home/ann/"}}, "/home/ann/.config/vantrel/config.yaml",
       "/home/ann/.local/state/vantrel/state.yaml", "/home/ann/.local/state/vantrel/nl-log.jsonl",
       "/home/ann/.local/state/vantrel/actions.jsonl", "/home/ann/.cache/vantrel/downloads",
       "/home/ann/.local/state/vantrel/control/control.sock"},
      {"root home", {{"HOME", "/"}}, "/.config/vantrel/config.yaml", "/.local/state/vantrel/state.yaml",
       "/.local/state/vantrel/nl-log.jsonl", "/.local/state/vantrel/actions.jsonl",
       "/.cache/vantrel/downloads", "/.local/state/vantrel/control/control.sock"},
      {"state moved", {{"HOME", "/home/ann"}, {"XDG_STATE_HOME", "/x/"}},
       "/home/ann/.config/vantrel/config.yaml", "/x/vantrel/state.yaml", "/x/vantrel/nl-log.jsonl",
       "/x/vantrel/actions.jsonl", "/home/ann/.cache/vantrel/downloads",
       "/x/vantrel/control/control.sock"},
      {"relative values ignored",
       {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "conf"}, {"XDG_CACHE_HOME", "c"},
        {"XDG_RUNTIME_DIR", "run"}},
       "/home/ann/.config/vantrel/config.yaml", "/home/ann/.local/state/vantrel/state.yaml",
       "/home/ann/.local/state/vantrel/nl-log.jsonl", "/home/ann/.local/state/vantrel/actions.jsonl",
       "/home/ann/.cache/vantrel/downloads", "/home/ann/.local/state/vantrel/control/control.sock"},
      {"every override",
       {{"HOME", "rel"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_CACHE_HOME", "/c//"},
        {"XDG_RUNTIME_DIR", "/run/user/1000"}},
       "/cfg/vantrel/config.yaml", "rel/.local/state/vantrel/state.yaml",
       "rel/.local/state/vantrel/nl-log.jsonl", "rel/.local/state/vantrel/actions.jsonl",
       "/c/vantrel/downloads", "/run/user/1000/vantrel/control.sock"},
      {"nothing cleaned", {{"HOME", "/a/../b//c"}}, "/a/../b//c/.config/vantrel/config.yaml",
       "/a/../b//c/.local/state/vantrel/state.yaml", "/a/../b//c/.local/state/vantrel/nl-log.jsonl",
       "/a/../b//c/.local/state/vantrel/actions.jsonl", "/a/../b//c/.cache/vantrel/downloads",
       "/a/../b//c/.local/state/vantrel/control/control.sock"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, as all rows share the same assertions.
    SCOPED_TRACE(c.name);
    auto p = PathsFor(envOf(c.env));
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_EQ(p->ConfigFile, c.config);
    EXPECT_EQ(p->StateFile, c.state);
    EXPECT_EQ(p->RequestLog, c.requestLog);
    EXPECT_EQ(p->ActionLog, c.actionLog);
    EXPECT_EQ(p->DownloadsDir, c.downloads);
    EXPECT_EQ(p->ControlSocket, c.control);
  }
}

// Covers the fields the table leaves out, such as PlacesFile, ModulesDir and CacheDir. The
// initializer is positional, so it must follow the declaration order in Paths: a field inserted in
// the middle shifts the values after it. The defaulted operator== then compares every member.
TEST(Paths, EveryField) {
  auto p = PathsFor(envOf({{"HOME", "/h"}, {"XDG_CACHE_HOME", "/c"}}));
  ASSERT_TRUE(p.has_value());
  Paths want{"/h/.config/vantrel/config.yaml",
             "/h/.local/state/vantrel/state.yaml",
             "/h/.local/state/vantrel/places.yaml",
             "/h/.local/state/vantrel/sources.yaml",
             "/h/.local/state/vantrel/windows.yaml",
             "/h/.local/state/vantrel/modules",
             "/h/.local/state/vantrel/revocations",
             "/h/.local/state/vantrel/updates.yaml",
             "/h/.local/state/vantrel/nl-log.jsonl",
             "/h/.local/state/vantrel/actions.jsonl",
             "/c/vantrel",
             "/c/vantrel/downloads",
             "/h/.local/state/vantrel/control/control.sock"};
  EXPECT_EQ(*p, want);
}

TEST(Paths, NoHomeFailsBeforeXDG) {
  bool askedXDG = false;
  // Answers any name but HOME with a usable absolute path and records that it was asked. The test
  // thus proves that the missing home ends the computation before an XDG variable is looked up.
  EnvLookup env = [&](std::string_view name) -> std::string {
    if (name == "HOME") return "";
    askedXDG = true;
    return "/x";
  };
  auto p = PathsFor(env);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(base::Is(p.error(), ErrNoHome));
  EXPECT_EQ(p.error().Text(), "paths: no home directory is set");
  EXPECT_FALSE(askedXDG);
}

// The former folder name must appear below the runtime directory as well, so the two names never
// share a control socket there.
TEST(Paths, Legacy) {
  auto env = envOf({{"HOME", "/home/ann"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}});
  auto p = LegacyPathsFor(env);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->ConfigFile, "/home/ann/.config/lornwick/config.yaml");
  EXPECT_EQ(p->StateFile, "/home/ann/.local/state/lornwick/state.yaml");
  EXPECT_EQ(p->ControlSocket, "/run/user/1000/lornwick/control.sock");
}

// Exercises the joiner alone: a root element, trailing separators before and at the end, and dot
// elements that must survive.
TEST(Paths, Join) {
  Joiner join = joinerFor("/");
  EXPECT_EQ(join({"/", "x"}), "/x");
  EXPECT_EQ(join({"a//", "b/", "c/"}), "a/b/c/");
  EXPECT_EQ(join({"a", ".", "..", "b"}), "a/./../b");
}

TEST(Paths, Accessors) {
  const char* old = std::getenv("HOME");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
  // the variable.
  std::string saved = old ? old : "";
  setenv("HOME", "/home/zed", 1);
  // An absolute value inherited from the machine would take the place of "/home/zed/.config" and
  // break the expectation below.
  unsetenv("XDG_CONFIG_HOME");
  auto cfg = ConfigPath();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(*cfg, "/home/zed/.config/vantrel/config.yaml");
  // No reset is needed between the two calls, since an accessor keeps no earlier result and sees
  // the changed environment.
  unsetenv("HOME");
  auto none = DownloadsPath();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), ErrNoHome));
  if (old) setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace vantrel::kernel
