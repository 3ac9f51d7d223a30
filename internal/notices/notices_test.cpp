/*
 * Checks the assembled notices by searching the text for headings, credits and sums. The land test
 * also runs sha256sum on the file that VANTREL_LAND_BIN names, so it needs a shell with that tool.
 * The last test compares addresses, not contents, across eight threads.
 */
#include "internal/notices/notices.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::notices {
namespace {

TEST(Notices, Shape) {
  const std::string& t = Text();
  EXPECT_TRUE(t.starts_with(
      "Vantrel includes the following third-party software, each under its own license.\n"
      "\n==== Inter, the interface font ====\n\n"));
  EXPECT_NE(t.find("\n==== JetBrains Mono, the font for values ====\n\n"), std::string::npos);
  EXPECT_NE(t.find("\n==== Natural Earth, the map's land ====\n\n"), std::string::npos);
  EXPECT_NE(t.find("==== libc6 "), std::string::npos);
  EXPECT_GT(Components(), 3);
}

TEST(Notices, LandCreditNamesSourceAndEmbeddedFile) {
  const std::string& t = Text();
  size_t at = t.find("\n==== Natural Earth, the map's land ====\n\n");
  ASSERT_NE(at, std::string::npos);
  // Cuts out the land section alone: the search starts one past its own heading so as to find the
  // next, and with none the cut runs to the end.
  std::string land = t.substr(at, t.find("\n==== ", at + 1) - at);
  EXPECT_NE(land.find("r-cran-rnaturalearthdata 0.1.0-2"), std::string::npos);
  EXPECT_NE(land.find("e65b1e25ae0a8e2bd748247c5cd7a5fea9510fb9283306b5f1c432eca5fc751f"), std::string::npos);

  // The second sum is the embedded file's, as sha256sum sees it.
  std::string cmd = std::string("sha256sum ") + VANTREL_LAND_BIN;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  // Room for 64 hexadecimal digits and a zero to end the string; sha256sum prints the sum first,
  // so the file name after it is left out.
  char buf[65] = {};
  ASSERT_EQ(std::fread(buf, 1, 64, p), 64u);
  pclose(p);
  EXPECT_NE(land.find(std::string("SHA-256 of the embedded land file: ") + buf + "\n"), std::string::npos) << land;
}

TEST(Notices, BuiltOnceAcrossThreads) {
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) threads.emplace_back([&, i] { seen[i] = &Text(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace vantrel::notices
