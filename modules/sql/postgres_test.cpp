// The catalogue, queries and failures against a private PostgreSQL cluster
// and against peers that refuse or stall.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "modules/sql/catalog.h"
#include "modules/sql/live_test.h"
#include "modules/sql/query.h"

namespace vantrel::sql {
namespace {

std::unique_ptr<database> openDSN(const std::string& dsn, base::Duration timeout = 5 * base::Second) {
  ::setenv("VANTREL_SQL_TEST_DSN", dsn.c_str(), 1);
  options o;
  o.driver = "postgres";
  o.secret.SecretEnv = "VANTREL_SQL_TEST_DSN";
  o.timeout = timeout;
  auto d = open(o);
  EXPECT_TRUE(d.has_value()) << d.error().Text();
  return d ? std::move(*d) : nullptr;
}

const char* kShop = R"(
  create schema shop;
  create schema other;
  create table other.regions (id int primary key);
  create table shop.customers (id int primary key, name text, region int references other.regions(id));
  create table shop.orders (id int primary key, customer int references shop.customers(id), total numeric,
                            at timestamptz, placed timestamp, day date, paid bool, raw bytea);
  create table shop.staff (id int primary key, boss int references shop.staff(id));
  create table shop.fresh (id int);
  create table shop.events (id int, at date) partition by range (at);
  create table shop.events_2024 partition of shop.events for values from ('2024-01-01') to ('2025-01-01');
  create view shop.big as select * from shop.orders where total > 10;
  insert into shop.customers select g, 'c' || g from generate_series(1, 50) g;
  insert into shop.orders values (1, 1, 12.5, '2024-05-01 10:00:00+02', '2024-05-01 10:00:00', '2024-05-01', true, '\x4142');
  create materialized view shop.totals as select customer, sum(total) from shop.orders group by customer;
  analyze shop.customers;
  analyze shop.totals;
)";

struct PG : ::testing::Test {
  static void SetUpTestSuite() {
    auto& pg = live::Postgres::Get();
    if (!pg.started) return;
    if (pg.Exec("select 1", "shopdb").empty()) return;
    ASSERT_EQ(pg.Exec("create database shopdb"), "");
    ASSERT_EQ(pg.Exec(kShop, "shopdb"), "");
  }
};

const table* find(const catalog& c, std::string_view q) {
  for (const table& t : c.tables) {
    if (t.qualified() == q) return &t;
  }
  return nullptr;
}

TEST_F(PG, Catalogue) {
  REQUIRE_POSTGRES(pg);
  auto d = openDSN(pg.dsn("shopdb"));
  auto c = readCatalog(base::Background(), *d, std::vector<std::string>{"shop", "missing"});
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->name, "shopdb");
  EXPECT_TRUE(c->version.starts_with("15")) << c->version;
  EXPECT_GT(c->size, 1e6);
  EXPECT_EQ(c->schemas, std::vector<std::string>{"shop"});
  std::vector<std::string> names;
  for (const table& t : c->tables) names.push_back(t.qualified());
  EXPECT_EQ(names, (std::vector<std::string>{"shop.big", "shop.customers", "shop.events", "shop.fresh",
                                             "shop.orders", "shop.staff", "shop.totals"}));
  struct tc {
    const char* name;
    const char* typ;
    int64_t columns;
    double rows;
  };
  for (const tc& w : {tc{"shop.customers", "table", 3, 50}, tc{"shop.big", "view", 8, -1},
                      tc{"shop.totals", "materialized view", 2, 1}, tc{"shop.fresh", "table", 1, -1},
                      tc{"shop.events", "table", 2, -1}}) {
    const table* t = find(*c, w.name);
    ASSERT_NE(t, nullptr) << w.name;
    EXPECT_EQ(t->typ, w.typ) << w.name;
    EXPECT_EQ(t->columns, w.columns) << w.name;
    EXPECT_EQ(t->rows, w.rows) << w.name;
  }
  world wd = buildWorld(model::ModuleID("pg"), "postgres", *c, model::TimePoint{});
  size_t depends = 0;
  for (const auto& [k, e] : wd.edges) depends += k.Rel.view() == "depends_on";
  EXPECT_EQ(depends, 1u);  // orders -> customers; not to other.regions, not staff to itself
  EXPECT_TRUE(wd.edges.contains(model::EdgeKey{entityRef(model::ModuleID("pg"), "table", "shop.orders"),
                                               entityRef(model::ModuleID("pg"), "table", "shop.customers"),
                                               model::Relation("depends_on")}));

  auto all = readCatalog(base::Background(), *d, std::nullopt);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->schemas, (std::vector<std::string>{"other", "public", "shop"}));
}

TEST_F(PG, ValuesAndSettings) {
  REQUIRE_POSTGRES(pg);
  auto d = openDSN(pg.dsn("shopdb") + " options='-c default_transaction_read_only=off' application_name=x",
                   1500 * base::Millisecond);
  auto r = runQuery(base::Background(), *d,
                    query{.name = "v",
                          .sql = "select total, at, placed, day, paid, raw, id, current_setting('application_name'), "
                                 "current_setting('statement_timeout'), current_setting('transaction_read_only') "
                                 "from shop.orders"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->rows.size(), 1u);
  const row& x = r->rows[0];
  EXPECT_EQ(x[0].k, value::kind::text);
  EXPECT_EQ(x[0].s, "12.5");
  constexpr int64_t kMay1 = 1714521600ll * 1000000000;
  EXPECT_EQ(x[1].k, value::kind::time);
  EXPECT_EQ(x[1].i, kMay1 + 8 * 3600ll * 1000000000);
  EXPECT_EQ(x[2].i, kMay1 + 10 * 3600ll * 1000000000);
  EXPECT_EQ(x[3].i, kMay1);
  EXPECT_EQ(x[4].k, value::kind::boolean);
  EXPECT_TRUE(x[4].b);
  EXPECT_EQ(x[5].k, value::kind::bytes);
  EXPECT_EQ(x[5].s, "AB");
  EXPECT_EQ(x[6].k, value::kind::integer);
  EXPECT_EQ(x[7].s, "vantrel");
  EXPECT_EQ(x[8].s, "1500ms");
  EXPECT_EQ(x[9].s, "on");
}

TEST_F(PG, RefusesWrites) {
  REQUIRE_POSTGRES(pg);
  auto d = openDSN(pg.dsn("shopdb"));
  struct tc {
    const char* sql;
    const char* want;
  };
  for (const tc& c : {tc{"delete from shop.staff", "cannot execute DELETE in a read-only transaction"},
                      tc{"commit; delete from shop.customers", "cannot insert multiple commands into a prepared statement"},
                      tc{"set transaction read write; insert into shop.staff values (9, null)",
                         "cannot insert multiple commands into a prepared statement"},
                      tc{"create table shop.t (a int)", "cannot execute CREATE TABLE in a read-only transaction"}}) {
    auto r = runQuery(base::Background(), *d, query{.name = "w", .sql = c.sql});
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // A transaction made writable by the owner's one statement is still rolled back.
  auto rw = runQuery(base::Background(), *d, query{.name = "w", .sql = "set transaction read write"});
  ASSERT_TRUE(rw.has_value()) << rw.error().Text();
  auto n = runQuery(base::Background(), *d, query{.name = "n", .sql = "select count(*) from shop.customers"});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->rows[0][0].i, 50);
}

TEST_F(PG, DeadlineCapAndRedaction) {
  REQUIRE_POSTGRES(pg);
  auto d = openDSN(pg.dsn("shopdb"), base::Second);
  auto start = std::chrono::steady_clock::now();
  auto slow = runQuery(base::Background(), *d, query{.name = "s", .sql = "select pg_sleep(10)"});
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().Text(), "took longer than 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));

  auto many = runQuery(base::Background(), *d, query{.name = "m", .sql = "select generate_series(1, 10000000) as g"});
  ASSERT_TRUE(many.has_value()) << many.error().Text();
  EXPECT_EQ(many->rows.size(), 1000u);
  EXPECT_EQ(many->rows[999][0].i, 1000);

  // The handle is still good after the cap's cancel.
  auto after = runQuery(base::Background(), *d, query{.name = "a", .sql = "select 1"});
  ASSERT_TRUE(after.has_value()) << after.error().Text();

  auto quoted = runQuery(base::Background(), *d, query{.name = "q", .sql = "select * from \"" + pg.dir + "\""});
  ASSERT_FALSE(quoted.has_value());
  EXPECT_EQ(quoted.error().Text(), "relation \"[redacted]\" does not exist");
}

// A loopback port that nothing listens on, and one that accepts connections
// into its backlog and never answers.
int freePort(bool listen) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  if (listen) {
    ::listen(fd, 4);
    return fd;
  }
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

TEST(PGPeers, RefusedAndStalling) {
  int port = freePort(false);
  auto d = openDSN("postgres://app:hunter2@127.0.0.1:" + std::to_string(port) + "/shop?sslmode=disable", base::Second);
  auto r = readCatalog(base::Background(), *d, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "cannot connect: nothing is listening at the server's address and port");

  int fd = freePort(true);
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  d = openDSN("host=127.0.0.1 port=" + std::to_string(ntohs(a.sin_port)) + " password=hunter2 sslmode=disable",
              base::Second);
  auto start = std::chrono::steady_clock::now();
  r = readCatalog(base::Background(), *d, std::nullopt);
  ::close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "took longer than 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vantrel::sql
