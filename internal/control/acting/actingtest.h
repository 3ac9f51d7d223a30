#pragma once
// Test-only: a side of the application that the test sets by hand (focus,
// world, host, instances, a steady clock it steps, the assistant's current
// request) and records notes and
// narration, a logger that writes nowhere, key presses, and waiting for a
// run's result to be taken in.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/control/acting/acting.h"
#include "internal/kernel/log.h"
#include "sdk/model/store.h"

namespace vantrel::acting::testing {

struct fakeSide : side {
  model::EntityRef focused;
  model::SnapshotPtr snap;
  modhost::Host* h = nullptr;
  std::vector<modhost::Instance> insts;
  std::string noted, heading, narrated;
  actions::Panel::Clock::time_point now{};
  std::shared_ptr<const nl::Run> req;
  model::EntityRef focus() override { return focused; }
  model::SnapshotPtr snapshot() override { return snap; }
  modhost::Host* host() override { return h; }
  std::vector<modhost::Instance> instances() override { return insts; }
  void note(std::string t) override { noted = std::move(t); }
  void narrate(std::string hd, std::string t) override {
    heading = std::move(hd);
    narrated = std::move(t);
  }
  timeaxis::Location zone() override { return {}; }
  actions::Panel::Clock::time_point steady() override { return now; }
  std::shared_ptr<const nl::Run> request() override { return req; }
};

// A module kind of the test's own: no data, only the actions it adds.
class actionsOnly : public module::Module, public module::Actor {
 public:
  base::Error Configure(const base::Context&, const module::Config&) override { return {}; }
  data::Health Health() override { return {}; }
  module::Info Info() const override { return {}; }
  base::Error Run(const base::Context&, module::Sink&) override { return {}; }
};

inline model::Entity entity(std::string src, std::string kind, std::string native, std::string name) {
  model::Entity e;
  e.Ref = *model::NewEntityRef(src, kind, native);
  e.Kind = kind;
  e.Name = std::move(name);
  e.Source = src;
  return e;
}

// A world of one entity, focused, over host.
inline void oneEntity(fakeSide& s, modhost::Host& host, const model::Entity& e) {
  model::ChangeSet cs;
  cs.Upserts = {e};
  s.snap = model::NewStore()->Apply(cs).first;
  s.h = &host;
  s.focused = e.Ref;
}

class nullWriter final : public kernel::Writer {
 public:
  size_t Write(std::string_view b) override { return b.size(); }
};

// A logger into w.
inline std::shared_ptr<kernel::Logger> quietLogger(nullWriter& w) {
  auto [l, ring] = kernel::NewLogger(w, kernel::LevelInfo, 10);
  return std::shared_ptr<kernel::Logger>(std::move(l));
}

inline input::Event key(input::Key k, input::Mod mods = 0, bool repeat = false) {
  input::Event e;
  e.Kind = input::Kind::KeyPress;
  e.Key = k;
  e.Mods = mods;
  e.Repeat = repeat;
  return e;
}

// Draws the confirm step, lets it arm and presses y; false when the panel
// did not take the key.
inline bool confirm(acting& acts, fakeSide& s) {
  acts.panel.Drawn();
  s.now += actions::Panel::kArm;
  return acts.actionKey(key('y'));
}

// Waits (within a minute) until pollAction takes in the run's result.
inline bool taken(acting& acts) {
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!acts.pollAction()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vantrel::acting::testing
