/*
 * Runs CheckName over a table of names and compares the text of its error with the exact message
 * expected.
 */
#include "internal/nav/name.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::nav {
namespace {

TEST(CheckName, Cases) {
  const std::string oneWord = "a bookmark name is one word, without \"=\"";
  struct Case {
    std::string name;
    std::string want;  // "" for no error
  };
  // 64 and 65 one-byte characters sit on either side of kMaxNameBytes, so an off-by-one in the
  // limit fails here.
  const Case cases[] = {
      {"work", ""},
      {"db-07/prod:α", ""},
      {std::string(64, 'x'), ""},
      {"", "a bookmark needs a name"},
      {std::string(65, 'x'), "a bookmark name is at most 64 bytes"},
      // 22 three-byte characters: 66 bytes but only 22 characters.
      {[] { std::string s; for (int i = 0; i < 22; i++) s += "€"; return s; }(), "a bookmark name is at most 64 bytes"},
      {"two words", oneWord},
      {"tab\there", oneWord},
      {"nbsp\u00a0x", oneWord},
      {"a=b", oneWord},
      {"bell\x07", oneWord},
      {"zero\u200bwidth", oneWord},  // format character, not printable
      {"bad\xffutf8", oneWord},
  };
  for (const auto& c : cases) {
    base::Error err = CheckName(c.name);
    // An accepted name must give an error whose text is empty, which is what "" in the table
    // matches.
    EXPECT_EQ(err.Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::nav
