#pragma once
// A loop over fake surfaces, a fake clock and a recording appHooks, for the
// shell's tests and benchmarks.
//
// Threads: the main thread only.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "internal/app/app/app.h"
#include "internal/app/app/app_hooks.h"
#include "internal/app/apptest/fake_surface.h"
#include "internal/app/loop/loop.h"
#include "internal/kernel/config.h"
#include "internal/kernel/log.h"
#include "internal/kernel/string_writer.h"
#include "internal/lens/fake.h"
#include "internal/text/fake_source.h"
#include "modules/self/probe.h"
#include "sdk/model/record.h"

namespace vantrel::kernel {
class Bus;
}

namespace vantrel::app {

class world;

// Records the consumers that handle an event, in order, by name; the fields
// say which consumers are open and which one takes what it is offered.
class recordingHooks : public appHooks {
 public:
  std::vector<std::string> log;
  bool palette = false, actions = false, running = false, tour = false, counts = false, asks = false;
  std::string takes;  // the consumer that takes the event ("actionKey", "timeInput", ...)
  std::vector<base::Duration> tourSteps;
  pane* keyboardSeen = nullptr;
  const app* owner = nullptr;

  bool paletteOpen() override { return palette; }
  void paletteInput(const input::Event&) override { log.push_back("palette"); }
  bool tourOn() override { return tour; }
  bool tourCountsPointer() override { return counts; }
  void tourNext() override { log.push_back("tourNext"); }
  void tourEnd() override { log.push_back("tourEnd"); }
  void stepTour(base::Duration dt) override { tourSteps.push_back(dt); }
  bool cancelAsk() override {
    log.push_back("cancelAsk");
    return running;
  }
  bool asking() override { return asks; }
  bool actionsOpen() override { return actions; }
  void point(const input::Event&) override { log.push_back("point"); }
  bool actionKey(const input::Event& e) override {
    if (owner) keyboardSeen = owner->keyboard;
    return offer("actionKey", e);
  }
  bool confirmKey(const input::Event& e) override { return offer("confirmKey", e); }
  bool updatesKey(const input::Event& e) override { return offer("updatesKey", e); }
  bool sourcesKey(const input::Event& e) override { return offer("sourcesKey", e); }
  bool changesKey(const input::Event& e) override { return offer("changesKey", e); }
  bool narrationKey(const input::Event& e) override { return offer("narrationKey", e); }
  bool lensBarClick(const input::Event& e) override { return offer("lensBarClick", e); }
  bool updatesPointer(const input::Event& e) override { return offer("updatesPointer", e); }
  bool sourcesPointer(const input::Event& e) override { return offer("sourcesPointer", e); }
  bool changesPointer(const input::Event& e) override { return offer("changesPointer", e); }
  bool narrationPointer(const input::Event& e) override { return offer("narrationPointer", e); }
  bool newsClick(const input::Event& e) override { return offer("newsClick", e); }
  bool versionClick(const input::Event& e) override { return offer("versionClick", e); }
  bool hintClick(const input::Event& e) override { return offer("hintClick", e); }
  bool sourceClick(const input::Event& e) override { return offer("sourceClick", e); }
  bool timeInput(const input::Event& e) override { return offer("timeInput", e); }

  // Offers are counted; only the consumer that takes one is logged.
  int offers = 0;

 private:
  bool offer(const char* name, const input::Event&) {
    offers++;
    if (takes != name) return false;
    log.push_back(name);
    return true;
  }
};

// A key press of k with the modifiers.
input::Event keyEvent(input::Key k, input::Mod mods = 0);
// Typed text.
input::Event textEvent(std::string text);

// Twelve entities of the source "demo" in three groups of four; by group:
// three ok and one warn, three ok and one fail, two ok, one warn, one fail.
model::ChangeSet twelveEntities();

// A world holding twelveEntities with its layout service running, waited
// on (at most 20 s) until the placement is settled.
// n hosts h0… of the source src; the first tagged carry role=web.
model::ChangeSet testHosts(const std::string& src, int n, int tagged = 0);

struct twelveWorld {
  // The twelve come from the source "demo"; names are the configured
  // instances (none by default), never started.
  explicit twelveWorld(std::vector<std::string> names = {});
  // The same with these configured instances; those with a module are
  // known to the host.
  struct configured {
    std::vector<modhost::Instance> instances;
  };
  explicit twelveWorld(configured c);
  ~twelveWorld();
  kernel::StringWriter out;
  std::shared_ptr<kernel::Logger> log;
  std::unique_ptr<kernel::Bus> bus;
  std::unique_ptr<vantrel::app::world> w;
  base::Context ctx;
  base::CancelFunc cancel;
  std::jthread run;
};

// The loop over one real SDL window of w by h (the SDL3 that VANTREL_SDL3
// names; the stand-in offscreen in tests), with the built-in theme (not the
// desktop's) and the given motion; it logs into out. err says why lp is null.
struct standinLoop {
  standinLoop(float w, float h, kernel::ReduceMotion motion);
  kernel::StringWriter out;
  kernel::Logger log{out, kernel::LevelInfo, kernel::NewRing(16)};
  std::unique_ptr<loop> lp;
  base::Error err;
};

struct shellRig {
  // n windows over fake surfaces 1..n, each w by h; with realText the
  // lenses and the chrome draw through the real text system.
  explicit shellRig(int n = 1, float w = 1280, float h = 800, bool realText = false);

  fakeSurface& surf(size_t i) { return *static_cast<fakeSurface*>(lp->wins.at(i)->surf.get()); }
  app& a() { return lp->application(); }
  // A recording fake lens added to every pane and put in front.
  lens::FakeLens& front(size_t pane);

  base::FakeClock clock;
  kernel::StringWriter out;
  kernel::Logger log{out, kernel::LevelInfo, kernel::NewRing(64)};
  self::Probe probe;
  text::FakeSource txt;
  std::unique_ptr<text::System> real;  // with realText
  recordingHooks hooks;
  std::vector<std::shared_ptr<lens::FakeLens>> fakes;
  std::unique_ptr<loop> lp;
  uint32_t nextID = 2;
};

}  // namespace vantrel::app
