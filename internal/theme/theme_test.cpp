/*
 * Exercises colour parsing, the three built-in themes, theme selection, validation, contrast and
 * YAML decoding. Most error checks compare the whole text, so wording and the order of problems
 * are fixed here too. The decoding tests parse a document, pass its node to DecodeTheme together
 * with an already filled theme and an ErrorList, then inspect both: fields the document leaves out
 * must keep their starting values, and type errors must land in the list rather than in the return
 * value.
 */
#include "internal/theme/theme.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/yaml.h"
#include "internal/theme/decode.h"

namespace vantrel::theme {
namespace {

TEST(Colour, Syntax) {
  auto upper = ParseColour("#5CC8FF");
  auto lower = ParseColour("#5cc8ff");
  ASSERT_TRUE(upper && lower);
  EXPECT_EQ(*upper, *lower);
  EXPECT_FLOAT_EQ(lower->R, 0x5c / 255.0f);
  EXPECT_FLOAT_EQ(lower->A, 1);
  auto half = ParseColour("#5cc8ff80");
  ASSERT_TRUE(half);
  // 0x80 is 128, so the alpha is 128/255, about 0.502 and not exactly a half.
  EXPECT_FLOAT_EQ(half->A, 128 / 255.0f);
  EXPECT_FLOAT_EQ(half->B, 1);

  // A missing '#' or a digit count other than six or eight (here five and seven) gives the message
  // about the expected form.
  for (const char* bad : {"5cc8ff", "#5cc8f", "#5cc8ffa", ""}) {
    auto c = ParseColour(bad);
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().Text(), std::string("invalid colour \"") + bad + "\": want #rrggbb or #rrggbbaa");
  }
  // The length is right but a character is not a hex digit. The '+' case matters because a number
  // parser that takes signs would let it through.
  for (const char* bad : {"#5cc8fg", "#+5c8ff"}) {
    auto c = ParseColour(bad);
    ASSERT_FALSE(c) << bad;
    // The inner message quotes the digits without the '#', hence bad + 1, which skips the first
    // character.
    EXPECT_EQ(c.error().Text(), std::string("invalid colour \"") + bad + "\": strconv.ParseUint: parsing \"" +
                                    (bad + 1) + "\": invalid syntax");
  }
}

TEST(Colour, DecodeNamesTheLine) {
  auto doc = yaml::Parse(std::string(39, '\n') + "accent: red\n");
  ASSERT_TRUE(doc);
  Colour c;
  yaml::ErrorList errs;
  // A malformed colour comes back as the return value; errs is only there to satisfy the
  // signature.
  base::Error err = DecodeColour(doc->Find("accent"), c, errs);
  EXPECT_EQ(err.Text(), "line 40: invalid colour \"red\": want #rrggbb or #rrggbbaa");
}

TEST(Themes, BuiltIns) {
  EXPECT_EQ(Names(), (std::vector<std::string>{"dark", "high-contrast", "light"}));
  Theme dark = Default();
  EXPECT_EQ(dark.Name, "dark");
  EXPECT_FLOAT_EQ(dark.Bloom, 0.8f);
  EXPECT_EQ(dark.Motion.Pulse, 2400 * base::Millisecond);
  EXPECT_EQ(dark.Colours.GridMinor, *ParseColour("#8fa3c214"));
  EXPECT_TRUE(dark.Validate().ok());

  auto light = Named("light");
  ASSERT_TRUE(light);
  EXPECT_EQ(light->Name, "light");
  EXPECT_EQ(light->Colours.Background, *ParseColour("#eef1f5"));
  EXPECT_EQ(light->Bloom, 0);
  EXPECT_EQ(light->Depth, 1);
  // The light theme differs from the dark one in colours, bloom and depth but must keep the same
  // spacing.
  EXPECT_EQ(light->Spacing, dark.Spacing);
  EXPECT_TRUE(light->Validate().ok());

  auto hc = Named("high-contrast");
  ASSERT_TRUE(hc);
  EXPECT_EQ(hc->Status.Warn, *ParseColour("#ffc53d"));
  EXPECT_EQ(hc->Bloom, 0);
  EXPECT_EQ(hc->Depth, 0);
  EXPECT_EQ(hc->Motion, dark.Motion);
  EXPECT_TRUE(hc->Validate().ok());

  // Lookup is case-sensitive: "Dark" is not "dark".
  auto missing = Named("Dark");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "no built-in theme \"Dark\" (built-in: dark, high-contrast, light)");
}

TEST(Themes, Selector) {
  for (const char* name : {"", "auto"}) {
    auto t = Selector{name, 3}.Base();
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, Default());
  }
  EXPECT_EQ((Selector{"light", 3}.Base()->Name), "light");
  // Base puts the selector's line before Named's message and adds "or auto", a choice that Named
  // itself does not list.
  auto bad = Selector{"Dark", 7}.Base();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "line 7: no built-in theme \"Dark\" (built-in: dark, high-contrast, light), or auto");
}

TEST(Themes, ValidateListsEveryProblemInOrder) {
  Theme t = Default();
  t.Spacing.S = 0;
  t.Bloom = 3;
  EXPECT_EQ(t.Validate().Text(), "theme: spacing.s must be positive, got 0\nbloom must be within [0,2], got 3");

  // A zero LOD duration is valid, unlike a zero Slow or Pulse below; only a negative one is
  // refused.
  t = Default();
  t.Motion.LOD = base::Duration(0);
  EXPECT_TRUE(t.Validate().ok());

  // NaN compares false with everything, so a range check must be written to reject it. The fields
  // are set here in a different order from the expected lines, which shows that the report follows
  // its own order: Accent comes before Status.OK.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  t = Default();
  t.Status.OK.G = 1.5f;
  t.Colours.Accent.R = -0.1f;
  t.Type.Title = nan;
  t.Radius.L = -2;
  t.Motion.Slow = base::Duration(0);
  t.Motion.LOD = -base::Millisecond;
  t.Motion.Pulse = base::Duration(0);
  t.Motion.PulseDepth = nan;
  // Only the wheel value is broken, yet the message names both zoom settings.
  t.Motion.WheelZoom = 0;
  t.Depth = 1.5f;
  t.Type.UIFamily = "Comic";
  t.Type.ValueFamily = "";
  EXPECT_EQ(t.Validate().Text(),
            "theme: colour accent has a channel outside [0,1]\n"
            "colour status.ok has a channel outside [0,1]\n"
            "radius.l must be positive, got -2\n"
            "type.title must be positive, got NaN\n"
            "motion durations must be positive\n"
            "depth must be within [0,1], got 1.5\n"
            "motion.lod must not be negative\n"
            "motion.pulse must be positive\n"
            "motion.pulse_depth must be within [0,1]\n"
            "motion.pinch_zoom and motion.wheel_zoom must be positive\n"
            "type.ui_family \"Comic\" is not an embedded family\n"
            "type.value_family \"\" is not an embedded family");
}

TEST(Themes, Contrast) {
  // WCAG adds 0.05 to each luminance, so white on black is 1.05 / 0.05 = 21, whichever of the two
  // is in front. Fully transparent white over black composites to black, which leaves a ratio of
  // 1.
  Colour white{1, 1, 1, 1}, black{0, 0, 0, 1}, clear{1, 1, 1, 0};
  EXPECT_NEAR(Contrast(white, black), 21, 1e-9);
  EXPECT_NEAR(Contrast(black, white), 21, 1e-9);
  Colour accent = *ParseColour("#5cc8ff");
  EXPECT_NEAR(Contrast(accent, accent), 1, 1e-12);
  EXPECT_NEAR(Contrast(clear, black), 1, 1e-12);
  // Half-transparent white over black lands between the two.
  double mid = Contrast({1, 1, 1, 0.5f}, black);
  EXPECT_GT(mid, 1);
  EXPECT_LT(mid, 21);
}

TEST(Themes, DecodeOverridesKeepTheRest) {
  auto doc = yaml::Parse(
      "name: light\n"
      "colours: {accent: \"#ff0000\"}\n"
      "motion: {fast: 90ms, camera_spring: 20}\n"
      "bloom: 1.5\n");
  ASSERT_TRUE(doc);
  Theme t = Default();
  yaml::ErrorList errs;
  ASSERT_TRUE(DecodeTheme(*doc, t, errs, true).ok());
  ASSERT_TRUE(errs.empty()) << errs.Err().Text();
  EXPECT_EQ(t.Name, "light");
  EXPECT_EQ(t.Colours.Accent, (Colour{1, 0, 0, 1}));
  // Focus still equals the starting theme's although the document names light.
  EXPECT_EQ(t.Colours.Focus, Default().Colours.Focus);
  EXPECT_EQ(t.Motion.Fast, 90 * base::Millisecond);
  EXPECT_EQ(t.Motion.Normal, 220 * base::Millisecond);
  EXPECT_FLOAT_EQ(t.Motion.CameraSpring, 20);
  EXPECT_FLOAT_EQ(t.Bloom, 1.5f);
}

TEST(Themes, DecodeGathersTypeAndUnknownKeys) {
  auto doc = yaml::Parse(
      "colours: {acent: \"#ff0000\"}\n"
      "motion: {fast: 120}\n"
      "bloom: [1]\n");
  ASSERT_TRUE(doc);
  Theme t = Default();
  yaml::ErrorList errs;
  ASSERT_TRUE(DecodeTheme(*doc, t, errs, true).ok());
  // One pass gathers all three problems, and DecodeTheme still returns ok, so a caller has to look
  // at errs as well.
  EXPECT_EQ(errs.size(), 3u);
  std::string text = errs.Err().Text();
  EXPECT_NE(text.find("line 1: field acent not found in type theme.Colours"), std::string::npos) << text;
  // A bare 120 has no unit and is refused as a duration, where 90ms is accepted above.
  EXPECT_NE(text.find("line 2: cannot unmarshal !!int `120` into time.Duration"), std::string::npos) << text;
  EXPECT_NE(text.find("line 3: cannot unmarshal !!seq into float32"), std::string::npos) << text;

  yaml::ErrorList lenient;
  Theme u = Default();
  // With the last argument false the misspelt key is skipped silently, and its neighbour text is
  // still applied.
  ASSERT_TRUE(DecodeTheme(*yaml::Parse("colours: {acent: \"#ff0000\", text: \"#000000\"}\n"), u, lenient, false).ok());
  EXPECT_TRUE(lenient.empty());
  EXPECT_EQ(u.Colours.Text, (Colour{0, 0, 0, 1}));
}

}  // namespace
}  // namespace vantrel::theme
