#pragma once
// One owner's query: run as written in a read-only transaction, at most
// 1000 rows kept, and its result read as series points or as events.
//
// Threading: runQuery runs on the run thread without the module's lock; the
// readers are pure.
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sdk/data/series.h"
#include "sdk/model/record.h"
#include "modules/sql/database.h"
#include "modules/sql/options.h"

namespace vantrel::sql {

inline constexpr size_t kMaxRows = 1000;

struct result {
  std::vector<std::string> cols;
  std::vector<row> rows;
  // The first column named so, in any letter case.
  [[nodiscard]] base::Result<size_t> column(std::string_view name) const;
};

struct point {
  std::string metric;
  data::Point p;
};

[[nodiscard]] base::Result<result> runQuery(const base::Context& ctx, const database& d, const query& q);
[[nodiscard]] base::Result<std::vector<point>> points(const seriesMap& s, const result& r, int64_t now);
[[nodiscard]] base::Result<std::vector<model::Event>> events(const eventMap& m, const model::ModuleID& id,
                                                             const std::string& queryName, const model::EntityRef& ent,
                                                             const result& r);
// FNV-1a 64 in base 36.
std::string hashID(int64_t at, std::string_view message);

}  // namespace vantrel::sql
