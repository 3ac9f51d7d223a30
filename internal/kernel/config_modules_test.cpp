// The modules and places sections, read through ParseConfig.
#include <gtest/gtest.h>

#include "internal/kernel/config.h"
#include "internal/kernel/config_read.h"

namespace vantrel::kernel {
namespace {

// Compares the whole message, line breaks included, so joined problems and their order are checked
// too. The ASSERT returns from this helper alone, before error() is read on a good result; a loop
// in the caller still goes on to its next case.
void expectError(std::string_view text, std::string_view want) {
  auto c = ParseConfig(text);
  ASSERT_FALSE(c) << text;
  EXPECT_EQ(c.error().Text(), want) << text;
}

// Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. After a
// failed parse an empty Config comes back, so callers that index into a list must first assert its
// size.
Config mustParse(std::string_view text) {
  auto c = ParseConfig(text);
  EXPECT_TRUE(c) << text << "\n-> " << c.error().Text();
  return c ? *c : Config{};
}

// Dereferences the parse result unchecked, so text has to be valid YAML.
yaml::Node node(std::string_view text) { return *yaml::Parse(text); }

TEST(Modules, Entries) {
  Config c = mustParse(
      "modules:\n"
      "  - kind: prometheus\n"
      "    name: prom\n"
      "    options:\n"
      "      url: http://localhost:9090\n"
      "    actions: [restart, scale-up]\n"
      "  - {kind: sql, name: orders, options: [1, 2], actions: []}\n"
      "  - {kind: file, name: f}\n");
  ASSERT_EQ(c.Modules.size(), 3u);
  const auto& m = c.Modules[0];
  EXPECT_EQ(m.Kind, "prometheus");
  EXPECT_EQ(m.Name, "prom");
  EXPECT_EQ(m.Line, 2);
  EXPECT_EQ(m.ActionsLine, 6);
  EXPECT_EQ(m.Actions, (std::vector<std::string>{"restart", "scale-up"}));
  EXPECT_TRUE(yaml::Equal(m.Options, node("url: http://localhost:9090")));
  EXPECT_EQ(m.Options.line(), 5);
  EXPECT_TRUE(c.Modules[1].Options.IsSequence());
  EXPECT_TRUE(c.Modules[1].Actions.empty());
  // An empty list that was written still records its line, 7, while the third entry has no actions
  // key and keeps 0. ActionsLine thus tells a written empty list from an absent one.
  EXPECT_EQ(c.Modules[1].ActionsLine, 7);
  EXPECT_FALSE(c.Modules[2].Options.present());
  EXPECT_EQ(c.Modules[2].ActionsLine, 0);
  EXPECT_TRUE(c.BuiltIn.empty());
  EXPECT_EQ(c.BuiltInNote(), "");

  EXPECT_TRUE(mustParse("modules:").Modules.empty());
  EXPECT_TRUE(mustParse("modules: []").Modules.empty());
}

TEST(Modules, Errors) {
  // Wrong types are gathered under one heading with a line apiece. Of the three entries with kind
  // [x], name 3 and name {}, the middle one adds nothing, so a number is taken as a name. A nested
  // list among the actions is reported as the empty action "".
  const std::pair<const char*, const char*> cases[] = {
      {"modules:\n  - {kind: localhost}", "line 2: module needs both kind and name"},
      {"modules:\n  - {name: x, kind: \"\"}", "line 2: module needs both kind and name"},
      {"modules:\n  - localhost", "line 2: module must be a mapping with kind and name"},
      {"modules:\n  -", "line 2: module must be a mapping with kind and name"},
      {"modules:\n  - kind: x\n    name: a\n    actions: restart", "line 4: actions must be a list, such as [restart, scale]"},
      {"modules:\n  - kind: x\n    name: a\n    actions:\n      - restart\n      - Restart",
       "line 6: action \"Restart\": want lower-case letters, digits and dashes"},
      {"modules:\n  - {kind: x, name: a, actions: [[a]]}", "line 2: action \"\": want lower-case letters, digits and dashes"},
      {"modules:\n  - kind: x\n    name: a\n    actions: [restart, restart]", "line 4: action \"restart\" is named twice"},
      {"modules:\n  - kind: x\n    opts: {}\n    name: a",
       "line 3: unknown module field \"opts\" (want kind, name, options or actions)"},
      {"modules:\n  - {kind: x, name: identity}", "line 2: module name \"identity\" is reserved for identity links"},
      {"modules:\n  - {kind: [x], name: a}\n  - {kind: y, name: 3}\n  - {kind: z, name: {}}",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string\n"
       "  line 4: cannot unmarshal !!map into string"},
      {"modules: x", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `x` into []kernel.ModuleConfig"},
      // A reader's own message ends the reading alone.
      {"bogus: 1\nmodules:\n  - {kind: x}", "line 3: module needs both kind and name"},
      // Every duplicate, one line each, against the latest earlier use.
      {"modules:\n  - {kind: a, name: x}\n  - {kind: b, name: x}\n  - {kind: c, name: y}\n  - {kind: d, name: x}",
       "line 3: module name \"x\" already used on line 2\nline 5: module name \"x\" already used on line 3"},
  };
  for (const auto& [text, want] : cases) expectError(text, want);

  // Lines 7 and 12: one problem.
  std::string text = "\n\n\n\n\nmodules:\n  - kind: a\n    name: dup\n\n\n\n  - kind: b\n    name: dup\n";
  expectError(text, "line 12: module name \"dup\" already used on line 7");
}

TEST(Modules, RunBuiltIn) {
  Config c = mustParse(
      "modules:\n"
      "  - kind: external\n"
      "    name: k8s\n"
      "    actions: [restart]\n"
      "    options:\n"
      "      command: [/opt/vantrel/bin/vantrel-kubernetes, --verbose]\n"
      "      env: [HOME]\n"
      "      options: {context: prod}\n"
      "  - kind: external\n"
      "    name: db\n"
      "    options: {command: ['C:\\tools\\lornwick-sql.EXE'], unknown: 1}\n"
      "  - kind: external\n"
      "    name: gauge\n"
      "    options: {command: [/opt/gauge/bin/gauge-module], options: {a: 1}}\n"
      "  - {kind: external, name: nocmd, options: {options: {a: 1}}}\n"
      "  - {kind: external, name: badcmd, options: {command: [[x]]}}\n"
      "  - {kind: external, name: scalar, options: vantrel-sql}\n"
      "  - {kind: External, name: case, options: {command: [vantrel-file]}}\n");
  ASSERT_EQ(c.Modules.size(), 7u);
  EXPECT_EQ(c.Modules[0].Kind, "kubernetes");
  // The inner options become the module's options; command, with its --verbose argument, and env
  // are gone. Actions and Line are carried over from the external entry.
  EXPECT_TRUE(yaml::Equal(c.Modules[0].Options, node("{context: prod}")));
  EXPECT_EQ(c.Modules[0].Actions, std::vector<std::string>{"restart"});
  EXPECT_EQ(c.Modules[0].Line, 2);
  // The file name is taken after the last backslash and .EXE is dropped, leaving lornwick-sql,
  // which maps to sql. The unknown field beside command does not stop the rewrite.
  EXPECT_EQ(c.Modules[1].Kind, "sql");
  // No inner options were given, so the rewritten entry has none, rather than the outer mapping.
  EXPECT_FALSE(c.Modules[1].Options.present());
  // Kept external: a program with no built-in kind, no command, a command whose first item is a
  // list, and options that are plain text. None of these makes the parse fail.
  for (size_t i = 2; i < 6; i++) EXPECT_EQ(c.Modules[i].Kind, "external") << c.Modules[i].Name;
  // The kind is matched by exact case, so External stays although its command names vantrel-file.
  EXPECT_EQ(c.Modules[6].Kind, "External");
  EXPECT_EQ(c.BuiltIn, (std::vector<BuiltIn>{{"k8s", "kubernetes"}, {"db", "sql"}}));
  EXPECT_EQ(c.BuiltInNote(), "k8s runs built in: set kind: kubernetes; db runs built in: set kind: sql");
}

TEST(Modules, ProgramName) {
  // Both slash and backslash separate parts. The suffix goes only at the very end and only when
  // something stands before it: a.exe gives a, but .exe and x.exe.bak stay whole. A path ending in
  // a separator gives an empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/lib/vantrel/vantrel-sql", "vantrel-sql"}, {"C:\\bin\\vantrel-sql.EXE", "vantrel-sql"},
      {"vantrel-file.exe", "vantrel-file"},            {".exe", ".exe"},
      {"a.exe", "a"},                                  {"dir/", ""},
      {"x.exe.bak", "x.exe.bak"},                      {"plain", "plain"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(programName(path), want) << path;
}

TEST(Places, Accepted) {
  for (const char* text : {"", "places:", "places: {}", "places: {names: {}}", "places: {attributes: [a], names: {}}"}) {
    Config c = mustParse(text);
    EXPECT_TRUE(c.Places.Names.empty()) << text;
  }
  Config c = mustParse(
      "places:\n"
      "  attributes:\n"
      "  names:\n"
      "    Dublin: {lat: 53.35, lon: -6.26}\n"
      "    pole:\n"
      "      lat: 90\n"
      "      lon: -180\n"
      "    \"\": {lat: 0, lon: 0}\n");
  EXPECT_TRUE(c.Places.Attributes.empty());
  ASSERT_EQ(c.Places.Names.size(), 3u);
  const model::Place& d = c.Places.Names.at("Dublin");
  // The coordinates are floats, so 53.35 is compared as a float with a small tolerance; the 90
  // below is exact and needs none.
  EXPECT_FLOAT_EQ(d.Lat, 53.35f);
  EXPECT_FLOAT_EQ(d.Lon, -6.26f);
  EXPECT_TRUE(d.Known);
  EXPECT_EQ(d.From, model::PlaceSource::Module);
  EXPECT_EQ(c.Places.Names.at("pole").Lat, 90);
  // An empty name is allowed, unlike an empty attribute, which the error cases below refuse.
  EXPECT_TRUE(c.Places.Names.contains(""));

  // Attribute names repeat freely.
  Config again = mustParse("places: {attributes: [zone, zone], names: {x: {lat: 1, lon: 2}}}");
  EXPECT_EQ(again.Places.Attributes, (std::vector<std::string>{"zone", "zone"}));
}

TEST(Places, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"places: [a]", "line 1: places must be a mapping with attributes and names"},
      {"places:\n  name: {}", "line 2: unknown places field \"name\" (want attributes or names)"},
      {"places:\n  names:", "line 2: places names must map each name to its lat and lon"},
      {"places:\n  names: [a]", "line 2: places names must map each name to its lat and lon"},
      {"places:\n  attributes:\n    - region\n    - \"\"\n", "line 4: places attribute 2 is empty"},
      {"places: {attributes: region}", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `region` into []string"},
      {"places:\n  names:\n    Dublin: {lat: 1, lon: 2}\n    dUBLIN: {lat: 1, lon: 2}",
       "line 4: place \"dUBLIN\" repeats \"Dublin\""},
      {"places:\n  names:\n    \xc3\x89ire: {lat: 1, lon: 2}\n    \xc3\xa9ire: {lat: 1, lon: 2}",
       "line 4: place \"\xc3\xa9ire\" repeats \"\xc3\x89ire\""},
      {"places:\n  names:\n    x: {lat: 90.5, lon: 0}", "line 3: place \"x\": latitude 90.5 is not between -90 and 90"},
      {"places:\n  names:\n    x: {lat: 0, lon: 1000000}",
       "line 3: place \"x\": longitude 1e+06 is not between -180 and 180"},
      {"places:\n  names:\n    x: {lat: .nan, lon: 0}", "line 3: place \"x\": latitude NaN is not between -90 and 90"},
      {"places:\n  names:\n    x: {lat: 10}", "line 3: place \"x\": wants lat and lon, as {lat: 53.35, lon: -6.26}"},
      {"places:\n  names:\n    x: {lat: 10, lon: ~}", "line 3: place \"x\": wants lat and lon, as {lat: 53.35, lon: -6.26}"},
      {"places:\n  names:\n    x: [1, 2]", "line 3: place \"x\": wants lat and lon, as {lat: 53.35, lon: -6.26}"},
      {"places:\n  names:\n    x: 5", "line 3: place \"x\": wants lat and lon, as {lat: 53.35, lon: -6.26}"},
      {"places:\n  names:\n    x: {lat: 1, lon: 2, alt: 3}",
       "line 3: place \"x\": unknown field \"alt\" (want lat and lon)"},
      {"places:\n  names:\n    x:\n      lat: \"10\"\n      lon: 0",
       "line 3: place \"x\": yaml: unmarshal errors:\n  line 4: cannot unmarshal !!str `10` into float32"},
  };
  for (const auto& [text, want] : cases) expectError(text, want);
}

}  // namespace
}  // namespace vantrel::kernel
