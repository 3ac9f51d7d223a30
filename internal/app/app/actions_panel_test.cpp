// The actions panel in a window of the shell: a module kind of this test,
// registered with the world's real module host, offers an action with
// integer, duration and choice parameters on an entity; action.offer lists
// it, Enter opens the confirm step, which the window draws, and Y once
// 500 ms have passed on the fake clock runs it with the checked values.
// The sources panel drawn in the same window takes presses on its rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/app/app/app.h"
#include "internal/app/app/palette.h"
#include "internal/app/apptest/shell_rig.h"
#include "internal/app/world/world.h"
#include "internal/control/acting/acting.h"
#include "internal/control/actionlog/actionlog.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/log.h"
#include "internal/kernel/string_writer.h"
#include "internal/lens/fake.h"
#include "sdk/module/module.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;

class scaler final : public module::Module, public module::Actor {
 public:
  base::Error Configure(const base::Context&, const module::Config&) override { return {}; }
  data::Health Health() override { return {}; }
  module::Info Info() const override { return {}; }
  base::Error Run(const base::Context&, module::Sink&) override { return {}; }
  std::vector<module::Action> Actions() override {
    module::Param mode;
    mode.Name = "mode";
    mode.Title = "Mode";
    mode.Type = module::ParamChoice;
    mode.Choices = {"rolling", "recreate"};
    return {{"scale",
             "Scale",
             "sets the replicas",
             {"k8s/deployment"},
             {module::IntParam("replicas", "Replicas", 0, 20),
              module::DurationParam("for", "For", base::Minute, base::Hour).WithDefault("10m"), mode}}};
  }
  base::Result<module::ActionResult> Do(const base::Context&, const module::ActionRequest& r) override {
    std::lock_guard lock(mu);
    got.push_back(r);
    return module::ActionResult{"scaled"};
  }
  std::mutex mu;
  std::vector<module::ActionRequest> got;
};

struct ActionsRig {
  shellRig r{1, 1280, 800, true};
  kernel::StringWriter out;
  std::shared_ptr<kernel::Logger> log = std::make_shared<kernel::Logger>(out, kernel::LevelInfo, kernel::NewRing(16));
  kernel::Bus bus;
  std::shared_ptr<scaler> kind = std::make_shared<scaler>();
  std::unique_ptr<world> w;
  std::string dir;
  model::EntityRef api = *model::NewEntityRef("kube", "k8s/deployment", "shop/api");

  ActionsRig() {
    r.surf(0).dumps = false;
    modhost::Instance inst{model::ModuleID("kube"), "test", kind, {"scale"}};
    w = std::make_unique<world>(std::vector<modhost::Instance>{inst}, model::StoreOptions{}, bus, log, r.clock);
    (void)w->host().Service(inst);
    model::ChangeSet cs;
    model::Entity e;
    e.Ref = api;
    e.Kind = model::Kind("k8s/deployment");
    e.Name = "api";
    e.Source = model::ModuleID("kube");
    cs.Upserts.push_back(e);
    EXPECT_FALSE(w->coal().SubmitSnapshot(base::Background(), model::ModuleID("kube"), std::move(cs)));
    EXPECT_TRUE(w->flush());
    dir = ::testing::TempDir() + "actions-panel-XXXXXX";
    EXPECT_NE(::mkdtemp(dir.data()), nullptr);
    auto actions = std::make_shared<actionlog::Log>();
    actions->Path = dir + "/actions.jsonl";
    app& a = r.a();
    a.world = w.get();
    a.hooks = a.palette.get();  // the application's own consumers
    a.useActions(actions);
    frame();
  }
  ~ActionsRig() {
    r.a().acts.reset();
    std::filesystem::remove_all(dir);
  }
  void frame() { ASSERT_FALSE(r.lp->pass(true)); }
  void press(input::Key k) { r.a().handle(keyEvent(k)); }
};

TEST(ActionsPanel, OfferedThenConfirmedInTheWindowWithTheCheckedValues) {
  ActionsRig t;
  app& a = t.r.a();
  a.current().focus = t.api;
  ASSERT_FALSE(a.cmds.Run("action.offer", {}));
  actions::Panel& p = a.acts->panel;
  ASSERT_EQ(p.mode, actions::Mode::List) << a.current().note;
  ASSERT_EQ(p.ListView().Rows.size(), 1u);
  EXPECT_EQ(p.ListView().Rows[0].Title, "Scale");
  t.frame();
  EXPECT_GT(p.ListView().panel.W, 0) << "the list was drawn";

  t.press(input::KeyEnter);
  ASSERT_TRUE(p.Confirming());
  t.press('3');                                   // replicas
  t.press(input::KeyDown);
  t.press(input::KeyRight);                       // for: 10m → 15m
  t.press(input::KeyDown);
  t.press(input::KeyLeft);                        // mode: the last choice
  t.frame();
  EXPECT_TRUE(p.ConfirmView().whole);
  t.press('y');
  EXPECT_TRUE(p.Confirming()) << "Y within 500 ms of the proposal decides nothing";
  t.r.clock.Advance(500ms);
  t.press('y');
  EXPECT_FALSE(p.IsOpen());
  for (auto end = std::chrono::steady_clock::now() + 20s; a.acts->running() && std::chrono::steady_clock::now() < end;) {
    (void)a.acts->pollAction();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_FALSE(a.acts->running());
  std::lock_guard lock(t.kind->mu);
  ASSERT_EQ(t.kind->got.size(), 1u);
  EXPECT_EQ(t.kind->got[0].Params, (module::Params{{"for", "15m"}, {"mode", "recreate"}, {"replicas", "3"}}));
  EXPECT_EQ(t.kind->got[0].Entity, t.api);
}

// An entity under the pointer where the confirm step (or the list) is drawn
// gives no hover and so no card over it; beside the step it does.
TEST(ActionsPanel, NoWorldCardOverTheConfirmStep) {
  ActionsRig t;
  app& a = t.r.a();
  lens::FakeLens& f = t.r.front(0);
  f.hit = t.api;
  a.current().focus = t.api;
  ASSERT_FALSE(a.cmds.Run("action.offer", {}));
  t.frame();
  actions::Panel& p = a.acts->panel;
  auto move = [&](float x, float y) {
    input::Event ev;
    ev.Kind = input::Kind::PointerMove;
    ev.Pos = {x, y};
    a.handle(ev);
    t.r.clock.Advance(200ms);
  };
  const draw::Rect list = p.ListView().panel;
  ASSERT_GT(list.W, 0);
  move(list.X + list.W / 2, list.Y + list.H / 2);
  EXPECT_EQ(a.peekContent(), nullptr) << "over the list";
  t.press(input::KeyEnter);
  ASSERT_TRUE(p.Confirming());
  t.frame();
  const draw::Rect step = p.ConfirmView().panel;
  ASSERT_GT(step.W, 0);
  move(step.X + step.W / 2, step.Y + step.H - 4);  // on the footer
  EXPECT_FALSE(a.current().hov.any());
  EXPECT_EQ(a.peekContent(), nullptr) << "over the confirm step";
  move(step.X + step.W + 40, step.Y + step.H / 2);
  EXPECT_EQ(a.current().hov.ref, t.api);
  EXPECT_NE(a.peekContent(), nullptr) << "beside it";
}

TEST(SourcesPanel, APressOnARowTurnsItAndBelowTheRowsIsTakenAndDoesNothing) {
  ActionsRig t;
  app& a = t.r.a();
  ASSERT_FALSE(a.cmds.Run("source.list", {}));
  t.frame();
  const ui::Sources& v = a.current().sources.View();
  ASSERT_EQ(v.Rows.size(), 1u);
  ASSERT_GT(v.panel.H, 0) << "the panel was drawn";
  input::Event down;
  down.Kind = input::Kind::PointerDown;
  down.Button = 1;
  down.Pos = {v.panel.X + 40, v.panel.Y + v.panel.H - 2};  // below the only row, on the footer
  ASSERT_EQ(v.Hit({down.Pos.X, down.Pos.Y}), std::make_pair(-1, true));
  EXPECT_TRUE(a.sourcesPointer(down));
  EXPECT_FALSE(t.w->off().Has("kube"));
  down.Pos.Y = v.body.Y + 2;
  EXPECT_TRUE(a.sourcesPointer(down));
  EXPECT_TRUE(t.w->off().Has("kube"));
  EXPECT_EQ(a.current().note, "kube is off");
}

}  // namespace
}  // namespace vantrel::app
