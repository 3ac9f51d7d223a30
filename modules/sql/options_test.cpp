// Option checks and their messages, through Configure as the host calls it.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/yaml.h"
#include "modules/sql/database.h"
#include "modules/sql/module.h"

namespace vantrel::sql {
namespace {

module::Config config(const std::string& body, int line = 40) {
  auto root = yaml::Parse("options:\n" + body);
  EXPECT_TRUE(root.has_value()) << body;
  return module::Config{"db", line, root->Find("options")};
}

std::string configure(const std::string& body) {
  Module m;
  base::Error err = m.Configure(base::Background(), config(body));
  return err ? err.Text() : "";
}

const std::string kSeries = "    series: {metrics: {n: {field: n}}}\n";

TEST(Options, Messages) {
  struct tc {
    std::string body, want;
  };
  const tc cases[] = {
      {"  driver: sqlite\n", "line 40: sqlite needs path"},
      {"  driver: sqlite\n  path: a.db\n  secret_env: DSN\n",
       "line 40: sqlite reads path; leave out secret_file, secret_env and secret_keyring"},
      {"  driver: postgres\n  secret_env: DSN\n  path: a.db\n",
       "line 40: postgres reads its DSN from secret_file, secret_env or secret_keyring; leave out path"},
      {"  driver: postgres\n", "line 40: postgres reads its DSN from secret_file, secret_env or secret_keyring"},
      {"  driver: postgres\n  secret_env: DSN\n  secret_file: f\n",
       "line 40: set only one of secret_file, secret_env or secret_keyring"},
      {"  driver: mysql\n", "line 40: driver must be sqlite or postgres, not \"mysql\""},
      {"  path: a.db\n", "line 40: driver must be sqlite or postgres, not \"\""},
      {"  driver: sqlite\n  path: a.db\n  timeout: 100ms\n", ""},
      {"  driver: sqlite\n  path: a.db\n  timeout: 5m\n", ""},
      {"  driver: sqlite\n  path: a.db\n  timeout: 99ms\n", "line 40: timeout 99ms must be between 100ms and 5m"},
      {"  driver: sqlite\n  path: a.db\n  timeout: 5m1s\n", "line 40: timeout 5m1s must be between 100ms and 5m"},
      {"  driver: sqlite\n  path: a.db\n  interval: 50ms\n  queries: [{name: 'BAD'}]\n",
       "line 40: interval 50ms is below 100ms"},
      {"  driver: sqlite\n  path: a.db\n  schemas: [main, '']\n", "line 40: schemas: an empty name"},
      {"  driver: sqlite\n  path: a.db\n  queries:\n  - name: q\n    sql: select 1\n    interval: 50ms\n" + kSeries,
       "line 40: queries[0] (q): interval 50ms is below 100ms"},
      {"  driver: sqlite\n  path: a.db\n  queries:\n  - name: Q\n    sql: select 1\n" + kSeries,
       "line 40: queries[0] (Q): name must be lowercase letters, digits, '_', '-' or '.'"},
      {"  driver: sqlite\n  path: a.db\n  queries:\n  - sql: select 1\n" + kSeries,
       "line 40: queries[0]: name must be lowercase letters, digits, '_', '-' or '.'"},
      {"  driver: sqlite\n  path: a.db\n  queries:\n  - name: q\n    sql: '  '\n" + kSeries,
       "line 40: queries[0] (q): no sql"},
      {"  driver: sqlite\n  path: a.db\n  queries:\n  - name: q\n    sql: select 1\n    table: orders\n" + kSeries,
       "line 40: queries[0] (q): table \"orders\" must be schema.table"},
      {"  driver: sqlite\n  path: a.db\n  queries:\n  - name: q\n    sql: select 1\n    table: a.b.c\n" + kSeries, ""},
      {"  driver: sqlite\n  path: a.db\n  queries:\n  - name: q\n    sql: select 1\n",
       "line 40: queries[0] (q): give series or events"},
      {"  driver: sqlite\n  path: a.db\n  queries:\n  - name: q\n    sql: select 1\n    events: {time: t, message: m}\n" +
           kSeries,
       "line 40: queries[0] (q): give series or events, not both"},
      {"  driver: sqlite\n  path: a.db\n  queries:\n  - name: q\n    sql: select 1\n    events: {time: t}\n",
       "line 40: queries[0] (q): events: time and message are both needed"},
      {"  driver: sqlite\n  path: a.db\n  queries:\n  - name: q\n    sql: select 1\n    series: {metrics: {}}\n",
       "line 40: queries[0] (q): series: no metrics"},
      {"  driver: sqlite\n  path: a.db\n  queries:\n  - name: q\n    sql: select 1\n"
       "    series: {metrics: {table.rows: {field: n}}}\n",
       "line 40: queries[0] (q): metric table.rows is the module's own"},
      {"  driver: sqlite\n  path: a.db\n  queries:\n  - name: q\n    sql: select 1\n" + kSeries +
           "  - name: r\n    sql: select 1\n" + kSeries,
       "line 40: queries[1] (r): metric n is also in another query"},
      {"  driver: sqlite\n  path: a.db\n  queries:\n  - name: q\n    sql: select 1\n" + kSeries +
           "  - name: q\n    sql: select 1\n    events: {time: t, message: m}\n",
       "line 40: queries[1] (q): name q is used twice"},
      {"  driver: sqlite\n  path: a.db\n  queries:\n  - name: q\n    sql: select 1\n"
       "  - name: orders\n    sql: select 1\n    series: {metrics: {orders.count: {unit: count}}}\n",
       "line 40: queries[0] (q): give series or events"},
      {"  driver: sqlite\n  path: a.db\n  queries:\n  - name: q\n    sql: select 1\n    series: {metrics: {M: {field: n}}}\n",
       "line 40: queries[0] (q): metric M: a name must be lowercase letters, digits, '_', '-' or '.'"},
      {"  driver: sqlite\n  path: a.db\n  queries:\n  - name: q\n    sql: select 1\n"
       "    series: {time: t, metrics: {m: {field: t}}}\n",
       "line 40: queries[0] (q): metric m: t is the time column"},
      {"  driver: sqlite\n  path: a.db\n  queries:\n  - name: q\n    sql: select 1\n"
       "    series: {metrics: {m: {field: n, unit: furlongs}}}\n",
       "line 40: queries[0] (q): metric m: unknown unit"},
  };
  for (const tc& c : cases) {
    std::string got = configure(c.body);
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.body;
    } else {
      EXPECT_TRUE(got.starts_with(c.want)) << c.body << "\n got: " << got;
    }
  }
}

TEST(Options, SecondQueryMetricWithoutField) {
  EXPECT_EQ(configure("  driver: sqlite\n  path: a.db\n  queries:\n  - name: q\n    sql: select 1\n" + kSeries +
                      "  - name: orders\n    sql: select 1\n    series: {metrics: {orders.count: {unit: count}}}\n"),
            "line 40: queries[1] (orders): metric orders.count: no field");
}

TEST(Options, Defaults) {
  options o;
  auto cfg = config("  driver: sqlite\n  path: a.db\n  interval: 30s\n  queries:\n  - name: q\n    sql: select 1\n" + kSeries);
  ASSERT_FALSE(cfg.Decode(o));
  ASSERT_FALSE(o.validate());
  ASSERT_TRUE(o.schemas.has_value());
  EXPECT_EQ(*o.schemas, std::vector<std::string>{"main"});
  EXPECT_EQ(o.queries[0].interval, 30 * base::Second);
  EXPECT_EQ(o.timeout, 5 * base::Second);

  options empty;
  ASSERT_FALSE(config("  driver: sqlite\n  path: a.db\n  schemas: []\n").Decode(empty));
  ASSERT_FALSE(empty.validate());
  EXPECT_TRUE(empty.schemas->empty());

  EXPECT_TRUE(configure("  driver: sqlite\n  path: a.db\n  colour: red\n").find("unknown option \"colour\"") !=
              std::string::npos);
}

TEST(Options, SQLiteDSNAndPaths) {
  EXPECT_EQ(sqliteDSN("/srv/data/my data.db"),
            "file:///srv/data/my%20data.db?mode=ro&_query_only=1&_defensive=1&_pragma=busy_timeout(1000)");
  EXPECT_EQ(sqliteDSN("/x?mode=rwc#%.db").substr(0, 25), "file:///x%3Fmode=rwc%23%2");

  ::setenv("HOME", "/home/owner", 1);
  options o;
  o.driver = "sqlite";
  o.path = "~/data/shop.db";
  auto d = open(o);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)->path, "/home/owner/data/shop.db");
  o.path = "~data/./x/../shop.db";
  d = open(o);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)->path, std::filesystem::current_path().string() + "/~data/shop.db");
}

TEST(Options, DSNThatDoesNotParseIsNeverShown) {
  ::setenv("VANTREL_SQL_BAD_DSN", "host=db password='s3cret", 1);
  options o;
  o.driver = "postgres";
  o.secret.SecretEnv = "VANTREL_SQL_BAD_DSN";
  auto d = open(o);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), "the DSN cannot be parsed; check its form against the guide");

  ::setenv("VANTREL_SQL_DSN", "postgres://app:pw-9@db1.internal,db2.internal/shop", 1);
  o.secret.SecretEnv = "VANTREL_SQL_DSN";
  d = open(o);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)->redact("no route to db2.internal (pw-9)"), "no route to [redacted] ([redacted])");
  o.secret.SecretEnv = "VANTREL_SQL_UNSET";
  d = open(o);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), "secret_env: VANTREL_SQL_UNSET is not set");
}

}  // namespace
}  // namespace vantrel::sql
