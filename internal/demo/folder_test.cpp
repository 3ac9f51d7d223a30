/*
 * Takes the demo through its whole path: writeDemo fills a temporary folder, demoOptions gives the
 * sources, load reads each of them and combine merges the results into one state, which is then
 * checked for errors and sizes.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/yaml.h"
#include "internal/demo/estate.h"
#include "internal/demo/files.h"
#include "internal/demo/folder.h"
#include "modules/file/state.h"

namespace vantrel::file {
namespace {

TEST(Demo, ThirteenFilesLoadIntoOneState) {
  char tmpl[] = "/tmp/vt-file-demo-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto config = writeDemo(dir);
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(*config, dir + "/config.yaml");
  EXPECT_EQ(std::filesystem::status(*config).permissions(), std::filesystem::perms(0600));
  auto opts = demoOptions(dir);
  ASSERT_TRUE(opts) << opts.error().Text();
  ASSERT_EQ(opts->files.size(), 13u);
  EXPECT_TRUE(opts->replay);

  std::vector<loaded> files;
  for (const source& s : opts->files) files.push_back(load(s, "demo"));
  state st = combine(opts->files, files);
  // The state is already combined, so the checks below no longer need the folder.
  std::filesystem::remove_all(dir);

  EXPECT_FALSE(st.err) << st.err.Text();
  // Any report at all fails the test and prints its text.
  for (const report& r : st.reports) ADD_FAILURE() << r.text;
  size_t hosts = 0;
  for (const auto& [ref, e] : st.ents) hosts += e->Kind == "host";
  EXPECT_EQ(hosts, 400u);
  size_t points = 0, packed = 0;
  for (const auto& [key, s] : st.points) {
    points += s->len();
    packed += s->packed();
  }
  // 400 hosts x 192 points and 120 services x 288 points, two metrics each.
  EXPECT_EQ(points, 2u * (400 * 192 + 120 * 288));
  // Every series has to be packed, not just some of them.
  EXPECT_EQ(packed, st.points.size());
  // One series per entity and metric: 2 x 520 = 1040.
  EXPECT_EQ(st.points.size(), 2u * (400 + 120));
  EXPECT_FALSE(st.events.empty());
  int64_t newest = 0;
  ASSERT_TRUE(st.newest(newest));
  EXPECT_LE(newest, demo::recordingEnd);
  // Hosts have a point every 15 minutes and services every 10, so the newest one can't lie further
  // back than the longer step.
  EXPECT_GE(newest, demo::recordingEnd - 15 * demo::kMinute);
}

}  // namespace
}  // namespace vantrel::file
