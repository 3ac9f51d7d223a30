/*
 * Checks the draw command list, and the rectangle and matrix arithmetic beside it, through public
 * calls alone. A list test fills a fresh List, whose draw, push and pop calls append commands,
 * then reads it back by index through Commands and Transform, as a verdict through Validate or as
 * text through Dump. Layer and depth are state the list keeps between calls; Reset returns both to
 * their starting values.
 */
#include "internal/draw/list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantrel::draw {
namespace {

constexpr Color kWhite{1, 1, 1, 1};

TEST(List, ZeroValueIsEmptyBaseLayerDepthZeroAndValid) {
  List l;
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_EQ(l.CurrentLayer(), LayerBase);
  EXPECT_EQ(l.Depth(), 0.f);
  EXPECT_TRUE(l.Validate().ok());
  EXPECT_EQ(l.Dump(nullptr), "");
}

TEST(List, AppendsStartFromZeroAndStampTheLayer) {
  List l;
  l.SetLayer(LayerEmissive);
  l.Line({1, 2}, {3, 4}, kWhite, 2);
  l.SetLayer(LayerEmissive);  // same layer: still a marker
  // The first SetLayer takes index 0 and the line index 1, so the repeated SetLayer must be index
  // 2.
  ASSERT_EQ(l.Len(), 3u);
  const Command& marker = l.Commands()[2];
  EXPECT_EQ(marker.Kind, KindLayer);
  EXPECT_EQ(marker.Layer, LayerEmissive);
  const Command& line = l.Commands()[1];
  EXPECT_EQ(line.Kind, KindLine);
  EXPECT_EQ(line.Layer, LayerEmissive);
  EXPECT_EQ(line.P1.X, 3.f);
  EXPECT_EQ(line.Width, 2.f);
  // Unused fields stay zero.
  EXPECT_EQ(line.Rect.W, 0.f);
  EXPECT_EQ(line.Radius, 0.f);
  EXPECT_EQ(line.Run, 0u);
}

TEST(List, SetDepthClamps) {
  // NaN compares false against both limits, so a clamp built from comparisons alone can hand it
  // back; the list must turn it into 0.
  struct Case {
    float in, want;
  } cases[] = {{-1, 0}, {2, 1}, {0.25f, 0.25f}, {std::numeric_limits<float>::quiet_NaN(), 0},
               {std::numeric_limits<float>::infinity(), 1}};
  for (auto c : cases) {
    List l;
    l.SetDepth(c.in);
    EXPECT_EQ(l.Depth(), c.want) << c.in;
  }
}

TEST(List, TransformsAreStoredByIndexAndResetReusesIndexZero) {
  List l;
  Affine a{1, 0, 0, 1, 5, 6}, b{2, 0, 0, 3, 0, 0};
  l.PushTransform(a);
  l.PushTransform(b);
  ASSERT_EQ(l.Len(), 2u);
  EXPECT_EQ(l.Commands()[0].Run, 0u);
  EXPECT_EQ(l.Commands()[1].Run, 1u);
  auto got = l.Transform(l.Commands()[1]);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->A, 2.f);
  EXPECT_EQ(got->D, 3.f);

  l.SetLayer(LayerFar);
  l.SetDepth(0.5f);
  l.Reset();
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_EQ(l.CurrentLayer(), LayerBase);
  EXPECT_EQ(l.Depth(), 0.f);
  // Index 0 held a before Reset. Reading D as 3 and not 1 shows that old transforms are dropped
  // along with the commands.
  l.PushTransform(b);
  EXPECT_EQ(l.Commands()[0].Run, 0u);
  EXPECT_EQ(l.Transform(l.Commands()[0])->D, 3.f);
}

TEST(List, TransformOfAnyOtherCommandIsNotFound) {
  List l;
  l.PushTransform(Affine::Identity());
  l.FillRect({0, 0, 1, 1}, kWhite, 0);
  // Index 0 does exist here, so the lookup has to refuse the fill by its Kind and cannot rely on
  // the index alone.
  EXPECT_FALSE(l.Transform(l.Commands()[1]));
  Command forged{};
  forged.Kind = KindPushTransform;
  forged.Run = 7;  // no such index
  EXPECT_FALSE(l.Transform(forged));
}

TEST(List, Validate) {
  // Validate reports the first bad pop and nothing after it. Of two bad pops only command 0 is
  // named, and in "pop-transform later" the pop at index 2 is reported while the clip left open is
  // not. That open clip does not excuse the pop, since clips and transforms are counted apart.
  struct Case {
    const char* name;
    void (*fill)(List&);
    const char* want;  // "" for no error
  } cases[] = {
      {"balanced",
       [](List& l) {
         l.PushClip({0, 0, 1, 1});
         l.PushTransform(Affine::Identity());
         l.PopTransform();
         l.PopClip();
       },
       ""},
      {"pop-clip first", [](List& l) { l.PopClip(); }, "draw: command 0 pops an empty clip stack"},
      {"pop-clip then pop-transform",
       [](List& l) {
         l.PopClip();
         l.PopTransform();
       },
       "draw: command 0 pops an empty clip stack"},
      {"pop-transform later",
       [](List& l) {
         l.FillRect({}, kWhite, 0);
         l.PushClip({});
         l.PopTransform();
       },
       "draw: command 2 pops an empty transform stack"},
      {"left open",
       [](List& l) {
         l.PushClip({0, 0, 1, 1});
         l.PushTransform(Affine::Identity());
       },
       "draw: unbalanced stacks at end of list (clip 1, transform 1)"},
  };
  for (const auto& c : cases) {
    List l;
    c.fill(l);
    base::Error err = l.Validate();
    EXPECT_EQ(err.Text(), c.want) << c.name;
  }
}

TEST(Geom, ContainsIsHalfOpenAndMulComposes) {
  Rect r{10, 20, 30, 40};
  EXPECT_TRUE(r.Contains({10, 20}));
  EXPECT_FALSE(r.Contains({40, 30}));  // right edge
  EXPECT_FALSE(r.Contains({20, 60}));  // bottom edge
  EXPECT_TRUE(r.Contains({39.5f, 59.5f}));

  Affine t{1, 2, 3, 4, 5, 6}, id = Affine::Identity();
  for (Affine got : {t.Mul(id), id.Mul(t)}) {
    EXPECT_EQ(got.A, 1.f);
    EXPECT_EQ(got.B, 2.f);
    EXPECT_EQ(got.C, 3.f);
    EXPECT_EQ(got.D, 4.f);
    EXPECT_EQ(got.E, 5.f);
    EXPECT_EQ(got.F, 6.f);
  }
  // a.Mul(o) applies o first.
  Affine scale{2, 0, 0, 2, 0, 0}, move{1, 0, 0, 1, 10, 0};
  // move takes (1,1) to (11,1) and scale doubles that to (22,2); the opposite order would give
  // (12,2).
  Point p = scale.Mul(move).Apply({1, 1});
  EXPECT_EQ(p.X, 22.f);
  EXPECT_EQ(p.Y, 2.f);
}

TEST(List, DumpWritesOneLinePerCommand) {
  List l;
  l.FillRect({10, 20, 300, 40}, kWhite, 4);
  // Numbers keep at most three decimals: 0.12345 becomes 0.123, and -0.0001 becomes 0 without a
  // minus sign. Alpha 0.5 is 127.5 of 255 and is written as hex 80, which is 128.
  l.StrokeRect({0.12345f, -0.0001f, 1.5f, 2}, {1, 0, 0, 0.5f}, 0, 1);
  l.Line({0, 0}, {12, 0.5f}, {0, 0, 1, 1}, -3.125f);
  l.Text(7, {1, 2}, {2, -1, 0.5f, 1});  // channels clamp
  l.PushClip({0, 0, 5, 5});
  l.PushTransform({2, 0, 0, 2, 2.0625f, -2.0625f});  // halves away from zero
  l.PopTransform();
  l.PopClip();
  l.SetLayer(LayerFar);
  l.SetLayer(LayerOverlay);
  auto name = [](RunID id) { return id == 7 ? std::string("say \"hi\"") : std::string("?"); };
  EXPECT_EQ(l.Dump(name),
            "fill 10,20 300x40 r=4 #ffffffff\n"
            "stroke 0.123,0 1.5x2 r=0 w=1 #ff000080\n"
            "line 0,0 -> 12,0.5 w=-3.125 #0000ffff\n"
            "text \"say \\\"hi\\\"\" at 1,2 #ff0080ff\n"
            "clip 0,0 5x5\n"
            "transform [2 0 0 2 2.063 -2.063]\n"
            "pop-transform\n"
            "pop-clip\n"
            "layer far\n"
            "layer overlay\n");
}

TEST(List, DumpNumbersNonFiniteAndLarge) {
  const float inf = std::numeric_limits<float>::infinity();
  List l;
  // The float nearest 1e20 is 100000002004087734272; Dump writes its first 17 digits, then zeros,
  // and no exponent. The NaN colour channel comes out as 00.
  l.FillRect({std::nanf(""), inf, -inf, 1e20f}, {std::nanf(""), 0, 0, 1}, 0);
  EXPECT_EQ(l.Dump(nullptr), "fill NaN,+Inf -Infx100000002004087730000 r=0 #000000ff\n");
}

TEST(List, DumpSkipsUnknownKindsAndLayers) {
  List l;
  // Dump has no name for layer value 4, so this marker yields no line while the fill after it
  // still does.
  l.SetLayer(static_cast<Layer>(4));
  l.FillRect({0, 0, 1, 1}, kWhite, 0);
  EXPECT_EQ(l.Dump(nullptr), "fill 0,0 1x1 r=0 #ffffffff\n");
}

}  // namespace
}  // namespace vantrel::draw
