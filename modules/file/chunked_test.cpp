#include "modules/file/chunked.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::file {
namespace {

TEST(Chunked, OrderIndexAndStableElementsAcrossChunks) {
  using list = chunked<std::string>;
  const size_t n = list::kChunk * 2 + 3;
  list l;
  EXPECT_TRUE(l.empty());
  for (size_t i = 0; i < list::kChunk; i++) l.push_back(std::to_string(i));
  // A full chunk never moves again, neither when the list grows nor when it
  // is moved.
  const std::string* first = &l[0];
  const std::string* lastOfFirst = &l[list::kChunk - 1];
  for (size_t i = list::kChunk; i < n; i++) l.push_back(std::to_string(i));
  l.shrink_to_fit();
  list moved = std::move(l);
  EXPECT_EQ(&moved[0], first);
  EXPECT_EQ(&moved[list::kChunk - 1], lastOfFirst);

  ASSERT_EQ(moved.size(), n);
  size_t i = 0;
  for (const std::string& s : moved) EXPECT_EQ(s, std::to_string(i++)) << i;
  EXPECT_EQ(i, n);
  EXPECT_EQ(moved[list::kChunk], std::to_string(list::kChunk));
  EXPECT_EQ(moved.back(), std::to_string(n - 1));
}

}  // namespace
}  // namespace vantrel::file
