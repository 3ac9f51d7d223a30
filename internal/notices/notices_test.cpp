#include "internal/notices/notices.h"

#include <gtest/gtest.h>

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

TEST(Notices, BuiltOnceAcrossThreads) {
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) threads.emplace_back([&, i] { seen[i] = &Text(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace vantrel::notices
