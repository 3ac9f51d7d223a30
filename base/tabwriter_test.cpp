/*
 * Compares flushed text exactly, padding included, for blocks ended by a blank line or a line
 * without tabs.
 */
#include "base/tabwriter.h"

#include <gtest/gtest.h>

namespace vantrel::base {
namespace {

TEST(TabWriter, Columns) {
  TabWriter w;
  w.Write("module\tkind\tentities\n");
  w.Write("this-machine\tlocalhost\t120\n");
  w.Write("\nkind\tentities\n");
  w.Write("process\t98\nhost\t1\n");
  EXPECT_EQ(w.Flush(),
            "module        kind       entities\n"
            "this-machine  localhost  120\n"
            "\n"
            "kind     entities\n"
            "process  98\n"
            "host     1\n");
}

// "dd" sets the first column to 2 + 2 = 4. "x" ends that block, so "é" is padded to 1 + 2 = 3.
TEST(TabWriter, BlocksFollowTabTerminatedCells) {
  TabWriter w;
  w.Write("a\tbbbb\tc\n");
  w.Write("dd\te\n");
  w.Write("x\n");
  w.Write("é\tz\n");
  EXPECT_EQ(w.Flush(), "a   bbbb  c\ndd  e\nx\né  z\n");
}

}  // namespace
}  // namespace vantrel::base
