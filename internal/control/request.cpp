// Request lines in, answer lines out.
#include <algorithm>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/format.h"
#include "base/jsontext.h"
#include "base/strconv.h"
#include "internal/control/control.h"

namespace vantrel::control {

namespace {

using json = nlohmann::json;

// Folds ASCII letters only, so "ID" matches "id"; other bytes must be equal.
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

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns a part of the caller's text, not a copy, so it must not outlive it.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Reads one JSON object into a Request from the parser's events. Raw
// members (id, args) are written back compactly as they arrive; the first
// value of a wrong type is remembered and the parse goes on, so that a
// syntax error later in the line still wins.
class requestReader final : public json::json_sax_t {
 public:
  enum class field { none, id, op, window, command, tool, args };

  // Filled in as events arrive, so it may be half done; DecodeRequest hands it out only when no
  // problem was found.
  Request r;
  std::optional<std::string> typeProblem;
  std::optional<size_t> syntaxAt;

  bool null() override {
    if (raw()) return put("null");
    if (depth_ == 0) return wrong("", "Request");
    // null leaves a text or number field at its zero value.
    if (depth_ == 1) {
      if (field_ == field::id) r.ID = "null";
      if (field_ == field::args) r.Args = "null";
    }
    return true;
  }
  bool boolean(bool v) override { return scalar(v ? "true" : "false"); }
  // The parser sends negative integers here and the others to number_unsigned. A window of -1 is
  // therefore accepted at this point and refused later by check().
  bool number_integer(json::number_integer_t v) override {
    if (!raw() && depth_ == 1 && field_ == field::window) {
      r.Window = v;
      return true;
    }
    return scalar(std::to_string(v));
  }
  bool number_unsigned(json::number_unsigned_t v) override {
    if (!raw() && depth_ == 1 && field_ == field::window) {
      // 9223372036854775808 is one more than an int64_t holds; without this test the cast would
      // turn it into a negative window.
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return wrong("window", "int");
      r.Window = static_cast<int64_t>(v);
      return true;
    }
    return scalar(std::to_string(v));
  }
  // Passes on the number's own text, not the double, so an id of 1.50 is echoed as 1.50.
  bool number_float(json::number_float_t, const std::string& s) override { return scalar(s); }
  bool string(std::string& v) override {
    // The parser delivers strings with their escapes resolved, so they are quoted again to be
    // valid JSON in the raw text.
    if (raw()) {
      std::string q;
      base::AppendJSONString(q, v);
      return put(q);
    }
    if (depth_ == 0) return wrong("", "Request");
    // Strings deeper down belong to a member that is unknown or of the wrong type, and are
    // ignored.
    if (depth_ == 1) {
      switch (field_) {
        case field::op: r.Op = v; break;
        case field::command: r.Command = v; break;
        case field::tool: r.Tool = v; break;
        case field::window: return wrong("window", "int");
        case field::id:
        case field::args: {
          std::string q;
          base::AppendJSONString(q, v);
          return scalar(q);
        }
        case field::none: break;
      }
    }
    return true;
  }
  bool binary(json::binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open('{'); }
  // Inside a raw member a key is copied to the text. At depth 1 it selects the field for the next
  // value, and deeper keys are passed over, so an "op" nested in an unknown member cannot set
  // r.Op.
  bool key(std::string& k) override {
    if (raw()) {
      std::string q;
      base::AppendJSONString(q, k);
      if (!first_) out_ += ',';
      first_ = true;  // the value that follows takes no comma
      out_ += q;
      out_ += ':';
      return true;
    }
    if (depth_ == 1) {
      // Without this reset, the value of an unknown key would land in the field before it.
      field_ = field::none;
      static const std::pair<const char*, field> names[] = {{"id", field::id},         {"op", field::op},
                                                             {"window", field::window}, {"command", field::command},
                                                             {"tool", field::tool},     {"args", field::args}};
      // Case is ignored and a repeated key is not refused: with both "op" and "OP" given as
      // strings, the later one stays.
      for (const auto& [name, f] : names)
        if (sameKey(k, name)) field_ = f;
    }
    return true;
  }
  bool end_object() override { return close('}'); }
  bool start_array(std::size_t) override { return open('['); }
  bool end_array() override { return close(']'); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    syntaxAt = position;
    outOfRange = e.id == 406;  // a number too large for a double
    return false;
  }

  // Means something only when syntaxAt is set; it sets a number that is too large apart from a
  // real syntax error.
  bool outOfRange = false;

  // The type problem of a number out of range standing in a typed field.
  std::optional<std::string> rangeProblem() const {
    // The parse stopped at the number, so field_ still names its member: {"window":1e999} gives
    // the type message, while the same number in id or args is reported by its byte.
    if (raw() || depth_ != 1) return std::nullopt;
    switch (field_) {
      case field::op: return "op must be a string";
      case field::command: return "command must be a string";
      case field::tool: return "tool must be a string";
      case field::window: return "window must be a int";
      default: return std::nullopt;
    }
  }

 private:
  // Inside a raw member (id or args) at any depth.
  bool raw() const { return rawDepth_ > 0; }
  // True just before a raw member's outermost bracket opens, which is where open() switches to
  // copying.
  bool rawField() const { return depth_ == 1 && (field_ == field::id || field_ == field::args); }

  // Adds one finished value to the raw text. With no bracket open the value is the whole member,
  // as in an id of 7, so it is stored at once.
  bool put(std::string_view text) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += text;
    if (rawDepth_ == 0) finishRaw();
    return true;
  }
  // A number, boolean or other value outside a raw member.
  bool scalar(std::string_view text) {
    // Must come first: inside id or args a value of any type is allowed, whatever field_ says.
    if (raw()) return put(text);
    if (depth_ == 0) return wrong("", "Request");
    if (depth_ == 1) {
      switch (field_) {
        case field::id:
        case field::args:
          out_.clear();
          first_ = true;
          return put(text);
        case field::op: return wrong("op", "string");
        case field::command: return wrong("command", "string");
        case field::tool: return wrong("tool", "string");
        case field::window: return wrong("window", "int");
        case field::none: break;
      }
    }
    return true;
  }
  // The outermost bracket of a raw member raises rawDepth_ and not depth_. For args of {"a":[1]}
  // rawDepth_ goes 1, 2, 1, 0 while depth_ stays at 1, so the next key is again read as a member
  // of the request.
  bool open(char c) {
    if (raw()) {
      if (!first_) out_ += ',';
      out_ += c;
      first_ = true;
      rawDepth_++;
      return true;
    }
    if (depth_ == 0) {
      // The problem is noted but the bracket is still counted below, so that the matching close()
      // brings depth_ back to where it was.
      if (c != '{') wrong("", "Request");
    } else if (depth_ == 1 && rawField()) {
      out_.assign(1, c);
      first_ = true;
      rawDepth_ = 1;
      return true;
    } else if (depth_ == 1) {
      switch (field_) {
        case field::op: wrong("op", "string"); break;
        case field::command: wrong("command", "string"); break;
        case field::tool: wrong("tool", "string"); break;
        case field::window: wrong("window", "int"); break;
        default: break;
      }
    }
    depth_++;
    return true;
  }
  bool close(char c) {
    if (raw()) {
      out_ += c;
      // The closed value is now a sibling to what follows, so the next key or value takes a comma.
      first_ = false;
      rawDepth_--;
      if (rawDepth_ == 0) finishRaw();
      return true;
    }
    depth_--;
    return true;
  }
  // Stores the text under field_, which still names this member because keys inside it leave
  // field_ alone, then clears the state for the next raw member.
  void finishRaw() {
    if (field_ == field::id) r.ID = out_;
    if (field_ == field::args) r.Args = out_;
    out_.clear();
    first_ = true;
  }
  // Keeps the first problem only, and returns true because false would stop the parser before a
  // later syntax error could be seen.
  bool wrong(std::string_view key, std::string_view type) {
    if (!typeProblem) {
      typeProblem = key.empty() ? base::Sprintf("the line must be a JSON object, not a %s value", std::string(type))
                                : base::Sprintf("%s must be a %s", std::string(key), std::string(type));
    }
    return true;
  }

  // Brackets open outside raw members; 1 means directly among the request's own members.
  int depth_ = 0;
  // Brackets open inside the current raw member; 0 when not copying one.
  int rawDepth_ = 0;
  field field_ = field::none;
  std::string out_;
  // True when the next item in out_ takes no comma: at the start, after an opening bracket and
  // after a key.
  bool first_ = true;
};

}  // namespace

// Problems are reported in a fixed order: a NUL byte, a number out of range, a syntax error, then
// a wrong type. So {"op":5,} is reported as a syntax error and not as a bad op.
base::Result<Request> DecodeRequest(std::string_view line) {
  // The parser would end the text at a NUL byte and take what follows for
  // nothing.
  if (size_t nul = line.find('\0'); nul != std::string_view::npos)
    return base::Fail(base::Errorf("syntax error at byte %d", nul));
  requestReader rd;
  bool ok = false;
  try {
    // The last two arguments make the parser demand that the whole line is used up and refuse
    // comments, so a second object on the same line is a syntax error.
    ok = json::sax_parse(line.begin(), line.end(), &rd, json::input_format_t::json, true, false);
  } catch (const std::exception&) {
    return base::Fail(base::New("unreadable"));
  }
  if (rd.syntaxAt && rd.outOfRange) {
    if (auto p = rd.rangeProblem()) return base::Fail(base::New(*p));
    return base::Fail(base::Errorf("number out of range at byte %d", std::min(*rd.syntaxAt, line.size())));
  }
  // At the end of input the parser counts one byte past it.
  if (rd.syntaxAt) return base::Fail(base::Errorf("syntax error at byte %d", std::min(*rd.syntaxAt, line.size())));
  if (!ok) return base::Fail(base::New("unreadable"));
  if (rd.typeProblem) return base::Fail(base::New(*rd.typeProblem));
  return std::move(rd.r);
}

base::Result<std::map<std::string, std::string>> Request::StringArgs() const {
  static const base::Error notStrings = base::New("args must be a JSON object of strings");
  std::map<std::string, std::string> out;
  std::string_view a = trimSpace(Args);
  if (a.empty()) return out;
  // Parses without throwing: bad text yields a discarded value, which is not an object and so ends
  // in the notStrings error.
  json j = json::parse(a, nullptr, false);
  if (j.is_null() && !j.is_discarded()) return out;
  if (!j.is_object()) return base::Fail(notStrings);
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return base::Fail(notStrings);
    out[k] = v.get<std::string>();
  }
  return out;
}

// Returns the first problem found: what the op needs, then the window, then the shape of args,
// then the types inside it. Only ask and run need text values; a tool may be given numbers or
// nested objects.
base::Error Request::check() const {
  // The operations whose arguments are all text.
  const bool textArgs = Op == "ask" || Op == "run";
  base::Result<std::map<std::string, std::string>> args;
  if (textArgs) args = StringArgs();
  if (Op == "ask") {
    // If args could not be read, the question test is skipped, and the last lines explain the
    // fault better: [1] gives "args must be a JSON object", {"question":1} the message about
    // strings.
    if (args) {
      auto q = args->find("question");
      if (q == args->end() || trimSpace(q->second).empty()) return base::New("ask needs a question in args");
    }
  } else if (Op == "run") {
    if (Command.empty()) return base::New("run needs a command");
  } else if (Op == "tool") {
    if (Tool.empty()) return base::New("tool needs a tool");
  } else if (Op != "view" && Op != "tools" && Op != "windows" && Op != "commands") {
    return base::Errorf("unknown op %q: want commands, run, tool, tools, view, ask or windows", Op);
  }
  if (Window < 0) return base::New("window counts from 1");
  std::string_view a = trimSpace(Args);
  if (!a.empty() && a.front() != '{') return base::New("args must be a JSON object");
  if (textArgs && !args) return args.error();
  return base::Error();
}

// Result holds JSON, not plain text, so the text is quoted here; even empty text becomes a pair of
// quotes and is still sent as a result.
Response TextResponse(std::string_view text) {
  Response r;
  r.ok = true;
  base::AppendJSONString(r.Result, text);
  return r;
}

// Leaves ID empty; the server copies it from the request before the answer is written.
Response ErrorResponse(std::string_view text) {
  Response r;
  r.Error = text;
  return r;
}

// Writes one line, for example {"id":7,"ok":true,"result":"hi"} and a newline. The id and the
// result are JSON already and go in as they are; only the error is quoted here.
std::string EncodeResponse(const Response& r) {
  std::string out = "{";
  if (!r.ID.empty()) {
    out += "\"id\":";
    out += r.ID;
    out += ',';
  }
  // A result that does not parse would spoil the whole line, so an error with the same id is sent
  // in its place. The second call has no Result and cannot come back here.
  if (!r.Result.empty() && !json::accept(r.Result)) {
    Response failed;
    failed.ID = r.ID;
    failed.Error = "the answer could not be written as JSON";
    return EncodeResponse(failed);
  }
  out += r.ok ? "\"ok\":true" : "\"ok\":false";
  // A null result is left out, so the client sees the same line as for no result at all.
  if (!r.Result.empty() && r.Result != "null") {
    out += ",\"result\":";
    out += r.Result;
  }
  if (!r.Error.empty()) {
    out += ",\"error\":";
    base::AppendJSONString(out, r.Error);
  }
  out += "}\n";
  return out;
}

}  // namespace vantrel::control
