#pragma once
// Helpers shared by the proxmox module's tests: options from YAML text, a
// temporary folder, a stand-in cluster with its CA and secret written there,
// and a module configured against it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/yaml.h"
#include "modules/proxmox/module.h"
#include "sdk/module/module.h"
#include "sdk/module/recording_sink.h"
#include "tools/fakeproxmox/cluster.h"

namespace vantrel::proxmox::testing {

inline module::Config configOf(const std::string& flow, int line = 7) {
  auto root = yaml::Parse("options: " + (flow.empty() ? std::string("{}") : flow) + "\n");
  EXPECT_TRUE(root.has_value());
  return module::Config{model::ModuleID("pve"), line, root ? root->Find("options") : yaml::Node()};
}

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/vtpveXXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A fake cluster, its files in a folder, and the options that reach it.
struct Live {
  TempDir dir;
  std::unique_ptr<fakeproxmox::Cluster> cluster;

  explicit Live(fakeproxmox::Options o = {.guests = 6}) {
    auto c = fakeproxmox::Cluster::Start(o);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    if (!c) return;
    cluster = std::move(*c);
    EXPECT_FALSE(cluster->WriteFiles(dir.path));
  }
  std::string flow(const std::string& url, const std::string& extra = "") const {
    return "{url: '" + url + "', token_id: '" + fakeproxmox::kTokenID + "', secret_file: '" + dir.path +
           "/secret', ca_file: '" + dir.path + "/ca.pem'" + (extra.empty() ? "" : ", " + extra) + "}";
  }
  std::string flow(bool plain = false) const { return flow(plain ? cluster->PlainURL().replace(0, 4, "https") : cluster->URL()); }
  // A module configured against the cluster.
  std::unique_ptr<Module> module(base::Clock* clock = nullptr, const std::string& extra = "") const {
    auto m = std::make_unique<Module>(clock);
    base::Error err = m->Configure(base::Background(), configOf(flow(cluster->URL(), extra)));
    EXPECT_FALSE(err) << err.Text();
    return m;
  }
};

// Waits (real time, at most 20 s) until pred holds.
template <typename P>
bool eventually(P pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs m until its first report, then stops it.
inline void readOnce(Module& m) {
  module::RecordingSink sink;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread run([&, ctx = ctx] { EXPECT_FALSE(m.Run(ctx, sink)); });
  EXPECT_TRUE(eventually([&] { return sink.size() >= 1; })) << m.Health().Err.Text();
  cancel();
}

}  // namespace vantrel::proxmox::testing
