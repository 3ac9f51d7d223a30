#pragma once
// The strict reader of signed YAML documents (module manifests, the signed
// index, release files): one document, no aliases, anchors or explicit tags,
// closed mapping tables, bounded lists, and every problem reported at its
// line and dotted key path ("%s line %d: %s: %w").
//
// Threading: a StrictReader serves one read on one thread; the reasons are
// immutable values shared by every thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/yaml.h"
#include "sdk/manifest/reasons.h"

namespace vantrel::manifest {

// What differs between the documents read this way.
struct DocumentRules {
  std::string_view name;   // message prefix: "manifest", "revocation list", "release"
  std::string_view whole;  // the path of the top node: "the manifest"
  size_t maxBytes = 0;
  base::Error tooLarge;      // over maxBytes
  base::Error notYAML;       // the first document does not parse (an empty text included)
  base::Error manyDocuments; // anything but the end after the first document
  bool parserMessage = false;   // notYAML is followed by ": " and the parser's message
  bool showKeys = false;        // an unknown key of 1 to 32 "a"-"z" and "_" is shown as written, else "(a key)"
  bool titleNulls = false;      // "Null" and "NULL" read as null too (besides "~", "null" and nothing)
  bool wholeOnNodeProblems = false;  // aliases, anchors and tags name `whole` as their path
};

// Reads one text against a rules record and key tables; the line of a value
// is found by its key path in the document it read.
class StrictReader {
 public:
  explicit StrictReader(const DocumentRules& rules) : rules_(rules) {}

  // The size bound, one document, then aliases, and after them anchors and
  // tags. Gives the document's root node, whose lines Line reads.
  [[nodiscard]] base::Result<yaml::Node> Document(std::string_view text);

  using Step = std::function<base::Error(const yaml::Node& value, const std::string& path)>;
  struct Field {
    std::string_view key;
    Step read;
    bool required = false;
  };

  // A mapping read against a table; path is "" at the top. Keys are taken in
  // document order, the first problem ends the reading; then the first
  // required key not met, in byte order, is "missing" on the mapping's line.
  [[nodiscard]] base::Error Mapping(const yaml::Node& n, const std::string& path, std::span<const Field> table);

  // Value steps. A null plain scalar reads as empty text.
  [[nodiscard]] base::Error Text(const yaml::Node& n, const std::string& path, std::string& out) const;
  // Plain decimal digits only; a leading zero, overflow or a value above max
  // is "outside its bounds".
  [[nodiscard]] base::Error Integer(const yaml::Node& n, const std::string& path, int64_t& out,
                                    int64_t max = INT64_MAX) const;
  // Plain "true" or "false" only.
  [[nodiscard]] base::Error Boolean(const yaml::Node& n, const std::string& path, bool& out) const;
  // A sequence of at most bound items, each read at "%s[%d]" with its line kept.
  using ItemStep = std::function<base::Error(const yaml::Node& item, const std::string& path)>;
  [[nodiscard]] base::Error List(const yaml::Node& n, const std::string& path, size_t bound, const ItemStep& item);

  // "%s line %d: %s: %w", or "%s: %s: %w" for line 0.
  [[nodiscard]] base::Error At(int line, std::string_view path, const base::Error& reason) const;
  // The same at the line kept for path (none: the form without a line).
  [[nodiscard]] base::Error Fail(std::string_view path, const base::Error& reason) const;
  // The line of the value at path (a key path as the readers make them), or
  // 0: looked up in the document when asked, so that reading a value
  // records nothing.
  int Line(std::string_view path) const;
  // From now on path has no line.
  void Forget(std::string_view path) { forgotten_.emplace_back(path); }

  // The path of a key inside the mapping at path.
  static std::string Join(std::string_view path, std::string_view key);
  static std::string Item(std::string_view path, size_t i);

 private:
  bool isNull(const yaml::Node& n) const;
  std::string_view where(std::string_view path) const { return path.empty() ? rules_.whole : path; }

  const DocumentRules& rules_;
  yaml::Node root_;  // the document Document gave
  std::vector<std::string> forgotten_;
};

}  // namespace vantrel::manifest
