/*
 * Tests the history stacks, the comparison of places, and the anchors that keep a camera near its
 * entities when a layout moves. Numbered places carry their number in the camera's X, so a test
 * can tell which one came back. The anchor tests use a small layout of named points, whose
 * positions they shift and erase between calls to aimed.
 */
#include "internal/nav/history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "base/timefmt.h"
#include "internal/nav/anchor.h"

namespace vantrel::nav {
namespace {

// The anchor differs per number too, so comparing whole places also shows that anchors survive the
// trip through the history.
Place numbered(int i) {
  Place p;
  p.Lens = "topology";
  p.Camera.Center = {double(i), 0};
  p.Anchors[0] = {model::EntityRef("m/host/h" + std::to_string(i)), {1, 2}};
  return p;
}

int number(const Place& p) { return int(p.Camera.Center.X); }

TEST(History, VisitsBacksAndForwards) {
  History h;
  Place at = numbered(0);
  // Pushes places 0 to 64, which is one more than fits, and ends at place 65.
  for (int i = 1; i <= 65; i++) {
    h.Push(at);
    at = numbered(i);
  }
  ASSERT_EQ(h.BackList().size(), 64u);
  EXPECT_EQ(number(h.BackList().front()), 1);  // place 0 dropped
  EXPECT_EQ(number(h.BackList().back()), 64);
  for (int i = 0; i < 64; i++) {
    auto [p, ok] = h.Back(at);
    ASSERT_TRUE(ok) << i;
    at = p;
  }
  EXPECT_EQ(number(at), 1);
  EXPECT_EQ(h.AheadList().size(), 64u);
  auto [none, ok] = h.Back(at);
  EXPECT_FALSE(ok);
  // A failed Back must not store the place being left, or the forward list would grow to 65.
  EXPECT_EQ(none, Place{});
  EXPECT_EQ(h.AheadList().size(), 64u);

  // Forward returns the place left, anchors and all; the one returned from
  // is back on the back list.
  auto [next, fwd] = h.Forward(at);
  ASSERT_TRUE(fwd);
  // After 64 steps back the forward list runs from 65 down to 2, so its last entry, 2, comes
  // first.
  EXPECT_EQ(next, numbered(2));
  EXPECT_EQ(h.BackList().back(), numbered(1));

  // A visit after a back empties the forward list.
  auto [prev, back] = h.Back(next);
  ASSERT_TRUE(back);
  h.Push(prev);
  EXPECT_FALSE(h.CanForward());
  EXPECT_FALSE(h.Forward(numbered(9)).second);
  EXPECT_LE(h.BackList().size() + h.AheadList().size(), History::kMax);
}

TEST(History, RecentIsNewestFirstWithoutRepeats) {
  History h;
  Place a = numbered(1), b = numbered(2);
  h.Push(a);
  h.Push(b);
  h.Push(a);
  // The old entry must be gone afterwards: Recent clears the vector it is given.
  std::vector<Place> out{numbered(7)};
  h.Recent(out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], a);
  EXPECT_EQ(out[1], b);
  EXPECT_TRUE(History{}.Recent(out).empty());
}

timewin::Time at(const char* rfc3339) {
  auto ns = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(ns) << rfc3339;
  // The cast fits the nanoseconds to whatever unit Time uses. A text that fails to parse is
  // reported above and gives time 0.
  return timewin::Time(std::chrono::duration_cast<timewin::Time::duration>(std::chrono::nanoseconds(ns ? *ns : 0)));
}

TEST(Place, Same) {
  Place live;
  live.Window = {at("2026-03-07T10:00:00Z"), base::Hour, true};
  Place liveLater = live;
  liveLater.Window.End = at("2026-03-07T11:00:00Z");
  Place fixed;
  fixed.Window = {at("2026-03-07T10:00:00Z"), base::Hour, false};
  Place fixedZoned = fixed;
  // 15:30 at +05:30 is 10:00 UTC, the same instant as fixed.
  fixedZoned.Window.End = at("2026-03-07T15:30:00+05:30");
  Place fixedLater = fixed;
  fixedLater.Window.End = at("2026-03-07T10:00:01Z");
  Place offset = live;
  offset.Anchors[0] = {model::EntityRef("m/host/a"), {1, 0}};
  Place offset2 = offset;
  offset2.Anchors[0].Offset.X = 1.5;
  Place spanned = live;
  spanned.Window.Span = 2 * base::Hour;
  Place camera = live;
  camera.Camera.LogZoom = 0.5;
  struct {
    const char* name;
    const Place &a, &b;
    bool same;
  } cases[] = {
      {"live, different ends", live, liveLater, true},
      {"one instant in two zones", fixed, fixedZoned, true},
      {"fixed, another end", fixed, fixedLater, false},
      {"live and fixed", live, fixed, false},
      {"another span", live, spanned, false},
      {"another anchor offset", offset, offset2, false},
      {"another camera", live, camera, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.Same(c.b), c.same) << c.name;
}

// A layout of named points, nearest by distance.
struct pointLayout : Layout {
  std::map<std::string, scene::Vec> at;
  bool fits = true;
  std::pair<scene::Vec, bool> PosOf(const model::EntityRef& ref) const override {
    auto it = at.find(ref.String());
    if (ref.empty() || it == at.end()) return {{}, false};
    return {it->second, true};
  }
  void Nearest(scene::Vec p, std::vector<model::EntityRef>& out, size_t k) const override {
    std::vector<std::pair<double, std::string>> d;
    // Squared distance sorts like distance and needs no root. Equal distances fall back to name
    // order, which keeps the result repeatable.
    for (const auto& [n, v] : at) d.push_back({(v.X - p.X) * (v.X - p.X) + (v.Y - p.Y) * (v.Y - p.Y), n});
    std::sort(d.begin(), d.end());
    for (size_t i = 0; i < d.size() && i < k; i++) out.emplace_back(d[i].second);
  }
  std::pair<scene::Place, bool> FitPlace() const override { return {{}, fits && !at.empty()}; }
};

TEST(Anchors, FocusFirstThenNearestAndAimedAtTheFirstLaidOut) {
  pointLayout l;
  l.at = {{"m/host/a", {0, 0}}, {"m/host/b", {10, 0}}, {"m/host/c", {11, 1}}, {"m/host/far", {100, 100}}};
  Place p;
  p.Camera = {{9, 0}, 1.25};
  p.Focus = model::EntityRef("m/host/far");
  Place k = anchored(p, l);
  // An offset is the camera centre minus the entity: 9 - 100 = -91 and 0 - 100 = -100. far is the
  // most distant point but comes first as the focus. By squared distance b (1) and c (5) follow,
  // and a (81) finds no slot.
  EXPECT_EQ(k.Anchors[0], (Anchor{model::EntityRef("m/host/far"), {-91, -100}}));
  EXPECT_EQ(k.Anchors[1], (Anchor{model::EntityRef("m/host/b"), {-1, 0}}));
  EXPECT_EQ(k.Anchors[2], (Anchor{model::EntityRef("m/host/c"), {-2, -1}}));

  // Every entity moved alike: the same offset from the first anchor.
  for (auto& [n, v] : l.at) v = v.Add({5, -3});
  auto [cam, ok] = aimed(k, l);
  EXPECT_TRUE(ok);
  // far is now at (105, 97), and adding (-91, -100) gives (14, -3). The zoom is kept.
  EXPECT_EQ(cam, (scene::Place{{14, -3}, 1.25}));

  // The first gone: the second is used.
  l.at.erase("m/host/far");
  std::tie(cam, ok) = aimed(k, l);
  EXPECT_TRUE(ok);
  // b at (15, -3) plus (-1, 0) gives the same centre, as does c at (16, -2) plus (-2, -1) below.
  EXPECT_EQ(cam, (scene::Place{{14, -3}, 1.25}));
  l.at.erase("m/host/b");
  std::tie(cam, ok) = aimed(k, l);
  EXPECT_EQ(cam, (scene::Place{{14, -3}, 1.25}));

  // All gone: the stored camera, not found.
  l.at.clear();
  std::tie(cam, ok) = aimed(k, l);
  EXPECT_FALSE(ok);
  EXPECT_EQ(cam, p.Camera);
  // An empty layout gives no anchors.
  EXPECT_EQ(anchored(p, l).Anchors, (std::array<Anchor, kAnchors>{}));
}

}  // namespace
}  // namespace vantrel::nav
