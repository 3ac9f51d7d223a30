#pragma once
// The module's own access layer over the C APIs of SQLite and libpq: a
// handle opened from a driver and a connection description, read-only
// transactions under a context's deadline that are always rolled back,
// statements with positional parameters only, and rows read as generic
// values with the result's column names.
//
// Threading: a handle serves one read at a time; the module's run thread
// owns it. No lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vantrel::sql {

// One generic value as a row delivers it.
struct value {
  enum class kind : uint8_t { null, integer, real, boolean, text, bytes, time };
  kind k = kind::null;
  int64_t i = 0;    // integer; time in Unix nanoseconds
  double f = 0;     // real
  bool b = false;   // boolean
  std::string s;    // text or bytes

  static value Int(int64_t v) { return value{kind::integer, v, 0, false, {}}; }
  static value Real(double v) { return value{kind::real, 0, v, false, {}}; }
  static value Bool(bool v) { return value{kind::boolean, 0, 0, v, {}}; }
  static value Text(std::string v) { return value{kind::text, 0, 0, false, std::move(v)}; }
  static value Bytes(std::string v) { return value{kind::bytes, 0, 0, false, std::move(v)}; }
  static value Time(int64_t ns) { return value{kind::time, ns, 0, false, {}}; }
};

// A positional parameter: a text, or a list of texts (a text array).
struct param {
  std::string text;
  std::vector<std::string> list;
  bool isList = false;
  static param Text(std::string s) { return param{std::move(s), {}, false}; }
  static param List(std::vector<std::string> l) { return param{{}, std::move(l), true}; }
};

using row = std::vector<value>;
// Returning errStop from a row function ends the walk without an error.
extern const base::Error errStop;
using rowFunc = std::function<base::Error(const row&)>;

// A PostgreSQL server's error answer: its primary message alone.
struct serverError {
  std::string primary;
};
// A failure to reach or keep a PostgreSQL connection; cause is the client's
// text, errnum the system error number when one is known.
struct connectError {
  std::string cause;
  int errnum = 0;
  bool unresolved = false;
  bool timedOut = false;
};

// One read-only transaction.
class tx {
 public:
  virtual ~tx() = default;
  // Runs one statement with positional parameters and calls fn on each row;
  // cols, when given, receives the column names. Text after the first
  // statement fails.
  [[nodiscard]] virtual base::Error each(const base::Context& ctx, std::string_view sql, const std::vector<param>& params,
                                         const rowFunc& fn, std::vector<std::string>* cols = nullptr) = 0;
};

class handle {
 public:
  virtual ~handle() = default;
  // Begins a read-only transaction, runs work, rolls back, always.
  [[nodiscard]] virtual base::Error readOnly(const base::Context& ctx,
                                             const std::function<base::Error(const base::Context&, tx&)>& work) = 0;
  virtual void close() = 0;
};

// A SQLite handle over a file URI; every connection is read-only, query-only,
// defensive, with trusted schema and extensions off and a 1000 ms busy wait.
std::unique_ptr<handle> openSQLite(std::string uri);

// Keywords and values of a PostgreSQL connection.
struct pgConfig {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::string get(std::string_view key) const;
  void set(std::string_view key, std::string v);
};
// Parses a connection URI or keyword=value text; false when it does not.
bool parsePostgres(const std::string& dsn, pgConfig& out);
// A PostgreSQL handle: one connection kept, made again after a failure.
// Rows come in single-row mode; a statement's result over 64 MiB fails.
std::unique_ptr<handle> openPostgres(pgConfig cfg);

}  // namespace vantrel::sql
