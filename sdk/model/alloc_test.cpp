// Hot paths that must not allocate once warm.
#include <gtest/gtest.h>

#include <string>

#include "base/testing/alloc_counter.h"
#include "sdk/model/keyhash.h"
#include "sdk/model/pmap.h"
#include "sdk/model/ref.h"

namespace vantrel::model {
namespace {

TEST(Alloc, ParsePlainReference) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "allocation counting unavailable";
  // Made before the counter, since a std::string of this length allocates for itself.
  std::string text = "this-machine/process/sshd:1234 with a long native id";
  base::AllocCounter allocs;
  auto p = ParseEntityRef(text);
  ASSERT_TRUE(p);
  // Native is called within the counted stretch, so reading that part must not allocate either.
  EXPECT_EQ(p->Native(), "sshd:1234 with a long native id");
  EXPECT_EQ(allocs.Count(), 0u);
}

TEST(Alloc, TrieGet) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "allocation counting unavailable";
  pmap<EntityRef, Empty> m(hashRef);
  trie::retired replaced;
  for (int i = 0; i < 2000; i++) m = m.set(edit{0, &replaced}, EntityRef("p/host/" + std::to_string(i)), Empty{});
  // Both keys are built before counting starts, leaving the lookups alone to be measured: one key
  // that was set, as 1234 is below 2000, and one that wasn't.
  EntityRef probe("p/host/1234");
  EntityRef absent("p/host/none");
  base::AllocCounter allocs;
  EXPECT_NE(m.get(probe), nullptr);
  EXPECT_EQ(m.get(absent), nullptr);
  EXPECT_EQ(allocs.Count(), 0u);
  decltype(m)::freeAll(m);
}

}  // namespace
}  // namespace vantrel::model
