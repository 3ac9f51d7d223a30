/*
 * Holds the parts of options decoding that do not depend on a record's type, shared by the
 * header's templates: the wording of errors and the check for repeated keys.
 */
#include "sdk/module/options.h"

#include <unordered_map>

namespace vantrel::module::detail {

base::Error unknownOption(const yaml::Node& key, const std::string& path, const std::vector<FieldEntry>& table) {
  std::vector<std::string> keys;
  for (const FieldEntry& e : table) keys.push_back(e.key);
  // Sorting makes the message independent of the order in which Describe lists the fields.
  std::sort(keys.begin(), keys.end());
  std::string want;
  for (size_t i = 0; i < keys.size(); i++) {
    if (i > 0) want += ", ";
    want += keys[i];
  }
  return base::Errorf("line %d: unknown option %q (want %s)", key.line(), path, want);
}

void duplicateKeys(const yaml::Node& mapping, yaml::ErrorList& errs) {
  std::unordered_map<std::string_view, int> seen;
  for (const auto& [k, v] : mapping.Pairs()) {
    const std::string& key = k.Resolve().value();
    auto [it, fresh] = seen.emplace(key, k.line());
    if (!fresh)
      errs.Add(k.line(), base::Sprintf("line %d: mapping key %q already defined at line %d", k.line(), key, it->second));
  }
}

std::string joinPath(const std::string& parent, std::string_view key) {
  std::string p = parent;
  p += '.';
  p += key;
  return p;
}

base::Error notAMapping(const yaml::Node& n) { return base::Errorf("line %d: options must be a mapping", n.line()); }

}  // namespace vantrel::module::detail
