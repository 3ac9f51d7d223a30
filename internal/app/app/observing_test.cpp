// The what-changed glue: the news in the strip and its fade, the setting
// that hides it, and the panel's Enter on changes that left the world.
#include "internal/app/app/observing.h"

#include <gtest/gtest.h>

#include "base/alloc_hook.h"
#include "internal/app/bench/allocs.h"
#include "internal/app/app/app.h"
#include "internal/app/apptest/shell_rig.h"
#include "internal/app/world/world.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/log.h"
#include "internal/draw/list.h"
#include "internal/lens/fake.h"
#include "internal/kernel/string_writer.h"
#include "internal/scene/camera.h"

namespace vantrel::app {
namespace {

// The same name gives the same Ref, so committing a host again with another level updates it and
// reads as a status change.
model::Entity statusHost(const std::string& name, model::StatusLevel level) {
  model::Entity e;
  e.Ref = *model::NewEntityRef("sys", "host", name);
  e.Kind = model::Kind("host");
  e.Name = name;
  e.Source = model::ModuleID("sys");
  e.Status.Level = level;
  return e;
}

// A world of one module and an app on a 960 by 600 pane. Members are destroyed in reverse order,
// so the app goes before the world it points to, and the world before the bus and logger it was
// given.
struct ObservingShell {
  kernel::StringWriter out;
  std::shared_ptr<kernel::Logger> log = std::make_shared<kernel::Logger>(out, kernel::LevelInfo, kernel::NewRing(16));
  kernel::Bus bus;
  world w{{{model::ModuleID("sys"), "file", nullptr, {}}}, model::StoreOptions{}, bus, log, base::SystemClock()};
  std::unique_ptr<app> a = std::move(*app::make(false, "linux", "x11", theme::Default(), base::SystemClock()));
  ObservingShell() {
    a->world = &w;
    a->current().w = 960;
    a->current().h = 600;
    // Both hosts start OK, which gives the log a baseline to compare later commits with.
    commit({statusHost("a", model::StatusLevel::OK), statusHost("b", model::StatusLevel::OK)});
  }
  // Upserts and removals go in as one change set, then syncWhy lets the app take up the new
  // snapshot. ASSERT_FALSE needs a void function, and a failure leaves only this helper, not the
  // calling test.
  void commit(std::vector<model::Entity> es, std::vector<model::EntityRef> gone = {}) {
    model::ChangeSet cs;
    cs.Upserts = std::move(es);
    cs.Removes = std::move(gone);
    ASSERT_FALSE(w.coal().Submit(base::Background(), model::ModuleID("sys"), std::move(cs)));
    (void)a->syncWhy();
  }
};

TEST(Observing, NewsFadesInAndShowsAtOnceWithReducedMotion) {
  ObservingShell s;
  s.commit({statusHost("a", model::StatusLevel::Crit), statusHost("b", model::StatusLevel::Crit)});
  pane& p = s.a->current();
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1796126400));
  const auto normal = std::chrono::nanoseconds(s.a->th.Motion.Normal.Nanoseconds());
  // The fade is measured on drawnAt, so setting it by hand makes the alpha exact without waiting.
  p.drawnAt = t0;
  // The reference is kept because later status calls refill the same object, which is why their
  // results are dropped.
  const ui::Status& st = s.a->status(1);
  EXPECT_EQ(st.News, "2 hosts went crit");
  EXPECT_EQ(st.NewsLevel, model::StatusLevel::Crit);
  // This frame is the one that starts the fade, so the elapsed time is zero.
  EXPECT_EQ(st.NewsAlpha, 0);
  p.drawnAt = t0 + normal / 2;
  (void)s.a->status(1);
  EXPECT_NEAR(st.NewsAlpha, 0.5, 1e-3);
  EXPECT_TRUE(s.a->obs->newsFading(p.drawnAt));
  // At exactly the full duration the strict comparison in newsFading fails, so the alpha is set to
  // 1 rather than computed.
  p.drawnAt = t0 + normal;
  (void)s.a->status(1);
  EXPECT_EQ(st.NewsAlpha, 1);
  EXPECT_FALSE(s.a->obs->newsFading(p.drawnAt));

  ObservingShell r;
  r.a->setReduceMotion(true);
  r.commit({statusHost("a", model::StatusLevel::Warn)});
  r.a->current().drawnAt = t0;
  // With reduced motion the very first frame already has full alpha, where the shell above began
  // at 0.
  EXPECT_EQ(r.a->status(1).NewsAlpha, 1);
  EXPECT_EQ(r.a->strip.News, "1 host went warn");
}

// The news text follows the world: building and shaping it counts on the
// change path even inside a frame, so a steady frame stays clean.
TEST(Observing, NewsMadeInsideAFrameCountsAsChangeWork) {
  // Without a working hook the counts would mean nothing: the zero check would pass for no reason
  // and the check for more than zero would fail.
  if (!base::AllocHookWorks()) GTEST_SKIP() << "allocations are not counted in this build";
  ObservingShell s;
  (void)s.a->status(1);
  // The status call above has already built the strip once, so what is counted below comes from
  // the new text of these forty hosts.
  std::vector<model::Entity> many;
  for (int i = 0; i < 40; i++) many.push_back(statusHost("a-rather-long-host-name-" + std::to_string(i), model::StatusLevel::Crit));
  s.commit(std::move(many));
  std::string before = s.a->strip.News;
  pathSites sites = allocsThrough([&] {
    // The outer tag stands for a frame; news sets its own Change tag inside it, which must win for
    // the work done there.
    base::AllocTag frame(base::AllocPath::Render);
    (void)s.a->status(1);
  });
  EXPECT_NE(s.a->strip.News, before);
  // Index 1 is the render path and must stay at zero, while index 0, the change path, must have
  // counted something.
  EXPECT_EQ(sites[1].total(), 0u) << testing::PrintToString(sites[1].top(5));
  EXPECT_GT(sites[0].total(), 0u);
}

TEST(Observing, HiddenNewsStillListsAndGoneChangesSayTheyAreGone) {
  ObservingShell s;
  s.a->obs->useObservations(false, model::StatusLevel::Warn);
  s.commit({});  // the new log takes its first snapshot
  s.commit({statusHost("a", model::StatusLevel::Crit)});
  // The hide flag blanks only the strip; the log still holds the group, as the row below shows.
  EXPECT_EQ(s.a->status(1).News, "");
  s.a->obs->list.Open();
  (void)s.a->syncWhy();
  ASSERT_EQ(s.a->obs->list.View().Rows.size(), 1u);
  EXPECT_EQ(s.a->obs->list.View().Rows[0].Text, "1 host went crit");

  // The host goes after its row was listed, so Enter follows a row whose only entity has left the
  // world. showChanged then keeps nothing, leaves the note and still closes the panel.
  s.commit({}, {statusHost("a", model::StatusLevel::Crit).Ref});
  input::Event enter;
  enter.Kind = input::Kind::KeyPress;
  enter.Key = input::KeyEnter;
  s.a->handle(enter);
  EXPECT_FALSE(s.a->obs->list.IsOpen());
  EXPECT_EQ(s.a->current().note, "what changed is no longer in the world");
}

// A front lens that places every entity at one point, or none.
class locating final : public lens::FakeLens, public lens::Locator {
 public:
  using FakeLens::FakeLens;
  bool shows = false;
  std::optional<draw::Point> ScreenOf(const model::EntityRef&) override {
    if (!shows) return std::nullopt;
    return draw::Point{100, 100};
  }
};

TEST(Observing, NothingIsSeenWhileTheCameraFliesAndTheFirstStillDrawMarksWhatIsInView) {
  ObservingShell s;
  pane& p = s.a->current();
  auto front = std::make_shared<locating>("topology");
  // The name matters: seeShown waits for the camera only when the front lens is called topology.
  p.stage = std::make_unique<lens::Stage>(lens::Entry{"topology", front});
  draw::List list;
  s.a->draw(list, 1);  // a still view
  s.commit({statusHost("a", model::StatusLevel::Crit)});
  auto seen = [&] {
    auto gs = s.a->obs->log->Groups();
    return gs.size() == 1 && gs[0].Seen;
  };
  // ScreenOf gives no point yet, so the change is logged as one unseen group.
  ASSERT_EQ(s.a->obs->log->Groups().size(), 1u);
  EXPECT_FALSE(seen());  // out of view when it happened

  front->shows = true;
  // The flight lasts ten times the first step, so the camera is still under way for the next draw;
  // the later step is five times the whole flight and surely ends it.
  p.cam->FlyTo(scene::Place{scene::Vec{500, 300}, 1}, 1'000'000'000);
  p.cam->Step(100'000'000);
  ASSERT_FALSE(p.cam->Settled());
  // This draw records the view as moving, so the first draw after landing counts as newly still
  // and marks the group.
  s.a->draw(list, 1);
  EXPECT_FALSE(seen());
  p.cam->Step(5'000'000'000);
  ASSERT_TRUE(p.cam->Settled());
  s.a->draw(list, 1);
  EXPECT_TRUE(seen());
  // A group that was seen no longer makes news.
  EXPECT_EQ(s.a->status(1).News, "");
}

// Live: a status change committed out of view while the panel is open is a
// new row; Enter on it, with Topology in front, selects its entities and frames them.
TEST(Observing, AChangeWhileThePanelIsOpenIsANewRowThatEnterSelectsAndFrames) {
  twelveWorld tw;
  shellRig r{1, 960, 600};
  app& a = r.a();
  a.world = tw.w.get();
  // The first pass gives the log its baseline, so the twelve entities do not count as changes and
  // the panel starts empty.
  ASSERT_FALSE(r.lp->pass(true));
  ASSERT_FALSE(a.runCommand("observations.show", {}));
  // Out of view (a change in view counts as seen at once): Grid in front.
  ASSERT_FALSE(a.switchTo("grid"));
  ASSERT_FALSE(r.lp->pass(true));
  EXPECT_TRUE(a.obs->list.View().Rows.empty());

  model::ChangeSet cs = twelveEntities();
  // A copy of an entity already in the world with only its level changed, so exactly one row is
  // due.
  model::Entity web = cs.Upserts[0];
  web.Status.Level = model::StatusLevel::Crit;
  model::ChangeSet one;
  one.Upserts = {web};
  ASSERT_FALSE(tw.w->coal().Submit(base::Background(), model::ModuleID("demo"), std::move(one)));
  ASSERT_FALSE(r.lp->pass(true));
  const ui::Observations& v = a.obs->list.View();
  ASSERT_EQ(v.Rows.size(), 1u);
  EXPECT_EQ(v.Rows[0].Text, "1 host went crit");
  EXPECT_EQ(v.Rows[0].Names, "web-1");
  EXPECT_FALSE(v.Rows[0].Seen);
  EXPECT_EQ(v.New, 1);

  // The lens is switched before Enter because showChanged moves the camera only with topology in
  // front.
  ASSERT_FALSE(a.switchTo("topology"));
  ASSERT_FALSE(r.lp->pass(true));
  ASSERT_EQ(a.current().lensName(), "topology");
  a.handle(keyEvent(input::KeyEnter));
  EXPECT_FALSE(a.obs->list.IsOpen());
  EXPECT_EQ(a.selected, std::vector<model::EntityRef>{web.Ref});
  auto framed = a.frameSelection();
  ASSERT_TRUE(framed.has_value());
  // Compares the camera's target rather than its present position, since it may still be flying
  // there.
  EXPECT_EQ(a.current().cam->Target(), *framed);
}

}  // namespace
}  // namespace vantrel::app
