/*
 * Opens a database from the options and runs each read on it under a timeout. open collects the
 * strings that must not show up in messages, read hands the work to the driver's handle, and a
 * failure passes through explain, which replaces those strings by way of redact.
 */
#include "modules/sql/database.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/path.h"

namespace vantrel::sql {

std::string expandHome(std::string_view path) { return base::ExpandHome(path); }

std::string sqliteDSN(std::string_view absPath) {
  std::string p(absPath);
  if (!p.starts_with('/')) p.insert(0, "/");
  std::string out = "file://";
  static constexpr char hex[] = "0123456789ABCDEF";
  // Unsigned, so that bytes above 127 give valid indexes into hex. A space, 0x20, becomes %20, and
  // a question mark is encoded too, so it cannot begin the parameters early.
  for (unsigned char c : p) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("/:@-_.~&=+$,;", c) != nullptr;
    // strchr also finds the terminating zero of its list, so a zero byte has to be excluded here.
    if (keep && c != 0) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + "?mode=ro&_query_only=1&_defensive=1&_pragma=busy_timeout(1000)";
}

std::string netReason(const base::Error& err) {
  const connectError* c = base::As<connectError>(err);
  if (!c) return {};
  if (c->errnum == ECONNREFUSED) return "nothing is listening at the server's address and port";
  if (c->unresolved) return "the server's host name does not resolve";
  if (c->timedOut) return "the server did not answer in time";
  return {};
}

base::Result<std::unique_ptr<database>> open(const options& o) {
  auto d = std::make_unique<database>();
  d->driver = o.driver;
  d->timeout = o.timeout;
  if (o.driver == "sqlite") {
    std::string p = expandHome(o.path);
    if (!p.starts_with('/')) {
      char buf[4096];
      if (!::getcwd(buf, sizeof buf)) return base::Fail(base::Errorf("path %s: %s", p, std::strerror(errno)));
      p = std::string(buf) + "/" + p;
    }
    d->path = base::CleanPath(p);
    d->db = openSQLite(sqliteDSN(d->path));
    return d;
  }
  auto s = o.secret.Read();
  if (!s) return base::Fail(s.error());
  std::string dsn(s->Reveal());
  pgConfig cfg;
  if (!parsePostgres(dsn, cfg)) return base::Fail(base::New("the DSN cannot be parsed; check its form against the guide"));
  std::string extra = base::Sprintf("-c default_transaction_read_only=on -c statement_timeout=%d",
                                    o.timeout.Milliseconds());
  std::string prior = cfg.get("options");
  // Comes after the DSN's own options because the last of several equal -c settings holds.
  cfg.set("options", prior.empty() ? extra : prior + " " + extra);
  cfg.set("application_name", "vantrel");
  // The whole DSN goes first, as redact works in this order: replacing a host or password first
  // would keep the full DSN from matching.
  d->hidden.push_back(dsn);
  if (std::string pw = cfg.get("password"); !pw.empty()) d->hidden.push_back(pw);
  for (const char* key : {"host", "hostaddr"}) {
    std::string hosts = cfg.get(key);
    size_t start = 0;
    // Splits a list of hosts and skips empty items: "a,,b" hides "a" and "b".
    while (start <= hosts.size()) {
      size_t comma = hosts.find(',', start);
      if (comma == std::string::npos) comma = hosts.size();
      if (comma > start) d->hidden.push_back(hosts.substr(start, comma - start));
      start = comma + 1;
    }
  }
  d->db = openPostgres(std::move(cfg));
  return d;
}

std::string database::redact(std::string text) const {
  for (const std::string& h : hidden) {
    if (h.empty()) continue;
    // The replacement is 10 characters long, so the search goes on behind it. Otherwise a hidden
    // value such as "red" would be found inside it without end.
    for (size_t at = text.find(h); at != std::string::npos; at = text.find(h, at + 10)) text.replace(at, h.size(), "[redacted]");
  }
  return text;
}

// The most specific kind comes first; of a server error only the primary message is kept.
base::Error database::explain(const base::Error& err) const {
  if (const serverError* s = base::As<serverError>(err)) return base::New(redact(s->primary));
  if (std::string r = netReason(err); !r.empty()) return base::New("cannot connect: " + r);
  if (const connectError* c = base::As<connectError>(err)) return base::New("cannot connect: " + redact(c->cause));
  return base::New(redact(err.Text()));
}

base::Error database::read(const base::Context& ctx, const work& w) const {
  if (driver == "sqlite") {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return base::Errorf("stat %s: %s", path, std::strerror(errno));
  }
  auto [child, cancel] = base::WithTimeout(ctx, std::chrono::nanoseconds(timeout.Nanoseconds()));
  base::Error err = db->readOnly(child, w);
  // Worked out before cancel() ends the child. If ctx itself is done, the caller stopped the read,
  // and that is not reported as a timeout.
  bool late = child.Deadline() && std::chrono::steady_clock::now() >= *child.Deadline() && !ctx.Done();
  cancel();
  if (!err) return {};
  if (late) return base::Errorf("took longer than %v", timeout);
  return explain(err);
}

void database::close() {
  if (db) db->close();
}

}  // namespace vantrel::sql
