// The model's action tools in the shell: both toolboxes take them (control's
// without propose_action), the model's proposal opens the confirm step, the
// person's Y reaches it through the application's input routing, and the
// per-tick lapse on the application's clock declines the next one.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "internal/app/app/app.h"
#include "internal/app/app/controlling.h"
#include "internal/app/app/palette.h"
#include "internal/app/apptest/shell_rig.h"
#include "internal/app/world/world.h"
#include "internal/control/acting/actingtest.h"
#include "internal/control/ops/ops.h"
#include "internal/nl/assist/assist.h"
#include "internal/nl/nltest/scripted.h"

namespace vantrel::app {
namespace {

namespace fs = std::filesystem;

// A module kind of this test: restart on hosts.
class restarter final : public acting::testing::actionsOnly {
 public:
  std::vector<module::Action> Actions() override {
    return {{"restart", "Restart", "Restarts the host", {model::Kind("host")}, {}}};
  }
  base::Result<module::ActionResult> Do(const base::Context&, const module::ActionRequest& r) override {
    done++;
    return module::ActionResult{"restarted " + std::string(r.Entity.Native())};
  }
  std::atomic<int> done{0};
};

std::vector<std::string> names(const std::vector<nl::Tool>& tools) {
  std::vector<std::string> out;
  for (const nl::Tool& t : tools) out.push_back(t.Name);
  return out;
}

nltest::Answer proposes(const std::string& native) {
  return nltest::Calls(
      {nl::ToolCall{"p1", "propose_action", R"({"ref":"demo/host/)" + native + R"(","action":"restart"})"}});
}

// A shell with a world whose demo source restarts hosts, the action log in
// a temporary folder, and a scripted model that proposes restarting web-1,
// says "restarted it", proposes restarting web-2 and says "left it".
struct proposing {
  fs::path dir;
  std::shared_ptr<restarter> mod = std::make_shared<restarter>();
  twelveWorld tw{twelveWorld::configured{{modhost::Instance{model::ModuleID("demo"), "test", mod, {"restart"}}}}};
  shellRig r{1, 1280, 800, true};  // real text: the chrome draws the confirm step
  app& a = r.a();
  std::shared_ptr<actionlog::Log> log = std::make_shared<actionlog::Log>();
  std::shared_ptr<nltest::Scripted> model = std::make_shared<nltest::Scripted>(std::vector<nltest::Answer>{
      proposes("web-1"), nltest::Says("restarted it"), proposes("web-2"), nltest::Says("left it")});

  proposing() {
    std::string tmpl = (fs::temp_directory_path() / "vt-acttools-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    a.hooks = a.palette.get();
    a.world = tw.w.get();
    log->Path = (dir / "actions.jsonl").string();
    a.useActions(log);
    a.nl->useProvider(model);
    EXPECT_FALSE(r.lp->pass(true));
  }
  ~proposing() {
    a.useActions(nullptr);
    fs::remove_all(dir);
  }
  // Ticks (generously bounded) until cond holds.
  bool until(const std::function<bool()>& cond) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         !cond() && std::chrono::steady_clock::now() < end;)
      (void)r.lp->pass(false);
    return cond();
  }
  bool confirming() const { return a.acts->panel.mode == actions::Mode::Confirm; }
  bool ended() const { return a.nl->run && a.nl->run->Done(); }
  // The first tool result of the model's request n.
  std::string result(size_t n) const {
    auto reqs = model->Requests();
    return reqs.size() > n && !reqs[n].Messages.back().Results.empty() ? reqs[n].Messages.back().Results[0].Text
                                                                        : std::string();
  }
};

TEST(ActionTools, TheModelsProposalInTheShell) {
  proposing f;
  app& a = f.a;
  auto& r = f.r;
  const auto& log = f.log;

  // The model's toolbox ends with both tools; control's has list_actions.
  auto box = assist::toolbox(*a.nlHost);
  ASSERT_TRUE(box) << box.error().Text();
  std::vector<std::string> all = names(box->List());
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
            (std::vector<std::string>{"list_actions", "propose_action"}));
  ops::controlling ctl(nullptr, r.log);
  auto ctlApp = controlApp(a);
  control::Request tools;
  tools.Op = "tools";
  ops::controlReply listed = ops::serveControl(ctl, *ctlApp, base::Background(), tools);
  EXPECT_NE(listed.resp.Result.find(R"({"name":"list_actions",)"), std::string::npos) << listed.resp.Result;
  EXPECT_EQ(listed.resp.Result.find("propose_action"), std::string::npos);

  auto until = [&](const std::function<bool()>& cond) { return f.until(cond); };
  auto confirming = [&] { return f.confirming(); };
  auto ended = [&] { return f.ended(); };
  auto result = [&](size_t n) { return f.result(n); };

  ASSERT_FALSE(a.nl->ask("restart web-1"));
  ASSERT_TRUE(until(confirming)) << a.current().note;
  EXPECT_EQ(a.acts->panel.byLine, "Proposed by the model");
  EXPECT_TRUE(a.nl->running());
  // Once drawn and armed, Y through the input routing runs it.
  r.clock.Advance(actions::Panel::kArm);
  ASSERT_FALSE(r.lp->pass(false));
  a.handle(keyEvent('y'));
  ASSERT_TRUE(until(ended));
  EXPECT_EQ(result(1), "ok: restart on web-1: restarted web-1");
  EXPECT_EQ(a.nl->run->Text(), "restarted it");
  EXPECT_EQ(a.acts->line, "restart on web-1: restarted web-1");

  // The next proposal lapses two minutes later on the application's clock.
  ASSERT_FALSE(a.nl->ask("restart web-2"));
  ASSERT_TRUE(until(confirming));
  r.clock.Advance(acting::kLimit);
  ASSERT_TRUE(until(ended));
  EXPECT_FALSE(a.acts->panel.Open());
  EXPECT_EQ(result(3), "declined: not answered within 2m");
  EXPECT_EQ(a.current().note, "declined: restart on web-2");
  EXPECT_EQ(a.nl->run->Text(), "left it");

  auto lines = log->Last(5);
  ASSERT_TRUE(lines) << lines.error().Text();
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].Outcome, "declined");
  EXPECT_EQ((*lines)[1].Outcome, "ok");
  EXPECT_EQ((*lines)[1].Proposer, "model");
}

// Asked from the palette: the palette closes as the confirm step opens, so
// the person's Y (its key and its text) reaches the step and runs the action
// once; N declines the next.
TEST(ActionTools, TheModelsProposalAskedFromThePalette) {
  proposing f;
  app& a = f.a;
  auto until = [&](const std::function<bool()>& cond) { return f.until(cond); };
  auto confirming = [&] { return f.confirming(); };
  auto ended = [&] { return f.ended(); };
  auto askFromPalette = [&](const std::string& question) {
    a.handle(keyEvent('k', input::ModCtrl));
    ASSERT_TRUE(a.palette->pal.IsOpen());
    a.handle(textEvent("?" + question));
    a.handle(keyEvent(input::KeyEnter));
    ASSERT_TRUE(a.nl->running()) << a.current().note;
  };
  auto press = [&](char k) {
    input::Event down = keyEvent(input::Key(k));
    a.handle(down);
    a.handle(textEvent(std::string(1, k)));
  };

  askFromPalette("please restart the first web host");
  ASSERT_TRUE(until(confirming)) << a.current().note;
  EXPECT_FALSE(a.palette->pal.IsOpen());  // closed in the pass that opened the step
  EXPECT_EQ(a.acts->panel.byLine, "Proposed by the model");
  f.r.clock.Advance(actions::Panel::kArm);
  ASSERT_FALSE(f.r.lp->pass(false));
  press('y');
  EXPECT_FALSE(a.palette->pal.IsOpen());
  ASSERT_TRUE(until(ended));
  EXPECT_EQ(f.result(1), "ok: restart on web-1: restarted web-1");
  EXPECT_EQ(a.nl->run->Text(), "restarted it");
  EXPECT_EQ(f.mod->done.load(), 1);

  askFromPalette("and the second one");
  ASSERT_TRUE(until(confirming)) << a.current().note;
  EXPECT_FALSE(a.palette->pal.IsOpen());
  press('n');
  ASSERT_TRUE(until(ended));
  EXPECT_EQ(f.result(3), "declined: the owner declined restart on web-2");
  EXPECT_EQ(a.nl->run->Text(), "left it");
  EXPECT_EQ(f.mod->done.load(), 1);
  EXPECT_FALSE(a.palette->pal.IsOpen());
  auto lines = f.log->Last(5);
  ASSERT_TRUE(lines) << lines.error().Text();
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].Outcome, "declined");
  EXPECT_EQ((*lines)[1].Outcome, "ok");
}

}  // namespace
}  // namespace vantrel::app
