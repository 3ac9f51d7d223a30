#pragma once
// The handle every read of the module goes through: a SQLite file opened
// strictly read-only or a PostgreSQL database whose DSN comes from a secret
// source, each read one read-only transaction under the timeout, always
// rolled back, and failures explained with the DSN, password and hosts
// replaced by "[redacted]".
//
// Threading: only the module's run thread opens, reads and closes it.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "modules/sql/db.h"
#include "modules/sql/options.h"

namespace vantrel::sql {

struct database {
  std::unique_ptr<handle> db;
  std::string driver;
  std::string path;  // the SQLite file, absolute; empty for PostgreSQL
  base::Duration timeout;
  std::vector<std::string> hidden;

  using work = std::function<base::Error(const base::Context&, tx&)>;
  // One read-only transaction under the timeout; the failure explained.
  [[nodiscard]] base::Error read(const base::Context& ctx, const work& w) const;
  base::Error explain(const base::Error& err) const;
  std::string redact(std::string text) const;
  void close();
};

// Opens no connection; for PostgreSQL it reads the secret and parses it.
[[nodiscard]] base::Result<std::unique_ptr<database>> open(const options& o);

// "file://" + the path percent-encoded + the read-only parameters.
std::string sqliteDSN(std::string_view absPath);
// The path with a leading "~/" as the home folder.
std::string expandHome(std::string_view path);
// A reason for a network failure, or empty.
std::string netReason(const base::Error& err);

}  // namespace vantrel::sql
