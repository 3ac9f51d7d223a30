#pragma once
// The program's one YAML layer: an immutable node tree read with libyaml
// (lines and columns 1-based, tags resolved the way Go's yaml.v3 resolves
// plain scalars), strict typed decoding with yaml.v3's error texts, an
// emitter that writes a tree back so that it reads back the same, and value
// equality for configuration diffs.
//
// Error texts:
//   syntax          "yaml: line %d: <libyaml problem>"
//   aliases         "yaml: line %d: unknown anchor 'a' referenced"
//                   "yaml: line %d: anchor 'a' value contains itself"
//                   "yaml: line %d: document contains excessive aliasing"
//                   (all aliases of a document together expand to at most
//                   kMaxAliasExpansion nodes)
//   nesting         "yaml: line %d: exceeded max depth of 10000"
//   decoding        "yaml: unmarshal errors:\n  line %d: …\n  line %d: …"
//                   one problem per line, in line order:
//                   "line %d: mapping key %q already defined at line %d"
//                   "line %d: cannot unmarshal !!str `abc` into int"
//                   "line %d: field %s not found in type %s"
// A type error never shows a long scalar in full (it may be a pasted
// credential): a value longer than 10 bytes shows only its first 7 bytes
// (cut back to a whole UTF-8 character) followed by "...", as yaml.v3 does;
// mappings and sequences show no value at all.
//
// Threading: a Node is an immutable shared tree; copies are cheap and any
// number of threads may read one tree at once.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace vantrel::yaml {

using base::Error;
using base::Result;

enum class Kind : uint8_t { Document, Mapping, Sequence, Scalar, Alias };

// Scalar styles as written; Flow marks a flow mapping or sequence ({} / []).
enum class Style : uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded, Flow };

inline constexpr std::string_view kStrTag = "!!str";
inline constexpr std::string_view kIntTag = "!!int";
inline constexpr std::string_view kFloatTag = "!!float";
inline constexpr std::string_view kBoolTag = "!!bool";
inline constexpr std::string_view kNullTag = "!!null";
inline constexpr std::string_view kMapTag = "!!map";
inline constexpr std::string_view kSeqTag = "!!seq";
inline constexpr std::string_view kTimestampTag = "!!timestamp";
inline constexpr std::string_view kMergeTag = "!!merge";

inline constexpr size_t kMaxAliasExpansion = 100000;
inline constexpr int kMaxDepth = 10000;

class Node;

namespace detail {
struct NodeData;
}

// A node of the tree, or "absent" (the default-constructed Node, what Find
// gives for a missing key). Copies share the same immutable data.
class Node {
 public:
  Node() = default;

  // Builders for trees to emit. Scalar tags: "" resolves the value as a plain
  // scalar would read (so Scalar("1") is an !!int).
  static Node Scalar(std::string value, std::string tag = "", Style style = Style::Plain);
  static Node String(std::string value);  // always reads back as a string
  static Node Int(int64_t v);
  static Node Uint(uint64_t v);
  static Node Float(double v);  // text reads back as !!float: 1 -> "1.0", inf -> ".inf"
  static Node Bool(bool v);
  static Node Null();
  static Node Sequence(std::vector<Node> items, Style style = Style::Plain);
  static Node Mapping(std::vector<std::pair<Node, Node>> pairs, Style style = Style::Plain);
  static Node Document(Node root);
  // A copy of this node carrying an anchor (for Emit; aliases come from Parse).
  Node WithAnchor(std::string anchor) const;

  bool present() const { return d_ != nullptr; }
  explicit operator bool() const { return d_ != nullptr; }

  // Accessors; an absent node reads as a Scalar with empty fields, line 0.
  Kind kind() const;
  const std::string& tag() const;    // "!!str", "!!map", … or a custom tag as written
  bool tagged() const;               // the text wrote the tag ("!!str 5"); false when resolved
  const std::string& value() const;  // scalar text; the anchor name for an alias
  Style style() const;
  int line() const;    // 1-based
  int column() const;  // 1-based
  const std::string& anchor() const;

  bool IsNull() const;  // a !!null scalar (absent is not null)
  bool IsMapping() const { return kind() == Kind::Mapping; }
  bool IsSequence() const { return kind() == Kind::Sequence; }
  bool IsScalar() const { return kind() == Kind::Scalar; }

  // The anchored node an alias names; for any other node, the node itself.
  // On a temporary it gives a copy, so `const Node& r = f().Resolve();`
  // holds the node instead of a reference into the ended temporary.
  const Node& Resolve() const&;
  Node Resolve() const&&;

  // Children as yaml.v3 keeps them: a document holds its root; a sequence
  // its items; a mapping key, value, key, value, …
  const std::vector<Node>& Content() const;
  size_t size() const;  // items of a sequence, pairs of a mapping

  // Mapping pairs: for (const auto& [key, value] : node.Pairs()).
  class PairRange;
  PairRange Pairs() const;

  // The value of the mapping key whose scalar text is `key`; absent when the
  // node (after Resolve) is no mapping or holds no such key.
  Node Find(std::string_view key) const;

 private:
  friend struct detail::NodeData;
  friend class Parser;
  explicit Node(std::shared_ptr<const detail::NodeData> d) : d_(std::move(d)) {}
  std::shared_ptr<const detail::NodeData> d_;
};

class Node::PairRange {
 public:
  struct Iterator {
    const Node* p;
    std::pair<const Node&, const Node&> operator*() const { return {p[0], p[1]}; }
    Iterator& operator++() {
      p += 2;
      return *this;
    }
    bool operator==(const Iterator& o) const { return p == o.p; }
  };
  PairRange(const Node* b, const Node* e) : b_(b), e_(e) {}
  Iterator begin() const { return {b_}; }
  Iterator end() const { return {e_}; }

 private:
  const Node* b_;
  const Node* e_;
};

// Reads the first document of `text` (later documents are ignored) and gives
// its root node; an empty document gives a null scalar. Duplicate mapping
// keys, unknown or self-containing aliases and excessive aliasing fail.
Result<Node> Parse(std::string_view text);

class ErrorList;
// The same, but duplicate keys are added to `problems` (and the tree keeps
// both pairs; Find gives the first) so that a reader reports them together
// with the problems it finds itself.
Result<Node> Parse(std::string_view text, ErrorList& problems);

// A text held to one document, read in one pass of the parser: the first
// document's root, whether the text held none, whether anything but the end
// follows it (a second document, or a syntax error after the first), and the
// lines of the first alias and of the first node with an anchor or an explicit
// tag, in document order (0: none). Repeated mapping keys are not looked for:
// the caller reads its mappings against key tables of its own.
struct OneDocument {
  Node root;
  bool none = false;
  bool more = false;
  int aliasLine = 0;
  int markLine = 0;
  bool markAnchored = false;  // the first marked node has an anchor (else only a tag)
};
Result<OneDocument> ParseOne(std::string_view text);

// The tag a plain scalar with this text resolves to ("!!int" for "0x1F").
std::string_view ResolvePlain(std::string_view value);

// Writes the tree as a YAML document: mappings in their order, strings quoted
// where a plain scalar would read back as something else, multi-line text as
// a literal block. Custom tags and anchors are kept; aliases are written as
// aliases. Fails on text that is not UTF-8 or an anchor libyaml refuses.
Result<std::string> Emit(const Node& node);

// Value equality: kind, resolved tag and value text, recursively (aliases
// compared through what they name; style, anchors, positions and the order
// of mapping keys ignored; all nulls are equal whatever their text).
// 1, 1.0 and "1" all differ; an empty mapping differs from an absent node.
bool Equal(const Node& a, const Node& b);

// ---- strict typed decoding ----

// Decoding problems, each one "line %d: …"; Err() joins them the way yaml.v3
// reports them, sorted by line: "yaml: unmarshal errors:\n  line 3: …".
class ErrorList {
 public:
  void Add(int line, std::string text);  // text starts with "line %d: "
  // A type error for node n decoded as `type` ("int", "[]string", …).
  void TypeError(const Node& n, std::string_view type);
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  Error Err() const;

 private:
  std::vector<std::pair<int, std::string>> items_;
};

// Payload of the Error that ErrorList::Err gives (base::As<yaml::TypeErrors>).
struct TypeErrors {
  std::vector<std::string> errors;  // "line %d: …" each
};

// yaml.v3 decoding rules: a null (or absent) node succeeds and leaves a
// scalar `out` untouched (a vector or map is cleared by a null). bool takes true/false/True/TRUE/False/FALSE and, from strings, the
// YAML 1.1 words y/yes/on/n/no/off (with their Capital and UPPER forms);
// integer types take !!int within their range; floating types take !!int and
// !!float; std::string takes any scalar's text; std::vector<T> a sequence;
// std::map<std::string, T> a mapping; base::Duration a string in Go's
// duration syntax ("1m30s"; a bare number is refused). Each problem is added to errs; the
// result says whether out was set without problems.
bool DecodeInto(const Node& n, bool& out, ErrorList& errs);
bool DecodeInto(const Node& n, std::string& out, ErrorList& errs);
bool DecodeInto(const Node& n, double& out, ErrorList& errs);
bool DecodeInto(const Node& n, float& out, ErrorList& errs);
bool DecodeInto(const Node& n, base::Duration& out, ErrorList& errs);
bool DecodeInteger(const Node& n, int64_t& out, int bits, std::string_view type, ErrorList& errs);
bool DecodeUnsigned(const Node& n, uint64_t& out, int bits, std::string_view type, ErrorList& errs);

namespace detail {
template <typename T>
constexpr std::string_view IntName() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "int8" : "uint8";
    case 2: return s ? "int16" : "uint16";
    case 4: return s ? "int32" : "uint32";
    default: return s ? "int64" : "uint64";
  }
}
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};
}  // namespace detail

// The Go-like name of T used in type errors: "int", "uint16", "float64",
// "string", "bool", "time.Duration", "[]string", "map[string]int".
template <typename T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_same_v<T, base::Duration>) return "time.Duration";
  else if constexpr (std::is_same_v<T, int>) return "int";
  else if constexpr (std::is_same_v<T, unsigned>) return "uint";
  else if constexpr (std::is_integral_v<T>) return std::string(detail::IntName<T>());
  else if constexpr (detail::IsVector<T>::value) return "[]" + TypeName<typename T::value_type>();
  else if constexpr (detail::IsStringMap<T>::value) return "map[string]" + TypeName<typename T::mapped_type>();
  else static_assert(sizeof(T) == 0, "no YAML decoding for this type");
}

template <typename T>
bool DecodeInto(const Node& n, T& out, ErrorList& errs)
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
{
  if constexpr (std::is_signed_v<T>) {
    int64_t v = 0;
    if (!DecodeInteger(n, v, int(sizeof(T) * 8), TypeName<T>(), errs)) return false;
    if (n.Resolve().IsNull() || !n.present()) return true;
    out = static_cast<T>(v);
  } else {
    uint64_t v = 0;
    if (!DecodeUnsigned(n, v, int(sizeof(T) * 8), TypeName<T>(), errs)) return false;
    if (n.Resolve().IsNull() || !n.present()) return true;
    out = static_cast<T>(v);
  }
  return true;
}

template <typename T>
bool DecodeInto(const Node& n, std::vector<T>& out, ErrorList& errs) {
  const Node& r = n.Resolve();
  if (!r.present()) return true;
  if (r.IsNull()) {
    out.clear();
    return true;
  }
  if (!r.IsSequence()) {
    errs.TypeError(r, TypeName<std::vector<T>>());
    return false;
  }
  std::vector<T> items;
  items.reserve(r.size());
  bool ok = true;
  for (const Node& item : r.Content()) {
    T v{};
    ok = DecodeInto(item, v, errs) && ok;
    items.push_back(std::move(v));
  }
  out = std::move(items);
  return ok;
}

template <typename T>
bool DecodeInto(const Node& n, std::map<std::string, T>& out, ErrorList& errs) {
  const Node& r = n.Resolve();
  if (!r.present()) return true;
  if (r.IsNull()) {
    out.clear();
    return true;
  }
  if (!r.IsMapping()) {
    errs.TypeError(r, TypeName<std::map<std::string, T>>());
    return false;
  }
  std::map<std::string, T> m;
  bool ok = true;
  for (const auto& [k, v] : r.Pairs()) {
    std::string key;
    if (!DecodeInto(k, key, errs)) {
      ok = false;
      continue;
    }
    T val{};
    ok = DecodeInto(v, val, errs) && ok;
    m[key] = std::move(val);
  }
  out = std::move(m);
  return ok;
}

// One value: Decode<int>(node) fails with the "yaml: unmarshal errors:" text.
template <typename T>
Result<T> Decode(const Node& n) {
  ErrorList errs;
  T out{};
  DecodeInto(n, out, errs);
  if (!errs.empty()) return base::Fail(errs.Err());
  return out;
}

// Reads a mapping field by field. Ask for the known keys with Get or Read;
// Finish() then reports every other key as "line %d: field %s not found in
// type %s" (unless lenient) and gives the errors collected so far. Nested
// readers share one ErrorList so that one Finish reports everything:
//
//   yaml::ErrorList errs;
//   yaml::MappingReader r(root, "config.Config", errs);
//   r.Read("watch_config", cfg.watch_config);
//   yaml::MappingReader ctl(r.Get("control"), "config.Control", errs);
//   ctl.Read("socket", cfg.socket);
//   ctl.Finish();
//   if (auto err = r.Finish()) return base::Fail(err);
//
// A null or absent node reads as an empty mapping; any other non-mapping is a
// type error ("cannot unmarshal !!seq into config.Config").
class MappingReader {
 public:
  enum class Mode : uint8_t { Strict, Lenient };
  MappingReader(const Node& n, std::string type, ErrorList& errs, Mode mode = Mode::Strict);

  // The value node of `key` (absent when missing); marks the key known.
  Node Get(std::string_view key);
  bool Has(std::string_view key) const;
  // Decodes the value of `key` into out when present; problems go to the
  // list. True when the key was present and decoded without problems.
  template <typename T>
  bool Read(std::string_view key, T& out) {
    Node v = Get(key);
    if (!v.present()) return false;
    return DecodeInto(v, out, *errs_);
  }
  // Keys of the mapping in order (for mappings keyed by name).
  const Node& node() const { return node_; }
  ErrorList& errors() { return *errs_; }

  // Adds the unknown keys to the list; gives the list's error (success when
  // it is empty). Called again, adds nothing new.
  Error Finish();

 private:
  Node node_;
  std::string type_;
  ErrorList* errs_;
  Mode mode_;
  std::vector<bool> used_;
  bool finished_ = false;
};

// ---- writing ----

// Builds a document event by event, for state files:
//   yaml::Emitter e;
//   e.BeginMapping().Key("tour_seen").Bool(true).Key("windows").BeginSequence();
//   ... e.EndSequence().EndMapping();
//   std::string text = e.Finish();
// Misuse (a value where a key is due, unbalanced ends) makes Finish fail.
class Emitter {
 public:
  Emitter();
  ~Emitter();
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  Emitter& BeginMapping();
  Emitter& EndMapping();
  Emitter& BeginSequence();
  Emitter& EndSequence();
  Emitter& Key(std::string_view key);  // a string key of the open mapping
  Emitter& String(std::string_view v);
  Emitter& Int(int64_t v);
  Emitter& Uint(uint64_t v);
  Emitter& Float(double v);
  Emitter& Bool(bool v);
  Emitter& Null();
  Emitter& Value(const Node& n);  // a whole subtree

  Result<std::string> Finish();

 private:
  void Add(Node n);
  struct Frame;
  std::vector<Frame> stack_;
  Node root_;
  Error err_;
};

}  // namespace vantrel::yaml
