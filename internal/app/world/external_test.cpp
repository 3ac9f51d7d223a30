/*
 * Checks how a world reports external modules whose package is not in the store, using a temporary
 * store with a single installed version. The instances are configured and handed to a world that
 * is never run, since missingModules needs only the instance list.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/app/world/world.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/log.h"
#include "internal/kernel/string_writer.h"
#include "internal/packages/remote/external.h"

namespace vantrel::app {
namespace {

namespace fs = std::filesystem;

TEST(World, MissingModulesFromTheExternalInstances) {
  char tmpl[] = "/tmp/world-missing-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path store = tmpl;
  fs::create_directories(store / "acme" / "widget" / "1.0.0");
  // Builds an instance the way a configuration entry would. The store is set before Configure, so
  // that the module is looked up there and not in a default place.
  auto external = [&](const char* name, const std::string& yaml) {
    auto m = std::make_shared<remote::Module>();
    m->UseStore(store.string());
    auto node = yaml::Parse(yaml);
    EXPECT_TRUE(node.has_value());
    EXPECT_FALSE(m->Configure(base::Background(), module::Config{model::ModuleID(name), 1, *node}));
    return modhost::Instance{model::ModuleID(name), "external", m, {}};
  };
  kernel::StringWriter out;
  auto log = std::make_shared<kernel::Logger>(out, kernel::LevelInfo, kernel::NewRing(16));
  kernel::Bus bus;
  // The "files" instance has no module at all; the cast in missingModules gives null for it, and
  // it is skipped.
  world w{{external("one", "module: acme/gadget\n"), {model::ModuleID("files"), "file", nullptr, {}},
           external("pinned", "module: acme/widget\nversion: 9.9.9\n"), external("two", "module: acme/gadget\n"),
           external("here", "module: acme/widget\nversion: 1.0.0\n")},
          model::StoreOptions{},
          bus,
          log,
          base::SystemClock()};
  auto missing = w.missingModules();
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0].id, "acme/gadget");
  EXPECT_EQ(missing[0].version, "");
  // Two instances that want the same package form one entry, with their names in instance order.
  EXPECT_EQ(missing[0].names, (std::vector<model::ModuleID>{model::ModuleID("one"), model::ModuleID("two")}));
  EXPECT_EQ(missing[1].id, "acme/widget");
  // The package is there as 1.0.0 only, so a pin to 9.9.9 is missing while "here" is not.
  EXPECT_EQ(missing[1].version, "9.9.9");
  EXPECT_EQ(missing[1].names, (std::vector<model::ModuleID>{model::ModuleID("pinned")}));
  fs::remove_all(store);
}

}  // namespace
}  // namespace vantrel::app
