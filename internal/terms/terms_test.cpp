/*
 * Checks render on small inputs, both marks that must go and text that must stay, then the
 * embedded licence as Text returns it.
 */
#include "internal/terms/terms.h"

#include <gtest/gtest.h>

namespace vantrel::terms {
namespace {

TEST(Terms, Render) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"## word\n", "word\n"},
      {"#word\n", "word\n"},
      {"#  two blanks\n", " two blanks\n"},
      {"a **bold** and `code` here\n", "a bold and code here\n"},
      {"***three***\n", "*three*\n"},
      {"- item *one*\n\n[link](x)\n", "- item *one*\n\n[link](x)\n"},
      {"no newline", "no newline"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.in), c.want) << c.in;
}

TEST(Terms, EmbeddedDocument) {
  const std::string& t = Text();
  EXPECT_TRUE(t.starts_with("Vantrel end-user license\n")) << t.substr(0, 40);
  EXPECT_EQ(t.find("**"), std::string::npos);
  // Equal addresses show that the second call returns the stored string and doesn't render again.
  EXPECT_EQ(&t, &Text());
}

}  // namespace
}  // namespace vantrel::terms
