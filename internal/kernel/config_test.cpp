/*
 * Pins down how configuration text becomes a Config, by running short YAML texts through
 * ParseConfig and comparing the resulting values or the error text. One helper parses and reports
 * a failure, another holds the expected defaults, so that empty text, a lone comment and the
 * default text are measured against the same list. Two tables then carry the accepted and the
 * refused inputs. The last tests pair parsed settings with a desktop look and check which theme
 * and which motion setting come out.
 */
#include "internal/kernel/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vantrel::kernel {
namespace {

// The desktop settings that ThemeFor and ReduceMotion's For are given here. In the cases below
// Scheme 2 leads to the light theme, while 0 and 1 both lead to dark. HighContrast outranks
// Scheme: {2, true, false} gives high-contrast, not light.
struct Look {
  uint8_t Scheme = 0;
  bool HighContrast = false;
  bool ReduceMotion = false;
};

// Turns a parse failure into a recorded test failure and then carries on with a default Config, so
// callers can use the result without checking it. The message after EXPECT_TRUE is built only when
// the check fails, which is why error() may be called there.
Config parse(std::string_view text) {
  auto c = ParseConfig(text);
  EXPECT_TRUE(c) << text << "\n-> " << c.error().Text();
  return c ? *c : Config{};
}

// The defaults of the table; the default text adds the two module entries.
void expectDefaults(const Config& c, bool defaultModules = false) {
  EXPECT_EQ(c.ReduceMotion, ReduceMotion::Auto);
  EXPECT_EQ(c.Effects, Effects::Full);
  EXPECT_EQ(c.Theme, theme::Default());
  EXPECT_TRUE(c.themeAuto);
  // The module list is the one place where empty text and the default text lead to different
  // values, so the caller says which of the two it parsed.
  if (defaultModules) {
    // The entries are indexed right below, so a wrong size has to stop here. ASSERT returns from
    // this helper alone; the calling test goes on after it.
    ASSERT_EQ(c.Modules.size(), 2u);
    EXPECT_EQ(c.Modules[0].Kind, "internal");
    EXPECT_EQ(c.Modules[0].Name, "vantrel");
    EXPECT_EQ(c.Modules[1].Kind, "localhost");
    EXPECT_EQ(c.Modules[1].Name, "this-machine");
    // The options must be absent, not merely empty: the comparison in diff.cpp tells an absent
    // node from an empty mapping.
    EXPECT_FALSE(c.Modules[1].Options.present());
    EXPECT_TRUE(c.Modules[1].Actions.empty());
  } else {
    EXPECT_TRUE(c.Modules.empty());
  }
  // Holds for empty text and for the default text alike, although the rules of the latter carry
  // line numbers. The comparison therefore must not depend on where a rule was written.
  EXPECT_EQ(c.IdentityRules(), model::DefaultIdentityRules());
  EXPECT_EQ(c.Places, Places{});
  EXPECT_TRUE(c.Keymap.empty());
  EXPECT_EQ(c.Home, "");
  EXPECT_EQ(c.NL, NLConfig{});
  // 1280 MiB written out in bytes: 1280 * 1024 * 1024 = 1342177280.
  EXPECT_EQ(c.MemoryLimit, 1342177280);
  EXPECT_EQ(c.Observations, (Observations{true, model::StatusLevel::Warn}));
  // The stored value stays unset while Watches() still answers true. Keeping unset apart from an
  // explicit true lets the default live in the accessor. LensBar and ShowsLensBar() below work the
  // same way.
  EXPECT_FALSE(c.WatchConfig.has_value());
  EXPECT_TRUE(c.Watches());
  EXPECT_FALSE(c.Control.Enabled);
  EXPECT_FALSE(c.Chrome.LensBar.has_value());
  EXPECT_TRUE(c.Chrome.ShowsLensBar());
  EXPECT_EQ(c.Topology, (Topology{0.03, "groups"}));
  EXPECT_EQ(c.Geo, (Geo{"all", "selection"}));
  EXPECT_TRUE(c.Revocations.Check);
  EXPECT_EQ(c.Revocations.Interval, 24 * base::Hour);
  EXPECT_TRUE(c.Revocations.URL.starts_with("https://"));
  EXPECT_TRUE(c.Revocations.URL.ends_with("/v1/index"));
  EXPECT_EQ(c.Updates, (Updates{true, false}));
  EXPECT_TRUE(c.BuiltIn.empty());
  EXPECT_TRUE(c.FollowsDesktop());
  // Both the revocation check and the update check are on by default. AcceptedValues shows the
  // other end, where switching both off makes Fetches() false.
  EXPECT_TRUE(c.Fetches());
}

TEST(Config, EmptyTextGivesDefaults) {
  expectDefaults(parse(""));
  expectDefaults(parse("# only a comment\n"));
  EXPECT_EQ(parse("").Identity[0].Line, 0);
}

TEST(Config, DefaultTextGivesDefaults) {
  Config c = parse(DefaultConfigText());
  expectDefaults(c, true);
  // The rules come from the text, with their lines.
  ASSERT_EQ(c.Identity.size(), 4u);
  EXPECT_GT(c.Identity[0].Line, 0);
  EXPECT_LT(c.Identity[0].Line, c.Identity[3].Line);
  // The theme section is kept as a YAML node beside the resolved theme record, and the default
  // text must supply it as a mapping.
  EXPECT_TRUE(c.themeNode.IsMapping());
  EXPECT_TRUE(DefaultConfigText().starts_with("# "));
  // The commented index address is the default one.
  EXPECT_NE(DefaultConfigText().find(kIndexURL), std::string_view::npos);
  // The assistant's confirm key says which keys answer.
  EXPECT_NE(DefaultConfigText().find("# true asks before each move the model makes (Y allows, N declines)\n"),
            std::string_view::npos);
}

// Parses each text on its own and hands the Config to a small predicate, so a row states just the
// field it is about. Rows with two settings show that they work together, such as both checks off
// giving no fetching at all.
TEST(Config, AcceptedValues) {
  struct Case {
    const char* text;
    std::function<bool(const Config&)> check;
  };
  // The sizes cover the edges of memory_limit: 256MiB and 268435456 are the same number of bytes
  // and the lowest accepted value, and blanks around the number or before the unit are allowed. A
  // key with nothing after it, such as memory_limit or watch_config, keeps its default, but a bare
  // identity key means no rules, the same as an empty list. In the last row the text after the
  // document separator is ignored, so its bad effects value does no harm.
  const Case cases[] = {
      {"memory_limit: 1536MiB", [](const Config& c) { return c.MemoryLimit == 1536LL << 20; }},
      {"memory_limit: 1536 MiB", [](const Config& c) { return c.MemoryLimit == 1536LL << 20; }},
      {"memory_limit: 2GiB", [](const Config& c) { return c.MemoryLimit == 2LL << 30; }},
      {"memory_limit: 256MiB", [](const Config& c) { return c.MemoryLimit == 256LL << 20; }},
      {"memory_limit: 268435456", [](const Config& c) { return c.MemoryLimit == 268435456; }},
      {"memory_limit: \" 2 GiB \"", [](const Config& c) { return c.MemoryLimit == 2LL << 30; }},
      {"memory_limit:", [](const Config& c) { return c.MemoryLimit == kDefaultMemoryLimit; }},
      {"reduce_motion: \"false\"", [](const Config& c) { return c.ReduceMotion == ReduceMotion::Off; }},
      {"reduce_motion: true", [](const Config& c) { return c.ReduceMotion == ReduceMotion::On; }},
      {"effects: low", [](const Config& c) { return c.Effects == Effects::Low; }},
      {"topology: {blobs_below: 0}", [](const Config& c) { return c.Topology == Topology{0, "groups"}; }},
      {"topology: {blobs_below: 1, links: focus}", [](const Config& c) { return c.Topology == Topology{1, "focus"}; }},
      {"geo: {lines: off, trails: all}", [](const Config& c) { return c.Geo == Geo{"off", "all"}; }},
      {"revocations: {interval: 1h}", [](const Config& c) { return c.Revocations.Interval == base::Hour; }},
      {"revocations: {check: false}",
       [](const Config& c) {
         // Naming one field of a section must leave the others at their defaults, so the interval
         // is still 24 hours and the address still kIndexURL.
         return !c.Revocations.Check && c.Revocations.Interval == 24 * base::Hour && c.Revocations.URL == kIndexURL;
       }},
      {"revocations: {url: \"HTTPS://mirror.example.org:8443/v1/index?x=1\"}",
       [](const Config& c) { return c.Revocations.URL == "HTTPS://mirror.example.org:8443/v1/index?x=1"; }},
      {"revocations: {url: \"https://[2001:db8::1]/v1/index\"}", [](const Config& c) { return !c.Revocations.URL.empty(); }},
      {"updates: {check: yes}", [](const Config& c) { return c.Updates.Check; }},
      {"updates: {check: off, download: Y}", [](const Config& c) { return !c.Updates.Check && c.Updates.Download; }},
      {"revocations: {check: no}\nupdates: {check: false}", [](const Config& c) { return !c.Fetches(); }},
      {"observations: {least: info}", [](const Config& c) { return c.Observations.Least == model::StatusLevel::OK; }},
      {"observations: {show: false, least: crit}",
       [](const Config& c) { return c.Observations == Observations{false, model::StatusLevel::Crit}; }},
      {"watch_config:", [](const Config& c) { return !c.WatchConfig && c.Watches(); }},
      {"watch_config: false", [](const Config& c) { return c.WatchConfig == false && !c.Watches(); }},
      {"control: {enabled: true}", [](const Config& c) { return c.Control.Enabled; }},
      {"chrome: {lens_bar: false}", [](const Config& c) { return !c.Chrome.ShowsLensBar(); }},
      {"chrome: {lens_bar: }", [](const Config& c) { return c.Chrome.ShowsLensBar(); }},
      {"identity:", [](const Config& c) { return c.Identity.empty(); }},
      {"identity: []", [](const Config& c) { return c.Identity.empty(); }},
      {"identity:\n  - {name: mac, match: attribute, kinds: [host], keys: [net.mac]}",
       [](const Config& c) {
         return c.Identity.size() == 1 && c.Identity[0].Line == 2 && c.Identity[0].Kinds.size() == 1 &&
                c.Identity[0].Keys == std::vector<std::string>{"net.mac"};
       }},
      {"home: work", [](const Config& c) { return c.Home == "work"; }},
      {"home: \"\"", [](const Config& c) { return c.Home.empty(); }},
      {"modules: []\nnl: {}\nplaces:\nkeymap: {}", [](const Config& c) { return c.Modules.empty(); }},
      {"keymap:\n  ctrl+w: app.quit\n  g h: view.home\n  \"0\": \"\"",
       [](const Config& c) {
         return c.Keymap.size() == 3 && c.Keymap[0].Command == "app.quit" && c.Keymap[1].Line == 3 &&
                c.Keymap[2].Command.empty();
       }},
      {"theme: {name: light}", [](const Config& c) { return c.Theme.Name == "light" && !c.themeAuto && c.FollowsDesktop(); }},
      {"theme: {name: auto, bloom: 0.5}",
       [](const Config& c) { return c.Theme.Name == "dark" && c.themeAuto && c.Theme.Bloom == 0.5f; }},
      {"theme: {name: high-contrast}\nreduce_motion: false",
       [](const Config& c) { return c.Theme.Name == "high-contrast" && !c.FollowsDesktop(); }},
      {"effects: full\n---\neffects: nonsense\n", [](const Config& c) { return c.Effects == Effects::Full; }},
  };
  for (const auto& tc : cases) {
    auto c = ParseConfig(tc.text);
    // The predicate needs a parsed Config, so a text that fails to parse ends the whole table
    // here, with its error shown. A predicate that fails on the next line does not, and the
    // remaining rows still run.
    ASSERT_TRUE(c) << tc.text << "\n-> " << c.error().Text();
    EXPECT_TRUE(tc.check(*c)) << tc.text;
  }
}

TEST(Config, Errors) {
  const char* atLeast = "must be at least 256 MiB";
  // These are std::string rather than const char* because some expected messages are put together
  // from a prefix and the shared atLeast text.
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      // reduce_motion and effects
      {"reduce_motion: False", "line 1: reduce_motion \"False\": want true, false or auto"},
      {"\nreduce_motion: yes", "line 2: reduce_motion \"yes\": want true, false or auto"},
      {"effects: medium", "line 1: effects \"medium\": want full or low"},
      // memory_limit
      {"memory_limit: 255MiB", std::string("line 1: memory_limit \"255MiB\" ") + atLeast},
      {"memory_limit: 0GiB", std::string("line 1: memory_limit \"0GiB\" ") + atLeast},
      {"memory_limit: -1GiB", std::string("line 1: memory_limit \"-1GiB\" ") + atLeast},
      {"memory_limit: 1.5GiB",
       "line 1: memory_limit \"1.5GiB\" must be a whole number; use MiB for a fraction of a GiB"},
      {"memory_limit: 1,5GiB", "line 1: memory_limit \"1,5GiB\" must be bytes, MiB or GiB, such as 1536MiB"},
      {"memory_limit: 2gb", "line 1: memory_limit \"2gb\" must be bytes, MiB or GiB, such as 1536MiB"},
      {"memory_limit: 1gib", "line 1: memory_limit \"1gib\" must be bytes, MiB or GiB, such as 1536MiB"},
      {"memory_limit: \"\"", "line 1: memory_limit \"\" must be bytes, MiB or GiB, such as 1536MiB"},
      {"memory_limit: 9000000000GiB", "line 1: memory_limit \"9000000000GiB\" is too large"},
      {"memory_limit: 99999999999999999999", "line 1: memory_limit \"99999999999999999999\" is too large"},
      // topology
      {"topology: fast", "line 1: topology must be a mapping with blobs_below or links"},
      {"topology:\n  blobs_below: 1.5", "line 2: topology blobs_below \"1.5\": want a zoom from 0, for never, to 1"},
      {"topology: {blobs_below: -0.1}", "line 1: topology blobs_below \"-0.1\": want a zoom from 0, for never, to 1"},
      {"topology: {blobs_below: \"0.5\"}", "line 1: topology blobs_below \"0.5\": want a zoom from 0, for never, to 1"},
      {"topology: {blobs_below: .nan}", "line 1: topology blobs_below \".nan\": want a zoom from 0, for never, to 1"},
      {"topology: {links: Focus}", "line 1: topology links \"Focus\": want groups, focus or all"},
      {"topology:\n  links: all\n  link: all", "line 3: unknown topology field \"link\" (want blobs_below or links)"},
      // geo
      {"geo:\n  lines: none", "line 2: geo lines \"none\": want all, selection, off"},
      {"geo: {trails: some}", "line 1: geo trails \"some\": want selection, all, off"},
      {"geo: [all]", "line 1: geo must be a mapping with lines or trails"},
      {"geo: {line: all}", "line 1: unknown geo field \"line\" (want lines or trails)"},
      // observations
      {"observations: {least: critical}", "line 1: observations least \"critical\": want info, warn or crit"},
      {"observations: 3", "line 1: observations must be a mapping with show and least"},
      {"observations: {shw: true}", "line 1: unknown observations field \"shw\" (want show or least)"},
      // revocations
      {"revocations: on", "line 1: revocations must be a mapping with check, interval and url"},
      {"revocations: {check: maybe}", "line 1: revocations check: want true or false"},
      {"revocations: {interval: 30m}", "line 1: revocations interval 30m0s: want at least 1h"},
      {"revocations: {interval: soon}", "line 1: revocations interval \"soon\": want a duration such as 24h"},
      {"revocations: {interval: 24}", "line 1: revocations interval \"24\": want a duration such as 24h"},
      {"revocations: {url: \"http://index.example.org/v1/index\"}", "line 1: revocations url: want an https URL"},
      {"revocations: {url: \"https:///v1/index\"}", "line 1: revocations url: want an https URL"},
      {"revocations: {url: \"https:index\"}", "line 1: revocations url: want an https URL"},
      {"revocations: {url: \"https://me@index.example.org/v1/index\"}", "line 1: revocations url: want an https URL"},
      {"revocations: {url: \"https://me:pw@index.example.org/\"}", "line 1: revocations url: want an https URL"},
      {"revocations: {url: \"https://index.example.org:https/\"}", "line 1: revocations url: want an https URL"},
      {"revocations: {url: [a]}", "line 1: revocations url: want an https URL"},
      {"revocations: {every: 1h}", "line 1: unknown revocations field \"every\" (want check, interval or url)"},
      // updates
      {"updates: {check: maybe}", "line 1: updates check: want true or false"},
      {"updates:\n  download: 2", "line 2: updates download: want true or false"},
      {"updates: daily", "line 1: updates must be a mapping with check and download"},
      {"updates: {install: true}", "line 1: unknown updates field \"install\" (want check or download)"},
      // identity
      {"identity: [foo]", "line 1: identity rule must be a mapping with name, match and keys"},
      {"identity:\n  -\n", "line 2: identity rule must be a mapping with name, match and keys"},
      {"identity:\n  - name: h\n    match: hostname\n    kind: [host]\n    keys: [name]",
       "line 4: unknown identity rule field \"kind\" (want name, match, kinds or keys)"},
      {"identity:\n  - {name: x, match: mac, keys: [a]}",
       "line 2: identity rule \"x\": match \"mac\" (want hostname, ip or attribute)"},
      {"identity:\n  - {name: x, match: ip, keys: [a]}\n  - {match: mac, kinds: [Host]}",
       "line 3: identity rule needs a name\n"
       "identity rule \"\": match \"mac\" (want hostname, ip or attribute)\n"
       "identity rule \"\" needs keys\n"
       "invalid vocabulary term: kind \"Host\" (want lowercase letters, digits, '-', '_')"},
      // home
      {"home: two words", "home: a bookmark name is one word, without \"=\""},
      {"home: a=b", "home: a bookmark name is one word, without \"=\""},
      // theme
      {"theme: {name: Dark}", "theme: line 1: no built-in theme \"Dark\" (built-in: dark, high-contrast, light), or auto"},
      {"bogus: 1\ntheme:\n  name: solarized\neffects: x\n",
       "theme: line 3: no built-in theme \"solarized\" (built-in: dark, high-contrast, light), or auto"},
      {"theme: {spacing: {s: 0}, bloom: 3}",
       "theme: spacing.s must be positive, got 0\nbloom must be within [0,2], got 3"},
      {"theme:\n  colours: {accent: red}", "line 2: invalid colour \"red\": want #rrggbb or #rrggbbaa"},
      {"theme: {type: {ui_family: Comic}}", "theme: type.ui_family \"Comic\" is not an embedded family"},
      // gathered by the YAML reader
      {"\n\nbogus: 1", "yaml: unmarshal errors:\n  line 3: field bogus not found in type kernel.Config"},
      {"bogus: 1\nalso: 2",
       "yaml: unmarshal errors:\n  line 1: field bogus not found in type kernel.Config\n"
       "  line 2: field also not found in type kernel.Config"},
      {"control: {enabled: maybe, socket: x}\nchrome: {lens_bar: [1]}\nwatch_config: sometimes\nhome: [a]",
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!str `maybe` into bool\n"
       "  line 1: field socket not found in type kernel.Control\n"
       "  line 2: cannot unmarshal !!seq into bool\n"
       "  line 3: cannot unmarshal !!str `sometimes` into bool\n"
       "  line 4: cannot unmarshal !!seq into string"},
      {"theme: {colour: {}}", "yaml: unmarshal errors:\n  line 1: field colour not found in type theme.Theme"},
      {"observations: {show: 3}", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `3` into bool"},
      {"identity:\n  - {name: [x], match: mac}", "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string"},
      {"identity: x", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `x` into []kernel.IdentityRule"},
      {"- a\n- b", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into kernel.Config"},
      {"effects: full\neffects: low", "yaml: unmarshal errors:\n  line 2: mapping key \"effects\" already defined at line 1"},
      // a section's own message ends the reading alone
      {"bogus: 1\neffects: x", "line 2: effects \"x\": want full or low"},
      {"keymap: [a]", "line 1: keymap must map keys to commands"},
  };
  for (const auto& tc : cases) {
    auto c = ParseConfig(tc.text);
    // error() is read next, so a text that parses after all must stop the test here.
    ASSERT_FALSE(c) << tc.text;
    EXPECT_EQ(c.error().Text(), tc.want) << tc.text;
  }
  // The list is never closed, so this is broken YAML, not a bad setting. Only the start of the
  // message is compared, which leaves the line number and the wording after it open.
  auto syntax = ParseConfig("a: [1\n");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().Text().starts_with("yaml: line ")) << syntax.error().Text();
}

// With auto, the look picks the built-in base and the overrides of the text are laid over it; with
// a named theme, the look does not change the choice.
TEST(Config, ThemeForFollowsTheLook) {
  // One override is enough to tell the two sources apart: the accent must come from this text and
  // the other colours from the chosen base.
  Config c = parse("theme:\n  name: auto\n  colours: {accent: \"#ff0000\"}\n");
  ASSERT_TRUE(c.themeAuto);
  // The value of #ff0000 with channels scaled to 0 through 1. Six digits carry no alpha, and the
  // colour is then opaque.
  const theme::Colour red{1, 0, 0, 1};
  struct Case {
    Look look;
    std::string want;
  };
  // The third and fourth looks share Scheme 2 and differ just in HighContrast, so together they
  // show that high contrast is decided before light or dark.
  for (const auto& tc : {Case{{0, false, false}, "dark"}, Case{{1, false, false}, "dark"},
                         Case{{2, false, false}, "light"}, Case{{2, true, false}, "high-contrast"}}) {
    auto t = c.ThemeFor(tc.look);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->Name, tc.want);
    EXPECT_EQ(t->Colours.Accent, red);
    auto base = theme::Named(tc.want);
    // The background was not overridden, so it must match the base named in want. If ThemeFor
    // merely renamed the dark theme resolved at parse time, the name and accent checks could pass,
    // but the light case would fail here.
    EXPECT_EQ(t->Colours.Background, base->Colours.Background);
  }

  Config named = parse("theme: {name: light, bloom: 1}");
  // The look asks for high contrast, yet the theme named in the text stays in force and keeps its
  // bloom of 1.
  auto t = named.ThemeFor(Look{0, true, false});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Name, "light");
  EXPECT_EQ(t->Bloom, 1);

  // An override that is valid on one base but not another.
  Config plain = parse("");
  // Text without a theme section selects auto, so Scheme 2 leads to light here too.
  EXPECT_EQ(plain.ThemeFor(Look{2, false, false})->Name, "light");
}

// Auto takes the answer from the look, while On and Off overrule it. The On case passes a look
// without reduced motion and the Off case one with it, so neither could pass by following the
// look.
TEST(Config, ReduceMotionFor) {
  EXPECT_TRUE(ReduceMotion(ReduceMotion::Auto).For(Look{0, false, true}));
  EXPECT_FALSE(ReduceMotion(ReduceMotion::Auto).For(Look{0, false, false}));
  EXPECT_TRUE(ReduceMotion(ReduceMotion::On).For(Look{}));
  EXPECT_FALSE(ReduceMotion(ReduceMotion::Off).For(Look{0, false, true}));
  // The string is the spelling used in the configuration, so On reads as true, not as on.
  EXPECT_EQ(ReduceMotion(ReduceMotion::On).String(), "true");
  EXPECT_EQ(Effects(Effects::Low).String(), "low");
}

}  // namespace
}  // namespace vantrel::kernel
