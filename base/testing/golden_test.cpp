/*
 * Drives the text comparison through a scratch file whose directory carries the process id, so
 * that parallel runs keep apart.
 */
#include "base/testing/golden.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/atomicfile.h"

namespace vantrel::base {
namespace {

TEST(MatchGoldenText, SameDifferentAndMissing) {
  auto dir = std::filesystem::temp_directory_path() / ("golden-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "a.dump").string();
  ASSERT_FALSE(WriteFileAtomic(path, "one\ntwo\nthree\n", 0644));
  EXPECT_FALSE(MatchGoldenText("one\ntwo\nthree\n", path));
  // The texts part at offset 7, '!' against a newline, and the error quotes the whole of got's
  // second line.
  Error err = MatchGoldenText("one\ntwo!\nthree\n", path);
  EXPECT_EQ(err.Text(), path + " differs from line 2: got \"two!\"");
  EXPECT_TRUE(MatchGoldenText("x", (dir / "none.dump").string()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::base
