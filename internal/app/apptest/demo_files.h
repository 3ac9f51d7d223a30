#pragma once
// Test-only: the demo's files in a temporary folder, read by the real file
// module under a world, and an application over that world. start waits
// (30 s at most) until the files' entities are in the world; the destructor
// stops the panes' feeds and the services and removes the folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "internal/app/app/app.h"
#include "internal/app/feeds/series_feed.h"
#include "internal/app/pane/pane.h"
#include "internal/app/world/world.h"
#include "internal/demo/files.h"
#include "internal/demo/folder.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/config.h"
#include "internal/kernel/log.h"
#include "internal/kernel/service.h"
#include "internal/kernel/string_writer.h"
#include "modules/file/module.h"
#include "sdk/module/registry.h"

namespace vantrel::app {

struct demoFiles {
  std::string dir;
  kernel::StringWriter out;
  std::shared_ptr<kernel::Logger> log = std::make_shared<kernel::Logger>(out, kernel::LevelInfo, kernel::NewRing(16));
  kernel::Bus bus;
  std::unique_ptr<world> wp;
  std::unique_ptr<app> ap;
  kernel::Lifecycle life;
  const model::ModuleID src{"demo"};

  void start(text::Source* txt = nullptr) {
    ASSERT_TRUE(file::Registered());
    char tmpl[] = "/tmp/vantrel-demo-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_TRUE(file::writeDemo(dir));
    auto cfg = kernel::ParseConfig(demo::Profile(dir));
    ASSERT_TRUE(cfg) << cfg.error().Text();
    std::erase_if(cfg->Modules, [](const kernel::ModuleConfig& m) { return m.Kind != "file"; });
    modhost::Built built = modhost::Build(base::Background(), module::DefaultRegistry(), cfg->Modules);
    ASSERT_FALSE(built.Err) << built.Err.Text();
    wp = std::make_unique<world>(std::move(built.Instances), model::StoreOptions{}, bus, log, base::SystemClock());
    auto made = app::make(false, "linux", "x11", theme::Default(), base::SystemClock(), txt);
    ASSERT_TRUE(made);
    ap = std::move(*made);
    ap->world = wp.get();
    for (auto& svc : wp->services()) life.Register({svc});
    ASSERT_FALSE(life.Start(base::Background()));
    bool arrived = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !arrived && std::chrono::steady_clock::now() < end;) {
      (void)ap->syncWhy();
      arrived = wp->snap()->SourceLen(src) > 0;
      if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(arrived) << "the demo's files never reached the world";
  }
  // The application's series feed over the world's instances.
  void feedSeries() { ap->setSeries(std::make_shared<seriesFeed>(*wp->instances(), log, base::SystemClock())); }

  ~demoFiles() {
    if (ap && ap->feed) ap->feed->drain();
    if (ap)
      for (auto& p : ap->panes) p->stop();
    auto [stop, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    EXPECT_FALSE(life.Stop(stop));
    cancel();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

}  // namespace vantrel::app
