#pragma once
// Helpers shared by the docker module's tests: options from YAML text, a
// temporary folder with a stand-in engine, and a recording sink.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/yaml.h"
#include "sdk/module/module.h"
#include "tools/fakedocker/engine.h"

namespace vantrel::docker::testing {

// A module config whose options are the given YAML mapping body (flow form).
inline module::Config configOf(const std::string& flow, int line = 7) {
  auto root = yaml::Parse("options: " + (flow.empty() ? std::string("{}") : flow) + "\n");
  EXPECT_TRUE(root.has_value());
  return module::Config{model::ModuleID("dock"), line, root ? root->Find("options") : yaml::Node()};
}

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/vtdockXXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Records every change set reported, and wakes waiters.
class RecordingSink : public module::Sink {
 public:
  struct report {
    bool snapshot;
    model::ChangeSet cs;
  };
  base::Error Snapshot(const base::Context&, model::ChangeSet cs) override { return add(true, std::move(cs)); }
  base::Error Delta(const base::Context&, model::ChangeSet cs) override { return add(false, std::move(cs)); }
  size_t size() {
    std::lock_guard g(mu_);
    return reports_.size();
  }
  report at(size_t i) {
    std::lock_guard g(mu_);
    return reports_.at(i);
  }

 private:
  base::Error add(bool snap, model::ChangeSet cs) {
    std::lock_guard g(mu_);
    reports_.push_back({snap, std::move(cs)});
    return {};
  }
  std::mutex mu_;
  std::vector<report> reports_;
};

}  // namespace vantrel::docker::testing
