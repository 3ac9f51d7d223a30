/*
 * Runs the lens against a real store and checks the rows it keeps, the text it draws and what
 * picking returns. A test commits events, calls update so the lens takes the snapshot, and calls
 * draw where layout, window or text matter. Hosts gives four small entities and a lens already
 * laid out; Full has a larger log to reach the row buffer's limit. No test here moves the fake
 * clock, so events made without a time share one instant, and highlights age through Step.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/lens/stream/fixture.h"

namespace vantrel::stream::testing {
namespace {

using model::Severity;

// The one edge joins web to a, which gives the near scope a pair of neighbours, while b and c
// stand alone. The closing draw lays out the list, which wheel, Hit and MarkAt depend on.
struct Hosts : Stream {
  model::EntityRef a = ref("host", "a"), b = ref("host", "b"), c = ref("host", "c"), svc = ref("service", "web");
  Hosts() {
    model::ChangeSet cs;
    cs.Upserts = {entity("host", "a", "alpha"), entity("host", "b", "bravo"), entity("host", "c", "charlie"),
                  entity("service", "web", "web")};
    cs.Edges = {edge(svc, a)};
    commit(std::move(cs));
    open();
    draw();
  }
};

TEST_F(Hosts, LiveRowsNewestFirstAndOnlyNewSequenceNumbers) {
  commitEvents({event(a, "one"), event(b, "two")});
  EXPECT_TRUE(update());
  commitEvents({event(c, "three")});
  EXPECT_TRUE(update());
  // "one" and "two" came with the first update and "three" with the next. Had the second read the
  // log from its start, the first two would show twice.
  EXPECT_EQ(messages(), (std::vector<std::string>{"three", "two", "one"}));
  // A snapshot without new events adds nothing.
  model::ChangeSet cs;
  cs.Upserts = {entity("host", "d")};
  commit(std::move(cs));
  EXPECT_FALSE(update());
  EXPECT_EQ(lens.Len(), 3);
}

TEST_F(Hosts, FloorTexts) {
  struct {
    Severity set;
    Severity want;
    const char* text;
  } cases[] = {{Severity::Debug, Severity::Debug, "all severities"},
               {Severity::Info, Severity::Info, "info and above"},
               {Severity::Warn, Severity::Warn, "warn and above"},
               {Severity::Error, Severity::Error, "error and above"},
               {Severity::Critical, Severity::Critical, "critical only"},
               {static_cast<Severity>(7), Severity::Critical, "critical only"}};
  // One event per severity, so each step up of the floor takes one row away: warn, the third
  // level, leaves 5 - 2 = 3.
  commitEvents({event(a, "d", Severity::Debug), event(a, "i", Severity::Info), event(a, "w", Severity::Warn),
                event(a, "e", Severity::Error), event(a, "c", Severity::Critical)});
  update();
  for (const auto& c : cases) {
    lens.SetMinSeverity(c.set);
    EXPECT_EQ(lens.MinSeverity(), c.want);
    std::string d = draw();
    EXPECT_TRUE(has(d, std::string("\"  \u00b7  ") + c.text + "  \u00b7  everything\"")) << c.text << "\n"
                                                                                           << d.substr(0, 400);
    EXPECT_EQ(lens.Len(), 5 - static_cast<int>(c.want)) << c.text;
  }
}

TEST_F(Hosts, NearScope) {
  commitEvents({event(a, "on a"), event(b, "on b"), event(svc, "on web"), event({}, "no entity")});
  update();
  lens.SetNear(true);
  EXPECT_TRUE(lens.Near());
  EXPECT_FALSE(lensProbe::hasScope(lens));  // no focus, no selection: everything
  EXPECT_TRUE(has(draw(), "  \u00b7  everything\""));
  EXPECT_EQ(lens.Len(), 4);

  // Web reaches a over the edge, b has no edge and brings in itself alone, and a focus with a
  // selection gives the union of both scopes. The expected rows are newest first.
  struct {
    model::EntityRef focus;
    std::vector<model::EntityRef> selected;
    std::vector<std::string> rows;
    const char* scope;
  } cases[] = {
      {svc, {}, {"on web", "on a"}, "web and its neighbours"},
      {{}, {b}, {"on b"}, "the selection and its neighbours"},
      {a, {b}, {"on web", "on b", "on a"}, "the selection and its neighbours"},
  };
  for (const auto& c : cases) {
    view.Focus = c.focus;
    view.Selected = c.selected;
    EXPECT_TRUE(update());
    EXPECT_EQ(messages(), c.rows) << c.scope;
    EXPECT_TRUE(has(draw(), std::string("  \u00b7  ") + c.scope + "\"")) << c.scope;
  }
  // Focus and selection are still set, yet all four rows return, because a scope exists only while
  // near is on.
  lens.SetNear(false);
  EXPECT_EQ(lens.Len(), 4);
}

TEST_F(Hosts, EventWithoutEntity) {
  commitEvents({event({}, "loose"), event(a, "on a")});
  update();
  EXPECT_EQ(lens.Len(), 2);
  std::string d = draw();
  // "—" in TextMuted, the name of a present entity in Text.
  auto tail = [&](const theme::Colour& c) {
    // Draws one text in the wanted colour and takes the last word of its dump, so the test need
    // not know how a colour is written.
    draw::List one;
    one.Text(0, {0, 0}, {c.R, c.G, c.B, c.A});
    std::string s = texttest::Dump(one);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s.substr(s.rfind(' '));
  };
  auto line = [&](std::string_view text) {
    size_t at = d.find(std::string("text \"") + std::string(text) + "\"");
    return at == std::string::npos ? std::string() : d.substr(at, d.find('\n', at) - at);
  };
  EXPECT_TRUE(line("\u2014").ends_with(tail(th.Colours.TextMuted))) << line("\u2014");
  EXPECT_TRUE(line("alpha").ends_with(tail(th.Colours.Text))) << line("alpha");
  // 30 / 24 falls in row 1, the older event, which has no entity: there is a row but nothing to
  // hit.
  EXPECT_EQ(lens.Hit({lensProbe::list(lens).X + 200, lensProbe::list(lens).Y + 30}), std::nullopt);  // row 1
  EXPECT_EQ(lens.Hit({lensProbe::list(lens).X + 200, lensProbe::list(lens).Y + 5}), a);
  auto f = std::make_shared<data::Filter>(*data::ParseFilter("kind:host"));
  view.Filter = f;
  update();
  EXPECT_EQ(messages(), (std::vector<std::string>{"on a"}));
  view.Filter = nullptr;
  update();
  lens.SetNear(true);
  view.Focus = a;
  update();
  EXPECT_EQ(messages(), (std::vector<std::string>{"on a"}));
}

TEST_F(Hosts, PausedRowsStayAndTheHeadCounts) {
  // Forty rows need 960 units, well beyond the 300-unit frame, so one notch can scroll without
  // being clamped back to 0.
  many(a, 40);
  update();
  draw();
  ASSERT_TRUE(lens.Handle(wheel(-1)));  // one notch down
  EXPECT_TRUE(lens.Paused());
  std::vector<const model::Event*> shown;
  // Addresses are kept, so the later check shows that the same event objects stay in rows 0 to 4,
  // not just equal texts.
  for (int i = 0; i < 5; i++) shown.push_back(lens.Row(i));
  std::vector<model::Event> evs;
  for (int i = 0; i < 12; i++) evs.push_back(event(b, "new" + std::to_string(i)));
  commitEvents(std::move(evs));
  EXPECT_TRUE(update());
  EXPECT_EQ(lens.Arrived(), 12);
  for (int i = 0; i < 5; i++) EXPECT_EQ(lens.Row(i), shown[i]);
  std::string d = draw();
  EXPECT_TRUE(has(d, "text \"Paused\""));
  EXPECT_TRUE(has(d, "text \" new above\""));
  size_t one = d.find("text \"1\""), two = d.find("text \"2\"", one);
  EXPECT_NE(one, std::string::npos);
  EXPECT_NE(two, std::string::npos);
  // Back at the top every row shows and the count goes.
  EXPECT_TRUE(lens.Handle(wheel(5)));
  // 40 - 40 * 5 is below zero, so the scroll is clamped to 0 and the arrivals join the rows on
  // show.
  EXPECT_FALSE(lens.Paused());
  EXPECT_EQ(lens.Arrived(), 0);
  EXPECT_EQ(lens.Row(0)->Message, "new11");
  d = draw();
  EXPECT_TRUE(has(d, "text \"Live\""));
  EXPECT_FALSE(has(d, " new above"));
  // Top does the same from anywhere.
  lens.Handle(wheel(-2));
  commitEvents({event(b, "later")});
  update();
  EXPECT_EQ(lens.Arrived(), 1);
  lens.Top();
  EXPECT_EQ(lens.Arrived(), 0);
  EXPECT_EQ(lens.Scroll(), 0);
}

TEST_F(Hosts, WheelOutsideTheListIsNotUsed) {
  many(a, 40);
  update();
  draw();
  input::Event ev = wheel(-1);
  ev.Pos = {1, 1};
  EXPECT_FALSE(lens.Handle(ev));
  ev = wheel(3);  // above the top: still 0, not paused
  // A notch inside the list counts as used even when the scroll cannot move.
  EXPECT_TRUE(lens.Handle(ev));
  EXPECT_FALSE(lens.Paused());
}

struct Full : Stream {
  Full() : Stream(20000) {
    // An empty change set still gives a snapshot, without which Update would return at once.
    commit({});
    open();
    draw();
  }
};

TEST_F(Full, DropsTheOldest2048AtOnce) {
  model::EntityRef none;
  many(none, static_cast<int>(kCapacity));
  update();
  ASSERT_EQ(lens.Len(), kCapacity);
  lens.Handle(wheel(-1));
  ASSERT_TRUE(lens.Paused());
  commitEvents({event(none, "one more")});
  update();
  // 16384 - 2048 + 1 = 14337 rows are held. The pin goes from 16384 to 14336, which leaves the new
  // row as the one arrival.
  EXPECT_EQ(lensProbe::rows(lens).size(), 14337u);
  EXPECT_EQ(lens.Len(), kCapacity - kDrop);
  EXPECT_EQ(lens.Arrived(), 1);
  EXPECT_EQ(lensProbe::rows(lens).front().ev->Message, "m2048");
  EXPECT_EQ(lensProbe::rows(lens).capacity(), static_cast<size_t>(kCapacity));  // never grew
}

TEST_F(Full, PastWindowKeepsTheNewestWithoutHoles) {
  // 12,000 logged and 8,000 queried events one second apart, interleaved,
  // some queried ones repeating logged ones.
  model::TimePoint t0 = now() - std::chrono::hours(10);
  std::vector<model::Event> logged, queried;
  for (int i = 0; i < 20000; i++) {
    model::Event e = event({}, "m" + std::to_string(i), Severity::Info, t0 + std::chrono::seconds(i));
    (i % 5 < 3 ? logged : queried).push_back(e);
    // Every fiftieth event, 400 in all, is in both lists. Without the key check these would show
    // twice and push out older rows.
    if (i % 50 == 0 && i % 5 < 3) queried.push_back(e);  // also queried
  }
  commitEvents(std::move(logged));
  update();
  past(t0, t0 + std::chrono::seconds(20000));
  draw();
  lens.SetEvents(std::move(queried));
  // The 20000 distinct events all lie in the window, and the newest 16384 stay: m19999 down to
  // m3616.
  ASSERT_EQ(lens.Len(), kCapacity);
  for (int64_t i = 0; i < kCapacity; i++)
    ASSERT_EQ(lens.Row(i)->Message, "m" + std::to_string(19999 - i)) << i;
}

TEST_F(Hosts, PastWindowMergesQueriedOnceInTimeOrder) {
  model::TimePoint t = now();
  model::Event both = event(a, "both", Severity::Info, t - std::chrono::minutes(30));
  commitEvents({event(a, "logged", Severity::Info, t - std::chrono::minutes(40)), both,
                event(a, "too new", Severity::Info, t - std::chrono::minutes(1))});
  update();
  past(t - std::chrono::hours(1), t - std::chrono::minutes(10));
  EXPECT_TRUE(has(draw(), "text \"Window\""));
  EXPECT_EQ(messages(), (std::vector<std::string>{"both", "logged"}));
  // Source, id and time stay the same and the message differs, so the rows below tell which of the
  // two was kept.
  model::Event copy = both;
  copy.Message = "both (queried copy)";
  lens.SetEvents({event(b, "queried late", Severity::Info, t - std::chrono::minutes(20)), copy,
                  event(b, "queried early", Severity::Info, t - std::chrono::minutes(50)),
                  event(b, "outside", Severity::Info, t - std::chrono::minutes(5))});
  EXPECT_EQ(messages(), (std::vector<std::string>{"queried late", "both", "logged", "queried early"}));
  // A new logged event inside the window is merged in its place.
  commitEvents({event(c, "late log", Severity::Info, t - std::chrono::minutes(45))});
  // In a past window one fitting new event makes take rebuild, and the rebuild merges the queried
  // events in again.
  EXPECT_TRUE(update());
  EXPECT_EQ(messages(), (std::vector<std::string>{"queried late", "both", "logged", "late log", "queried early"}));
  // Live again: the log alone.
  frame.Live = true;
  frame.Window = {t - std::chrono::hours(1), t};
  draw();
  // Live rows follow the log, not the event times: "late log" was committed last and is on top,
  // though it is 45 minutes old.
  EXPECT_EQ(messages(), (std::vector<std::string>{"late log", "too new", "both", "logged"}));
}

TEST_F(Hosts, NamesAndMessagesAreCut) {
  std::string name41(41, 'n');
  std::string cut = std::string(36, 'x') + "\u00e9\u00e9";  // 40 bytes: é straddles byte 39
  std::string huge(1 << 20, 'm');
  std::string badUTF8 = "bad \xff\xfe bytes";
  model::ChangeSet cs;
  // With the z this name is 41 bytes long. A cut at byte 39 would split the second é, so it falls
  // back to 38 bytes and one é remains.
  cs.Upserts = {entity("host", "long", name41), entity("host", "cut", cut + "z")};
  cs.Events = {event(ref("host", "long"), "line one\nline two\nline three"),
               event(ref("host", "cut"), std::string(298, 'y') + "\u00e9tail"), event(a, huge), event(a, ""),
               event(a, badUTF8), event(ref("host", "gone"), "not in world"),
               event(a, "odd severity", static_cast<Severity>(9))};
  commit(std::move(cs));
  update();
  frame.Content.H = 24 * 12 + 60;
  std::string d = draw();
  EXPECT_EQ(lens.Len(), 7);
  EXPECT_EQ(lens.Row(0)->Message, "odd severity");
  EXPECT_TRUE(has(d, "text \"" + std::string(39, 'n') + "\u2026\""));
  EXPECT_TRUE(has(d, "text \"" + std::string(36, 'x') + "\u00e9\u2026\""));
  EXPECT_TRUE(has(d, "text \"line one\""));
  EXPECT_FALSE(has(d, "line two"));
  // The é takes the 299th and 300th byte, so a cut after 299 would split it and 298 bytes remain.
  // The run of m below keeps all 299.
  EXPECT_TRUE(has(d, "text \"" + std::string(298, 'y') + "\u2026\""));
  EXPECT_TRUE(has(d, "text \"" + std::string(299, 'm') + "\u2026\""));
  EXPECT_TRUE(has(d, "text \"gone\""));  // the native identifier
  EXPECT_TRUE(has(d, "text \"bad \xff\xfe bytes\"") || has(d, "text \"bad "));

  // A module's event for a ref that does not parse shows no name.
  past(now() - std::chrono::hours(1), now() + std::chrono::seconds(1));
  // The window ends a second after now, so events stamped now fall inside it. This draw hands it
  // over before SetEvents rebuilds.
  draw();
  model::Event odd = event(model::EntityRef("not a ref"), "unparsable");
  lens.SetEvents({odd, event(a, "far outside", Severity::Info, now() - std::chrono::hours(30))});
  // It has the same time as the logged events. The stable sort leaves queried ones last, which is
  // the top of the list.
  EXPECT_EQ(lens.Row(0)->Message, "unparsable");
  EXPECT_EQ(lens.Len(), 8);
  d = draw();
  EXPECT_TRUE(has(d, "text \"\" at"));
  EXPECT_FALSE(has(d, "far outside"));
}

TEST_F(Hosts, DatesShowWhenAVisibleRowIsOnAnotherDay) {
  auto tokyo = timeaxis::LoadLocation("Asia/Tokyo");
  ASSERT_TRUE(tokyo) << tokyo.error().Text();
  // 2023-11-15 02:00 UTC is 11:00 in Tokyo; 20:00 UTC the day before is 05:00 there.
  model::TimePoint end{std::chrono::seconds(1700013600)};
  // Counting back from 02:00 UTC, 6 hours cross midnight in UTC but reach 05:00 of the same day in
  // Tokyo, while 12 hours reach 23:00 of the day before there.
  struct {
    timeaxis::Location loc;
    int64_t agoHours;
    bool dated;
    const char* first;
  } cases[] = {{{}, 1, false, "01:00:00"},
               {{}, 6, true, "Nov 14 20:00:00"},
               {*tokyo, 6, false, "05:00:00"},
               {*tokyo, 12, true, "Nov 14 23:00:00"}};
  for (const auto& c : cases) {
    lens.SetLocation(c.loc);
    // A new store per case leaves a single event in the log, and open makes the lens forget the
    // previous world.
    store = std::make_unique<model::Store>();
    commit({});
    open();
    commitEvents({event(a, "x", Severity::Info, end - std::chrono::hours(c.agoHours))});
    update();
    past(end - std::chrono::hours(24), end);
    std::string d = draw();
    EXPECT_EQ(lensProbe::dated(lens), c.dated) << c.first;
    // The time is drawn a character a cell: find its first and last.
    std::string_view want = c.first;
    EXPECT_TRUE(has(d, std::string("text \"") + want.front() + "\""));
    EXPECT_TRUE(has(d, std::string("text \"") + want.back() + "\""));
  }
}

TEST_F(Hosts, ChangesHighlightEveryRowFor1200ms) {
  commitEvents({event(a, "one"), event(b, "two")});
  update();
  // Ages the first rows past 1200 ms, so an unsettled lens below is due to the change made.
  lens.Step(2 * base::Second, th);
  EXPECT_TRUE(lens.Settled());
  struct {
    const char* what;
    std::function<void()> change;
    bool reduce;
  } cases[] = {{"floor", [&] { lens.SetMinSeverity(Severity::Debug); }, false},
               {"scope", [&] { lens.SetNear(!lens.Near()); }, false},
               {"floor, reduced motion", [&] { lens.SetMinSeverity(Severity::Info); }, true}};
  for (const auto& c : cases) {
    lens.SetReduceMotion(c.reduce);
    c.change();
    EXPECT_EQ(lens.Settled(), c.reduce) << c.what;
    for (const auto& r : lensProbe::rows(lens)) EXPECT_EQ(r.born, lensProbe::rows(lens).front().born);
    lens.Step(1100 * base::Millisecond, th);
    EXPECT_EQ(lens.Settled(), c.reduce) << c.what;
    // 1100 + 100 reaches exactly 1200 ms, and the limit itself counts as settled.
    lens.Step(100 * base::Millisecond, th);
    EXPECT_TRUE(lens.Settled()) << c.what;
  }
}

TEST_F(Hosts, RebuildKeepsThePointedRowInPlace) {
  many(a, 30);
  commitEvents({event(b, "on b")});
  many(a, 30);
  update();
  draw();
  lens.Handle(wheel(-4));
  const draw::Rect& l = lensProbe::list(lens);
  input::Event move;
  move.Kind = input::Kind::PointerMove;
  // After a scroll of 160 units this point is 77 + 160 = 237 units down the rows, in row 9, whose
  // top is 56 units below the list's.
  move.Pos = {l.X + 300, l.Y + 24 * 3 + 5};
  lens.Handle(move);
  const model::Event* under = lens.MarkAt({move.Pos.X, move.Pos.Y});
  ASSERT_NE(under, nullptr);
  ASSERT_EQ(under->Entity, a);
  // Filtering out b removes a row above the pointer; the pointed row stays.
  auto f = std::make_shared<data::Filter>(*data::ParseFilter("name~alpha"));
  view.Filter = f;
  EXPECT_TRUE(update());
  EXPECT_EQ(lens.MarkAt({move.Pos.X, move.Pos.Y}), under);
}

TEST_F(Hosts, RowsOutliveEverySnapshot) {
  commitEvents({event(a, "kept past the store")});
  update();
  // The list is live, so these events are stored without becoming rows, and row 0 stays the logged
  // one.
  lens.SetEvents({event(b, "queried")});
  // Drop the store and every snapshot: the rows still read their events.
  view.World.reset();
  snap.reset();
  store.reset();
  const model::Event* e = lens.Row(0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message, "kept past the store");
  EXPECT_EQ(lens.Row(0)->Entity, a);
}

TEST_F(Hosts, LogTrimmedOrRestarted) {
  store = std::make_unique<model::Store>(model::StoreOptions{.EventCap = 256});
  commit({});
  open();
  many(a, 600);
  update();
  int64_t n = lens.Len();
  EXPECT_GT(n, 0);
  // The oldest rows stay though the log dropped them.
  many(a, 600);
  update();
  EXPECT_GT(lens.Len(), n);
  // The log kept the last n of the first 600 events, so the rows begin at m(600 - n); n = 256
  // would give m344.
  EXPECT_EQ(lensProbe::rows(lens).front().ev->Message, "m" + std::to_string(600 - n));
  // A new store starts its log again below what was seen.
  store = std::make_unique<model::Store>();
  commit({});
  commitEvents({event(b, "fresh")});
  // The log now ends below the sequence number already seen, so take rebuilds and the old rows go.
  EXPECT_TRUE(update());
  EXPECT_EQ(messages(), (std::vector<std::string>{"fresh"}));
}

TEST_F(Hosts, EmptyShowsTheHeadAndNoEvents) {
  std::string d = draw();
  EXPECT_TRUE(has(d, "text \"Live\""));
  EXPECT_TRUE(has(d, "text \"no events to show\""));
  commitEvents({event(a, "on a")});
  update();
  view.Filter = std::make_shared<data::Filter>(*data::ParseFilter("kind:nothing"));
  update();
  EXPECT_TRUE(has(draw(), "text \"no events to show\""));
}

TEST_F(Hosts, PickingAndLocating) {
  commitEvents({event(a, "on a"), event(b, "on b")});
  update();
  EXPECT_EQ(lens.MarkAt({1, 1}), nullptr);
  draw();
  const draw::Rect& l = lensProbe::list(lens);
  EXPECT_EQ(lens.MarkAt({l.X + 5, l.Y + 30}), lens.Row(1));
  // 49 units down would be row 2, and there are just rows 0 and 1.
  EXPECT_EQ(lens.MarkAt({l.X + 5, l.Y + 24 * 2 + 1}), nullptr);  // below the rows
  auto at = lens.ScreenOf(a);
  ASSERT_TRUE(at);
  EXPECT_FLOAT_EQ(at->X, lensProbe::nameX(lens));
  // The event on a is the older one, so row 1: 24 units down, plus half a row.
  EXPECT_FLOAT_EQ(at->Y, l.Y + 24 + 12);
  EXPECT_EQ(lens.ScreenOf(c), std::nullopt);
}

TEST_F(Hosts, ClosedIgnoresUpdates) {
  lens.Close();
  commitEvents({event(a, "while closed")});
  EXPECT_FALSE(update());
  EXPECT_EQ(lens.Len(), 0);
  // Opening reads the whole log again, so the event missed while closed appears.
  open();
  EXPECT_EQ(lens.Len(), 1);
}

}  // namespace
}  // namespace vantrel::stream::testing
