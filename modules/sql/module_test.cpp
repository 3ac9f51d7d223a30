// The run loop on real SQLite files under a fake clock: what is sent when,
// the health lines, retries, the event de-duplication and the answers to the
// host's series and event questions.
#include "modules/sql/module.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/yaml.h"
#include "sdk/module/recording_sink.h"
#include "modules/sql/sqlite_test.h"

namespace vantrel::sql {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::Write;

using recordingSink = module::RecordingSink;

// One module running on its own thread under a fake clock.
struct running {
  base::FakeClock clock;
  Module m{&clock};
  recordingSink sink;
  base::Context ctx;
  base::CancelFunc cancel;
  std::jthread th;
  base::Error result;

  explicit running(const std::string& opts) {
    auto root = yaml::Parse("options:\n" + opts);
    EXPECT_TRUE(root.has_value());
    EXPECT_FALSE(m.Configure(base::Background(), module::Config{"shop", 3, root->Find("options")}));
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    th = std::jthread([this] { result = m.Run(ctx, sink); });
  }
  ~running() { stop(); }
  void stop() {
    cancel();
    if (th.joinable()) th.join();
  }
  // Waits for the loop to sleep again, then moves time on.
  void asleep() { ASSERT_TRUE(clock.AwaitSleepers(1, 10s)); }
  void advance(std::chrono::nanoseconds d) {
    asleep();
    clock.Advance(d);
  }
  std::string health() {
    base::Error err = m.Health().Err;
    return err ? err.Text() : "";
  }
};

std::string opts(const std::string& file, const std::string& more = "") {
  return "  driver: sqlite\n  path: '" + file + "'\n  interval: 1m\n" + more;
}

const std::string kQueries =
    "  queries:\n"
    "  - name: sizes\n    sql: select count(*) as n from orders\n    interval: 500ms\n"
    "    table: main.orders\n    series: {metrics: {orders.count: {field: N, unit: count}}}\n"
    "  - name: alerts\n    sql: select at, msg from alerts\n    interval: 1s\n"
    "    events: {time: at, message: msg}\n";

TEST(Module, SendsTheWorldAndOnlyWhatChanges) {
  TempDir dir;
  std::string file = dir.path + "/shop.db";
  Write(file,
        "create table orders (id integer primary key); insert into orders values (4);"
        "create table alerts (at int, msg text); insert into alerts values (10, 'a'), (20, 'b'), (20, 'b');");
  running r(opts(file, kQueries));
  r.asleep();
  ASSERT_EQ(r.sink.size(), 1u);
  auto [snap, cs] = r.sink.at(0);
  EXPECT_TRUE(snap);
  EXPECT_EQ(cs.Upserts.size(), 4u);  // database, schema, two tables
  ASSERT_EQ(cs.Events.size(), 2u);   // the doubled row once
  EXPECT_EQ(cs.Events[0].Message, "a");
  EXPECT_EQ(r.health(), "");

  // Only the series query runs: nothing is sent.
  r.advance(500ms);
  r.asleep();
  EXPECT_EQ(r.sink.size(), 1u);

  // The events query again over the same rows: nothing new.
  Write(file, "insert into orders values (9)");
  r.advance(500ms);
  r.asleep();
  EXPECT_EQ(r.sink.size(), 1u);

  // A row gone for a run, then back, is reported again; a new row once.
  Write(file, "delete from alerts where msg = 'a'");
  r.advance(1s);
  r.asleep();
  EXPECT_EQ(r.sink.size(), 1u);
  Write(file, "insert into alerts values (10, 'a'), (30, 'c')");
  r.advance(1s);
  r.asleep();
  ASSERT_EQ(r.sink.size(), 2u);
  auto [snap2, d] = r.sink.at(1);
  EXPECT_FALSE(snap2);
  EXPECT_TRUE(d.Upserts.empty());
  ASSERT_EQ(d.Events.size(), 2u);
  EXPECT_EQ(d.Events[0].Message, "a");
  EXPECT_EQ(d.Events[1].Message, "c");

  // The host's questions.
  auto evs = r.m.QueryEvents(base::Background(), module::EventQuery{});
  ASSERT_TRUE(evs.has_value());
  EXPECT_EQ(evs->size(), 4u);
  model::EntityRef orders = entityRef(model::ModuleID("shop"), "table", "main.orders");
  data::SeriesQuery sq;
  sq.Metrics = {"orders.count", "table.rows", "nothing"};
  auto series = r.m.QuerySeries(base::Background(), sq);
  ASSERT_TRUE(series.has_value());
  // In ref order (alerts, then orders), each entity's metrics in the query's order.
  std::vector<std::string> got;
  for (const data::Series& s : *series) got.push_back(s.Ref.Entity.String() + " " + s.Ref.Metric);
  EXPECT_EQ(got, (std::vector<std::string>{"shop/table/main.alerts table.rows", "shop/table/main.orders orders.count",
                                           "shop/table/main.orders table.rows"}));
  EXPECT_EQ((*series)[1].Ref.Entity, orders);
  EXPECT_EQ((*series)[1].Unit.view(), "count");
  std::vector<double> counts;
  for (const data::Point& p : (*series)[1].Points) counts.push_back(p.V);
  EXPECT_EQ(counts, (std::vector<double>{1, 1, 2, 2, 2}));
  sq.Window = data::TimeWindow{r.clock.Now(), r.clock.Now() + 1s};
  sq.Step = base::Hour;
  sq.Entities = {orders};
  series = r.m.QuerySeries(base::Background(), sq);
  ASSERT_TRUE(series.has_value());
  ASSERT_EQ(series->size(), 2u);
  EXPECT_TRUE((*series)[0].Points.empty());

  std::vector<std::string> metrics;
  for (const module::Metric& m : r.m.Metrics()) metrics.push_back(m.Name + " " + m.Description);
  EXPECT_EQ(metrics, (std::vector<std::string>{"table.rows estimated rows in the table",
                                               "database.size the database's size on disk",
                                               "orders.count from query sizes"}));

  // The catalogue's tick sends what changed (the orders' row count), and a
  // change set even when nothing changed.
  r.advance(57s);
  r.asleep();
  ASSERT_EQ(r.sink.size(), 3u);
  auto [snap3, upd] = r.sink.at(2);
  EXPECT_FALSE(snap3);
  auto changed = std::find_if(upd.Upserts.begin(), upd.Upserts.end(), [&](const model::Entity& e) { return e.Ref == orders; });
  ASSERT_NE(changed, upd.Upserts.end());
  EXPECT_EQ(changed->Attrs.at("rows").Num(), 9);
  r.advance(60s);
  r.asleep();
  ASSERT_EQ(r.sink.size(), 4u);
  EXPECT_TRUE(r.sink.at(3).second.Empty());
  r.stop();
  EXPECT_FALSE(r.result);
}

TEST(Module, DownAtStartThenFailingLines) {
  TempDir dir;
  std::string file = dir.path + "/late.db";
  running r(opts(file, kQueries));
  r.asleep();
  EXPECT_EQ(r.health(), "reading the schema: stat " + file + ": No such file or directory");
  EXPECT_EQ(r.sink.size(), 0u);

  // Retried after 10s, not woken in between.
  Write(file,
        "create table orders (id integer primary key); create table alerts (at int, msg text);"
        "insert into alerts values (1, 'x');");
  r.advance(9s);
  r.asleep();
  EXPECT_EQ(r.sink.size(), 0u);
  r.advance(1s);
  r.asleep();
  ASSERT_EQ(r.sink.size(), 1u);
  EXPECT_EQ(r.sink.at(0).second.Events.size(), 1u);  // the queries ran in the same tick
  EXPECT_EQ(r.health(), "");

  // The file goes: the catalogue and both queries fail, catalogue first.
  std::filesystem::remove(file);
  r.advance(60s);
  r.asleep();
  std::string gone = "stat " + file + ": No such file or directory";
  EXPECT_EQ(r.health(), "reading the schema: " + gone + "\nquery sizes: " + gone + "\nquery alerts: " + gone);
  // A query that succeeds again clears its line.
  Write(file, "create table orders (id integer primary key)");
  r.advance(500ms);
  r.asleep();
  EXPECT_EQ(r.health(), "reading the schema: " + gone + "\nquery alerts: " + gone);
}

TEST(Module, QueryErrorsAndUnreadableSecret) {
  TempDir dir;
  std::string file = dir.path + "/shop.db";
  Write(file, "create table orders (id integer primary key)");
  {
    running r(opts(file, "  queries:\n  - name: q\n    sql: select 1 as a\n    table: main.nope\n"
                         "    series: {metrics: {m: {field: a}}}\n  - name: r\n    sql: select 1 as a\n"
                         "    series: {metrics: {m2: {field: b}}}\n"));
    r.asleep();
    EXPECT_EQ(r.health(), "query q: table main.nope is not in the schemas shown\n"
                          "query r: no column b in the results (a)");
  }
  ::unsetenv("VANTREL_SQL_NO_DSN");
  running r("  driver: postgres\n  secret_env: VANTREL_SQL_NO_DSN\n");
  r.asleep();
  EXPECT_EQ(r.health(), "secret_env: VANTREL_SQL_NO_DSN is not set");
  r.stop();
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.sink.size(), 0u);
}

TEST(Module, StoppedDuringAReadRecordsNothing) {
  TempDir dir;
  std::string file = dir.path + "/shop.db";
  Write(file, "create table t (a)");
  running r(opts(file, "  timeout: 5m\n  queries:\n  - name: slow\n    sql: with recursive c(x) as (select 1 union all "
                       "select x + 1 from c) select count(*) as n from c\n    series: {metrics: {n: {field: n}}}\n"));
  std::this_thread::sleep_for(50ms);
  r.stop();
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.health(), "");
  EXPECT_EQ(r.m.Info().Kind, "sql");
}

}  // namespace
}  // namespace vantrel::sql
