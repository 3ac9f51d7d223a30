#pragma once
// Loading one data file: its rows mapped to entities with their edges,
// series points and events, with the problems of the rows that failed.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "modules/file/chunked.h"
#include "modules/file/options.h"
#include "modules/file/record.h"
#include "modules/file/series.h"
#include "sdk/model/record.h"

namespace vantrel::file {

// What a file looked like when it was read.
struct stamp {
  bool exists = false;
  int64_t size = 0;
  int64_t mod = 0;  // modification time, Unix nanoseconds
  bool operator==(const stamp&) const = default;
};

// The stamp of a regular file (links followed).
[[nodiscard]] base::Result<stamp> statFile(const std::string& path);

// One entity row.
struct mapped {
  model::Entity ent;
  std::vector<model::Edge> edges;
  int line = 0;
};

using seriesMapT = std::unordered_map<SeriesRef, std::shared_ptr<const series>>;

// The result of loading one file; when err is set the rest is empty. The
// rows are kept in chunks: a large file is never copied whole while it grows.
struct loaded {
  bool read = false;
  file::stamp stamp;
  chunked<mapped> ents;
  chunked<model::Entity> implied;  // bare entities named by series rows
  chunked<model::Event> events;
  seriesMapT points;
  std::vector<problem> probs;
  base::Error err;
};

loaded load(const source& s, std::string_view instance, const base::Context* ctx = nullptr);

// Row mappings, each adding to the result being filled.
void mapEntity(const source& s, std::string_view instance, const record& r, loaded& out);
void mapEvent(const source& s, std::string_view instance, const record& r, loaded& out);

// The bare entity of a row: reference, kind, the identifier as name.
[[nodiscard]] base::Result<model::Entity> bareEntity(std::string_view instance, const model::Kind& kind,
                                                     std::string_view column, const record& r);
// The status and reason columns; an unknown word fails.
[[nodiscard]] base::Result<model::Status> status(std::string_view statusCol, std::string_view reasonCol,
                                                 const record& r);
// The time of a row: Unix seconds (with a fraction) or RFC 3339; Unix
// nanoseconds.
[[nodiscard]] base::Result<int64_t> timestamp(std::string_view column, const record& r);
// The listed columns' values; empty when none is present.
model::AttrMap attrs(const std::vector<std::string>& columns, const record& r);

// The event of a row, and its content-derived identifier.
[[nodiscard]] base::Result<model::Event> event(const eventMap& m, std::string_view instance, const record& r);
[[nodiscard]] base::Result<model::Severity> severity(const record& r, std::string_view column);
std::string eventID(const model::Event& e);

}  // namespace vantrel::file
