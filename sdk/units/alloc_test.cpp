// Formatting into a warm buffer must not allocate.
#include <gtest/gtest.h>

#include <string>

#include "base/testing/alloc_counter.h"
#include "sdk/model/value.h"
#include "sdk/units/units.h"

namespace vantrel::units {
namespace {

using model::Number;
using model::Value;

TEST(Alloc, UnitsIntoWarmBuffer) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "allocation counting unavailable";
  std::string buf;
  // Reserving before the counter is constructed keeps this allocation out of the count.
  buf.reserve(256);
  Value v = Number(1536).In("bytes_per_second");
  base::AllocCounter allocs;
  // The names cover scaled and plain units, the ratio path and the empty name.
  for (const char* unit : {"bytes", "seconds", "count", "ratio", "celsius", "", "micrograms_per_cubic_metre"}) {
    buf.clear();
    units::Append(buf, unit, 1234.5678);
    units::Append(buf, unit, 2.5e-9);
    units::AppendValue(buf, v);
    units::AppendCount(buf, -1234567);
  }
  EXPECT_EQ(allocs.Count(), 0u);
  // Each pass clears the buffer first, so this is the text of the last unit alone: four appends
  // run together without separators.
  EXPECT_EQ(buf, "1235 \u00b5g/m\u00b32.5e-9 \u00b5g/m\u00b31.5 KiB/s-1,234,567");
}

}  // namespace
}  // namespace vantrel::units
