// Lines and trails of the geo lens: which edges become lines, their traffic
// sums, ranks, cap and steps, the line modes, and whose trails are drawn from
// a real trail store fed snapshots in which entities move.
#include <gtest/gtest.h>

#include <map>
#include <unordered_map>
#include <cmath>
#include <algorithm>
#include <chrono>
#include <set>
#include <tuple>

#include "internal/lens/geo/fixture.h"
#include "internal/trail/trail.h"

namespace vantrel::geolens::testing {
namespace {

using namespace std::chrono_literals;

// With unit None the rate argument is dropped, so a test may pass one to show that it has no
// effect.
model::Edge traffic(const std::string& a, const std::string& b, double rate,
                    model::TrafficUnit u = model::TrafficUnit::Requests, std::string_view rel = "calls") {
  model::Edge e = edge(host(a), host(b), rel);
  // Traffic without a unit carries no rate.
  if (u != model::TrafficUnit::None) e.Traffic = {rate, u};
  return e;
}

draw::Color col(const theme::Colour& c) { return {c.R, c.G, c.B, c.A}; }
// Repeats the blend in lines.cpp, whose own function is out of reach in an unnamed namespace. Pass
// k with the second colour's alpha already multiplied in, as the lens does, or the colours will
// not match.
draw::Color mixed(const theme::Colour& a, const theme::Colour& b, float k) {
  return {a.R + (b.R - a.R) * k, a.G + (b.G - a.G) * k, a.B + (b.B - a.B) * k, a.A};
}
// The tolerance absorbs float rounding between the two blends. Colours that a test tells apart
// must differ by more than this in at least one channel.
bool same(const draw::Color& a, const draw::Color& b) {
  return std::abs(a.R - b.R) < 1e-5f && std::abs(a.G - b.G) < 1e-5f && std::abs(a.B - b.B) < 1e-5f &&
         std::abs(a.A - b.A) < 1e-5f;
}

// The counting helpers read the list of the last draw, so call draw() first, whereas between asks
// the lens itself. Counts are of segments rather than lines, as one arc is drawn as many commands;
// tests therefore compare them with zero unless the number of segments is known.
struct Lines : Geo {
  // Line commands of the list in the colour.
  int linesIn(const draw::Color& c) const {
    int n = 0;
    for (const draw::Command& cmd : list.Commands()) n += cmd.Kind == draw::KindLine && same(cmd.Color, c);
    return n;
  }
  // Trails are told from lines by their width: 1.5 is not among the widths of steps 1 to 3, and a
  // device pixel has that width only at a scale of two thirds.
  int trailSegments() const {
    int n = 0;
    for (const draw::Command& cmd : list.Commands()) n += cmd.Kind == draw::KindLine && cmd.Width == 1.5f;
    return n;
  }
  // The kept line between the marks of two entities, or none.
  std::optional<Lens::LineView> between(const std::string& a, const std::string& b) const {
    // An entity without a mark leaves -1 here, which matches no line. Two entities in one mark
    // give equal numbers, which match none either, since a mark is not joined to itself.
    int32_t ma = -1, mb = -1;
    for (int i = 0; i < lens.Live(); i++)
      for (const auto& r : lens.Members(lens.Items()[size_t(i)])) {
        if (r == model::EntityRef(host(a))) ma = i;
        if (r == model::EntityRef(host(b))) mb = i;
      }
    for (size_t i = 0; i < lens.LineCount(); i++) {
      Lens::LineView l = lens.LineAt(i);
      // A line's direction is that of its first edge, so both orders have to be tried.
      if ((l.a == ma && l.b == mb) || (l.a == mb && l.b == ma)) return l;
    }
    return std::nullopt;
  }
};

TEST_F(Lines, EdgesBetweenMarksBecomeOneLinePerPair) {
  model::ChangeSet cs;
  for (const char* n : {"ams", "ams2"}) cs.Upserts.push_back(placed(host(n), 52.37, 4.9));
  for (int i = 0; i < 3; i++) cs.Upserts.push_back(placed(host("sin" + std::to_string(i)), 1.35, 103.82));
  cs.Upserts.push_back(placed(host("iad"), 39.04, -77.49));
  cs.Upserts.push_back(placed(host("nowhere"), 0, 0, false));
  cs.Edges = {traffic("ams", "ams2", 5),                       // within one spot
              traffic("sin0", "sin1", 5),                      // two fanned-out members of one spot
              traffic("ams", "iad", 5, model::TrafficUnit::Requests, model::kSameAs),
              traffic("ams", "iad", 30),                       // several, either way
              traffic("iad", "ams2", 10, model::TrafficUnit::Requests, "reads"),
              traffic("iad", "ams", 7, model::TrafficUnit::Bytes),
              traffic("iad", "ams", 3, model::TrafficUnit::None, "owns"),
              traffic("nowhere", "iad", 9)};  // an end without a mark
  commit(std::move(cs));
  view.Merge = model::Groups();  // shown apart: the same_as edge joins nothing
  open();
  settle();
  ASSERT_EQ(lens.Live(), 3) << "Amsterdam, Singapore and Ashburn";
  ASSERT_EQ(lens.LineTotal(), 1);
  auto l = between("ams", "iad");
  ASSERT_TRUE(l);
  // The four are the edges of 30, 10 and 7 and the one without a unit. The same_as edge, the two
  // within a spot and the one from the unplaced host are left out.
  EXPECT_EQ(l->edges, 4);
  // Requests sum to 40 over both directions, and as this is the only line it holds the greatest
  // rate of its units, a share of 1.
  EXPECT_EQ(l->step, 3);
  EXPECT_NE(lens.Description().find("1 line"), std::string_view::npos) << lens.Description();
  // Fanned out, two members of one spot still draw no line between them.
  at(1.35, 103.82);
  ASSERT_EQ(lens.Level(), 22);
  // The four edges are now split: three join ams with iad and one joins ams2 with iad. The edge
  // between ams and ams2 still draws nothing, as both stand on one spot.
  EXPECT_EQ(lens.LineTotal(), 2) << "Amsterdam's two members fan out too";
  EXPECT_FALSE(between("sin0", "sin1"));
  EXPECT_TRUE(between("ams", "iad"));
  EXPECT_TRUE(between("ams2", "iad"));
}

// The 499 spokes with a rate of 5 have a share of 1 and take the first places, which leaves one
// place for s0 and s1. Both have a share of 0.2, but s0 gets it from two edges and s1 from one, so
// s1 is dropped.
TEST_F(Lines, RanksByShareAndKeepsTheHeaviest500) {
  model::ChangeSet cs;
  cs.Upserts.push_back(placed(host("hub"), 0, 0));
  // 501 spokes on a grid 2° apart: each its own mark at the fan-out zoom.
  for (int i = 0; i < 501; i++) {
    std::string n = "s" + std::to_string(i);
    cs.Upserts.push_back(placed(host(n), 2 + 2 * (i / 23), 2 + 2 * (i % 23)));
    if (i == 0) {
      // Two halves add up to exactly 1 in binary, so the tie with s1 is a true one and the ranking
      // has to fall back on the number of edges.
      cs.Edges.push_back(traffic("hub", n, 0.5));
      cs.Edges.push_back(traffic(n, "hub", 0.5, model::TrafficUnit::Requests, "reads"));
    } else if (i == 1) {
      cs.Edges.push_back(traffic("hub", n, 1));
    } else {
      cs.Edges.push_back(traffic("hub", n, 5));
    }
  }
  commit(std::move(cs));
  open();
  at(0, 0);
  ASSERT_EQ(lens.Live(), 502);
  // The total still counts the line that the cap removes, and the description reports the total.
  EXPECT_EQ(lens.LineTotal(), 501);
  EXPECT_EQ(lens.LineCount(), 500u);
  EXPECT_TRUE(between("hub", "s0")) << "a tie on share keeps the one of more edges";
  EXPECT_FALSE(between("hub", "s1"));
  EXPECT_NE(lens.Description().find("501 lines"), std::string_view::npos) << lens.Description();
}

// The kept lines at several levels are those of a plain count: every mark
// pair's edges summed in snapshot order, ranked by share, then edges, then
// marks, the first 500 kept.
TEST_F(Lines, TheKeptLinesAreThoseOfAPlainCount) {
  model::ChangeSet cs;
  // A fixed seed and a hand-written generator give the same world on every run and with any
  // standard library, whose distributions may differ.
  uint64_t seed = 7;
  auto next = [&](uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  std::vector<std::string> names;
  // Spot k holds one to three entities, 180 over the 90 spots, so fanned-out marks that share a
  // place occur along with single ones.
  for (int k = 0; k < 90; k++)
    for (int i = 0; i <= k % 3; i++) {
      names.push_back("p" + std::to_string(k) + "_" + std::to_string(i));
      cs.Upserts.push_back(placed(host(names.back()), 1.5 * (k / 10), 1.5 * (k % 10)));
    }
  for (int j = 0; j < 1500; j++) {
    // The references stay valid because names no longer grows. A draw of the same name twice is
    // skipped, so somewhat fewer than 1500 edges may result.
    const std::string &a = names[next(names.size())], &b = names[next(names.size())];
    if (a == b) continue;
    auto u = model::TrafficUnit(next(4));
    // The relation differs for each j, so two draws of the same pair are not the same edge twice.
    cs.Edges.push_back(traffic(a, b, double(1 + next(1000)), u, "r" + std::to_string(j)));
  }
  commit(std::move(cs));
  open();
  at(7, 7);
  struct pairSum {
    int32_t a, b, edges = 0;
    double rate[4] = {0, 0, 0, 0}, score = 0;
  };
  bool capped = false, under = false;
  // The first pass checks the view as opened, and the later ones zoom out, where marks merge and
  // the number of pairs falls from above the cap to below it.
  for (int step : {0, -1, -1, -2}) {
    SCOPED_TRACE(step);
    if (step) {
      lens.ZoomStep(step);
      settle();
    }
    std::unordered_map<std::string, int32_t> markOf;
    for (int i = 0; i < lens.Live(); i++)
      for (const auto& r : lens.Members(lens.Items()[size_t(i)])) markOf[r.String()] = i;
    std::map<std::pair<int32_t, int32_t>, size_t> at;
    std::vector<pairSum> sums;
    snap->Edges([&](const model::Edge& e) {
      auto ia = markOf.find(e.From.String()), ib = markOf.find(e.To.String());
      if (ia == markOf.end() || ib == markOf.end()) return;
      int32_t a = ia->second, b = ib->second;
      // Compares the places of the marks where the lens compares their anchors; either way,
      // members of one spot are not joined.
      if (lens.Items()[size_t(a)].key.at == lens.Items()[size_t(b)].key.at) return;
      // The map remembers the place in sums that a new pair is about to get, and fresh tells
      // whether to append it. The pair is stored in the direction of its first edge, as in the
      // lens, since the last tie-breaks depend on it.
      auto [it, fresh] = at.try_emplace({std::min(a, b), std::max(a, b)}, sums.size());
      if (fresh) sums.push_back({a, b});
      pairSum& p = sums[it->second];
      p.edges++;
      size_t u = size_t(e.Traffic.Unit);
      // Plain addition is enough: the rates are whole numbers of at most 1000 and there are at
      // most 1500 of them, so the sums are exact and far from overflowing.
      if (u >= 1 && u <= 3 && e.Traffic.Rate > 0) p.rate[u] += e.Traffic.Rate;
    });
    double greatest[4] = {0, 0, 0, 0};
    for (const pairSum& p : sums)
      for (size_t u = 1; u < 4; u++) greatest[u] = std::max(greatest[u], p.rate[u]);
    for (pairSum& p : sums)
      for (size_t u = 1; u < 4; u++)
        if (greatest[u] > 0) p.score = std::max(p.score, p.rate[u] / greatest[u]);
    // Sorts the full list, where the lens first picks the best 500 and sorts those. The order
    // leaves no ties, so both must give the same sequence.
    std::sort(sums.begin(), sums.end(), [](const pairSum& x, const pairSum& y) {
      if (x.score != y.score) return x.score > y.score;
      if (x.edges != y.edges) return x.edges > y.edges;
      if (x.a != y.a) return x.a < y.a;
      return x.b < y.b;
    });
    EXPECT_EQ(lens.LineTotal(), int64_t(sums.size()));
    (sums.size() > Lens::kLines ? capped : under) = true;
    if (sums.size() > Lens::kLines) sums.resize(Lens::kLines);
    ASSERT_EQ(lens.LineCount(), sums.size());
    for (size_t i = 0; i < sums.size(); i++) {
      Lens::LineView l = lens.LineAt(i);
      EXPECT_EQ(l.a, sums[i].a) << i;
      EXPECT_EQ(l.b, sums[i].b) << i;
      EXPECT_EQ(l.edges, sums[i].edges) << i;
      int want = 0;
      for (size_t u = 1; u < 4; u++)
        if (greatest[u] > 0 && sums[i].rate[u] > 0)
          want = std::max(want, int(std::clamp(4 + std::floor(std::log10(sums[i].rate[u] / greatest[u]) + 1e-9), 0.0, 3.0)));
      EXPECT_EQ(l.step, want) << i;
    }
  }
  // Both flags must be set, or the levels visited would have tested only one side of the cap.
  EXPECT_TRUE(capped);
  EXPECT_TRUE(under);
}

// A step that crosses a level regroups and leaves the lines to the next
// step, drawing the old ones meanwhile; those built then are the lines a
// build at once gives.
TEST_F(Lines, LinesFollowTheRegroupAtTheNextStepAsBuiltAtOnce) {
  model::ChangeSet cs;
  cs.Upserts.push_back(placed(host("hub"), 0, 0));
  for (int i = 0; i < 120; i++) {
    std::string n = "s" + std::to_string(i);
    cs.Upserts.push_back(placed(host(n), 1 + 0.7 * (i / 11), 1 + 0.7 * (i % 11)));
    cs.Edges.push_back(traffic("hub", n, 1 + i % 17));
    // Every third spoke also leads to another one, s3 to s26 for example, in a second unit. No
    // spoke leads to itself, because 6i + 5 is odd and so not a multiple of 120.
    if (i % 3 == 0) cs.Edges.push_back(traffic(n, "s" + std::to_string((i * 7 + 5) % 120), 2 + i, model::TrafficUnit::Bytes));
  }
  commit(std::move(cs));
  // A selected entity makes some lines hot, so the comparisons below cover the heat as well.
  view.Selected = {model::EntityRef(host("s5"))};
  open();
  at(4, 4);
  auto lines = [&] {
    std::vector<std::tuple<int32_t, int32_t, int32_t, int, bool>> out;
    for (size_t i = 0; i < lens.LineCount(); i++) {
      Lens::LineView l = lens.LineAt(i);
      out.emplace_back(l.a, l.b, l.edges, l.step, l.hot);
    }
    return out;
  };
  int extra = 0;
  for (int step : {-1, -1, -2, 1, 3, -1}) {
    SCOPED_TRACE(step);
    auto before = lines();
    lens.ZoomStep(step);
    // Read after ZoomStep, so the assertion below shows that it is the step, not the request to
    // zoom, that changes the level.
    int was = lens.Level();
    lens.Step(2 * base::Second, th);
    ASSERT_NE(lens.Level(), was);
    EXPECT_EQ(lines(), before) << "the old lines until the next step";
    EXPECT_FALSE(lens.Settled()) << "the lines to build keep the lens stepping";
    // Draws while the lines are stale, when their mark numbers belong to the old grouping and must
    // not be used to look up marks.
    draw();
    lens.Step(16 * base::Millisecond, th);
    EXPECT_TRUE(lens.Settled());
    auto later = lines();
    // The head's line count, its last part.
    auto counted = [&] {
      std::string_view d = lens.Description();
      // The separator has to occur in the description: otherwise rfind gives npos and substr
      // throws.
      return std::string(d.substr(d.rfind("  \u00b7  ")));
    };
    std::string desc = counted();
    // A world change builds at once.
    model::ChangeSet more;
    // A host without a place changes the world but adds no mark, so the lines built from the edges
    // anew must equal the later ones. The counter gives it a new name in each round, so that there
    // is a change to commit.
    more.Upserts.push_back(placed(host("unplaced" + std::to_string(extra++)), 0, 0, false));
    commit(std::move(more));
    lens.Update(view);
    EXPECT_EQ(later, lines());
    EXPECT_EQ(desc, counted());
    EXPECT_NE(desc.find(" line"), std::string::npos) << desc;
  }
}

// Against the greatest rate of 100 the shares are 1, 0.1, 0.05 and 0.005, which give steps 3, 3, 2
// and 1. The edge to d has no unit and stays at step 0. The case of exactly a tenth guards the
// rounding in stepOf.
TEST_F(Lines, StepsByTrafficDecadeAndWidths) {
  model::ChangeSet cs;
  const char* names[] = {"hub", "a", "b", "c", "d", "e"};
  for (int i = 0; i < 6; i++) cs.Upserts.push_back(placed(host(names[i]), 12 * i - 20, 25 * i - 60));
  cs.Edges = {traffic("hub", "a", 100), traffic("hub", "b", 10), traffic("hub", "c", 5),
              traffic("hub", "d", 3, model::TrafficUnit::None), traffic("hub", "e", 0.5)};
  commit(std::move(cs));
  open();
  settle();
  struct {
    const char* to;
    uint8_t step;
  } cases[] = {{"a", 3}, {"b", 3}, {"c", 2}, {"d", 0}, {"e", 1}};
  for (const auto& c : cases) {
    auto l = between("hub", c.to);
    ASSERT_TRUE(l) << c.to;
    EXPECT_EQ(l->step, c.step) << c.to;
  }
  // Widths by step: a device pixel, 1.25, 2, 3.
  frame.Scale = 2;
  draw();
  std::set<float> widths;
  // The factor is 0.5 because nothing is focused or selected; with a hot line in the view the cold
  // ones would have another colour and none would be found.
  draw::Color cold = mixed(th.Colours.Background, th.Colours.Accent, 0.5f * th.Colours.Accent.A);
  for (const draw::Command& cmd : list.Commands())
    if (cmd.Kind == draw::KindLine && same(cmd.Color, cold)) widths.insert(cmd.Width);
  EXPECT_EQ(widths, (std::set<float>{0.5f, 1.25f, 2, 3}));
}

TEST_F(Lines, ModesFilterWhatIsDrawn) {
  model::ChangeSet cs;
  const char* names[] = {"a", "b", "c"};
  // The places lie 30 degrees of latitude and 60 of longitude apart, so that each entity has a
  // mark of its own and b is the one both lines share.
  for (int i = 0; i < 3; i++) cs.Upserts.push_back(placed(host(names[i]), 30 * i - 30, 60 * i - 60));
  cs.Edges = {traffic("a", "b", 10), traffic("b", "c", 10)};
  commit(std::move(cs));
  open();
  settle();
  const auto& cs2 = th.Colours;
  // Cold lines have two strengths: cold while no line is hot and dim once one is. The tests below
  // tell the two states apart by colour alone.
  draw::Color accent = col(cs2.Accent), cold = mixed(cs2.Background, cs2.Accent, 0.5f * cs2.Accent.A),
              dim = mixed(cs2.Background, cs2.Accent, 0.2f * cs2.Accent.A);
  draw();
  EXPECT_GT(linesIn(cold), 0);
  EXPECT_EQ(linesIn(accent), 0);

  lens.SetLines(LineMode::Selection);
  draw();
  EXPECT_EQ(linesIn(cold) + linesIn(accent) + linesIn(dim), 0) << "no focus, no selection";

  // The focus touches the line from a to b but not the one from b to c, so one line of each kind
  // is there for the modes to filter.
  view.Focus = model::EntityRef(host("a"));
  lens.Update(view);
  draw();
  EXPECT_GT(linesIn(accent), 0);
  EXPECT_EQ(linesIn(dim), 0) << "only the focus's line";
  EXPECT_TRUE(between("a", "b")->hot);
  EXPECT_FALSE(between("b", "c")->hot);

  lens.SetLines(LineMode::All);
  draw();
  EXPECT_GT(linesIn(dim), 0) << "the cold line dims while one is hot";
  lens.SetLines(LineMode::Off);
  draw();
  EXPECT_EQ(linesIn(cold) + linesIn(accent) + linesIn(dim), 0);
}

// Entities that move between snapshots, recorded by a real trail store.
struct Trails : Lines {
  // The tests here move at most 260 entities over a few minutes, well within these limits.
  trail::Store store{trail::Options{.Points = 64, .Entities = 1000, .Keep = 24 * base::Hour}};
  model::TimePoint t0 = model::TimePoint(std::chrono::seconds(1'800'000'000));

  // Moves each entity a step east per snapshot, k snapshots, a minute apart.
  void move(const std::vector<std::string>& names, int k, double lat = 20, double lon = 10) {
    // The loop includes k, so move(names, 3) commits four snapshots, at minutes 0 to 3, and takes
    // three steps, from longitude 10 to 13.
    for (int s = 0; s <= k; s++) {
      model::ChangeSet cs;
      for (const std::string& n : names) cs.Upserts.push_back(placed(host(n), lat, lon + s));
      commit(std::move(cs));
      store.Update(snap, t0 + std::chrono::minutes(s));
    }
  }
};

TEST_F(Trails, TheFocusAndSelectionFirstAndAtMost200) {
  std::vector<std::string> names;
  for (int i = 0; i < 260; i++) names.push_back("m" + std::to_string(i));
  move(names, 2);
  // The focus m255 is outside the selection of m0 to m249, so it takes one place and the first 199
  // selected take the rest. The list is then full, which is why mode all gives the same refs as
  // mode selection.
  for (int i = 0; i < 250; i++) view.Selected.push_back(model::EntityRef(host(names[size_t(i)])));
  view.Focus = model::EntityRef(host("m255"));
  open();
  EXPECT_TRUE(lens.TrailRefs().empty()) << "no store handed over";
  lens.SetTrailStore(&store);
  for (TrailMode m : {TrailMode::Selection, TrailMode::All}) {
    lens.SetTrails(m);
    auto refs = lens.TrailRefs();
    ASSERT_EQ(refs.size(), 200u);
    EXPECT_EQ(refs[0], model::EntityRef(host("m255")));
    for (size_t i = 1; i < refs.size(); i++) EXPECT_EQ(refs[i], model::EntityRef(host(names[i - 1])));
  }
  // With few selected, mode all adds the most recently moved.
  view.Selected.resize(3);
  lens.Update(view);
  EXPECT_EQ(lens.TrailRefs().size(), 200u);
  lens.SetTrails(TrailMode::Selection);
  EXPECT_EQ(lens.TrailRefs().size(), 4u);
  lens.SetTrails(TrailMode::Off);
  EXPECT_TRUE(lens.TrailRefs().empty());
}

TEST_F(Trails, FadeInAndEndOnTheMarkUnlessTheyRunPastTheWindow) {
  // Three at one spot fan out; the first moved there.
  move({"walker"}, 3, 20, 10);
  model::ChangeSet cs;
  // The two newcomers share the walker's last place, so the three fan out and the walker's mark is
  // drawn away from that place. Without this, a trail that ignored the drift would also end on the
  // mark.
  for (const char* n : {"x", "y"}) cs.Upserts.push_back(placed(host(n), 20, 13));
  commit(std::move(cs));
  store.Update(snap, t0 + 4min);
  view.Focus = model::EntityRef(host("walker"));
  open();
  lens.SetTrailStore(&store);
  at(20, 13);
  ASSERT_EQ(lens.Level(), 22);
  size_t mark = indexOf(model::EntityRef(host("walker")));
  ASSERT_LT(mark, size_t(lens.Live()));
  // Taken once for all the cases, since they change the window and not the camera.
  draw::Point centre = lens.Centre(mark);

  struct {
    const char* name;
    model::TimePoint from, to;
    int segments;
    bool onMark;
  } cases[] = {
      {"the whole trail", t0 - 1min, t0 + 10min, 3, true},
      {"its newest point after the window", t0 - 1min, t0 + 150s, 2, false},
      {"its oldest point before the window", t0 + 30s, t0 + 10min, 2, true},
      {"no window end", t0, model::TimePoint{}, 0, false},
      {"an empty window", t0 + 10min, t0 + 10min, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The walker's points lie at minutes 0 to 3. An end at 150 s leaves out the one at minute 3,
    // and a start at 30 s the one at minute 0, so three points and two segments remain in both
    // cases.
    frame.Window = {c.from, c.to};
    draw();
    EXPECT_EQ(trailSegments(), c.segments);
    // The newest segment is drawn last.
    const draw::Command* last = nullptr;
    for (const draw::Command& cmd : list.Commands())
      if (cmd.Kind == draw::KindLine && cmd.Width == 1.5f) last = &cmd;
    // Without a segment there is no end to compare; those cases are settled by the count.
    if (!last) continue;
    // P1 is the newer end of a segment, as drawTrails passes the older point first.
    bool on = std::abs(last->P1.X - centre.X) < 0.01f && std::abs(last->P1.Y - centre.Y) < 0.01f;
    EXPECT_EQ(on, c.onMark);
  }
  // Older segments are fainter.
  frame.Window = {t0 - 1min, t0 + 10min};
  draw();
  // The distance from the background in red stands for the strength, as the blend moves it in
  // proportion to its factor. In this window of 11 minutes the segments end at minutes 1, 2 and 3,
  // so their factors before the text's alpha are about 0.24, 0.31 and 0.37.
  std::vector<float> alpha;
  const theme::Colours& k = th.Colours;
  for (const draw::Command& cmd : list.Commands())
    if (cmd.Kind == draw::KindLine && cmd.Width == 1.5f) alpha.push_back(std::abs(cmd.Color.R - k.Background.R));
  ASSERT_EQ(alpha.size(), 3u);
  EXPECT_LT(alpha[0], alpha[1]);
  EXPECT_LT(alpha[1], alpha[2]);
}

}  // namespace
}  // namespace vantrel::geolens::testing
