/*
 * Pins what Scrub does to error text: white space is collapsed, credentials are replaced by
 * "[redacted]", and long text is cut with an ellipsis.
 */
#include <gtest/gtest.h>

#include "internal/module/host.h"

namespace vantrel::modhost {
namespace {

TEST(Scrub, Table) {
  // Exactly 32 characters mixing letters and digits, the shortest bare run the table expects to be
  // redacted. Its first 31 characters stay, as do 40 equal letters or 40 equal digits.
  std::string run32 = "abcdefghij0123456789abcdefghij01";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  a\n\n b\t c \u2003", "a b c"},
      {"get https://bob:pw@example.com/x: 401", "get https://[redacted]@example.com/x: 401"},
      {"get https://example.com/x", "get https://example.com/x"},
      {"jwt eyJhbGc.eyJzdWIi.sig-1 bad", "jwt [redacted] bad"},
      {"Authorization: Bearer abcdefghij", "Authorization: Bearer abcdefghij"},
      {"Authorization: Bearer abc123defg", "Authorization: Bearer [redacted]"},
      {"basic dXNlcjpwYXNz=", "basic [redacted]"},
      {"GET /q?api_key=s3cr3t&page=2", "GET /q?api_key=[redacted]&page=2"},
      {"db_password: 'hunter2', user", "db_password: '[redacted]', user"},
      {"access_token=xyz;next", "access_token=[redacted];next"},
      {std::string(40, 'a'), std::string(40, 'a')},
      {std::string(40, '7'), std::string(40, '7')},
      {run32.substr(0, 31), run32.substr(0, 31)},
      {"key " + run32 + " end", "key [redacted] end"},
  };
  for (const auto& tc : cases) EXPECT_EQ(Scrub(tc.in), tc.want) << tc.in;
}

TEST(Scrub, Length) {
  std::string exact(300, 'x');
  EXPECT_EQ(Scrub(exact), exact);
  // Cutting at 300 bytes would split the two-byte é, so the expected text drops it whole and keeps
  // 299 bytes before the ellipsis.
  std::string cut = std::string(299, 'x') + "é";  // 301 bytes, é starts at byte 300
  ASSERT_EQ(cut.size(), 301u);
  EXPECT_EQ(Scrub(cut), std::string(299, 'x') + "…");
  std::string longer(500, 'y');
  EXPECT_EQ(Scrub(longer), std::string(300, 'y') + "…");
}

}  // namespace
}  // namespace vantrel::modhost
