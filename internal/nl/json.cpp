// JSON forms of the provider records: written by hand so that the bytes are
// exact (key order, omissions, embedded raw values), read with nlohmann.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/jsontext.h"
#include "internal/nl/json_text.h"
#include "internal/nl/provider.h"
#include "internal/nl/transport.h"

namespace vantrel::nl {

namespace {

using ojson = nlohmann::ordered_json;

void appendInt(std::string& out, int64_t v) { out += std::to_string(v); }

// The caller keeps one first flag for each object it writes. The comma goes before a key, not
// after a value, so a left-out optional member cannot leave a stray comma behind.
void appendKey(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  base::AppendJSONString(out, key);
  out += ':';
}

// Expects the key to be in out already. When raw is refused, that key stays there without a value,
// so after an error the whole text has to be dropped.
[[nodiscard]] base::Error appendRawMember(std::string& out, std::string_view what,
                                          std::string_view raw) {
  if (!AppendRawJSON(out, raw, true)) return base::Errorf("%s is not valid JSON", what);
  return {};
}

// The id and name are written even when empty; args is left out when empty, because empty text is
// not a JSON value. An error returns with the object still open.
[[nodiscard]] base::Error appendCall(std::string& out, const ToolCall& c) {
  bool first = true;
  out += '{';
  appendKey(out, first, "id");
  base::AppendJSONString(out, c.ID);
  appendKey(out, first, "name");
  base::AppendJSONString(out, c.Name);
  if (!c.Args.empty()) {
    appendKey(out, first, "args");
    if (base::Error err = appendRawMember(out, "args", c.Args)) return err;
  }
  out += '}';
  return {};
}

// Cannot fail, as no raw JSON is embedded. is_error appears only when true, and reader::flag gives
// false for a missing member, so the value survives a round trip.
void appendResult(std::string& out, const ToolResult& r) {
  bool first = true;
  out += '{';
  appendKey(out, first, "call_id");
  base::AppendJSONString(out, r.CallID);
  appendKey(out, first, "text");
  base::AppendJSONString(out, r.Text);
  if (r.IsError) {
    appendKey(out, first, "is_error");
    out += "true";
  }
  out += '}';
}

}  // namespace

// Only role is written unconditionally; each other member is skipped when empty, which the reader
// turns back into an empty value. An error leaves out cut off in the middle of the object, so a
// caller that appends to its own buffer must throw that buffer away.
base::Error AppendJSON(std::string& out, const Message& m) {
  bool first = true;
  out += '{';
  appendKey(out, first, "role");
  base::AppendJSONString(out, MarshalText(m.Role));
  if (!m.Text.empty()) {
    appendKey(out, first, "text");
    base::AppendJSONString(out, m.Text);
  }
  if (!m.Calls.empty()) {
    appendKey(out, first, "calls");
    out += '[';
    for (size_t i = 0; i < m.Calls.size(); i++) {
      if (i > 0) out += ',';
      if (base::Error err = appendCall(out, m.Calls[i])) return err;
    }
    out += ']';
  }
  if (!m.Replay.empty()) {
    appendKey(out, first, "replay");
    if (base::Error err = appendRawMember(out, "replay", m.Replay)) return err;
  }
  if (!m.Results.empty()) {
    appendKey(out, first, "results");
    out += '[';
    for (size_t i = 0; i < m.Results.size(); i++) {
      if (i > 0) out += ',';
      appendResult(out, m.Results[i]);
    }
    out += ']';
  }
  out += '}';
  return {};
}

// Unlike a message, a request has all of its keys written each time. The null for an empty list is
// what reader::list takes as absent, so it reads back as an empty list.
base::Error AppendJSON(std::string& out, const Request& req) {
  bool first = true;
  out += '{';
  appendKey(out, first, "system");
  base::AppendJSONString(out, req.System);
  // An empty list is an absent one, written as null.
  appendKey(out, first, "tools");
  if (req.Tools.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < req.Tools.size(); i++) {
      const ToolSpec& t = req.Tools[i];
      if (i > 0) out += ',';
      // Each tool object needs a comma flag of its own; sharing the outer one would put a comma
      // before its first key.
      bool f = true;
      out += '{';
      appendKey(out, f, "name");
      base::AppendJSONString(out, t.Name);
      appendKey(out, f, "description");
      base::AppendJSONString(out, t.Description);
      appendKey(out, f, "schema");
      // Empty text would be refused as raw JSON, so a tool without a schema gets null, which
      // reader::request turns back into empty text.
      if (t.Schema.empty()) {
        out += "null";
      } else if (base::Error err = appendRawMember(out, "schema", t.Schema)) {
        return err;
      }
      out += '}';
    }
    out += ']';
  }
  appendKey(out, first, "messages");
  if (req.Messages.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < req.Messages.size(); i++) {
      if (i > 0) out += ',';
      // Calls the Message overload, which appends straight into the same buffer; its error passes
      // up unchanged.
      if (base::Error err = AppendJSON(out, req.Messages[i])) return err;
    }
    out += ']';
  }
  appendKey(out, first, "max_tokens");
  appendInt(out, req.MaxTokens);
  out += '}';
  return {};
}

// The two cache counts are left out at zero, and reader::integer gives 0 for a missing member, so
// nothing is lost.
void AppendJSON(std::string& out, const Usage& u) {
  bool first = true;
  out += '{';
  appendKey(out, first, "input");
  appendInt(out, u.Input);
  appendKey(out, first, "output");
  appendInt(out, u.Output);
  if (u.CacheRead != 0) {
    appendKey(out, first, "cache_read");
    appendInt(out, u.CacheRead);
  }
  if (u.CacheWrite != 0) {
    appendKey(out, first, "cache_write");
    appendInt(out, u.CacheWrite);
  }
  out += '}';
}

// Building into a local string means a failed write hands back only the error, not the
// half-written text.
base::Result<std::string> ToJSON(const Request& req) {
  std::string out;
  if (base::Error err = AppendJSON(out, req)) return base::Fail(err);
  return out;
}

base::Result<std::string> ToJSON(const Message& msg) {
  std::string out;
  if (base::Error err = AppendJSON(out, msg)) return base::Fail(err);
  return out;
}

// The whole text is validated before the first byte is appended. That keeps out untouched on
// failure and lets the scan below rely on balanced quotes and complete escapes. Copying bytes
// instead of parsing and dumping keeps key order and the spelling of numbers: { "n" : 1.50 }
// becomes {"n":1.50}.
bool AppendRawJSON(std::string& out, std::string_view raw, bool escapeHTML) {
  if (!ojson::accept(raw.begin(), raw.end())) return false;
  bool inString = false;
  for (size_t i = 0; i < raw.size(); i++) {
    const char c = raw[i];
    if (!inString) {
      // Whitespace is dropped only outside strings, where it carries no meaning.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    if (c == '\\') {
      out += c;
      if (i + 1 < raw.size()) out += raw[++i];
      continue;
    }
    if (c == '"') inString = false;
    if (escapeHTML && (c == '<' || c == '>' || c == '&')) {
      out += base::Sprintf("\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      continue;
    }
    // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. Any other sequence starting
    // with E2, such as E2 80 A6, falls through and is copied byte by byte.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < raw.size() &&
        static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(raw[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(raw[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips the second and third byte; the loop's own step passes the first.
      i += 2;
      continue;
    }
    out += c;
  }
  return true;
}

void AppendPlainJSONString(std::string& out, std::string_view s) {
  std::string quoted;
  base::AppendJSONString(quoted, s);
  // Every backslash of the quoted text starts an escape; only the three
  // HTML escapes are undone.
  for (size_t i = 0; i < quoted.size(); i++) {
    if (quoted[i] != '\\') {
      out += quoted[i];
      continue;
    }
    std::string_view rest = std::string_view(quoted).substr(i);
    if (rest.starts_with("\\u003c")) {
      out += '<';
    } else if (rest.starts_with("\\u003e")) {
      out += '>';
    } else if (rest.starts_with("\\u0026")) {
      out += '&';
    } else {
      out += quoted[i];
      // There is a byte to read at i + 1, since a backslash is followed by the rest of its escape
      // and then the closing quote.
      out += quoted[i + 1];
      i++;
      continue;
    }
    // The escape is six characters long: five are skipped here and one by the loop.
    i += 5;
  }
}

namespace {

// Reading follows the usual decoder: absent members keep their zero
// values, null reads as absent, a member of the wrong type fails.
struct reader {
  // The first failure met. The methods carry on after it with zero values, so a result may be used
  // only once err has been checked, as parse does.
  base::Error err;

  std::string text(const ojson& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return {};
    if (!it->is_string()) {
      fail(base::Errorf("%s must be a string", key));
      return {};
    }
    return it->get<std::string>();
  }
  // Returns the value as compact text in nlohmann's own spelling, with keys in their original
  // order thanks to ordered_json. A null is not treated as absent here: it comes back as the text
  // null.
  std::string raw(const ojson& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) return {};
    return it->dump();
  }
  int64_t integer(const ojson& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return 0;
    // 5 passes, but 5.0 is held as a floating-point number and is refused.
    if (!it->is_number_integer()) {
      fail(base::Errorf("%s must be a whole number", key));
      return 0;
    }
    return it->get<int64_t>();
  }
  bool flag(const ojson& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return false;
    if (!it->is_boolean()) {
      fail(base::Errorf("%s must be true or false", key));
      return false;
    }
    return it->get<bool>();
  }
  // The pointer leads into the parsed document, so it must not outlive it. Null stands for absent,
  // null and wrong type alike; only the last records an error.
  const ojson* list(const ojson& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    if (!it->is_array()) {
      fail(base::Errorf("%s must be a list", key));
      return nullptr;
    }
    return &*it;
  }
  bool object(const ojson& o, const char* what) {
    if (o.is_object()) return true;
    fail(base::Errorf("%s must be a JSON object", what));
    return false;
  }
  // Later errors are dropped, so the order in which members are read decides which one is
  // reported.
  void fail(base::Error e) {
    if (!err) err = std::move(e);
  }

  Usage usage(const ojson& o) {
    Usage u;
    if (!object(o, "usage")) return u;
    u.Input = integer(o, "input");
    u.Output = integer(o, "output");
    u.CacheRead = integer(o, "cache_read");
    u.CacheWrite = integer(o, "cache_write");
    return u;
  }

  Message message(const ojson& o) {
    Message m;
    if (!object(o, "a message")) return m;
    // A missing or null role keeps the default of Message, while a text that UnmarshalText refuses
    // fails the whole parse.
    if (auto it = o.find("role"); it != o.end() && !it->is_null()) {
      if (!it->is_string()) {
        fail(base::New("role must be a string"));
      } else if (base::Result<Role> r = UnmarshalText(it->get<std::string>()); r) {
        m.Role = *r;
      } else {
        fail(r.error());
      }
    }
    m.Text = text(o, "text");
    if (const ojson* calls = list(o, "calls")) {
      for (const ojson& c : *calls) {
        // Stopping early loses nothing, since the recorded error already makes parse discard the
        // message.
        if (!object(c, "a call")) break;
        m.Calls.push_back(ToolCall{text(c, "id"), text(c, "name"), raw(c, "args")});
      }
    }
    m.Replay = raw(o, "replay");
    if (const ojson* results = list(o, "results")) {
      for (const ojson& r : *results) {
        if (!object(r, "a result")) break;
        m.Results.push_back(ToolResult{text(r, "call_id"), text(r, "text"), flag(r, "is_error")});
      }
    }
    return m;
  }

  Request request(const ojson& o) {
    Request req;
    if (!object(o, "a request")) return req;
    req.System = text(o, "system");
    if (const ojson* tools = list(o, "tools")) {
      for (const ojson& t : *tools) {
        if (!object(t, "a tool")) break;
        ToolSpec s{text(t, "name"), text(t, "description"), raw(t, "schema")};
        // Undoes the null that AppendJSON writes for an empty schema, which raw returns as text.
        if (s.Schema == "null") s.Schema.clear();
        req.Tools.push_back(std::move(s));
      }
    }
    if (const ojson* msgs = list(o, "messages")) {
      // An element that is not an object still adds an empty message, but its error makes parse
      // drop the request.
      for (const ojson& m : *msgs) req.Messages.push_back(message(m));
    }
    req.MaxTokens = integer(o, "max_tokens");
    return req;
  }
};

// Parses without exceptions, then lets read pick the members it knows; others are ignored. The
// value is returned only if no member failed, so a caller never gets a partly read record. doc
// lives until read is done, which the pointers from reader::list depend on.
template <typename T, typename F>
base::Result<T> parse(std::string_view json, F read) {
  ojson doc = ojson::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded()) return base::Fail(base::New("not valid JSON"));
  reader r;
  T v = read(r, doc);
  if (r.err) return base::Fail(r.err);
  return v;
}

}  // namespace

base::Result<Request> ParseRequest(std::string_view json) {
  return parse<Request>(json, [](reader& r, const ojson& o) { return r.request(o); });
}

base::Result<Message> ParseMessage(std::string_view json) {
  return parse<Message>(json, [](reader& r, const ojson& o) { return r.message(o); });
}

base::Result<Usage> ParseUsage(std::string_view json) {
  return parse<Usage>(json, [](reader& r, const ojson& o) { return r.usage(o); });
}

// The text starts with a comma, so it must follow at least one member of an object that the caller
// has open and closes itself.
base::Error AppendFunctionTools(std::string& out, std::span<const ToolSpec> tools, size_t maxName) {
  if (tools.empty()) return {};
  out += R"(,"tools":[)";
  for (size_t i = 0; i < tools.size(); i++) {
    const ToolSpec& t = tools[i];
    if (i > 0) out += ',';
    out += R"({"type":"function","function":{"name":)";
    AppendPlainJSONString(out, t.Name);
    out += R"(,"description":)";
    AppendPlainJSONString(out, t.Description);
    out += R"(,"parameters":)";
    // An empty schema fails here, as empty text is not JSON, whereas AppendJSON writes null for
    // it. On failure out keeps the tools written so far.
    if (!AppendRawJSON(out, t.Schema, false)) {
      return base::Errorf("the schema of tool %s is not JSON", std::string(CutAtCharacter(t.Name, maxName)));
    }
    out += "}}";
  }
  out += ']';
  return {};
}

}  // namespace vantrel::nl
