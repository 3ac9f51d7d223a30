#pragma once
// A self module on a private probe, a fake clock and fixed run-time
// readings, configured from an options text.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/format.h"
#include "base/yaml.h"
#include "modules/self/module.h"

namespace vantrel::self::testing {

// Empty text gives a default node and not an empty map, as for a config without options.
inline module::Config config(std::string_view optionsYAML, model::ModuleID name = "vantrel") {
  auto root = yaml::Parse(base::Sprintf("options: {%s}\n", optionsYAML));
  EXPECT_TRUE(root.has_value());
  return module::Config{std::move(name), 7, optionsYAML.empty() ? yaml::Node() : root->Find("options")};
}

struct Fixture {
  Probe probe;
  base::FakeClock clock;
  // INT64_MAX is how readRuntime reports no memory limit, so sample records no memory.limit.
  runtimeReadings readings{1000, 5000, uint64_t(INT64_MAX), 4};
  // Holds pointers to members above, so it must stay declared after them. The lambda reads
  // readings afresh on each tick, so a test can change them in between.
  Module m{Module::parts{&probe, &clock, [this] { return readings; }}};

  explicit Fixture(std::string_view optionsYAML = "", model::ModuleID name = "vantrel") {
    base::Error err = m.Configure(base::Background(), config(optionsYAML, std::move(name)));
    EXPECT_TRUE(err.ok()) << err.Text();
  }
  model::TimePoint now() const { return clock.Now(); }
  // Moves the clock first, so by default a second has passed and rates can be formed.
  model::ChangeSet tick(std::chrono::nanoseconds advance = std::chrono::seconds(1)) {
    clock.Advance(advance);
    return m.tick(now());
  }
};

}  // namespace vantrel::self::testing
