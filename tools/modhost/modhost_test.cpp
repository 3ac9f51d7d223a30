// Runs the host tool on the program's own module beside a failing one.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>
#include <string>

#include "modules/prometheus/live_test.h"
#include "modules/sql/live_test.h"
#include "tools/fakekube/cluster.h"
#include "tools/fakeproxmox/cluster.h"

#include <sqlite3.h>

namespace {

std::string run(const std::string& args) {
  std::string cmd = std::string(MODHOST_BINARY) + " " + args + " 2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen " << cmd;
    return "";
  }
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  return out;
}

// Follows one failure through the tool: the error of the flaky instance wobbly becomes the reason
// of its module entity and the text of a log event, while its host goes to unknown.
TEST(Modhost, SelfModuleShowsTheProgram) {
  std::string out = run(std::string(MODHOST_SOURCE_DIR) + "/self.yaml 1");
  // A bare slash separates the parts of a ref, so the kind vantrel/bus is written vantrel%2Fbus.
  // The line for the module vantrel stops before the status, so any status passes.
  for (const char* want : {
           "\nentity vantrel/process/vantrel ok\n",
           "\nentity vantrel/vantrel%2Fbus/bus ok\n",
           "\nentity vantrel/vantrel%2Fmodule/vantrel ",
           "\nentity vantrel/vantrel%2Fmodule/wobbly crit scripted failure after 2 polls\n",
           "\nentity wobbly/host/h0 unknown\n",
           "\nevent vantrel log log-0 warn: module failed module=wobbly kind=flaky err=\"scripted failure after 2 polls\"",
       }) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\nin:\n" << out;
  }
}

// Runs two instances side by side, one on this machine and one on a live Prometheus server, and
// asks both for the same metric, so the output must hold series under both names.
TEST(Modhost, RunsEveryKindAndPrintsSeries) {
  auto live = vantrel::prometheus::live::Server::Start();
  ASSERT_TRUE(live.has_value()) << live.error().Text();
  std::string dir = (*live)->dir;
  // The unnamed stream is destroyed at the end of this statement, which writes out and closes the
  // file before the tool reads it.
  std::ofstream(dir + "/modhost.yaml") << "modules:\n"
                                          "  - kind: localhost\n    name: here\n    options: {interval: 200ms}\n"
                                          "  - kind: prometheus\n    name: prom\n    options: {url: '" +
                                              (*live)->url + "', interval: 1s}\n";
  // Three seconds leave room for several polls at the one-second interval before the series are
  // asked for.
  std::string out = run(dir + "/modhost.yaml 3 --series cpu.utilisation --window 1m");
  // The buffer is zeroed and gethostname gets one byte less than its size, so the name ends in a
  // zero byte even when it is cut.
  char node[256] = {0};
  ::gethostname(node, sizeof node - 1);
  // The exporter's host entity is named after this machine, so the wanted line has to be put
  // together at run time.
  std::string exporterHost = std::string("\nseries prom/host/") + node + " cpu.utilisation ";
  EXPECT_NE(out.find(exporterHost), std::string::npos) << exporterHost << "\nin:\n" << out;
  for (const char* want : {
           "\nentity prom/service/server ok\n",
           "\nentity prom/prometheus%2Fjob/api warn 1 of 2 targets down\n",
           "\nentity prom/prometheus%2Fjob/node ok\n",
           "\nhealth prom live\n",
           "\nseries here/localhost%2Fcpu/cpu0 cpu.utilisation ",
       }) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\nin:\n" << out;
  }
}

TEST(Modhost, SQLDatabasesAndTheirSeries) {
  // mkdtemp writes the chosen name over the X letters, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/vantrel-modhost-sql-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir + "/shop.db").c_str(), &db), SQLITE_OK);
  // Gives the module a table with one row, a second table that refers to it and a view, whose
  // entity is expected to be unknown.
  ASSERT_EQ(sqlite3_exec(db,
                         "create table customers (id integer primary key); insert into customers values (3);"
                         "create table orders (id integer primary key, c integer references customers(id));"
                         "create view big as select * from orders;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closed before the run, because the tool opens the same file from another process.
  sqlite3_close(db);
  std::string cfg = "modules:\n  - kind: sql\n    name: shop\n    options: {driver: sqlite, path: '" + dir +
                    "/shop.db'}\n";
  // Postgres is optional: when it has not started, only the SQLite lines are wanted.
  auto& pg = vantrel::sql::live::Postgres::Get();
  if (pg.started) {
    // The statements can run again on a server that already has the table and the row. analyze
    // refreshes the statistics of Postgres, which include its row estimate. An empty text from
    // Exec means success.
    ASSERT_EQ(pg.Exec("create table if not exists items (id int primary key); insert into items values (1) on "
                      "conflict do nothing; analyze items;"),
              "");
    ::setenv("VANTREL_MODHOST_DSN", pg.dsn().c_str(), 1);
    // The config names only the variable. setenv changes this process, and the tool inherits the
    // value when popen starts it.
    cfg += "  - kind: sql\n    name: pg\n    options: {driver: postgres, secret_env: VANTREL_MODHOST_DSN}\n";
  }
  std::ofstream(dir + "/modhost.yaml") << cfg;
  std::string out = run(dir + "/modhost.yaml 2 --series table.rows");
  // "1 points" counts the points of the series, not the rows of the table.
  std::vector<std::string> wants = {"\nentity shop/database/shop ok\n", "\nentity shop/table/main.big unknown\n",
                                    "\nhealth shop live\n", "\nseries shop/table/main.customers table.rows 1 points\n"};
  if (pg.started) {
    wants.push_back("\nentity pg/database/postgres ok\n");
    wants.push_back("\nseries pg/table/public.items table.rows 1 points\n");
  }
  for (const std::string& want : wants) EXPECT_NE(out.find(want), std::string::npos) << want << "\nin:\n" << out;
  std::filesystem::remove_all(dir);
}

}  // namespace

// A cluster through the stand-in: its world, RRD series and a start that
// answers once the cluster's task ends; no line shows the secret.
TEST(Modhost, ProxmoxSeriesAndStart) {
  char tmpl[] = "/tmp/vantrel-modhost-pve-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto c = vantrel::fakeproxmox::Cluster::Start({.guests = 40});
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // A true result would be an error. The call must come before the run, because the config names
  // the secret and ca.pem in this directory.
  ASSERT_FALSE((*c)->WriteFiles(dir));
  // The actions list is what lets the host pass on the start asked for below. The secret is given
  // by its path, so the config does not hold it.
  std::ofstream(dir + "/modhost.yaml") << "modules:\n  - kind: proxmox\n    name: pve\n"
                                          "    actions: [start]\n    options:\n      url: " << (*c)->URL()
                                       << "\n      token_id: '" << vantrel::fakeproxmox::kTokenID
                                       << "'\n      secret_file: " << dir << "/secret\n      ca_file: " << dir
                                       << "/ca.pem\n";
  std::string out = run(dir + "/modhost.yaml 1 --series cpu.utilisation --do start pve/container/lab%2F109");
  // The container is wanted as stopped although it is started in the same run, because the action
  // comes after the loop has printed its last snapshot.
  for (const char* want : {
           "\nentity pve/cluster/lab ok\n",
           "\nentity pve/host/lab%2Fpve2 ok\n",
           "\nentity pve/container/lab%2F109 unknown stopped\n",
           "\nentity pve/proxmox%2Fstorage/lab%2Fceph ok\n",
           "\nseries pve/proxmox%2Fvm/lab%2F100 cpu.utilisation ",
           "\nseries pve/host/lab%2Fpve1 cpu.utilisation ",
           "\ndo pve/container/lab%2F109 start: started ct109 on pve1\n",
       }) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\nin:\n" << out;
  }
  // This covers stdout alone, since run drops stderr.
  EXPECT_EQ(out.find((*c)->Secret()), std::string::npos);
  std::filesystem::remove_all(dir);
}

// A cluster through the stand-in API server: its pods and nodes with their
// metrics-server series.
TEST(Modhost, KubernetesSeries) {
  char tmpl[] = "/tmp/vantrel-modhost-kube-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto c = vantrel::fakekube::Cluster::Start({dir, 5, 2, 0});
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto kc = (*c)->WriteKubeconfig("token");
  ASSERT_TRUE(kc.has_value());
  std::ofstream(dir + "/modhost.yaml") << "modules:\n  - kind: kubernetes\n    name: kube\n    options: {kubeconfig: '"
                                       << *kc << "'}\n";
  // Two metrics in one argument also go through the split at commas, and each entity then gets one
  // line for each metric.
  std::string out = run(dir + "/modhost.yaml 2 --series cpu.utilisation,memory.used");
  for (const char* want : {
           "\nentity kube/node/node-1 ok\n",
           "\nhealth kube live\n",
           "\nseries kube/node/node-1 cpu.utilisation 1 points\n",
           "\nseries kube/node/node-1 memory.used 1 points\n",
           "\nseries kube/pod/shop%2Fweb-5d8f7-00001 cpu.utilisation 1 points\n",
           "\nseries kube/pod/shop%2Fweb-5d8f7-00001 memory.used 1 points\n",
       }) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\nin:\n" << out;
  }
  std::filesystem::remove_all(dir);
}
