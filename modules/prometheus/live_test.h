/*
 * Runs a real Prometheus with a node exporter, and a real Alertmanager, as child processes for
 * tests. Each Start launches its children on port 0, reads the chosen address from the log and
 * returns the owning struct, or an error with the child's log when it does not listen in time. The
 * exporter has to come first, because its address goes into the config file that Prometheus reads
 * at launch. Server makes its own folder and removes it when destroyed, while Alertmanager works
 * in the caller's folder and leaves it there.
 */
#pragma once
// A real Prometheus for tests: a node exporter and a server on 127.0.0.1 at
// ports they pick, scraping every second the jobs node (the exporter) and api
// (the exporter and a closed port), with temporary config and data folders.
// Start returns once every target was scraped once.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/http/http.h"
#include "base/testhttp/http_fake.h"
#include "base/testing/child.h"

namespace vantrel::prometheus::live {

struct Server {
  std::string dir;
  std::unique_ptr<base::Child> exporter, server;
  std::string exporterAddr, closedAddr, url;

  // The children are dropped before the folder they use. The error_code keeps a failed removal
  // from throwing out of the destructor, and an empty dir means that no folder was made.
  ~Server() {
    server.reset();
    exporter.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // Every active target has been scraped (its health is no longer "unknown").
  static bool allScraped(http::Client& c, const std::string& url) {
    auto r = c.Do(base::Background(), http::Request{.URL = url + "/api/v1/targets?state=active"});
    if (!r || r->Status != 200) return false;
    // Parses without exceptions: a body that is not JSON counts as not scraped yet, and Start asks
    // again.
    auto doc = nlohmann::json::parse(r->Body, nullptr, false);
    if (doc.is_discarded()) return false;
    const auto& list = doc["data"]["activeTargets"];
    // Three targets are due: the exporter under both jobs and the closed port. A target that is
    // down still counts as scraped, or the closed port would hold Start up until its time ran out.
    if (!list.is_array() || list.size() < 3) return false;
    for (const auto& t : list) {
      if (t.value("health", "unknown") == "unknown") return false;
    }
    return true;
  }

  [[nodiscard]] static base::Result<std::unique_ptr<Server>> Start() {
    using namespace std::chrono_literals;
    auto s = std::make_unique<Server>();
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-prom-XXXXXX").string();
    // mkdtemp writes the final name into tmpl, so dir is set only after it succeeds.
    if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::New("mkdtemp failed"));
    s->dir = tmpl;
    auto exp = base::Child::Start({"/usr/bin/prometheus-node-exporter", "--web.listen-address=127.0.0.1:0"});
    if (!exp) return base::Fail(exp.error());
    s->exporter = std::move(*exp);
    auto ea = s->exporter->WaitFor("msg=\"Listening on\" address=", 30s);
    if (!ea) return base::Fail(base::Errorf("node exporter did not listen: %s", s->exporter->Log()));
    s->exporterAddr = *ea;
    // Nothing is meant to answer on this port, which gives job api one target that is down.
    s->closedAddr = base::Sprintf("127.0.0.1:%d", base::ClosedPort());
    // The temporary stream is closed at the end of this statement, so the file is written out
    // before Prometheus starts.
    std::ofstream(s->dir + "/prometheus.yml") << base::Sprintf(
        "global: {scrape_interval: 1s, scrape_timeout: 1s}\n"
        "scrape_configs:\n"
        "  - job_name: node\n"
        "    static_configs: [{targets: ['%s']}]\n"
        "  - job_name: api\n"
        "    static_configs: [{targets: ['%s', '%s']}]\n",
        s->exporterAddr, s->exporterAddr, s->closedAddr);
    auto srv = base::Child::Start({"/usr/bin/prometheus", "--config.file=" + s->dir + "/prometheus.yml",
                                   "--storage.tsdb.path=" + s->dir + "/data", "--web.listen-address=127.0.0.1:0"});
    if (!srv) return base::Fail(srv.error());
    s->server = std::move(*srv);
    auto sa = s->server->WaitFor("msg=\"Listening on\" address=", 60s);
    if (!sa) return base::Fail(base::Errorf("prometheus did not listen: %s", s->server->Log()));
    s->url = "http://" + *sa;
    auto c = http::Client::New({});
    if (!c) return base::Fail(c.error());
    auto until = std::chrono::steady_clock::now() + 60s;
    bool ready = false;
    while (std::chrono::steady_clock::now() < until) {
      // Once ready has been seen it is not asked again; the loop then polls only the targets,
      // until 60 seconds have passed.
      if (!ready) {
        auto r = (*c)->Do(base::Background(), http::Request{.URL = s->url + "/-/ready"});
        ready = r && r->Status == 200;
      }
      if (ready && allScraped(**c, s->url)) return s;
      std::this_thread::sleep_for(100ms);
    }
    return base::Fail(base::New("prometheus did not scrape every target within 60s"));
  }
};

// A real Alertmanager on 127.0.0.1 in a folder of its own: no receivers, no
// gossip. Post sends a JSON body to one of its API paths.
struct Alertmanager {
  std::unique_ptr<base::Child> child;
  std::string url;
  std::shared_ptr<http::Client> client;

  [[nodiscard]] static base::Result<std::unique_ptr<Alertmanager>> Start(const std::string& dir) {
    using namespace std::chrono_literals;
    auto a = std::make_unique<Alertmanager>();
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/am.yml") << "route: {receiver: none}\nreceivers: [{name: none}]\n";
    auto c = base::Child::Start({"/usr/bin/prometheus-alertmanager", "--config.file=" + dir + "/am.yml",
                                 "--storage.path=" + dir, "--web.listen-address=127.0.0.1:0", "--cluster.listen-address="});
    if (!c) return base::Fail(c.error());
    a->child = std::move(*c);
    auto addr = a->child->WaitFor("msg=\"Listening on\" address=", 30s);
    if (!addr) return base::Fail(base::Errorf("alertmanager did not listen: %s", a->child->Log()));
    a->url = "http://" + *addr;
    auto hc = http::Client::New({});
    if (!hc) return base::Fail(hc.error());
    a->client = std::move(*hc);
    return a;
  }
  base::Result<http::Response> Post(const std::string& path, const std::string& body) {
    http::Request r{.Method = "POST", .URL = url + path, .Body = body};
    r.Fields.emplace_back("Content-Type", "application/json");
    return client->Do(base::Background(), r);
  }
  base::Result<http::Response> Get(const std::string& path) {
    return client->Do(base::Background(), http::Request{.URL = url + path});
  }
};

}  // namespace vantrel::prometheus::live
