/*
 * Checks two values that start-up takes from configuration: the gazetteer storeOptions builds from
 * the places section, and the reduce_motion personsReduceMotion reads from a file. The first needs
 * only parsed text. The second points XDG_CONFIG_HOME at a scratch directory and rewrites one
 * config.yaml there for each case, so it changes the process's environment and has to put it back.
 */
#include "cmd/vantrel/start.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sdk/model/gazetteer.h"

namespace vantrel::app {
namespace {

TEST(Start, ConfiguredPlaceNamesGiveTheStoreAGazetteer) {
  auto named = kernel::ParseConfig("places:\n  attributes: [site]\n  names:\n    dublin: {lat: 53.35, lon: -6.26}\n");
  ASSERT_TRUE(named) << named.error().Text();
  model::StoreOptions o = storeOptions(*named);
  ASSERT_TRUE(o.Places);
  // The configuration spells it dublin, so this lookup holds only if case doesn't matter.
  auto [place, ok] = o.Places->Find("Dublin");
  EXPECT_TRUE(ok);
  EXPECT_FLOAT_EQ(place.Place.Lat, 53.35f);
  EXPECT_EQ(o.Places->Attrs(), std::vector<std::string>{"site"});

  // Attributes without a single name give no gazetteer at all.
  auto none = kernel::ParseConfig("places:\n  attributes: [site]\n  names: {}\n");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(storeOptions(*none).Places);
}

// The demo takes the reduce_motion the person's own file names; auto, a
// file without it, a bad file or none leave the demo's own.
TEST(Start, TheDemoTakesThePersonsReduceMotion) {
  char tmpl[] = "/tmp/vantrel-still-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const char* was = std::getenv("XDG_CONFIG_HOME");
  // Copied because the setenv below may invalidate the pointer getenv gave.
  const std::string saved = was ? was : "";
  setenv("XDG_CONFIG_HOME", root.c_str(), 1);
  std::filesystem::create_directories(root + "/vantrel");
  struct {
    const char* text;  // nullptr: no file
    std::optional<kernel::ReduceMotion> want;
  } cases[] = {
      {nullptr, std::nullopt},
      {"reduce_motion: true\n", kernel::ReduceMotion::On},
      {"reduce_motion: false\n", kernel::ReduceMotion::Off},
      {"reduce_motion: auto\n", std::nullopt},
      {"modules: []\n", std::nullopt},
      {"reduce_motion: [\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string path = root + "/vantrel/config.yaml";
    // Clears the previous case's file, so the nullptr case really finds none.
    std::filesystem::remove(path);
    if (c.text) std::ofstream(path) << c.text;
    auto got = personsReduceMotion();
    EXPECT_EQ(got.has_value(), c.want.has_value()) << (c.text ? c.text : "no file");
    if (got && c.want) {
      EXPECT_EQ(kernel::ReduceMotion::Value(*got), kernel::ReduceMotion::Value(*c.want));
    }
  }
  // A variable that was unset goes back to unset, not to empty.
  if (was) setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vantrel::app
