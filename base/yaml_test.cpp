#include "base/yaml.h"

#include <gtest/gtest.h>

namespace vantrel::yaml {
namespace {

Node mustParse(std::string_view text) {
  auto r = Parse(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : Node();
}

std::string parseError(std::string_view text) {
  auto r = Parse(text);
  EXPECT_FALSE(r.has_value()) << "parsed: " << text;
  return r ? "" : r.error().Text();
}

TEST(YamlParse, TreeWithPositionsKindsTagsStyles) {
  Node root = mustParse("a: 1\nb:\n  - x\n  - 'y'\nc: |\n  line\n");
  ASSERT_EQ(root.kind(), Kind::Mapping);
  EXPECT_EQ(root.tag(), "!!map");
  EXPECT_EQ(root.size(), 3u);
  Node a = root.Find("a");
  EXPECT_EQ(a.tag(), "!!int");
  EXPECT_EQ(a.value(), "1");
  EXPECT_EQ(a.line(), 1);
  EXPECT_EQ(a.column(), 4);
  Node b = root.Find("b");
  ASSERT_EQ(b.kind(), Kind::Sequence);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b.Content()[1].style(), Style::SingleQuoted);
  EXPECT_EQ(b.Content()[1].line(), 4);
  EXPECT_EQ(b.Content()[1].column(), 5);
  EXPECT_EQ(root.Find("c").style(), Style::Literal);
  EXPECT_EQ(root.Find("c").value(), "line\n");
  EXPECT_FALSE(root.Find("missing").present());
  std::vector<std::string> keys;
  for (const auto& [k, v] : root.Pairs()) keys.push_back(k.value());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(YamlParse, SyntaxErrorNamesLine) {
  EXPECT_EQ(parseError("a: 1\nb: 2\nc: d: e\n"), "yaml: line 3: mapping values are not allowed in this context");
}

}  // namespace
}  // namespace vantrel::yaml
