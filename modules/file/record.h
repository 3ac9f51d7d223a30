#pragma once
// One row of a data file as the mappings see it, the readers that produce
// rows from CSV and JSON bytes, and the typed accessors of a row's columns.
#include <cstdint>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sdk/model/value.h"

namespace vantrel::base {
class Context;
}  // namespace vantrel::base

namespace vantrel::file {

struct source;

// The most bytes one data file may hold; a bigger file is not read.
inline constexpr int64_t kMaxFileBytes = int64_t{128} << 20;
// Arrays and objects nested deeper than this fail a JSON file.
inline constexpr int kMaxJSONDepth = 1000;

// A row that could not be read or mapped.
struct problem {
  int line = 0;
  std::string msg;
  bool operator==(const problem&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const problem& p) { return o << p.line << ": " << p.msg; }

// A row: valid only while the callback that received it runs.
class record {
 public:
  int line = 0;       // 1-based line at which the row begins
  bool text = false;  // cells still to be typed (CSV)

  // The value of a column and whether the row has it.
  virtual bool lookup(std::string_view column, model::Value& out) const = 0;

  // The column's text; "" when absent.
  [[nodiscard]] base::Result<std::string> str(std::string_view column) const;
  // The column's typed value (CSV cells by infer).
  bool attr(std::string_view column, model::Value& out) const;
  // The column as a list of texts (CSV cells split at ";").
  [[nodiscard]] base::Error list(std::string_view column, std::vector<std::string>& out) const;
  // The column as a finite number; present false when the row lacks it.
  [[nodiscard]] base::Error number(std::string_view column, double& out, bool& present) const;

 protected:
  ~record() = default;
};

using recordFunc = std::function<void(const record&)>;
using headerCheck = std::function<base::Error(const std::vector<std::string>&)>;

// The text of a single value; a list fails with "a list is not a single value".
[[nodiscard]] base::Result<std::string> text(const model::Value& v);
// A cell typed: a finite number, true/false in any case, else the string.
model::Value infer(std::string_view s);
// base::ParseFloat of s as a finite number, or nothing for text it refuses
// or reads as infinite or not a number; the usual decimal cells and text
// that cannot start a number are told without its error values.
std::optional<double> finiteNumber(std::string_view s);
// Pieces between ";", trimmed, empty ones dropped.
void splitCell(std::string_view s, std::vector<std::string>& out);
// Unicode white space cut from both ends.
std::string_view trimSpace(std::string_view s);

// A byte stream; Read gives 0 at the end.
class byteReader {
 public:
  virtual ~byteReader() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

struct readResult {
  std::vector<problem> probs;
  base::Error err;
};

// CSV rows with a header row; delim is the cell separator, check sees the
// header's names before any row is read.
readResult readCSV(byteReader& in, char32_t delim, const headerCheck& check, const recordFunc& fn);
// The records of a JSON document: the array at the dotted `records` path.
// With ctx, the read gives ctx's error once it ends, checked between records.
readResult readJSON(std::string_view data, std::string_view records, const recordFunc& fn,
                    const base::Context* ctx = nullptr);
// Reads one source's file (bounded by kMaxFileBytes); with ctx, the read
// gives ctx's error once it ends, checked between blocks of records.
readResult parse(const source& s, const recordFunc& fn, const base::Context* ctx = nullptr);
// Fails with the first column of s.fields() missing from the header.
[[nodiscard]] base::Error checkColumns(const source& s, const std::vector<std::string>& header);

// The system's words for an errno value, as "no such file or directory".
std::string errnoText(int err);

}  // namespace vantrel::file
