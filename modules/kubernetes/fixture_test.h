#pragma once
// Helpers shared by the kubernetes module's tests: options from YAML text,
// a temporary folder, and a module configured against a running fake API
// server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/yaml.h"
#include "sdk/module/module.h"

namespace vantrel::kubernetes::testing {

inline module::Config configOf(const std::string& flow, int line = 7) {
  auto root = yaml::Parse("options: " + (flow.empty() ? std::string("{}") : flow) + "\n");
  EXPECT_TRUE(root.has_value());
  return module::Config{model::ModuleID("kube"), line, root ? root->Find("options") : yaml::Node()};
}

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/vtkubeXXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Polls cond every 10 ms until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace vantrel::kubernetes::testing
