/*
 * Runs the stage against fake lenses that log opening and closing and draw their own name, so a
 * dumped display list shows which lenses were drawn and in what order. Each fixture test starts
 * with a full lens in front and changes the fakes' public fields to play an animation, a covering
 * overlay or a hit. Two plain tests at the end cover the lens registry and the shortening of text.
 */
#include "internal/lens/stage.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/draw/list.h"
#include "internal/lens/fake.h"
#include "internal/theme/theme.h"

namespace vantrel::lens {
namespace {

// A full lens with every picking capability, answering from its fields.
class Picker : public FakeLens, public Marker, public FlowPicker, public GroupPicker {
 public:
  using FakeLens::FakeLens;
  const model::Event* MarkAt(draw::Point) override { return &event; }
  std::optional<lens::Flow> FlowAt(draw::Point) override { return lens::Flow{.Thin = true}; }
  std::optional<lens::Group> GroupAt(draw::Point) override { return lens::Group{members}; }
  model::Event event;
  std::vector<model::EntityRef> members{model::EntityRef("m/host/a")};
};

// Member order matters: the fakes are given the address of log, the entries take the fakes, and
// the stage copies an entry, so each must be declared after what it uses.
struct Fixture : ::testing::Test {
  std::vector<std::string> log;
  std::shared_ptr<Picker> topo = std::make_shared<Picker>("topology", &log);
  std::shared_ptr<FakeLens> grid = std::make_shared<FakeLens>("grid", &log);
  std::shared_ptr<FakeOverlay> detail = std::make_shared<FakeOverlay>("detail", &log);
  std::shared_ptr<FakeOverlay> compare = std::make_shared<FakeOverlay>("compare", &log);
  Entry eTopo{"topology", topo}, eGrid{"grid", grid}, eDetail{"detail", detail}, eCompare{"compare", compare};
  Stage stage{eTopo};
  theme::Theme th = theme::Default();
  View view;
  Frame frame{.Full = {0, 0, 800, 600}, .Content = {0, 40, 800, 560}};

  std::string drawn() {
    draw::List list;
    stage.Draw(list, th, frame);
    return list.Dump(FakeRunName);
  }
  void show(const Entry& e) { stage.Show(e, view, {10, 20}); }
  // The expected background fill, recorded through a real list so that its text is formatted
  // exactly like the stage's own output.
  std::string veil(float strength) {
    draw::List list;
    const auto& bg = th.Colours.Background;
    list.FillRect(frame.Full, {bg.R, bg.G, bg.B, bg.A * strength}, 0);
    return list.Dump(FakeRunName);
  }
  static std::string text(const char* name) { return std::string("text \"") + name + "\" at 0,0 #ffffffff\n"; }
  // Steps the fade to exactly t (the normal duration is 220 ms).
  void stepTo(double t) { stage.Step(base::Duration(static_cast<int64_t>(t * th.Motion.Normal.Nanoseconds())), th); }
};

TEST_F(Fixture, ShowingTheFrontAgainOnlyOpensIt) {
  View other;
  // The name equals the front's, so there is no close and no fade; the lens is just opened again
  // with the new view and point.
  stage.Show(eTopo, other, {3, 4});
  EXPECT_EQ(log, (std::vector<std::string>{"topology open"}));
  EXPECT_EQ(topo->openedWith, &other);
  EXPECT_EQ(topo->openedFrom.X, 3);
  EXPECT_EQ(stage.Progress(), 1);
  EXPECT_EQ(drawn(), text("topology"));
}

TEST_F(Fixture, FullAfterFullFadesThroughTheBackground) {
  show(eGrid);
  // The old lens is closed before the new one opens.
  EXPECT_EQ(log, (std::vector<std::string>{"topology close", "grid open"}));
  EXPECT_EQ(stage.Front().Name, "grid");
  EXPECT_EQ(stage.Back().Name, "grid");
  EXPECT_EQ(stage.Progress(), 0);
  EXPECT_FALSE(stage.Settled());
  EXPECT_FALSE(stage.Hit({1, 1}));

  grid->hit = model::EntityRef("m/host/x");
  // The veil strengths come from the easing 3t² - 2t³: 0.25 gives 0.15625, doubled on the way out,
  // and 0.75 gives 0.84375, so 2 - 2 * 0.84375 = 0.3125 on the way in. At exactly 0.5 the new lens
  // is already drawn, under a full veil.
  struct {
    double t;
    std::string want;
  } cases[] = {
      {0, text("topology") + veil(0)},
      {0.25, text("topology") + veil(2 * 0.15625f)},
      {0.5, text("grid") + veil(1)},
      {0.75, text("grid") + veil(2 - 2 * 0.84375f)},
  };
  for (const auto& c : cases) {
    // A fresh stage for each case, because steps add up.
    Stage s{eTopo};
    s.Show(eGrid, view, {});
    s.Step(base::Duration(static_cast<int64_t>(c.t * th.Motion.Normal.Nanoseconds())), th);
    draw::List list;
    s.Draw(list, th, frame);
    EXPECT_EQ(list.Dump(FakeRunName), c.want) << c.t;
  }
  // Two steps of 0.6 come to 1.2 of the duration, past the end of the fade.
  stepTo(0.6);
  stepTo(0.6);
  EXPECT_EQ(stage.Progress(), 1) << "clamped";
  EXPECT_EQ(drawn(), text("grid"));
  EXPECT_TRUE(stage.Settled());
  EXPECT_EQ(stage.Hit({1, 1}), model::EntityRef("m/host/x"));
}

TEST_F(Fixture, ReducedMotionAndZeroDuration) {
  // Must be set before the show, which is where the fade's starting progress is chosen.
  stage.SetReduceMotion(true);
  grid->hit = model::EntityRef("m/host/x");
  show(eGrid);
  EXPECT_EQ(stage.Progress(), 1);
  EXPECT_EQ(drawn(), text("grid"));
  EXPECT_TRUE(stage.Hit({0, 0}));

  Stage s{eTopo};
  // Show still starts the fade at 0 here; the first step of any length then ends it.
  th.Motion.Normal = base::Duration(0);
  s.Show(eGrid, view, {});
  EXPECT_EQ(s.Progress(), 0);
  s.Step(base::Duration(1), th);
  EXPECT_EQ(s.Progress(), 1);
}

TEST_F(Fixture, OverlaysOverAFullLens) {
  show(eDetail);
  EXPECT_EQ(stage.Back().Name, "topology");
  EXPECT_EQ(stage.Progress(), 1) << "no fade for an overlay";
  EXPECT_EQ(drawn(), text("topology") + text("detail"));

  topo->settled = false;
  EXPECT_FALSE(stage.Settled()) << "the back lens is asked while behind";
  // The stage asks the overlay whether it covers at each draw, so the change takes effect without
  // another show.
  detail->covers = true;
  EXPECT_EQ(drawn(), text("detail"));
  EXPECT_TRUE(stage.Settled()) << "a covered back lens is not asked";

  // Picking goes to the front overlay, which has no marker.
  detail->hit = model::EntityRef("m/host/d");
  EXPECT_EQ(stage.Hit({0, 0}), model::EntityRef("m/host/d"));
  EXPECT_EQ(stage.Mark({0, 0}), nullptr);
  EXPECT_FALSE(stage.Flow({0, 0}));

  // A second overlay keeps the full lens behind the first.
  detail->covers = false;
  show(eCompare);
  EXPECT_EQ(stage.Back().Name, "topology");
  EXPECT_EQ(stage.Front().Name, "compare");
  // While a full lens shows behind the front overlay, Draw returns before it comes to an outgoing
  // one, so just these two appear.
  EXPECT_EQ(drawn(), text("topology") + text("compare"));
}

TEST_F(Fixture, FullLensReplacingAnOverlay) {
  show(eDetail);
  // A closed overlay that still reports itself visible counts as animating away, and is drawn on
  // top of the lens that replaced it.
  detail->visible = true;
  grid->hit = model::EntityRef("m/host/g");
  show(eGrid);
  EXPECT_EQ(stage.Progress(), 1) << "shown at once";
  EXPECT_EQ(drawn(), text("grid") + text("detail"));
  EXPECT_FALSE(stage.Hit({0, 0})) << "nothing is picked while the overlay animates away";
  detail->settled = false;
  EXPECT_FALSE(stage.Settled());

  // Once invisible, the overlay is neither drawn nor asked, so the stage is settled although the
  // overlay's settled flag is still false.
  detail->visible = false;
  EXPECT_EQ(drawn(), text("grid"));
  EXPECT_EQ(stage.Hit({0, 0}), model::EntityRef("m/host/g"));
  EXPECT_TRUE(stage.Settled());
}

TEST_F(Fixture, CapabilitiesFollowTheFront) {
  EXPECT_EQ(stage.Mark({0, 0}), &topo->event);
  EXPECT_TRUE(stage.Flow({0, 0})->Thin);
  EXPECT_EQ(stage.Group({0, 0})->Lead(), model::EntityRef("m/host/a"));
  EXPECT_FALSE(stage.Breathing());
  topo->breathing = true;
  EXPECT_TRUE(stage.Breathing());

  show(eDetail);
  EXPECT_TRUE(stage.Breathing()) << "the back lens breathes behind an overlay that does not cover";
  EXPECT_EQ(stage.Mark({0, 0}), nullptr);
  // The topology lens still breathes, but behind a covering overlay it is not seen and so does not
  // count.
  detail->covers = true;
  EXPECT_FALSE(stage.Breathing());

  stage.SetReduceMotion(true);
  show(eGrid);
  EXPECT_FALSE(stage.Breathing());
  // The grid is a plain fake without the group ability, and that, not a running fade, is why
  // nothing is returned.
  EXPECT_FALSE(stage.Group({0, 0}));
  EXPECT_EQ(lens::Group{}.Lead(), model::EntityRef());
}

TEST(Registry, AddAndGet) {
  Registry r;
  auto a = std::make_shared<FakeLens>("a"), b = std::make_shared<FakeLens>("b");
  ASSERT_FALSE(r.Add("topology", a));
  ASSERT_FALSE(r.Add("grid", b));
  // Adding under a taken name fails and changes nothing: the two lenses stay, in the order they
  // were added.
  base::Error err = r.Add("topology", b);
  EXPECT_EQ(err.Text(), "lens \"topology\" already added");
  ASSERT_EQ(r.All().size(), 2u);
  EXPECT_EQ(r.All()[0], a.get());
  EXPECT_EQ(r.All()[1], b.get());
  EXPECT_EQ(r.Get("grid")->Lens.get(), b.get());
  EXPECT_FALSE(r.Get("Grid")) << "names compare exactly";
}

// The default limit is 40 bytes. A text of 41 keeps 39 and gains an ellipsis, while one of 40
// stays whole. In the two-byte case a cut after 39 would split the é, so it moves back to 38.
TEST(AppendShort, Cuts) {
  std::string ascii41(41, 'a'), ascii40(40, 'b');
  std::string twoByte = std::string(38, 'c') + "\xc3\xa9" + "ddd";  // é at bytes 38-39
  struct {
    std::string in, want;
  } cases[] = {
      {ascii41, std::string(39, 'a') + "\u2026"},
      {twoByte, std::string(38, 'c') + "\u2026"},
      {ascii40, ascii40},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The text already in the buffer must be kept and must not count towards the limit.
    std::string buf = "x:";
    AppendShort(buf, c.in);
    EXPECT_EQ(buf, "x:" + c.want) << c.in;
  }
}

}  // namespace
}  // namespace vantrel::lens
