// The narration panel in the application: a scripted run shown in it (text,
// step labels, tokens, the end note), the ask hint, nl.panel over two
// windows, and the panel's keys and pointer in its own window.
#include "internal/app/app/narration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/format.h"
#include "internal/app/apptest/shell_rig.h"
#include "internal/command/keymap.h"
#include "internal/nl/assist/assist.h"
#include "internal/nl/nltest/scripted.h"
#include "internal/nl/session.h"
#include "internal/ui/ui.h"
#include "sdk/model/store.h"
#include "sdk/units/units.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;

nl::ToolCall call(std::string id, std::string name, std::string args = "") {
  return nl::ToolCall{std::move(id), std::move(name), std::move(args)};
}

command::Param free(const char* name) {
  return {name, name, false, command::Free([](std::string_view) { return base::Error(); })};
}

// A conversation over a scripted provider, its runs served on this thread:
// set_lens and focus move the view and wait for Y or N, the person allowing
// set_lens and declining focus; list_actions fails.
struct scripted {
  explicit scripted(std::vector<nltest::Answer> answers) {
    nl::SessionConfig c;
    c.Provider = std::make_shared<nltest::Scripted>(std::move(answers));
    c.System = "sys";
    c.MaxTokens = 100;
    c.Budget = kTokenBudget;
    c.Confirm = true;
    c.View = []() -> base::Result<nl::View> {
      auto ok = [](const base::Context&, const command::Args&) -> base::Result<std::string> { return std::string("ok"); };
      std::vector<nl::Tool> tools = {
          {"set_lens", "lens", {free("lens")}, true, ok},
          {"focus", "focus", {free("ref")}, true, ok},
          {"search_entities", "search", {free("text")}, false, ok},
          {"open", "open", {free("ref")}, false, ok},
          {"list_actions", "actions", {}, false,
           [](const base::Context&, const command::Args&) -> base::Result<std::string> {
             return base::Fail(base::Errorf("no actions"));
           }},
      };
      auto box = nl::NewToolbox(std::move(tools));
      if (!box) return base::Fail(box.error());
      return nl::View{*box, "view"};
    };
    session = nl::NewSession(std::move(c));
  }
  std::shared_ptr<nl::Run> ask(std::string q) {
    auto r = session->Ask(std::move(q));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : nullptr;
  }
  // Serves the run until it ends (at most 10 s), answering its questions.
  void finish(nl::Run& run) {
    for (auto end = std::chrono::steady_clock::now() + 10s; !run.Done() && std::chrono::steady_clock::now() < end;) {
      run.Serve();
      if (auto p = run.Pending()) run.Confirm(p->Tool == "set_lens");
      std::this_thread::sleep_for(200us);
    }
    EXPECT_TRUE(run.Done());
  }
  std::unique_ptr<nl::Session> session;
  std::vector<nl::Step> steps;
  std::vector<std::string> labels;
};

std::unique_ptr<app> bare() { return std::move(*app::make(false, "linux", "x11", theme::Default(), base::SystemClock())); }

TEST(Narrating, AScriptedRunShowsItsTextLabelsTokensAndEnd) {
  auto a = bare();
  narrating& n = *a->narr;
  scripted s({nltest::Calls({call("1", "set_lens", R"({"lens":"geo"})"), call("2", "search_entities", R"({"text":"disk"})"),
                             call("3", "open"), call("4", "list_actions"), call("5", "focus", R"({"ref":"demo/host/web-1"})")}),
              nltest::Says("All **fine**.")});
  n.panel.Open("which disks are full?");
  auto run = s.ask("which disks are full?");
  ASSERT_TRUE(run);
  s.finish(*run);
  EXPECT_TRUE(n.showRun(*run, s.session.get(), s.steps, s.labels, nullptr));
  EXPECT_EQ(s.labels, (std::vector<std::string>{"showed Geo", "searched \xe2\x80\x9c" "disk\xe2\x80\x9d", "opened Detail",
                                                "list actions (failed)", "focused web-1 (declined)"}));
  const ui::Narration& v = n.panel.View();
  EXPECT_EQ(v.Steps, s.labels);
  ASSERT_EQ(v.Blocks.size(), 1u);
  EXPECT_EQ(v.Blocks[0].Spans[0].Text, "All **fine**.");
  EXPECT_FALSE(v.Thinking);
  EXPECT_EQ(v.Note, "");  // ended well
  std::string tokens;
  units::AppendCount(tokens, s.session->Used());
  EXPECT_EQ(v.Tokens, tokens + " of 200,000 tokens");
  // Taken in: nothing changes any more, and the steps are not labelled again.
  EXPECT_FALSE(n.showRun(*run, s.session.get(), s.steps, s.labels, nullptr));
  EXPECT_EQ(s.labels.size(), 5u);
}

// The assistant's own run, asked in this window: the panel opens here with
// the question and, polled each tick, streams the answer with its tokens;
// explain's citeOnly limits the links.
TEST(Narrating, TheAssistantsRunStreamsIntoThePanel) {
  auto a = bare();
  model::Store store;
  model::ChangeSet cs;
  model::Entity e;
  e.Ref = *model::NewEntityRef("demo", "host", "db-1");
  e.Kind = model::Kind("host");
  e.Name = "db-1";
  e.Source = model::ModuleID("demo");
  cs.Upserts = {e};
  a->narr->panel.SetWorld(store.Apply(std::move(cs)).first);
  a->nl->useProvider(std::make_shared<nltest::Scripted>(std::vector<nltest::Answer>{nltest::Says("See [[demo/host/db-1]].")}));
  ASSERT_FALSE(a->nl->ask("why?"));
  const ui::Narration& v = a->narr->panel.View();
  EXPECT_TRUE(a->narr->panel.IsOpen());
  EXPECT_EQ(a->narrIn, &a->current());
  EXPECT_EQ(v.Question, "why?");
  EXPECT_TRUE(v.Thinking);
  for (auto end = std::chrono::steady_clock::now() + 10s; a->nl->running() && std::chrono::steady_clock::now() < end;) {
    (void)a->nl->pollAsk();
    std::this_thread::sleep_for(200us);
  }
  (void)a->nl->pollAsk();  // the end taken in
  ASSERT_EQ(v.Blocks.size(), 1u);
  EXPECT_EQ(v.Blocks[0].Spans[1].Kind, ui::SpanLink);
  EXPECT_FALSE(v.Thinking);
  EXPECT_EQ(v.Note, "");
  EXPECT_NE(v.Tokens, "");
  a->hooks->citeOnly({"demo/host/other"});
  EXPECT_EQ(v.Blocks[0].Spans[1].Kind, ui::SpanUnknown);
}

TEST(Narrating, ThinkingUntilTheRunEndsAndACancelledOneSaysSo) {
  auto a = bare();
  narrating& n = *a->narr;
  scripted s({nltest::Stalls("")});
  n.panel.Open("why?");
  auto run = s.ask("why?");
  ASSERT_TRUE(run);
  int asked = 0;
  auto pending = [&](const nl::Run&) {
    asked++;
    return false;
  };
  EXPECT_FALSE(n.showRun(*run, nullptr, s.steps, s.labels, pending));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(n.panel.View().Thinking);
  EXPECT_TRUE(n.panel.View().Steps.empty());
  EXPECT_EQ(n.panel.View().Note, "");
  run->Cancel();
  s.finish(*run);
  EXPECT_TRUE(n.showRun(*run, nullptr, s.steps, s.labels, pending));
  EXPECT_EQ(n.panel.View().Note, "request cancelled");
  EXPECT_FALSE(n.panel.View().Thinking);

  scripted q({nltest::Says("")});
  n.panel.Open("again?");
  auto quiet = q.ask("again?");
  ASSERT_TRUE(quiet);
  q.finish(*quiet);
  EXPECT_TRUE(n.showRun(*quiet, nullptr, q.steps, q.labels, nullptr));
  EXPECT_FALSE(n.panel.View().Thinking);
  EXPECT_EQ(n.panel.View().Note, "");
}

TEST(Narrating, StepLabelsFromTheTable) {
  auto a = bare();
  narrating& n = *a->narr;
  struct tc {
    std::string tool;
    command::Args args;
    std::string want;
  } cases[] = {
      {"set_lens", {{"lens", "geo"}}, "showed Geo"},
      {"open", {}, "opened Detail"},
      {"open", {{"ref", "demo/host/db-1"}}, "opened db-1"},
      {"show_metric", {{"metric", "cpu"}}, "Grid \xc2\xb7 cpu"},
      {"set_time_window", {{"span", "1h"}}, "time: last 1h"},
      {"set_time_window", {{"span", "1h"}, {"until", "2026-03-07T10:00:00Z"}}, "time: 1h to 2026-03-07T10:00:00Z"},
      {"set_filter", {{"text", ""}}, "cleared the filter"},
      {"list_places", {}, "read the places"},
      {"show_map", {{"ref", "demo/host/db-1"}}, "Geo \xc2\xb7 db-1"},
      {"show_map", {}, "showed Geo"},
      {"list_actions", {}, "list actions"},
      {"focus", {{"ref", "not a ref"}}, "focused "},
  };
  for (const tc& c : cases) EXPECT_EQ(n.stepAction(nl::Step{c.tool, c.args}), c.want) << c.tool;
  EXPECT_EQ(n.stepAction(nl::Step{"focus", std::nullopt}), "focused ");
}

TEST(Narrating, AskHintFollowsTheKeys) {
  auto a = bare();
  EXPECT_EQ(a->narr->askHint(), "Ask the model: press ?");
  EXPECT_EQ(a->narr->panel.View().Question, "Ask the model: press ?");  // reset as the keys were bound
  auto unbind = [](const char* keys) { return *command::parseBinding(keys, "", 1); };
  ASSERT_FALSE(a->bindKeys({unbind("?")}));
  EXPECT_EQ(a->narr->askHint(), "Ask the model: Ctrl+K, then start with ?");
  ASSERT_FALSE(a->bindKeys({unbind("?"), unbind("ctrl+k")}));
  EXPECT_EQ(a->narr->askHint(), "Ask the model: open the palette and start with ?");
}

model::Entity narratedHost(const std::string& name) {
  model::Entity e;
  e.Ref = *model::NewEntityRef("demo", "host", name);
  e.Kind = model::Kind("host");
  e.Name = name;
  e.Source = model::ModuleID("demo");
  return e;
}

// Two windows over the real text; the panel holds an answer with two links
// and is drawn in window 0.
struct twoWindows {
  shellRig r{2, 1280, 800, true};
  model::Store store;
  twoWindows() {
    model::ChangeSet cs;
    cs.Upserts = {narratedHost("db-1"), narratedHost("web-1")};
    auto [snap, err] = store.Apply(std::move(cs));
    EXPECT_FALSE(err);
    narrating& n = *a().narr;
    n.panel.SetWorld(snap);
    n.panel.Open("q");
    n.panel.SetText("See [[demo/host/db-1]] and [[demo/host/web-1]].");
    a().use(a().panes[0].get());
    n.showIn();
    frame();
  }
  app& a() { return r.a(); }
  narrating& n() { return *a().narr; }
  void frame() {
    for (size_t i = 0; i < r.lp->wins.size(); i++) r.surf(i).dumps = false;
    ASSERT_FALSE(r.lp->pass(true));
  }
  void in(size_t pane, const input::Event& ev) {
    a().within(a().panes.at(pane).get(), [&] { a().handle(ev); });
  }
  input::Event pointer(input::Kind k, draw::Point p, input::Button b = 0) {
    input::Event e;
    e.Kind = k;
    e.Pos = {p.X, p.Y};
    e.Button = b;
    return e;
  }
};

TEST(Narrating, EscClosesThePanelOnlyInItsWindowAndNotWhileARequestRuns) {
  twoWindows t;
  narrating& n = t.n();
  t.in(1, keyEvent(input::KeyEsc));
  EXPECT_TRUE(n.panel.IsOpen());
  t.r.hooks.running = true;  // a request in flight: Esc cancels it instead
  t.in(0, keyEvent(input::KeyEsc));
  EXPECT_TRUE(n.panel.IsOpen());
  EXPECT_EQ(t.r.hooks.log.back(), "cancelAsk");
  t.r.hooks.running = false;
  t.in(0, keyEvent(input::KeyEsc, input::ModCtrl));
  EXPECT_FALSE(n.panel.IsOpen());
}

TEST(Narrating, TabMovesTheFocusEnterGoesCtrlTabPasses) {
  twoWindows t;
  narrating& n = t.n();
  t.in(0, keyEvent(input::KeyTab, input::ModCtrl));
  EXPECT_EQ(n.panel.View().Focused, -1);
  t.in(1, keyEvent(input::KeyTab));  // not the panel's window
  EXPECT_EQ(n.panel.View().Focused, -1);
  t.in(0, keyEvent(input::KeyTab, input::ModShift));
  EXPECT_EQ(n.panel.View().Focused, 1);
  t.r.hooks.log.clear();
  t.in(0, keyEvent(input::KeyEnter));
  EXPECT_EQ(t.a().panes[0]->focus, narratedHost("web-1").Ref);
  t.in(0, keyEvent(input::KeyEnter, input::ModCtrl));  // past the panel to the key map
  EXPECT_EQ(t.a().panes[0]->focus, narratedHost("web-1").Ref);
}

TEST(Narrating, PointerOverThePanelIsTakenTheWheelScrollsAndLinksFollow) {
  twoWindows t;
  narrating& n = t.n();
  const ui::Narration& v = n.panel.View();
  const ui::narrationLayout& lay = v.layout;
  ASSERT_GT(lay.panel.W, 0);
  t.r.hooks.log.clear();
  // A click on the header, off the links: taken, nothing else happens.
  t.in(0, t.pointer(input::Kind::PointerDown, {lay.panel.X + 10, lay.panel.Y + 10}, 1));
  t.in(0, t.pointer(input::Kind::PointerUp, {lay.panel.X + 10, lay.panel.Y + 10}, 1));
  EXPECT_TRUE(t.r.hooks.log.empty()) << ::testing::PrintToString(t.r.hooks.log);
  EXPECT_TRUE(t.a().panes[0]->focus.empty());
  // Motion over it leaves the world view.
  t.a().panes[0]->ptr.in = true;
  t.in(0, t.pointer(input::Kind::PointerMove, {lay.panel.X + 10, lay.panel.Y + 10}));
  EXPECT_FALSE(t.a().panes[0]->ptr.in);
  // A notch up scrolls 40 back (the next draw clamps it).
  input::Event wheel = t.pointer(input::Kind::Wheel, {lay.panel.X + 10, lay.panel.Y + 40});
  wheel.Delta = {0, 1};
  t.in(0, wheel);
  EXPECT_EQ(v.Scroll, 40);
  t.frame();
  EXPECT_EQ(v.Scroll, 0);  // the answer fits
  // A press on the second link goes there.
  const ui::narrationPiece* second = nullptr;
  for (size_t i = 0; i < lay.n; i++)
    if (lay.pieces[i].link == 1) second = &lay.pieces[i];
  ASSERT_NE(second, nullptr);
  draw::Point at{lay.body.X + second->x + second->w / 2, lay.body.Y + second->y - lay.offset + lay.line / 2};
  t.in(0, t.pointer(input::Kind::PointerDown, at, 1));
  EXPECT_EQ(t.a().panes[0]->focus, narratedHost("web-1").Ref);
  // In the other window the same point is the world view's.
  t.r.hooks.log.clear();
  t.in(1, t.pointer(input::Kind::PointerDown, at, 1));
  EXPECT_NE(std::find(t.r.hooks.log.begin(), t.r.hooks.log.end(), "point"), t.r.hooks.log.end());
}

TEST(Narrating, PanelCommandAcrossTwoWindows) {
  twoWindows t;
  narrating& n = t.n();
  app& a = t.a();
  pane* one = a.panes[0].get();
  pane* two = a.panes[1].get();
  one->poked = two->poked = false;
  // Open in window 0: nl.panel in window 1 moves it there, open.
  a.within(two, [&] { (void)a.runCommand("nl.panel", {}); });
  EXPECT_TRUE(n.panel.IsOpen());
  EXPECT_EQ(a.narrIn, two);
  EXPECT_TRUE(one->poked);
  EXPECT_TRUE(two->poked);
  a.within(one, [&] { EXPECT_FALSE(n.here()); });
  // Open here: hidden; again: shown.
  a.within(two, [&] { (void)a.runCommand("nl.panel", {}); });
  EXPECT_FALSE(n.panel.IsOpen());
  a.within(one, [&] { (void)a.runCommand("nl.panel", {}); });
  EXPECT_TRUE(n.panel.IsOpen());
  EXPECT_EQ(a.narrIn, one);
  // Closing its window hands it to the current window.
  a.use(two);
  a.closeView(one);
  EXPECT_EQ(a.narrIn, two);
  EXPECT_TRUE(n.here());
}

}  // namespace
}  // namespace vantrel::app
