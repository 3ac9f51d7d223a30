/*
 * Runs the timeline lens through its fixture: a test commits a change set, opens or updates the
 * lens with the view, draws a frame, and checks the lens's accessors or the text dump of what was
 * drawn. Lane choice, status bands, marks, axis, spark lines, scrolling and lifetime each have
 * their own cases. Positions come from lensProbe in frame coordinates, so expectations measured
 * from the plot's left edge subtract that edge first. Event times are given in seconds and
 * compared in nanoseconds.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/lens/timeline/fixture.h"

namespace vantrel::timeline::testing {
namespace {

using model::Severity;
using model::StatusLevel;

bool has(const std::string& s, std::string_view what) { return s.find(what) != std::string::npos; }

// The search resumes one byte after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
int count(const std::string& s, std::string_view what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

std::string id(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "h%02d", i);
  return b;
}

// 30 hosts h00…h29 where hi has 30 − i events, ten eventless hosts q00…q09,
// a service linked to h05, h20 and q00.
struct Estate : Timeline {
  model::EntityRef svc = ref("service", "api");
  Estate() {
    model::ChangeSet cs;
    for (int i = 0; i < 30; i++) cs.Upserts.push_back(entity("host", id(i)));
    for (int i = 0; i < 10; i++) {
      char b[16];
      std::snprintf(b, sizeof b, "q%02d", i);
      // Warn, so that a bad status without events can be seen not to win a lane.
      cs.Upserts.push_back(entity("host", b, StatusLevel::Warn));
    }
    cs.Upserts.push_back(entity("service", "api"));
    for (const char* to : {"h05", "h20", "q00"}) cs.Edges.push_back(edge(svc, ref("host", to)));
    // h00 gets 30 events at 0, 10 … 290 s, and h29 a single one at 29 s. A host's own events
    // ascend in time, though the log as a whole jumps back at each new host.
    for (int i = 0; i < 30; i++)
      for (int k = 0; k < 30 - i; k++) cs.Events.push_back(event(ref("host", id(i)), 10 * k + i));
    cs.Events.push_back(event({}, 5));  // no entity: never counted
    commit(std::move(cs));
    open();
  }
};

// The 30 eventful hosts fill the 24 lanes, which is what keeps the q hosts out; having no events
// is no bar in itself, as the services case gives the eventless api a lane. Beside the focus, h05
// (25 events) comes before h20 (10) and q00 (0). The selection names h03 as focus, in its turn and
// once more at the end, yet 30 lanes result.
TEST_F(Estate, LaneChoice) {
  auto hosts = data::ParseFilter("kind:host");
  ASSERT_TRUE(hosts);
  auto f = std::make_shared<data::Filter>(*hosts);
  auto services = std::make_shared<data::Filter>(*data::ParseFilter("kind:service"));
  std::vector<model::EntityRef> many;
  for (int i = 0; i < 30; i++) many.push_back(ref("host", id(29 - i)));
  many.push_back(ref("host", id(3)));  // twice
  struct {
    const char* what;
    model::EntityRef focus;
    std::vector<model::EntityRef> selected;
    std::shared_ptr<const data::Filter> filter;
    std::vector<std::string> first;  // natives of the first lanes
    size_t n;
  } cases[] = {
      {"most eventful", {}, {}, nullptr, {"h00", "h01", "h02"}, 24},
      {"filter: matches compete", {}, {}, services, {"api"}, 1},
      {"filter: at most 24", {}, {}, f, {"h00", "h01"}, 24},
      {"focus and neighbours by events", svc, {}, nullptr, {"api", "h05", "h20", "q00"}, 4},
      {"focus kept when the filter rejects it", svc, {}, f, {"api", "h05", "h20", "q00"}, 4},
      {"selection: focus first, each once, no limit", ref("host", "h03"), many, services, {"h03", "h29", "h28"}, 30},
  };
  for (const auto& c : cases) {
    view.Focus = c.focus;
    view.Selected = c.selected;
    view.Filter = c.filter;
    update();
    const auto& refs = lens.Entities();
    EXPECT_EQ(refs.size(), c.n) << c.what;
    // A wrong lane count does not stop the test, so the loop is bounded by both lists to keep from
    // reading past the lanes.
    for (size_t i = 0; i < c.first.size() && i < refs.size(); i++) EXPECT_EQ(refs[i].Native(), c.first[i]) << c.what;
    // One side has to be a std::string: comparing two char pointers would compare addresses, not
    // text.
    if (c.what == std::string("most eventful")) {
      for (const auto& r : refs) EXPECT_NE(r.Native()[0], 'q') << "an eventless entity got a lane";
    }
  }
}

// Calls ChangesOf directly, without a lens. Info means OK again, while Error and Critical both
// give Crit. A repeated level adds no change, yet a first change to Unknown is recorded, although
// Unknown is also the default level. Severities out of range, other event kinds and a "to" that is
// no text are passed over.
TEST_F(Timeline, StatusChanges) {
  model::EntityRef h = ref("host", "h");
  auto alert = [&](int64_t s, Severity sev) { return event(h, s, "alert", sev); };
  model::Event notText = event(h, 50, "state");
  notText.Fields.emplace("to", model::Number(1));
  struct {
    const char* what;
    std::vector<model::Event> evs;
    std::vector<Change> want;
  } cases[] = {
      {"error then info", {alert(10, Severity::Error), alert(20, Severity::Info)},
       {{10'000'000'000, StatusLevel::Crit}, {20'000'000'000, StatusLevel::OK}}},
      {"incident critical", {event(h, 10, "incident", Severity::Critical)}, {{10'000'000'000, StatusLevel::Crit}}},
      {"inactive; activating changes nothing", {state(h, 10, "inactive"), state(h, 20, "activating")},
       {{10'000'000'000, StatusLevel::Unknown}}},
      {"active, failed", {state(h, 10, "active"), state(h, 20, "failed")},
       {{10'000'000'000, StatusLevel::OK}, {20'000'000'000, StatusLevel::Down}}},
      {"two warns in a row", {alert(10, Severity::Warn), alert(20, Severity::Warn)},
       {{10'000'000'000, StatusLevel::Warn}}},
      {"severity above critical, other kinds, to not a text",
       {alert(10, static_cast<Severity>(9)), event(h, 20, "deploy", Severity::Error), notText},
       {}},
  };
  for (const auto& c : cases) {
    std::vector<const model::Event*> ptrs;
    // The pointers lead into the case's own vector, which must not grow while they are in use.
    for (const auto& e : c.evs) ptrs.push_back(&e);
    std::vector<Change> got;
    ChangesOf(ptrs, got);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// One host whose events cover each band rule: a gap of OK, a five-second band, a state that
// changes nothing, a band cut off by the window's end and an event beyond it. The host's own Crit
// status must not add a band before the first event at 100.
struct Bands : Timeline {
  model::EntityRef h = ref("host", "h");
  Bands() {
    plotWidth(1000);  // one pixel a second over [0, 1000)
    model::ChangeSet cs;
    cs.Upserts = {entity("host", "h", StatusLevel::Crit)};
    cs.Events = {event(h, 100, "alert", Severity::Error), event(h, 400, "alert", Severity::Info),
                 event(h, 600, "alert", Severity::Warn), event(h, 605, "alert", Severity::Error),
                 state(h, 700, "activating"), event(h, 995, "alert", Severity::Warn),
                 event(h, 2000, "alert", Severity::Error)};
    commit(std::move(cs));
    open();
  }
  // The fills of a band's strip: 3 high at the lane's bottom.
  std::vector<std::string> strips(const std::string& d) {
    // Finds the end of each strip's size in the dump and walks back to its "fill ", so a line such
    // as "fill 300,97 300x3 r=0" yields "300,97 300": x, y and width.
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = d.find("x3 r=0", at)) != std::string::npos) {
      size_t from = d.rfind("fill ", at);
      out.push_back(d.substr(from + 5, at - from - 5));
      at++;
    }
    return out;
  }
};

TEST_F(Bands, BandsEndWhereTheNextChangeBeginsAndOkShowsNone) {
  std::string d = draw();
  float px = lensProbe::plot(lens).X;
  // (x from the plot's left, width) of each strip.
  std::vector<std::pair<float, float>> got;
  for (const std::string& st : strips(d)) {
    float x = 0, y = 0, w = 0;
    ASSERT_EQ(std::sscanf(st.c_str(), "%f,%f %f", &x, &y, &w), 3) << st;
    got.push_back({x - px, w});
  }
  // crit 100–400, then ok (none), warn 600–605, crit 605–995, warn 995–1000
  // (the change at 2000 is past the window).
  std::vector<std::pair<float, float>> want = {{100, 300}, {600, 5}, {605, 390}, {995, 5}};
  EXPECT_EQ(got, want) << d;
  // Changes are kept whether or not they show: the OK at 400 and the Crit at 2000 count here but
  // have no strip. "activating" at 700 adds none.
  EXPECT_EQ(lens.Changes(0).size(), 6u);
}

TEST_F(Bands, NarrowBandsHaveNoMark) {
  // Marks of the bands: a crit square at 100 + XS + 3.5 and 605 + XS + 3.5;
  // none for the 5-pixel warn bands.
  list.Reset();
  // Draws into the list itself, since this test needs the commands' kinds and rectangles and not
  // their text.
  lens.Draw(list, th, frame);
  float y0 = lensProbe::list(lens).Y;
  float px = lensProbe::plot(lens).X;
  float xs = th.Spacing.XS;
  int bandMarks = 0;
  for (const draw::Command& c : list.Commands()) {
    if (c.Kind != draw::KindFill && c.Kind != draw::KindStroke) continue;
    // Only shapes centred 3.5 units plus XS below the lane's top can be band marks; this leaves
    // out the strips at the bottom and the event marks at mid-lane.
    if (std::abs(c.Rect.Y + c.Rect.H / 2 - (y0 + xs + 3.5f)) > 0.01f) continue;
    float cx = c.Rect.X + c.Rect.W / 2 - px;
    EXPECT_TRUE(std::abs(cx - (100 + xs + 3.5f)) < 0.01f || std::abs(cx - (605 + xs + 3.5f)) < 0.01f) << cx;
    EXPECT_EQ(c.Kind, draw::KindFill);  // crit: the filled rounded square
    bandMarks++;
  }
  // Without this count the loop would also pass if no mark were drawn at all.
  EXPECT_EQ(bandMarks, 2);
}

// At 302 the marks at 300 and 304 are both two pixels away, and the later one wins. 9.4 pixels off
// still picks the mark at 100, while 250 is 50 pixels from the nearest one. An event does exist at
// 2000, so the null there comes from the window's end. Hit needs no mark: anywhere in the lane
// gives its entity.
TEST_F(Bands, MarkAtPicksTheNearestLaterWithin9_5) {
  model::ChangeSet cs;
  cs.Events = {event(h, 300), event(h, 304)};
  commit(std::move(cs));
  update();
  draw();
  // 22 is half of a 44-unit lane, the height at which event marks sit.
  float px = lensProbe::plot(lens).X, y = lensProbe::list(lens).Y + 22;
  const model::Event* e = lens.MarkAt({px + 302, y});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->At, at(304));
  EXPECT_EQ(lens.MarkAt({px + 100 + 9.4f, y})->At, at(100));
  EXPECT_EQ(lens.MarkAt({px + 250, y}), nullptr);
  EXPECT_EQ(lens.MarkAt({px + 2000, y}), nullptr);  // past the window's end
  EXPECT_EQ(lens.Hit({px + 250, y}), h);
  auto at0 = lens.ScreenOf(h);
  ASSERT_TRUE(at0);
  EXPECT_FLOAT_EQ(at0->X, lensProbe::list(lens).X + 12);
  EXPECT_EQ(lens.ScreenOf(ref("host", "other")), std::nullopt);
}

// An hour over 960 pixels puts ten-minute ticks 160 pixels apart. Tokyo is a whole nine hours
// ahead, so its ticks fall on the same instants, but the one at its midnight is labelled with the
// date. The window's end gets no tick, which leaves six.
TEST_F(Timeline, AxisTicks) {
  auto tokyo = timeaxis::LoadLocation("Asia/Tokyo");
  ASSERT_TRUE(tokyo);
  plotWidth(960);
  commit({.Upserts = {entity("host", "h")}, .Events = {event(ref("host", "h"), 1700060000)}});
  // 2023-11-15 14:30 to 15:30 UTC: 23:30 to 00:30 in Tokyo.
  frame.Window = {at(1700058600), at(1700062200)};
  struct {
    timeaxis::Location loc;
    std::vector<const char*> labels;
  } cases[] = {{{}, {"14:40", "14:50", "15:00", "15:10", "15:20"}},
               {*tokyo, {"23:40", "23:50", "Nov 16", "00:10", "00:20"}}};
  for (const auto& c : cases) {
    lens.SetLocation(c.loc);
    open();
    std::string d = draw();
    for (const char* l : c.labels) EXPECT_EQ(count(d, std::string("text \"") + l + "\""), 1) << l << "\n" << d;
    EXPECT_EQ(count(d, "text \"14:30\"") + count(d, "text \"23:30\""), 0);
    // Six tick lines of a hairline down to the one lane's bottom: From is
    // one, its label left out for it would stick out of the axis.
    EXPECT_EQ(count(d, " 1x44 r=0"), 6);
  }
}

TEST_F(Timeline, SeriesCaptionsAndCarriedSparkLines) {
  model::EntityRef a = ref("service", "a"), b = ref("service", "b");
  commit({.Upserts = {entity("service", "a"), entity("service", "b")}, .Events = {event(a, 10), event(b, 20)}});
  open();
  ASSERT_EQ(lens.Entities().size(), 2u);
  auto sa = series(a, "http.latency.p95", "seconds", 0, 990, 50, 0.2, 0.05);
  auto sb = series(b, "http.requests", "", 0, 990, 50, 40, 5);
  // Follows b's real series in the delivery: a later series normally wins, but one without points
  // must not displace it.
  auto empty = std::make_shared<data::Series>();
  empty->Ref = {b, "empty"};
  auto stranger = series(ref("service", "zz"), "x", "", 0, 990, 5, 1, 1);
  std::shared_ptr<const data::Series> all[] = {sa, sb, empty, stranger};
  lens.SetSeries(all);
  // The caption is still the kind here; the series shows in it only after a draw.
  EXPECT_EQ(lens.Caption(0), "service");
  draw();
  // Each service has one event, so the test looks up a's lane and does not assume how the tie is
  // ordered.
  size_t ia = lens.Entities()[0] == a ? 0 : 1;
  EXPECT_TRUE(lens.Caption(ia).starts_with("http.latency.p95  ")) << lens.Caption(ia);
  EXPECT_TRUE(lens.Caption(1 - ia).starts_with("http.requests  ")) << lens.Caption(1 - ia);
  // A new snapshot keeps the lines and their captions.
  commit({.Events = {event(a, 30)}});
  EXPECT_TRUE(update());
  // Checked before any draw, so the line must have been carried over by the rebuild itself.
  EXPECT_TRUE(lens.HasSpark(ia));
  EXPECT_TRUE(lens.Caption(ia).starts_with("http.latency.p95  ")) << lens.Caption(ia);
  // A delivery without a's series takes its line away.
  std::shared_ptr<const data::Series> onlyB[] = {sb};
  lens.SetSeries(onlyB);
  draw();
  EXPECT_FALSE(lens.HasSpark(ia));
  EXPECT_EQ(lens.Caption(ia), "service");
}

TEST_F(Estate, ScrollResetsOnlyWhenTheLanesChange) {
  // 24 lanes need 1056 units, so a height of 200 leaves plenty to scroll.
  frame.Content.H = 200;
  draw();
  input::Event w;
  w.Kind = input::Kind::Wheel;
  w.Pos = {lensProbe::list(lens).X + 5, lensProbe::list(lens).Y + 5};
  w.Delta = {0, -2};
  EXPECT_TRUE(lens.Handle(w));
  // Two wheel steps of kWheel: 2 × 40 = 80.
  EXPECT_EQ(lens.Scroll(), 80);
  // h29 rises to two events, still far below the seven of h23, the last host with a lane.
  commit({.Events = {event(ref("host", "h29"), 1)}});  // same 24 lanes
  EXPECT_TRUE(update());
  EXPECT_EQ(lens.Scroll(), 80);
  view.Focus = svc;
  EXPECT_TRUE(update());
  EXPECT_EQ(lens.Scroll(), 0);
  w.Pos = {1, 1};
  EXPECT_FALSE(lens.Handle(w));
}

// Selected refs that the snapshot lacks still get lanes, named from the ref and captioned with its
// kind, and kMostLanes does not limit them.
TEST_F(Timeline, StaleRefsEmptyWindowsAndManyLanes) {
  model::EntityRef gone = ref("disk", "sda"), h = ref("host", "h");
  commit({.Upserts = {entity("host", "h")}, .Events = {event(h, 500)}});
  std::vector<model::EntityRef> sel = {gone};
  for (int i = 0; i < 3000; i++) sel.push_back(ref("host", "x" + std::to_string(i)));
  view.Selected = sel;
  open();
  ASSERT_EQ(lens.Entities().size(), 3001u);
  frame.Content.H = 300;
  std::string d = draw();
  EXPECT_TRUE(has(d, "text \"sda\""));
  EXPECT_TRUE(has(d, "text \"disk\""));
  // Only the lanes in view are drawn: one separator each.
  int shown = count(d, "text \"disk\"") + count(d, "text \"host\"");
  EXPECT_LE(shown, 8);
  EXPECT_GE(shown, 5);
  // A window of no length puts marks at the plot's right edge.
  view.Selected = {h};
  update();
  frame.Window = {at(500), at(500)};
  draw();
  EXPECT_FLOAT_EQ(lensProbe::x(lens, 500'000'000'000), lensProbe::plot(lens).X + lensProbe::plot(lens).W);
  // Nothing to show.
  view.Selected = {};
  commit({.Removes = {h}});
  update();
  EXPECT_TRUE(has(draw(), "text \"no entities to show\""));
}

TEST_F(Timeline, EventsOutliveTheStore) {
  model::EntityRef h = ref("host", "h");
  commit({.Upserts = {entity("host", "h")}, .Events = {event(h, 500, "alert", Severity::Warn)}});
  open();
  ASSERT_EQ(lens.Events(0).size(), 1u);
  // Drops the test's own holds on the snapshot and the store; the events then live on only through
  // the snapshot the lens holds.
  view.World.reset();
  snap.reset();
  store.reset();
  EXPECT_EQ(lens.Events(0)[0]->Kind, "alert");
  draw();
  // The plot's left edge cancels out: lensProbe::x is already a frame position.
  EXPECT_NE(lens.MarkAt({lensProbe::plot(lens).X + lensProbe::x(lens, 500'000'000'000) - lensProbe::plot(lens).X,
                         lensProbe::list(lens).Y + 22}),
            nullptr);
}

TEST_F(Timeline, ClosedIgnoresUpdatesButDraws) {
  model::EntityRef h = ref("host", "h");
  commit({.Upserts = {entity("host", "h")}, .Events = {event(h, 500)}});
  open();
  lens.Close();
  // k has more events than h and would get a lane if the closed lens took the update.
  commit({.Upserts = {entity("host", "k")}, .Events = {event(ref("host", "k"), 1), event(ref("host", "k"), 2)}});
  EXPECT_FALSE(update());
  EXPECT_EQ(lens.Entities().size(), 1u);
  EXPECT_TRUE(has(draw(), "text \"h\""));
  EXPECT_TRUE(lens.Settled());
}

TEST_F(Demo, GoldenDump) {
  // The dump holds coordinates, so the frame's size has to stay the one the golden file was made
  // with.
  frame.Content = {0, 0, 800, 300};
  std::string d = draw();
  EXPECT_EQ(lens.Entities()[0], payments);
  base::Error err = base::MatchGoldenText(d, std::string(VANTREL_TESTDATA) + "/incident.dump");
  EXPECT_FALSE(err) << err.Text();
}

}  // namespace
}  // namespace vantrel::timeline::testing
