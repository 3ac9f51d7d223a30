/*
 * Holds a conversation with a server that speaks the chat completions API: it writes the request
 * as one JSON body, posts it and folds the streamed "data:" chunks into an answer. New only stores
 * settings, and Chat hands impl::chat to nl::Stream. The transport calls head and then item for
 * the lines; item sends text on at once, while calls, reasoning and usage gather in an answer
 * local to that chat. Calls go out after the stream has ended and all their arguments have parsed,
 * followed by the reasoning as a replay. Failures pass through scrub, which names the provider and
 * redacts the key.
 */
#include "internal/nl/openai/openai.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/jsonbound.h"
#include "base/strconv.h"
#include "internal/nl/json_text.h"
#include "internal/nl/wire.h"

namespace vantrel::openai {

namespace {

using json = nlohmann::json;

// Bounds of what one answer may hold.
constexpr size_t kMaxLine = size_t(1) << 20;
constexpr size_t kMaxErrorBody = size_t(1) << 20;
constexpr size_t kMaxText = size_t(1) << 20;
constexpr size_t kMaxReasoning = size_t(1) << 20;
// Per call, unlike the text and reasoning limits, which count over the whole answer.
constexpr size_t kMaxArgs = size_t(256) << 10;
constexpr size_t kMaxCallName = 256;
// Indexes 0 to 63 allow at most 64 calls. addCall checks this before it resizes, so a huge index
// cannot make it allocate.
constexpr int64_t kMaxIndex = 63;
constexpr size_t kMaxMessage = 300;
constexpr size_t kMaxName = 64;
constexpr base::Duration kHeaderWait = 2 * base::Minute;
constexpr base::Duration kIdle = 5 * base::Minute;

// Returns a view into s, so the caller must keep the text alive. Blank input returns early because
// substr would throw when started at npos.
std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string cutName(std::string_view name) { return std::string(nl::CutAtCharacter(name, kMaxName)); }

// An error object's text: "type: message", either alone, the message cut.
std::string describe(const nl::APIError& e) {
  std::string message(nl::CutAtCharacter(e.Message, kMaxMessage));
  if (e.Type.empty()) return message;
  if (message.empty()) return e.Type;
  return e.Type + ": " + message;
}

// Status 429 with type "rate_limit" and message "slow down" gives "429 rate_limit: slow down",
// then whatever hint the retry-after value yields. A body without a usable error falls back to the
// status's own text.
std::string statusError(int status, std::string_view body, std::string_view retryAfter) {
  nl::APIError e = nl::ReadAPIError(body);
  std::string text = describe(e);
  if (text.empty()) text = nl::StatusText(status);
  return base::Sprintf("%d %s", status, text) + nl::RetryHint(retryAfter);
}

// A call's arguments as a compact JSON object; "{}" for nothing.
std::optional<std::string> object(std::string_view args) {
  std::string_view t = trim(args);
  if (t.empty()) return "{}";
  json v;
  // ParseJSON returns an error, so true means failure here. Valid JSON of another kind, such as
  // [1] or null, is refused as well.
  if (base::ParseJSON(t, v) || !v.is_object()) return std::nullopt;
  return v.dump();
}

// The answer as the chunks build it.
struct answer {
  std::string reasoning;
  std::vector<nl::ToolCall> calls;
  // Runs parallel to calls: args[i] collects the raw argument pieces of calls[i], which are not
  // valid JSON until the last one has come. The two must be resized together.
  std::vector<std::string> args;
  std::string finish;
  nl::Usage usage;
  size_t textBytes = 0;

  // Merges one fragment into the call at its index. The first non-empty id stays, while name and
  // argument pieces are appended: "set_" and then "filter" make "set_filter". A missing or
  // non-integer index becomes -1 and is refused.
  base::Error addCall(const json& frag) {
    const json* idx = nl::Member(frag, "index");
    int64_t i = idx != nullptr && idx->is_number_integer() ? idx->get<int64_t>() : -1;
    if (i < 0 || i > kMaxIndex) return base::New("the server sent a tool call with an index out of range");
    if (size_t(i) >= calls.size()) {
      calls.resize(size_t(i) + 1);
      args.resize(size_t(i) + 1);
    }
    // Taken after the resize, which may move the elements and would leave an earlier reference
    // dangling.
    nl::ToolCall& c = calls[size_t(i)];
    if (c.ID.empty()) c.ID = nl::TextMember(frag, "id");
    if (const json* f = nl::Member(frag, "function")) {
      std::string name = nl::TextMember(*f, "name");
      // Some servers repeat the whole name in every fragment: a fragment
      // whose name is the name so far does not lengthen it.
      if (name == c.Name) name.clear();
      if (c.Name.size() + name.size() > kMaxCallName) {
        return base::New("the server sent a tool call whose name is longer than 256 bytes");
      }
      c.Name += name;
      std::string more = nl::TextMember(*f, "arguments");
      if (args[size_t(i)].size() + more.size() > kMaxArgs) {
        return base::Errorf("the arguments of %s are larger than 256 KiB", cutName(c.Name));
      }
      args[size_t(i)] += more;
    }
    return {};
  }

  // Folds one chunk in; text is what it adds to the answer's text.
  base::Error add(const json& chunk, std::string& text) {
    // Some chunks may carry "error":null; that counts as no error.
    if (const json* e = nl::Member(chunk, "error"); e != nullptr && !e->is_null()) {
      std::string text = describe(nl::ErrorOf(*e));
      return base::New(text.empty() ? "the server sent an error without a message" : text);
    }
    if (const json* u = nl::Member(chunk, "usage"); u != nullptr && u->is_object()) {
      int64_t cached = 0;
      if (const json* d = nl::Member(*u, "prompt_tokens_details"))
        cached = std::max<int64_t>(0, nl::IntMember(*d, "cached_tokens").value_or(0));
      // The prompt count includes the cached tokens, so they are taken out to avoid counting them
      // twice: 100 prompt tokens with 30 cached give Input 70 and CacheRead 30. A later usage
      // object replaces the earlier one instead of adding to it.
      usage.Input = std::max<int64_t>(0, nl::IntMember(*u, "prompt_tokens").value_or(0) - cached);
      usage.Output = nl::IntMember(*u, "completion_tokens").value_or(0);
      usage.CacheRead = cached;
      usage.CacheWrite = 0;
    }
    const json* choices = nl::Member(chunk, "choices");
    if (choices == nullptr || !choices->is_array()) return {};
    for (const json& ch : *choices) {
      if (const json* d = nl::Member(ch, "delta")) {
        std::string t = nl::TextMember(*d, "content");
        textBytes += t.size();
        // Checked before the piece is appended, so the text handed on over all chunks never passes
        // the limit.
        if (textBytes > kMaxText) return base::New("the answer is larger than 1 MiB");
        text += t;
        reasoning += nl::TextMember(*d, "reasoning_content");
        reasoning += nl::TextMember(*d, "reasoning");
        if (reasoning.size() > kMaxReasoning) return base::New("the answer's reasoning is larger than 1 MiB");
        if (const json* tc = nl::Member(*d, "tool_calls"); tc != nullptr && tc->is_array()) {
          for (const json& frag : *tc) {
            if (base::Error err = addCall(frag)) return err;
          }
        }
      }
      // Kept for chat, which takes an answer without any finish reason as cut short.
      if (std::string f = nl::TextMember(ch, "finish_reason"); !f.empty()) finish = f;
    }
    return {};
  }
};

// Leaves the object open so the caller can add members such as tool_calls; the caller must append
// the closing brace. A null content writes JSON null, which differs from an empty string.
void appendMessage(std::string& out, std::string_view role, const std::string* content) {
  out += R"({"role":)";
  nl::AppendPlainJSONString(out, role);
  out += R"(,"content":)";
  if (content == nullptr) {
    out += "null";
  } else {
    nl::AppendPlainJSONString(out, *content);
  }
}

}  // namespace

struct Provider::impl {
  std::string name, model, url;
  secret::Secret key;
  std::shared_ptr<nl::Transport> transport;

  base::Result<std::string> request(const nl::Request& req) const;
  base::Error scrub(const base::Context& ctx, const base::Error& err) const;
  base::Result<nl::Usage> chat(const base::Context& ctx, const nl::Request& req, const nl::Send& send) const;
};

base::Result<std::string> Provider::impl::request(const nl::Request& req) const {
  std::string out = R"({"model":)";
  nl::AppendPlainJSONString(out, model);
  out += R"(,"messages":[)";
  bool first = true;
  auto next = [&] {
    if (!first) out += ',';
    first = false;
  };
  if (!req.System.empty()) {
    next();
    appendMessage(out, "system", &req.System);
    out += '}';
  }
  for (const nl::Message& m : req.Messages) {
    if (m.Role == nl::Role::User) {
      next();
      appendMessage(out, "user", &m.Text);
      out += '}';
    } else if (m.Role == nl::Role::Assistant) {
      next();
      appendMessage(out, "assistant", m.Text.empty() ? nullptr : &m.Text);
      // Hands back the reasoning that chat saved as a replay at the end of an earlier answer. A
      // replay that does not parse or is not an object is passed over without failing the request.
      if (!m.Replay.empty()) {
        json r;
        if (!base::ParseJSON(m.Replay, r) && r.is_object()) {
          if (std::string reasoning = nl::TextMember(r, "reasoning_content"); !reasoning.empty()) {
            out += R"(,"reasoning_content":)";
            nl::AppendPlainJSONString(out, reasoning);
          }
        }
      }
      if (!m.Calls.empty()) {
        out += R"(,"tool_calls":[)";
        for (size_t i = 0; i < m.Calls.size(); i++) {
          const nl::ToolCall& c = m.Calls[i];
          if (i > 0) out += ',';
          out += R"({"id":)";
          nl::AppendPlainJSONString(out, c.ID);
          out += R"(,"type":"function","function":{"name":)";
          nl::AppendPlainJSONString(out, c.Name);
          out += R"(,"arguments":)";
          // The arguments go out as a JSON string holding the object's text, not as a nested
          // object.
          nl::AppendPlainJSONString(out, c.Args);
          out += "}}";
        }
        out += ']';
      }
      out += '}';
    } else {
      // One message of results becomes one "tool" message per result, each tied to its call by id.
      // The wire has no error flag here, so a failed result is marked by "error: " in its text.
      for (const nl::ToolResult& r : m.Results) {
        next();
        std::string content = r.IsError ? "error: " + r.Text : r.Text;
        appendMessage(out, "tool", &content);
        out += R"(,"tool_call_id":)";
        nl::AppendPlainJSONString(out, r.CallID);
        out += '}';
      }
    }
  }
  out += ']';
  if (base::Error err = nl::AppendFunctionTools(out, req.Tools, kMaxName)) return base::Fail(err);
  out += base::Sprintf(R"(,"stream":true,"stream_options":{"include_usage":true},"max_tokens":%d})", req.MaxTokens);
  return out;
}

base::Error Provider::impl::scrub(const base::Context& ctx, const base::Error& err) const {
  if (!err) return err;
  // Both conditions are needed: the caller's own cancel or deadline is returned bare so it can be
  // recognised, while a timeout of the transport with the context still live is reported as a
  // failure under the provider's name.
  if (ctx.Err() && (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded))) return ctx.Err();
  std::string text = err.Text();
  // A server may echo the key in its error text, so it is taken out before the text leaves the
  // provider.
  secret::Redact(text, key.Reveal());
  return base::New(name + ": " + text);
}

base::Result<nl::Usage> Provider::impl::chat(const base::Context& ctx, const nl::Request& req,
                                             const nl::Send& send) const {
  base::Result<std::string> body = request(req);
  if (!body) return base::Fail(body.error());
  http::Request hr = nl::EventsPost(url, std::move(*body), kIdle);
  hr.Fields.emplace_back("Authorization", "Bearer " + key.Reveal());

  int status = 0;
  http::Header fields;
  std::string errBody;
  answer ans;
  // stopped means the reader wants no more events; ended means [DONE] was seen. Both make item
  // return an error to end the stream, and the flags tell these endings from real failures
  // afterwards.
  bool stopped = false, ended = false;
  base::Error failed;  // of the answer itself, after its header
  auto head = [&](const http::Response& h) {
    status = h.Status;
    fields = h.Fields;
    return base::Error{};
  };
  auto item = [&](std::string_view line) -> base::Error {
    // On another status the lines are an error body, not events, so they are collected for
    // statusError. Past 1 MiB reading stops and what has come so far is used.
    if (status != 200) {
      if (errBody.size() + line.size() > kMaxErrorBody) return nl::ErrEnough;
      errBody.append(line);
      errBody += '\n';
      return {};
    }
    if (ended || !line.starts_with("data:")) return {};
    // The field's five characters are cut and the rest trimmed, so "data:{}" and "data: {}" read
    // alike.
    std::string_view data = trim(line.substr(5));
    if (data == "[DONE]") {
      ended = true;
      return nl::ErrEnough;
    }
    json chunk;
    if (base::ParseJSON(data, chunk) || !chunk.is_object()) {
      failed = nl::NotAnswer();
      return failed;
    }
    std::string text;
    if (base::Error err = ans.add(chunk, text)) {
      failed = err;
      return err;
    }
    if (!text.empty() && !send(nl::Event::OfText(std::move(text)))) {
      stopped = true;
      return nl::ErrStopped;
    }
    return {};
  };
  base::Error err = transport->Stream(ctx, hr, http::Split::Lines, kMaxLine, head, item);
  if (stopped) return nl::Usage{};
  // head never ran, so no response header came: either the connection failed or it closed
  // silently.
  if (status == 0) {
    if (!err) return base::Fail(base::New("the server closed the connection without an answer"));
    if (http::KindOf(err) == http::FailureKind::Request) return base::Fail(base::New("the url is not usable"));
    return base::Fail(err);
  }
  if (status != 200) {
    // A cancel while the error body is being read is reported as the cancel, not as the HTTP
    // status.
    if (base::Error end = ctx.Err()) return base::Fail(end);
    return base::Fail(base::New(statusError(status, errBody, http::HeaderValue(fields, "retry-after"))));
  }
  if (failed) return base::Fail(failed);
  // After [DONE] the error is the one item returned to stop the stream, so it is ignored. A stream
  // that closes without [DONE] still passes if a finish reason came.
  if (err && !ended) return base::Fail(err);
  if (ans.finish.empty()) return base::Fail(base::New("the answer stopped before it ended"));
  if (ans.finish == "length") return base::Fail(base::New("the answer ran past its token limit"));
  // All calls are checked before the first is sent, so one with bad arguments keeps the whole set
  // from the reader.
  std::vector<nl::ToolCall> calls;
  for (size_t i = 0; i < ans.calls.size(); i++) {
    nl::ToolCall c = ans.calls[i];
    std::optional<std::string> args = object(ans.args[i]);
    if (!args) {
      return base::Fail(base::Errorf("the model called %s with arguments that are not a JSON object", cutName(c.Name)));
    }
    c.Args = std::move(*args);
    // Numbered by position from 1: a second call without an id becomes "call_2". Results need an
    // id to refer back to.
    if (c.ID.empty()) c.ID = base::Sprintf("call_%d", int(i + 1));
    calls.push_back(std::move(c));
  }
  for (nl::ToolCall& c : calls) {
    if (!send(nl::Event::OfCall(std::move(c)))) return nl::Usage{};
  }
  // Reasoning is saved only when calls were made, since the conversation then goes on with their
  // results. The calls were moved from above, but the vector keeps its size, so the test still
  // holds.
  if (!ans.reasoning.empty() && !calls.empty()) {
    std::string r = R"({"reasoning_content":)";
    nl::AppendPlainJSONString(r, ans.reasoning);
    r += '}';
    if (!send(nl::Event::OfReplay(std::move(r)))) return nl::Usage{};
  }
  return ans.usage;
}

nl::Events Provider::Chat(const base::Context& ctx, const nl::Request& req) {
  // The task holds its own reference to the impl and copies of the context and request, so it does
  // not depend on the Provider or the caller's request staying alive.
  std::shared_ptr<const impl> p = p_;
  return nl::Stream(ctx, [p, ctx, req](const nl::Send& send) -> base::Result<nl::Usage> {
    base::Result<nl::Usage> u = p->chat(ctx, req, send);
    if (!u) return base::Fail(p->scrub(ctx, u.error()));
    return u;
  });
}

// Sends nothing, so a wrong URL, key or model shows up in the first Chat and not here.
std::shared_ptr<Provider> New(std::string name, std::string model, std::string baseURL, secret::Secret key,
                              std::shared_ptr<nl::Transport> transport) {
  auto p = std::make_shared<Provider::impl>();
  p->name = name.empty() ? std::string(kDefaultName) : std::move(name);
  p->model = std::move(model);
  while (baseURL.ends_with('/')) baseURL.pop_back();
  p->url = baseURL + "/chat/completions";
  p->key = std::move(key);
  p->transport = transport ? std::move(transport) : nl::DefaultTransport(kHeaderWait);
  return std::make_shared<Provider>(p);
}

}  // namespace vantrel::openai
