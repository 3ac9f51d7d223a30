// The series feed over test-only instances with set answers, latency,
// failures and ranking, on a fake clock; the metric answerers and the
// catalogue.
#include "internal/app/feeds/series_feed.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/app/app/app.h"
#include "internal/kernel/log.h"
#include "sdk/data/filter.h"
#include "internal/kernel/string_writer.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;

// The plain fields (metrics, ranks, fail, points) are read by queries without the lock, so a test
// changes them only while no query is running. The gate, the tickets and the log of queries are
// guarded by mu_, since queries arrive on worker threads while the test's thread looks on.
class seriesMod final : public module::Module, public module::SeriesQuerier, public module::TopRanker {
 public:
  std::vector<module::Metric> metrics;
  bool ranks = false;
  base::Error fail;
  int points = 10;  // per series, spread over the window
  // Lets the catalogue test tell a refresh that read the module from one that was skipped.
  std::atomic<int> metricReads{0};

  struct asked {
    data::SeriesQuery q;
    // Measured on the real steady clock as the query arrives, before any wait at the gate, so
    // holding a query doesn't shorten it.
    base::Duration timeout;  // left of the query's deadline when asked
  };
  std::vector<asked> log() {
    std::lock_guard g(mu_);
    return asked_;
  }
  size_t askedN() {
    std::lock_guard g(mu_);
    return asked_.size();
  }
  // Queries wait until opened (or their context ends).
  void hold() {
    std::lock_guard g(mu_);
    gate_ = false;
  }
  // The gate stays open for later queries too, until the next hold().
  void open() {
    {
      std::lock_guard g(mu_);
      gate_ = true;
    }
    cv_.notify_all();
  }
  // Releases one waiting query.
  void one() {
    {
      std::lock_guard g(mu_);
      // A ticket is a count, not a signal: given before any query waits, it is kept for the next
      // one that meets the closed gate.
      tickets_++;
    }
    cv_.notify_all();
  }

  base::Error Configure(const base::Context&, const module::Config&) override { return {}; }
  data::Health Health() override { return {}; }
  module::Info Info() const override { return {}; }
  base::Error Run(const base::Context&, module::Sink&) override { return {}; }
  bool RanksTop() override { return ranks; }
  std::vector<module::Metric> Metrics() override {
    metricReads++;
    return metrics;
  }
  // A query is logged before it waits, so askedN() also counts the held ones. After the wait an
  // ended context is reported ahead of fail, and fail ahead of any series.
  base::Result<std::vector<data::Series>> QuerySeries(const base::Context& ctx, const data::SeriesQuery& q) override {
    {
      // Logging and the gate check happen under one lock: a query seen in the log has either
      // passed the gate or is waiting at it. The wait wakes every 2 ms because the end of a
      // context doesn't notify cv_.
      std::unique_lock lk(mu_);
      base::Duration left;
      if (auto d = ctx.Deadline()) left = base::Duration((*d - std::chrono::steady_clock::now()).count());
      asked_.push_back({q, left});
      while (!gate_ && tickets_ == 0 && !ctx.Err()) cv_.wait_for(lk, 2ms);
      // With the gate open no ticket is used up.
      if (!gate_ && tickets_ > 0) tickets_--;
    }
    if (ctx.Err()) return base::Fail(ctx.Err());
    if (fail) return base::Fail(fail);
    std::vector<data::Series> out;
    // Points lie (to - from) / points apart, starting at from: 10 points over an hour are 360 s
    // apart and the last is at 3240 s, so none falls on the window's end.
    auto [from, to] = q.Window.key();
    // A ranking instance answers only its top entities.
    size_t n = q.Top > 0 ? std::min(q.Entities.size(), size_t(q.Top)) : q.Entities.size();
    // Takes the first n entities in the query's order, for example 10 entities with Top 2 give 2
    // series per metric. It doesn't look at ranks, so a Top sent to an instance that doesn't rank
    // would cut the answer and show up in the tests.
    for (size_t k = 0; k < n; k++)
      for (const auto& m : q.Metrics) {
        const auto& e = q.Entities[k];
        data::Series s{{e, m}, model::Unit("percent"), {}};
        for (int i = 0; i < points; i++) s.Points.push_back({from + (to - from) / points * i, double(i)});
        out.push_back(std::move(s));
      }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool gate_ = true;
  int tickets_ = 0;
  std::vector<asked> asked_;
};

// An empty kinds list means every kind of the metric's own instance; a joined metric needs kinds
// to answer for other instances.
module::Metric metric(std::string name, std::string unit = "percent", std::vector<model::Kind> kinds = {}) {
  module::Metric m;
  m.Name = std::move(name);
  m.Unit = model::Unit(std::move(unit));
  m.Kinds = std::move(kinds);
  return m;
}

// The parse result is dereferenced unchecked, so inst has to make a valid reference.
model::EntityRef host(const std::string& inst, int i) { return *model::NewEntityRef(inst, "host", "h" + std::to_string(i)); }

// References come in the order h0, h1, and so on, so a shorter list is the start of a longer one.
std::vector<data::SeriesRef> hosts(const std::string& inst, int n, const std::string& m = "cpu") {
  std::vector<data::SeriesRef> out;
  for (int i = 0; i < n; i++) out.push_back({host(inst, i), m});
  return out;
}

// 1'800'000'000 / 3600 is exactly 500'000, so the hour ending here already lies on 10 s steps and
// aligning leaves it as it is.
constexpr int64_t kT0 = 1'800'000'000;  // a whole hour
model::TimePoint secondsAt(int64_t s) { return model::TimePoint(std::chrono::seconds(s)); }

// The order of members matters: feed is declared last and so destroyed first. Its destructor stops
// the running fetch and waits for the tasks, which still use the logger, the clock and the modules
// declared above it.
struct Fixture {
  kernel::StringWriter out;
  std::shared_ptr<kernel::Logger> log = std::make_shared<kernel::Logger>(out, kernel::LevelInfo, kernel::NewRing(16));
  // Moves only when a test advances it, so refreshes fall due on demand. Query time-outs don't
  // follow it: their deadlines are on the real steady clock.
  base::FakeClock clock{base::FakeClock::WallTime(std::chrono::seconds(kT0))};
  // The feed gets a pointer to this set, so a change made after make() is seen without another
  // hold().
  offSet off;
  std::vector<std::shared_ptr<seriesMod>> mods;
  std::vector<modhost::Instance> insts;
  std::unique_ptr<seriesFeed> feed;

  // Call it before make(), which passes the instances on once; one added later is unknown to the
  // feed until use().
  std::shared_ptr<seriesMod> add(const std::string& name, std::vector<module::Metric> ms = {metric("cpu")}) {
    auto m = std::make_shared<seriesMod>();
    m->metrics = std::move(ms);
    mods.push_back(m);
    insts.push_back({model::ModuleID(name), "test", m, {}});
    return m;
  }
  // The reference lasts until the next make(), which replaces the feed.
  seriesFeed& make() {
    feed = std::make_unique<seriesFeed>(insts, log, clock);
    feed->hold(heldBack{&off});
    return *feed;
  }
  // Polls the past hour at px until a whole result comes (or any, with
  // partials).
  std::optional<fetched> until(seriesFeed& f, int64_t px = 400, bool live = false, int64_t end = kT0,
                               bool partials = false) {
    // Fetches run on real threads, so the limit is real time. The fake clock stands still
    // meanwhile, so no refresh falls due while waiting.
    for (auto stop = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < stop;) {
      auto r = f.poll(secondsAt(end - 3600), secondsAt(end), px, live);
      if (r && (partials || !r->partial)) return r;
      // A skipped partial is followed by another poll at once, without the sleep.
      if (r) continue;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }
  // Waits until m has been asked n times.
  bool asked(seriesMod& m, size_t n) {
    // Counts from the module's creation, not from the last call: after a first round of 3 queries,
    // a second round is awaited with 6. More than n also passes.
    for (auto stop = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < stop;) {
      if (m.askedN() >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

// A width of 0 holds back the fetch even with references to follow. An empty list is different: it
// is answered, with one empty result that didn't fail, and then there is nothing more to hand
// over.
TEST(SeriesFeed, EmptyListsAndHiddenLensesFetchNothing) {
  Fixture x;
  auto m = x.add("a");
  seriesFeed& f = x.make();
  f.follow(hosts("a", 3));
  EXPECT_FALSE(f.poll(secondsAt(kT0 - 3600), secondsAt(kT0), 0, false));
  EXPECT_FALSE(f.running());
  EXPECT_EQ(f.fetches(), 0u);

  f.follow({});
  auto r = f.poll(secondsAt(kT0 - 3600), secondsAt(kT0), 400, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 0u);
  EXPECT_TRUE(r->series.empty());
  EXPECT_FALSE(r->failed);
  EXPECT_FALSE(f.poll(secondsAt(kT0 - 3600), secondsAt(kT0), 400, false));
  EXPECT_EQ(f.fetches(), 0u);
  EXPECT_EQ(m->askedN(), 0u);
}

// The window of 3593 s over 400 pixels is just under 9 s a pixel, which gives the 10 s step. The
// start then moves back 3 s and the end forward 4 s, to whole steps.
TEST(SeriesFeed, APausedHourAt400PixelsIsAskedOnceInTenSecondSteps) {
  Fixture x;
  auto m = x.add("a");
  seriesFeed& f = x.make();
  f.follow(hosts("a", 2));
  auto r = f.poll(secondsAt(kT0 - 3600 + 3), secondsAt(kT0 - 4), 400, false);
  EXPECT_FALSE(r);
  EXPECT_EQ(f.want().step, 10 * base::Second);
  EXPECT_EQ(f.want().win.From, secondsAt(kT0 - 3600));
  EXPECT_EQ(f.want().win.To, secondsAt(kT0));
  // This polls the exact hour, which aligns to the same view, so the fetch already running goes on
  // and the count below stays 1.
  r = x.until(f);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->partial);
  EXPECT_FALSE(r->failed);
  ASSERT_EQ(r->series.size(), 2u);
  EXPECT_EQ(r->series[0]->Ref, (data::SeriesRef{host("a", 0), "cpu"}));
  // A paused result that didn't fail has no refresh time, so even an hour later nothing is asked.
  x.clock.Advance(1h);
  for (int i = 0; i < 10; i++) EXPECT_FALSE(f.poll(secondsAt(kT0 - 3600), secondsAt(kT0), 400, false));
  EXPECT_EQ(f.fetches(), 1u);
  EXPECT_EQ(m->askedN(), 1u);
  auto asked = m->log();
  EXPECT_EQ(asked[0].q.Step, 10 * base::Second);
  EXPECT_EQ(asked[0].q.Top, 0);
}

// 250 entities are cut at 100 into 100, 100 and 50. Only a ranking instance with a top above 0
// gets the list whole, since a ranking over a part of it couldn't be merged into the true top. The
// 500 is sent as it is, though it exceeds the 250 entities.
TEST(SeriesFeed, QueriesAreGroupedMergedAndCut) {
  struct Case {
    const char* name;
    bool ranks;
    int64_t top;
    std::vector<size_t> sizes;
    int wantTop;
  } cases[] = {
      {"unranked", false, 0, {100, 100, 50}, 0},
      {"ranking instance, top 0", true, 0, {100, 100, 50}, 0},
      {"not ranking, top 500", false, 500, {100, 100, 50}, 0},
      {"ranked top 500", true, 500, {250}, 500},
  };
  for (const Case& c : cases) {
    Fixture x;
    auto m = x.add("a");
    m->ranks = c.ranks;
    seriesFeed& f = x.make();
    f.setTop(c.top);
    f.follow(hosts("a", 250));
    ASSERT_TRUE(x.until(f)) << c.name;
    auto asked = m->log();
    ASSERT_EQ(asked.size(), c.sizes.size()) << c.name;
    std::vector<size_t> sizes;
    for (const auto& a : asked) {
      sizes.push_back(a.q.Entities.size());
      EXPECT_EQ(a.q.Top, c.wantTop) << c.name;
      // Ranked queries get twice the 5 s time-out.
      auto limit = c.wantTop > 0 ? 10 * base::Second : 5 * base::Second;
      // Some real time passes between setting the deadline and the query's arrival, hence the 2 s
      // of slack. The accepted ranges, 3 to 5 s and 8 to 10 s, don't overlap, so the two time-outs
      // can't be mistaken for each other.
      EXPECT_LE(a.timeout, limit) << c.name;
      EXPECT_GT(a.timeout, limit - 2 * base::Second) << c.name;
    }
    // Workers run side by side, so the order in which the queries arrive isn't fixed.
    std::sort(sizes.begin(), sizes.end(), std::greater<>());
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
}

// Of the 8 references, 3 for cpu and 3 for mem share one entity list and so one query, and ping
// goes to b because its metric is joined. The one with no instance is dropped without marking the
// result failed, which leaves 7 series.
TEST(SeriesFeed, TwoMetricsOfOneEntityListAreOneQueryAndOthersGoToTheirAnswerer) {
  Fixture x;
  auto a = x.add("a", {metric("cpu"), metric("mem")});
  module::Metric joined = metric("ping", "seconds", {model::Kind("host")});
  joined.Joined = true;
  auto b = x.add("b", {joined});
  x.add("c");  // answers no ref
  seriesFeed& f = x.make();
  std::vector<data::SeriesRef> refs;
  for (int i = 0; i < 3; i++) refs.push_back({host("a", i), "cpu"});
  for (int i = 0; i < 3; i++) refs.push_back({host("a", i), "mem"});
  refs.push_back({host("a", 0), "ping"});              // b's joined metric
  refs.push_back({host("gone", 0), "cpu"});            // no such instance
  f.follow(refs);
  auto r = x.until(f);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->failed);
  EXPECT_EQ(r->series.size(), 7u);
  auto qa = a->log();
  ASSERT_EQ(qa.size(), 1u);
  EXPECT_EQ(qa[0].q.Metrics, (std::vector<std::string>{"cpu", "mem"}));
  EXPECT_EQ(qa[0].q.Entities.size(), 3u);
  auto qb = b->log();
  ASSERT_EQ(qb.size(), 1u);
  EXPECT_EQ(qb[0].q.Metrics, (std::vector<std::string>{"ping"}));
  EXPECT_EQ(qb[0].q.Entities, (std::vector<model::EntityRef>{host("a", 0)}));
}

// The set number in the view is the list's generation. Following an equal list leaves it and the
// running fetch alone; the same references in another order count as a new list, because results
// come in the list's order.
TEST(SeriesFeed, FollowingTheSameListKeepsTheFetchAndAnotherOrderStartsOver) {
  Fixture x;
  auto m = x.add("a");
  m->hold();
  seriesFeed& f = x.make();
  auto refs = hosts("a", 3);
  f.follow(refs);
  EXPECT_FALSE(f.poll(secondsAt(kT0 - 3600), secondsAt(kT0), 400, false));
  ASSERT_TRUE(f.running());
  f.follow(refs);
  EXPECT_TRUE(f.running());
  EXPECT_EQ(f.want().set, 1u);
  m->open();
  ASSERT_TRUE(x.until(f));
  EXPECT_EQ(f.shown().set, 1u);
  f.follow(refs);
  EXPECT_EQ(f.shown().set, 1u);

  std::reverse(refs.begin(), refs.end());
  m->hold();
  EXPECT_FALSE(f.poll(secondsAt(kT0 - 3600), secondsAt(kT0), 400, false));  // cached: nothing new
  f.follow(refs);
  EXPECT_EQ(f.shown(), seriesView{});
  auto r = f.poll(secondsAt(kT0 - 3600), secondsAt(kT0), 400, false);
  // Every series of the new order is in the cache already.
  ASSERT_TRUE(r);
  // With the gate closed a fetch couldn't have answered, so this result can only come from the
  // cache.
  EXPECT_EQ(r->id, 0u);
  EXPECT_EQ(r->series[0]->Ref, refs[0]);
  EXPECT_EQ(f.fetches(), 1u);
  m->open();
}

// An answer belongs to the list it was asked for. Closing the feed or following another list must
// drop it, even if it comes in later.
TEST(SeriesFeed, ResultsAfterCloseOrAChangeOfRefsAreDiscarded) {
  for (bool closeIt : {true, false}) {
    Fixture x;
    auto m = x.add("a");
    m->hold();
    seriesFeed& f = x.make();
    f.follow(hosts("a", 3));
    EXPECT_FALSE(f.poll(secondsAt(kT0 - 3600), secondsAt(kT0), 400, false));
    // Makes sure the query is really under way before the list is dropped; otherwise there might
    // be no late answer to discard.
    ASSERT_TRUE(x.asked(*m, 1));
    if (closeIt)
      f.close();
    else
      f.follow(hosts("a", 2));
    m->open();
    // Gives a late answer time to reach the feed, so that the poll below would show it if it
    // weren't dropped.
    std::this_thread::sleep_for(20ms);
    auto r = f.poll(secondsAt(kT0 - 3600), secondsAt(kT0), 400, false);
    if (closeIt) {
      EXPECT_FALSE(r);
      EXPECT_FALSE(f.on());
      continue;
    }
    // The new list is fetched afresh; the old answer never comes.
    r = r ? r : x.until(f);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->view.set, 2u);
    EXPECT_EQ(r->series.size(), 2u);
  }
}

// A live window slides all the time; if each slide stopped the fetch, a query slower than a step
// would never deliver. So the old window's answer is handed over first and the newer window is
// asked after it.
TEST(SeriesFeed, ALiveFetchSurvivesTheWindowSlidingAndTheNextPollAsksTheNewerWindow) {
  Fixture x;
  auto m = x.add("a");
  m->hold();
  seriesFeed& f = x.make();
  f.follow(hosts("a", 2));
  EXPECT_FALSE(f.poll(secondsAt(kT0 - 3600), secondsAt(kT0), 400, true));
  ASSERT_TRUE(x.asked(*m, 1));
  // 20 s later the aligned window has moved on two steps.
  EXPECT_FALSE(f.poll(secondsAt(kT0 - 3580), secondsAt(kT0 + 20), 400, true));
  EXPECT_TRUE(f.running());
  EXPECT_EQ(f.fetches(), 1u);
  m->open();
  auto r = x.until(f, 400, true, kT0 + 20);
  ASSERT_TRUE(r);
  // Polled with an end of kT0 + 20, yet the result carries the window it was asked for.
  EXPECT_EQ(r->view.win.To, secondsAt(kT0));
  EXPECT_TRUE(r->live);
  EXPECT_FALSE(f.poll(secondsAt(kT0 - 3580), secondsAt(kT0 + 20), 400, true));
  EXPECT_EQ(f.fetches(), 2u);
  ASSERT_TRUE(x.asked(*m, 2));
  EXPECT_EQ(m->log()[1].q.Window.To, secondsAt(kT0 + 20));

  // A paused window that moves stops the fetch.
  m->hold();
  // The second query isn't caught by this hold: it was logged and passed the open gate under one
  // lock, and asked() had already seen it. The third one, started by the 5 s refresh below, is
  // held.
  ASSERT_TRUE(x.until(f, 400, true, kT0 + 20));
  x.clock.Advance(5s);
  EXPECT_FALSE(f.poll(secondsAt(kT0 - 3580), secondsAt(kT0 + 20), 400, true));
  EXPECT_TRUE(f.running());
  EXPECT_FALSE(f.poll(secondsAt(kT0 - 7200), secondsAt(kT0 - 3600), 400, false));
  EXPECT_EQ(f.fetches(), 4u);  // stopped and started for the paused window
  m->open();
}

// Going from top 2 to 5 needs a new fetch because a ranked answer has series for 2 entities only.
// Going from 5 to 2 doesn't, as the 2 are among the 5, and an unranked answer already has all 10.
TEST(SeriesFeed, RaisingTopRefetchesOnlyAfterARankedResult) {
  struct Case {
    bool ranks;
    int64_t from, to;
    bool refetch;
  } cases[] = {{true, 2, 5, true}, {false, 2, 5, false}, {true, 5, 2, false}};
  for (const Case& c : cases) {
    Fixture x;
    auto m = x.add("a");
    m->ranks = c.ranks;
    seriesFeed& f = x.make();
    f.setTop(c.from);
    f.follow(hosts("a", 10));
    auto r = x.until(f);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ranked, c.ranks);
    f.setTop(c.to);
    EXPECT_FALSE(f.poll(secondsAt(kT0 - 3600), secondsAt(kT0), 400, false));
    EXPECT_EQ(f.fetches(), c.refetch ? 2u : 1u) << c.ranks << " " << c.from << "→" << c.to;
  }
}

TEST(SeriesFeed, AFirstLoadSendsPartialsAndARefreshOnlyTheWhole) {
  Fixture x;
  auto m = x.add("a");
  m->hold();
  seriesFeed& f = x.make();
  f.follow(hosts("a", 250));
  EXPECT_FALSE(f.poll(secondsAt(kT0 - 3600), secondsAt(kT0), 400, true));
  // The 250 entities make 3 queries, fewer than the 4 workers, so all of them can wait at the gate
  // together.
  ASSERT_TRUE(x.asked(*m, 3));
  // The three queries are let go one at a time.
  std::vector<fetched> got;
  // A failed ASSERT in here leaves only the lambda, which is why the callers check the size of
  // got. In the refresh round nothing is polled until the third release; until() still lets
  // partials through, so one sent by mistake would be seen.
  auto collect = [&](bool partials) {
    got.clear();
    for (int i = 0; i < 3; i++) {
      m->one();
      if (!partials && i < 2) continue;
      auto r = x.until(f, 400, true, kT0, true);
      ASSERT_TRUE(r);
      got.push_back(std::move(*r));
    }
  };
  collect(true);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].partial);
  EXPECT_TRUE(got[1].partial);
  EXPECT_FALSE(got[2].partial);
  // Partials add up: each holds what has arrived so far, not just the newest query's series.
  EXPECT_LT(got[0].series.size(), got[1].series.size());
  EXPECT_EQ(got[2].series.size(), 250u);

  // The live result is due again after 5 s. Its 3 new queries bring the module's count to 6.
  x.clock.Advance(5s);
  EXPECT_FALSE(f.poll(secondsAt(kT0 - 3600), secondsAt(kT0), 400, true));
  ASSERT_TRUE(x.asked(*m, 6));
  collect(false);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].partial);
  EXPECT_EQ(got[0].series.size(), 250u);
}

// One instance's failure marks the whole result failed but keeps the other's series. It also makes
// a paused window due again, which a good result wouldn't.
TEST(SeriesFeed, AFailingQueryWarnsOnceAndIsAskedAgainFiveSecondsLater) {
  Fixture x;
  auto m = x.add("a");
  auto b = x.add("b");
  m->fail = base::New("dial http://user:secret@db:9090: refused");
  seriesFeed& f = x.make();
  auto refs = hosts("a", 2);
  auto more = hosts("b", 1);
  refs.insert(refs.end(), more.begin(), more.end());
  f.follow(refs);
  auto r = x.until(f);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->failed);
  ASSERT_EQ(r->series.size(), 1u);  // b still answers
  std::string logged = x.out.get();
  EXPECT_NE(logged.find("series query failed"), std::string::npos) << logged;
  EXPECT_NE(logged.find("module=a"), std::string::npos) << logged;
  // The error text holds a password, which must not reach the log.
  EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
  // The first and the last match are the same place, so the warning was written exactly once.
  EXPECT_EQ(logged.find("series query failed"), logged.rfind("series query failed"));

  x.clock.Advance(4s);
  EXPECT_FALSE(f.poll(secondsAt(kT0 - 3600), secondsAt(kT0), 400, false));
  EXPECT_EQ(f.fetches(), 1u);
  x.clock.Advance(1s);
  // No query is running between the polls, so the field can be changed here.
  m->fail = {};
  EXPECT_FALSE(f.poll(secondsAt(kT0 - 3600), secondsAt(kT0), 400, false));
  EXPECT_EQ(f.fetches(), 2u);
  r = x.until(f);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->failed);
  EXPECT_EQ(r->series.size(), 3u);
}

// The 50 ms pass in real time. The held query ends when its context expires, not through the gate,
// and the feed still delivers b's 2 series.
TEST(SeriesFeed, AHangingInstanceFailsAtItsTimeOutWhileTheOthersAnswer) {
  Fixture x;
  auto m = x.add("a");
  auto b = x.add("b");
  m->hold();
  seriesFeed& f = x.make();
  f.setTimeout(50 * base::Millisecond);
  auto refs = hosts("a", 1);
  auto more = hosts("b", 2);
  refs.insert(refs.end(), more.begin(), more.end());
  f.follow(refs);
  auto r = x.until(f);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->failed);
  EXPECT_EQ(r->series.size(), 2u);
  EXPECT_NE(x.out.get().find("context deadline exceeded"), std::string::npos) << x.out.get();
  m->open();
}

// The limit is the smaller of the width and kMaxPoints: 300 for the first width, 11'000 for
// 20'000. The cache may hold both answers, at most 11'300 points together, far below the 50'000 of
// a single raw series.
TEST(SeriesFeed, LargeAnswersAreThinnedToTheWidthBeforeTheyAreCached) {
  Fixture x;
  auto m = x.add("a");
  m->points = 50'000;
  seriesFeed& f = x.make();
  f.follow(hosts("a", 1));
  for (int64_t px : {300, 20'000}) {
    auto r = x.until(f, px);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->series.size(), 1u);
    EXPECT_LE(int64_t(r->series[0]->Points.size()), std::min<int64_t>(px, seriesFeed::kMaxPoints)) << px;
    EXPECT_GT(r->series[0]->Points.size(), 0u);
  }
  EXPECT_LE(f.cache().Points(), 300 + 11'000);
}

// References to a turned-off instance are left out rather than failed. Its joined ping isn't
// offered for a either, so the catalogue has just a's cpu, while instances() still lists both.
TEST(SeriesFeed, TurnedOffInstancesAreNeverAskedNorOffered) {
  Fixture x;
  auto a = x.add("a");
  module::Metric joined = metric("ping", "seconds", {model::Kind("host")});
  joined.Joined = true;
  auto b = x.add("b", {metric("cpu"), joined});
  x.off.set("b", true);
  seriesFeed& f = x.make();
  auto refs = hosts("a", 2);
  auto more = hosts("b", 2);
  refs.insert(refs.end(), more.begin(), more.end());
  f.follow(refs);
  auto r = x.until(f);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->failed);
  EXPECT_EQ(r->series.size(), 2u);
  EXPECT_EQ(b->askedN(), 0u);
  for (const auto& c : f.catalogue()) EXPECT_NE(c.Instance, "b");
  EXPECT_EQ(f.catalogue().size(), 1u);
  EXPECT_EQ(f.instances().size(), 2u);
}

TEST(SeriesFeed, StoppedTwentyTimesWithoutAPollLeavesNothingWaiting) {
  Fixture x;
  auto m = x.add("a");
  m->hold();
  seriesFeed& f = x.make();
  for (int i = 0; i < 20; i++) {
    // A list of another length each round makes a new generation, so no fetch is taken over from
    // the round before.
    f.follow(hosts("a", i + 1));
    (void)f.poll(secondsAt(kT0 - 3600), secondsAt(kT0), 400, false);
    f.stop();
  }
  // Returns only once every fetch task has ended, so a task stuck on handing over its unread
  // result would hang the test here.
  f.drain();
  EXPECT_FALSE(f.running());
}

// Each feed has a results queue of its own, so the second one gets the series through the shared
// cache: id 0, and the module is still asked only once.
TEST(SeriesFeed, SiblingsShareTheCacheAndInstances) {
  Fixture x;
  auto m = x.add("a");
  seriesFeed& f = x.make();
  auto g = f.sibling();
  f.follow(hosts("a", 4));
  ASSERT_TRUE(x.until(f));
  g->follow(hosts("a", 4));
  auto r = g->poll(secondsAt(kT0 - 3600), secondsAt(kT0), 400, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 0u);
  EXPECT_EQ(r->series.size(), 4u);
  EXPECT_EQ(m->askedN(), 1u);
  x.off.set("a", true);
  EXPECT_TRUE(g->catalogue().empty());
  f.use({});
  EXPECT_TRUE(g->instances().empty());
}

// The entity of the unknown instance gives no references and the extra metric is left out, so 4 of
// the 5 metrics remain. For the headline, seconds ranks before percent and bytes, and of the two
// metrics in seconds the first, load, wins.
TEST(SeriesFeed, OpenFollowsEveryMetricAndHeadlinesTheBestUnit) {
  Fixture x;
  module::Metric extra = metric("cpu.steal");
  extra.Extra = true;
  x.add("a", {metric("bytes", "bytes"), metric("cpu", "percent"), extra, metric("load", "seconds"),
              metric("disk", "seconds")});
  seriesFeed& f = x.make();
  std::vector<model::EntityRef> es{host("a", 0), host("zz", 1)};
  f.open(es);
  std::vector<data::SeriesRef> want;
  for (const char* m : {"bytes", "cpu", "load", "disk"}) want.push_back({host("a", 0), m});
  EXPECT_EQ(f.refs(), want);
  f.openHeadlines(es);
  EXPECT_EQ(f.refs(), (std::vector<data::SeriesRef>{{host("a", 0), "load"}}));
  (void)f.poll(secondsAt(kT0 - 3600), secondsAt(kT0), 400, false);
  uint64_t set = f.want().set;
  f.openHeadlines(es);
  (void)f.poll(secondsAt(kT0 - 3600), secondsAt(kT0), 400, false);
  // Opening the same entities again gives an equal list, so the generation stays.
  EXPECT_EQ(f.want().set, set);
  EXPECT_EQ(f.metrics(host("a", 0)).size(), 4u);
}

// ---- answering metrics and the catalogue ----

toolMetric tm(std::string inst, std::string name, std::vector<model::Kind> kinds = {}, bool joined = false) {
  toolMetric t{std::move(inst), metric(std::move(name), "percent", std::move(kinds))};
  t.metric.Joined = joined;
  return t;
}

// An instance answers for its own entities when the kind fits, and no kinds means any. For another
// instance's entity the metric must be joined and must name the kind.
TEST(Answers, OwnInstanceFirstJoinedForOthersOfItsKinds) {
  const std::string h = "a/host/h1", s = "a/service/s1", other = "b/host/h2";
  struct Case {
    toolMetric m;
    std::string ref;
    bool want;
  } cases[] = {
      {tm("a", "cpu"), h, true},
      {tm("a", "cpu"), s, true},
      {tm("a", "cpu", {model::Kind("host")}), s, false},
      {tm("a", "cpu"), other, false},
      {tm("a", "cpu", {model::Kind("host")}, true), other, true},
      {tm("a", "cpu", {}, true), other, false},  // joined without kinds: own instance only
      {tm("a", "cpu", {}, true), s, true},
      {tm("a", "cpu"), "not a ref", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.m.answers(c.ref), c.want) << c.m.instance << " " << c.ref;

  std::vector<toolMetric> ms{tm("b", "ping", {model::Kind("host")}, true), tm("a", "ping"), tm("a", "cpu"),
                             tm("c", "cpu", {model::Kind("host")}, true), tm("c", "disk", {model::Kind("host")}, true)};
  // The joined ping of b stands first in the list, but the entity's own instance goes before it.
  const toolMetric* got = answerer(ms, h, "ping");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->instance, "a");
  got = answerer(ms, "d/host/x", "ping");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->instance, "b");
  EXPECT_EQ(answerer(ms, "d/service/x", "ping"), nullptr);

  // Each name appears once, from its answerer: ping and cpu come from a itself, and c adds only
  // disk, which a lacks.
  std::vector<std::string> names;
  for (const toolMetric* m : metricsFor(ms, h)) names.push_back(m->instance + ":" + m->metric.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a:ping", "a:cpu", "c:disk"}));
}

// Instances are added out of order and come out by name. The joined ping is repeated for c, which
// has no ping; b keeps its own, and d is turned off and gets none.
TEST(Catalogue, AJoinedMetricIsOfferedForEveryInstance) {
  Fixture x;
  module::Metric joined = metric("ping", "seconds", {model::Kind("host")});
  joined.Joined = true;
  x.add("c", {metric("cpu")});
  x.add("a", {joined, metric("mem")});
  x.add("b", {metric("ping")});
  x.add("d", {metric("cpu")});
  x.off.set("d", true);
  seriesFeed& f = x.make();
  std::vector<std::string> got;
  for (const auto& m : f.catalogue()) got.push_back(m.Instance + ":" + m.Name);
  EXPECT_EQ(got, (std::vector<std::string>{"a:ping", "a:mem", "b:ping", "c:cpu", "c:ping"}));
}

TEST(Catalogue, SameMetricComparesEveryFieldAndTheKindsOrder) {
  grid::Metric m{"a", "cpu", model::Unit("percent"), {model::Kind("host"), model::Kind("vm")}, false};
  EXPECT_TRUE(sameCatalogue({m}, {m}));
  auto swapped = m;
  std::swap(swapped.Kinds[0], swapped.Kinds[1]);
  auto unit = m;
  unit.Unit = model::Unit("ratio");
  auto extra = m;
  extra.Extra = true;
  for (const auto& other : {swapped, unit, extra}) EXPECT_FALSE(sameCatalogue({m}, {other}));
  EXPECT_FALSE(sameCatalogue({m}, {m, m}));
}

// Records what the panes are given.
class catalogueHooks : public appHooks {
 public:
  // Catalogues are copied, so an entry still shows what was handed over after the application's
  // own has changed.
  std::vector<std::pair<pane*, std::vector<grid::Metric>>> given;
  void setCatalogue(pane& p, const std::vector<grid::Metric>& c) override { given.push_back({&p, c}); }
};

TEST(Catalogue, TheApplicationReadsItAtMostOnceASecondAndHandsOnAChange) {
  Fixture x;
  auto m = x.add("a", {metric("cpu", "percent", {model::Kind("host"), model::Kind("vm")})});
  auto made = app::make(false, "linux", "x11", theme::Default(), x.clock);
  ASSERT_TRUE(made);
  app& a = **made;
  catalogueHooks h;
  a.hooks = &h;
  auto second = a.newPane();
  ASSERT_TRUE(second);
  // Drops whatever was handed over during set-up, so the counts below start at setSeries(): one
  // call for each of the 2 panes.
  h.given.clear();
  auto filter = std::make_shared<data::Filter>();
  filter->Metrics = {"cpu"};
  a.current().view.Filter = filter;

  a.setSeries(std::make_shared<seriesFeed>(x.insts, x.log, x.clock));
  // The first window's series is the base feed, the second's a sibling.
  EXPECT_EQ(a.panes[0]->series, a.feed);
  ASSERT_NE((*second)->series, nullptr);
  EXPECT_NE((*second)->series, a.feed);
  ASSERT_EQ(h.given.size(), 2u);
  EXPECT_EQ(h.given[0].second.size(), 1u);
  model::Entity e;
  e.Ref = host("a", 1);
  e.Kind = model::Kind("vm");
  EXPECT_TRUE(a.offers(e, "cpu"));
  EXPECT_FALSE(a.offers(e, "mem"));

  int reads = m->metricReads;
  a.refreshCatalogue();
  EXPECT_EQ(m->metricReads, reads);  // not a second yet
  x.clock.Advance(1s);
  a.refreshCatalogue();
  EXPECT_EQ(m->metricReads, reads + 1);
  // The module was read again, but an equal catalogue isn't handed on and the filter object stays
  // the same.
  EXPECT_EQ(h.given.size(), 2u);  // the same catalogue
  EXPECT_EQ(a.current().view.Filter, filter);

  // Changing only the order of the kinds is enough to count as a new catalogue.
  std::swap(m->metrics[0].Kinds[0], m->metrics[0].Kinds[1]);
  // The second is counted from the last read: at 999 ms nothing happens, and 1 ms later the change
  // goes to both panes, making 2 + 2 = 4 calls.
  x.clock.Advance(999ms);
  a.refreshCatalogue();
  EXPECT_EQ(h.given.size(), 2u);
  x.clock.Advance(1ms);
  a.refreshCatalogue();
  ASSERT_EQ(h.given.size(), 4u);
  EXPECT_EQ(h.given[3].second[0].Kinds[0], model::Kind("vm"));
  // The filter is a new copy with the new offers; the old one is unchanged.
  ASSERT_NE(a.current().view.Filter, filter);
  EXPECT_EQ(a.current().view.Filter->Metrics, filter->Metrics);
  EXPECT_TRUE(a.current().view.Filter->Offers(e, "cpu"));
  EXPECT_FALSE(filter->Offers);
}

}  // namespace
}  // namespace vantrel::app
