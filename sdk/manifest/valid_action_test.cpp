/*
 * Runs ValidActionID over a table of accepted and refused texts, printing the text of a failing
 * case.
 */
#include "sdk/manifest/valid_action.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::manifest {
namespace {

TEST(ValidActionID, Table) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The last text needs its explicit length: without it the string would end at the zero byte as
  // "re", which is valid.
  const Case cases[] = {
      {"restart", true},
      {"a", true},
      {"scale-up-2", true},
      {"a-", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"Restart", false},
      {"1restart", false},
      {"-restart", false},
      {"re_start", false},
      {"re start", false},
      {"rest\xc3\xa4rt", false},
      {std::string("re\0st", 5), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidActionID(c.id), c.ok) << c.id;
}

}  // namespace
}  // namespace vantrel::manifest
