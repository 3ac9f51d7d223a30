#include "cmd/vantrel/start.h"

#include <gtest/gtest.h>

#include "sdk/model/gazetteer.h"

namespace vantrel::app {
namespace {

TEST(Start, ConfiguredPlaceNamesGiveTheStoreAGazetteer) {
  auto named = kernel::ParseConfig("places:\n  attributes: [site]\n  names:\n    dublin: {lat: 53.35, lon: -6.26}\n");
  ASSERT_TRUE(named) << named.error().Text();
  model::StoreOptions o = storeOptions(*named);
  ASSERT_TRUE(o.Places);
  auto [place, ok] = o.Places->Find("Dublin");
  EXPECT_TRUE(ok);
  EXPECT_FLOAT_EQ(place.Place.Lat, 53.35f);
  EXPECT_EQ(o.Places->Attrs(), std::vector<std::string>{"site"});

  auto none = kernel::ParseConfig("places:\n  attributes: [site]\n  names: {}\n");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(storeOptions(*none).Places);
}

}  // namespace
}  // namespace vantrel::app
