// --bench-start over fake windows: with no module waiting (none configured,
// or one that failed) it prints right after the second frame and ends by
// opening, drawing and closing two windows; without a second window it
// fails with the opener's note.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "internal/app/bench/bench.h"
#include "internal/app/apptest/shell_rig.h"
#include "internal/app/world/world.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/log.h"
#include "internal/kernel/string_writer.h"
#include "sdk/model/snapshot.h"

namespace vantrel::app {
namespace {

struct startWorld {
  explicit startWorld(std::vector<modhost::Instance> instances)
      : w(std::move(instances), model::StoreOptions{}, bus, log, base::SystemClock()) {}
  kernel::StringWriter out;
  std::shared_ptr<kernel::Logger> log = std::make_shared<kernel::Logger>(out, kernel::LevelInfo, kernel::NewRing(16));
  kernel::Bus bus;
  world w;
};

struct captured {
  char buf[512] = {};
  std::FILE* f = fmemopen(buf, sizeof buf, "w");
  std::string text() {
    std::fflush(f);
    return buf;
  }
  ~captured() { std::fclose(f); }
};

TEST(BenchStart, WithNothingWaitingItPrintsAfterTheSecondFrameThenClosesTwoWindows) {
  const struct {
    const char* name;
    std::vector<modhost::Instance> instances;
    bool failed;
  } cases[] = {
      {"no module", {}, false},
      {"a failed module", {{model::ModuleID("a"), "file", nullptr, {}}}, true},
  };
  for (const auto& c : cases) {
    startWorld sw(c.instances);
    if (c.failed) sw.w.coal().Freshness().SetHealth(model::ModuleID("a"), {.Err = base::New("no such file")});
    shellRig r;
    r.a().world = &sw.w;
    int closes = 0;
    r.lp->open = [&](surface&, float w, float h) -> base::Result<std::unique_ptr<surface>> {
      auto s = std::make_unique<fakeSurface>(r.nextID++, w, h);
      s->closedOut = &closes;
      return std::unique_ptr<surface>(std::move(s));
    };
    captured out;
    base::Error err = benchStart(base::Background(), *r.lp, sw.w, out.f, std::chrono::seconds(30));
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_TRUE(std::regex_match(out.text(), std::regex("bench-start: first frame at ([0-9]+m)?[0-9.]+m?s; every module's data "
                                                        "drawn at ([0-9]+m)?[0-9.]+m?s, 0 entities\n"
                                                        "bench-start: two windows drawn, then closed; the last close quit\n")))
        << c.name << ": " << out.text();
    // Two frames before the line; then both windows, the first alone after
    // the second closed, and once more after the last close.
    EXPECT_EQ(r.surf(0).renders, 5) << c.name;
    EXPECT_EQ(closes, 1) << c.name;
    EXPECT_EQ(r.lp->wins.size(), 1u) << c.name;
    EXPECT_TRUE(r.a().quit) << c.name;
  }
}

TEST(BenchStart, NoSecondWindowFailsWithTheOpenersNote) {
  startWorld sw({});
  shellRig r;
  r.a().world = &sw.w;
  r.lp->open = [](surface&, float, float) -> base::Result<std::unique_ptr<surface>> {
    return base::Fail(base::New("no display for another window"));
  };
  captured out;
  base::Error err = benchStart(base::Background(), *r.lp, sw.w, out.f, std::chrono::seconds(30));
  EXPECT_EQ(err.Text(), "bench-start: no second window: no new window: no display for another window");
  EXPECT_FALSE(r.a().quit);
  EXPECT_EQ(r.lp->wins.size(), 1u);
}

}  // namespace
}  // namespace vantrel::app
