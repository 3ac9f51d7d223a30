/*
 * Runs read-only transactions against SQLite or PostgreSQL and turns the result rows into generic
 * values for a callback. A caller gets a handle from openSQLite or openPostgres and passes work to
 * readOnly, which begins a transaction, lends work a tx and rolls back when work returns;
 * statements go through that tx's each. The SQLite side opens a fresh connection per readOnly and
 * lets the library poll the context during long statements. The PostgreSQL side keeps one
 * connection, waits on its socket in slices of at most 100 ms, and marks a lost connection by a
 * null conn_, which pgTx and readOnly both check.
 */
#include "modules/sql/db.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/timefmt.h"

namespace vantrel::sql {

const base::Error errStop = base::New("stop reading rows");

namespace {

// Limit on the summed text length of the fields of one statement, 67,108,864 bytes; exec counts it
// across rows, and a sum exactly at the limit still passes.
constexpr size_t kMaxResultBytes = 64u << 20;

// ---- SQLite ----

// Settings stay as the handle made them: no pragma that sets a value, no
// attached files. Pragmas whose argument names a table or an index only read.
int authorize(void*, int action, const char* arg1, const char* arg2, const char*, const char*) {
  if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return SQLITE_DENY;
  if (action != SQLITE_PRAGMA || arg2 == nullptr) return SQLITE_OK;
  for (const char* reads : {"table_info", "table_xinfo", "foreign_key_list", "index_list", "index_info", "index_xinfo"}) {
    if (sqlite3_stricmp(arg1, reads) == 0) return SQLITE_OK;
  }
  return SQLITE_DENY;
}

// A nonzero result makes SQLite interrupt the running statement, so sqlite3_step returns an error
// in the middle of a long scan once the context has ended.
int progress(void* arg) { return static_cast<const base::Context*>(arg)->Done() ? 1 : 0; }

// SQLite keeps the message of the most recent call on the connection, so this must run before
// another call replaces it.
base::Error sqliteErr(sqlite3* db) { return base::New(sqlite3_errmsg(db)); }

class sqliteTx final : public tx {
 public:
  explicit sqliteTx(sqlite3* db) : db_(db) {}

  base::Error each(const base::Context& ctx, std::string_view sql, const std::vector<param>& params, const rowFunc& fn,
                   std::vector<std::string>* cols) override {
    if (base::Error err = ctx.Err()) return err;
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    // The length is passed because a string_view need not end in a zero byte. On success tail
    // points into sql, just past the first statement.
    if (sqlite3_prepare_v2(db_, sql.data(), int(sql.size()), &st, &tail) != SQLITE_OK) return sqliteErr(db_);
    // SQLite prepares empty or comment-only text successfully but yields no statement.
    if (st == nullptr) return base::New("no statement");
    struct finalizer {
      sqlite3_stmt* s;
      ~finalizer() { sqlite3_finalize(s); }
    } fin{st};
    // Only comments and blanks may follow the first statement.
    std::string_view rest(tail, size_t(sql.data() + sql.size() - tail));
    // The remainder is compiled to see what it holds. After "select 1; -- done" it yields no
    // statement and passes; after "select 1; select 2" next is set, and after "select 1; foo" the
    // compile fails, so both are refused. Finalizing comes before the check so that the refused
    // statement is released too.
    if (!rest.empty()) {
      sqlite3_stmt* next = nullptr;
      int rc = sqlite3_prepare_v2(db_, rest.data(), int(rest.size()), &next, nullptr);
      sqlite3_finalize(next);
      if (rc != SQLITE_OK || next != nullptr) return base::New("only one statement may be run; text follows the first");
    }
    for (size_t i = 0; i < params.size(); i++) {
      if (params[i].isList) return base::New("list parameters are not supported by sqlite");
      // Bind positions start at 1. SQLITE_TRANSIENT makes SQLite take its own copy, so the binding
      // does not depend on how long params lives.
      sqlite3_bind_text(st, int(i + 1), params[i].text.data(), int(params[i].text.size()), SQLITE_TRANSIENT);
    }
    int n = sqlite3_column_count(st);
    if (cols) {
      cols->clear();
      for (int c = 0; c < n; c++) cols->push_back(sqlite3_column_name(st, c));
    }
    // One row buffer is reused for the whole result: fn must copy what it wants to keep, since the
    // next step overwrites it.
    row r;
    r.resize(size_t(n));
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) return sqliteErr(db_);
      for (int c = 0; c < n; c++) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_INTEGER: r[c] = value::Int(sqlite3_column_int64(st, c)); break;
          case SQLITE_FLOAT: r[c] = value::Real(sqlite3_column_double(st, c)); break;
          case SQLITE_TEXT:
            r[c] = value::Text(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                           size_t(sqlite3_column_bytes(st, c))));
            break;
          case SQLITE_BLOB: {
            const char* p = static_cast<const char*>(sqlite3_column_blob(st, c));
            // SQLite returns a null pointer for a blob of length zero, which becomes empty bytes
            // here and not a null value.
            r[c] = value::Bytes(p ? std::string(p, size_t(sqlite3_column_bytes(st, c))) : std::string());
            break;
          }
          default: r[c] = value{};
        }
      }
      base::Error err = fn(r);
      // Leaving early is enough to stop the statement, because fin finalizes it on every way out
      // of this function.
      if (err) return base::Is(err, errStop) ? base::Error() : err;
    }
  }

 private:
  sqlite3* db_;
};

class sqliteHandle final : public handle {
 public:
  explicit sqliteHandle(std::string uri) : uri_(std::move(uri)) {}

  base::Error readOnly(const base::Context& ctx,
                       const std::function<base::Error(const base::Context&, tx&)>& work) override {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(uri_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    // Declared before rc is checked: a failed open usually still yields a connection that must be
    // closed, and closing null does nothing.
    struct closer {
      sqlite3* d;
      ~closer() { sqlite3_close_v2(d); }
    } cl{db};
    if (rc != SQLITE_OK) return db ? sqliteErr(db) : base::New(sqlite3_errstr(rc));
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_busy_timeout(db, 1000);
    if (sqlite3_exec(db, "pragma query_only = 1", nullptr, nullptr, nullptr) != SQLITE_OK) return sqliteErr(db);
    sqlite3_set_authorizer(db, authorize, nullptr);
    // Calls progress about every 1000 virtual machine steps with a borrowed pointer to ctx. The
    // cast only fits the void* signature; progress reads it as const again.
    sqlite3_progress_handler(db, 1000, progress, const_cast<base::Context*>(&ctx));
    if (sqlite3_exec(db, "begin", nullptr, nullptr, nullptr) != SQLITE_OK) return sqliteErr(db);
    sqliteTx t(db);
    base::Error err = work(ctx, t);
    // The handler goes first, so that a context which has already ended cannot interrupt the
    // rollback.
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
    return err;
  }

  // Nothing to release: readOnly closes its own connection before it returns.
  void close() override {}

 private:
  std::string uri_;
};

// ---- PostgreSQL ----

base::Error connFail(PGconn* c) {
  // Builds the typed error from libpq's text, as libpq gives no code for a failed connection. The
  // flags below depend on the English wording, so other text leaves them at their defaults and
  // survives in the message alone. A null c means libpq could not allocate the connection.
  std::string msg = c ? PQerrorMessage(c) : "out of memory";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  connectError e{msg};
  if (msg.find("Connection refused") != std::string::npos) e.errnum = ECONNREFUSED;
  if (msg.find("could not translate host name") != std::string::npos) e.unresolved = true;
  if (msg.find("timeout expired") != std::string::npos) e.timedOut = true;
  return base::NewTyped(e, "cannot connect: " + msg);
}

// Waits until the socket is ready or ctx ends.
base::Error waitSocket(PGconn* c, bool write, const base::Context& ctx) {
  // The descriptor is fetched anew on each call because libpq may switch sockets between two polls
  // while connecting.
  pollfd p{PQsocket(c), short(write ? POLLOUT : POLLIN), 0};
  if (p.fd < 0) return connFail(c);
  for (;;) {
    if (base::Error err = ctx.Err()) return err;
    // A slice of at most 100 ms bounds how long a cancellation without a deadline goes unnoticed.
    int ms = 100;
    if (auto d = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now()).count();
      // The added 1 makes up for the cast cutting off fractions: with 0.4 ms left, left is 0 and
      // poll waits 1 ms instead of spinning at 0. A deadline in the past is clamped to 0, and the
      // next round returns the context's error.
      ms = int(std::clamp<long long>(left + 1, 0, 100));
    }
    int rc = ::poll(&p, 1, ms);
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return base::New(std::strerror(errno));
  }
}

// Asks the server to stop the running statement over a separate short connection. The outcome is
// ignored, because the results of the statement still have to be read from c whether or not the
// request arrived.
void cancel(PGconn* c) {
  if (PGcancel* k = PQgetCancel(c)) {
    char buf[256];
    PQcancel(k, buf, sizeof buf);
    PQfreeCancel(k);
  }
}

// PostgreSQL's ISO output of date, timestamp and timestamptz.
bool pgTime(std::string_view s, unsigned oid, int64_t& out) {
  if (oid == 1082) {
    // A date is read as midnight UTC. Text of another length, such as "infinity", returns false,
    // and pgValue then keeps it as text.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    auto r = base::ParseRFC3339(std::string(s) + "T00:00:00Z");
    if (!r) return false;
    out = *r;
    return true;
  }
  if (s.size() < 19 || s[10] != ' ') return false;
  std::string t(s);
  t[10] = 'T';
  if (oid == 1114) {
    // A timestamp without a zone is read as UTC.
    t += 'Z';
  } else {
    // The search starts after the seconds, at position 19, so the hyphens of the date are not
    // taken for an offset. In "2024-03-05 06:07:08.5+02" it finds "+02", which becomes "+02:00"
    // below.
    size_t z = t.find_first_of("+-", 19);
    if (z == std::string::npos) return false;
    std::string off = t.substr(z);
    t.resize(z);
    if (off.size() == 3) off += ":00";
    if (off.size() > 6) off.resize(6);  // seconds of an offset are dropped
    t += off;
  }
  auto r = base::ParseRFC3339(t);
  if (!r) return false;
  out = *r;
  return true;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

value pgValue(const PGresult* r, int c) {
  // Reads row 0 because exec converts only single-row results. The view s points into r's memory,
  // so each branch copies out what it returns.
  if (PQgetisnull(r, 0, c)) return value{};
  std::string_view s(PQgetvalue(r, 0, c), size_t(PQgetlength(r, 0, c)));
  unsigned oid = PQftype(r, c);
  switch (oid) {
    case 16: return value::Bool(s == "t");
    case 20:
    case 21:
    case 23: return value::Int(std::strtoll(std::string(s).c_str(), nullptr, 10));
    case 700:
    case 701: return value::Real(std::strtod(std::string(s).c_str(), nullptr));
    case 17:
      if (s.starts_with("\\x")) {
        std::string b;
        // Two hex digits make one byte: "\x4869" gives 4*16+8 = 72 and 6*16+9 = 105, the bytes
        // "Hi".
        for (size_t i = 2; i + 1 < s.size(); i += 2) b += char(hexVal(s[i]) * 16 + hexVal(s[i + 1]));
        return value::Bytes(std::move(b));
      }
      return value::Bytes(std::string(s));
    case 1082:
    case 1114:
    case 1184: {
      int64_t ns = 0;
      if (pgTime(s, oid, ns)) return value::Time(ns);
      return value::Text(std::string(s));
    }
    // Types not named above, numeric among them, keep the server's text, so no digits are lost in
    // a conversion to double.
    default: return value::Text(std::string(s));
  }
}

// Writes a PostgreSQL array literal. Quoting each element keeps commas, braces, empty strings and
// the word NULL as plain text: the elements a"b and an empty string give {"a\"b",""}, and an empty
// list gives {}.
std::string arrayLiteral(const std::vector<std::string>& list) {
  std::string out = "{";
  for (size_t i = 0; i < list.size(); i++) {
    if (i) out += ',';
    out += '"';
    for (char ch : list[i]) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  return out + "}";
}

class pgHandle;

class pgTx final : public tx {
 public:
  explicit pgTx(pgHandle& h) : h_(h) {}
  base::Error each(const base::Context& ctx, std::string_view sql, const std::vector<param>& params, const rowFunc& fn,
                   std::vector<std::string>* cols) override;

 private:
  pgHandle& h_;
};

class pgHandle final : public handle {
 public:
  explicit pgHandle(pgConfig cfg) : cfg_(std::move(cfg)) {}
  ~pgHandle() override { close(); }

  // Can be called repeatedly. The null it leaves tells readOnly and pgTx that the connection is
  // gone, and makes the next connect build a new one.
  void close() override {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
  }

  base::Error connect(const base::Context& ctx) {
    // The status is what the client last noticed. If the server dropped an idle connection, the
    // "begin" in readOnly fails and closes it, and the following readOnly connects again.
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) return {};
    close();
    std::vector<const char*> k, v;
    for (size_t i = 0; i < cfg_.keys.size(); i++) {
      k.push_back(cfg_.keys[i].c_str());
      v.push_back(cfg_.values[i].c_str());
    }
    // libpq finds the end of both arrays by a null entry.
    k.push_back(nullptr);
    v.push_back(nullptr);
    conn_ = PQconnectStartParams(k.data(), v.data(), 0);
    if (!conn_ || PQstatus(conn_) == CONNECTION_BAD) {
      base::Error err = connFail(conn_);
      close();
      return err;
    }
    // libpq asks that a started connection be treated as if it had last reported the writing
    // state, so the first wait is for writability.
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    for (;;) {
      if (st == PGRES_POLLING_OK) break;
      if (st == PGRES_POLLING_FAILED) {
        base::Error err = connFail(conn_);
        close();
        return err;
      }
      if (base::Error err = waitSocket(conn_, st == PGRES_POLLING_WRITING, ctx)) {
        close();
        return err;
      }
      st = PQconnectPoll(conn_);
    }
    PQsetnonblocking(conn_, 1);
    return {};
  }

  // Runs one statement; see tx::each.
  base::Error exec(const base::Context& ctx, std::string_view sql, const std::vector<param>& params, const rowFunc* fn,
                   std::vector<std::string>* cols) {
    std::vector<std::string> texts;
    std::vector<Oid> types;
    for (const param& p : params) {
      texts.push_back(p.isList ? arrayLiteral(p.list) : p.text);
      types.push_back(p.isList ? 1009 : 25);
    }
    std::vector<const char*> vals;
    // Filled in a second loop because the pointers refer into texts, which may move its strings
    // while it still grows.
    for (const std::string& t : texts) vals.push_back(t.c_str());
    std::string text(sql);
    if (!PQsendQueryParams(conn_, text.c_str(), int(params.size()), types.data(), vals.data(), nullptr, nullptr, 0)) {
      return lost();
    }
    // Must follow the send directly, before a result is fetched; otherwise libpq gathers the whole
    // result in memory and the size limit in the loop comes too late.
    PQsetSingleRowMode(conn_);
    if (base::Error err = flush(ctx)) return abandon(err);
    base::Error out;
    bool stopped = false;
    size_t bytes = 0;
    bool colsSet = false;
    row r;
    for (;;) {
      // PQgetResult blocks while libpq is busy, so input is awaited here, where ctx can still end
      // the wait.
      while (PQisBusy(conn_)) {
        if (base::Error err = waitSocket(conn_, false, ctx)) return abandon(err);
        if (!PQconsumeInput(conn_)) return lost();
      }
      PGresult* res = PQgetResult(conn_);
      if (!res) break;
      struct clearer {
        PGresult* r;
        ~clearer() { PQclear(r); }
      } cl{res};
      ExecStatusType st = PQresultStatus(res);
      // After a stop the remaining results are read and dropped, as libpq accepts no new statement
      // until PQgetResult returns null. This also swallows the error that the cancel itself
      // produces.
      if (stopped) continue;
      if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK) {
        int n = PQnfields(res);
        if (cols && !colsSet) {
          cols->clear();
          for (int c = 0; c < n; c++) cols->push_back(PQfname(res, c));
          colsSet = true;
        }
        // In single-row mode rows come as PGRES_SINGLE_TUPLE, and a final PGRES_TUPLES_OK without
        // rows closes the result. Column names are taken above this line, so a result with no rows
        // still reports them.
        if (st == PGRES_TUPLES_OK || !fn) continue;
        r.resize(size_t(n));
        for (int c = 0; c < n; c++) {
          bytes += size_t(PQgetlength(res, 0, c));
          r[size_t(c)] = pgValue(res, c);
        }
        // The row that crosses the limit is not handed to fn.
        base::Error err = bytes > kMaxResultBytes ? base::New("the result is larger than 64 MiB") : (*fn)(r);
        if (err) {
          if (!base::Is(err, errStop)) out = err;
          stopped = true;
          cancel(conn_);
        }
      } else if (st != PGRES_COMMAND_OK && st != PGRES_EMPTY_QUERY) {
        const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
        std::string msg = primary ? primary : PQresultErrorMessage(res);
        if (!out) out = base::NewTyped(serverError{msg}, msg);
      }
    }
    if (PQstatus(conn_) != CONNECTION_OK) {
      base::Error err = connFail(conn_);
      close();
      // The server's own error, when one came before the connection broke, says more than the
      // connection failure and wins.
      return out ? out : err;
    }
    return out;
  }

  base::Error readOnly(const base::Context& ctx,
                       const std::function<base::Error(const base::Context&, tx&)>& work) override {
    if (base::Error err = connect(ctx)) return err;
    if (base::Error err = exec(ctx, "begin transaction read only", {}, nullptr, nullptr)) {
      close();
      return err;
    }
    pgTx t(*this);
    base::Error err = work(ctx, t);
    if (conn_) {
      // Uses its own two seconds, since ctx may have ended by now and would stop the rollback at
      // once. If the rollback fails, closing the connection makes the server end the transaction.
      auto [rctx, done] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
      if (exec(rctx, "rollback", {}, nullptr, nullptr)) close();
      done();
    }
    return err;
  }

  bool connected() const { return conn_ != nullptr; }

 private:
  base::Error flush(const base::Context& ctx) {
    for (;;) {
      // PQflush gives 0 when the whole statement is sent, 1 while data is left and -1 on failure.
      int rc = PQflush(conn_);
      if (rc == 0) return {};
      if (rc < 0) return connFail(conn_);
      if (base::Error err = waitSocket(conn_, true, ctx)) return err;
      if (!PQconsumeInput(conn_)) return connFail(conn_);
    }
  }

  base::Error lost() {
    base::Error err = connFail(conn_);
    close();
    return err;
  }

  // The context ended mid-statement: cancel on the server, drain briefly,
  // and drop the connection if it does not settle.
  base::Error abandon(base::Error err) {
    cancel(conn_);
    // The caller's context may be what ended, so draining runs under a fresh one of one second. A
    // connection that settles in time is kept for the rollback and later reads.
    auto [dctx, done] = base::WithTimeout(base::Background(), std::chrono::seconds(1));
    bool settled = true;
    for (;;) {
      while (PQisBusy(conn_)) {
        if (waitSocket(conn_, false, dctx) || !PQconsumeInput(conn_)) {
          settled = false;
          break;
        }
      }
      if (!settled) break;
      PGresult* res = PQgetResult(conn_);
      if (!res) break;
      PQclear(res);
    }
    done();
    if (!settled) close();
    return err;
  }

  pgConfig cfg_;
  PGconn* conn_ = nullptr;
};

base::Error pgTx::each(const base::Context& ctx, std::string_view sql, const std::vector<param>& params,
                       const rowFunc& fn, std::vector<std::string>* cols) {
  // There is no reconnect here: a new connection would be outside the transaction that readOnly
  // began.
  if (!h_.connected()) return base::New("the connection was lost");
  return h_.exec(ctx, sql, params, &fn, cols);
}

}  // namespace

std::unique_ptr<handle> openSQLite(std::string uri) { return std::make_unique<sqliteHandle>(std::move(uri)); }

// A missing key and a key with an empty value both give an empty string.
std::string pgConfig::get(std::string_view key) const {
  for (size_t i = 0; i < keys.size(); i++) {
    if (keys[i] == key) return values[i];
  }
  return {};
}

void pgConfig::set(std::string_view key, std::string v) {
  for (size_t i = 0; i < keys.size(); i++) {
    if (keys[i] == key) {
      values[i] = std::move(v);
      return;
    }
  }
  // Both vectors grow together, as keys[i] belongs to values[i] in get and connect.
  keys.emplace_back(key);
  values.push_back(std::move(v));
}

bool parsePostgres(const std::string& dsn, pgConfig& out) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (err) PQfreemem(err);
  if (!opts) return false;
  // Cleared after a successful parse, so a failed one leaves the caller's out as it was.
  out = {};
  for (PQconninfoOption* o = opts; o->keyword; o++) {
    // libpq lists every option it knows, with a null value where the text gave none; those and
    // empty ones are left out, so libpq's defaults apply when connecting.
    if (o->val && *o->val) out.set(o->keyword, o->val);
  }
  PQconninfoFree(opts);
  return true;
}

std::unique_ptr<handle> openPostgres(pgConfig cfg) { return std::make_unique<pgHandle>(std::move(cfg)); }

}  // namespace vantrel::sql
