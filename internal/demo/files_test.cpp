/*
 * Checks the CSV files, the configuration text and the quoting rules. The DemoFiles fixture writes
 * one generated estate and its profile into a temporary folder once, reads the files back and
 * keeps the parsed rows for its tests, which look columns up by index. Those tests also compare
 * the rows with a second estate made from the same arguments. The Profile and WriteCSV tests work
 * on strings alone and need no folder. Many expected values belong to New(1, 1), so a change in
 * what that call generates has to be followed here.
 */
#include "internal/demo/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/strconv.h"
#include "base/yaml.h"
#include "internal/demo/estate.h"

namespace vantrel::demo {
namespace {

namespace fs = std::filesystem;

using Row = std::vector<std::string>;

// Generated fields never need quotes, so a record splits at every comma.
Row split(const std::string& line, char sep = ',') {
  Row out;
  size_t at = 0;
  for (;;) {
    const size_t comma = line.find(sep, at);
    // For the last field comma is npos, and the count is then larger than what is left, so substr
    // takes the rest of the line. There is always at least one field: "" gives one empty string,
    // and "a,," gives three fields.
    out.push_back(line.substr(at, comma - at));
    if (comma == std::string::npos) return out;
    at = comma + 1;
  }
}

// The header stays one unsplit string so that it can be compared with the exact expected line.
struct CSV {
  std::string header;
  std::vector<Row> rows;
};

// getline removes each line feed, and the one that ends the file adds no extra row. A line break
// inside quotes would be taken for the end of a record, which is one reason the files are checked
// to hold no quotes.
CSV parse(const std::string& data) {
  CSV c;
  std::istringstream in(data);
  std::string line;
  std::getline(in, c.header);
  while (std::getline(in, line)) c.rows.push_back(split(line));
  return c;
}

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string, not an error.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The whole string has to be a number: strtod leaves end at the first character it can't use,
// which must be the terminating zero. A bad string fails the test but still returns a value, so
// the caller goes on.
double num(const std::string& s) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  EXPECT_TRUE(!s.empty() && *end == 0) << s;
  return v;
}

// The members are static because GoogleTest makes a new fixture object for every test, while the
// folder and the parsed rows are built once before the first test and released after the last one.
class DemoFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A writable array, since mkdtemp replaces the X characters in place with the name it has
    // created.
    char tmpl[] = "/tmp/vantrel-demo-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder_ = new fs::path(tmpl);
    Estate e = New(1, 1);
    // Files() is not const, so the estate the tests look at is one on which it has not been
    // called.
    estate_ = new Estate(New(1, 1));
    for (const File& f : e.Files()) {
      names_.push_back(f.Name);
      // The stream is a temporary that is flushed and closed at the end of the statement, so the
      // read further down sees the complete file.
      std::ofstream(*folder_ / f.Name, std::ios::binary) << f.Data;
    }
    std::ofstream(*folder_ / "config.yaml", std::ios::binary) << Profile(folder_->string());
    for (const std::string& n : names_) files_[n] = parse(readFile(*folder_ / n));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*folder_);
    delete folder_;
    delete estate_;
  }
  // Looking up an unknown name adds an empty entry, so a misspelt file name shows up as zero rows
  // and not as an error.
  static const std::vector<Row>& rows(const std::string& name) { return files_[name].rows; }

  static inline fs::path* folder_ = nullptr;
  static inline Estate* estate_ = nullptr;  // a fresh twin of the written estate
  static inline std::vector<std::string> names_;
  static inline std::map<std::string, CSV> files_;
};

TEST_F(DemoFiles, NamesHeadersAndCounts) {
  // In the order of Files(), because the loop below compares by position.
  const std::pair<const char*, const char*> want[] = {
      {"clusters.csv", "id,city,region"},
      {"teams.csv", "id,owns"},
      {"hosts.csv", "hostname,role,cluster,os,cores,memory_gb,status,note,tags"},
      {"disks.csv", "id,name,host,model,size_bytes,used_bytes,status,note"},
      {"databases.csv", "id,engine,version,host,status"},
      {"tables.csv", "id,name,database,rows"},
      {"queues.csv", "id,broker,host"},
      {"services.csv",
       "id,domain,component,team,tier,language,status,note,hosts,depends,databases,queues,call_rates,queue_rates"},
      {"containers.csv", "id,service,host,image"},
      {"host-metrics.csv", "host,ts,cpu,mem"},
      {"service-metrics.csv", "service,ts,rps,p95"},
      {"service-events.csv", "ts,service,severity,type,message,version"},
      {"disk-events.csv", "ts,disk,severity,type,message,version"},
  };
  // Stops the test on a mismatch, since the loop indexes want by the position in names_.
  ASSERT_EQ(names_.size(), std::size(want));
  for (size_t i = 0; i < names_.size(); i++) {
    EXPECT_EQ(names_[i], want[i].first);
    EXPECT_EQ(files_[names_[i]].header, want[i].second);
    const std::string data = readFile(*folder_ / names_[i]);
    EXPECT_TRUE(data.ends_with('\n')) << names_[i];
    EXPECT_EQ(data.find('\r'), std::string::npos) << names_[i];
    // This is what allows split to cut at every comma: without quotes in a file, no comma can
    // belong to a field.
    EXPECT_EQ(data.find('"'), std::string::npos) << names_[i];
    const size_t columns = split(want[i].second).size();
    for (const Row& r : rows(names_[i])) ASSERT_EQ(r.size(), columns) << names_[i];
  }
  // The metric files hold one row per entity and time step: 400 hosts x 192 steps = 76800 and 120
  // services x 288 steps = 34560. The two event files are left to EventFiles, which takes their
  // sizes from the estate.
  const std::pair<const char*, size_t> counts[] = {
      {"clusters.csv", 3},      {"teams.csv", 8},         {"hosts.csv", 400},
      {"disks.csv", 800},       {"databases.csv", 60},    {"tables.csv", 300},
      {"queues.csv", 40},       {"services.csv", 120},    {"containers.csv", 200},
      {"host-metrics.csv", 76800}, {"service-metrics.csv", 34560},
  };
  for (const auto& [name, n] : counts) EXPECT_EQ(rows(name).size(), n) << name;

  std::map<std::string, int> hostSplit;
  // Column 2 is the cluster. The three expected numbers add up to 400, so no host can belong to a
  // fourth cluster.
  for (const Row& r : rows("hosts.csv")) hostSplit[r[2]]++;
  EXPECT_EQ(hostSplit["ams1"], 160);
  EXPECT_EQ(hostSplit["iad1"], 160);
  EXPECT_EQ(hostSplit["sin1"], 80);
}

TEST_F(DemoFiles, EntityRecords) {
  EXPECT_EQ(rows("clusters.csv")[0], (Row{"ams1", "Amsterdam", "eu-west"}));
  // Eight teams with 15 services each make 120, the number of rows in services.csv.
  for (const Row& r : rows("teams.csv")) EXPECT_EQ(split(r[1], ';').size(), 15u) << r[0];
  EXPECT_TRUE(rows("teams.csv")[0][1].starts_with("config-api;config-worker;config-cron;feature-flags-api"));

  const Row& h = rows("hosts.csv")[0];
  EXPECT_EQ(h[0], "ams1-web-001");
  EXPECT_EQ(h[8], "web;eu-west");
  EXPECT_EQ(num(h[5]), 4 * num(h[4]));

  const std::string disks = readFile(*folder_ / "disks.csv");
  // Without this flag the checks on full disks would pass unnoticed if no disk were critical.
  bool sawCrit = false;
  for (const Row& d : rows("disks.csv")) {
    if (d[1] == "nvme0n1") {
      EXPECT_EQ(d[4], "480000000000");
      EXPECT_EQ(d[6], "ok");
      EXPECT_EQ(d[7], "");
    }
    if (d[6] == "crit") {
      sawCrit = true;
      EXPECT_EQ(d[4], "1920000000000");
      EXPECT_EQ(d[5], "1862000000000");
      EXPECT_EQ(d[7], "97% full");
    }
  }
  EXPECT_TRUE(sawCrit);
  EXPECT_NE(disks.find("/nvme0n1,nvme0n1,ams1-web-001,Samsung PM9A3,480000000000,"), std::string::npos);
  // The text runs across two records: the first ends in an empty note, whose comma must still be
  // there, and the next has to be the second disk of the same host.
  EXPECT_NE(disks.find(",ok,\nams1-web-001/nvme1n1,"), std::string::npos);

  // Puts the id together again from the database and name columns, the reverse of how the name was
  // cut out of it.
  EXPECT_EQ(rows("tables.csv")[0][0], rows("tables.csv")[0][2] + "." + rows("tables.csv")[0][1]);

  // Columns used below: 9 depends, 10 databases, 11 queues, 12 call_rates, 13 queue_rates.
  const Row& config = rows("services.csv")[0];
  EXPECT_EQ(config[0], "config-api");
  EXPECT_EQ(config[9], "");
  EXPECT_EQ(config[12], "");
  EXPECT_EQ(config[11], "config.events");
  const Row& cron = rows("services.csv")[2];
  EXPECT_EQ(cron[0], "config-cron");
  EXPECT_EQ(cron[9], "config-api");
  EXPECT_EQ(cron[10], "");
  EXPECT_EQ(cron[11], "");
  EXPECT_EQ(cron[13], "");
  for (const Row& s : rows("services.csv")) {
    for (int col : {12, 13}) {
      // Splitting an empty cell would give one empty item, which num rejects.
      if (s[static_cast<size_t>(col)].empty()) continue;
      for (const std::string& rate : split(s[static_cast<size_t>(col)], ';')) {
        // Counts the full stop and what follows it: "12.5" has 4 characters with the full stop at
        // index 2, which leaves 2.
        EXPECT_EQ(rate.size() - rate.find('.'), 2u) << rate;  // one decimal
        EXPECT_GE(num(rate), 0.1);
      }
    }
  }
  const Row& c = rows("containers.csv")[0];
  EXPECT_TRUE(c[0].starts_with("config-api-"));
  EXPECT_EQ(c[0].size(), std::string("config-api-").size() + 5);
  EXPECT_TRUE(c[3].starts_with(std::string(registryHost) + "/config-api:1."));
}

TEST_F(DemoFiles, HostSeries) {
  // The estate's time constants are divided by kSecond to get the whole seconds that the ts column
  // holds.
  const int64_t first = firstDay / kSecond;
  // The pointers lead into the rows kept by files_, which stay in place because no test changes
  // them.
  std::map<std::string, std::vector<const Row*>> byHost;
  for (const Row& r : rows("host-metrics.csv")) {
    byHost[r[0]].push_back(&r);
    const double cpu = num(r[2]), mem = num(r[3]);
    EXPECT_GE(cpu, 0.5);
    EXPECT_LE(cpu, 100);
    EXPECT_GE(mem, 20);
    EXPECT_LE(mem, 95);
    EXPECT_EQ(r[2].size() - r[2].find('.'), 2u);
  }
  ASSERT_EQ(byHost.size(), 400u);
  // The incident host is the first database of payments-api, pg-11.
  const std::string incidentHost = estate_->databases[10].host;
  const int64_t start = incidentStart / kSecond, end = incidentEnd / kSecond;
  for (const auto& [id, points] : byHost) {
    // 192 steps of 900 seconds are 172800 seconds, two full days.
    ASSERT_EQ(points.size(), 192u) << id;
    for (size_t i = 0; i < points.size(); i++) {
      const int64_t ts = static_cast<int64_t>(num((*points[i])[1]));
      ASSERT_EQ(ts, first + static_cast<int64_t>(i) * 900);
      const double cpu = num((*points[i])[2]);
      // The end is exclusive, so a point stamped exactly at the end of the incident is not held to
      // the raised range.
      if (id == incidentHost && ts >= start && ts < end) {
        EXPECT_GE(cpu, 92);
        EXPECT_LE(cpu, 98);  // [92, 98) before rounding to one decimal
      }
    }
  }
  // One host is enough here, since the loop has already held every series to the same time stamps.
  // The last point lies one step before the end of the recording.
  EXPECT_EQ(num((*byHost.begin()->second.back())[1]), static_cast<double>(recordingEnd / kSecond - 900));
}

TEST_F(DemoFiles, ServiceSeries) {
  std::map<std::string, std::vector<const Row*>> bySvc;
  for (const Row& r : rows("service-metrics.csv")) bySvc[r[0]].push_back(&r);
  ASSERT_EQ(bySvc.size(), 120u);
  const int64_t start = incidentStart / kSecond, end = incidentEnd / kSecond;
  for (const auto& [id, points] : bySvc) {
    // 288 steps of 600 seconds cover the same two days as the host series.
    ASSERT_EQ(points.size(), 288u) << id;
    for (size_t i = 0; i < points.size(); i++) {
      const Row& p = *points[i];
      const int64_t ts = static_cast<int64_t>(num(p[1]));
      ASSERT_EQ(ts, firstDay / kSecond + static_cast<int64_t>(i) * 600);
      EXPECT_GE(num(p[2]), 0);
      // "0.1234" has 6 characters with the full stop at index 1, which leaves 5.
      EXPECT_EQ(p[3].size() - p[3].find('.'), 5u);  // four decimals
      const double latency = num(p[3]);
      if (id == "payments-api" && ts >= start && ts < end) {
        EXPECT_GE(latency, 1.2);
        EXPECT_LE(latency, 2.5);
      } else {
        // base latency (30 to 230 ms) times at most 1.4 times the noise
        EXPECT_GE(latency, 0.03);
        // 230 ms x 1.4 is 0.322 s before noise, so the limit has room to spare and still keeps
        // ordinary points below the lowest latency allowed during the incident.
        EXPECT_LT(latency, 1.2) << id << " " << ts;
      }
    }
  }
}

TEST_F(DemoFiles, EventFiles) {
  std::vector<const event*> svc, dsk;
  // Everything that is not a service event goes to dsk. An event of a third kind would therefore
  // break the second count, because Files() writes only the two kinds it knows.
  for (const event& e : estate_->events) (e.kind == "service" ? svc : dsk).push_back(&e);
  ASSERT_EQ(rows("service-events.csv").size(), svc.size());
  ASSERT_EQ(rows("disk-events.csv").size(), dsk.size());
  const Row& firstEvent = rows("service-events.csv")[0];
  EXPECT_TRUE(firstEvent[0].starts_with("2026-08-31T")) << firstEvent[0];
  EXPECT_TRUE(firstEvent[0].ends_with(":00Z"));
  // UTC time stamps of one fixed width sort as text in the same order as in time, so the strings
  // need no parsing.
  EXPECT_TRUE(std::ranges::is_sorted(rows("service-events.csv"), {}, [](const Row& r) { return r[0]; }));
  const auto opened = std::ranges::find(rows("service-events.csv"), "incident opened: checkout payments slow",
                                        [](const Row& r) { return r[4]; });
  // Has to stop the test here, because the next check dereferences the iterator.
  ASSERT_NE(opened, rows("service-events.csv").end());
  EXPECT_EQ(*opened, (Row{"2026-08-31T14:04:00Z", "payments-api", "error", "incident",
                          "incident opened: checkout payments slow", ""}));
  size_t crit = 0;
  for (const disk& d : estate_->disks) crit += d.status == "crit";
  size_t critical = 0;
  for (const Row& r : rows("disk-events.csv")) critical += r[2] == "critical";
  // Compares totals only: as many critical events as there are critical disks, without matching
  // them one by one.
  EXPECT_EQ(critical, crit);
}

TEST_F(DemoFiles, ProfilePaths) {
  const std::string text = readFile(*folder_ / "config.yaml");
  EXPECT_TRUE(text.starts_with(
      "# The demo world vantrel --demo opens, reading the estate's files beside it. It fetches\n"
      "# nothing, and leaves motion and the theme to the desktop.\n"));
  size_t paths = 0;
  // Walks the paths in the order of the text and expects the n-th to be the n-th written file,
  // which ties the profile's order to that of Files(). The 6 below is the length of "path: ".
  for (size_t at = text.find("path: "); at != std::string::npos; at = text.find("path: ", at + 1)) {
    const std::string want = base::Quote((*folder_ / names_[paths]).string());
    EXPECT_EQ(text.substr(at + 6, want.size()), want);
    paths++;
  }
  EXPECT_EQ(paths, 13u);
}

TEST(Profile, QuotesAndCleansTheFolder) {
  // Cleaning removes the doubled slash, the "." element and the final slash. The quote and the
  // backslash are ordinary characters of a name, so they stay and are escaped in the output.
  const std::string p = Profile("/tmp/we\"ird\\dir//./x/");
  EXPECT_NE(p.find("- path: \"/tmp/we\\\"ird\\\\dir/x/clusters.csv\"\n"), std::string::npos) << p;
  EXPECT_NE(p.find("- path: \"/tmp/we\\\"ird\\\\dir/x/disk-events.csv\"\n"), std::string::npos);
  EXPECT_NE(p.find("name: vantrel\n"), std::string::npos);
  EXPECT_NE(p.find("\n# nothing, and leaves motion and the theme to the desktop.\n"), std::string::npos);
  EXPECT_NE(Profile("/a/../b").find("path: \"/b/hosts.csv\""), std::string::npos);
  // Only the path lines change.
  const std::string plain = Profile("/d");
  // With "." the joined "./clusters.csv" is cleaned to the bare name. The expected text is made
  // from the "/d" profile by cutting that folder out of each quoted path, so a difference anywhere
  // else in the text would fail the comparison.
  EXPECT_EQ(Profile("."), [&] {
    std::string dot = plain;
    for (size_t at = 0; (at = dot.find("\"/d/", at)) != std::string::npos;) dot.replace(at, 4, "\"");
    return dot;
  }());
}

TEST(WriteCSV, Quoting) {
  // The first record is quoted for a comma and for inner quotes, the second for a leading space
  // and for the lone backslash and full stop. In the third the empty field stays bare, and the
  // line feed is kept as it is inside quotes.
  const std::string got = writeCSV({"a", "b"}, [](const WriteRecord& w) {
    const std::string_view r1[] = {"x,y", "say \"hi\""};
    const std::string_view r2[] = {" lead", "\\."};
    const std::string_view r3[] = {"", "line\nbreak"};
    w(r1);
    w(r2);
    w(r3);
  });
  EXPECT_EQ(got, "a,b\n\"x,y\",\"say \"\"hi\"\"\"\n\" lead\",\"\\.\"\n,\"line\nbreak\"\n");
}

}  // namespace
}  // namespace vantrel::demo

namespace vantrel::demo {
namespace {

// A strict reader finds the configuration's keys, and each path reads back
// as the folder joined with its file, whatever characters the folder holds.
TEST(Profile, ReadsBackAsYAML) {
  // After the C++ escapes the folder holds a space, two quotes, a backslash and a tab, all of
  // which have to survive quoting and parsing.
  const std::string folder = "/tmp/a \"b\"\\c\td";
  auto doc = yaml::Parse(Profile(folder));
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  const yaml::Node& root = *doc;
  EXPECT_EQ(root.Find("revocations").Find("check").value(), "false");
  EXPECT_EQ(root.Find("updates").Find("check").value(), "false");
  EXPECT_EQ(root.Find("places").Find("names").Find("Ashburn").Find("lon").value(), "-77.49");
  const yaml::Node modules = root.Find("modules");
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules.Content()[0].Find("kind").value(), "internal");
  EXPECT_EQ(modules.Content()[0].Find("name").value(), "vantrel");
  const yaml::Node file = modules.Content()[1];
  EXPECT_EQ(file.Find("kind").value(), "file");
  EXPECT_EQ(file.Find("name").value(), "demo");
  EXPECT_EQ(file.Find("options").Find("replay").value(), "true");
  const yaml::Node files = file.Find("options").Find("files");
  ASSERT_EQ(files.size(), 13u);
  const char* names[] = {"clusters.csv",    "teams.csv",          "hosts.csv",         "disks.csv",
                         "databases.csv",   "tables.csv",         "queues.csv",        "services.csv",
                         "containers.csv",  "host-metrics.csv",   "service-metrics.csv", "service-events.csv",
                         "disk-events.csv"};
  for (size_t i = 0; i < 13; i++) {
    // Plain joining gives the expected value because this folder has nothing for the path cleaning
    // to remove.
    EXPECT_EQ(files.Content()[i].Find("path").value(), folder + "/" + names[i]);
  }
  // The indexes into files follow the names above: 7 is services.csv, 3 disks.csv, 10
  // service-metrics.csv and 12 disk-events.csv.
  const yaml::Node svc = files.Content()[7].Find("entities");
  ASSERT_EQ(svc.Find("edges").size(), 4u);
  EXPECT_EQ(svc.Find("edges").Content()[2].Find("rate").value(), "call_rates");
  EXPECT_EQ(files.Content()[3].Find("entities").Find("units").Find("used_bytes").value(), "bytes");
  EXPECT_EQ(files.Content()[10].Find("series").Find("metrics").Find("http.latency.p95").Find("unit").value(),
            "seconds");
  EXPECT_EQ(files.Content()[12].Find("events").Find("id").value(), "disk");
}

}  // namespace
}  // namespace vantrel::demo
