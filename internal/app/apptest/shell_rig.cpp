/*
 * Builds what the shell's tests run on: input events, sets of entities, a world whose layout has
 * settled, and loops over fake or real windows. twelveWorld flushes its entities into the world
 * before a thread starts the layout service, then polls the placement. shellRig hands the loop its
 * first fake surface directly and supplies later ones through the loop's open callback, calling
 * mirror after each openView.
 */
#include "internal/app/apptest/shell_rig.h"

#include "internal/app/loop/open.h"
#include "internal/app/world/world.h"
#include "internal/kernel/bus.h"
#include "internal/text/text.h"

namespace vantrel::app {

input::Event keyEvent(input::Key k, input::Mod mods) {
  input::Event e;
  e.Kind = input::Kind::KeyPress;
  e.Key = k;
  e.Mods = mods;
  return e;
}

input::Event textEvent(std::string text) {
  input::Event e;
  e.Kind = input::Kind::TextInput;
  e.Text = std::move(text);
  return e;
}

model::ChangeSet twelveEntities() {
  using model::StatusLevel;
  const StatusLevel levels[12] = {StatusLevel::OK, StatusLevel::OK,   StatusLevel::OK, StatusLevel::Warn,
                                  StatusLevel::OK, StatusLevel::OK,   StatusLevel::OK, StatusLevel::Crit,
                                  StatusLevel::OK, StatusLevel::OK,   StatusLevel::Warn, StatusLevel::Down};
  const char* groups[3] = {"web", "data", "edge"};
  model::ChangeSet cs;
  for (int i = 0; i < 12; i++) {
    model::Entity e;
    // i / 4 picks the group and i % 4 + 1 the number within it: i = 7 gives data-4, whose level is
    // levels[7], Crit.
    std::string name = std::string(groups[i / 4]) + "-" + std::to_string(i % 4 + 1);
    e.Ref = *model::NewEntityRef("demo", "host", name);
    e.Kind = model::Kind("host");
    e.Name = name;
    e.Source = model::ModuleID("demo");
    e.Attrs["group"] = model::String(groups[i / 4]);
    e.Status.Level = levels[i];
    cs.Upserts.push_back(std::move(e));
  }
  return cs;
}

namespace {
std::vector<modhost::Instance> bareInstances(const std::vector<std::string>& names) {
  std::vector<modhost::Instance> out;
  // The module stays null, which makes the twelveWorld constructor pass these by when it asks the
  // host for services.
  for (const auto& n : names) out.push_back({model::ModuleID(n), "file", nullptr, {}});
  return out;
}
}  // namespace

model::ChangeSet testHosts(const std::string& src, int n, int tagged) {
  model::ChangeSet cs;
  for (int i = 0; i < n; i++) {
    model::Entity e;
    e.Ref = *model::NewEntityRef(src, "host", "h" + std::to_string(i));
    e.Kind = model::Kind("host");
    e.Name = "h" + std::to_string(i);
    e.Source = model::ModuleID(src);
    // The lowest numbers are tagged: n = 5 with tagged = 2 gives the role to h0 and h1 alone.
    if (i < tagged) e.Attrs["role"] = model::String("web");
    cs.Upserts.push_back(std::move(e));
  }
  return cs;
}

twelveWorld::twelveWorld(std::vector<std::string> names) : twelveWorld(configured{bareInstances(names)}) {}

twelveWorld::twelveWorld(configured c)
    : log(std::make_shared<kernel::Logger>(out, kernel::LevelInfo, kernel::NewRing(8))),
      bus(std::make_unique<kernel::Bus>()),
      w(std::make_unique<vantrel::app::world>(std::move(c.instances), model::StoreOptions{}, *bus, log,
                                     base::SystemClock())) {
  // Instances with a module are known to the host (for its offers), never
  // started.
  for (const auto& inst : *w->instances())
    if (inst.Module) (void)w->host().Service(inst);
  std::tie(ctx, cancel) = base::WithCancel(base::Background());
  (void)w->coal().SubmitSnapshot(base::Background(), model::ModuleID("demo"), twelveEntities());
  (void)w->flush();
  // The thread reads ctx and w through this, so it starts only after both are set.
  run = std::jthread([this] { w->layout().Run(ctx); });
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until;) {
    auto p = w->layout().Placement();
    // A count of 12 alone could be a layout still moving, so the placement must also be settled
    // and the service idle.
    if (p && p->Len() == 12 && p->Settled && w->layout().Idle()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

twelveWorld::~twelveWorld() {
  // Cancelling comes before the join, which waits for Run to return; ctx is what tells it to.
  cancel();
  run.join();
}

standinLoop::standinLoop(float w, float h, kernel::ReduceMotion motion) {
  kernel::Config cfg;
  cfg.themeAuto = false;
  cfg.ReduceMotion = motion;
  auto got = openLoop(base::Background(), false,
                      kernel::WindowState{"", static_cast<int64_t>(w), static_cast<int64_t>(h), 0}, log, cfg, sdlWindows());
  if (got) {
    lp = std::move(*got);
  } else {
    err = got.error();
  }
}

shellRig::shellRig(int n, float w, float h, bool realText) {
  if (realText)
    if (auto sys = text::System::New()) real = std::move(*sys);
  // When the real text system can't be made, real stays null and the rig draws through the fake
  // source instead.
  text::Source& source = real ? static_cast<text::Source&>(*real) : txt;
  auto first = std::make_unique<fakeSurface>(1, w, h);
  auto made = app::make(false, "linux", "fake", theme::Default(), clock, &source);
  (*made)->hooks = &hooks;
  // Taken before made is moved into the loop. The move passes on ownership and leaves the
  // application where it is, so the pointer stays good.
  hooks.owner = made->get();
  lp = std::make_unique<loop>(std::move(first), std::move(*made), nullptr, source, clock, log, probe);
  lp->open = [this](surface&, float ww, float hh) -> base::Result<std::unique_ptr<surface>> {
    auto [sw, sh] = windowSize(ww, hh);
    // The first surface has ID 1 and nextID starts at 2, so no two windows share an ID.
    return std::unique_ptr<surface>(std::make_unique<fakeSurface>(nextID++, sw, sh));
  };
  for (int i = 1; i < n; i++) {
    (void)a().openView();
    a().current().w = w;
    a().current().h = h;
    lp->mirror();
  }
  // Each new window took the focus; the rig starts in the first.
  if (!lp->wins.empty()) lp->setFocus(*lp->wins.front());
  lp->useFocus();
}

lens::FakeLens& shellRig::front(size_t i) {
  // i counts from zero; at throws for a pane that doesn't exist.
  pane& p = *a().panes.at(i);
  auto f = std::make_shared<lens::FakeLens>("probe");
  (void)p.lenses.Add("probe", f);
  p.stage = std::make_unique<lens::Stage>(*p.lenses.Get("probe"));
  // The rig shares ownership of the lens, so the returned reference holds even if the pane goes
  // first.
  fakes.push_back(f);
  return *f;
}

}  // namespace vantrel::app
