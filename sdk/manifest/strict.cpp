/*
 * Parses a YAML text into nodes and checks them against tables and steps that the caller supplies.
 * Document comes first, because it stores the root that Line later searches. Mapping and List
 * build the path of each child with Join and Item and pass it to the child's step, so nested
 * values are read by steps calling back into the reader, and the first error ends the reading.
 * Line takes apart the same path form, so it has to change together with Join and Item.
 */
#include "sdk/manifest/strict.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/format.h"

namespace vantrel::manifest {

const base::Error ErrUnknownKey = base::New("unknown key");
const base::Error ErrRepeatedKey = base::New("the key is repeated");
const base::Error ErrWrongType = base::New("the wrong type");
const base::Error ErrMissing = base::New("missing");
const base::Error ErrBounds = base::New("outside its bounds");
const base::Error ErrListedTwice = base::New("listed twice");
const base::Error ErrAliases = base::New("aliases aren't allowed");
const base::Error ErrAnchors = base::New("anchors aren't allowed");
const base::Error ErrTags = base::New("tags aren't allowed");

namespace {

// A key with a capital, a digit or another byte outside the set, such as "a1", fails here and
// Mapping reports it as "(a key)".
bool shownKey(std::string_view k) {
  if (k.empty() || k.size() > 32) return false;
  return std::all_of(k.begin(), k.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

}  // namespace

base::Result<yaml::Node> StrictReader::Document(std::string_view text) {
  // Tested before parsing, so an oversized text costs no parser work.
  if (text.size() > rules_.maxBytes) return base::Fail(rules_.tooLarge);
  // One pass: repeated keys are the mapping reader's to report, and the
  // aliases, anchors and tags are noted in document order as they are read.
  auto doc = yaml::ParseOne(text);
  if (!doc) {
    if (rules_.parserMessage) return base::Fail(base::Errorf("%w: %v", rules_.notYAML, doc.error()));
    return base::Fail(rules_.notYAML);
  }
  if (doc->none) {
    if (rules_.parserMessage)
      return base::Fail(base::Errorf("%w: %v", rules_.notYAML, "yaml: the text holds no document"));
    return base::Fail(rules_.notYAML);
  }
  if (doc->more) return base::Fail(rules_.manyDocuments);
  auto nodeProblem = [&](int line, const base::Error& reason) {
    if (rules_.wholeOnNodeProblems) return At(line, rules_.whole, reason);
    return base::Errorf("%s line %d: %w", rules_.name, line, reason);
  };
  if (doc->aliasLine > 0) return base::Fail(nodeProblem(doc->aliasLine, ErrAliases));
  if (doc->markLine > 0) return base::Fail(nodeProblem(doc->markLine, doc->markAnchored ? ErrAnchors : ErrTags));
  root_ = std::move(doc->root);
  return root_;
}

base::Error StrictReader::At(int line, std::string_view path, const base::Error& reason) const {
  if (line <= 0) return base::Errorf("%s: %s: %w", rules_.name, path, reason);
  return base::Errorf("%s line %d: %s: %w", rules_.name, line, path, reason);
}

// Follows the path down from the root: for "items[2].name" it finds the key "items", takes the
// third item, steps over the dot and finds "name". A part that doesn't fit the tree gives 0, and
// At then leaves the line out of the message. Keys end at "." or "[", so a key in a table must
// hold neither.
int StrictReader::Line(std::string_view path) const {
  // Forgotten paths match exactly: forgetting "a" leaves "a.b" with its line.
  if (path.empty() || !root_ || std::find(forgotten_.begin(), forgotten_.end(), path) != forgotten_.end()) return 0;
  const yaml::Node* n = &root_;
  for (size_t i = 0; i < path.size();) {
    if (path[i] == '[') {
      size_t close = path.find(']', i);
      if (close == std::string_view::npos) return 0;
      size_t item = 0;
      auto [end, ec] = std::from_chars(path.data() + i + 1, path.data() + close, item);
      // The number must fill the brackets, so "[]" and "[1x]" both give 0.
      if (ec != std::errc() || end != path.data() + close || n->kind() != yaml::Kind::Sequence ||
          item >= n->size())
        return 0;
      n = &n->Content()[item];
      i = close + 1;
      continue;
    }
    if (path[i] == '.') i++;
    // The last key has no separator after it; min turns the npos into the end of the path.
    size_t end = std::min(path.find_first_of(".[", i), path.size());
    std::string_view key = path.substr(i, end - i);
    if (n->kind() != yaml::Kind::Mapping) return 0;
    const yaml::Node* value = nullptr;
    for (const auto& [k, v] : n->Pairs()) {
      if (k.kind() == yaml::Kind::Scalar && k.value() == key) {
        value = &v;
        break;
      }
    }
    if (!value) return 0;
    n = value;
    i = end;
  }
  return n->line();
}

base::Error StrictReader::Fail(std::string_view path, const base::Error& reason) const {
  return At(Line(path), path, reason);
}

std::string StrictReader::Join(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out(path);
  out += '.';
  out += key;
  return out;
}

std::string StrictReader::Item(std::string_view path, size_t i) {
  // A 64-bit index has at most 20 digits, so the conversion can't run out of room and its error
  // code needs no look.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, i).ptr;
  std::string out;
  out.reserve(path.size() + size_t(end - digits) + 2);
  out += path;
  out += '[';
  out.append(digits, end);
  out += ']';
  return out;
}

// Only a plain scalar can be null: a quoted "null" stays the four-letter text.
bool StrictReader::isNull(const yaml::Node& n) const {
  if (n.kind() != yaml::Kind::Scalar || n.style() != yaml::Style::Plain) return false;
  const std::string& v = n.value();
  if (v.empty() || v == "~" || v == "null") return true;
  return rules_.titleNulls && (v == "Null" || v == "NULL");
}

base::Error StrictReader::Mapping(const yaml::Node& n, const std::string& path, std::span<const Field> table) {
  if (n.kind() != yaml::Kind::Mapping) return At(n.line(), where(path), ErrWrongType);
  // Runs parallel to table: met[i] says that the key of table[i] has been seen.
  std::vector<bool> met(table.size(), false);
  for (const auto& [k, v] : n.Pairs()) {
    if (k.kind() != yaml::Kind::Scalar) return At(k.line(), where(path), ErrWrongType);
    const std::string& key = k.value();
    auto f = std::find_if(table.begin(), table.end(), [&](const Field& f) { return f.key == key; });
    if (f == table.end()) {
      std::string_view shown = rules_.showKeys && shownKey(key) ? std::string_view(key) : "(a key)";
      return At(k.line(), Join(path, shown), ErrUnknownKey);
    }
    std::string full = Join(path, key);
    size_t i = size_t(f - table.begin());
    // Tested before the step runs, so a second value never overwrites what the first one stored.
    if (met[i]) return At(k.line(), full, ErrRepeatedKey);
    met[i] = true;
    if (base::Error err = f->read(v, full)) return err;
  }
  std::vector<std::string_view> missing;
  for (size_t i = 0; i < table.size(); i++)
    if (table[i].required && !met[i]) missing.push_back(table[i].key);
  if (missing.empty()) return {};
  // The smallest name is picked, so the message doesn't depend on the table's order: with
  // "version" and "id" both missing, "id" is reported.
  return At(n.line(), Join(path, *std::min_element(missing.begin(), missing.end())), ErrMissing);
}

base::Error StrictReader::Text(const yaml::Node& n, const std::string& path, std::string& out) const {
  if (n.kind() != yaml::Kind::Scalar) return At(n.line(), path, ErrWrongType);
  out = isNull(n) ? std::string() : n.value();
  return {};
}

// The two reasons split by form and value: "-1", "1.5" and a quoted "7" are the wrong type, while
// "007" and a number too large for int64_t are outside the bounds. A single "0" passes. out is
// written only on success.
base::Error StrictReader::Integer(const yaml::Node& n, const std::string& path, int64_t& out,
                                  int64_t max) const {
  const std::string& v = n.value();
  if (n.kind() != yaml::Kind::Scalar || n.style() != yaml::Style::Plain || v.empty() ||
      !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return At(n.line(), path, ErrWrongType);
  int64_t x = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
  if (ec != std::errc() || end != v.data() + v.size() || (v.size() > 1 && v[0] == '0') || x > max)
    return At(n.line(), path, ErrBounds);
  out = x;
  return {};
}

base::Error StrictReader::Boolean(const yaml::Node& n, const std::string& path, bool& out) const {
  if (n.kind() != yaml::Kind::Scalar || n.style() != yaml::Style::Plain ||
      (n.value() != "true" && n.value() != "false"))
    return At(n.line(), path, ErrWrongType);
  out = n.value() == "true";
  return {};
}

base::Error StrictReader::List(const yaml::Node& n, const std::string& path, size_t bound, const ItemStep& item) {
  if (n.kind() != yaml::Kind::Sequence) return At(n.line(), path, ErrWrongType);
  // The bound is tested before the first item is read, so for a list that is too long no step
  // runs.
  if (n.size() > bound) return At(n.line(), path, ErrBounds);
  const auto& items = n.Content();
  for (size_t i = 0; i < items.size(); i++) {
    std::string p = Item(path, i);
    if (base::Error err = item(items[i], p)) return err;
  }
  return {};
}

}  // namespace vantrel::manifest
