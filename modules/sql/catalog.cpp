/*
 * Reads the structure of a database into a catalog and turns a catalog into entities and edges.
 * readCatalog picks the reader for the driver and runs it inside one database::read; the SQLite
 * reader goes schema by schema and table by table, while the PostgreSQL reader takes tables and
 * keys for all chosen schemas with one query each. buildWorld then works from the catalog alone.
 * It must add entities before it links them, because link drops an edge whose ends are not both in
 * the world.
 */
#include "modules/sql/catalog.h"


#include "base/format.h"
#include "base/path.h"
#include "modules/sql/value.h"

namespace vantrel::sql {
namespace {

base::Error sqliteTable(const base::Context& ctx, tx& t, table& tb) {
  base::Error err = each(ctx, t, "select count(*) from pragma_table_info(?, ?)", [&](const row& r) {
    tb.columns = int64_t(number(r[0]).value_or(0));
    return base::Error();
  }, {param::Text(tb.name), param::Text(tb.schema)});
  if (err) return err;
  // A view stores no rows, so it keeps the -1 it was created with.
  if (tb.typ != "table") return {};
  std::optional<double> rows;
  // Tells "a row came" apart from "the value was null". max(rowid) on an empty table gives one row
  // holding null, which must end as 0 rows and not as unknown.
  bool ok = false;
  auto readRows = [&](const row& r) {
    ok = true;
    rows = number(r[0]);
    return errStop;
  };
  // sqlite_stat1 exists only once ANALYZE has run, so an error here is expected and leads to the
  // second query. Its stat text begins with the row count, and the cast keeps that leading number:
  // "120 3 1" becomes 120.
  err = each(ctx, t, "select cast(stat as integer) from " + quoteIdent(tb.schema) + ".sqlite_stat1 where tbl = ? limit 1",
             readRows, {param::Text(tb.name)});
  if (err || !ok) {
    ok = false;
    // The highest rowid is quick to find but only an estimate: rows 1, 2 and 9 give 9. A WITHOUT
    // ROWID table makes the query fail, which leaves tb.rows at -1 and does not fail the catalog.
    err = each(ctx, t, "select max(rowid) from " + quoteIdent(tb.schema) + "." + quoteIdent(tb.name), readRows);
    if (err) ok = false;
  }
  if (ok) tb.rows = rows.value_or(0);
  return {};
}

base::Error sqliteSchema(const base::Context& ctx, tx& t, const std::string& schema, catalog& c) {
  std::vector<table> tables;
  // In LIKE an underscore matches any character, so it is escaped to exclude only names that
  // really start with "sqlite_". The list is read to its end before the queries for each table
  // begin.
  base::Error err = each(ctx, t,
                         "select name, type from " + quoteIdent(schema) +
                             ".sqlite_schema where type in ('table', 'view') and name not like 'sqlite\\_%' escape '\\' "
                             "order by name",
                         [&](const row& r) {
                           tables.push_back(table{schema, text(r[0]), text(r[1]), 0, -1});
                           return base::Error();
                         });
  if (err) return err;
  for (table& tb : tables) {
    base::Error e = sqliteTable(ctx, t, tb);
    if (!e) {
      // A key over several columns gives one row per column; distinct leaves one row per
      // referenced table.
      e = each(ctx, t, "select distinct \"table\" from pragma_foreign_key_list(?, ?)", [&](const row& r) {
        // A SQLite foreign key cannot reach into another attached database, so the parent table
        // gets the schema of the child.
        c.keys.push_back(foreignKey{tb.qualified(), schema + "." + text(r[0])});
        return base::Error();
      }, {param::Text(tb.name), param::Text(schema)});
    }
    if (e) return base::Errorf("%s: %w", tb.name, e);
  }
  for (table& tb : tables) c.tables.push_back(std::move(tb));
  return {};
}

base::Result<catalog> sqliteCatalog(const base::Context& ctx, tx& t, const std::string& path,
                                    const std::vector<std::string>& schemas) {
  catalog c;
  c.name = sqliteName(path);
  c.schemas = schemas;
  bool got = false;
  base::Error err = each(ctx, t,
                         "select sqlite_version(), (select page_count from pragma_page_count), (select page_size from "
                         "pragma_page_size)",
                         [&](const row& r) {
                           got = true;
                           c.version = text(r[0]);
                           // Pages times page size gives bytes: 100 pages of 4096 are 409600. A
                           // null in either makes the size 0.
                           c.size = number(r[1]).value_or(0) * number(r[2]).value_or(0);
                           return errStop;
                         });
  if (err) return base::Fail(err);
  if (!got) return base::Fail(base::New("no row"));
  for (const std::string& s : schemas) {
    if (base::Error e = sqliteSchema(ctx, t, s, c)) return base::Fail(base::Errorf("schema %s: %w", s, e));
  }
  return c;
}

base::Result<catalog> postgresCatalog(const base::Context& ctx, tx& t,
                                      const std::optional<std::vector<std::string>>& want) {
  catalog c;
  base::Error err = each(ctx, t,
                         "select current_database(), current_setting('server_version'), "
                         "pg_database_size(current_database())",
                         [&](const row& r) {
                           c.name = text(r[0]);
                           c.version = text(r[1]);
                           c.size = number(r[2]).value_or(0);
                           return base::Error();
                         });
  if (err) return base::Fail(err);
  // The escaped underscore excludes pg_catalog and pg_toast but keeps a schema named "pgdata".
  err = each(ctx, t,
             "select nspname from pg_namespace where nspname <> 'information_schema'\n"
             "\t\tand nspname not like 'pg\\_%' order by nspname",
             [&](const row& r) {
               std::string n = text(r[0]);
               // A wanted schema that does not exist is simply absent from c.schemas, which bounds
               // the two queries below.
               if (!want || std::find(want->begin(), want->end(), n) != want->end()) c.schemas.push_back(n);
               return base::Error();
             });
  if (err) return base::Fail(err);
  // A partitioned table counts once, as its partitions are filtered out by relispartition. Column
  // numbers above 0 leave out the system columns, and dropped columns are not counted.
  err = each(ctx, t,
             "select n.nspname, c.relname,\n"
             "\t\tcase c.relkind when 'v' then 'view' when 'm' then 'materialized view' else 'table' end,\n"
             "\t\t(select count(*) from pg_attribute a where a.attrelid = c.oid and a.attnum > 0 and not "
             "a.attisdropped),\n"
             "\t\tc.reltuples\n"
             "\t\tfrom pg_class c join pg_namespace n on n.oid = c.relnamespace\n"
             "\t\twhere c.relkind in ('r', 'p', 'v', 'm') and not c.relispartition and n.nspname = any($1)\n"
             "\t\torder by 1, 2",
             [&](const row& r) {
               table tb{text(r[0]), text(r[1]), text(r[2]), int64_t(number(r[3]).value_or(0)),
                        number(r[4]).value_or(-1)};
               // PostgreSQL keeps no row estimate for a plain view, so whatever number came is
               // replaced by "unknown". A materialized view stores rows and keeps its estimate.
               if (tb.typ == "view") tb.rows = -1;
               c.tables.push_back(std::move(tb));
               return base::Error();
             },
             {param::List(c.schemas)});
  if (err) return base::Fail(err);
  // Only the referencing table must be in a chosen schema. If the referenced one is elsewhere, it
  // has no entity and link drops the edge.
  err = each(ctx, t,
             "select distinct fn.nspname || '.' || f.relname, tn.nspname || '.' || t.relname\n"
             "\t\tfrom pg_constraint k\n"
             "\t\tjoin pg_class f on f.oid = k.conrelid join pg_namespace fn on fn.oid = f.relnamespace\n"
             "\t\tjoin pg_class t on t.oid = k.confrelid join pg_namespace tn on tn.oid = t.relnamespace\n"
             "\t\twhere k.contype = 'f' and fn.nspname = any($1) order by 1, 2",
             [&](const row& r) {
               c.keys.push_back(foreignKey{text(r[0]), text(r[1])});
               return base::Error();
             },
             {param::List(c.schemas)});
  if (err) return base::Fail(err);
  return c;
}

}  // namespace

base::Error each(const base::Context& ctx, tx& t, std::string_view sql, const rowFunc& fn,
                 const std::vector<param>& params) {
  return t.each(ctx, sql, params, fn);
}

// For example, a"b becomes "a""b" with the outer quotes included.
std::string quoteIdent(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Only the last extension goes: "/data/shop.v2.db" gives "shop.v2".
std::string sqliteName(std::string_view path) {
  std::string base = base::BasePath(path);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return base;  // ".db" keeps its whole name
  return base.substr(0, dot);
}

base::Result<catalog> readCatalog(const base::Context& ctx, const database& d,
                                  const std::optional<std::vector<std::string>>& schemas) {
  catalog out;
  // The reader gets the context c handed to the callback and not the outer ctx, so that the
  // timeout set by read applies to its queries.
  base::Error err = d.read(ctx, [&](const base::Context& c, tx& t) -> base::Error {
    auto r = d.driver == "sqlite" ? sqliteCatalog(c, t, d.path, schemas.value_or(std::vector<std::string>{}))
                                  : postgresCatalog(c, t, schemas);
    if (!r) return r.error();
    out = std::move(*r);
    return {};
  });
  if (err) return base::Fail(err);
  return out;
}

model::EntityRef entityRef(const model::ModuleID& m, std::string_view kind, std::string_view native) {
  auto r = model::NewEntityRef(m.view(), kind, native);
  return r ? *r : model::EntityRef();
}

namespace {

// Returns an empty ref, and adds nothing, when a part is refused; link ignores such a ref. Adding
// the same ref twice keeps the later entity.
model::EntityRef add(world& w, const model::ModuleID& m, std::string_view kind, const std::string& native,
                     const std::string& name, model::TimePoint now, model::AttrMap attrs) {
  model::EntityRef ref = entityRef(m, kind, native);
  if (ref.empty()) return ref;
  model::Entity e;
  e.Ref = ref;
  e.Kind = model::Kind(kind);
  e.Name = name;
  e.Attrs = std::move(attrs);
  e.Source = m;
  e.Seen = now;
  w.ents[ref] = std::move(e);
  return ref;
}

void link(world& w, const model::ModuleID& m, const model::EntityRef& from, const model::EntityRef& to,
          std::string_view rel) {
  // The test for equal ends drops a table's foreign key to itself, such as an employee's manager.
  if (from.empty() || to.empty() || from == to || !w.ents.contains(from) || !w.ents.contains(to)) return;
  model::Edge e;
  e.From = from;
  e.To = to;
  e.Rel = model::Relation(rel);
  e.Source = m;
  w.edges[e.Key()] = std::move(e);
}

}  // namespace

world buildWorld(const model::ModuleID& m, const std::string& driver, const catalog& c, model::TimePoint now) {
  world w;
  model::AttrMap dbAttrs;
  dbAttrs["driver"] = model::String(driver);
  dbAttrs["version"] = model::String(c.version);
  dbAttrs["size"] = model::Number(c.size).In("bytes");
  model::EntityRef db = add(w, m, "database", c.name, c.name, now, std::move(dbAttrs));
  // Only the database gets a status here. The lookup also covers a refused name, whose empty ref
  // is not in the map.
  if (auto it = w.ents.find(db); it != w.ents.end()) it->second.Status.Level = model::StatusLevel::OK;
  for (const std::string& s : c.schemas) {
    model::EntityRef ref = add(w, m, "sql/schema", s, s, now, {});
    link(w, m, db, ref, "parent_of");
  }
  for (const table& t : c.tables) {
    model::AttrMap a;
    a["type"] = model::String(t.typ);
    a["columns"] = model::Number(double(t.columns));
    // An unknown count leaves the attribute out, so that it differs from a table with 0 rows.
    if (t.rows >= 0) a["rows"] = model::Number(t.rows);
    model::EntityRef ref = add(w, m, "table", t.qualified(), t.name, now, std::move(a));
    // Built from the same kind and native as the schema entity above, so both give the same ref.
    link(w, m, entityRef(m, "sql/schema", t.schema), ref, "parent_of");
  }
  for (const foreignKey& k : c.keys) link(w, m, entityRef(m, "table", k.from), entityRef(m, "table", k.to), "depends_on");
  return w;
}

}  // namespace vantrel::sql
