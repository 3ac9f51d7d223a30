/*
 * Connects to an Ollama server: New asks /api/show what the model can do, and Chat posts a
 * conversation to /api/chat and turns the streamed JSON lines into events. Chat's work runs on
 * Stream's task, where one step writes the request body and another reads each line, sends its
 * events and settles on a usage or one error. New fills impl before a Provider holds it; Chat then
 * reads it as const and keeps the state of each answer in locals.
 */
#include "internal/nl/ollama/ollama.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/jsonbound.h"
#include "base/strconv.h"
#include "internal/nl/json_text.h"
#include "internal/nl/wire.h"

namespace vantrel::ollama {

namespace {

using json = nlohmann::json;

constexpr size_t kMaxLine = size_t(1) << 20;
constexpr size_t kMaxErrorBody = size_t(1) << 20;
constexpr int64_t kMaxShow = int64_t(16) << 20;
constexpr size_t kMaxText = size_t(1) << 20;
constexpr size_t kMaxArgs = size_t(256) << 10;
constexpr int kMaxCalls = 64;
constexpr size_t kMaxFailure = 300;
constexpr size_t kMaxName = 64;
// Applies only to the default transport; one passed to New is used as it is.
constexpr base::Duration kHeaderWait = 10 * base::Minute;
constexpr base::Duration kIdle = 10 * base::Minute;

// Names come from the model or the conversation and can be long, so error messages quote only a
// cut piece.
std::string cutName(std::string_view name) { return std::string(nl::CutAtCharacter(name, kMaxName)); }

// A member by name, the exact spelling first, then without regard to case.
const json* member(const json& obj, std::string_view name) {
  // Null for anything but an object, so callers can look into a value before checking its type.
  // The pointer returned leads into obj and is good only while obj is unchanged.
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::EqualFoldASCII(it.key(), name)) return &*it;
  }
  return nullptr;
}

// "%d: " and the body's "error" member, else the status's reason phrase.
base::Error statusError(int status, std::string_view body) {
  std::string message;
  json doc;
  // ParseJSON returns an error, so "!" means it parsed. A 404 with {"error":"no such model"} gives
  // "404: no such model"; a body that is empty, cut, not an object or without a text there falls
  // back to the reason phrase.
  if (!body.empty() && !base::ParseJSON(body.substr(0, kMaxErrorBody), doc) && doc.is_object()) {
    if (const json* e = member(doc, "error"); e != nullptr && e->is_string()) message = e->get<std::string>();
  }
  if (message.empty()) message = nl::StatusText(status);
  return base::Errorf("%d: %s", status, message);
}

// A call's arguments as a compact JSON object.
base::Result<std::string> arguments(const json* raw) {
  std::string text;
  // A call without arguments is valid and becomes an empty object.
  if (raw == nullptr || raw->is_null()) return std::string("{}");
  json v = *raw;
  // Arguments may also come as a string holding JSON: the text " {\"a\":1} " is trimmed and parsed
  // to {"a":1}, and a blank text or null counts as no arguments. Only one layer is unwrapped, so a
  // string inside the string fails below as not an object.
  if (v.is_string()) {
    std::string inner = v.get<std::string>();
    size_t a = inner.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return std::string("{}");
    size_t b = inner.find_last_not_of(" \t\r\n");
    inner = inner.substr(a, b - a + 1);
    if (inner == "null") return std::string("{}");
    if (base::ParseJSON(inner, v)) return base::Fail(base::New("not JSON"));
  }
  if (v.is_null()) return std::string("{}");
  if (!v.is_object()) return base::Fail(base::New("not an object"));
  return v.dump();
}

}  // namespace

// think and context are settled by New from what the server says of the model, then sent with each
// request.
struct Provider::impl {
  std::string model, url;
  std::shared_ptr<nl::Transport> transport;
  bool think = false;
  int64_t context = kMaxContext;

  base::Result<std::string> request(const nl::Request& req) const;
  base::Result<nl::Usage> chat(const base::Context& ctx, const nl::Request& req, const nl::Send& send) const;
};

namespace {

// The failure as the provider reports it: a context's own end unchanged,
// anything else named and cut.
base::Error fail(const base::Context& ctx, const base::Error& err) {
  if (!err) return err;
  // Both tests are needed. A deadline error while ctx still runs belongs to some other limit and
  // gets the prefix, and an unrelated failure keeps its own text even if ctx has ended meanwhile.
  if (ctx.Err() && (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded))) return ctx.Err();
  return base::New("ollama: " + std::string(nl::CutAtCharacter(err.Text(), kMaxFailure)));
}

// Leaves the object open, so the caller can add tool_calls or tool_name and must write the closing
// brace.
void appendMessage(std::string& out, std::string_view role, std::string_view content) {
  out += R"({"role":)";
  nl::AppendPlainJSONString(out, role);
  out += R"(,"content":)";
  nl::AppendPlainJSONString(out, content);
}

}  // namespace

// Writes the body by hand in the order of the conversation. It fails, before anything is sent, if
// an earlier call's arguments are not JSON or the tools cannot be written.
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
    appendMessage(out, "system", req.System);
    out += '}';
  }
  // Filled as assistant messages are passed, so a result finds its tool's name only if its call
  // came earlier in the conversation.
  std::unordered_map<std::string, std::string> names;  // call id to tool name
  for (const nl::Message& m : req.Messages) {
    if (m.Role == nl::Role::User) {
      next();
      appendMessage(out, "user", m.Text);
      out += '}';
    } else if (m.Role == nl::Role::Assistant) {
      next();
      appendMessage(out, "assistant", m.Text);
      if (!m.Calls.empty()) {
        out += R"(,"tool_calls":[)";
        for (size_t i = 0; i < m.Calls.size(); i++) {
          const nl::ToolCall& c = m.Calls[i];
          if (i > 0) out += ',';
          out += '{';
          if (!c.ID.empty()) {
            out += R"("id":)";
            nl::AppendPlainJSONString(out, c.ID);
            out += ',';
          }
          out += R"("function":{"name":)";
          nl::AppendPlainJSONString(out, c.Name);
          out += R"(,"arguments":)";
          if (c.Args.empty()) {
            out += "{}";
          } else if (!nl::AppendRawJSON(out, c.Args, false)) {
            return base::Fail(base::Errorf("the arguments of %s are not JSON", cutName(c.Name)));
          }
          out += "}}";
          // A repeated id keeps the latest name. Calls without an id all share the empty key,
          // which is why the lookup for results also requires a CallID.
          names[c.ID] = c.Name;
        }
        out += ']';
      }
      out += '}';
    } else {
      // Each result becomes a message of its own, so one message with three results adds three.
      // The body written here has no error flag, so a failed result is marked in its text.
      for (const nl::ToolResult& r : m.Results) {
        next();
        appendMessage(out, "tool", r.IsError ? "error: " + r.Text : r.Text);
        if (auto it = names.find(r.CallID); it != names.end() && !r.CallID.empty()) {
          out += R"(,"tool_name":)";
          nl::AppendPlainJSONString(out, it->second);
        }
        if (!r.CallID.empty()) {
          out += R"(,"tool_call_id":)";
          nl::AppendPlainJSONString(out, r.CallID);
        }
        out += '}';
      }
    }
  }
  out += ']';
  if (base::Error err = nl::AppendFunctionTools(out, req.Tools, kMaxName)) return base::Fail(err);
  out += R"(,"stream":true)";
  // Sent only for models that listed the thinking capability.
  if (think) out += R"(,"think":true)";
  // The two closing braces end the options and then the whole body.
  out += base::Sprintf(R"(,"options":{"num_ctx":%d,"num_predict":%d}})", context, req.MaxTokens);
  return out;
}

base::Result<nl::Usage> Provider::impl::chat(const base::Context& ctx, const nl::Request& req,
                                             const nl::Send& send) const {
  base::Result<std::string> body = request(req);
  if (!body) return base::Fail(body.error());
  http::Request hr;
  hr.Method = "POST";
  hr.URL = url + "/api/chat";
  hr.Fields = {{"Content-Type", "application/json"}, {"Accept", "application/x-ndjson"}};
  hr.Body = std::move(*body);
  hr.Idle = kIdle;

  int status = 0;
  std::string errBody;
  bool stopped = false, done = false;
  // Keeps the reason a line gave for ending the stream, so that the outcome below does not depend
  // on what Stream returns for it.
  base::Error failed;
  std::optional<nl::Usage> usage;
  int calls = 0;
  size_t textBytes = 0;
  auto head = [&](const http::Response& h) {
    status = h.Status;
    return base::Error{};
  };
  // One line: its events, or the failure it carries.
  auto line = [&](std::string_view text) -> base::Error {
    // An error body may span several lines, so they are gathered and parsed as one after the
    // stream. Past 1 MiB, ErrEnough ends the reading.
    if (status != 200) {
      if (errBody.size() + text.size() > kMaxErrorBody) return nl::ErrEnough;
      errBody.append(text);
      errBody += '\n';
      return {};
    }
    // Lines after the final one are ignored, so they cannot change the outcome.
    if (done) return {};
    json c;
    if (base::ParseJSON(text, c) || !c.is_object()) return failed = nl::NotAnswer();
    // A null or empty error counts as none; any other value that is not a string makes the line
    // invalid.
    if (const json* e = member(c, "error"); e != nullptr && !e->is_null()) {
      if (!e->is_string()) return failed = nl::NotAnswer();
      if (!e->get_ref<const std::string&>().empty()) return failed = base::New(e->get<std::string>());
    }
    // Events are collected first and sent once the whole message has been checked, so a line with
    // a bad call sends nothing, not even its text.
    std::vector<nl::Event> events;
    if (const json* m = member(c, "message"); m != nullptr && !m->is_null()) {
      if (!m->is_object()) return failed = nl::NotAnswer();
      const json* content = member(*m, "content");
      if (content != nullptr && !content->is_null() && !content->is_string()) return failed = nl::NotAnswer();
      if (content != nullptr && content->is_string() && !content->get_ref<const std::string&>().empty()) {
        // Counts over all lines of the answer, while the limit on arguments holds for each call
        // alone.
        textBytes += content->get_ref<const std::string&>().size();
        if (textBytes > kMaxText) return failed = base::New("the answer is larger than 1 MiB");
        events.push_back(nl::Event::OfText(content->get<std::string>()));
      }
      if (const json* tc = member(*m, "tool_calls"); tc != nullptr && !tc->is_null()) {
        if (!tc->is_array()) return failed = nl::NotAnswer();
        for (const json& call : *tc) {
          const json* fn = member(call, "function");
          if (fn == nullptr || !fn->is_object()) return failed = nl::NotAnswer();
          const json* nm = member(*fn, "name");
          std::string name = nm != nullptr && nm->is_string() ? nm->get<std::string>() : "";
          base::Result<std::string> args = arguments(member(*fn, "arguments"));
          if (!args) {
            return failed = base::Errorf("the model called %s with arguments that are not a JSON object", cutName(name));
          }
          if (args->size() > kMaxArgs) return failed = base::Errorf("the arguments of %s are larger than 256 KiB", cutName(name));
          // Counts over the whole answer: the 64th call passes and the 65th fails.
          if (++calls > kMaxCalls) return failed = base::Errorf("the answer has more than %d tool calls", kMaxCalls);
          const json* id = member(call, "id");
          std::string callID = id != nullptr && id->is_string() ? id->get<std::string>() : "";
          // A result is matched to its call by id, so a call without one gets its number in the
          // answer: the third call becomes call_3, even if the first two had ids.
          if (callID.empty()) callID = base::Sprintf("call_%d", calls);
          events.push_back(nl::Event::OfCall(nl::ToolCall{callID, name, std::move(*args)}));
        }
      }
    }
    for (nl::Event& ev : events) {
      // A refused send means nobody takes the events any more, so the request is ended too.
      if (!send(std::move(ev))) {
        stopped = true;
        return nl::ErrStopped;
      }
    }
    const json* d = member(c, "done");
    if (d != nullptr && d->is_boolean() && d->get<bool>()) {
      done = true;
      const json* why = member(c, "done_reason");
      // An answer cut off by the token limit is reported as a failure, though its text has already
      // been sent; usage stays unset.
      if (why != nullptr && why->is_string() && why->get<std::string>() == "length") {
        return failed = base::New("the answer ran past its token limit");
      }
      nl::Usage u;
      if (const json* n = member(c, "prompt_eval_count"); n != nullptr && n->is_number_integer()) u.Input = n->get<int64_t>();
      if (const json* n = member(c, "eval_count"); n != nullptr && n->is_number_integer()) u.Output = n->get<int64_t>();
      usage = u;
    }
    return {};
  };
  base::Error err = transport->Stream(ctx, hr, http::Split::Lines, kMaxLine, head, line);
  // The order of these tests matters. A stopped reader needs no outcome, so an empty usage will
  // do. A bad status comes next, with the context's end ahead of it because the body may be
  // incomplete. A line's own failure beats the transport's. A usage beats err, so trouble after
  // the final line does not spoil a finished answer. A stream that ends without a final line is a
  // failure.
  if (stopped) return nl::Usage{};
  if (status != 0 && status != 200) {
    if (base::Error end = ctx.Err()) return base::Fail(end);
    return base::Fail(statusError(status, errBody));
  }
  if (failed) return base::Fail(failed);
  if (usage) return *usage;
  if (err) return base::Fail(err);
  return base::Fail(base::New("the answer stopped before it ended"));
}

nl::Events Provider::Chat(const base::Context& ctx, const nl::Request& req) {
  // The task can outlast this call and the Provider, so it holds impl, the context and the request
  // itself.
  std::shared_ptr<const impl> p = p_;
  return nl::Stream(ctx, [p, ctx, req](const nl::Send& send) -> base::Result<nl::Usage> {
    base::Result<nl::Usage> u = p->chat(ctx, req, send);
    if (!u) return base::Fail(fail(ctx, u.error()));
    return u;
  });
}

bool Provider::Thinks() const { return p_->think; }
int64_t Provider::Context() const { return p_->context; }

// Makes one request and fails if the server cannot be reached, answers with another status than
// 200, sends no JSON object or does not list the model as able to call tools.
base::Result<std::shared_ptr<Provider>> New(const base::Context& ctx, std::string model, std::string url,
                                            std::shared_ptr<nl::Transport> transport) {
  auto p = std::make_shared<Provider::impl>();
  p->model = std::move(model);
  p->url = url.empty() ? std::string(kDefaultURL) : std::move(url);
  while (p->url.ends_with('/')) p->url.pop_back();
  p->transport = transport ? std::move(transport) : nl::DefaultTransport(kHeaderWait);

  std::string body = R"({"model":)";
  nl::AppendPlainJSONString(body, p->model);
  body += '}';
  http::Request hr;
  hr.Method = "POST";
  // Trailing slashes were removed above, so the path is joined with exactly one.
  hr.URL = p->url + "/api/show";
  hr.Fields = {{"Content-Type", "application/json"}};
  hr.Body = std::move(body);
  hr.MaxBody = kMaxShow;
  base::Result<http::Response> res = p->transport->Do(ctx, hr);
  if (!res) return base::Fail(fail(ctx, res.error()));
  if (res->Status != 200) return base::Fail(fail(ctx, statusError(res->Status, res->Body)));
  json info;
  if (base::ParseJSON(res->Body, info) || !info.is_object()) return base::Fail(fail(ctx, nl::NotAnswer()));
  bool tools = false;
  if (const json* caps = member(info, "capabilities"); caps != nullptr && caps->is_array()) {
    for (const json& c : *caps) {
      if (!c.is_string()) continue;
      if (c.get<std::string>() == "tools") tools = true;
      if (c.get<std::string>() == "thinking") p->think = true;
    }
  }
  // A reply without a capabilities list ends here as well.
  if (!tools) return base::Fail(base::Errorf("ollama: model %s cannot call tools; choose one that can", p->model));
  int64_t length = 0;
  if (const json* mi = member(info, "model_info"); mi != nullptr && mi->is_object()) {
    for (auto it = mi->begin(); it != mi->end(); ++it) {
      // The part before the suffix differs between models, so only the ending is matched, as in
      // "llama.context_length". The first such member holding a number is used; others are passed
      // over.
      if (!it.key().ends_with(".context_length")) continue;
      if (it->is_number_integer() || it->is_number_unsigned()) {
        length = it->get<int64_t>();
      } else if (it->is_number_float()) {
        length = int64_t(it->get<double>());
      } else {
        continue;
      }
      break;
    }
  }
  // An absent, zero or negative length gives kMaxContext, and a larger one is lowered to it.
  p->context = length <= 0 ? kMaxContext : std::min(length, kMaxContext);
  return std::make_shared<Provider>(p);
}

}  // namespace vantrel::ollama
