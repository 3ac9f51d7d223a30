#pragma once
// What the module reads about the database itself (name, version, size,
// schemas, tables and views with row estimates, foreign keys), and the
// world of entities and edges built from one such reading.
//
// Threading: readCatalog runs on the run thread without the module's lock;
// buildWorld is pure.
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sdk/model/record.h"
#include "sdk/module/tracker.h"
#include "modules/sql/database.h"

namespace vantrel::sql {

struct table {
  std::string schema;
  std::string name;
  std::string typ;  // "table", "view" or "materialized view"
  int64_t columns = 0;
  double rows = -1;  // -1: neither count nor estimate
  std::string qualified() const { return schema + "." + name; }
};

struct foreignKey {
  std::string from;
  std::string to;
};

struct catalog {
  std::string name;
  std::string version;
  double size = 0;
  std::vector<std::string> schemas;
  std::vector<table> tables;
  std::vector<foreignKey> keys;
};

struct world {
  module::EntityMap ents;
  module::EdgeMap edges;
};

// One read; schemas empty-optional means every non-system schema.
[[nodiscard]] base::Result<catalog> readCatalog(const base::Context& ctx, const database& d,
                                                const std::optional<std::vector<std::string>>& schemas);
world buildWorld(const model::ModuleID& m, const std::string& driver, const catalog& c, model::TimePoint now);
// The ref of (m, kind, native); empty when a part is refused.
model::EntityRef entityRef(const model::ModuleID& m, std::string_view kind, std::string_view native);
// The file's base name less its extension.
std::string sqliteName(std::string_view path);
// A SQLite identifier in double quotes, inner quotes doubled.
std::string quoteIdent(std::string_view s);
// Runs a statement and calls fn on every row; rows closed in every case.
[[nodiscard]] base::Error each(const base::Context& ctx, tx& t, std::string_view sql, const rowFunc& fn,
                               const std::vector<param>& params = {});

}  // namespace vantrel::sql
