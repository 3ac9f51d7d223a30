/*
 * Checks Diff by parsing an old and a next text and comparing the complete result with an expected
 * one. A table holds the pairs, many of them built on one shared module list, and each row
 * describes its expectation as an edit to an empty ConfigDiff. Because whole structs are compared,
 * a flag raised without cause fails a row just as a missing one does. A separate test covers a
 * zoom that is not a number, which cannot be written in a configuration text.
 */
#include "internal/kernel/diff.h"

#include <gtest/gtest.h>

namespace vantrel::kernel {
namespace {

// A text that does not parse is recorded as a failure and replaced by a default Config, so the
// comparison still runs and may then report a second, follow-on failure.
Config parseDiffConfig(std::string_view text) {
  auto c = ParseConfig(text);
  EXPECT_TRUE(c) << text << "\n-> " << c.error().Text();
  return c ? *c : Config{};
}

using Edit = void (*)(ConfigDiff&);

TEST(Diff, Pairs) {
  // The common starting point of the module rows. It has one entry with options and actions and
  // one with neither, so a row can alter one and show that the other stays out of Changed.
  const std::string mods =
      "modules:\n"
      "  - kind: prometheus\n"
      "    name: prom\n"
      "    options: {url: \"http://a:9090\", n: 1}\n"
      "    actions: [restart]\n"
      "  - {kind: localhost, name: here}\n";
  struct Case {
    const char* name;
    std::string old, next;
    Edit want;  // applied to an empty diff
  };
  // Rows come in groups that mark the border between a change and mere rewriting. In options, n: 1
  // differs from both 1.0 and the quoted 1, and an empty mapping differs from no options, while a
  // null does not. Order counts for keymap and identity rules but not for modules or place names.
  // Settings are compared by value: 1280MiB and 1342177280 are the same limit, and a true where
  // nothing was written changes nothing for watch_config or lens_bar.
  const Case cases[] = {
      {"same text", mods, mods, [](ConfigDiff&) {}},
      {"default text", std::string(DefaultConfigText()), std::string(DefaultConfigText()), [](ConfigDiff&) {}},
      {"comments, blank lines, key order, entry order", mods,
       "# a comment\n\nmodules:\n  - {name: here, kind: localhost}\n\n  - actions: [restart]\n"
       "    options: {n: 1, url: \"http://a:9090\"}  # same\n    name: prom\n    kind: prometheus\n",
       [](ConfigDiff&) {}},
      {"options url", mods,
       "modules:\n  - {kind: prometheus, name: prom, options: {url: \"http://b:9090\", n: 1}, actions: [restart]}\n"
       "  - {kind: localhost, name: here}\n",
       [](ConfigDiff& d) { d.Changed = {"prom"}; }},
      {"int to float", mods,
       "modules:\n  - {kind: prometheus, name: prom, options: {url: \"http://a:9090\", n: 1.0}, actions: [restart]}\n"
       "  - {kind: localhost, name: here}\n",
       [](ConfigDiff& d) { d.Changed = {"prom"}; }},
      {"int to quoted", mods,
       "modules:\n  - {kind: prometheus, name: prom, options: {url: \"http://a:9090\", n: \"1\"}, actions: [restart]}\n"
       "  - {kind: localhost, name: here}\n",
       [](ConfigDiff& d) { d.Changed = {"prom"}; }},
      {"empty options against absent", mods,
       "modules:\n  - {kind: prometheus, name: prom, options: {url: \"http://a:9090\", n: 1}, actions: [restart]}\n"
       "  - {kind: localhost, name: here, options: {}}\n",
       [](ConfigDiff& d) { d.Changed = {"here"}; }},
      {"null options against absent", "modules:\n  - {kind: a, name: x}\n", "modules:\n  - {kind: a, name: x, options: }\n",
       [](ConfigDiff&) {}},
      {"action gained", mods,
       "modules:\n  - {kind: prometheus, name: prom, options: {url: \"http://a:9090\", n: 1}, actions: [restart, scale]}\n"
       "  - {kind: localhost, name: here}\n",
       [](ConfigDiff& d) { d.Changed = {"prom"}; }},
      {"kind changed", "modules:\n  - {kind: a, name: x}\n", "modules:\n  - {kind: b, name: x}\n",
       [](ConfigDiff& d) { d.Changed = {"x"}; }},
      {"added sorted, removed, renamed", "modules:\n  - {kind: a, name: x}\n",
       "modules:\n  - {kind: a, name: b}\n  - {kind: a, name: a}\n",
       [](ConfigDiff& d) {
         // The new text lists b before a, so this order proves the sorting. Modules are matched by
         // name, so a rename shows as one name removed and another added, even with the same kind.
         d.Added = {"a", "b"};
         d.Removed = {"x"};
       }},
      {"reduce_motion", "", "reduce_motion: true", [](ConfigDiff& d) { d.Theme = true; }},
      {"theme auto to dark", "theme: {name: auto}", "theme: {name: dark}", [](ConfigDiff& d) { d.Theme = true; }},
      {"theme token", "", "theme: {bloom: 1.5}", [](ConfigDiff& d) { d.Theme = true; }},
      {"watch_config true where absent", "", "watch_config: true", [](ConfigDiff&) {}},
      {"watch_config false", "", "watch_config: false", [](ConfigDiff& d) { d.Watch = true; }},
      {"lens bar shown where absent", "", "chrome: {lens_bar: true}", [](ConfigDiff&) {}},
      {"lens bar hidden", "", "chrome: {lens_bar: false}", [](ConfigDiff& d) { d.Chrome = true; }},
      {"effects and home", "", "effects: low\nhome: work", [](ConfigDiff& d) { d.Effects = d.Home = true; }},
      {"checks", "", "revocations: {interval: 48h}", [](ConfigDiff& d) { d.Checks = true; }},
      {"update download", "", "updates: {download: true}", [](ConfigDiff& d) { d.Checks = true; }},
      {"topology and geo", "", "topology: {links: all}\ngeo: {trails: off}",
       [](ConfigDiff& d) { d.Topology = d.Geo = true; }},
      {"places attributes", "places: {names: {x: {lat: 1, lon: 2}}}",
       "places: {attributes: [city], names: {x: {lat: 1, lon: 2}}}", [](ConfigDiff& d) { d.Places = true; }},
      {"places coordinate", "places: {names: {x: {lat: 1, lon: 2}}}", "places: {names: {x: {lat: 1, lon: 2.5}}}",
       [](ConfigDiff& d) { d.Places = true; }},
      {"places key order", "places: {names: {x: {lat: 1, lon: 2}, y: {lat: 3, lon: 4}}}",
       "places:\n  names:\n    y: {lon: 4, lat: 3}\n    x: {lat: 1, lon: 2}\n", [](ConfigDiff&) {}},
      {"keymap moved a line", "keymap:\n  ctrl+w: app.quit\n", "\n\nkeymap:\n  ctrl+w: app.quit\n", [](ConfigDiff&) {}},
      {"keymap swapped", "keymap:\n  ctrl+w: app.quit\n  g h: view.home\n", "keymap:\n  g h: view.home\n  ctrl+w: app.quit\n",
       [](ConfigDiff& d) { d.Keymap = true; }},
      {"nl model", "nl: {provider: ollama, model: a}", "nl: {provider: ollama, model: b}",
       [](ConfigDiff& d) { d.Later = {"nl"}; }},
      {"control and memory", "", "memory_limit: 2GiB\ncontrol: {enabled: true}",
       [](ConfigDiff& d) { d.Later = {"control", "memory_limit"}; }},
      {"all later", "", "observations: {least: crit}\nnl: {provider: ollama, model: a}\nidentity: []\nmemory_limit: 2GiB\n"
       "control: {enabled: true}",
       [](ConfigDiff& d) { d.Later = {"control", "identity", "memory_limit", "nl", "observations"}; }},
      {"memory in bytes", "memory_limit: 1280MiB", "memory_limit: 1342177280", [](ConfigDiff&) {}},
      {"identity reordered",
       "identity:\n  - {name: a, match: ip, keys: [ip]}\n  - {name: b, match: hostname, keys: [name]}\n",
       "identity:\n  - {name: b, match: hostname, keys: [name]}\n  - {name: a, match: ip, keys: [ip]}\n",
       [](ConfigDiff& d) { d.Later = {"identity"}; }},
      {"identity moved down the file", "identity:\n  - {name: a, match: ip, keys: [ip]}\neffects: full\n",
       "effects: full\n\n\nidentity:\n  - {name: a, match: ip, keys: [ip]}\n", [](ConfigDiff&) {}},
  };
  for (const auto& c : cases) {
    // Adds the row's name to failures inside this pass, including those raised in parseDiffConfig,
    // which does not know the row.
    SCOPED_TRACE(c.name);
    ConfigDiff want;
    c.want(want);
    ConfigDiff got = Diff(parseDiffConfig(c.old), parseDiffConfig(c.next));
    EXPECT_EQ(got, want);
    // Empty() must agree with the expectation as well, so the rows with an edit that does nothing
    // are the ones that check its true answer.
    EXPECT_EQ(got.Empty(), want == ConfigDiff{});
  }
}

// A NaN is unequal even to itself, so comparing a Config with itself must still raise the Topology
// flag. This pins the comparison of BlobsBelow by value: a shortcut that treats identical objects
// as equal would break it.
TEST(Diff, NaNZoomAlwaysDiffers) {
  Config a;
  // Set directly on the struct because ParseConfig refuses .nan for blobs_below.
  a.Topology.BlobsBelow = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(Diff(a, a).Topology);
}

}  // namespace
}  // namespace vantrel::kernel
