#include "sdk/model/reftable.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace vantrel::model {
namespace {

// Random adds, changes and removals against a std::map: every ref is found
// with its value, or not at all, after each step, across growth, wrapped
// runs and removals inside runs.
TEST(RefTable, MatchesAnOrderedMapUnderRandomChanges) {
  std::vector<EntityRef> refs;
  for (int i = 0; i < 300; i++) refs.emplace_back("p/host/h" + std::to_string(i));
  refTable<int> table;
  std::map<std::string, int> want;
  std::mt19937 rng(11);
  for (int step = 0; step < 20000; step++) {
    const EntityRef& r = refs[rng() % (step < 10000 ? 40 : refs.size())];
    if (rng() % 3 == 0) {
      EXPECT_EQ(table.erase(r), want.erase(r.String()) == 1);
    } else {
      int v = int(rng() % 1000);
      table[EntityRef(r.str())] = v;  // an equal text, not the same one
      want[r.String()] = v;
    }
    ASSERT_EQ(table.size(), want.size());
    if (step % 97 != 0) continue;
    for (const EntityRef& q : refs) {
      auto it = want.find(q.String());
      const int* got = table.find(q);
      if (it == want.end()) {
        ASSERT_EQ(got, nullptr) << q.str() << " at step " << step;
      } else {
        ASSERT_NE(got, nullptr) << q.str() << " at step " << step;
        ASSERT_EQ(*got, it->second);
      }
    }
  }
}

TEST(RefTable, EmptyRefIsNeverStored) {
  refTable<int> table;
  EXPECT_EQ(table.find(EntityRef()), nullptr);
  EXPECT_FALSE(table.erase(EntityRef()));
  table[EntityRef("p/host/a")] = 1;
  table[EntityRef()] = 2;
  EXPECT_EQ(table.find(EntityRef()), nullptr);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(*table.find(EntityRef("p/host/a")), 1);
}

}  // namespace
}  // namespace vantrel::model
