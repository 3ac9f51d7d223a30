/*
 * Sends a chat request to a messages endpoint and turns the server-sent events of the answer into
 * contract events. Chat gives nl::Stream a callback that runs impl::chat; this builds the body
 * once with params, then lets the transport feed each event's text through parseEvent and
 * running::fold to the send callback. A request is repeated only while no 200 header has come. An
 * answer that holds thinking ends with a replay event, in the form that appendAnswer puts back
 * into a later request. Errors of a chat leave through scrub.
 */
#include "internal/nl/anthropic/anthropic.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/jsonbound.h"
#include "base/strconv.h"
#include "internal/nl/json_text.h"
#include "internal/nl/wire.h"

namespace vantrel::anthropic {

namespace {

using json = nlohmann::json;

// Bounds of what one answer may hold.
constexpr size_t kMaxEvent = size_t(1) << 20;
constexpr size_t kMaxErrorBody = size_t(1) << 20;
constexpr size_t kMaxText = size_t(1) << 20;
// Covers thinking text, signatures and redacted data together, over all blocks of an answer.
constexpr size_t kMaxThinking = size_t(1) << 20;
// Applies to each tool call separately, not to the sum of them.
constexpr size_t kMaxArgs = size_t(256) << 10;
constexpr int kMaxCalls = 64;
constexpr size_t kMaxBlocks = 1024;
constexpr size_t kMaxMessage = 300;
constexpr size_t kMaxName = 64;
// Retries after the first attempt, so three requests at most.
constexpr int kRetries = 2;
// A longer wait is not slept through: the error goes back to the caller at once.
constexpr auto kMaxRetryWait = std::chrono::seconds(60);
constexpr base::Duration kHeaderWait = 2 * base::Minute;
constexpr base::Duration kIdle = 5 * base::Minute;

const RE2& olderPattern() {
  // Matches any name that begins with claude-3 or claude-haiku-4. For opus and sonnet the whole
  // name must fit: claude-opus-4 and claude-sonnet-4-5 match, with or without eight digits after
  // "-" or "@", while claude-opus-4-6 does not.
  static const RE2 re(R"(^claude-(3|haiku-4|(opus|sonnet)-4(-[0-5])?([-@]\d{8})?$))");
  return re;
}

// Keeps a long name, which may come from the model, from filling an error message.
std::string cutName(std::string_view name) { return std::string(nl::CutAtCharacter(name, kMaxName)); }

// A structured error's text: "[status ]type[: message][ (retry after Ns)]".
std::string describe(int status, std::string_view body, std::string_view retryAfter) {
  const nl::APIError e = nl::ReadAPIError(body);
  std::string out;
  // Status 0 stands for an error event inside a 200 answer, where a number would tell nothing. A
  // 429 response gives "429 " and then the type.
  if (status != 0 && status != 200) out = base::Sprintf("%d ", status);
  out += e.Type.empty() ? "error" : e.Type;
  if (!e.Message.empty()) {
    out += ": ";
    out += nl::CutAtCharacter(e.Message, kMaxMessage);
  }
  return out + nl::RetryHint(retryAfter);
}

// One content block of the running answer.
struct block {
  std::string type;
  std::string text;       // text; thinking's thinking
  std::string signature;  // thinking
  std::string data;       // redacted_thinking
  std::string id, name;   // tool_use
  std::string input;      // tool_use: the JSON fragments so far
  std::string startInput; // tool_use: the input the block began with
  std::string args;       // tool_use: the compact input once stopped
  // Once set, fold refuses further deltas for the block, as its arguments have been parsed and
  // shown.
  bool stopped = false;
};

// The answer as the events build it, and the contract events it shows.
struct running {
  std::vector<block> blocks;
  std::string stop;
  nl::Usage usage;
  // Tells a finished answer from a connection that closed early.
  bool sawStop = false;
  size_t textBytes = 0, thinkingBytes = 0;
  int calls = 0;

  // The counts replace earlier ones and are not added up: output_tokens of 1 and later 40 leaves
  // 40. A missing member keeps the last value.
  void takeUsage(const json& u) {
    if (auto v = nl::IntMember(u, "input_tokens")) usage.Input = *v;
    if (auto v = nl::IntMember(u, "output_tokens")) usage.Output = *v;
    if (auto v = nl::IntMember(u, "cache_read_input_tokens")) usage.CacheRead = *v;
    if (auto v = nl::IntMember(u, "cache_creation_input_tokens")) usage.CacheWrite = *v;
  }

  // Adds to the running total first, so callers must pass each piece once, and before they keep
  // it.
  base::Error thinking(size_t more) {
    thinkingBytes += more;
    if (thinkingBytes > kMaxThinking) return base::New("the answer's thinking is larger than 1 MiB");
    return {};
  }

  // Gives null for a missing, negative or unknown index. The pointer holds only until the next
  // content_block_start, since push_back may move the blocks.
  block* at(const json& ev) {
    auto i = nl::IntMember(ev, "index");
    if (!i || *i < 0 || size_t(*i) >= blocks.size()) return nullptr;
    return &blocks[size_t(*i)];
  }

  // Folds one event in; sets shown to the contract event it makes, if any.
  base::Error fold(const json& ev, std::optional<nl::Event>& shown) {
    // An event type that no branch names is ignored and gives no error.
    std::string type = nl::TextMember(ev, "type");
    if (type == "message_start") {
      const json* m = nl::Member(ev, "message");
      if (m == nullptr || !m->is_object()) return nl::NotAnswer();
      if (const json* u = nl::Member(*m, "usage")) takeUsage(*u);
    } else if (type == "content_block_start") {
      auto i = nl::IntMember(ev, "index");
      const json* cb = nl::Member(ev, "content_block");
      // Blocks must start in order, as later events find them by position: with two blocks held,
      // only index 2 is accepted. A negative index turns into a huge size_t and is refused as
      // well.
      if (!i || size_t(*i) != blocks.size() || cb == nullptr || !cb->is_object()) return nl::NotAnswer();
      if (blocks.size() >= kMaxBlocks) return base::Errorf("the answer has more than %d parts", kMaxBlocks);
      block b;
      // A block of an unknown type is still stored, which keeps the indexes of later blocks right;
      // replay then gives up on the answer.
      b.type = nl::TextMember(*cb, "type");
      if (b.type == "text") {
        b.text = nl::TextMember(*cb, "text");
        textBytes += b.text.size();
        if (textBytes > kMaxText) return base::New("the answer is larger than 1 MiB");
        if (!b.text.empty()) shown = nl::Event::OfText(b.text);
      } else if (b.type == "thinking") {
        b.text = nl::TextMember(*cb, "thinking");
        b.signature = nl::TextMember(*cb, "signature");
        if (base::Error err = thinking(b.text.size() + b.signature.size())) return err;
      } else if (b.type == "redacted_thinking") {
        b.data = nl::TextMember(*cb, "data");
        if (base::Error err = thinking(b.data.size())) return err;
      } else if (b.type == "tool_use") {
        // Counts before the test, so the 64th call passes and the 65th fails.
        if (++calls > kMaxCalls) return base::Errorf("the answer has more than %d tool calls", kMaxCalls);
        b.id = nl::TextMember(*cb, "id");
        b.name = nl::TextMember(*cb, "name");
        // An empty object is not kept, because blank input already becomes "{}" when the block
        // stops.
        if (const json* in = nl::Member(*cb, "input"); in != nullptr && !(in->is_object() && in->empty())) {
          b.startInput = in->dump();
        }
      }
      blocks.push_back(std::move(b));
    } else if (type == "content_block_delta") {
      block* b = at(ev);
      const json* d = nl::Member(ev, "delta");
      if (b == nullptr || b->stopped || d == nullptr || !d->is_object()) return nl::NotAnswer();
      std::string dt = nl::TextMember(*d, "type");
      if (dt == "text_delta") {
        std::string t = nl::TextMember(*d, "text");
        textBytes += t.size();
        if (textBytes > kMaxText) return base::New("the answer is larger than 1 MiB");
        b->text += t;
        if (!t.empty()) shown = nl::Event::OfText(std::move(t));
      } else if (dt == "input_json_delta") {
        std::string frag = nl::TextMember(*d, "partial_json");
        // Tested before the append, so the stored input does not grow past the limit.
        if (b->input.size() + frag.size() > kMaxArgs) {
          return base::Errorf("the arguments of %s are larger than 256 KiB", cutName(b->name));
        }
        b->input += frag;
      } else if (dt == "thinking_delta") {
        std::string t = nl::TextMember(*d, "thinking");
        if (base::Error err = thinking(t.size())) return err;
        b->text += t;
      } else if (dt == "signature_delta") {
        std::string s = nl::TextMember(*d, "signature");
        if (base::Error err = thinking(s.size())) return err;
        b->signature += s;
      }
    } else if (type == "content_block_stop") {
      block* b = at(ev);
      if (b == nullptr) return nl::NotAnswer();
      b->stopped = true;
      if (b->type == "tool_use") {
        // Streamed fragments win over the input the block began with, which counts only when no
        // fragment brought text.
        std::string_view raw = !b->input.empty() ? std::string_view(b->input) : std::string_view(b->startInput);
        // A tool called without arguments may send nothing at all, and that counts as an empty
        // object.
        if (raw.find_first_not_of(" \t\r\n") == std::string_view::npos) {
          b->args = "{}";
        } else {
          json in;
          // The fragments are pieces of JSON text that need not parse one by one, so the check
          // waits for the stop. Arrays, strings and numbers are refused even when they are valid
          // JSON.
          if (base::ParseJSON(raw, in) || !in.is_object()) {
            return base::Errorf("the model called %s with arguments that are not a JSON object", cutName(b->name));
          }
          b->args = in.dump();
        }
        // The call is shown as soon as its block stops, before the rest of the answer has come.
        shown = nl::Event::OfCall(nl::ToolCall{b->id, b->name, b->args});
      }
    } else if (type == "message_delta") {
      if (const json* d = nl::Member(ev, "delta")) {
        // An empty or missing stop_reason leaves the one seen before.
        if (std::string s = nl::TextMember(*d, "stop_reason"); !s.empty()) stop = s;
      }
      if (const json* u = nl::Member(ev, "usage")) takeUsage(*u);
    } else if (type == "message_stop") {
      sawStop = true;
    } else if (type == "error") {
      return base::New(describe(0, ev.dump(), ""));
    }
    return {};
  }

  // The answer's content in the request form, when it holds thinking.
  std::optional<std::string> replay() const {
    bool thinks = std::any_of(blocks.begin(), blocks.end(),
                              [](const block& b) { return b.type == "thinking" || b.type == "redacted_thinking"; });
    // Without thinking there is no replay, and the message's plain text and calls are enough to
    // rebuild it in appendAnswer.
    if (!thinks) return std::nullopt;
    std::string out = "[";
    for (const block& b : blocks) {
      // The text begins as "[", so a length above 1 means that a block is already in it.
      if (out.size() > 1) out += ',';
      if (b.type == "text") {
        out += R"({"type":"text","text":)";
        nl::AppendPlainJSONString(out, b.text);
      } else if (b.type == "thinking") {
        out += R"({"type":"thinking","thinking":)";
        nl::AppendPlainJSONString(out, b.text);
        out += R"(,"signature":)";
        nl::AppendPlainJSONString(out, b.signature);
      } else if (b.type == "redacted_thinking") {
        out += R"({"type":"redacted_thinking","data":)";
        nl::AppendPlainJSONString(out, b.data);
      } else if (b.type == "tool_use") {
        out += R"({"type":"tool_use","id":)";
        nl::AppendPlainJSONString(out, b.id);
        out += R"(,"name":)";
        nl::AppendPlainJSONString(out, b.name);
        out += R"(,"input":)";
        // A tool_use block that did not stop has no args, and the request form needs an object
        // here.
        out += b.args.empty() ? "{}" : b.args;
      } else {
        // Drops the whole replay, as leaving out one block would change the answer that is sent
        // back.
        return std::nullopt;  // a block this form cannot hold
      }
      out += '}';
    }
    out += ']';
    return out;
  }
};

// One server-sent event's data, and its type from the event line.
struct sse {
  std::string event, data;
};

// Reads the lines of one event. "event: a", "data: x" and "data: y" give event "a" and data
// "x\ny". Fields other than these two are skipped.
sse parseEvent(std::string_view text) {
  sse out;
  bool first = true;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Lines that start with a colon are comments in the stream format, often sent to keep the
    // connection open.
    if (line.empty() || line.front() == ':') continue;
    size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    // Removes one space only; any further spaces belong to the value.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "event") {
      out.event = value;
    } else if (field == "data") {
      // The flag, not the length of data, decides on the line break, so an empty first data line
      // still counts: "data:" and then "data: x" give "\nx".
      if (!first) out.data += '\n';
      out.data += value;
      first = false;
    }
  }
  return out;
}

// Decides only when the server sends no x-should-retry of "true" or "false".
bool retryableStatus(int status) { return status == 408 || status == 409 || status == 429 || status >= 500; }

// Failures of any other kind are taken as lasting and end the chat at once.
bool retryableTransport(const base::Error& err) {
  switch (http::KindOf(err)) {
    case http::FailureKind::Refused:
    case http::FailureKind::Network:
    case http::FailureKind::Resolution:
    case http::FailureKind::Deadline:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Decides whether params asks for adaptive thinking. A name the pattern does not know counts as
// newer and gets the thinking field.
bool Older(std::string_view model) { return RE2::PartialMatch(model, olderPattern()); }

// Filled in by New and then used only through const methods. Chat shares it with the stream's
// callback, so a running answer keeps it alive even when the Provider is gone.
struct Provider::impl {
  std::string name, model, url;
  secret::Secret key;
  std::shared_ptr<nl::Transport> transport;

  base::Result<std::string> params(const nl::Request& req) const;
  base::Error scrub(const base::Error& err) const;
  base::Result<nl::Usage> chat(const base::Context& ctx, const nl::Request& req, const nl::Send& send) const;
};

namespace {

void appendTextBlock(std::string& out, std::string_view text) {
  out += R"({"type":"text","text":)";
  nl::AppendPlainJSONString(out, text);
  out += '}';
}

// One past assistant message; false when it yields no block.
base::Result<bool> appendAnswer(std::string& out, const nl::Message& m) {
  // A replay takes the place of the whole message: Text and Calls are not read when there is one.
  if (!m.Replay.empty()) {
    json blocks;
    bool ok = !base::ParseJSON(m.Replay, blocks) && blocks.is_array() &&
              std::all_of(blocks.begin(), blocks.end(), [](const json& b) { return b.is_object(); });
    std::string raw;
    // The original text is passed on rather than the parsed blocks, which serve only for the
    // check. It goes to raw first, so out is untouched on failure.
    if (!ok || !nl::AppendRawJSON(raw, m.Replay, false)) return base::Fail(base::New("a past answer cannot be sent back"));
    out += R"({"role":"assistant","content":)";
    out += raw;
    out += '}';
    return true;
  }
  // A message with no blocks would be an empty content array, so the caller leaves it out.
  if (m.Text.empty() && m.Calls.empty()) return false;
  out += R"({"role":"assistant","content":[)";
  bool first = true;
  if (!m.Text.empty()) {
    appendTextBlock(out, m.Text);
    first = false;
  }
  for (const nl::ToolCall& c : m.Calls) {
    if (!first) out += ',';
    first = false;
    out += R"({"type":"tool_use","id":)";
    nl::AppendPlainJSONString(out, c.ID);
    out += R"(,"name":)";
    nl::AppendPlainJSONString(out, c.Name);
    out += R"(,"input":)";
    if (c.Args.empty()) {
      out += "{}";
    } else if (!nl::AppendRawJSON(out, c.Args, false)) {
      return base::Fail(base::New("a past answer cannot be sent back"));
    }
    out += '}';
  }
  out += "]}";
  return true;
}

}  // namespace

base::Result<std::string> Provider::impl::params(const nl::Request& req) const {
  std::string out = R"({"model":)";
  nl::AppendPlainJSONString(out, model);
  out += base::Sprintf(R"(,"max_tokens":%d,"messages":[)", req.MaxTokens);
  bool first = true;
  for (const nl::Message& m : req.Messages) {
    // Each message is built apart from out, so one that is skipped leaves no stray comma behind.
    std::string one;
    if (m.Role == nl::Role::User) {
      one = R"({"role":"user","content":[)";
      appendTextBlock(one, m.Text);
      one += "]}";
    } else if (m.Role == nl::Role::Assistant) {
      base::Result<bool> some = appendAnswer(one, m);
      if (!some) return base::Fail(some.error());
      if (!*some) continue;
    } else {
      // Any other role carries tool results. They go out as one user message, with each result
      // tied to its call by the ID.
      if (m.Results.empty()) continue;
      one = R"({"role":"user","content":[)";
      for (size_t i = 0; i < m.Results.size(); i++) {
        const nl::ToolResult& r = m.Results[i];
        if (i > 0) one += ',';
        one += R"({"type":"tool_result","tool_use_id":)";
        nl::AppendPlainJSONString(one, r.CallID);
        one += r.IsError ? R"(,"is_error":true,"content":[)" : R"(,"is_error":false,"content":[)";
        appendTextBlock(one, r.Text);
        one += "]}";
      }
      one += "]}";
    }
    if (!first) out += ',';
    first = false;
    out += one;
  }
  out += ']';
  if (!req.System.empty()) {
    out += R"(,"system":[{"type":"text","text":)";
    nl::AppendPlainJSONString(out, req.System);
    out += R"(,"cache_control":{"type":"ephemeral"}}])";
  }
  if (!req.Tools.empty()) {
    out += R"(,"tools":[)";
    for (size_t i = 0; i < req.Tools.size(); i++) {
      const nl::ToolSpec& t = req.Tools[i];
      if (i > 0) out += ',';
      out += R"({"name":)";
      nl::AppendPlainJSONString(out, t.Name);
      out += R"(,"description":)";
      nl::AppendPlainJSONString(out, t.Description);
      out += R"(,"input_schema":)";
      // The schema is already JSON text, so it is put in as it is and not quoted; text that is
      // refused fails the request before anything is sent.
      if (!nl::AppendRawJSON(out, t.Schema, false)) {
        return base::Fail(base::Errorf("the schema of tool %s is not JSON", cutName(t.Name)));
      }
      out += '}';
    }
    out += ']';
  }
  out += R"(,"cache_control":{"type":"ephemeral"})";
  if (!Older(model)) out += R"(,"thinking":{"type":"adaptive","display":"omitted"})";
  out += R"(,"stream":true})";
  return out;
}

// Works on the finished text, since a message from the server or the transport could repeat the
// key. The provider's name goes in front after the key is redacted.
base::Error Provider::impl::scrub(const base::Error& err) const {
  if (!err) return err;
  std::string text = err.Text();
  secret::Redact(text, key.Reveal());
  return base::New(name + ": " + text);
}

base::Result<nl::Usage> Provider::impl::chat(const base::Context& ctx, const nl::Request& req,
                                             const nl::Send& send) const {
  base::Result<std::string> body = params(req);
  if (!body) return base::Fail(body.error());
  // Body and fields are made once, so every attempt sends the same request.
  http::Request hr = nl::EventsPost(url, std::move(*body), kIdle);
  hr.Fields.emplace_back("anthropic-version", "2023-06-01");
  // An empty key sends no header at all, rather than an empty one.
  if (!key.Reveal().empty()) hr.Fields.emplace_back("X-Api-Key", key.Reveal());

  // Everything below is new for each attempt, so the status or error body of a failed one does not
  // reach the next.
  for (int attempt = 0;; attempt++) {
    int status = 0;
    http::Header fields;
    std::string errBody;
    running ans;
    bool stopped = false;
    base::Error failed;  // of the answer itself, after its header
    // Leaves a status other than 0 as the sign that a header came; the code after the stream
    // relies on it.
    auto head = [&](const http::Response& h) {
      status = h.Status;
      fields = h.Fields;
      return base::Error{};
    };
    auto item = [&](std::string_view text) -> base::Error {
      // Any other status means the body is an error and not an answer. Its pieces are gathered for
      // describe, and ErrEnough stops the reading with what was kept so far.
      if (status != 200) {
        if (errBody.size() + text.size() > kMaxErrorBody) return nl::ErrEnough;
        errBody.append(text);
        errBody += '\n';
        return {};
      }
      sse ev = parseEvent(text);
      // An event without data, such as a lone comment, has nothing to fold.
      if (ev.data.empty()) return {};
      json doc;
      if (base::ParseJSON(ev.data, doc) || !doc.is_object()) {
        // Kept in failed as well as returned, so the reason is reported as it was, whatever error
        // Stream gives for the stopped read.
        failed = nl::NotAnswer();
        return failed;
      }
      std::optional<nl::Event> shown;
      if (base::Error err = ans.fold(doc, shown)) {
        failed = err;
        return err;
      }
      if (shown && !send(std::move(*shown))) {
        stopped = true;
        return nl::ErrStopped;
      }
      return {};
    };
    base::Error err = transport->Stream(ctx, hr, http::Split::Events, kMaxEvent, head, item);
    // Must come before the error checks: the receiver wanted no more, which ends the chat without
    // an error and with empty usage.
    if (stopped) return nl::Usage{};
    if (status == 200) {
      // The answer began: nothing is tried again, so nothing shown repeats.
      if (failed) return base::Fail(failed);
      if (err) return base::Fail(err);
      // A connection can close cleanly halfway through. Without message_stop the text shown so far
      // is not a whole answer.
      if (!ans.sawStop) return base::Fail(base::New("the answer stopped before it ended"));
      if (ans.stop == "max_tokens") return base::Fail(base::New("the answer ran past its token limit"));
      // Sent last, after every check, so a failed or cut answer leaves no replay.
      if (std::optional<std::string> r = ans.replay()) {
        if (!send(nl::Event::OfReplay(std::move(*r)))) return nl::Usage{};
      }
      return ans.usage;
    }
    // An ended context goes ahead of the transport's error, which may be just a result of it.
    if (base::Error end = ctx.Err()) return base::Fail(end);
    bool retry = false;
    std::optional<std::chrono::milliseconds> wait;
    base::Error out;
    if (status != 0) {
      std::string_view retryAfter = http::HeaderValue(fields, "retry-after");
      out = base::New(describe(status, errBody, retryAfter));
      std::string_view should = http::HeaderValue(fields, "x-should-retry");
      // The server's word beats the status: "true" retries even a 400, and "false" ends the chat
      // even on a 500.
      retry = should == "true" || (should != "false" && retryableStatus(status));
      // The millisecond field is finer, so it is tried first. The cap is applied before the cast,
      // which keeps a huge number within int64_t.
      if (auto ms = base::ParseFloat(http::HeaderValue(fields, "retry-after-ms"), 64); ms && *ms >= 0) {
        wait = std::chrono::milliseconds(int64_t(std::min(*ms, 1e9)));
      } else if (auto s = base::ParseInt(retryAfter, 10, 64); s && *s >= 0) {
        // Capping the seconds first keeps the multiplication by 1000 from overflowing. A value
        // that is not a whole number leaves wait unset, and the default below applies.
        wait = std::chrono::milliseconds(std::min<int64_t>(*s, int64_t(1) << 30) * 1000);
      }
    } else {
      out = err ? err : base::New("the server closed the connection without an answer");
      // A connection that closed with neither header nor error is worth another try.
      retry = !err || retryableTransport(err);
    }
    if (!retry || attempt >= kRetries) return base::Fail(out);
    // Without a wait from the server, the first retry comes after 500 ms and the second after 1000
    // ms.
    if (!wait) wait = std::chrono::milliseconds(attempt == 0 ? 500 : 1000);
    if (*wait > kMaxRetryWait) return base::Fail(out);
    // Ends early with an error when the context ends during the wait.
    if (base::Error end = base::SleepFor(ctx, *wait)) return base::Fail(end);
  }
}

// The callback holds its own copies of the context, the request and the shared impl, so it depends
// on neither the caller's objects nor this Provider.
nl::Events Provider::Chat(const base::Context& ctx, const nl::Request& req) {
  std::shared_ptr<const impl> p = p_;
  return nl::Stream(ctx, [p, ctx, req](const nl::Send& send) -> base::Result<nl::Usage> {
    base::Result<nl::Usage> u = p->chat(ctx, req, send);
    if (!u) return base::Fail(p->scrub(u.error()));
    return u;
  });
}

// Empty name, model, base URL or transport each take a default. A base of "x" or "x/" gives the
// same "x/v1/messages".
std::shared_ptr<Provider> New(std::string name, std::string model, std::string baseURL, secret::Secret key,
                              std::shared_ptr<nl::Transport> transport) {
  auto p = std::make_shared<Provider::impl>();
  p->name = name.empty() ? std::string(kDefaultName) : std::move(name);
  p->model = model.empty() ? std::string(kDefaultModel) : std::move(model);
  std::string base = baseURL.empty() ? std::string(kDefaultURL) : std::move(baseURL);
  if (!base.ends_with('/')) base += '/';
  p->url = base + "v1/messages";
  p->key = std::move(key);
  // The header wait applies only to the default transport; one that is passed in is used as it is.
  p->transport = transport ? std::move(transport) : nl::DefaultTransport(kHeaderWait);
  return std::make_shared<Provider>(p);
}

}  // namespace vantrel::anthropic
