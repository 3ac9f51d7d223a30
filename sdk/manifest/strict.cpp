#include "sdk/manifest/strict.h"

#include <yaml.h>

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

enum class Documents : uint8_t { None, One, More };

// Counts the documents of a text the tree parser read: the events after the
// first document's end must be the end of the stream.
Documents countDocuments(std::string_view text) {
  yaml_parser_t p;
  yaml_parser_initialize(&p);
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  Documents result = Documents::None;
  bool ended = false;
  for (;;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&p, &ev)) {
      if (ended) result = Documents::More;
      break;
    }
    yaml_event_type_t type = ev.type;
    yaml_event_delete(&ev);
    if (type == YAML_STREAM_END_EVENT || type == YAML_NO_EVENT) break;
    if (ended) {
      result = Documents::More;
      break;
    }
    if (type == YAML_DOCUMENT_END_EVENT) {
      ended = true;
      result = Documents::One;
    }
  }
  yaml_parser_delete(&p);
  return result;
}

// Depth first, each node before its children; the first node `bad` picks.
template <typename F>
const yaml::Node* walk(const yaml::Node& n, const F& bad) {
  if (bad(n)) return &n;
  if (n.kind() == yaml::Kind::Alias) return nullptr;
  for (const yaml::Node& c : n.Content())
    if (const yaml::Node* hit = walk(c, bad)) return hit;
  return nullptr;
}

bool shownKey(std::string_view k) {
  if (k.empty() || k.size() > 32) return false;
  return std::all_of(k.begin(), k.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

}  // namespace

base::Result<yaml::Node> StrictReader::Document(std::string_view text) const {
  if (text.size() > rules_.maxBytes) return base::Fail(rules_.tooLarge);
  yaml::ErrorList repeats;  // repeated keys are the mapping reader's to report
  auto root = yaml::Parse(text, repeats);
  if (!root) {
    if (rules_.parserMessage) return base::Fail(base::Errorf("%w: %v", rules_.notYAML, root.error()));
    return base::Fail(rules_.notYAML);
  }
  switch (countDocuments(text)) {
    case Documents::None:
      if (rules_.parserMessage)
        return base::Fail(base::Errorf("%w: %v", rules_.notYAML, "yaml: the text holds no document"));
      return base::Fail(rules_.notYAML);
    case Documents::More: return base::Fail(rules_.manyDocuments);
    case Documents::One: break;
  }
  auto nodeProblem = [&](const yaml::Node& n, const base::Error& reason) {
    if (rules_.wholeOnNodeProblems) return At(n.line(), rules_.whole, reason);
    return base::Errorf("%s line %d: %w", rules_.name, n.line(), reason);
  };
  if (const yaml::Node* a = walk(*root, [](const yaml::Node& n) { return n.kind() == yaml::Kind::Alias; }))
    return base::Fail(nodeProblem(*a, ErrAliases));
  if (const yaml::Node* t =
          walk(*root, [](const yaml::Node& n) { return !n.anchor().empty() || n.tagged(); }))
    return base::Fail(nodeProblem(*t, t->anchor().empty() ? ErrTags : ErrAnchors));
  return root;
}

base::Error StrictReader::At(int line, std::string_view path, const base::Error& reason) const {
  if (line <= 0) return base::Errorf("%s: %s: %w", rules_.name, path, reason);
  return base::Errorf("%s line %d: %s: %w", rules_.name, line, path, reason);
}

int StrictReader::Line(std::string_view path) const {
  auto it = lines_.find(std::string(path));
  return it == lines_.end() ? 0 : it->second;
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

std::string StrictReader::Item(std::string_view path, size_t i) { return base::Sprintf("%s[%d]", path, i); }

bool StrictReader::isNull(const yaml::Node& n) const {
  if (n.kind() != yaml::Kind::Scalar || n.style() != yaml::Style::Plain) return false;
  const std::string& v = n.value();
  if (v.empty() || v == "~" || v == "null") return true;
  return rules_.titleNulls && (v == "Null" || v == "NULL");
}

base::Error StrictReader::Mapping(const yaml::Node& n, const std::string& path, std::span<const Field> table) {
  if (n.kind() != yaml::Kind::Mapping) return At(n.line(), where(path), ErrWrongType);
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
    if (met[i]) return At(k.line(), full, ErrRepeatedKey);
    met[i] = true;
    lines_[full] = v.line();
    if (base::Error err = f->read(v, full)) return err;
  }
  std::vector<std::string_view> missing;
  for (size_t i = 0; i < table.size(); i++)
    if (table[i].required && !met[i]) missing.push_back(table[i].key);
  if (missing.empty()) return {};
  return At(n.line(), Join(path, *std::min_element(missing.begin(), missing.end())), ErrMissing);
}

base::Error StrictReader::Text(const yaml::Node& n, const std::string& path, std::string& out) const {
  if (n.kind() != yaml::Kind::Scalar) return At(n.line(), path, ErrWrongType);
  out = isNull(n) ? std::string() : n.value();
  return {};
}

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
  if (n.size() > bound) return At(n.line(), path, ErrBounds);
  const auto& items = n.Content();
  for (size_t i = 0; i < items.size(); i++) {
    std::string p = Item(path, i);
    lines_[p] = items[i].line();
    if (base::Error err = item(items[i], p)) return err;
  }
  return {};
}

}  // namespace vantrel::manifest
