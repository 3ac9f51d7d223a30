/*
 * Checks ParseJSON on a document within the bounds, on texts that must fail with an exact message,
 * and on an array around a small value limit.
 */
#include "base/jsonbound.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace vantrel::base {
namespace {

TEST(ParseJSON, ReadsWithinBoundsAndRefusesBeyond) {
  nlohmann::json j;
  ASSERT_FALSE(ParseJSON(R"({"a":[1,2,{"b":"c"}],"d":null})", j));
  EXPECT_EQ(j["a"][2]["b"], "c");

  struct tc {
    std::string text;
    std::string want;
    bool tooLarge;
  };
  // The explicit length 9 keeps the NUL and the brace after it; a plain literal would end at the
  // NUL and parse.
  const tc cases[] = {
      {std::string(65, '['), "too large: nested deeper than 64", true},
      {std::string(60 << 10, '['), "too large: nested deeper than 64", true},
      {"1e999", "number out of range at byte 5", false},
      {"{\"a\":1} x", "syntax error at byte 9", false},
      {std::string("{\"a\":1}\0{", 9), "syntax error at byte 7", false},
  };
  for (const auto& c : cases) {
    Error err = ParseJSON(c.text, j);
    ASSERT_TRUE(err) << c.text.substr(0, 20);
    if (!c.want.empty()) {
      EXPECT_EQ(err.Text(), c.want);
    }
    EXPECT_EQ(Is(err, ErrJSONTooLarge), c.tooLarge) << err.Text();
    // On the first pass j still holds the document read above, so this also proves that a failure
    // clears it.
    EXPECT_TRUE(j.is_null());
  }

  std::string wide = "[";
  // The 1001 objects and the array around them make 1002 values, so a limit of 1002 just fits.
  for (int i = 0; i < 1001; i++) wide += i ? ",{}" : "{}";
  wide += "]";
  Error err = ParseJSON(wide, j, JSONBounds{64, 1000});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "too large: more than 1000 values");
  EXPECT_TRUE(Is(err, ErrJSONTooLarge));
  EXPECT_FALSE(ParseJSON(wide, j, JSONBounds{64, 1002}));
  EXPECT_EQ(j.size(), 1001u);
}

}  // namespace
}  // namespace vantrel::base
