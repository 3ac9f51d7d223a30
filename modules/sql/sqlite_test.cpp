// The catalogue, world, queries and the read-only guarantees against real
// SQLite files.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "modules/sql/catalog.h"
#include "modules/sql/query.h"
#include "modules/sql/sqlite_test.h"
#include "modules/sql/value.h"

namespace vantrel::sql {
namespace {

using testing::Open;
using testing::TempDir;
using testing::Write;

// The row IDs have gaps on purpose of the checks below: customers holds 2 rows with 7 as its
// largest ID, orders 3 rows with 9, so an estimate from the largest ID differs from a true count.
// The table tags has no row ID at all, staff refers to itself, and the autoincrement in seq makes
// SQLite add its own sqlite_sequence table.
const char* kSqliteShop = R"(
  create table customers (id integer primary key, name text);
  create table orders (id integer primary key, customer integer references customers(id), total real);
  create table staff (id integer primary key, boss integer references staff(id));
  create table empty (id integer primary key);
  create table tags (name text primary key, n int) without rowid;
  create table seq (id integer primary key autoincrement);
  create view big as select * from orders where total > 10;
  insert into customers values (1, 'a'), (7, 'b');
  insert into orders values (1, 1, 5), (2, 7, 50), (9, 1, 12);
  insert into tags values ('x', 1);
  insert into seq default values;
)";

// The pointer leads into the catalog passed in, so it is valid only while that catalog lives and
// its tables stay unchanged. An unknown name gives nullptr.
const table* findSqlite(const catalog& c, std::string_view name) {
  for (const table& t : c.tables) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

TEST(SQLiteCatalog, TablesRowsAndKeys) {
  TempDir dir;
  std::string file = dir.path + "/shop.db";
  Write(file, kSqliteShop);
  auto d = Open(file);
  auto c = readCatalog(base::Background(), *d, std::vector<std::string>{"main"});
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->name, "shop");
  EXPECT_EQ(c->version, sqlite3_libversion());
  EXPECT_EQ(c->size, double(std::filesystem::file_size(file)));

  std::vector<std::string> names;
  for (const table& t : c->tables) names.push_back(t.name);
  // Views are listed among the tables, in name order, and SQLite's own sqlite_sequence is left
  // out.
  EXPECT_EQ(names, (std::vector<std::string>{"big", "customers", "empty", "orders", "seq", "staff", "tags"}));

  struct tc {
    const char* name;
    const char* typ;
    int64_t columns;
    double rows;
  };
  // -1 means that there is no estimate: tags has no row ID to take one from, and big is a view.
  // The empty table gives 0, which is a known size and not the same as -1.
  for (const tc& w : {tc{"customers", "table", 2, 7}, tc{"orders", "table", 3, 9}, tc{"empty", "table", 1, 0},
                      tc{"tags", "table", 2, -1}, tc{"big", "view", 3, -1}}) {
    const table* t = findSqlite(*c, w.name);
    ASSERT_NE(t, nullptr) << w.name;
    EXPECT_EQ(t->typ, w.typ) << w.name;
    EXPECT_EQ(t->columns, w.columns) << w.name;
    EXPECT_EQ(t->rows, w.rows) << w.name;
  }

  world wd = buildWorld(model::ModuleID("shop"), "sqlite", *c, model::TimePoint{});
  auto ref = [](std::string_view kind, std::string_view native) { return entityRef(model::ModuleID("shop"), kind, native); };
  ASSERT_TRUE(wd.ents.contains(ref("database", "shop")));
  const model::Entity& db = wd.ents.at(ref("database", "shop"));
  EXPECT_EQ(db.Status.Level, model::StatusLevel::OK);
  EXPECT_EQ(db.Attrs.at("driver").Str(), "sqlite");
  EXPECT_EQ(wd.ents.at(ref("table", "main.orders")).Attrs.at("rows").Num(), 9);
  // An unknown row count leaves the attribute out, so -1 never shows up as a number of rows here.
  EXPECT_FALSE(wd.ents.at(ref("table", "main.big")).Attrs.contains("rows"));
  EXPECT_EQ(wd.ents.at(ref("table", "main.staff")).Status.Level, model::StatusLevel::Unknown);
  // The edge runs from the table that holds the foreign key to the table it refers to.
  EXPECT_TRUE(wd.edges.contains(model::EdgeKey{ref("table", "main.orders"), ref("table", "main.customers"),
                                               model::Relation("depends_on")}));
  EXPECT_TRUE(wd.edges.contains(model::EdgeKey{ref("sql/schema", "main"), ref("table", "main.orders"),
                                               model::Relation("parent_of")}));
  EXPECT_TRUE(wd.edges.contains(model::EdgeKey{ref("database", "shop"), ref("sql/schema", "main"),
                                               model::Relation("parent_of")}));
  // 1 database + 1 schema + 7 tables; schema, 7 tables and one key, no self edge.
  EXPECT_EQ(wd.ents.size(), 9u);
  EXPECT_EQ(wd.edges.size(), 9u);

  // After an analysis the statistics' estimate wins over the largest row ID.
  Write(file, "analyze");
  c = readCatalog(base::Background(), *d, std::vector<std::string>{"main"});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(findSqlite(*c, "orders")->rows, 3);
  EXPECT_EQ(findSqlite(*c, "tags")->rows, 1);
  EXPECT_EQ(findSqlite(*c, "sqlite_stat1"), nullptr);

  // One schema that can't be read fails the whole catalogue, even though main was listed first and
  // is readable.
  auto none = readCatalog(base::Background(), *d, std::vector<std::string>{"main", "other"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "schema other: no such table: other.sqlite_schema");
}

TEST(SQLiteCatalog, NamesAndQuoting) {
  // Only the last extension is cut, and a name that merely begins with a dot stays whole.
  EXPECT_EQ(sqliteName("/srv/shop.db"), "shop");
  EXPECT_EQ(sqliteName("/srv/archive.tar.gz"), "archive.tar");
  EXPECT_EQ(sqliteName("/srv/shop"), "shop");
  EXPECT_EQ(sqliteName("/srv/.db"), ".db");
  EXPECT_EQ(quoteIdent("we\"ird"), "\"we\"\"ird\"");

  TempDir dir;
  std::string file = dir.path + "/odd.db";
  // In SQL the doubled quote stands for one, so the table is named we"ird. Its single row has ID
  // 4, which is why 4 rows are expected below.
  Write(file, "create table \"we\"\"ird\" (id integer primary key); insert into \"we\"\"ird\" values (4);");
  auto c = readCatalog(base::Background(), *Open(file), std::vector<std::string>{"main"});
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_EQ(c->tables.size(), 1u);
  EXPECT_EQ(c->tables[0].rows, 4);
}

TEST(SQLiteRead, RefusesWritesAndLeavesTheFileAlone) {
  TempDir dir;
  std::string file = dir.path + "/shop.db";
  Write(file, kSqliteShop);
  // Taken after Write and before Open, so a later change of the file's time would come from the
  // reads under test.
  auto before = std::filesystem::last_write_time(file);
  auto d = Open(file);
  // Besides the plain delete, these try to end the transaction first, to put a write behind a
  // harmless select, to switch off the read-only setting and to create a second file by attaching
  // it.
  for (const char* sql : {"delete from orders", "commit; delete from orders", "select 1; delete from orders",
                          "pragma query_only = 0", "attach 'other.db' as x", "create table t (a)"}) {
    query q{.name = "w", .sql = sql};
    auto r = runQuery(base::Background(), *d, q);
    EXPECT_FALSE(r.has_value()) << sql;
  }
  // The same handle must still work after the refused statements, and all three orders must still
  // be there.
  auto count = runQuery(base::Background(), *d, query{.name = "n", .sql = "select count(*) from orders"});
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(count->rows[0][0].i, 3);
  EXPECT_EQ(std::filesystem::last_write_time(file), before);
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/other.db"));

  // A name that would read as URI parameters is only a name.
  std::string tricky = dir.path + "/x?mode=rwc.db";
  auto t = readCatalog(base::Background(), *Open(tricky), std::vector<std::string>{"main"});
  ASSERT_FALSE(t.has_value());
  EXPECT_FALSE(std::filesystem::exists(tricky));
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/x"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
}

TEST(SQLiteRead, BadFiles) {
  TempDir dir;
  std::string junk = dir.path + "/junk.db";
  // The temporary stream closes at the end of this statement, so the 4096 bytes are on file before
  // it is opened.
  std::ofstream(junk) << std::string(4096, 'x');
  std::string locked = dir.path + "/locked.db";
  Write(locked, kSqliteShop);

  struct tc {
    std::string file;
    std::string want;
  };
  // Opening succeeds even for a junk or missing file; the error appears with the first read.
  for (const tc& c : {tc{junk, "file is not a database"},
                      tc{dir.path + "/missing.db", "stat " + dir.path + "/missing.db: No such file or directory"}}) {
    auto r = readCatalog(base::Background(), *Open(c.file), std::vector<std::string>{"main"});
    ASSERT_FALSE(r.has_value()) << c.file;
    EXPECT_EQ(r.error().Text(), c.want);
  }

  // A writer holding the file's exclusive lock: the read waits its second and fails as locked.
  sqlite3* w = nullptr;
  // This second connection keeps its transaction open across the read, which is what holds the
  // lock.
  ASSERT_EQ(sqlite3_open(locked.c_str(), &w), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(w, "pragma locking_mode = exclusive; begin exclusive; delete from orders;", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  auto r = readCatalog(base::Background(), *Open(locked), std::vector<std::string>{"main"});
  // Release the lock and close before the assertions: a failing ASSERT returns from the test and
  // would leave the connection open.
  sqlite3_exec(w, "rollback", nullptr, nullptr, nullptr);
  sqlite3_close(w);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "database is locked");
}

TEST(SQLiteRead, DeadlineInterruptsALongQuery) {
  TempDir dir;
  std::string file = dir.path + "/a.db";
  Write(file, "create table t (a)");
  auto d = Open(file, 200 * base::Millisecond);
  // The recursion has no limit, so the count never finishes by itself and only the 200 ms deadline
  // can end the test.
  query q{.name = "slow",
          .sql = "with recursive c(x) as (select 1 union all select x + 1 from c) select count(*) from c"};
  auto r = runQuery(base::Background(), *d, q);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "took longer than 200ms");
}

TEST(SQLiteRead, ResultsStopAtAThousandRows) {
  TempDir dir;
  std::string file = dir.path + "/a.db";
  Write(file, "create table t (a)");
  // 5000 rows are on offer, and reaching the cap counts as success, not as an error.
  auto r = runQuery(base::Background(), *Open(file),
                    query{.name = "many", .sql = "with recursive c(x) as (select 1 union all select x + 1 from c "
                                                 "limit 5000) select x as N, 'v' || x as Label from c"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rows.size(), 1000u);
  EXPECT_EQ(r->cols, (std::vector<std::string>{"N", "Label"}));
  // "n" finds the column "N", as column names are matched without regard to case.
  EXPECT_EQ(*r->column("n"), 0u);
  EXPECT_EQ(r->column("nope").error().Text(), "no column nope in the results (N, Label)");
}

}  // namespace
}  // namespace vantrel::sql
