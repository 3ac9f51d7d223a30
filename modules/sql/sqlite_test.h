#pragma once
// SQLite files for tests, written through the library directly (never
// through the module's read-only handle), in a temporary folder removed with
// the fixture.
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "modules/sql/database.h"

namespace vantrel::sql::testing {

struct TempDir {
  std::string path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "vantrel-sql-XXXXXX").string();
    path = ::mkdtemp(t.data()) ? t : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Runs statements on a file, creating it.
inline void Write(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

inline std::unique_ptr<database> Open(const std::string& file, base::Duration timeout = 5 * base::Second) {
  options o;
  o.driver = "sqlite";
  o.path = file;
  o.timeout = timeout;
  auto d = open(o);
  EXPECT_TRUE(d.has_value());
  return d ? std::move(*d) : nullptr;
}

}  // namespace vantrel::sql::testing
