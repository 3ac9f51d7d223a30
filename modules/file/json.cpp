// The records of a JSON document: tokens are scanned here to follow the
// records path and to find each element's extent; each element is then
// decoded whole.
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/format.h"
#include "base/jsontext.h"
#include "base/strconv.h"
#include "base/utf8.h"
#include "modules/file/record.h"

namespace vantrel::file {

using base::Error;
using base::Errorf;
using json = nlohmann::json;

namespace {

// Shared by the scanner and findKey, so that input cut short gives the same text wherever it is
// noticed.
const Error errEnd = base::New("unexpected end of JSON input");

// The four blanks of the JSON grammar; isspace would also take \v and \f.
bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A byte quoted for an error message: a brace gives '{', while the byte 0xC3 gives '\xc3'. The
// casts matter where char is signed, since such a byte would otherwise be negative.
std::string charText(char c) {
  std::string s = "'";
  if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F) s += c;
  else s += base::Sprintf("\\x%02x", static_cast<unsigned char>(c));
  return s + "'";
}

// Go's compact form of a JSON value: sorted keys, no spaces, <, > and &
// escaped.
void appendString(std::string& out, std::string_view s) { base::AppendJSONString(out, s); }

// Exponent form is used below 1e-6 and from 1e21 up, so 1e20 is written out in full and 1e21 as
// 1e+21. Zero is kept out of the test, or it would count as tiny.
void appendNumber(std::string& out, double f) {
  double a = std::fabs(f);
  char fmt = 'f';
  if (a != 0 && (a < 1e-6 || a >= 1e21)) fmt = 'e';
  std::string s = base::FormatFloat(f, fmt, -1);
  if (fmt == 'e') {
    // 1e-07 becomes 1e-7.
    size_t n = s.size();
    // Only a negative exponent padded with a zero matches; 1e-10 and 1e+21 stay as they are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
}

void appendCompact(std::string& out, const json& j) {
  switch (j.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      // Nothing is sorted here: the order is that of json's default object, a std::map. An object
      // type that keeps insertion order would change the text.
      for (const auto& [k, v] : j.items()) {
        if (!first) out += ',';
        first = false;
        appendString(out, k);
        out += ':';
        appendCompact(out, v);
      }
      out += '}';
      break;
    }
    case json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < j.size(); i++) {
        if (i) out += ',';
        appendCompact(out, j[i]);
      }
      out += ']';
      break;
    }
    case json::value_t::string: appendString(out, j.get_ref<const std::string&>()); break;
    case json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    // Integers go through double as well, so one above 2^53 is rounded: 9007199254740993 comes out
    // as 9007199254740992.
    case json::value_t::number_float: appendNumber(out, j.get<double>()); break;
    default: out += "null"; break;
  }
}

// A decoded JSON value as a model value; false for null.
bool jsonValue(const json& j, model::Value& out) {
  switch (j.type()) {
    case json::value_t::boolean: out = model::Bool(j.get<bool>()); return true;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: out = model::Number(j.get<double>()); return true;
    case json::value_t::string: out = model::String(j.get_ref<const std::string&>()); return true;
    case json::value_t::array: {
      model::ValueList items;
      items.reserve(j.size());
      for (const json& e : j) {
        model::Value v;
        // A null element is dropped, so [1, null, "a"] becomes a list of two values.
        if (jsonValue(e, v)) items.push_back(std::move(v));
      }
      out = model::List(std::move(items));
      return true;
    }
    case json::value_t::object: {
      std::string s;
      // An object is kept as text, its nulls included: {"b": 1, "a": null} becomes
      // {"a":null,"b":1}.
      appendCompact(s, j);
      out = model::String(s);
      return true;
    }
    default: return false;
  }
}

// A member by its whole name, else through the part before the first ".".
const json* lookupJSON(const json& obj, std::string_view name) {
  const json* cur = &obj;
  while (true) {
    // The whole remaining name is tried at each level before it is split: with {"a": {"b.c": 2}},
    // a.b.c is not found at the top, so a is entered and b.c found there. A level once entered is
    // not left again.
    auto it = cur->find(name);
    if (it != cur->end()) return &*it;
    size_t dot = name.find('.');
    if (dot == std::string_view::npos) return nullptr;
    auto head = cur->find(name.substr(0, dot));
    // Only objects can be entered; a path that meets an array, a plain value or null counts as
    // absent.
    if (head == cur->end() || !head->is_object()) return nullptr;
    cur = &*head;
    name.remove_prefix(dot + 1);
  }
}

class jsonRecord final : public record {
 public:
  // Borrowed from readJSON's loop, which sets it before each callback; the element dies with its
  // turn of the loop, so the record must not be kept.
  const json* obj = nullptr;
  bool lookup(std::string_view column, model::Value& out) const override {
    const json* v = lookupJSON(*obj, column);
    return v && jsonValue(*v, out);
  }
};

// A cursor over the document's bytes. pos only moves forward, past what a method has taken, so a
// caller can cut out a value's text between two positions. The bytes are viewed, not copied, and
// must outlive the scanner.
class scanner {
 public:
  explicit scanner(std::string_view d) : d_(d) {}
  std::string_view d_;
  size_t pos = 0;

  void skipSpace() {
    while (pos < d_.size() && jsonSpace(d_[pos])) pos++;
  }
  bool atEnd() {
    skipSpace();
    return pos >= d_.size();
  }

  // A string token at pos; its decoded text.
  Error readString(std::string& out) {
    size_t start = pos;
    Error err = skipString();
    if (err) return err;
    try {
      // The text handed over includes both quotes, so the library decodes the escapes and checks
      // the string.
      out = json::parse(d_.substr(start, pos - start)).get<std::string>();
    } catch (const json::exception& e) {
      return decodeError(e);
    }
    return {};
  }

  // Expects pos on the opening quote, without checking it, and leaves pos just after the closing
  // one.
  Error skipString() {
    pos++;  // the opening quote
    while (pos < d_.size()) {
      char c = d_[pos++];
      if (c == '\\') {
        if (pos >= d_.size()) break;
        // The byte after a backslash is passed over unread, so \" does not close the string. In
        // "a\\" the second backslash goes this way and the next quote closes.
        pos++;
      } else if (c == '"') {
        return {};
      }
    }
    return errEnd;
  }

  // One whole value from pos: brackets matched, strings skipped; the value's
  // own syntax is checked when it is decoded.
  Error skipValue() {
    skipSpace();
    if (pos >= d_.size()) return errEnd;
    char c = d_[pos];
    if (c == '"') return skipString();
    if (c == '{' || c == '[') {
      // Both bracket kinds share one count, so [} ends here as a whole value and is refused when
      // it is decoded.
      int depth = 0;
      while (pos < d_.size()) {
        c = d_[pos];
        if (c == '"') {
          // Strings are skipped whole so that brackets inside them do not count: {"a":"}"} ends at
          // its last brace.
          if (Error err = skipString()) return err;
          continue;
        }
        pos++;
        if (c == '{' || c == '[') {
          // Checked before the value is decoded, which also bounds the recursion of jsonValue and
          // appendCompact.
          if (++depth > kMaxJSONDepth) return Errorf("exceeded max depth of %d", kMaxJSONDepth);
        } else if (c == '}' || c == ']') {
          if (--depth == 0) return {};
        }
      }
      return errEnd;
    }
    if (c == '}' || c == ']' || c == ',' || c == ':') return Errorf("invalid character %s looking for beginning of value", charText(c));
    // A bare word or number runs up to the next delimiter. The tests above have ruled out each of
    // these as the first byte, so at least one byte is taken.
    while (pos < d_.size() && !jsonSpace(d_[pos]) && d_[pos] != ',' && d_[pos] != ']' && d_[pos] != '}' &&
           d_[pos] != '[' && d_[pos] != '{' && d_[pos] != '"' && d_[pos] != ':')
      pos++;
    return {};
  }

  // The library's messages open with a bracketed name and number, which is cut off up to the first
  // "] ".
  static Error decodeError(const json::exception& e) {
    std::string_view what = e.what();
    if (!what.empty() && what.front() == '[') {
      size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return base::New(std::string(what));
  }

  // The token at pos as text, for "found %v".
  Error token(std::string& out, char& delim) {
    skipSpace();
    delim = 0;
    if (pos >= d_.size()) return errEnd;
    char c = d_[pos];
    if (c == '{' || c == '[' || c == '}' || c == ']') {
      delim = c;
      out.assign(1, c);
      pos++;
      return {};
    }
    if (c == '"') return readString(out);
    size_t start = pos;
    if (Error err = skipValue()) return err;
    std::string_view lit = d_.substr(start, pos - start);
    try {
      json v = json::parse(lit);
      if (v.is_number()) {
        out = base::FormatFloat(v.get<double>(), 'g', -1);
        if (!std::isfinite(v.get<double>())) return Errorf("cannot read number %s: out of range", lit);
      } else {
        out = std::string(lit);
      }
    } catch (const json::exception& e) {
      return decodeError(e);
    }
    return {};
  }
};

Error expectDelim(scanner& sc, char want, std::string_view words) {
  std::string tok;
  char delim = 0;
  if (Error err = sc.token(tok, delim)) return err;
  if (delim != want) return Errorf("want %s, found %v", words, tok);
  return {};
}

// Scans the open object's members for key; leaves pos at its value.
Error findKey(scanner& sc, std::string_view key) {
  bool first = true;
  while (true) {
    sc.skipSpace();
    if (sc.pos >= sc.d_.size()) return errEnd;
    char c = sc.d_[sc.pos];
    // Looked at before a comma is taken: in {"a":1,} the brace after the comma falls to the quote
    // check below and is an error.
    if (c == '}') return Errorf("records: no field %q", key);
    if (!first) {
      if (c != ',') return Errorf("invalid character %s after object key:value pair", charText(c));
      sc.pos++;
      sc.skipSpace();
      if (sc.pos >= sc.d_.size()) return errEnd;
      c = sc.d_[sc.pos];
    }
    first = false;
    if (c != '"') return Errorf("invalid character %s looking for beginning of object key string", charText(c));
    std::string name;
    if (Error err = sc.readString(name)) return err;
    sc.skipSpace();
    if (sc.pos >= sc.d_.size()) return errEnd;
    if (sc.d_[sc.pos] != ':') return Errorf("invalid character %s after object key", charText(sc.d_[sc.pos]));
    sc.pos++;
    if (name == key) return {};
    if (Error err = sc.skipValue()) return err;
  }
}

// For data.items this opens the outer object, finds data, opens that and finds items, leaving pos
// at its value. An empty path leaves pos at the start, so the document itself must be the array.
Error descend(scanner& sc, std::string_view path) {
  if (path.empty()) return {};
  while (true) {
    size_t dot = path.find('.');
    std::string_view key = path.substr(0, dot);
    if (Error err = expectDelim(sc, '{', base::Sprintf("an object holding %s", key))) return err;
    if (Error err = findKey(sc, key)) return err;
    if (dot == std::string_view::npos) return {};
    path.remove_prefix(dot + 1);
  }
}

}  // namespace

// Holds one decoded element at a time. A syntax error ends the read and returns no problems, since
// the next element's start is no longer known; an element that is merely not an object becomes a
// problem and the loop goes on.
readResult readJSON(std::string_view data, std::string_view records, const recordFunc& fn,
                    const base::Context* ctx) {
  readResult res;
  scanner sc(data);
  if (Error err = descend(sc, records)) return {{}, err};
  if (Error err = expectDelim(sc, '[', "an array of records")) return {{}, err};
  // Lines are counted incrementally from the last element's offset.
  size_t counted = 0;
  int line = 1;
  // Offsets must not decrease between calls, as line only grows. Each newline is thus counted
  // once, however many elements there are.
  auto lineAt = [&](size_t off) {
    while (off < data.size() && (jsonSpace(data[off]) || data[off] == ',')) off++;
    for (; counted < off; counted++)
      if (data[counted] == '\n') line++;
    return line;
  };
  jsonRecord rec;
  bool first = true;
  // The context is looked at every few records: a record is decoded in
  // microseconds, the look takes a lock and a clock read.
  constexpr int kCheckEvery = 16;
  for (int n = 0;; n++) {
    // The first turn has n at 0, so a context already stopped ends the read before any record is
    // decoded.
    if (ctx != nullptr && n % kCheckEvery == 0) {
      if (Error err = ctx->Err()) return {{}, err};
    }
    sc.skipSpace();
    if (sc.pos >= data.size() || data[sc.pos] == ']') break;
    if (!first) {
      if (data[sc.pos] != ',')
        return {{}, Errorf("line %d: invalid character %s after array element", lineAt(sc.pos), charText(data[sc.pos]))};
      sc.pos++;
      sc.skipSpace();
      if (sc.pos >= data.size()) break;
    }
    first = false;
    const int at = lineAt(sc.pos);
    const size_t start = sc.pos;
    if (Error err = sc.skipValue()) return {{}, Errorf("line %d: %w", at, err)};
    json element;
    try {
      element = json::parse(data.substr(start, sc.pos - start));
    } catch (const json::exception& e) {
      return {{}, Errorf("line %d: %w", at, scanner::decodeError(e))};
    }
    if (!element.is_object()) {
      res.probs.push_back({at, "record is not an object"});
      continue;
    }
    rec.line = at;
    rec.obj = &element;
    fn(rec);
  }
  return res;
}

}  // namespace vantrel::file
