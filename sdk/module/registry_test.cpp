/*
 * Checks the module registry with made-up factories: the kinds it lists, the exact error texts,
 * and the order in which New refuses a request. The fake module returns from Configure the error
 * it was built with and shows the configured name through Info, so a test can tell whether New
 * really configured what it hands out. The death tests cover registrations that stop the program.
 */
#include "sdk/module/registry.h"

#include <gtest/gtest.h>

namespace vantrel::module {
namespace {

class fake final : public Module {
 public:
  explicit fake(base::Error configErr) : err_(std::move(configErr)) {}
  base::Error Configure(const base::Context&, const Config& cfg) override {
    name_ = cfg.Name.str();
    return err_;
  }
  data::Health Health() override { return {}; }
  module::Info Info() const override { return {"fake", "1", "made up " + name_}; }
  base::Error Run(const base::Context&, Sink&) override { return {}; }

 private:
  base::Error err_;
  std::string name_;
};

TEST(Registry, New) {
  Registry empty;
  auto none = empty.New({}, "x", Config{"web"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "unknown module kind \"x\" (no module kinds are built in)");

  Registry r;
  // Both factories count their runs here, so a refusal made before construction can be told from
  // one made by Configure.
  int made = 0;
  base::Error refused = base::New("line 3: bad option");
  r.Register("zeta", [&] { made++; return std::make_unique<fake>(base::Error()); });
  r.Register("alpha", [&] { made++; return std::make_unique<fake>(refused); });
  EXPECT_EQ(r.Kinds(), (std::vector<std::string>{"alpha", "zeta"}));

  auto unknown = r.New({}, "beta", Config{"BAD"});  // the kind is reported first
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "unknown module kind \"beta\" (known: alpha, zeta)");

  // The kind is known here, so the instance name is what fails: an empty one and one with a
  // capital are refused.
  for (const char* bad : {"", "Web"}) {
    auto m = r.New({}, "zeta", Config{bad});
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Text(), base::Sprintf("invalid entity ref: bad instance name %q", bad));
  }
  EXPECT_EQ(made, 0);  // the factory never ran

  auto bad = r.New({}, "alpha", Config{"web"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Same(refused));  // unchanged

  auto good = r.New({}, "zeta", Config{"web"});
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ((*good)->Info().Description, "made up web");
}

TEST(Registry, Placeholders) {
  Registry r;
  // Registered before the placeholders, which must leave it alone: New succeeds for it at the end,
  // as a placeholder would not.
  r.Register("localhost", [] { return std::make_unique<fake>(base::Error()); });
  RegisterPlaceholders(r);
  EXPECT_EQ(r.Kinds(), (std::vector<std::string>{"docker", "external", "file", "internal", "kubernetes", "localhost",
                                                 "prometheus", "proxmox", "sql"}));
  auto m = r.New({}, "proxmox", Config{"pve"});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(), "module kind \"proxmox\" is not in this build");
  EXPECT_TRUE(r.New({}, "localhost", Config{"this-machine"}).has_value());
}

TEST(RegistryDeathTest, ProgrammingErrorsStop) {
  // The registry is built inside the death statement, which runs in a child process, so the stop
  // does not end the test program.
  EXPECT_DEATH(
      {
        Registry r;
        r.Register("Bad", [] { return nullptr; });
      },
      "module kind \"Bad\": invalid entity ref: bad instance name \"Bad\"");
  EXPECT_DEATH(
      {
        Registry r;
        r.Register("a", [] { return nullptr; });
        r.Register("a", [] { return nullptr; });
      },
      "module kind \"a\" registered twice");
}

}  // namespace
}  // namespace vantrel::module
