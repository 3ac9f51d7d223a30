// JSON as the bridge reads and writes it.
#include <string>
#include <utility>
#include <vector>

#include "base/jsontext.h"
#include "internal/control/mcp/bridge.h"

namespace vantrel::mcp {

namespace {

// Counts the arrays and objects open at once: the 64th nested one is accepted and the 65th stops
// the parse. For parsed documents this also bounds the recursion of writeDoc and sortedDoc.
constexpr int kMaxDepth = 64;
// Scalars and containers count one each, keys do not: [1,{"a":2}] is four values.
constexpr int64_t kMaxValues = 1'000'000;

using members = std::vector<std::pair<const std::string, doc>>;

// Builds the document from the parser's events. Object members are appended
// as they come, repeats included, so order and the last repeat survive.
class builder final : public nlohmann::json_sax<doc> {
 public:
  explicit builder(doc& root) : root_(root) {}

  bool null() override { return put(doc()); }
  bool boolean(bool v) override { return put(doc(v)); }
  bool number_integer(number_integer_t v) override { return put(doc(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(doc(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(doc(v)); }
  bool string(string_t& v) override { return put(doc(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(doc::object()); }
  // The key waits here until place() moves it into the member. That happens before a nested object
  // can report keys of its own, so one slot is enough.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(doc::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Puts a value at the root, at the end of the open array, or in the open object under the
  // pending key, and returns its address. The addresses on stack_ stay valid although the vectors
  // reallocate, because a container grows only while it is the innermost open one, when none of
  // its children is on the stack.
  doc* place(doc v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    doc& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // Appending through the underlying vector bypasses the object type's own key lookup, so
    // {"a":1,"a":2} keeps both members.
    auto& m = static_cast<members&>(top.get_ref<doc::object_t&>());
    m.emplace_back(std::move(key_), std::move(v));
    return &m.back().second;
  }
  bool put(doc v) {
    if (++values_ > kMaxValues) return false;
    place(std::move(v));
    return true;
  }
  bool open(doc v) {
    // The depth is tested before the push, so a refused container is never placed. Returning false
    // ends the whole parse.
    if (++values_ > kMaxValues || static_cast<int>(stack_.size()) >= kMaxDepth) return false;
    stack_.push_back(place(std::move(v)));
    return true;
  }

  doc& root_;
  std::vector<doc*> stack_;
  std::string key_;
  int64_t values_ = 0;
};

// Folds ASCII letters only, whatever the locale; all other bytes must match exactly.
bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// On failure out is reset to null, so a caller never sees the part built before the error.
bool parseDoc(std::string_view text, doc& out) {
  out = doc();
  builder b(out);
  bool ok = false;
  try {
    // The last argument is strict mode: text after the first complete value fails the parse.
    ok = doc::sax_parse(text, &b, doc::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) out = doc();
  return ok;
}

void writeDoc(std::string& out, const doc& v) {
  switch (v.type()) {
    case doc::value_t::null:
    case doc::value_t::discarded:
    case doc::value_t::binary:
      out += "null";
      return;
    case doc::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case doc::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case doc::value_t::number_unsigned:
      // Kept apart from the signed case because values above the int64_t maximum, such as
      // 18446744073709551615, would not survive the conversion.
      out += std::to_string(v.get<uint64_t>());
      return;
    case doc::value_t::number_float:
      out += v.dump();
      return;
    case doc::value_t::string:
      base::AppendJSONString(out, v.get_ref<const std::string&>());
      return;
    case doc::value_t::array: {
      out += '[';
      bool first = true;
      for (const doc& e : v) {
        if (!first) out += ',';
        first = false;
        writeDoc(out, e);
      }
      out += ']';
      return;
    }
    case doc::value_t::object: {
      out += '{';
      bool first = true;
      // Walks the stored pairs as they are, so repeated keys are written out again in their
      // original order.
      for (const auto& [k, e] : v.get_ref<const doc::object_t&>()) {
        if (!first) out += ',';
        first = false;
        base::AppendJSONString(out, k);
        out += ':';
        writeDoc(out, e);
      }
      out += '}';
      return;
    }
  }
}

std::string compactText(const doc& v) {
  std::string out;
  writeDoc(out, v);
  return out;
}

// Searches from the end, so the last match wins, and case is ignored: for "ok",
// {"ok":false,"OK":true} yields true. The pointer refers into obj and lasts only as long as obj is
// unchanged. Null means that the key is absent or obj is not an object.
const doc* memberOf(const doc& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto& m = obj.get_ref<const doc::object_t&>();
  for (auto it = m.rbegin(); it != m.rend(); ++it) {
    if (sameKey(it->first, key)) return &it->second;
  }
  return nullptr;
}

// Sorts keys by byte value at every level and keeps the last of exact repeats: {"b":1,"a":2,"b":3}
// becomes {"a":2,"b":3}. Unlike in memberOf, keys that differ in case stay separate.
doc sortedDoc(const doc& v) {
  if (v.is_array()) {
    doc out = doc::array();
    for (const doc& e : v) out.push_back(sortedDoc(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::map<std::string, const doc*> last;
  for (const auto& [k, e] : v.get_ref<const doc::object_t&>()) last[k] = &e;
  doc out = doc::object();
  auto& m = static_cast<members&>(out.get_ref<doc::object_t&>());
  for (const auto& [k, e] : last) m.emplace_back(k, sortedDoc(*e));
  return out;
}

// Keeps the order of the list and does not merge repeated keys.
doc objectOf(std::initializer_list<std::pair<std::string, doc>> list) {
  doc out = doc::object();
  auto& m = static_cast<members&>(out.get_ref<doc::object_t&>());
  for (const auto& [k, v] : list) m.emplace_back(k, v);
  return out;
}

// Window 0 and empty strings are left out, so a request with only an op and window 2 ends in
// ,"window":2} and a newline. That newline marks the end of the request.
std::string encodeRequest(const controlRequest& r) {
  std::string out = "{\"op\":";
  base::AppendJSONString(out, r.op);
  if (r.window != 0) out += ",\"window\":" + std::to_string(r.window);
  if (!r.command.empty()) {
    out += ",\"command\":";
    base::AppendJSONString(out, r.command);
  }
  if (!r.tool.empty()) {
    out += ",\"tool\":";
    base::AppendJSONString(out, r.tool);
  }
  // Tests whether arguments were given, not whether they hold anything: an empty object is still
  // sent as "args":{}.
  if (r.args) {
    out += ",\"args\":";
    writeDoc(out, *r.args);
  }
  out += "}\n";
  return out;
}

}  // namespace vantrel::mcp
