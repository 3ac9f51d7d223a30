/*
 * Draws parts of the window chrome into a draw list and checks the commands that come out, along
 * with the frame statistics and the scan for hint words. The usual path is a Fixture, begin with a
 * window size, a drawing call, then a search of the list by text, kind, colour or height. Begin
 * itself leaves one layer command in the list, so a part's own commands start at index 1. Hit
 * tests answer from what the last drawing left in the UI, so a test draws first and asks
 * afterwards. Many expected positions are computed from the theme's spacing and from measured
 * text.
 */
#include "internal/ui/ui.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "base/testing/alloc_counter.h"
#include "base/testing/canvas.h"
#include "internal/draw/drawtest/paint.h"
#include "internal/draw/list.h"
#include "internal/ui/chrome_fixture.h"

namespace vantrel::ui {
namespace {

using testing::sys;

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::at;
using testing::Chrome;
using testing::entries;

using testing::same;
using testing::th;

// The lambdas capture this and the UI is given the address of hints, so a Fixture must stay where
// it was built: a copy would go on asking the old object.
struct Fixture {
  draw::List l;
  UI ui{sys(), th()};
  Hints hints;
  // std::less<> makes the lookup transparent, so contains takes the string_view of a hint without
  // building a std::string. A hint whose word is not in these sets stays plain text.
  std::set<std::string, std::less<>> commands{"view.home", "lens.geo", "updates.install"};
  std::set<std::string, std::less<>> keys{"Ctrl+K", "g"};
  // Counts the calls of both lookups together. The word cache test sets it to 0 before a frame to
  // see how many words the UI still had to ask for.
  int asked = 0;

  Fixture() {
    hints.Command = [this](std::string_view w) {
      asked++;
      return commands.contains(w);
    };
    hints.Key = [this](std::string_view w) {
      asked++;
      return keys.contains(w);
    };
    ui.SetHints(&hints);
  }
  // Starts a frame on an emptied list. Pointers from findText lead into the former frame's
  // commands, so they must not be used after this; copy the point or the colour first.
  void begin(float w, float h) {
    l.Reset();
    ui.Begin(l, w, h);
  }
  // Looks the run up in sys(), the text system the UI was built on. A run without text gives "?",
  // so it shows up as a mismatch.
  std::string textOf(const draw::Command& c) const {
    auto t = sys().RunText(c.Run);
    return t ? std::string(*t) : std::string("?");
  }
  // Text commands, in order.
  std::vector<std::pair<std::string, draw::Command>> texts() const {
    std::vector<std::pair<std::string, draw::Command>> out;
    for (const auto& c : l.Commands())
      if (c.Kind == draw::KindText) out.emplace_back(textOf(c), c);
    return out;
  }
  // Matches the whole text of a command and returns the first such command. Chips split a text
  // into several commands, so a sentence that holds a chip can't be found in one piece.
  const draw::Command* findText(std::string_view s) const {
    for (const auto& c : l.Commands())
      if (c.Kind == draw::KindText && textOf(c) == s) return &c;
    return nullptr;
  }
  std::string dump() const {
    return l.Dump([](draw::RunID id) {
      auto t = sys().RunText(id);
      return t ? std::string(*t) : std::string("?");
    });
  }
};

// ---- frame statistics ----

TEST(FrameStats, KeepsTheLast240AndPercentilesOfThem) {
  FrameStats s;
  EXPECT_EQ(s.Last().Nanoseconds(), 0);
  EXPECT_EQ(s.Percentile(0.5).Nanoseconds(), 0);
  // 300 samples go into room for 240: the first 60 drop out, so At(0) is sample 61 and At(239) is
  // sample 300.
  for (int i = 1; i <= 300; i++) s.Add(base::Duration(i));
  EXPECT_EQ(s.Len(), 240);
  EXPECT_EQ(s.At(0).Nanoseconds(), 61);
  EXPECT_EQ(s.At(239).Nanoseconds(), 300);
  EXPECT_EQ(s.Last().Nanoseconds(), 300);
  // The percentile is a rank: 0.95 of 240 samples is rank 228, and as the kept values start at 61,
  // that rank has the value 60 + 228 = 288.
  EXPECT_EQ(s.Percentile(0.95).Nanoseconds(), 60 + 228);
  EXPECT_EQ(s.Percentile(0.5).Nanoseconds(), 60 + 120);
  EXPECT_EQ(s.Percentile(1).Nanoseconds(), 300);
  EXPECT_EQ(s.At(0).Nanoseconds(), 61) << "the percentile sort works on a copy";

  // Added out of order to show that rank goes by value. 0.95 of 10 is 9.5, rounded up to rank 10;
  // a fraction of 0 still gives the lowest sample.
  FrameStats ten;
  for (int i : {9, 3, 7, 1, 10, 2, 8, 4, 6, 5}) ten.Add(base::Duration(i));
  EXPECT_EQ(ten.Percentile(0.95).Nanoseconds(), 10);
  EXPECT_EQ(ten.Percentile(0).Nanoseconds(), 1);
}

TEST(FrameOverlay, LabelAndBarsAgainstTheBudget) {
  Fixture f;
  FrameStats s;
  // With no samples the label shows zeros rather than being left out.
  f.begin(1280, 800);
  f.ui.FrameOverlay(s, base::Duration(8333333), "input 2/s");
  EXPECT_NE(f.findText("p50 0.0  p95 0.0  max 0.0 ms"), nullptr);
  EXPECT_NE(f.findText("input 2/s"), nullptr);

  const int64_t b = 8333333;
  // One, two and five times the budget. Of three samples the median is rank 2, 2 * 8.33 = 16.7 ms,
  // and 0.95 * 3 = 2.85 rounds up to rank 3, 5 * 8.33 = 41.7 ms, the same as the maximum.
  for (int64_t d : {b, 2 * b, 5 * b}) s.Add(base::Duration(d));
  f.begin(1280, 800);
  f.ui.FrameOverlay(s, base::Duration(b), "");
  EXPECT_NE(f.findText("p50 16.7  p95 41.7  max 41.7 ms"), nullptr);
  // The three bars, oldest first, end at the graph's right edge.
  std::vector<draw::Command> bars;
  for (const auto& c : f.l.Commands())
    if (c.Kind == draw::KindFill && (same(c.Color, th().Status.OK) || same(c.Color, th().Status.Warn) ||
                                      same(c.Color, th().Status.Fail)))
      bars.push_back(c);
  ASSERT_EQ(bars.size(), 3u);
  EXPECT_TRUE(same(bars[0].Color, th().Status.OK));
  // A frame on budget is 28 high and one of twice the budget 56. That is also the cap: five times
  // the budget would be 140 by the same scale, but stops at 56 and differs by colour alone.
  EXPECT_FLOAT_EQ(bars[0].Rect.H, 28);
  EXPECT_TRUE(same(bars[1].Color, th().Status.Warn));
  EXPECT_FLOAT_EQ(bars[1].Rect.H, 56);
  EXPECT_TRUE(same(bars[2].Color, th().Status.Fail));
  EXPECT_FLOAT_EQ(bars[2].Rect.H, 56);
  const float M = th().Spacing.M;
  // The panel is 320 wide and stands M from the window's edge, with M of padding inside, so the
  // sum comes to 1280 - 2 * M.
  EXPECT_NEAR(bars[2].Rect.X + bars[2].Rect.W, 1280 - 320 - M + M + 320 - 2 * M, 0.5);
}

// ---- chips ----

TEST(ScanHints, Mentions) {
  // Spans are byte offsets, From inclusive and To exclusive. The key flag is compared for spans
  // that were found, so it has no effect in a case without spans.
  struct Case {
    std::string text;
    std::vector<std::pair<int, int>> spans;
    bool key;
  };
  // A command span takes in the '>' but not the full stop: in "see >view.home." the '>' is at 4
  // and the name ends before 14. A key span covers the key alone, without "press" or the comma
  // after it, as in 6 to 12 for Ctrl+K.
  const std::vector<Case> cases = {
      {"see >view.home.", {{4, 14}}, false},
      {">view.home", {{0, 10}}, false},
      {"(>view.home)", {{1, 11}}, false},
      {"a>b", {}, false},
      {">View", {}, false},
      {"> view.home", {}, false},
      {">nope.cmd", {}, false},
      {"xpress k", {}, true},
      {"press ", {}, true},
      {"done, press ", {}, true},
      {"press Ctrl+K, then", {{6, 12}}, true},
      {"press g; or press Ctrl+K", {{6, 7}, {18, 24}}, true},
      {"press Q", {}, true},
  };
  const std::set<std::string, std::less<>> known{"view.home", "Ctrl+K", "g"};
  for (const Case& c : cases) {
    std::vector<HintSpan> got;
    // The lookup ignores which kind is asked for and answers from one set, so the Key flag of a
    // span has to come from the scan itself.
    ScanHints(c.text, [&](std::string_view w, bool) { return known.contains(w); }, got);
    ASSERT_EQ(got.size(), c.spans.size()) << c.text;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].From, c.spans[i].first) << c.text;
      EXPECT_EQ(got[i].To, c.spans[i].second) << c.text;
      EXPECT_EQ(got[i].Key, c.key) << c.text;
    }
  }
}

TEST(StatusStrip, ChipsOfTheRightTextAreClickable) {
  Fixture f;
  Status st;
  st.Right = "see >view.home. or press Ctrl+K";
  f.begin(1280, 800);
  f.ui.StatusStrip(st);
  const draw::Command* cmd = f.findText(">view.home");
  ASSERT_NE(cmd, nullptr);
  EXPECT_TRUE(same(cmd->Color, th().Colours.Accent));
  const draw::Command* key = f.findText("Ctrl+K");
  ASSERT_NE(key, nullptr);
  EXPECT_NE(f.findText(". or press "), nullptr);

  // y = 800 - 13 is the middle of the 26 high strip. HintHit gives the word of a command without
  // its '>'.
  auto [h, ok] = f.ui.HintHit(st, {cmd->P0.X + 1, 800 - 13});
  ASSERT_TRUE(ok);
  EXPECT_EQ(h.Text, "view.home");
  EXPECT_FALSE(h.Key);
  auto [k, kok] = f.ui.HintHit(st, {key->P0.X + 1, 800 - 13});
  ASSERT_TRUE(kok);
  EXPECT_EQ(k.Text, "Ctrl+K");
  EXPECT_TRUE(k.Key);
  // A key chip is framed.
  bool framed = false;
  for (const auto& c : f.l.Commands())
    if (c.Kind == draw::KindStroke && same(c.Color, th().Colours.Accent)) framed = true;
  EXPECT_TRUE(framed);

  // The text changed under the recorded chips: a span past its end is ignored.
  Status shorter;
  shorter.Right = "see";
  EXPECT_FALSE(f.ui.HintHit(shorter, {cmd->P0.X + 1, 800 - 13}).second);
}

// Both updates.install and g are known to the Fixture, so it is the outside range that keeps them
// from becoming chips. It runs from byte 6 to 36: 6 bytes of prefix, then 30 of body. The command
// after it is scanned as usual.
TEST(StatusStrip, NoChipInOutsideContent) {
  Fixture f;
  Status st;
  const std::string prefix = "prom: ";
  const std::string body = "error >updates.install press g";
  st.Right = prefix + body + " >view.home";
  st.RightOutside.push_back({int(prefix.size()), int(prefix.size() + body.size())});
  f.begin(1280, 800);
  f.ui.StatusStrip(st);
  EXPECT_EQ(f.findText(">updates.install"), nullptr);
  EXPECT_EQ(f.findText("g"), nullptr);
  const draw::Command* home = f.findText(">view.home");
  ASSERT_NE(home, nullptr);
  EXPECT_TRUE(f.ui.HintHit(st, {home->P0.X + 1, 790}).second);
  // Clicking anywhere on the error body hits nothing.
  for (float x = 0; x < 1280; x += 2)
    if (x < home->P0.X) {
      EXPECT_FALSE(f.ui.HintHit(st, {x, 790}).second) << x;
    }
}

TEST(StatusStrip, WordCacheHoldsAtMost256PerKind) {
  Fixture f;
  Status st;
  // 300 different commands and 300 different keys make 600 lookups in a cold frame. None of these
  // words is known, so the cache has to hold the answer "no" as well.
  for (int i = 0; i < 300; i++) st.Right += ">w" + std::to_string(i) + " press k" + std::to_string(i) + " ";
  // Wide enough for the whole text, since a Right without a RightLead is dropped altogether when
  // it does not fit.
  f.begin(100000, 800);
  f.ui.StatusStrip(st);
  EXPECT_EQ(f.ui.CachedWords(false), 256u);
  EXPECT_EQ(f.ui.CachedWords(true), 256u);
  f.asked = 0;
  f.begin(100000, 800);
  f.ui.StatusStrip(st);
  // 300 - 256 = 44 words of each kind find no place in the cache, so 88 are asked.
  EXPECT_EQ(f.asked, 2 * 44) << "only the words past the cache are asked again";
  // A new version drops the caches.
  f.hints.Version++;
  f.asked = 0;
  f.begin(100000, 800);
  f.ui.StatusStrip(st);
  EXPECT_EQ(f.asked, 600);
}

TEST(DrawHinted, ChipsInPanelTextsButNotInOutsideRanges) {
  Fixture f;
  f.begin(800, 600);
  const std::string s = "host >view.home: press g";
  // The outside range covers "host", which holds no hint, so both chips still appear and the text
  // is split where each one starts and ends.
  float adv = f.ui.DrawHinted(s, {{0, 4}}, f.ui.Caption(), 10, 100, th().Colours.Text);
  auto ts = f.texts();
  ASSERT_EQ(ts.size(), 4u);
  EXPECT_EQ(ts[0].first, "host ");
  EXPECT_EQ(ts[1].first, ">view.home");
  EXPECT_EQ(ts[2].first, ": press ");
  EXPECT_EQ(ts[3].first, "g");
  EXPECT_TRUE(same(ts[3].second.Color, th().Colours.Accent));
  // The advance runs from the start x, 10, to the end of the last text, so it includes any room
  // the chips add on the way.
  EXPECT_NEAR(adv, ts[3].second.P0.X + f.ui.Measure("g", f.ui.Caption()) - 10, 1e-3);

  // The command lies in an outside range: plain text, whole.
  f.begin(800, 600);
  // Bytes 5 to 15 are exactly ">view.home". Without that chip the plain text runs on unbroken up
  // to the key.
  f.ui.DrawHinted(s, {{5, 15}}, f.ui.Caption(), 10, 100, th().Colours.Text);
  EXPECT_EQ(f.texts()[0].first, "host >view.home: press ");
}

TEST(HintBar, FitsEntriesAndCentres) {
  Fixture f;
  std::vector<Hint> hs = {{"h j k l", "pan"}, {"+ -", "zoom"}, {"0", "home"}};
  f.begin(1280, 800);
  f.ui.HintBar(hs);
  ASSERT_NE(f.findText("home"), nullptr);
  const auto& panel = f.l.Commands()[1];
  ASSERT_EQ(panel.Kind, draw::KindFill);
  EXPECT_FLOAT_EQ(panel.Rect.X, (1280 - panel.Rect.W) / 2);
  // From the bottom up: 26 of strip, 22 of time bar, a gap of S and the bar's own 26.
  EXPECT_FLOAT_EQ(panel.Rect.Y, 800 - 26 - 22 - th().Spacing.S - 26);

  // Room for the first only.
  const float first = 2 * th().Spacing.M + f.ui.Measure("h j k l", f.ui.ValueCaption()) + th().Spacing.XS +
                      f.ui.Measure("pan", f.ui.Caption());
  // The bar needs S free on either side in the window; the extra 1 keeps rounding from deciding
  // the case.
  f.begin(first + 2 * th().Spacing.S + 1, 800);
  f.ui.HintBar(hs);
  EXPECT_NE(f.findText("pan"), nullptr);
  EXPECT_EQ(f.findText("zoom"), nullptr);
  // None fits: nothing at all.
  f.begin(first, 800);
  f.ui.HintBar(hs);
  // The layer command from begin is all there is: a bar without entries must not leave an empty
  // panel behind.
  EXPECT_EQ(f.l.Len(), 1u);
}

TEST(FooterKeys, KeysBecomeChipsRightAligned) {
  Fixture f;
  f.begin(600, 400);
  // 500 is the x on which the line must end. The text becomes five commands: key, words,
  // separator, key, words.
  f.ui.FooterKeys("Enter open \xC2\xB7 Esc close", 500, 100);
  auto ts = f.texts();
  ASSERT_EQ(ts.size(), 5u);
  EXPECT_EQ(ts[0].first, "Enter");
  EXPECT_TRUE(same(ts[0].second.Color, th().Colours.Accent));
  EXPECT_EQ(ts[1].first, "open");
  EXPECT_EQ(ts[3].first, "Esc");
  EXPECT_EQ(ts[4].first, "close");
  const text::Style& st = f.ui.Caption();
  float end = ts[4].second.P0.X + f.ui.Measure("close", st);
  EXPECT_NEAR(end, 500, 1);
  // A space's width clear of each keycap's frame, on both sides.
  const float pad = th().Spacing.XS / 2, space = f.ui.Measure(" ", st);
  EXPECT_NEAR(ts[1].second.P0.X - (ts[0].second.P0.X + f.ui.Measure("Enter", st) + pad), space, 0.5f);
  EXPECT_NEAR(ts[4].second.P0.X - (ts[3].second.P0.X + f.ui.Measure("Esc", st) + pad), space, 0.5f);
  // The gap between the separator and the next key may be wider than a space, so this is a lower
  // bound, taken to the left edge of the key's frame.
  EXPECT_GE(ts[3].second.P0.X - pad, ts[2].second.P0.X + f.ui.Measure(" \xC2\xB7", st) + space - 0.5f);
}

// Too wide for its room, a footer breaks between pieces, never inside one:
// each line right-aligned, the next one step line lower; a piece wider than
// the room has a line of its own.
TEST(FooterKeys, TooWideBreaksBetweenPieces) {
  Fixture f;
  f.begin(600, 400);
  const std::string keys = "Space turns on or off \xC2\xB7 Enter shows in Grid \xC2\xB7 Esc";
  const text::Style& st = f.ui.Caption();
  // The string is measured as plain text; the 8 here and the 12 below allow for the padding of the
  // keycaps.
  const float whole = f.ui.Measure("Space turns on or off \xC2\xB7 Enter shows in Grid \xC2\xB7 Esc", st) + 8;
  EXPECT_EQ(f.ui.FooterLines(keys, whole + 20), 1);
  const float two = f.ui.Measure("Space turns on or off \xC2\xB7 Enter shows in Grid", st) + 12;
  EXPECT_EQ(f.ui.FooterLines(keys, two), 2);
  // 10 is narrower than any of the pieces, so the three of them take three lines.
  EXPECT_EQ(f.ui.FooterLines(keys, 10), 3);
  f.ui.FooterKeys(keys, 500, 100, two);
  auto ts = f.texts();
  // A text that is not found fails the test but hands back the first one, so that the checks after
  // it still run.
  auto find = [&](std::string_view s) {
    for (const auto& t : ts)
      if (t.first == s) return t.second;
    ADD_FAILURE() << s;
    return ts[0].second;
  };
  const float step = f.ui.stepLineHeight();
  EXPECT_FLOAT_EQ(find("Space").P0.Y, find("Enter").P0.Y);
  EXPECT_NEAR(find("Esc").P0.Y - find("Space").P0.Y, step, 0.5f);
  // A line that ends in plain words has the end of its text on 500.
  EXPECT_NEAR(find("shows in Grid").P0.X + f.ui.Measure("shows in Grid", st), 500, 1);
  const float pad = th().Spacing.XS / 2;
  // This line ends in a keycap, so it is the frame that reaches 500 and the letters end pad short
  // of it.
  EXPECT_NEAR(find("Esc").P0.X + f.ui.Measure("Esc", st) + pad, 500, 1);
  EXPECT_GE(find("Space").P0.X, 500 - two);
}

// ---- status strip ----

// A note too long for the strip stays: what follows it goes first, a piece
// at a time, then the note is shortened, its path losing its middle.
TEST(StatusStrip, ALongNoteIsShortenedBeforeItIsDropped) {
  Fixture f;
  const std::string note =
      "bookmarks: not saved, so as not to overwrite it: /home/someone/.local/state/vantrel/places.yaml";
  const std::string counts = " \xc2\xb7 12 of 40 entities", zoom = " \xc2\xb7 zoom 1.00\xc3\x97";
  Status st;
  st.Left = "x11 \xc2\xb7 1.00\xc3\x97";
  st.Right = note + counts + zoom;
  // Counts the bytes at the front of Right that are the note. The strip keeps them longest; the
  // pieces after them go first, starting from the end.
  st.RightLead = int(note.size());
  st.RightOutside = {{0, int(note.size())}};
  st.Version = "v0.4.1";
  const float whole = f.ui.MeasureBytes(st.Right, f.ui.ValueCaption());
  const float lead = f.ui.MeasureBytes(note, f.ui.ValueCaption());
  const float withCounts = f.ui.MeasureBytes(note + counts, f.ui.ValueCaption());
  // The width of a window whose strip has room for w of the right text.
  f.begin(100, 100);
  const float left = f.ui.MeasureBytes(st.Left, f.ui.Caption());
  const auto& sp = th().Spacing;
  const float version = f.ui.Measure(st.Version, f.ui.Caption()) + f.ui.MarkWidth() + sp.L + sp.XS;
  // Adds up the strip from left to right: margin, left text, the room asked for, a gap, the
  // version with its mark, margin. Rounding up and adding 1 keep float sums from missing a fit by
  // a hair.
  auto window = [&](float w) { return std::ceil(sp.M + left + w + sp.L + version + sp.M) + 1; };
  // From wide to narrow: everything, all but the zoom, the note alone, and 20 units too few for
  // the note. An empty want marks the last one; where its cut falls depends on the font, so its
  // start, end and ellipsis are checked instead.
  struct {
    float w;
    std::string want;
  } cases[] = {{whole, st.Right}, {withCounts, note + counts}, {lead, note}, {lead - 20, ""}};
  for (const auto& c : cases) {
    f.begin(window(c.w), 600);
    f.ui.StatusStrip(st);
    auto ts = f.texts();
    // Text 0 is the left one, so text 1 is what became of Right.
    const std::string& got = ts.at(1).first;
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want) << c.w;
      continue;
    }
    EXPECT_NE(got, note);
    EXPECT_TRUE(got.starts_with("bookmarks: not saved, so as not to overwrite it: /home/")) << got;
    EXPECT_TRUE(got.ends_with("places.yaml")) << got;
    EXPECT_NE(got.find("\xe2\x80\xa6"), std::string::npos) << got;
    EXPECT_LE(f.ui.MeasureBytes(got, f.ui.ValueCaption()), c.w + 1);
    EXPECT_EQ(ts.back().first, "v0.4.1");
  }
  // Without a lead the right text is all or nothing.
  st.RightLead = 0;
  // There is room for the note but not for all of Right, and without a lead nothing says which
  // part may go. The left text and the version are what remains.
  f.begin(window(lead), 600);
  f.ui.StatusStrip(st);
  auto ts = f.texts();
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_EQ(ts[1].first, "v0.4.1");
}

TEST(Fit, APathLosesItsMiddleThenTheEndIsCutAfterAWord) {
  Fixture f;
  f.begin(1280, 800);
  const text::Style& st = f.ui.Caption();
  Fitted fit;
  auto width = [&](std::string_view s) { return f.ui.MeasureBytes(s, st); };
  EXPECT_EQ(f.ui.Fit(fit, "short", st, 500), "short");
  const std::string path = "Actions, newest first: /home/someone/.local/state/vantrel/actions.log";
  // Copied into a std::string because fit is used again by the calls that follow.
  std::string got(f.ui.Fit(fit, path, st, width(path) - 20));
  EXPECT_TRUE(got.starts_with("Actions, newest first: /")) << got;
  EXPECT_TRUE(got.ends_with("actions.log")) << got;
  EXPECT_NE(got.find("\xe2\x80\xa6"), std::string::npos) << got;
  EXPECT_LE(width(got), width(path) - 20);
  const std::string words = "restarts every pod of the deployment, one at a time";
  // The room ends inside "the". The cut goes back to the last whole word, "of", and the ellipsis
  // uses the room of " th".
  got = f.ui.Fit(fit, words, st, width("restarts every pod of th"));
  EXPECT_EQ(got, "restarts every pod of\xe2\x80\xa6");
  // With no space to go back to, the word itself is cut, and up to two of its letters give way to
  // the ellipsis.
  got = f.ui.Fit(fit, "unbrokenwordwithoutanyspace", st, width("unbroken"));
  EXPECT_TRUE(got.starts_with("unbrok")) << got;
  EXPECT_TRUE(got.ends_with("\xe2\x80\xa6")) << got;
  // 1 is too narrow even for the ellipsis, so the result is empty rather than too wide.
  EXPECT_EQ(f.ui.Fit(fit, words, st, 1), "");
}

TEST(StatusStrip, OnlyALeftText) {
  Fixture f;
  Status st;
  st.Left = "ready";
  f.begin(800, 600);
  f.ui.StatusStrip(st);
  auto cs = f.l.Commands();
  ASSERT_EQ(cs.size(), 4u);  // layer, band, hairline, text
  EXPECT_EQ(cs[1].Kind, draw::KindFill);
  EXPECT_TRUE(same(cs[1].Color, th().Colours.Surface));
  EXPECT_FLOAT_EQ(cs[2].Rect.H, 1);
  EXPECT_EQ(f.textOf(cs[3]), "ready");
  // Goes along the strip at its top edge, its middle and just above its bottom. The status has no
  // news, version, modules or hints, so a hit here could only come from a rectangle that was never
  // drawn.
  for (float x = 0; x < 800; x += 1)
    for (float y : {574.f, 587.f, 599.f}) {
      EXPECT_FALSE(f.ui.NewsHit({x, y}));
      EXPECT_FALSE(f.ui.VersionHit({x, y}));
      EXPECT_FALSE(f.ui.ModuleHit({x, y}).second);
      EXPECT_FALSE(f.ui.HintHit(st, {x, y}).second);
    }
}

TEST(StatusStrip, DotsAreLeftOutFromTheFirstThatDoesNotFit) {
  Fixture f;
  Status st;
  st.Modules = {{"alpha", ModuleState::Live, false}, {"beta", ModuleState::Stale, false},
                {"gamma", ModuleState::Error, false}};
  const auto& sp = th().Spacing;
  const float dotW = f.ui.Measure("alpha", f.ui.Caption()) + f.ui.MarkWidth() + sp.L + sp.XS;
  // Room for the margins and one dot with its name, so beta is the first that does not fit.
  const float w = sp.M + dotW + sp.M + 1;
  f.begin(w, 600);
  f.ui.StatusStrip(st);
  EXPECT_NE(f.findText("alpha"), nullptr);
  EXPECT_EQ(f.findText("beta"), nullptr);
  auto [name, ok] = f.ui.ModuleHit({sp.M + sp.L + 1, 587});
  EXPECT_TRUE(ok);
  EXPECT_EQ(name, "alpha");
  // About where beta would have stood: a module that is left out must leave no rectangle behind.
  EXPECT_EQ(f.ui.ModuleHit({sp.M + dotW + sp.L + 2, 587}), std::make_pair(std::string_view(""), false));
  // With room, all three in order; the rectangle's right edge is outside.
  f.begin(1280, 600);
  f.ui.StatusStrip(st);
  const draw::Command* g = f.findText("gamma");
  ASSERT_NE(g, nullptr);
  float end = g->P0.X + f.ui.Measure("gamma", f.ui.Caption());
  // A rectangle holds its top edge but not its right or bottom one, so a point on the border of
  // two neighbours can't belong to both.
  EXPECT_EQ(f.ui.ModuleHit({end - 0.5f, 590}).first, "gamma");
  EXPECT_FALSE(f.ui.ModuleHit({end + 0.01f, 590}).second);
  EXPECT_FALSE(f.ui.ModuleHit({end - 0.5f, 600}).second) << "bottom edge";
  EXPECT_TRUE(f.ui.ModuleHit({end - 0.5f, 574}).second) << "top edge";
}

TEST(StatusStrip, MarksOfLevelsAndDots) {
  const theme::Theme& t = th();
  // The round marks have a corner radius of 3, the nearly square ones 0.2 * 3 = 0.6. Shape and
  // filling tell the levels apart without colour, except for Warn and Unknown, which are both
  // hollow and round.
  const float r = 3;
  struct Case {
    model::StatusLevel level;
    draw::Kind kind;
    float radius;
    theme::Colour colour;
  };
  const std::vector<Case> cases = {
      {model::StatusLevel::OK, draw::KindFill, r, t.Status.OK},
      {model::StatusLevel::Warn, draw::KindStroke, r, t.Status.Warn},
      {model::StatusLevel::Crit, draw::KindFill, 0.2f * r, t.Status.Fail},
      {model::StatusLevel::Down, draw::KindStroke, 0.2f * r, t.Status.Fail},
      {model::StatusLevel::Unknown, draw::KindStroke, r, t.Status.Unknown},
  };
  for (const Case& c : cases) {
    Fixture f;
    Status st;
    st.Action = "deploying";
    st.ActionLevel = c.level;
    f.begin(800, 600);
    f.ui.StatusStrip(st);
    // The mark of the action comes after the layer, the band and the hairline, hence index 3.
    const auto& m = f.l.Commands()[3];
    EXPECT_EQ(m.Kind, c.kind) << int(c.level);
    EXPECT_NEAR(m.Radius, c.radius, 1e-5) << int(c.level);
    EXPECT_TRUE(same(m.Color, c.colour)) << int(c.level);
  }
  // A source turned off: hollow ring in the border colour, name faded.
  Fixture f;
  Status st;
  // The last field turns the source off and wins over its Live state.
  st.Modules = {{"db", ModuleState::Live, true}};
  f.begin(800, 600);
  f.ui.StatusStrip(st);
  const auto& ring = f.l.Commands()[3];
  EXPECT_EQ(ring.Kind, draw::KindStroke);
  EXPECT_TRUE(same(ring.Color, t.Colours.Border));
  EXPECT_TRUE(same(f.findText("db")->Color, t.Colours.TextMuted, 0.6f));
}

TEST(StatusStrip, NewsAtAlphaZeroTakesItsRoom) {
  Fixture f;
  Status st;
  st.News = "3 new events";
  st.NewsLevel = model::StatusLevel::Warn;
  st.NewsAlpha = 0;
  st.Modules = {{"db", ModuleState::Live, false}};
  f.begin(800, 600);
  f.ui.ShapeNews(st);
  f.ui.StatusStrip(st);
  const draw::Command* n = f.findText("3 new events");
  ASSERT_NE(n, nullptr);
  // The text is still issued, with an alpha of 0, and keeps its room and its hit area. So the
  // modules after it do not jump when the news fades.
  EXPECT_EQ(n->Color.A, 0);
  EXPECT_TRUE(f.ui.NewsHit({n->P0.X + 2, 590}));
  EXPECT_GT(f.findText("db")->P0.X, n->P0.X + f.ui.Measure("3 new events", f.ui.Caption()));
}

TEST(StatusStrip, RightSideFitting) {
  Fixture f;
  Status st;
  st.Left = "left";
  st.Right = "right text";
  st.Version = "v1.2";
  st.VersionLevel = model::StatusLevel::OK;
  f.begin(1280, 600);
  f.ui.StatusStrip(st);
  ASSERT_NE(f.findText("right text"), nullptr);
  const draw::Command* v = f.findText("v1.2");
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(f.ui.VersionHit({v->P0.X, 590}));
  EXPECT_NEAR(v->P0.X + f.ui.Measure("v1.2", f.ui.Caption()), 1280 - th().Spacing.M, 0.5);
  // Too narrow for both: the version alone; too narrow for it: neither.
  const auto& sp = th().Spacing;
  const float x = sp.M + f.ui.Measure("left", f.ui.Caption());
  const float vw = f.ui.Measure("v1.2", f.ui.Caption()) + f.ui.MarkWidth() + sp.L + sp.XS;
  // Enough for the left text and the version with 2 to spare, but not for "right text" as well.
  f.begin(x + sp.M + sp.L + vw + 2, 600);
  f.ui.StatusStrip(st);
  EXPECT_EQ(f.findText("right text"), nullptr);
  EXPECT_NE(f.findText("v1.2"), nullptr);
  f.begin(x + sp.M + vw - 2, 600);
  f.ui.StatusStrip(st);
  EXPECT_EQ(f.findText("v1.2"), nullptr);
  // The version had a rectangle in the frames before. Once it is left out that must go too, or a
  // click on the empty strip would still count as a hit.
  for (float px = 0; px < 200; px++) EXPECT_FALSE(f.ui.VersionHit({px, 590}));
}

// ---- lens bar ----


TEST(LensBar, NamesActiveAndHits) {
  Fixture f;
  LensBar b = entries();
  f.begin(1280, 800);
  f.ui.DrawLensBar(b, 0);
  const draw::Command* topo = f.findText("Topology");
  ASSERT_NE(topo, nullptr);
  EXPECT_TRUE(same(topo->Color, th().Colours.Text));
  EXPECT_TRUE(same(f.findText("Grid")->Color, th().Colours.TextMuted));
  EXPECT_TRUE(same(f.findText("Detail")->Color, th().Colours.TextMuted, 0.6f));
  // The underline is drawn as a fill in the focus colour, so counting such fills counts the
  // entries shown as active.
  int underlines = 0;
  for (const auto& c : f.l.Commands())
    if (c.Kind == draw::KindFill && same(c.Color, th().Colours.Focus)) underlines++;
  EXPECT_EQ(underlines, 1);
  // Between two drawn names the press still hits one of them.
  const draw::Command* grid = f.findText("Grid");
  const draw::Command* stream = f.findText("4");
  // Grid is entry 2 and "4" is the key of entry 3. The gap between them is split in the middle.
  float gap = (grid->P0.X + f.ui.Measure("Grid", f.ui.Caption()) + stream->P0.X) / 2;
  EXPECT_EQ(f.ui.LensBarHit({gap - 1, 10}), std::make_pair(2, true));
  EXPECT_EQ(f.ui.LensBarHit({gap + 1, 10}), std::make_pair(3, true));
  // The pair is the entry and whether the point is in the bar at all: -1 with true is bar without
  // an entry, -1 with false is outside, as y = 26 is the first row below it.
  EXPECT_EQ(f.ui.LensBarHit({1270, 10}), std::make_pair(-1, true)) << "right of the last entry";
  EXPECT_EQ(f.ui.LensBarHit({100, 26}), std::make_pair(-1, false));

  // No lens of the table in front: no underline.
  f.begin(1280, 800);
  f.ui.DrawLensBar(b, -1);
  for (const auto& c : f.l.Commands()) EXPECT_FALSE(c.Kind == draw::KindFill && same(c.Color, th().Colours.Focus));

  // Hidden: nothing, no hits.
  f.ui.SetLensBar(false);
  f.begin(1280, 800);
  f.ui.DrawLensBar(b, 0);
  EXPECT_EQ(f.l.Len(), 1u);
  // Things that hang below the bar are placed from Top, as the tour card in ChromeShapesPicture
  // is, so it has to fall to 0 with the bar.
  EXPECT_EQ(f.ui.Top(), 0);
  EXPECT_FALSE(f.ui.LensBarHit({100, 10}).second);
}

TEST(LensBar, NarrowWindowShowsKeysOnly) {
  Fixture f;
  LensBar b = entries();
  const float M = th().Spacing.M;
  // Makes sure that the full bar is wider than the window used below; otherwise the names would
  // rightly be shown.
  ASSERT_GT(f.ui.LensBarWidth(b), 300);
  f.begin(300, 800);
  f.ui.DrawLensBar(b, 1);
  EXPECT_EQ(f.findText("Topology"), nullptr);
  EXPECT_NE(f.findText("8"), nullptr);
  const draw::Command* one = f.findText("1");
  const draw::Command* two = f.findText("2");
  // From one key to the next is the width of the key plus one gap of M.
  EXPECT_NEAR(two->P0.X - one->P0.X, f.ui.Measure("1", f.ui.ValueCaption()) + M, 1e-3);
  // The entry without keys (Flow) takes only its gaps.
  const draw::Command* six = f.findText("6");
  const draw::Command* eight = f.findText("8");
  EXPECT_NEAR(eight->P0.X - six->P0.X, f.ui.Measure("6", f.ui.ValueCaption()) + 2 * M, 1e-3);
  // A press right of the last entry is in the bar, on no entry.
  float end = eight->P0.X + f.ui.Measure("8", f.ui.ValueCaption()) + M / 2;
  // Half of the gap after a key still belongs to it, so entry 7 reaches M / 2 past its text.
  EXPECT_EQ(f.ui.LensBarHit({end + 1, 5}), std::make_pair(-1, true));
  EXPECT_EQ(f.ui.LensBarHit({end - 1, 5}), std::make_pair(7, true));
}

TEST(UI, TwoWindowsKeepTheirOwnHits) {
  // One status and one entry list for the application, two panes of
  // different widths drawn one after the other.
  Fixture f;
  // Shares the hints, the status and the entries with f.ui. Both windows are drawn before the
  // first hit test, so rectangles kept in the shared data instead of in each UI would be
  // overwritten by the second drawing and the checks of the first would fail.
  UI other(sys(), th());
  other.SetHints(&f.hints);
  Status st;
  st.Modules = {{"alpha", ModuleState::Live, false}, {"beta", ModuleState::Live, false}};
  st.Right = "try >view.home";
  LensBar b = entries();

  draw::List l2;
  f.begin(1280, 800);
  f.ui.DrawLensBar(b, 0);
  f.ui.StatusStrip(st);
  const draw::Command* chipWide = f.findText(">view.home");
  ASSERT_NE(chipWide, nullptr);
  draw::Point chipA{chipWide->P0.X + 2, 790};
  const draw::Command* betaWide = f.findText("beta");
  draw::Point betaA{betaWide->P0.X + 2, 790};
  const draw::Command* geoWide = f.findText("Geo");
  draw::Point geoA{geoWide->P0.X + 2, 10};

  other.Begin(l2, 400, 600);
  other.DrawLensBar(b, 0);
  other.StatusStrip(st);

  EXPECT_EQ(f.ui.HintHit(st, chipA).first.Text, "view.home");
  EXPECT_EQ(f.ui.ModuleHit(betaA).first, "beta");
  EXPECT_EQ(f.ui.LensBarHit(geoA).first, 7);
  // The narrow window's strip is at another height and its chips elsewhere.
  EXPECT_FALSE(other.HintHit(st, chipA).second);
  EXPECT_FALSE(other.ModuleHit(betaA).second);
  EXPECT_NE(other.LensBarHit(geoA).first, 7);
  EXPECT_EQ(other.ModuleHit({th().Spacing.M + th().Spacing.L + 1, 590}).first, "alpha");
}

// ---- time bar ----


std::vector<draw::Command> fillsOfHeight(const draw::List& l, float h) {
  // Finds the marks of the time bar by their exact height: the tests below use 12 for ticks and 3
  // for event marks.
  std::vector<draw::Command> out;
  for (const auto& c : l.Commands())
    if (c.Kind == draw::KindFill && c.Rect.H == h) out.push_back(c);
  return out;
}

// The step between ticks is the finest that leaves them far enough apart. An hour on 960 units
// gets 10 minutes, 960 / 6 = 160; 5 minutes would give 80 and is refused, while 96 for one minute
// in ten is taken, so the limit lies between 80 and 96.
TEST(TimeBar, TickStep) {
  struct Case {
    base::Duration span;
    float track;
    double apart;  // units between ticks
  };
  const std::vector<Case> cases = {
      {base::Hour, 960, 160},                               // 10 min; 5 min would be 80
      {90 * 24 * base::Hour, 200, 200.0 / 3},              // falls back to 30 days
      {10 * base::Minute, 960, 96},                        // 1 min
  };
  for (const Case& c : cases) {
    Fixture f;
    f.begin(1000, 800);
    // The part of the window's width that is not track. Added to the wanted track it gives the
    // window to draw in, which the assertion below confirms.
    const float extra = 1000 - f.ui.TimeTrack(1000, 800).W;
    f.begin(c.track + extra, 800);
    ASSERT_NEAR(f.ui.TimeTrack(c.track + extra, 800).W, c.track, 1e-3);
    TimeBar tb;
    tb.To = at(12);
    tb.From = tb.To - std::chrono::nanoseconds(c.span.Nanoseconds());
    tb.Span = c.span;
    f.ui.DrawTimeBar(tb);
    auto ticks = fillsOfHeight(f.l, 12);
    ASSERT_GE(ticks.size(), 2u) << c.track;
    // 1.01 allows for ticks placed on whole units: a step of 66.7 can come out as 66 or 67.
    EXPECT_NEAR(ticks[1].Rect.X - ticks[0].Rect.X, c.apart, 1.01) << c.track;
  }
}

TEST(TimeBar, EventBins) {
  // Alpha grows with a bin's count against that of the fullest bin, which gets 0.7. With 1 and 4
  // events the smaller bin gets 0.45, well over a quarter of 0.7, so a lone event stays visible
  // beside a burst.
  struct Case {
    std::vector<int> minutes;  // event offsets from From in a 1 h window
    std::vector<float> alphas;
  };
  const std::vector<Case> cases = {
      {{30}, {0.7f}},
      {{0, 50, 50, 50, 50}, {0.45f, 0.7f}},
      {{60}, {0.7f}},  // at To: the last bin
      {{-1, 61}, {}},  // outside
  };
  for (const Case& c : cases) {
    Fixture f;
    f.begin(1280, 800);
    TimeBar tb;
    tb.From = at(10);
    tb.To = at(11);
    tb.Span = base::Hour;
    tb.Live = true;
    for (int m : c.minutes) tb.Events.push_back(tb.From + minutes(m));
    f.ui.DrawTimeBar(tb);
    auto marks = fillsOfHeight(f.l, 3);
    ASSERT_EQ(marks.size(), c.alphas.size());
    for (size_t i = 0; i < marks.size(); i++) EXPECT_NEAR(marks[i].Color.A, c.alphas[i], 1e-5);
    if (c.minutes == std::vector<int>{60}) {
      auto tr = f.ui.TimeTrack(1280, 800);
      // Bins are 3 units wide, and the last of floor(W / 3) starts 3 * (count - 1) from the
      // track's left. By plain division an event at To would fall one bin further, off the end.
      EXPECT_NEAR(marks[0].Rect.X, std::round(tr.X + 3 * (std::floor(tr.W / 3) - 1)), 1e-3);
    }
  }
}

TEST(TimeBar, LegendAndEmptySpan) {
  Fixture f;
  f.begin(1280, 800);
  TimeBar tb;
  tb.From = at(10);
  tb.To = at(12);
  tb.Span = 2 * base::Hour;
  tb.Events = {at(11)};
  f.ui.DrawTimeBar(tb);
  // The legend gives To, the right end of the track, and the length of the span.
  EXPECT_NE(f.findText("Mar 7 12:00:00"), nullptr);
  EXPECT_NE(f.findText("2h"), nullptr);
  EXPECT_EQ(f.findText("live"), nullptr);

  tb.Live = true;
  f.begin(1280, 800);
  f.ui.DrawTimeBar(tb);
  const draw::Command* live = f.findText("live");
  ASSERT_NE(live, nullptr);
  EXPECT_NEAR(live->P0.X + f.ui.Measure("live", f.ui.Caption()), 1280 - th().Spacing.M, 1e-3);
  EXPECT_LT(f.findText("2h")->P0.X, live->P0.X);

  // A span far shorter than From..To keeps its ticks on the track.
  tb.From = at(0);
  tb.To = at(23);
  // 23 hours hold 1380 spans of a minute, so ticks stepped for the span and carried across
  // From..To would run far off the track and number more than a thousand.
  tb.Span = base::Minute;
  f.begin(1280, 800);
  f.ui.DrawTimeBar(tb);
  const draw::Rect track = f.ui.TimeTrack(1280, 800);
  auto ticks = fillsOfHeight(f.l, 12);
  ASSERT_FALSE(ticks.empty());
  EXPECT_LE(ticks.back().Rect.X, track.X + track.W + 1);
  EXPECT_LT(ticks.size(), 40u);

  // With a span of zero there is no scale from time to track. The event at 11:00 still lies
  // between From and To, yet neither ticks nor event marks are drawn.
  tb.Span = base::Duration(0);
  f.begin(1280, 800);
  f.ui.DrawTimeBar(tb);
  EXPECT_TRUE(fillsOfHeight(f.l, 12).empty());
  EXPECT_TRUE(fillsOfHeight(f.l, 3).empty());
}

// ---- peek card ----

TEST(PeekCard, PlacedBesideThePointerAndInside) {
  const auto& sp = th().Spacing;
  Fixture f;
  Peek p;
  p.Title = "db-1";
  p.Status = "down";
  p.StatusColour = th().Status.Fail;
  p.Rows = {{"kind", "postgres"}, {"uptime", "3d"}};
  // Reads the list anew on each call, so it gives the panel of the latest frame.
  auto panel = [&] { return f.l.Commands()[1].Rect; };

  f.begin(1280, 800);
  f.ui.PeekCard(p, {100, 100});
  // 16 is the gap between pointer and card on both axes, so 100 becomes 116.
  EXPECT_EQ(panel().X, 116);
  EXPECT_EQ(panel().Y, 116);
  EXPECT_NE(f.findText("postgres"), nullptr);
  EXPECT_TRUE(same(f.findText("down")->Color, th().Status.Fail));

  f.begin(1280, 800);
  // There is no room to the right of 1270, and a card starting at 716 would run into the bars at
  // the bottom, so it flips on both axes and keeps the same gap of 16.
  f.ui.PeekCard(p, {1270, 700});
  EXPECT_NEAR(panel().X + panel().W, 1270 - 16, 1e-3) << "flipped left";
  EXPECT_NEAR(panel().Y + panel().H, 700 - 16, 1e-3) << "flipped above";
  // Never over the time bar and the strip.
  f.begin(1280, 800);
  f.ui.PeekCard(p, {100, 790});
  EXPECT_LE(panel().Y + panel().H, 800 - 26 - 22 - sp.M);

  Peek bare;
  bare.Title = "x";
  f.begin(1280, 800);
  f.ui.PeekCard(bare, {10, 10});
  // Without status and rows the card shrinks to two paddings, the title's line and XS.
  EXPECT_NEAR(panel().H, 2 * sp.M + f.ui.LineHeight(f.ui.Title()) + sp.XS, 1e-4);

  Peek wide;
  wide.Title = std::string(300, 'W');
  f.begin(400, 800);
  f.ui.PeekCard(wide, {200, 100});
  // The title is wider than the window, so the card can't keep both margins. The left one wins,
  // and the start of the title stays in view.
  EXPECT_EQ(panel().X, sp.M);
}

// ---- tour card ----

TEST(TourCard, AnchoredClampedAndRinged) {
  const auto& sp = th().Spacing;
  Fixture f;
  TourCard c;
  c.Title = "Moving around";
  c.Rows = {{"drag", "pan"}, {"wheel", "zoom"}};
  c.Footer = "1 of 5 \xC2\xB7 try a key, or Enter for the next \xC2\xB7 Esc ends the tour";
  // At is the point the card is fixed to: its middle goes to x, and with Below its top edge goes
  // to y. Without Below its bottom edge stands on y, as in the second frame.
  c.At = {640, 26 + sp.L};
  c.Below = true;
  c.Arrival = 1;
  c.StillRing = true;
  f.begin(1280, 800);
  f.ui.DrawTourCard(c);
  auto cs = f.l.Commands();
  // Ring on the emissive layer, then back to the overlay.
  ASSERT_EQ(cs[1].Kind, draw::KindLayer);
  EXPECT_EQ(cs[1].Layer, draw::LayerEmissive);
  EXPECT_EQ(cs[2].Kind, draw::KindStroke);
  EXPECT_EQ(cs[3].Layer, draw::LayerOverlay);
  // With a ring the card is command 4, after two layer changes and the ring's stroke. Without one,
  // as in the last frame, it is command 1.
  const draw::Rect card = cs[4].Rect;
  EXPECT_NEAR(cs[2].Rect.X, card.X - sp.XS, 1e-4) << "a still ring stands at XS";
  EXPECT_TRUE(same(cs[2].Color, th().Colours.Focus, 0.9f));
  EXPECT_NEAR(card.X + card.W / 2, 640, 1);
  EXPECT_EQ(card.Y, 26 + sp.L);
  EXPECT_NE(f.findText(c.Footer), nullptr);
  EXPECT_GT(f.findText("pan")->P0.X, f.findText("wheel")->P0.X);

  // Standing on the bottom chrome; a fading ring swells; clamped on a small window.
  c.At = {640, 800 - f.ui.ChromeHeight()};
  c.Below = false;
  c.StillRing = false;
  c.Arrival = 0.5f;
  f.begin(1280, 800);
  f.ui.DrawTourCard(c);
  cs = f.l.Commands();
  EXPECT_NEAR(cs[4].Rect.Y + cs[4].Rect.H, 800 - f.ui.ChromeHeight(), 1);
  // 32 * (1 - 0.125) = 28, so at an Arrival of 0.5 the ring stands 28 further out than a still
  // one.
  EXPECT_NEAR(cs[4].Rect.X - cs[2].Rect.X, sp.XS + 32 * (1 - 0.125f), 1e-3);

  c.Arrival = 0;
  c.At = {2000, 0};
  f.begin(1280, 800);
  f.ui.DrawTourCard(c);
  cs = f.l.Commands();
  EXPECT_EQ(cs[1].Kind, draw::KindFill) << "no ring";
  // x = 2000 is past the window and y = 0 would put the card above it, so it is held M from the
  // right edge and M from the top.
  EXPECT_NEAR(cs[1].Rect.X + cs[1].Rect.W, 1280 - sp.M, 1);
  EXPECT_EQ(cs[1].Rect.Y, sp.M);
}

// ---- the whole chrome ----

TEST(UI, ChromeMatchesItsGoldenDump) {
  for (float scale : {1.0f, 2.0f}) {
    Fixture f;
    // The window is 1280 by 800 at both scales, so a difference between the two golden files comes
    // from the scale.
    f.ui.SetScale(scale);
    Chrome c;
    c.draw(f.ui, f.l, 1280, 800);
    ASSERT_FALSE(f.l.Validate());
    const std::string name = scale == 1 ? "chrome.txt" : "chrome@2.txt";
    const std::string path = std::string(VANTREL_TESTDATA) + "/" + name;
    const std::string got = f.dump();
    // With this variable set, to whatever value, the run writes the golden files instead of
    // comparing with them. A pass then says nothing about the old ones, so look at what changed in
    // the files.
    if (std::getenv("VANTREL_UPDATE_GOLDEN")) {
      std::ofstream(path) << got;
      continue;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(got, want.str()) << name;
  }
}

// The chrome's shapes (texts are not painted here) with a tour card, to look
// at the bands, panels, marks, chip frames and bars.
TEST(UI, ChromeShapesPicture) {
  Fixture f;
  Chrome c;
  c.draw(f.ui, f.l, 1280, 800);
  TourCard t;
  t.Title = "Moving around";
  t.Rows = {{"drag", "pan"}, {"wheel", "zoom"}, {"h j k l", "pan by a step"}};
  t.Footer = "1 of 5 \xC2\xB7 try a key, or Enter for the next \xC2\xB7 Esc ends the tour";
  t.At = {640, f.ui.Top() + th().Spacing.L};
  t.Below = true;
  t.Arrival = 1;
  t.StillRing = true;
  // There is no begin in between: the card is added to the list that already holds the chrome, and
  // both end up in one picture.
  f.ui.DrawTourCard(t);
  base::Canvas canvas(1280, 800, {11, 13, 18, 255});
  drawtest::Paint(f.l, canvas, 1);
  base::Error err = drawtest::Picture(canvas, VANTREL_BINARY_DIR, VANTREL_TESTDATA, "chrome_shapes.png");
  EXPECT_FALSE(err) << err.Text();
}

TEST(UI, WarmChromeFrameAllocatesNothing) {
  // Where allocations can't be counted the test is skipped, since a count of 0 would prove
  // nothing.
  if (!base::AllocCounter::Supported()) GTEST_SKIP();
  Fixture f;
  Chrome c;
  // Two frames go first so that caches and buffers are filled. The counter is made after them and
  // so sees the third frame alone.
  c.draw(f.ui, f.l, 1280, 800);
  c.draw(f.ui, f.l, 1280, 800);
  base::AllocCounter allocs;
  c.draw(f.ui, f.l, 1280, 800);
  EXPECT_EQ(allocs.Count(), 0u);
}

}  // namespace
}  // namespace vantrel::ui
