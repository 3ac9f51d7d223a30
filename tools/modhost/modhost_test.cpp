// Runs the host tool on the program's own module beside a failing one.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include <fstream>
#include <string>

#include "modules/prometheus/live_test.h"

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

TEST(Modhost, SelfModuleShowsTheProgram) {
  std::string out = run(std::string(MODHOST_SOURCE_DIR) + "/self.yaml 1");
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

TEST(Modhost, RunsEveryKindAndPrintsSeries) {
  auto live = vantrel::prometheus::live::Server::Start();
  ASSERT_TRUE(live.has_value()) << live.error().Text();
  std::string dir = (*live)->dir;
  std::ofstream(dir + "/modhost.yaml") << "modules:\n"
                                          "  - kind: localhost\n    name: here\n    options: {interval: 200ms}\n"
                                          "  - kind: prometheus\n    name: prom\n    options: {url: '" +
                                              (*live)->url + "', interval: 1s}\n";
  std::string out = run(dir + "/modhost.yaml 3 --series cpu.utilisation --window 1m");
  char node[256] = {0};
  ::gethostname(node, sizeof node - 1);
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

}  // namespace
