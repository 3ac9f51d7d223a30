#pragma once
// A private PostgreSQL cluster for tests: initdb and pg_ctl in a temporary
// folder, listening only on a Unix socket there, run as the postgres user
// when the tests run as root. One per test binary, started on first use and
// stopped (pg_ctl -m fast) at exit. Exec runs setup statements as the
// superuser, outside the module.
#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace vantrel::sql::live {

struct Postgres {
  std::string dir, bin, as;
  bool started = false;
  std::string why;  // why it is not running

  std::string dsn(const std::string& db = "postgres") const {
    return "host=" + dir + " dbname=" + db + " user=postgres";
  }

  bool run(const std::string& cmd) const { return std::system((as + cmd + " >>" + dir + "/cmd.log 2>&1").c_str()) == 0; }

  // Runs statements as the superuser; the error text or empty.
  std::string Exec(const std::string& sql, const std::string& db = "postgres") const {
    PGconn* c = PQconnectdb(dsn(db).c_str());
    std::string err;
    if (PQstatus(c) != CONNECTION_OK) {
      err = PQerrorMessage(c);
    } else {
      PGresult* r = PQexec(c, sql.c_str());
      ExecStatusType st = PQresultStatus(r);
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) err = PQresultErrorMessage(r);
      PQclear(r);
    }
    PQfinish(c);
    return err;
  }

  ~Postgres() {
    if (started) run(bin + "/pg_ctl -D " + dir + "/data -m fast -w stop");
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  static std::string bindir() {
    std::string out;
    if (FILE* p = ::popen("pg_config --bindir 2>/dev/null", "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    if (std::filesystem::exists(out + "/initdb")) return out;
    if (std::filesystem::exists("/usr/lib/postgresql/15/bin/initdb")) return "/usr/lib/postgresql/15/bin";
    return {};
  }

  static Postgres& Get() {
    static std::unique_ptr<Postgres> pg = [] {
      auto s = std::make_unique<Postgres>();
      s->bin = bindir();
      if (s->bin.empty()) {
        s->why = "PostgreSQL's initdb is not installed";
        return s;
      }
      std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-pg-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) {
        s->why = "mkdtemp failed";
        return s;
      }
      s->dir = tmpl;
      if (::geteuid() == 0) {
        passwd* pw = ::getpwnam("postgres");
        if (!pw || ::chown(s->dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
          s->why = "running as root without a postgres user to run the server as";
          return s;
        }
        s->as = "runuser -u postgres -- ";
      }
      if (!s->run(s->bin + "/initdb -D " + s->dir + "/data -A trust -U postgres -E UTF8 --locale=C --no-sync")) {
        s->why = "initdb failed (see " + s->dir + "/cmd.log)";
        return s;
      }
      if (!s->run(s->bin + "/pg_ctl -D " + s->dir + "/data -l " + s->dir + "/server.log -w -t 60 -o \"-k " + s->dir +
                  " -c listen_addresses= -F\" start")) {
        s->why = "pg_ctl start failed";
        return s;
      }
      s->started = true;
      return s;
    }();
    return *pg;
  }
};

}  // namespace vantrel::sql::live

// Skips the test, with the reason, when no cluster can run here.
#define REQUIRE_POSTGRES(pg)                                                   \
  auto& pg = ::vantrel::sql::live::Postgres::Get();                            \
  if (!pg.started) GTEST_SKIP() << "no PostgreSQL for this test: " << pg.why
