#pragma once
// n hosts laid out by the real layout service, which then stops: a world
// for the shell's benchmarks.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "internal/app/apptest/shell_rig.h"
#include "internal/app/world/world.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/log.h"
#include "internal/kernel/string_writer.h"

namespace vantrel::app {

// n hosts laid out by the real layout service, which then stops.
struct laidHosts {
  kernel::StringWriter out;
  std::shared_ptr<kernel::Logger> log = std::make_shared<kernel::Logger>(out, kernel::LevelInfo, kernel::NewRing(8));
  kernel::Bus bus;
  std::unique_ptr<world> w;
  explicit laidHosts(int n) {
    w = std::make_unique<world>(std::vector<modhost::Instance>{}, model::StoreOptions{}, bus, log,
                                base::SystemClock());
    (void)w->coal().SubmitSnapshot(base::Background(), model::ModuleID("demo"), testHosts("demo", n));
    (void)w->flush();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::jthread run([&, ctx = ctx] { w->layout().Run(ctx); });
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < until;) {
      auto p = w->layout().Placement();
      if (p && p->Len() == n) break;
      (void)w->flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  }
};

}  // namespace vantrel::app
