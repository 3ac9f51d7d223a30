/*
 * Drives a FlagSet with argument lists and checks what it stores, what it leaves over and what it
 * prints on failure. Each case builds its own Flags fixture, which registers a string, a boolean
 * and a callback flag that write into the fixture's members. Parse then runs once, and the test
 * compares those members, Args() or the text in out.
 */
#include "base/flag.h"

#include <gtest/gtest.h>

namespace vantrel::base {
namespace {

struct Flags {
  std::string config;
  bool demo = false;
  std::string seen;
  FlagSet set{"test"};
  Flags() {
    set.String("config", &config, "config file");
    set.Bool("demo", &demo, "open the demo");
    // The callback captures this, so a Flags must stay where it was built; a copy would still
    // write to the first object's seen.
    set.Value("wait", "duration",
              [this](std::string_view v) -> Error {
                if (v == "bad") return New("parse error");
                seen = std::string(v);
                return Error();
              },
              "how long");
    set.SetUsage([] { return std::string("USAGE\n"); });
  }
};

TEST(FlagSet, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool demo;
    std::string wait;
    std::vector<std::string> rest;
  } cases[] = {
      {{"--config", "a.yaml"}, "a.yaml", false, "", {}},
      {{"-config=b.yaml", "-demo"}, "b.yaml", true, "", {}},
      {{"--demo=false", "--wait", "5s", "x", "-demo"}, "", false, "5s", {"x", "-demo"}},
      {{"--demo", "bookmarks"}, "", true, "", {"bookmarks"}},
      {{"--", "-demo"}, "", false, "", {"-demo"}},
      {{"--config="}, "", false, "", {}},
  };
  // Parsing stops at the first plain argument: with --wait 5s x -demo, the -demo after x stays in
  // rest and demo keeps false.
  for (const auto& c : cases) {
    Flags f;
    std::string out;
    ASSERT_FALSE(f.set.Parse(c.args, out)) << out;
    EXPECT_EQ(f.config, c.config);
    EXPECT_EQ(f.demo, c.demo);
    EXPECT_EQ(f.seen, c.wait);
    EXPECT_EQ(f.set.Args(), c.rest);
  }
}

TEST(FlagSet, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope\nUSAGE\n"},
      {{"--config"}, "flag needs an argument: -config\nUSAGE\n"},
      {{"--wait=bad"}, "invalid value \"bad\" for flag -wait: parse error\nUSAGE\n"},
      {{"--demo=maybe"}, "invalid boolean value \"maybe\" for -demo: parse error\nUSAGE\n"},
      {{"---x"}, "bad flag syntax: ---x\nUSAGE\n"},
      {{"-help"}, "USAGE\n"},
  };
  for (const auto& c : cases) {
    Flags f;
    std::string out;
    Error e = f.set.Parse(c.args, out);
    // Help counts as an error too: -help yields a set Error but prints the usage text alone.
    EXPECT_TRUE(e);
    EXPECT_EQ(out, c.want);
  }
  Flags f;
  std::string out;
  EXPECT_TRUE(Is(f.set.Parse({"-h"}, out), ErrHelp));
}

TEST(FlagSet, Defaults) {
  Flags f;
  EXPECT_EQ(f.set.Defaults(),
            "  -config string\n    \tconfig file\n"
            "  -demo\n    \topen the demo\n"
            "  -wait duration\n    \thow long\n");
}

}  // namespace
}  // namespace vantrel::base
