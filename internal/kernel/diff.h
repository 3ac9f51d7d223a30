#pragma once
// What a reloaded configuration changed against the running one: module
// instances by name, one flag per section applied live, and the sections
// that wait for the next start. Meaning is compared, never text: comments,
// key order and lines do not count. Pure; runs on any thread.
#include <string>
#include <vector>

#include "internal/kernel/config.h"

namespace vantrel::kernel {

struct ConfigDiff {
  std::vector<std::string> Added;    // module names, sorted
  std::vector<std::string> Removed;  // sorted
  std::vector<std::string> Changed;  // kind, actions or options differ; sorted
  bool Places = false;
  bool Theme = false;  // auto selection, reduce_motion or the theme record
  bool Keymap = false;
  bool Effects = false;
  bool Home = false;
  bool Watch = false;
  bool Chrome = false;
  bool Checks = false;  // revocations or updates
  bool Topology = false;
  bool Geo = false;
  // In this order: "control", "identity", "memory_limit", "nl", "observations".
  std::vector<std::string> Later;

  bool Empty() const;
  bool operator==(const ConfigDiff&) const = default;
};

ConfigDiff Diff(const Config& old, const Config& next);

struct ModuleChanges {
  std::vector<std::string> Added, Removed, Changed;
};
ModuleChanges diffModules(const std::vector<ModuleConfig>& old, const std::vector<ModuleConfig>& next);

// Whether two option nodes mean the same as generic YAML values: 1, 1.0 and
// "1" differ, and so do {} and absent (a null value counts as absent).
bool sameOptions(const yaml::Node& a, const yaml::Node& b);

}  // namespace vantrel::kernel
