/*
 * Turns YAML text into trees of shared, constant nodes, reads typed values out of them and writes
 * them back as text. Parsing first estimates the flow depth, then a Parser feeds libyaml's events
 * into a stack of open collections, and ResolvePlain gives untagged plain scalars their tags.
 * Decoders and MappingReader work on those tags and gather problems in an ErrorList shared by the
 * caller, so one error can report many lines. Emit walks a tree the other way and consults
 * ResolvePlain again, so that text reads back with the same type; Emitter builds such a tree from
 * calls.
 */
#include "base/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "base/format.h"
#include "base/strconv.h"
#include "base/utf8.h"

namespace vantrel::yaml {

namespace detail {

// The data behind a Node: filled in through a mutable pointer, then shared as const. A mapping's
// content is flat, key then value, so {a: 1, b: 2} holds four entries and the pair at index i has
// the number i / 2.
struct NodeData {
  Kind kind = Kind::Scalar;
  Style style = Style::Plain;
  int line = 0;
  int column = 0;
  std::string tag;
  std::string value;
  std::string anchor;
  bool tagged = false;  // the text wrote the tag
  std::vector<Node> content;
  Node alias;           // what an alias names
  size_t expanded = 1;  // nodes this expands to, aliases followed (saturating)

  static Node Wrap(std::shared_ptr<const NodeData> d) { return Node(std::move(d)); }
};

}  // namespace detail

using detail::NodeData;

namespace {

// The accessors return references, so a node without data needs an empty object that outlives the
// call.
const std::string& emptyString() {
  static const std::string s;
  return s;
}

const std::vector<Node>& emptyContent() {
  static const std::vector<Node> v;
  return v;
}

// ---- plain scalar resolution (yaml.v3's resolve table) ----

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Go's strconv.ParseUint(s, 0, 64) digits after the sign: prefixes 0x 0o 0b
// and a leading 0 for octal.
bool parseUnsignedBase0(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  int base = 10;
  // A lone "0" stays decimal because it has no second character. "0x1F" drops two characters and
  // reads as 31; "010" drops one and reads as octal 8; "08" fails on the digit 8, after which
  // ResolvePlain tries it as a float.
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    // A prefix with no digits after it, such as "0x", is no number.
    if (s.empty()) return false;
  }
  uint64_t v = 0;
  for (char c : s) {
    int d;
    // Letters map to 10 and up whatever the base, and the one check against base below refuses
    // them: g is 16 and fails in hex, a is 10 and fails in decimal.
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return false;
    if (d >= base) return false;
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. In
    // decimal, 1844674407370955161 may still take a final 5, which gives the largest uint64_t, but
    // not a 6.
    if (v > (std::numeric_limits<uint64_t>::max() - uint64_t(d)) / uint64_t(base)) return false;
    v = v * uint64_t(base) + uint64_t(d);
  }
  out = v;
  return true;
}

// An integer as yaml.v3 reads one (underscores dropped, Go base-0 syntax):
// negative values in `neg`/`mag`.
struct IntText {
  bool neg = false;
  uint64_t mag = 0;
};

bool parseIntText(std::string_view in, IntText& out) {
  std::string plain;
  plain.reserve(in.size());
  // Underscores go before the prefix is looked at, so "1_000" is 1000 and "0_10" is read as "010",
  // octal 8.
  for (char c : in)
    if (c != '_') plain += c;
  std::string_view s = plain;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t mag = 0;
  if (!parseUnsignedBase0(s, mag)) return false;
  // ParseInt takes a sign within int64; ParseUint takes no sign at all.
  if (neg && mag > uint64_t(std::numeric_limits<int64_t>::max()) + 1) return false;
  // Reading plain[0] needs a non-empty text, which holds here because parseUnsignedBase0 has
  // already refused an empty one.
  if (!neg && plain[0] == '+' && mag > uint64_t(std::numeric_limits<int64_t>::max())) return false;
  // Minus zero is stored without a sign, so DecodeUnsigned, which refuses negative values, accepts
  // "-0".
  out.neg = neg && mag != 0;
  out.mag = mag;
  return true;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool yamlStyleFloat(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '-' || s[i] == '+')) i++;
  if (i < n && s[i] == '.') {
    i++;
    size_t st = i;
    while (i < n && isDigit(s[i])) i++;
    // At least one digit must follow a leading dot, so "." alone is no float, while "5." passes
    // through the other branch.
    if (i == st) return false;
  } else {
    size_t st = i;
    while (i < n && isDigit(s[i])) i++;
    if (i == st) return false;
    if (i < n && s[i] == '.') {
      i++;
      while (i < n && isDigit(s[i])) i++;
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '-' || s[i] == '+')) i++;
    size_t st = i;
    while (i < n && isDigit(s[i])) i++;
    if (i == st) return false;
  }
  return i == n;
}

// A decimal float (the grammar above, or ".5"-like); false when out of range.
bool parseDecimalFloat(std::string_view s, double& out) {
  // The grammar check comes first because from_chars also accepts words such as "inf" and "nan",
  // which are to count as floats only in their dotted spellings.
  if (!yamlStyleFloat(s)) return false;
  std::string_view t = s;
  bool neg = false;
  // from_chars takes no leading plus, so the sign is cut off here and put back on the result.
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (r.ptr != t.data() + t.size()) return false;
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero (as Go's ParseFloat has it); overflow is no float.
    size_t e = t.find_first_of("eE");
    // With "1e-400" a minus follows the e and the value becomes 0; "1e400" has none and fails, so
    // ResolvePlain ends up calling it a string.
    if (e == std::string_view::npos || e + 1 >= t.size() || t[e + 1] != '-') return false;
    v = 0;
  } else if (r.ec != std::errc()) {
    return false;
  }
  out = neg ? -v : v;
  return true;
}

struct Special {
  std::string_view text;
  std::string_view tag;
};

// Matched whole and with exact case, so "nULL" is a string. Words such as yes and off are not
// listed and resolve as strings too; the bool decoder accepts them by itself.
constexpr Special kSpecials[] = {
    {"", kNullTag},        {"~", kNullTag},        {"null", kNullTag},    {"Null", kNullTag},
    {"NULL", kNullTag},    {"true", kBoolTag},     {"True", kBoolTag},    {"TRUE", kBoolTag},
    {"false", kBoolTag},   {"False", kBoolTag},    {"FALSE", kBoolTag},   {".nan", kFloatTag},
    {".NaN", kFloatTag},   {".NAN", kFloatTag},    {".inf", kFloatTag},   {".Inf", kFloatTag},
    {".INF", kFloatTag},   {"+.inf", kFloatTag},   {"+.Inf", kFloatTag},  {"+.INF", kFloatTag},
    {"-.inf", kFloatTag},  {"-.Inf", kFloatTag},   {"-.INF", kFloatTag},  {"<<", kMergeTag},
};

const Special* findSpecial(std::string_view s) {
  for (const auto& sp : kSpecials)
    if (sp.text == s) return &sp;
  return nullptr;
}

// month must be 1 to 12, as it indexes the table; isTimestamp tests the month before it calls
// this. By the leap rule February has 29 days in 2000 and 28 in 1900.
int daysIn(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return days[month - 1];
}

// Reads 1 or 2 digits (Go's "1", "15", "4", "5" layouts) or exactly `fixed`.
bool num(std::string_view s, size_t& i, int& out, int fixed = 0) {
  size_t st = i;
  size_t max = fixed ? size_t(fixed) : 2;
  while (i < s.size() && i - st < max && isDigit(s[i])) i++;
  // On failure i may already have moved, so a caller has to give up rather than try another form
  // from the same place.
  if (i == st || (fixed && i - st != size_t(fixed))) return false;
  out = 0;
  for (size_t k = st; k < i; k++) out = out * 10 + (s[k] - '0');
  return true;
}

// yaml.v3's timestamp forms: 2006-1-2, 2006-1-2 15:4:5[.frac],
// 2006-1-2T15:4:5[.frac]Z07:00 (t for T as well).
bool isTimestamp(std::string_view s) {
  size_t i = 0;
  int y, mo, d;
  if (!num(s, i, y, 4) || i >= s.size() || s[i] != '-') return false;
  i++;
  if (!num(s, i, mo) || i >= s.size() || s[i] != '-') return false;
  i++;
  if (!num(s, i, d)) return false;
  // The order matters: daysIn may only be reached once the month is known to be in range.
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo)) return false;
  if (i == s.size()) return true;
  char sep = s[i];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  i++;
  int h, mi, se;
  if (!num(s, i, h) || i >= s.size() || s[i] != ':') return false;
  i++;
  if (!num(s, i, mi) || i >= s.size() || s[i] != ':') return false;
  i++;
  if (!num(s, i, se)) return false;
  if (h > 23 || mi > 59 || se > 59) return false;
  if (i < s.size() && s[i] == '.') {
    size_t st = ++i;
    while (i < s.size() && isDigit(s[i])) i++;
    if (i == st) return false;
  }
  // The separator decides about the zone. After a space none may follow, while after T one is
  // required, so "2006-01-02 15:04:05" is a timestamp and "2006-01-02T15:04:05" is not.
  if (sep == ' ') return i == s.size();
  if (i == s.size()) return false;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  i++;
  int zh, zm;
  if (!num(s, i, zh, 2) || i >= s.size() || s[i] != ':') return false;
  i++;
  if (!num(s, i, zm, 2)) return false;
  return i == s.size();
}

// Nodes carry tags in the short "!!" form, which is what the tag comparisons here work on; longTag
// reverses this when emitting. Tags outside the standard prefix, such as "!point", pass through
// both unchanged.
std::string shortTag(std::string_view tag) {
  constexpr std::string_view kLong = "tag:yaml.org,2002:";
  if (tag.starts_with(kLong)) return "!!" + std::string(tag.substr(kLong.size()));
  return std::string(tag);
}

std::string longTag(std::string_view tag) {
  if (tag.starts_with("!!")) return "tag:yaml.org,2002:" + std::string(tag.substr(2));
  return std::string(tag);
}

}  // namespace

// Finds the tag an unquoted scalar gets from its text alone. Whole-word specials are tried first,
// then the first character picks the candidates, and whatever fits nothing is a string. Both the
// parser and emitNode depend on this one function, so a change here alters how text is read and
// also when output is quoted.
std::string_view ResolvePlain(std::string_view in) {
  if (const Special* sp = findSpecial(in)) return sp->tag;
  char c = in[0];  // not empty: "" is a special
  // Text that starts with a dot keeps its underscores, so ".5" is a float and ".5_0" a string,
  // whereas "1_0.5" loses its underscore further down and is a float.
  if (c == '.') {
    double v;
    return parseDecimalFloat(in, v) ? kFloatTag : kStrTag;
  }
  if (isDigit(c) || c == '+' || c == '-') {
    if (isDigit(c) && isTimestamp(in)) return kTimestampTag;
    IntText it;
    // Integers are tried before floats because the float grammar also matches plain digits; "12"
    // would otherwise become a float. "12e3" fails as an integer, since e is no decimal digit, and
    // goes on to the float test.
    if (parseIntText(in, it)) return kIntTag;
    std::string plain;
    for (char ch : in)
      if (ch != '_') plain += ch;
    double v;
    if (parseDecimalFloat(plain, v)) return kFloatTag;
  }
  return kStrTag;
}

// ---- Node ----

namespace {

Node makeScalar(std::string value, std::string tag, Style style) {
  auto d = std::make_shared<NodeData>();
  d->kind = Kind::Scalar;
  d->style = style;
  // Without a tag the style decides, as it does in parsing: a plain 12 becomes an integer, a
  // quoted one a string.
  if (tag.empty()) {
    tag = style == Style::Plain ? std::string(ResolvePlain(value)) : std::string(kStrTag);
  }
  d->tag = std::move(tag);
  d->value = std::move(value);
  return NodeData::Wrap(std::move(d));
}

}  // namespace

Node Node::Scalar(std::string value, std::string tag, Style style) {
  return makeScalar(std::move(value), std::move(tag), style);
}
// The style is plain even for text such as "true"; emitNode adds the quotes when the bare text
// would read as another type.
Node Node::String(std::string value) { return makeScalar(std::move(value), std::string(kStrTag), Style::Plain); }
Node Node::Int(int64_t v) { return makeScalar(base::Itoa(v), std::string(kIntTag), Style::Plain); }
Node Node::Uint(uint64_t v) {
  std::string s;
  base::AppendUint(s, v);
  return makeScalar(std::move(s), std::string(kIntTag), Style::Plain);
}
Node Node::Float(double v) {
  std::string s;
  if (std::isnan(v)) s = ".nan";
  else if (std::isinf(v)) s = v > 0 ? ".inf" : "-.inf";
  else {
    s = base::FormatFloat(v, 'g', -1);
    // A text such as "3" would be read back as an integer, so it becomes "3.0". One with a dot or
    // an exponent is already a float.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
  }
  return makeScalar(std::move(s), std::string(kFloatTag), Style::Plain);
}
Node Node::Bool(bool v) { return makeScalar(v ? "true" : "false", std::string(kBoolTag), Style::Plain); }
Node Node::Null() { return makeScalar("null", std::string(kNullTag), Style::Plain); }

Node Node::Sequence(std::vector<Node> items, Style style) {
  auto d = std::make_shared<NodeData>();
  d->kind = Kind::Sequence;
  // For collections only flow matters; a scalar style passed by mistake falls back to plain, which
  // emitNode writes as block.
  d->style = style == Style::Flow ? Style::Flow : Style::Plain;
  d->tag = kSeqTag;
  d->content = std::move(items);
  return NodeData::Wrap(std::move(d));
}

Node Node::Mapping(std::vector<std::pair<Node, Node>> pairs, Style style) {
  auto d = std::make_shared<NodeData>();
  d->kind = Kind::Mapping;
  d->style = style == Style::Flow ? Style::Flow : Style::Plain;
  d->tag = kMapTag;
  d->content.reserve(pairs.size() * 2);
  for (auto& [k, v] : pairs) {
    d->content.push_back(std::move(k));
    d->content.push_back(std::move(v));
  }
  return NodeData::Wrap(std::move(d));
}

Node Node::Document(Node root) {
  auto d = std::make_shared<NodeData>();
  d->kind = Kind::Document;
  d->content.push_back(std::move(root));
  return NodeData::Wrap(std::move(d));
}

Node Node::WithAnchor(std::string anchor) const {
  // Node data may be shared with other trees, so the anchor goes on a copy. The copy is shallow:
  // the children are shared with the original, which keeps its own anchor. A node without data
  // yields a fresh empty scalar.
  auto d = d_ ? std::make_shared<NodeData>(*d_) : std::make_shared<NodeData>();
  d->anchor = std::move(anchor);
  return NodeData::Wrap(std::move(d));
}

// A node without data answers as a plain scalar with empty text and tag, so kind() alone can't
// tell it from a real one. IsNull is false for it, which keeps an absent value distinct from a
// written null.
Kind Node::kind() const { return d_ ? d_->kind : Kind::Scalar; }
const std::string& Node::tag() const { return d_ ? d_->tag : emptyString(); }
bool Node::tagged() const { return d_ && d_->tagged; }
const std::string& Node::value() const { return d_ ? d_->value : emptyString(); }
Style Node::style() const { return d_ ? d_->style : Style::Plain; }
int Node::line() const { return d_ ? d_->line : 0; }
int Node::column() const { return d_ ? d_->column : 0; }
const std::string& Node::anchor() const { return d_ ? d_->anchor : emptyString(); }
bool Node::IsNull() const { return d_ && d_->kind == Kind::Scalar && d_->tag == kNullTag; }

// One step is enough: the parser registers only scalars and finished collections under an anchor,
// so an alias does not point to another alias.
const Node& Node::Resolve() const& {
  if (d_ && d_->kind == Kind::Alias && d_->alias.d_) return d_->alias;
  return *this;
}

// Called on a temporary, this returns a copy, because a reference could point into data that dies
// with the temporary.
Node Node::Resolve() const&& { return static_cast<const Node&>(*this).Resolve(); }

const std::vector<Node>& Node::Content() const { return d_ ? d_->content : emptyContent(); }

// An alias is not followed here and counts as 0; call Resolve first to get the size of its target.
size_t Node::size() const {
  if (!d_) return 0;
  return d_->kind == Kind::Mapping ? d_->content.size() / 2 : d_->content.size();
}

Node::PairRange Node::Pairs() const {
  if (!d_ || d_->kind != Kind::Mapping || d_->content.empty()) return PairRange(nullptr, nullptr);
  const Node* b = d_->content.data();
  // Rounds down to whole pairs, so stepping by two can't run past the end.
  return PairRange(b, b + (d_->content.size() / 2) * 2);
}

// Follows an alias on the mapping and on each key, but returns the value as it stands, so the
// result may itself be an alias. Keys are compared by text, not tag: 1 and "1" both match "1". The
// first match wins, and the pairs behind a merge key are not searched.
Node Node::Find(std::string_view key) const {
  const Node& m = Resolve();
  if (!m.d_ || m.d_->kind != Kind::Mapping) return Node();
  const auto& c = m.d_->content;
  for (size_t i = 0; i + 1 < c.size(); i += 2) {
    const Node& k = c[i].Resolve();
    if (k.kind() == Kind::Scalar && k.value() == key) return c[i + 1];
  }
  return Node();
}

// ---- ErrorList ----

void ErrorList::Add(int line, std::string text) { items_.emplace_back(line, std::move(text)); }

namespace {

// A scalar's text as a type error may show it: yaml.v3's cut, on a UTF-8
// character boundary.
std::string shownValue(std::string_view v) {
  if (v.size() <= 10) return std::string(v);
  // Longer text keeps at most 7 bytes: "abcdefghijk" is shown as "abcdefg...". If a three-byte
  // character starts at index 5, byte 7 is its last one, and the loop steps back to 5 to leave it
  // out whole.
  size_t cut = 7;
  while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) cut--;
  return std::string(v.substr(0, cut)) + "...";
}

}  // namespace

void ErrorList::TypeError(const Node& n, std::string_view type) {
  const std::string& tag = n.tag();
  std::string value;
  if (n.kind() == Kind::Scalar && tag != kSeqTag && tag != kMapTag)
    value = " `" + shownValue(n.value()) + "`";
  Add(n.line(), base::Sprintf("line %d: cannot unmarshal %s%s into %s", n.line(), tag, value, type));
}

Error ErrorList::Err() const {
  if (items_.empty()) return Error();
  std::vector<std::pair<int, std::string>> sorted = items_;
  // Problems are added by both parsing and decoding and so arrive out of line order. The stable
  // sort keeps those on the same line in the order they were added.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  TypeErrors payload;
  std::string text = "yaml: unmarshal errors:";
  for (auto& [line, msg] : sorted) {
    text += "\n  ";
    text += msg;
    // The message is moved only after it has been appended to the text. sorted is a copy, so the
    // list stays intact and Err can be called again.
    payload.errors.push_back(std::move(msg));
  }
  return base::NewTyped(std::move(payload), std::move(text));
}

// ---- parsing ----

class Parser {
 public:
  // With one, repeated keys go unlooked for and Run notes what follows the
  // first document and the first alias and mark.
  Parser(std::string_view text, ErrorList& dups, OneDocument* one = nullptr) : text_(text), dups_(dups), one_(one) {
    yaml_parser_initialize(&p_);
    // libyaml keeps a pointer to the text instead of copying it, and syntaxError reads it as well,
    // so the text must outlive the parser.
    yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() { yaml_parser_delete(&p_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Result<Node> Run();

 private:
  // A collection between its start and end events. Its data is still mutable here, and finished
  // children are added to the frame on top of the stack.
  struct Frame {
    std::shared_ptr<NodeData> d;
    std::unordered_map<std::string_view, int> keys;  // scalar key -> line
  };

  Error syntaxError() const;
  Error failAt(int line, const std::string& msg) const {
    return base::Errorf("yaml: line %d: %s", line, msg);
  }
  std::shared_ptr<NodeData> start(const yaml_event_t& ev, Kind kind, const yaml_char_t* anchor,
                                  const yaml_char_t* tag);
  // Adds a finished node to the open collection (or makes it the root).
  void add(Node n);

  std::string_view text_;
  yaml_parser_t p_;
  std::vector<Frame> stack_;
  // Finished nodes by anchor name. A name used again replaces the earlier node, so an alias gets
  // the latest one before it.
  std::unordered_map<std::string, Node> anchors_;
  // Counts the open collections per anchor name, because nested ones may share a name: in &a [&a
  // [], *a] the inner end leaves a count of 1, and the alias is still refused.
  std::unordered_map<std::string, int> open_anchors_;
  // The sum of what all aliases so far expand to. It bounds the work of code that walks through
  // aliases, where a short text can stand for a huge tree.
  size_t alias_expansion_ = 0;
  Node root_;
  ErrorList& dups_;
  OneDocument* one_;
};

Error Parser::syntaxError() const {
  std::string msg = p_.problem ? p_.problem : "unknown problem parsing YAML content";
  int line;
  // For a reader error, such as bad encoding, libyaml gives a byte offset and not a mark, so the
  // line is found by counting the newlines before it. Marks count lines from 0, hence the added 1
  // below.
  if (p_.error == YAML_READER_ERROR) {
    size_t off = std::min(p_.problem_offset, text_.size());
    line = 1 + int(std::count(text_.begin(), text_.begin() + off, '\n'));
  } else {
    line = int(p_.problem_mark.line) + 1;
  }
  return failAt(line, msg);
}

std::shared_ptr<NodeData> Parser::start(const yaml_event_t& ev, Kind kind, const yaml_char_t* anchor,
                                        const yaml_char_t* tag) {
  auto d = std::make_shared<NodeData>();
  d->kind = kind;
  d->line = int(ev.start_mark.line) + 1;
  d->column = int(ev.start_mark.column) + 1;
  if (anchor) d->anchor = reinterpret_cast<const char*>(anchor);
  // Lines start at 1, so 0 means that no mark has been seen yet and only the first one is
  // recorded. Aliases pass neither anchor nor tag and don't count.
  if (one_ && one_->markLine == 0 && (anchor || tag)) {
    one_->markLine = d->line;
    one_->markAnchored = anchor != nullptr;
  }
  if (tag) {
    d->tagged = true;
    std::string t = reinterpret_cast<const char*>(tag);
    // A lone "!" names no type, so the tag stays empty and Run chooses it: a string for scalars,
    // the usual tag for collections.
    if (t != "!") d->tag = shortTag(t);
  }
  return d;
}

void Parser::add(Node n) {
  if (stack_.empty()) {
    root_ = std::move(n);
    return;
  }
  Frame& f = stack_.back();
  NodeData& d = *f.d;
  // An even number of entries means that a key is due. Scalar keys are compared by text alone, so
  // 1 and "1" clash; collections and aliases used as keys are not checked. The map keeps the first
  // line, which later repeats then refer to.
  if (!one_ && d.kind == Kind::Mapping && d.content.size() % 2 == 0) {
    const Node& k = n;
    if (k.kind() == Kind::Scalar) {
      auto [it, fresh] = f.keys.emplace(k.value(), k.line());
      if (!fresh)
        dups_.Add(k.line(), base::Sprintf("line %d: mapping key %q already defined at line %d", k.line(),
                                          k.value(), it->second));
    }
  }
  // Stops one above the limit: the sums can't overflow, yet an alias to such a node still trips
  // the check in Run. A list of ten scalars counts 11; a list of ten aliases to it counts 1 + 10 *
  // 11 = 111.
  d.expanded = std::min(d.expanded + n.d_->expanded, kMaxAliasExpansion + 1);
  d.content.push_back(std::move(n));  // keys_ views stay valid: NodeData does not move
}

Result<Node> Parser::Run() {
  yaml_event_t ev;
  for (;;) {
    if (!yaml_parser_parse(&p_, &ev)) return base::Fail(syntaxError());
    // Releases the event at the end of each round and on each return, so anchors, tags and text
    // have to be copied out of it before then.
    struct Guard {
      yaml_event_t* e;
      ~Guard() { yaml_event_delete(e); }
    } guard{&ev};
    switch (ev.type) {
      case YAML_STREAM_START_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
      case YAML_NO_EVENT: {
        if (one_) one_->none = true;
        auto d = std::make_shared<NodeData>();
        d->tag = kNullTag;
        d->line = d->column = 1;
        return NodeData::Wrap(std::move(d));
      }
      case YAML_DOCUMENT_START_EVENT:
        break;
      case YAML_DOCUMENT_END_EVENT:
        if (one_) {
          // One more event tells whether anything follows the first document. Text that fails to
          // parse there counts as more, and the document already read is still returned.
          yaml_event_t next;
          if (!yaml_parser_parse(&p_, &next)) {
            one_->more = true;
          } else {
            one_->more = next.type != YAML_STREAM_END_EVENT && next.type != YAML_NO_EVENT;
            yaml_event_delete(&next);
          }
        }
        return root_;
      case YAML_SCALAR_EVENT: {
        auto d = start(ev, Kind::Scalar, ev.data.scalar.anchor, ev.data.scalar.tag);
        // The length is passed on because a scalar may contain zero bytes, where a C string would
        // end.
        d->value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        switch (ev.data.scalar.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE: d->style = Style::SingleQuoted; break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE: d->style = Style::DoubleQuoted; break;
          case YAML_LITERAL_SCALAR_STYLE: d->style = Style::Literal; break;
          case YAML_FOLDED_SCALAR_STYLE: d->style = Style::Folded; break;
          default: d->style = Style::Plain; break;
        }
        // Quoted and block scalars are strings whatever their text, and so is plain text marked
        // "!", except "<<", which still resolves to the merge tag.
        if (d->tag.empty()) {
          if (d->style != Style::Plain) d->tag = kStrTag;
          else if (ev.data.scalar.tag && d->value != "<<") d->tag = kStrTag;  // "!" tag
          else d->tag = ResolvePlain(d->value);
        }
        if (!d->anchor.empty()) anchors_[d->anchor] = NodeData::Wrap(d);
        add(NodeData::Wrap(std::move(d)));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        // Checked before the push, so at most kMaxDepth collections are open at once. Recursive
        // code such as emitNode and Equal depends on trees of limited depth.
        if (int(stack_.size()) >= kMaxDepth)
          return base::Fail(failAt(int(ev.start_mark.line) + 1, "exceeded max depth of 10000"));
        auto d = seq ? start(ev, Kind::Sequence, ev.data.sequence_start.anchor, ev.data.sequence_start.tag)
                     : start(ev, Kind::Mapping, ev.data.mapping_start.anchor, ev.data.mapping_start.tag);
        bool flow = seq ? ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                        : ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        d->style = flow ? Style::Flow : Style::Plain;
        if (d->tag.empty()) d->tag = seq ? kSeqTag : kMapTag;
        if (!d->anchor.empty()) open_anchors_[d->anchor]++;
        stack_.push_back(Frame{std::move(d), {}});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // libyaml pairs each end event with a start, so the stack is not empty. The frame is
        // popped before add, which then puts the node into the parent or makes it the root.
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        Node n = NodeData::Wrap(f.d);
        if (!f.d->anchor.empty()) {
          if (--open_anchors_[f.d->anchor] == 0) open_anchors_.erase(f.d->anchor);
          // An anchor on a collection becomes usable only once the collection is complete, so no
          // tree can contain itself.
          anchors_[f.d->anchor] = n;
        }
        add(std::move(n));
        break;
      }
      case YAML_ALIAS_EVENT: {
        std::string name = reinterpret_cast<const char*>(ev.data.alias.anchor);
        int line = int(ev.start_mark.line) + 1;
        // Comes before the lookup because an older node may have the same name: after x: &a 1, the
        // text y: &a [*a] is refused and does not fall back to the 1.
        if (open_anchors_.count(name))
          return base::Fail(failAt(line, base::Sprintf("anchor '%s' value contains itself", name)));
        auto it = anchors_.find(name);
        if (it == anchors_.end())
          return base::Fail(failAt(line, base::Sprintf("unknown anchor '%s' referenced", name)));
        auto d = start(ev, Kind::Alias, nullptr, nullptr);
        if (one_ && one_->aliasLine == 0) one_->aliasLine = d->line;
        d->value = name;
        // Shares the target rather than copying it. The tag and the expansion count are taken
        // over, so both can be read without following the alias; the name stays in value for
        // emitting.
        d->alias = it->second;
        d->tag = it->second.tag();
        d->expanded = it->second.d_->expanded;
        alias_expansion_ += d->expanded;
        if (alias_expansion_ > kMaxAliasExpansion)
          return base::Fail(failAt(line, "document contains excessive aliasing"));
        add(NodeData::Wrap(std::move(d)));
        break;
      }
    }
  }
}

namespace {

// libyaml checks every open flow level for each token it reads, so deep
// flow nesting costs time quadratic in the depth before the parser sees the
// first node. This lexical estimate of the flow depth (brackets that start a
// token, outside quotes and comments) refuses such input up front; the
// parser's own depth check stays the exact one.
int tooDeepFlowLine(std::string_view s) {
  int depth = 0, line = 1;
  char prev = '\n';
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    // A bracket or quote inside plain text, as in a[0], opens nothing, so only one after a
    // separator or another opening bracket counts.
    bool tokenStart = prev == ' ' || prev == '\t' || prev == '\n' || prev == '\r' || prev == ',' ||
                      prev == '[' || prev == '{' || prev == ':';
    if (c == '\n') {
      line++;
    } else if (c == '#' && (prev == ' ' || prev == '\t' || prev == '\n')) {
      while (i + 1 < s.size() && s[i + 1] != '\n') i++;
    } else if ((c == '"' || c == '\'') && tokenStart) {
      for (i++; i < s.size(); i++) {
        if (s[i] == '\n') line++;
        // Skips the character after a backslash so that an escaped quote doesn't end the string;
        // an escaped newline must still be counted as a line.
        if (c == '"' && s[i] == '\\') {
          if (i + 1 < s.size() && s[i + 1] == '\n') line++;
          i++;
        } else if (s[i] == c) {
          break;
        }
      }
    } else if ((c == '[' || c == '{') && tokenStart) {
      // Nesting of exactly kMaxDepth passes. The line returned is that of the first bracket beyond
      // it, and 0 means the text may go to the parser.
      if (++depth > kMaxDepth) return line;
    } else if ((c == ']' || c == '}') && depth > 0) {
      depth--;
    }
    // An unclosed quote leaves i at the end of the text, where s[i] can't be read.
    prev = i < s.size() ? s[i] : c;
  }
  return 0;
}

}  // namespace

Result<Node> Parse(std::string_view text, ErrorList& problems) {
  if (int line = tooDeepFlowLine(text))
    return base::Fail(base::Errorf("yaml: line %d: exceeded max depth of %d", line, kMaxDepth));
  Parser p(text, problems);
  return p.Run();
}

Result<OneDocument> ParseOne(std::string_view text) {
  if (int line = tooDeepFlowLine(text))
    return base::Fail(base::Errorf("yaml: line %d: exceeded max depth of %d", line, kMaxDepth));
  // Stays empty, since a Parser given a OneDocument does not look for repeated keys.
  ErrorList unused;
  OneDocument one;
  Parser p(text, unused, &one);
  auto root = p.Run();
  if (!root) return base::Fail(root.error());
  one.root = std::move(*root);
  return one;
}

Result<Node> Parse(std::string_view text) {
  ErrorList dups;
  auto root = Parse(text, dups);
  // A syntax error wins, as root then holds no value. Text that parses but repeats a key fails
  // here, while the two-argument form returns the tree and leaves the repeats to its caller.
  if (root && !dups.empty()) return base::Fail(dups.Err());
  return root;
}

// ---- equality ----

namespace {

// Mappings compare as sets of pairs: key order is no difference.
bool equalMappings(const Node& a, const Node& b) {
  const auto& ca = a.Content();
  const auto& cb = b.Content();
  // Scalar keys by tag and text (every null alike) -> pair in b.
  auto keyText = [](const Node& k) {
    // The zero byte separates tag and text. Nulls drop their text, so the keys ~ and null find
    // each other.
    return k.tag() + '\0' + (k.tag() == kNullTag ? std::string() : k.value());
  };
  std::unordered_multimap<std::string, size_t> index;
  std::vector<size_t> others;
  for (size_t j = 0; j + 1 < cb.size(); j += 2) {
    const Node& k = cb[j].Resolve();
    if (k.kind() == Kind::Scalar) index.emplace(keyText(k), j);
    else others.push_back(j);
  }
  // Indexed by the key's position in the content, so only even slots are used. A pair of b matches
  // once: {a: 1, a: 1} differs from {a: 1, a: 2} because the second a: 1 finds its partner taken.
  std::vector<bool> used(cb.size(), false);
  for (size_t i = 0; i + 1 < ca.size(); i += 2) {
    const Node& k = ca[i].Resolve();
    bool found = false;
    auto match = [&](size_t j) {
      if (used[j] || !Equal(ca[i], cb[j]) || !Equal(ca[i + 1], cb[j + 1])) return false;
      used[j] = true;
      return true;
    };
    if (k.kind() == Kind::Scalar) {
      auto [lo, hi] = index.equal_range(keyText(k));
      for (auto it = lo; it != hi && !found; ++it) found = match(it->second);
    } else {
      for (size_t j : others)
        if ((found = match(j))) break;
    }
    if (!found) return false;
  }
  // Equal has already compared the sizes, so when each pair of a has found its own partner, none
  // in b is left over.
  return true;
}

}  // namespace

// Compares what the nodes mean, with aliases followed; style, anchors and positions don't count.
// Scalars are compared by tag and text rather than by number, so 0x10 and 16 differ, while ~ and
// null are equal. An absent node equals only another absent one, not a null.
bool Equal(const Node& a0, const Node& b0) {
  const Node& a = a0.Resolve();
  const Node& b = b0.Resolve();
  if (a.present() != b.present()) return false;
  if (!a.present()) return true;
  if (a.kind() != b.kind() || a.tag() != b.tag()) return false;
  if (a.kind() == Kind::Scalar) return a.tag() == kNullTag || a.value() == b.value();
  const auto& ca = a.Content();
  const auto& cb = b.Content();
  if (ca.size() != cb.size()) return false;
  if (a.kind() == Kind::Mapping) return equalMappings(a, b);
  for (size_t i = 0; i < ca.size(); i++)
    if (!Equal(ca[i], cb[i])) return false;
  return true;
}

// ---- emitting ----

namespace {

struct EmitState {
  yaml_emitter_t e;
  std::string out;
  std::string problem;
};

int writeHandler(void* data, unsigned char* buffer, size_t size) {
  static_cast<EmitState*>(data)->out.append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

// libyaml takes a null pointer to mean no anchor or no tag, which is what an empty string stands
// for in a node. The const_cast is only for its signature; the text is copied.
yaml_char_t* uc(const std::string& s) {
  return s.empty() ? nullptr : reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.data()));
}

// made is the result of building the event, so each call can be one expression and a failed build
// never reaches the emitter. Once handed in, the event belongs to libyaml and is not deleted here.
bool emitEvent(EmitState& st, yaml_event_t& ev, bool made) {
  if (!made) {
    st.problem = "invalid UTF-8 text or bad tag";
    return false;
  }
  if (!yaml_emitter_emit(&st.e, &ev)) {
    st.problem = st.e.problem ? st.e.problem : "emitter error";
    return false;
  }
  return true;
}

// nullText spells a null with no text (a mapping key picks one that no
// other key of its mapping uses, so the output parses back without a
// duplicate key).
bool emitNode(EmitState& st, const Node& n, int depth, std::string_view nullText = "null") {
  if (depth > kMaxDepth) {
    st.problem = "exceeded max depth of 10000";
    return false;
  }
  yaml_event_t ev;
  std::string anchor = n.anchor();
  switch (n.kind()) {
    case Kind::Document:
      return emitNode(st, n.Content().empty() ? Node::Null() : n.Content()[0], depth + 1);
    case Kind::Alias:
      return emitEvent(st, ev, yaml_alias_event_initialize(&ev, uc(n.value())));
    case Kind::Scalar: {
      const std::string& value = n.value();
      std::string tag = n.tag().empty() ? std::string(ResolvePlain(value)) : n.tag();
      bool str = tag == kStrTag;
      // Tells whether the bare text would read back with the same tag. If not, it needs quotes or
      // a written tag.
      bool plainOk = ResolvePlain(value) == tag;
      Style style = n.style();
      yaml_scalar_style_t ys = YAML_ANY_SCALAR_STYLE;
      // A plain string node whose text spans lines becomes a literal block, and one such as "true"
      // or "12" gets double quotes, since bare text would come back as another type.
      if (str && style == Style::Plain) {
        if (value.find('\n') != std::string::npos) style = Style::Literal;
        else if (!plainOk) style = Style::DoubleQuoted;
      }
      // Quotes would turn a number or bool into a string, so they are dropped where the bare text
      // already gives the right type.
      if (!str && style != Style::Plain && plainOk) style = Style::Plain;
      switch (style) {
        case Style::Plain: ys = YAML_PLAIN_SCALAR_STYLE; break;
        case Style::SingleQuoted: ys = YAML_SINGLE_QUOTED_SCALAR_STYLE; break;
        case Style::DoubleQuoted: ys = YAML_DOUBLE_QUOTED_SCALAR_STYLE; break;
        case Style::Literal: ys = YAML_LITERAL_SCALAR_STYLE; break;
        case Style::Folded: ys = YAML_FOLDED_SCALAR_STYLE; break;
        case Style::Flow: ys = YAML_ANY_SCALAR_STYLE; break;
      }
      // A null with no text is spelled out where libyaml would quote it.
      std::string text = value;
      if (tag == kNullTag && text.empty()) text = nullText;
      std::string ltag = longTag(tag);
      // These flags let libyaml leave out the tag in plain or in quoted form. When neither holds,
      // as for "abc" tagged as an integer or for a tag such as "!point", the tag is written out.
      int plainImplicit = plainOk ? 1 : 0;
      int quotedImplicit = str ? 1 : 0;
      bool made = yaml_scalar_event_initialize(
          &ev, uc(anchor), (plainImplicit || quotedImplicit) ? nullptr : uc(ltag),
          reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())), int(text.size()), plainImplicit,
          quotedImplicit, ys);
      return emitEvent(st, ev, made);
    }
    case Kind::Sequence:
    case Kind::Mapping: {
      bool seq = n.kind() == Kind::Sequence;
      std::string tag = n.tag();
      bool implicit = tag.empty() || tag == (seq ? kSeqTag : kMapTag);
      std::string ltag = longTag(tag);
      bool made = seq ? yaml_sequence_start_event_initialize(
                            &ev, uc(anchor), implicit ? nullptr : uc(ltag), implicit,
                            n.style() == Style::Flow ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE)
                      : yaml_mapping_start_event_initialize(
                            &ev, uc(anchor), implicit ? nullptr : uc(ltag), implicit,
                            n.style() == Style::Flow ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE);
      if (!emitEvent(st, ev, made)) return false;
      const auto& content = n.Content();
      for (size_t i = 0; i < content.size(); i++) {
        std::string_view spelling = "null";
        const Node& c = content[i];
        // Mirrors the parser's check, which compares key texts: if a mapping has an empty null key
        // and also a string key "null", the null is spelled "~".
        if (!seq && i % 2 == 0 && c.kind() == Kind::Scalar && c.value().empty() &&
            (c.tag().empty() || c.tag() == kNullTag)) {
          for (std::string_view candidate : {"null", "~", "Null", "NULL"}) {
            bool used = false;
            for (size_t j = 0; j < content.size() && !used; j += 2)
              used = content[j].kind() == Kind::Scalar && content[j].value() == candidate;
            spelling = candidate;
            if (!used) break;
          }
        }
        if (!emitNode(st, c, depth + 1, spelling)) return false;
      }
      // ev can be used again because the emitter has taken over the start event.
      made = seq ? yaml_sequence_end_event_initialize(&ev) : yaml_mapping_end_event_initialize(&ev);
      return emitEvent(st, ev, made);
    }
  }
  return false;
}

}  // namespace

Result<std::string> Emit(const Node& node) {
  EmitState st;
  yaml_emitter_initialize(&st.e);
  struct Guard {
    yaml_emitter_t* e;
    ~Guard() { yaml_emitter_delete(e); }
  } guard{&st.e};
  // The handler is given the address of st, which therefore has to stay in place until the emitter
  // is deleted.
  yaml_emitter_set_output(&st.e, writeHandler, &st);
  yaml_emitter_set_unicode(&st.e, 1);
  // A negative width means no limit, so long scalars are not folded over several lines.
  yaml_emitter_set_width(&st.e, -1);
  yaml_emitter_set_indent(&st.e, 2);
  yaml_event_t ev;
  // The chain stops at the first failure, whose problem text becomes the error. The flush at the
  // end matters: libyaml buffers its output, and without it st.out could lack the tail.
  bool ok = emitEvent(st, ev, yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING)) &&
            emitEvent(st, ev, yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1)) &&
            emitNode(st, node.present() ? node : Node::Null(), 0) &&
            emitEvent(st, ev, yaml_document_end_event_initialize(&ev, 1)) &&
            emitEvent(st, ev, yaml_stream_end_event_initialize(&ev)) && yaml_emitter_flush(&st.e);
  if (!ok) return base::Fail(base::Errorf("yaml: %s", st.problem.empty() ? "emitter error" : st.problem));
  return std::move(st.out);
}

// ---- typed decoding ----

namespace {

bool isOneOf(std::string_view v, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), v) != words.end();
}

// Null or absent: nothing to set, no problem.
bool nothing(const Node& r) { return !r.present() || r.IsNull(); }

}  // namespace

bool DecodeInto(const Node& n, bool& out, ErrorList& errs) {
  const Node& r = n.Resolve();
  // Holds for all the decoders below: null or absent returns true and leaves out alone, so a
  // default set beforehand survives. A false result means that a problem was added, and out is
  // untouched then as well.
  if (nothing(r)) return true;
  if (r.kind() == Kind::Scalar) {
    const std::string& v = r.value();
    if (r.tag() == kBoolTag) {
      if (isOneOf(v, {"true", "True", "TRUE"})) {
        out = true;
        return true;
      }
      if (isOneOf(v, {"false", "False", "FALSE"})) {
        out = false;
        return true;
      }
    } else if (r.tag() == kStrTag) {
      // These words resolve as strings and are accepted here, quoted or not. A quoted "true" is
      // not among them and gives a type error.
      if (isOneOf(v, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})) {
        out = true;
        return true;
      }
      if (isOneOf(v, {"n", "N", "no", "No", "NO", "off", "Off", "OFF"})) {
        out = false;
        return true;
      }
    }
  }
  errs.TypeError(r, "bool");
  return false;
}

bool DecodeInto(const Node& n, std::string& out, ErrorList& errs) {
  const Node& r = n.Resolve();
  if (nothing(r)) return true;
  if (r.kind() != Kind::Scalar) {
    errs.TypeError(r, "string");
    return false;
  }
  // Takes a scalar of whatever tag by its written text, so 0x10 gives "0x10" and not "16".
  out = r.value();
  return true;
}

namespace {

bool floatValue(const Node& r, double& v) {
  if (r.kind() != Kind::Scalar) return false;
  std::string_view s = r.value();
  if (r.tag() == kIntTag) {
    IntText it;
    if (!parseIntText(s, it)) return false;
    v = it.neg ? -double(it.mag) : double(it.mag);
    return true;
  }
  if (r.tag() != kFloatTag) return false;
  if (const Special* sp = findSpecial(s); sp && sp->tag == kFloatTag) {
    // Only the spellings of .nan have an n at index 1; in ".inf" the first n is at 2, and in
    // "-.inf" at 3.
    if (s.find_first_of("nN") == 1) v = std::numeric_limits<double>::quiet_NaN();
    else v = s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  std::string plain;
  for (char c : s)
    if (c != '_') plain += c;
  return parseDecimalFloat(plain, v);
}

}  // namespace

bool DecodeInto(const Node& n, double& out, ErrorList& errs) {
  const Node& r = n.Resolve();
  if (nothing(r)) return true;
  double v;
  if (!floatValue(r, v)) {
    errs.TypeError(r, "float64");
    return false;
  }
  out = v;
  return true;
}

bool DecodeInto(const Node& n, float& out, ErrorList& errs) {
  const Node& r = n.Resolve();
  if (nothing(r)) return true;
  double v;
  // Finite values beyond the range of float are refused, while infinities and NaN are passed on as
  // they are.
  if (!floatValue(r, v) || (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max())) {
    errs.TypeError(r, "float32");
    return false;
  }
  out = float(v);
  return true;
}

bool DecodeInto(const Node& n, base::Duration& out, ErrorList& errs) {
  const Node& r = n.Resolve();
  if (nothing(r)) return true;
  // Only string scalars are considered, so a bare 30 or 0, which resolves to an integer, is a type
  // error; "30s" is a string and gets parsed.
  if (r.kind() == Kind::Scalar && r.tag() == kStrTag) {
    if (auto d = base::ParseDuration(r.value())) {
      out = *d;
      return true;
    }
  }
  errs.TypeError(r, "time.Duration");
  return false;
}

bool DecodeInteger(const Node& n, int64_t& out, int bits, std::string_view type, ErrorList& errs) {
  const Node& r = n.Resolve();
  if (nothing(r)) return true;
  IntText it;
  if (r.kind() == Kind::Scalar && r.tag() == kIntTag && parseIntText(r.value(), it)) {
    // The negative side reaches one further: with 8 bits the limit is 128, so -128 passes and 128
    // does not.
    uint64_t limit = bits >= 64 ? uint64_t(1) << 63 : uint64_t(1) << (bits - 1);
    if (it.neg ? it.mag <= limit : it.mag < limit) {
      // Negating as unsigned avoids signed overflow for the magnitude 2^63, which turns into the
      // smallest int64_t.
      out = it.neg ? int64_t(0 - it.mag) : int64_t(it.mag);
      return true;
    }
  }
  errs.TypeError(r, type);
  return false;
}

bool DecodeUnsigned(const Node& n, uint64_t& out, int bits, std::string_view type, ErrorList& errs) {
  const Node& r = n.Resolve();
  if (nothing(r)) return true;
  IntText it;
  if (r.kind() == Kind::Scalar && r.tag() == kIntTag && parseIntText(r.value(), it) && !it.neg) {
    // The test for 64 bits comes first because shifting a 64-bit value by 64 is undefined.
    if (bits >= 64 || it.mag < (uint64_t(1) << bits)) {
      out = it.mag;
      return true;
    }
  }
  errs.TypeError(r, type);
  return false;
}

// ---- MappingReader ----

MappingReader::MappingReader(const Node& n, std::string type, ErrorList& errs, Mode mode)
    : node_(n.Resolve()), type_(std::move(type)), errs_(&errs), mode_(mode) {
  if (node_.present() && !node_.IsNull() && !node_.IsMapping()) {
    errs.TypeError(node_, type_);
    // After the one report the node counts as absent, so Get finds nothing and Finish adds no
    // unknown fields on top.
    node_ = Node();
  }
  used_.assign(node_.IsMapping() ? node_.size() : 0, false);
}

Node MappingReader::Get(std::string_view key) {
  if (!node_.IsMapping()) return Node();
  const auto& c = node_.Content();
  Node found;
  for (size_t i = 0; i + 1 < c.size(); i += 2) {
    const Node& k = c[i].Resolve();
    if (k.kind() == Kind::Scalar && k.value() == key) {
      used_[i / 2] = true;  // a repeated key is reported as a duplicate, not as unknown
      // The first of several equal keys wins, as in Find. The value is returned without following
      // an alias.
      if (!found.present()) found = c[i + 1];
    }
  }
  return found;
}

// Does not mark the key as used, so in strict mode Finish still reports a key that was only asked
// for here and never fetched with Get.
bool MappingReader::Has(std::string_view key) const {
  return node_.IsMapping() && node_.Find(key).present();
}

Error MappingReader::Finish() {
  // Unknown fields are added on the first call only, so all Get calls belong before it. The error
  // returned covers the whole shared list, including problems that other readers and decoders
  // added.
  if (!finished_ && mode_ == Mode::Strict && node_.IsMapping()) {
    const auto& c = node_.Content();
    for (size_t i = 0; i + 1 < c.size(); i += 2) {
      if (used_[i / 2]) continue;
      const Node& k = c[i];
      errs_->Add(k.line(), base::Sprintf("line %d: field %s not found in type %s", k.line(),
                                         k.Resolve().value(), type_));
    }
  }
  finished_ = true;
  return errs_->Err();
}

// ---- Emitter ----

struct Emitter::Frame {
  // In a mapping, keys and values alternate in content: an even size means a key is due, an odd
  // one a value. The checks below rest on this.
  bool mapping;
  std::vector<Node> content;
};

// Defined here and not in the class because the members need the complete Frame type.
Emitter::Emitter() = default;
Emitter::~Emitter() = default;

void Emitter::Add(Node n) {
  // After a misuse nothing more is added; the calls still chain, and Finish returns the error.
  if (err_) return;
  if (stack_.empty()) {
    if (root_.present()) {
      err_ = base::New("yaml: emitter: more than one root value");
      return;
    }
    root_ = std::move(n);
    return;
  }
  stack_.back().content.push_back(std::move(n));
}

Emitter& Emitter::BeginMapping() {
  if (!stack_.empty() && stack_.back().mapping && stack_.back().content.size() % 2 == 0)
    err_ = base::New("yaml: emitter: a mapping key must be a string");
  // The frame is opened even after an error, so that the caller's matching end call still finds
  // its partner.
  stack_.push_back(Frame{true, {}});
  return *this;
}

Emitter& Emitter::BeginSequence() {
  if (!stack_.empty() && stack_.back().mapping && stack_.back().content.size() % 2 == 0)
    err_ = base::New("yaml: emitter: a mapping key must be a string");
  stack_.push_back(Frame{false, {}});
  return *this;
}

Emitter& Emitter::EndMapping() {
  // An odd size means that the last key never got a value.
  if (stack_.empty() || !stack_.back().mapping || stack_.back().content.size() % 2 != 0) {
    if (!err_) err_ = base::New("yaml: emitter: unbalanced mapping end");
    return *this;
  }
  Frame f = std::move(stack_.back());
  stack_.pop_back();
  std::vector<std::pair<Node, Node>> pairs;
  for (size_t i = 0; i + 1 < f.content.size(); i += 2) pairs.emplace_back(f.content[i], f.content[i + 1]);
  Add(Node::Mapping(std::move(pairs)));
  return *this;
}

Emitter& Emitter::EndSequence() {
  if (stack_.empty() || stack_.back().mapping) {
    if (!err_) err_ = base::New("yaml: emitter: unbalanced sequence end");
    return *this;
  }
  Frame f = std::move(stack_.back());
  stack_.pop_back();
  Add(Node::Sequence(std::move(f.content)));
  return *this;
}

Emitter& Emitter::Key(std::string_view key) {
  if (stack_.empty() || !stack_.back().mapping || stack_.back().content.size() % 2 != 0) {
    if (!err_) err_ = base::New("yaml: emitter: a key outside a mapping");
    return *this;
  }
  // Keys are string nodes, so a key "1" is emitted with quotes and stays a string when read back.
  stack_.back().content.push_back(Node::String(std::string(key)));
  return *this;
}

Emitter& Emitter::Value(const Node& n) {
  // A value needs a key before it in a mapping. The typed methods below go through here and so get
  // the same check.
  if (!stack_.empty() && stack_.back().mapping && stack_.back().content.size() % 2 == 0) {
    if (!err_) err_ = base::New("yaml: emitter: a value where a key is due");
    return *this;
  }
  Add(n);
  return *this;
}

Emitter& Emitter::String(std::string_view v) { return Value(Node::String(std::string(v))); }
Emitter& Emitter::Int(int64_t v) { return Value(Node::Int(v)); }
Emitter& Emitter::Uint(uint64_t v) { return Value(Node::Uint(v)); }
Emitter& Emitter::Float(double v) { return Value(Node::Float(v)); }
Emitter& Emitter::Bool(bool v) { return Value(Node::Bool(v)); }
Emitter& Emitter::Null() { return Value(Node::Null()); }

Result<std::string> Emitter::Finish() {
  if (err_) return base::Fail(err_);
  if (!stack_.empty()) return base::Fail(base::New("yaml: emitter: unclosed mapping or sequence"));
  // With nothing added, root_ is absent and Emit writes a null.
  return Emit(root_);
}

}  // namespace vantrel::yaml
