/*
 * Turns a filter text into a Filter, writes it back as text and tests entities against it.
 * ParseFilter cuts the text at white space outside quoted literals, and readTerm sorts each term
 * into one of the filter's lists by its head or its operator. In Match the non-empty lists must
 * all hold; kinds, sources, metrics and same_as need one hit, while tags and attribute predicates
 * must hold one and all. String quotes with the escapes that readQuoted understands, so the two
 * must be changed together. Text comparison borrows per-thread buffers that the next comparison on
 * the thread overwrites.
 */
#include "sdk/data/filter.h"

#include <cmath>
#include <cstdint>

#include "base/format.h"
#include "base/utf8.h"
#include "sdk/units/units.h"

namespace vantrel::data {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the quoted literal starting at s[pos] (a double quote). On success
// sets *end past the closing quote and, when out is given, appends the
// content there.
bool readQuoted(std::string_view s, size_t pos, size_t* end, std::string* out) {
  if (pos >= s.size() || s[pos] != '"') return false;
  size_t i = pos + 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      *end = i + 1;
      return true;
    }
    // A raw line feed ends the attempt; inside a literal it has to be written as an escape.
    if (c == '\n') return false;
    if (c != '\\') {
      if (out) out->push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    char e = s[i + 1];
    i += 2;
    // Zero stands for "not a one-letter escape", which works because none of the escapes below
    // yields a zero byte.
    char simple = 0;
    switch (e) {
      case 'a': simple = '\a'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'v': simple = '\v'; break;
      case '\\': simple = '\\'; break;
      case '"': simple = '"'; break;
      default: break;
    }
    if (simple) {
      if (out) out->push_back(simple);
      continue;
    }
    // Octal takes exactly three digits, this one and two more: \101 is 1 * 64 + 0 * 8 + 1 = 65,
    // the letter A.
    if (e >= '0' && e <= '7') {
      if (i + 2 > s.size()) return false;
      int v = e - '0';
      for (int k = 0; k < 2; ++k) {
        char d = s[i + k];
        if (d < '0' || d > '7') return false;
        v = v * 8 + (d - '0');
      }
      // Three digits reach 511, but the result must fit one byte, so \400 (256) is refused.
      if (v > 255) return false;
      i += 2;
      if (out) out->push_back(static_cast<char>(v));
      continue;
    }
    // The number of hex digits the escape requires; 0 marks an unknown escape, which spoils the
    // literal.
    int n = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) {
      int d = hexDigit(s[i + k]);
      if (d < 0) return false;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    i += n;
    if (e == 'x') {
      if (out) out->push_back(static_cast<char>(v));
      continue;
    }
    // Surrogates and values past the last code point have no UTF-8 form.
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    if (out) base::AppendRune(*out, static_cast<char32_t>(v));
  }
  // The text ran out before a closing quote. On failure `out` may already hold part of the
  // content, so a caller must discard it, as readValue does.
  return false;
}

bool isOpChar(char c) { return c == '!' || c == '=' || c == '<' || c == '>' || c == '~'; }

// Operator characters, colons, commas and quotes are not allowed in a key, which lets readTerm
// find where a key ends.
bool validKey(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-' || c == '/'))
        return false;
      ++i;
      continue;
    }
    base::Rune r = base::DecodeRune(s, i);
    // An error rune of size 1 means a byte that is not valid UTF-8.
    if (r.r == base::kRuneError && r.size == 1) return false;
    if (!base::IsLetter(r.r) && !base::IsDigit(r.r)) return false;
    i += r.size;
  }
  return true;
}

// A value: unquoted text as it stands, or exactly one well-formed literal.
base::Result<std::string> readValue(std::string_view s) {
  if (s.empty() || s[0] != '"') return std::string(s);
  std::string out;
  size_t end = 0;
  // The literal must span the whole value: "a"b is refused. A quote further inside an unquoted
  // value is not examined here and stays as text.
  if (!readQuoted(s, 0, &end, &out) || end != s.size()) return base::Fail(base::Errorf("bad quoted value %s", s));
  return out;
}

// Calls f for empty items too: "a,,b" gives a, an empty item and b, and an empty text gives one
// empty item. The callers must reject those themselves.
template <class F>
void splitItems(std::string_view s, F&& f) {
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) {
      f(s.substr(start));
      return;
    }
    f(s.substr(start, comma - start));
    start = comma + 1;
  }
}

// The position in this table is cast to model::StatusLevel in readTerm, so the order must follow
// that enum.
constexpr std::string_view kStatusNames[] = {"unknown", "ok", "warn", "crit", "down"};

base::Error readTerm(std::string_view t, Filter& f) {
  auto startsWith = [&](std::string_view p) { return t.substr(0, p.size()) == p; };
  base::Error err;
  // The heads are tested before any operator is looked for, so kind:a=b is read as a list of
  // kinds, not as an attribute comparison.
  if (startsWith("kind:")) {
    splitItems(t.substr(5), [&](std::string_view item) {
      // splitItems cannot be stopped early, so once an item has failed the rest are skipped and
      // the first error is the one returned. Items pushed before it stay in f, which ParseFilter
      // discards on error.
      if (err) return;
      model::Kind k(item);
      if (err = k.Validate(); !err) f.Kinds.push_back(std::move(k));
    });
    return err;
  }
  if (startsWith("source:")) {
    splitItems(t.substr(7), [&](std::string_view item) {
      if (err) return;
      model::ModuleID m(item);
      if (err = m.Validate(); !err) f.Sources.push_back(std::move(m));
    });
    return err;
  }
  if (startsWith("status:")) {
    splitItems(t.substr(7), [&](std::string_view item) {
      if (err) return;
      for (size_t i = 0; i < std::size(kStatusNames); ++i) {
        if (kStatusNames[i] == item) {
          f.Statuses.push_back(static_cast<model::StatusLevel>(i));
          return;
        }
      }
      err = base::Errorf("status: needs one of unknown, ok, warn, crit, down, got %q", item);
    });
    return err;
  }
  if (startsWith("metric:")) {
    splitItems(t.substr(7), [&](std::string_view item) {
      if (err) return;
      if (!validKey(item)) {
        err = base::Errorf("metric: needs a metric name, such as cpu.utilisation, got %q", item);
        return;
      }
      f.Metrics.emplace_back(item);
    });
    return err;
  }
  if (startsWith("same_as:")) {
    auto v = readValue(t.substr(8));
    if (!v) return v.error();
    // Parsing serves as a check; what is stored is the text itself.
    auto parsed = model::ParseEntityRef(*v);
    if (!parsed) return base::Errorf("same_as: needs an entity ref, such as prom/host/db-07: %w", parsed.error());
    f.SameAs.emplace_back(std::move(*v));
    return {};
  }
  if (startsWith("has:")) {
    std::string_view key = t.substr(4);
    if (!validKey(key)) return base::Errorf("has: needs an attribute name, got %q", key);
    // Kept among the attribute predicates with an empty value; Predicate::Match handles "has"
    // before it looks at the value.
    f.Attrs.push_back(Predicate{std::string(key), Op("has"), ""});
    return {};
  }
  if (startsWith("#")) {
    auto v = readValue(t.substr(1));
    if (!v || v->empty()) return base::New("# needs a tag");
    f.Tags.push_back(std::move(*v));
    return {};
  }
  size_t at = 0;
  while (at < t.size() && !isOpChar(t[at])) ++at;
  // Catches a term without an operator, one that starts with an operator, and one whose key has
  // characters that are not allowed.
  if (at == t.size() || at == 0 || !validKey(t.substr(0, at)))
    return base::Errorf("%q is not kind:, #tag, has:key or key<op>value", t);
  // Two-character operators come first; otherwise cpu>=5 would be read as ">" with the value "=5".
  static constexpr std::string_view kOps[] = {"!=", ">=", "<=", "=", ">", "<", "~"};
  std::string_view rest = t.substr(at);
  for (std::string_view op : kOps) {
    if (rest.substr(0, op.size()) != op) continue;
    auto v = readValue(rest.substr(op.size()));
    if (!v) return v.error();
    f.Attrs.push_back(Predicate{std::string(t.substr(0, at)), Op(op), std::move(*v)});
    return {};
  }
  // Reached by a "!" without "=" after it, as in a!b; the other operator characters are operators
  // by themselves.
  return base::Errorf("%q: unknown operator", t);
}

// The column counts bytes from 1. The cause goes into the typed error and also into the list of
// wrapped errors, so it can still be matched by kind.
base::Error filterError(int col, int len, base::Error err) {
  std::string text = base::Sprintf("column %d: %v", col, err.Text());
  return base::NewTyped(FilterError{col, len, err}, std::move(text), {err});
}

// Writes the highest digit first and pads with zeros: prefix x, value 7 and two digits give \x07.
void appendHex(std::string& out, char prefix, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('\\');
  out.push_back(prefix);
  for (int k = digits - 1; k >= 0; --k) out.push_back(kHex[(v >> (4 * k)) & 0xF]);
}

bool needsQuote(std::string_view s) {
  // A leading quote would be read back as a literal, and a leading operator character could join
  // the operator: the value "=5" after ">" would come back as ">=" and "5".
  if (s.empty() || s[0] == '"' || isOpChar(s[0])) return true;
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    if (r.r == base::kRuneError && r.size == 1) return true;
    // White space would end the term, and a quote could open a literal that swallows the terms
    // after it. A backslash alone needs no quoting, because unquoted text is read as it stands.
    if (r.r == ' ' || r.r == '"' || base::IsSpace(r.r) || !base::IsPrint(r.r)) return true;
    i += r.size;
  }
  return false;
}

void appendQuoted(std::string& out, std::string_view s) {
  if (!needsQuote(s)) {
    out += s;
    return;
  }
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    if (r.r == base::kRuneError && r.size == 1) {
      // Writes the invalid byte itself, so reading the literal restores the same byte and not a
      // replacement character.
      appendHex(out, 'x', static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    i += r.size;
    switch (r.r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (base::IsPrint(r.r)) {
      base::AppendRune(out, r.r);
    } else if (r.r < 0x20 || r.r == 0x7F) {
      appendHex(out, 'x', r.r, 2);
    } else if (r.r <= 0xFFFF) {
      appendHex(out, 'u', r.r, 4);
    } else {
      appendHex(out, 'U', r.r, 8);
    }
  }
  out.push_back('"');
}

// Reused buffers for text forms and lower-cased texts on the match path.
struct Scratch {
  // Kept apart on purpose: containsFold may be given a view of `text` while it fills the two
  // lower-cased buffers.
  std::string text, lowText, lowNeedle;
};
// One set of buffers per thread, so matches on different threads do not disturb each other. A view
// into them lasts until the same buffer is next filled on this thread.
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

bool isASCII(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Lower-casing can change a character's byte length, so offsets in the result do not carry over to
// s. Invalid bytes decode to the error rune and thus all fold to the same text.
void appendLower(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    base::AppendRune(out, base::ToLower(r.r));
    i += r.size;
  }
}

// Case-insensitive containment, Unicode lower case.
bool containsFold(std::string_view hay, std::string_view needle) {
  // With pure ASCII on both sides the bytes are folded as they are compared and no buffer is
  // needed.
  if (isASCII(hay) && isASCII(needle)) {
    if (needle.empty()) return true;
    if (needle.size() > hay.size()) return false;
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
      size_t k = 0;
      while (k < needle.size() && asciiLower(hay[i + k]) == asciiLower(needle[k])) ++k;
      if (k == needle.size()) return true;
    }
    return false;
  }
  Scratch& s = scratch();
  s.lowText.clear();
  s.lowNeedle.clear();
  appendLower(s.lowText, hay);
  appendLower(s.lowNeedle, needle);
  return s.lowText.find(s.lowNeedle) != std::string::npos;
}

// `sign` is that of the value compared with the wanted one. Operators without an ordering, such as
// "~", yield false and must be handled by the caller.
bool bySign(const Op& op, int sign) {
  if (op == "=") return sign == 0;
  if (op == "!=") return sign != 0;
  if (op == "<") return sign < 0;
  if (op == "<=") return sign <= 0;
  if (op == ">") return sign > 0;
  if (op == ">=") return sign >= 0;
  return false;
}

// The text of a value for "~" and text comparison: a string as it is, any
// other value in its text form (held in the thread's scratch buffer).
std::string_view valueText(const model::Value& v) {
  if (v.Type() == model::Type::String) return v.Str();
  Scratch& s = scratch();
  s.text.clear();
  v.Append(s.text);
  return s.text;
}

bool testText(std::string_view text, const Op& op, std::string_view want) {
  if (op == "~") return containsFold(text, want);
  // Compares bytes, not numbers: as text, "10" comes before "9".
  int c = text.compare(want);
  return bySign(op, c < 0 ? -1 : c > 0 ? 1 : 0);
}

bool testOne(const model::Value& v, const Op& op, std::string_view want) {
  if (op == "~") return containsFold(valueText(v), want);
  if (v.Type() == model::Type::Number) {
    // The wanted text is read with the value's unit in mind. If it does not parse as a number, the
    // comparison falls through to the value's text form.
    if (auto n = units::Parse(want, v.UnitName())) {
      double a = v.Num(), b = *n;
      // NaN has no order, and without this line both comparisons below would be false and it would
      // pass as equal to everything.
      if (std::isnan(a) || std::isnan(b)) return op == "!=";
      return bySign(op, a < b ? -1 : a > b ? 1 : 0);
    }
  }
  return testText(valueText(v), op, want);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

base::Result<Filter> ParseFilter(std::string_view text) {
  Filter f;
  size_t i = 0;
  while (i < text.size()) {
    base::Rune r = base::DecodeRune(text, i);
    if (base::IsSpace(r.r) && !(r.r == base::kRuneError && r.size == 1)) {
      i += r.size;
      continue;
    }
    size_t start = i;
    while (i < text.size()) {
      if (text[i] == '"') {
        size_t end = 0;
        // Just the end of the literal is wanted here, so that name="a b" stays one term; the
        // content is decoded later by readTerm.
        if (readQuoted(text, i, &end, nullptr)) {
          i = end;
          continue;
        }
        // A quote that opens no well-formed literal counts as an ordinary character. The term then
        // ends at the next white space, which keeps a stray quote from swallowing the rest of the
        // text.
        ++i;
        continue;
      }
      base::Rune c = base::DecodeRune(text, i);
      if (base::IsSpace(c.r) && !(c.r == base::kRuneError && c.size == 1)) break;
      i += c.size;
    }
    std::string_view term = text.substr(start, i - start);
    // The first bad term ends the parse, and the terms already read are given up with it.
    if (base::Error err = readTerm(term, f))
      return base::Fail(filterError(static_cast<int>(start) + 1, static_cast<int>(term.size()), err));
  }
  return f;
}

// Groups come out in a fixed order, and repeated heads are merged: kind:a source:m kind:b becomes
// kind:a,b source:m. The meaning is the same, since parsing appends both kinds to one list.
std::string Filter::String() const {
  std::string out;
  auto sep = [&] {
    if (!out.empty()) out.push_back(' ');
  };
  auto list = [&](std::string_view head, const auto& items, auto&& text) {
    if (items.empty()) return;
    sep();
    out += head;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out.push_back(',');
      out += text(items[i]);
    }
  };
  // These four lists are written without quotes, because readTerm takes their items literally and
  // would not remove any.
  list("kind:", Kinds, [](const model::Kind& k) -> std::string_view { return k.view(); });
  list("source:", Sources, [](const model::ModuleID& m) -> std::string_view { return m.view(); });
  list("status:", Statuses, [](model::StatusLevel l) { return model::String(l); });
  list("metric:", Metrics, [](const std::string& m) -> std::string_view { return m; });
  for (const auto& r : SameAs) {
    sep();
    out += "same_as:";
    appendQuoted(out, r.view());
  }
  for (const auto& t : Tags) {
    sep();
    out += "#";
    appendQuoted(out, t);
  }
  for (const auto& p : Attrs) {
    sep();
    if (p.Op == "has") {
      out += "has:";
      out += p.Key;
      continue;
    }
    out += p.Key;
    out += p.Op.view();
    appendQuoted(out, p.Value);
  }
  return out;
}

// Looks at the conditions alone; whether Offers or Linked is set makes no difference.
bool Filter::IsZero() const {
  return Kinds.empty() && Sources.empty() && Statuses.empty() && Metrics.empty() && SameAs.empty() && Tags.empty() &&
         Attrs.empty();
}

bool Filter::Match(const model::Entity& e) const {
  if (!Kinds.empty()) {
    bool any = false;
    for (const auto& k : Kinds) any = any || k == e.Kind;
    if (!any) return false;
  }
  if (!Sources.empty()) {
    bool any = false;
    for (const auto& s : Sources) any = any || s == e.Source;
    if (!any) return false;
  }
  if (!Statuses.empty()) {
    // The listed levels act as a threshold, not as a set. The least bad one is picked, and an
    // entity passes unless that level is worse than its own, so status:warn also keeps entities in
    // a worse state.
    model::StatusLevel lowest = Statuses[0];
    for (auto l : Statuses)
      if (Worse(lowest, l)) lowest = l;
    if (Worse(lowest, e.Status.Level)) return false;
  }
  if (!Metrics.empty()) {
    // Without the Offers callback nothing can be said about metrics, so a metric condition matches
    // no entity.
    if (!Offers) return false;
    bool any = false;
    for (const auto& m : Metrics) {
      if (Offers(e, m)) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  if (!SameAs.empty()) {
    bool any = false;
    for (const auto& r : SameAs) {
      // The entity named by the ref matches by itself; Linked is optional and widens the match to
      // entities it ties to that ref.
      if (r == e.Ref || (Linked && Linked(e, r))) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  for (const auto& t : Tags) {
    bool found = false;
    for (const auto& have : e.Tags) found = found || have == t;
    if (!found) return false;
  }
  for (const auto& p : Attrs)
    if (!p.Match(e)) return false;
  return true;
}

bool Predicate::Match(const model::Entity& e) const {
  const model::Value* v = nullptr;
  bool byName = false;
  // A real attribute called name takes precedence over the entity's Name field, which is the
  // fallback. Because of that fallback, has:name holds for any entity.
  if (auto it = e.Attrs.find(Key); it != e.Attrs.end()) {
    v = &it->second;
  } else if (Key == "name") {
    byName = true;
  }
  if (Op == "has") return v != nullptr || byName;
  if (byName) return testText(e.Name, Op, Value);
  // A missing attribute differs from any value, so "!=" holds and the other operators fail.
  if (!v) return Op == "!=";
  if (v->Type() == model::Type::List) {
    auto items = v->List();
    // On a list, "!=" means that no item equals the value: for the items a and b, !=a is false
    // although b differs. An empty list passes.
    if (Op == "!=") {
      for (const auto& item : items)
        if (testOne(item, data::Op("="), Value)) return false;
      return true;
    }
    // The other operators need one matching item, so an empty list fails them.
    for (const auto& item : items)
      if (testOne(item, Op, Value)) return true;
    return false;
  }
  return testOne(*v, Op, Value);
}

}  // namespace vantrel::data
