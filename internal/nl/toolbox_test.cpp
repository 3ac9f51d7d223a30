/*
 * Exercises tools, toolboxes and schemas with stub tools and a small command registry, comparing
 * exact result, error and JSON texts. The helpers at the top make a tool that echoes its arguments
 * and parameters with a chosen number of listed values, so a test can sit right on a limit.
 * Because the comparisons are exact, rewording a message or reordering the JSON in the toolbox
 * code, or changing the argument messages it passes on, has to be matched here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "internal/command/command.h"
#include "internal/nl/toolbox.h"

namespace vantrel::nl {
namespace {

// The echoed text shows both that the tool ran and which arguments reached it, so a call refused
// earlier can't be mistaken for one that ran.
ToolRun echo() {
  return [](const base::Context&, const command::Args& args) -> base::Result<std::string> {
    std::string out = "ran";
    for (const auto& [k, v] : args) out += " " + k + "=" + v;
    return out;
  };
}

Tool tool(std::string name, std::vector<command::Param> params = {}) {
  return Tool{std::move(name), "does a thing", std::move(params), false, echo()};
}

// Two padded digits keep the values the same width: numbered(3) gives v00, v01 and v02, and
// numbered(51) ends at v50.
std::vector<std::string> numbered(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(base::Sprintf("v%02d", i));
  return out;
}

// The value list is rebuilt by the callback each time it is asked for, and n is captured by value
// so the parameter can outlive this call.
command::Param listed(std::string name, std::string doc, int n) {
  return command::Param{std::move(name), std::move(doc), false,
                        command::Listed([n](std::vector<std::string>& out) {
                          for (std::string& v : numbered(n)) out.push_back(std::move(v));
                        })};
}

TEST(Tools, RowsBecomeFrameToolsOfTheirCommands) {
  command::Registry reg;
  ASSERT_FALSE(reg.Add(command::Command{
      "lens.show", "Show a lens", {{"lens", "the lens", true, command::OneOf("grid", "geo")}},
      [](const command::Args&) {}, command::Control::Open}));
  // The tools hold copies of run, but its lambda captures ran by reference, so they all record
  // into this one vector, which must outlive them.
  std::vector<std::string> ran;
  CommandRun run = [&](std::string_view id, const command::Args& args) -> base::Result<std::string> {
    ran.push_back(std::string(id) + " " + *args.Get("lens"));
    return std::string("shown");
  };
  // Two rows name the same command: the first has no description and falls back to the command's
  // name, the second brings its own.
  base::Result<std::vector<Tool>> tools =
      Tools(reg, Allow{{"show_lens", "lens.show", ""}, {"lens", "lens.show", "Switch lenses"}}, run);
  ASSERT_TRUE(tools) << tools.error().Text();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].Description, "Show a lens");
  EXPECT_EQ((*tools)[1].Description, "Switch lenses");
  EXPECT_TRUE((*tools)[0].Frame);
  ASSERT_EQ((*tools)[0].Params.size(), 1u);
  base::Result<std::string> out = (*tools)[0].Run(base::Background(), command::Args{{"lens", "geo"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "shown");
  // The recorded identifier is the command's, lens.show, not the tool name show_lens that the
  // model would use.
  EXPECT_EQ(ran, (std::vector<std::string>{"lens.show geo"}));

  base::Result<std::vector<Tool>> missing = Tools(reg, Allow{{"go", "place.go", ""}}, run);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "tool \"go\": no command \"place.go\"");
}

// Covers the length limit from both sides, 64 and 65 characters, and the refusal of a space, a dot
// and an empty name. An empty err marks a name that must be accepted; otherwise err is a format
// that the name is filled into.
TEST(NewToolbox, Names) {
  struct {
    std::string name;
    const char* err;
  } cases[] = {
      {std::string(64, 'a'), ""},
      {"list_changes-2", ""},
      {std::string(65, 'a'), "tool name %q: want letters, digits, _ or -"},
      {"show lens", "tool name %q: want letters, digits, _ or -"},
      {"lens.show", "tool name %q: want letters, digits, _ or -"},
      {"", "tool name %q: want letters, digits, _ or -"},
  };
  for (const auto& c : cases) {
    base::Result<Toolbox> box = NewToolbox({tool(c.name)});
    if (*c.err == 0) {
      EXPECT_TRUE(box) << c.name;
    } else {
      ASSERT_FALSE(box) << c.name;
      EXPECT_EQ(box.error().Text(), base::Sprintf(c.err, c.name));
    }
  }
  // The repeat is separated by another tool, so comparing neighbours alone would miss it.
  base::Result<Toolbox> twice = NewToolbox({tool("a"), tool("b"), tool("a")});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "tool \"a\" is listed twice");
  Tool noRun = tool("idle");
  // Assigning nullptr empties the std::function, which is the state NewToolbox tests for.
  noRun.Run = nullptr;
  base::Result<Toolbox> bad = NewToolbox({noRun});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "tool \"idle\" has no Run");
}

// The focus tool mixes a required free value, a fixed choice, a listed value and a free value with
// its own validator, so each kind of refusal can be reached. The help tool takes no parameters,
// which isolates the decoding cases.
TEST(Toolbox, CallsCheckTheirArguments) {
  std::vector<command::Param> params = {
      {"ref", "an entity", true, command::Free([](std::string_view) { return base::Error(); })},
      {"lens", "a lens", false, command::OneOf("grid", "geo")},
      listed("metric", "a metric", 3),
      {"span", "a span", false, command::Free([](std::string_view v) {
         return v.ends_with('m') ? base::Error() : base::New("not a span such as 15m, 6h or 7d");
       })},
  };
  base::Result<Toolbox> box = NewToolbox({tool("focus", params), tool("help")});
  ASSERT_TRUE(box);
  // For help, {"a":1} fails while decoding because the value isn't a string, whereas {"a":"x"}
  // decodes and then fails because no such argument is declared. A null ref decodes to empty text
  // and is refused as lacking a value, not as a missing argument. In the successful focus call the
  // echo lists metric, ref, span although the JSON gives ref first: arguments are iterated by
  // name.
  struct {
    const char* tool;
    const char* args;
    const char* text;
    bool isError;
  } cases[] = {
      {"help", "", "ran", false},
      {"help", "{}", "ran", false},
      {"help", "null", "arguments must be a JSON object", true},
      {"help", "[1]", "arguments must be a JSON object", true},
      {"help", "{\"a\":1}", "a must be a string", true},
      {"help", "{\"a\":\"x\"}", "command \"help\" has no argument \"a\"", true},
      {"focus", "{\"lens\":\"grid\"}", "focus needs ref=", true},
      {"focus", "{\"ref\":null}", "ref needs a value", true},
      {"focus", "{\"ref\":\"h/1\",\"lens\":\"map\"}", "lens \"map\" is not one of grid, geo", true},
      {"focus", "{\"ref\":\"h/1\",\"metric\":\"v07\"}", "no metric \"v07\"", true},
      {"focus", "{\"ref\":\"h/1\",\"span\":\"2x\"}",
       "span \"2x\": not a span such as 15m, 6h or 7d", true},
      {"focus", "{\"ref\":\"h/1\",\"metric\":\"v01\",\"span\":\"5m\"}",
       "ran metric=v01 ref=h/1 span=5m", false},
      {"nope", "", "no tool \"nope\"", true},
  };
  for (const auto& c : cases) {
    ToolCall call{"id-1", c.tool, c.args};
    ToolResult r = box->Call(base::Background(), call);
    EXPECT_EQ(r.CallID, "id-1");
    EXPECT_EQ(r.Text, c.text) << c.tool << " " << c.args;
    EXPECT_EQ(r.IsError, c.isError) << c.tool << " " << c.args;
    base::Error checked = box->Check(call);
    // Check must give the very text Call reported for a refused call, and an empty one where the
    // call ran.
    EXPECT_EQ(checked.Text(), c.isError ? c.text : "") << c.tool << " " << c.args;
  }
}

// The arguments are fine here, so the failure comes from Run itself and must still arrive as
// flagged text.
TEST(Toolbox, FailingRunIsAnErrorResult) {
  Tool t = tool("broken");
  t.Run = [](const base::Context&, const command::Args&) -> base::Result<std::string> {
    return base::Fail(base::New("the index is not ready"));
  };
  base::Result<Toolbox> box = NewToolbox({t});
  ASSERT_TRUE(box);
  ToolResult r = box->Call(base::Background(), ToolCall{"c", "broken", ""});
  EXPECT_EQ(r.Text, "the index is not ready");
  EXPECT_TRUE(r.IsError);
}

// The mark takes 12 bytes, so a cut text keeps at most 4084. In the third case the two-byte
// character fills bytes 4083 and 4084; the cut would fall on its second byte, so it backs up and
// drops the whole character, leaving 4083. In the last case the character fills bytes 4082 and
// 4083, ends just before the cut and is kept.
TEST(Toolbox, ResultsAreCappedAtACharacterStart) {
  const std::string e9 = "\xc3\xa9";  // a two-byte character
  struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"4096 bytes whole", std::string(4096, 'x'), std::string(4096, 'x')},
      {"4097 bytes cut", std::string(4097, 'x'), std::string(4084, 'x') + "\n[cut short]"},
      {"character across byte 4084", std::string(4083, 'x') + e9 + std::string(20, 'y'),
       std::string(4083, 'x') + "\n[cut short]"},
      {"character ending at 4084", std::string(4082, 'x') + e9 + std::string(20, 'y'),
       std::string(4082, 'x') + e9 + "\n[cut short]"},
  };
  for (const auto& c : cases) {
    Tool t = tool("big");
    t.Run = [text = c.text](const base::Context&, const command::Args&) -> base::Result<std::string> {
      return text;
    };
    base::Result<Toolbox> box = NewToolbox({t});
    ASSERT_TRUE(box);
    ToolResult r = box->Call(base::Background(), ToolCall{"c", "big", ""});
    EXPECT_EQ(r.Text, c.want) << c.name;
    EXPECT_LE(r.Text.size(), kMaxResult) << c.name;
  }
}

TEST(Schema, Forms) {
  // Without parameters the properties object is still written, while required is left out.
  EXPECT_EQ(Schema({}), R"({"type":"object","properties":{},"additionalProperties":false})");

  std::vector<command::Param> params = {
      {"until", "an RFC 3339 time", false,
       command::Free([](std::string_view) { return base::Error(); }, "2026-01-02T03:04:05Z")},
      {"span", "a span <like 15m> & more", true, command::OneOf("15m", "1h")},
      {"kind", "", true, command::OneOf("host")},
  };
  // Properties come out sorted by name, as kind, span, until, but required keeps the declared
  // order, span then kind. The empty doc of kind yields no description, the characters < > & stay
  // unescaped, and the free parameter's sample appears under examples rather than enum.
  EXPECT_EQ(Schema(params),
            R"({"type":"object","properties":{)"
            R"("kind":{"type":"string","enum":["host"]},)"
            R"("span":{"type":"string","description":"a span <like 15m> & more","enum":["15m","1h"]},)"
            R"("until":{"type":"string","description":"an RFC 3339 time","examples":["2026-01-02T03:04:05Z"]}},)"
            R"("required":["span","kind"],"additionalProperties":false})");
}

// Fifty values is the longest list written as an enum; with 51 the description gives the count
// instead.
TEST(Schema, LongValueListsAreLeftOut) {
  std::string fifty = Schema({listed("metric", "a metric", 50)});
  EXPECT_NE(fifty.find(R"("enum":["v00",)"), std::string::npos) << fifty;
  EXPECT_NE(fifty.find(R"("v49"])"), std::string::npos) << fifty;

  // These raw strings use the delimiter j because the description ends in a parenthesis followed
  // by a quote, which would close a plain raw string early.
  EXPECT_EQ(Schema({listed("metric", "a metric", 51)}),
            R"({"type":"object","properties":{"metric":{"type":"string",)"
            R"j("description":"a metric (one of 51; find them with the search tools)"}},)j"
            R"("additionalProperties":false})");
  // With no doc the description must start at the parenthesis, without the space the format puts
  // before it.
  EXPECT_EQ(Schema({listed("metric", "", 51)}),
            R"({"type":"object","properties":{"metric":{"type":"string",)"
            R"j("description":"(one of 51; find them with the search tools)"}},)j"
            R"("additionalProperties":false})");
}

// The names are given in reverse alphabetical order to show that specs keep the order of the
// tools, unlike the properties within a schema, which are sorted.
TEST(Toolbox, SpecsFollowTheToolsInOrder) {
  base::Result<Toolbox> box =
      NewToolbox({tool("zeta"), tool("alpha", {{"ref", "", true, command::OneOf("a")}})});
  ASSERT_TRUE(box);
  std::vector<ToolSpec> specs = box->Specs();
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].Name, "zeta");
  EXPECT_EQ(specs[1].Name, "alpha");
  EXPECT_EQ(specs[1].Description, "does a thing");
  EXPECT_EQ(specs[1].Schema, Schema(box->Tool("alpha")->Params));
  EXPECT_EQ(box->Tool("beta"), nullptr);
}

}  // namespace
}  // namespace vantrel::nl
