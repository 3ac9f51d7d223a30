/*
 * Exercises the keymap end to end, from YAML text and a default table through NewKeymap to the
 * commands that Press runs. KeymapRig registers commands that append their id to ran, so a test
 * presses strokes at chosen times and compares that list. Time is passed in by hand, which makes
 * the chord window exact without sleeping. Two tests build their own registry instead, to check
 * faulty defaults and the error of a failing command, and one reads the overrides alone.
 */
#include "internal/command/keymap.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/yaml.h"

namespace vantrel::command {
namespace {

using namespace input;
using namespace std::chrono_literals;

Stroke st(Key k, Mod m = 0) { return {k, m}; }

// Order matters: for a command with several keys, Keymap::Keys shows the first row, so h is the
// hint for view.pan-left rather than left, and [ for time.back rather than the chord.
const std::vector<DefaultBinding> kDefaults = {
    {"primary+q", "app.quit", ""},
    {"h", "view.pan-left", ""},
    {"j", "view.pan-down", ""},
    {"k", "view.pan-up", ""},
    {"l", "view.pan-right", ""},
    {"left", "view.pan-left", ""},
    {"[", "time.back", ""},
    {"]", "time.forward", ""},
    {"primary+t left", "time.back", ""},
    {"primary+t right", "time.forward", ""},
    {"0", "view.home", ""},
    {"t", "time.live", ""},
    {"g h", "help.show", ""},
    {"?", "help.show", ""},
    {"primary+k", "palette.open", ""},
    {"primary+l", "lens.set name=grid", ""},
    {"cmd+w", "window.close", "darwin"},
};

// The commands capture this, so the rig must stay in place and outlive the keymaps built from its
// registry.
struct KeymapRig {
  Registry reg;
  std::vector<std::string> ran;
  Keymap::Time t0 = Keymap::Time{} + 1000s;

  KeymapRig() {
    for (const char* id : {"app.quit", "view.pan-left", "view.pan-down", "view.pan-up",
                           "view.pan-right", "time.back", "time.forward", "view.home", "time.live",
                           "help.show", "palette.open", "window.close"}) {
      EXPECT_FALSE(reg.Add({id, id, {}, [this, id = std::string(id)](const Args&) {
                              ran.push_back(id);
                            }}));
    }
    EXPECT_FALSE(reg.Add({"lens.set",
                          "Switch lens",
                          {{"name", "lens", true, OneOf("grid", "topology")}},
                          [this](const Args& a) { ran.push_back("lens.set " + *a.Get("name")); }}));
    // The source of values adds none, so no name can pass when the command runs; OverrideCases
    // relies on that.
    EXPECT_FALSE(reg.Add({"place.go",
                          "Go to a bookmark",
                          {{"name", "bookmark", true, Listed([](std::vector<std::string>&) {})}},
                          [this](const Args&) { ran.push_back("place.go"); }}));
  }

  Keymap make(std::string_view yaml) {
    auto km = tryMake(yaml);
    EXPECT_TRUE(km.has_value()) << km.error().Text();
    return std::move(*km);
  }
  // Reads the keymap section and builds for linux, so primary means ctrl throughout. A reading
  // error returns before NewKeymap sees the registry.
  base::Result<Keymap> tryMake(std::string_view yaml) {
    auto root = yaml::Parse(yaml);
    EXPECT_TRUE(root.has_value());
    auto ov = ReadOverrides(root->Find("keymap"));
    if (!ov) return base::Fail(ov.error());
    return NewKeymap(reg, "linux", kDefaults, *ov);
  }
};

TEST(Keymap, Defaults) {
  KeymapRig f;
  Keymap km = f.make("");
  EXPECT_EQ(km.Keys({"view.pan-left", "view.pan-down", "view.pan-up", "view.pan-right"}), "hjkl");
  EXPECT_EQ(km.Keys({"time.back", "time.forward"}), "[ ]");
  EXPECT_EQ(km.Keys({"app.quit"}), "Ctrl+Q");
  EXPECT_EQ(km.Keys({"lens.set"}), "");  // bound only with arguments
  EXPECT_EQ(km.Keys({"app.quit", "palette.open"}), "Ctrl+Q/Ctrl+K");
  EXPECT_EQ(km.Bindings().size(), kDefaults.size() - 1);  // the darwin row is skipped
  // The default is written primary+l; the stroke matches because add converts it to ctrl+l for
  // linux.
  EXPECT_TRUE(km.Press(st('l', ModCtrl), f.t0));
  EXPECT_EQ(f.ran, (std::vector<std::string>{"lens.set grid"}));
  auto after = km.After(st('t', ModCtrl));
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].Command, "time.back");
  EXPECT_EQ(after[1].Command, "time.forward");
  EXPECT_EQ(km.Name(after[0].Keys), "Ctrl+T Left");
  // Written keeps the unconverted form although Keys holds ctrl.
  EXPECT_EQ(after[0].Written, *ParseSeq("primary+t left"));
}

TEST(Keymap, ChordTiming) {
  KeymapRig f;
  Keymap km = f.make("");
  Stroke ctrlT = st('t', ModCtrl), left = st(KeyLeft);

  // too late: left runs alone
  EXPECT_TRUE(km.Press(ctrlT, f.t0));
  EXPECT_TRUE(km.Pending());
  EXPECT_TRUE(km.Waiting(f.t0 + 500ms).second);
  // Age alone does not disarm: Waiting turns false, but Pending stays true until the next press.
  EXPECT_FALSE(km.Waiting(f.t0 + 1200ms).second);
  EXPECT_TRUE(km.Pending());
  // 1200 ms exceeds the window, so the stroke is looked up on its own and pans left.
  EXPECT_TRUE(km.Press(left, f.t0 + 1200ms));
  EXPECT_EQ(f.ran, (std::vector<std::string>{"view.pan-left"}));
  EXPECT_FALSE(km.Pending());

  // exactly one second still counts, and a modified prefix repeats
  f.ran.clear();
  auto t = f.t0 + 10s;
  EXPECT_TRUE(km.Press(ctrlT, t));
  EXPECT_TRUE(km.Press(left, t + 1s));
  EXPECT_TRUE(km.Pending());
  EXPECT_EQ(km.Waiting(t + 1s).first, ctrlT);
  // Completing the chord restarted the window: this press is 900 ms after the last one and the
  // next is 600 ms after this, although both are over a second from ctrl+t.
  EXPECT_TRUE(km.Press(left, t + 1900ms));
  EXPECT_TRUE(km.Press(st(KeyRight), t + 2500ms));
  EXPECT_EQ(f.ran, (std::vector<std::string>{"time.back", "time.back", "time.forward"}));

  // a prefix without modifiers runs its chord once
  f.ran.clear();
  t += 20s;
  // The ctrl+t chord above is still armed but long expired, so g is taken fresh.
  EXPECT_TRUE(km.Press(st('g'), t));
  EXPECT_TRUE(km.Press(st('h'), t + 100ms));
  EXPECT_FALSE(km.Pending());
  EXPECT_TRUE(km.Press(st('h'), t + 200ms));
  EXPECT_EQ(f.ran, (std::vector<std::string>{"help.show", "view.pan-left"}));

  // a stroke that completes no chord is taken fresh
  f.ran.clear();
  EXPECT_TRUE(km.Press(st('g'), t + 5s));
  // g j is not a chord, so j clears the armed g and runs alone; z then finds nothing bound.
  EXPECT_TRUE(km.Press(st('j'), t + 5100ms));
  EXPECT_FALSE(km.Press(st('z'), t + 5200ms));
  EXPECT_EQ(f.ran, (std::vector<std::string>{"view.pan-down"}));
}

TEST(Keymap, ChordWithFakeClock) {
  KeymapRig f;
  Keymap km = f.make("");
  base::FakeClock clock;
  static_assert(std::is_same_v<Keymap::Time, base::Clock::SteadyTime>);
  EXPECT_TRUE(km.Press(st('t', ModCtrl), clock.Steady()));
  clock.Advance(1s);
  EXPECT_TRUE(km.Press(st(KeyRight), clock.Steady()));
  // One millisecond past the window, counted from the chord completed by the last press.
  clock.Advance(1001ms);
  EXPECT_FALSE(km.Waiting(clock.Steady()).second);
  EXPECT_FALSE(km.Press(st(KeyRight), clock.Steady()));  // too late, and unbound alone
  EXPECT_EQ(f.ran, (std::vector<std::string>{"time.forward"}));
}

TEST(Keymap, OverrideCases) {
  KeymapRig f;
  {
    // The null value of H unbinds shift+h, while h is rebound; the default t is dropped because t
    // n makes it a prefix.
    Keymap km = f.make("keymap:\n  t n: time.live\n  \"0\": \"\"\n  h: view.home\n  H:\n");
    // t no longer runs alone; it arms the user's chord
    EXPECT_TRUE(km.Press(st('t'), f.t0));
    EXPECT_TRUE(km.Pending());
    EXPECT_TRUE(km.Press(st('n'), f.t0 + 10ms));
    // The unbinding is itself an entry for 0 with no command, so it blocks the default view.home
    // row.
    EXPECT_FALSE(km.Press(st('0'), f.t0 + 20ms));
    EXPECT_EQ(km.Keys({"view.home"}), "h");
    EXPECT_TRUE(km.Press(st('h'), f.t0 + 30ms));
    EXPECT_FALSE(km.Press(st('h', ModShift), f.t0 + 40ms));
    EXPECT_EQ(f.ran, (std::vector<std::string>{"time.live", "view.home"}));
    // the user's binding comes first
    EXPECT_EQ(km.Bindings()[0].Command, "time.live");
    EXPECT_EQ(km.Bindings()[0].Line, 2);
  }
  {
    Keymap km = f.make("keymap:\n  \"0\": \"\"\n");
    EXPECT_EQ(km.Keys({"view.home"}), "");
  }
  {
    // ctrl+t alone drops the default chords on primary+t without a message
    Keymap km = f.make("keymap:\n  ctrl+t: time.live\n");
    EXPECT_TRUE(km.After(st('t', ModCtrl)).empty());
    // The rig is shared by the blocks, so commands run in the first one are still listed.
    f.ran.clear();
    EXPECT_TRUE(km.Press(st('t', ModCtrl), f.t0));
    EXPECT_FALSE(km.Pending());
    EXPECT_EQ(f.ran, (std::vector<std::string>{"time.live"}));
  }
  {
    // listed values are not examined when binding
    Keymap km = f.make("keymap:\n  p: place.go name=later\n");
    EXPECT_FALSE(km.Press(st('p'), f.t0));  // the run fails: nothing listed
  }
}

TEST(Keymap, Errors) {
  KeymapRig f;
  // The first two cases reach the clash from either side: a chord whose first key is bound, and a
  // lone key that already starts a chord. A malformed call stops ReadOverrides, so x: no.such goes
  // unreported beside y: app.quit z, while two unknown commands are both gathered by NewKeymap.
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"keymap:\n  ctrl+t: time.live\n  ctrl+t x: app.quit\n",
       "line 3: Ctrl+T x: a key cannot both be bound alone and start a chord"},
      {"keymap:\n  ctrl+t x: app.quit\n  ctrl+t: time.live\n",
       "line 3: Ctrl+T: a key cannot both be bound alone and start a chord"},
      {"keymap:\n  x: no.such\n", "line 2: unknown command \"no.such\""},
      {"keymap:\n  x: app.quit now=1\n", "line 2: command \"app.quit\" has no argument \"now\""},
      {"keymap:\n  x: lens.set\n", "line 2: lens.set needs name="},
      {"keymap:\n  x: lens.set name=map\n",
       "line 2: name \"map\" is not one of grid, topology"},
      {"keymap:\n  cmd+w: window.close\n",
       "line 2: \"cmd\" is a macOS key; \"primary\" is Cmd there and Ctrl elsewhere"},
      {"keymap:\n  x: no.such\n  y: app.quit z\n", "line 3: argument \"z\" should be name=value"},
      {"keymap:\n  a: no.one\n  b: no.two\n",
       "line 2: unknown command \"no.one\"\nline 3: unknown command \"no.two\""},
      {"keymap:\n  escape: app.quit\n", "line 2: key \"escape\": unknown key \"escape\""},
      {"keymap:\n  - a\n", "line 2: keymap must map keys to commands"},
      {"keymap: quit\n", "line 1: keymap must map keys to commands"},
  };
  for (const auto& c : cases) {
    auto km = f.tryMake(c.yaml);
    ASSERT_FALSE(km.has_value()) << c.yaml;
    EXPECT_EQ(km.error().Text(), c.want) << c.yaml;
  }
}

TEST(Keymap, DefaultErrors) {
  Registry reg;
  EXPECT_FALSE(reg.Add({"a.b", "", {}, [](const Args&) {}}));
  // The cmd+w row would fail to convert on linux but is skipped for its platform before that.
  std::vector<DefaultBinding> defaults = {
      {"x", "a.b", ""},        {"x y", "a.b", ""},  // loses silently to x alone
      {"escape", "a.b", ""},   {"y", "gone", ""},
      {"cmd+w", "a.b", "darwin"},
  };
  auto km = NewKeymap(reg, "linux", defaults, {});
  ASSERT_FALSE(km.has_value());
  EXPECT_EQ(km.error().Text(),
            "default \"escape\": key \"escape\": unknown key \"escape\"\n"
            "default \"y\": unknown command \"gone\"");
}

TEST(Keymap, ReadValues) {
  auto root = yaml::Parse("keymap:\n  a: \"\"\n  b:\n  c: [x]\n  d: {k: v}\n  e: time.last span=2d\n");
  ASSERT_TRUE(root.has_value());
  auto ov = ReadOverrides(root->Find("keymap"));
  ASSERT_TRUE(ov.has_value()) << ov.error().Text();
  ASSERT_EQ(ov->size(), 5u);
  // Empty, null, list and mapping values all read as an empty command.
  for (int i = 0; i < 4; i++) EXPECT_EQ((*ov)[i].Command, "") << i;
  // time.last is registered nowhere here; reading does not consult a registry.
  EXPECT_EQ((*ov)[4].Command, "time.last");
  EXPECT_EQ((*ov)[4].Args, (Args{{"span", "2d"}}));
  EXPECT_EQ((*ov)[4].Line, 6);
  auto none = ReadOverrides(root->Find("absent"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace vantrel::command

namespace vantrel::command {
namespace {

TEST(Keymap, AFailingCommandHandsItsErrorToThePresserAndIsNotObserved) {
  Registry reg;
  std::vector<std::string> seen;
  // The observer is called for commands that succeed, so x.fail never reaches seen.
  reg.Observe([&](std::string_view id) { seen.emplace_back(id); });
  ASSERT_FALSE(reg.Add({"x.fail", "", {}, [](const Args&) { return base::New("nothing to open"); }}));
  ASSERT_FALSE(reg.Add({"x.ok", "", {}, [](const Args&) {}}));
  auto km = NewKeymap(reg, "linux", {{"f", "x.fail", ""}, {"o", "x.ok", ""}}, {});
  ASSERT_TRUE(km) << km.error().Text();
  Keymap::Time t{};
  Pressed p = km->Press({'f', 0}, t);
  EXPECT_FALSE(p.Used);
  EXPECT_EQ(p.Err.Text(), "nothing to open");
  p = km->Press({'o', 0}, t);
  EXPECT_TRUE(p.Used);
  EXPECT_FALSE(p.Err);
  EXPECT_FALSE(km->Press({'z', 0}, t));
  EXPECT_EQ(seen, std::vector<std::string>{"x.ok"});
}

}  // namespace
}  // namespace vantrel::command
