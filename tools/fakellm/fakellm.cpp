/*
 * Serves scripted model answers over HTTP in the wire formats of several model APIs, so a client
 * can be run against exact streams and failures. ParseScript turns a JSON list into answers, and
 * Start registers the routes of the chosen wire. A model request is recorded, checked, and then
 * takes the next answer, so a request refused by the checks uses none up. Its handler turns the
 * answer into a list of items, which stream sends with the scripted delays, cuts and stalls.
 * Script position, recorded requests and issued tokens share one state under a mutex; the counters
 * and the stop flag are atomics.
 */
#include "tools/fakellm/fakellm.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <initializer_list>
#include <set>

#include <nlohmann/json.hpp>

#include "base/atomicfile.h"
#include "base/base64.h"
#include "base/format.h"
#include "base/readfile.h"
#include "base/testhttp/http_fake.h"

namespace vantrel::fakellm {

namespace {

using json = nlohmann::ordered_json;

// Changes ASCII letters only, whatever the locale. record passes header names through it, so
// Recorded::Field has to be asked with lower-case names.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

base::Error scriptError(std::string_view what) { return base::Errorf("script: %s", what); }

// A string gives its contents without quotes, anything else its JSON text, so a script may write
// retry_after as 2 or as "2" with the same result.
std::string textOf(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The first member of obj not among the names, or empty.
std::string unknownMember(const json& obj, std::initializer_list<std::string_view> names) {
  // ordered_json keeps the order of the request text, so the member reported is the first unknown
  // one as the client wrote it.
  for (const auto& [k, v] : obj.items()) {
    bool known = false;
    for (std::string_view n : names) known = known || k == n;
    if (!known) return k;
  }
  return "";
}

// What the Messages API refuses in a request's members and messages, in
// its own words, or empty: an unknown member, a message of another role,
// a tool result whose id names no tool use of the message before, a
// thinking block without its signature, tool_choice without tools.
std::string messagesFault(const json& body, bool vertex) {
  static const std::initializer_list<std::string_view> members = {
      "model", "max_tokens", "messages", "system", "tools", "tool_choice", "stream", "temperature", "top_p",
      "top_k", "stop_sequences", "metadata", "thinking", "service_tier", "container", "mcp_servers",
      "context_management", "cache_control", "output_config", "anthropic_version"};
  std::string extra = unknownMember(body, members);
  // The list above admits anthropic_version because Vertex requires it in the body. The direct API
  // takes the version as a header, so there the member is turned into an extra one.
  if (extra.empty() && !vertex && body.contains("anthropic_version")) extra = "anthropic_version";
  if (!extra.empty()) return extra + ": Extra inputs are not permitted";
  if (body.contains("tool_choice") && !body.contains("tools")) {
    return "tool_choice may only be specified while providing tools";
  }
  std::set<std::string> uses;  // the tool uses of the message before
  const json& msgs = body["messages"];
  for (size_t i = 0; i < msgs.size(); i++) {
    const json& m = msgs[i];
    std::string at = base::Sprintf("messages.%d", int(i));
    if (!m.is_object() || !m.contains("role") || !m["role"].is_string()) return at + ".role: Field required";
    std::string role = m["role"].get<std::string>();
    if (role != "user" && role != "assistant") {
      return at + ".role: Input should be 'user' or 'assistant'";
    }
    std::string extraIn = unknownMember(m, {"role", "content"});
    if (!extraIn.empty()) return at + "." + extraIn + ": Extra inputs are not permitted";
    if (!m.contains("content")) return at + ".content: Field required";
    // Tool uses of this message, kept apart from uses so that a result cannot be matched by a tool
    // use in its own message.
    std::set<std::string> mine;
    if (m["content"].is_array()) {
      for (size_t j = 0; j < m["content"].size(); j++) {
        const json& b = m["content"][j];
        std::string bat = base::Sprintf("%s.content.%d", at, int(j));
        std::string type = b.is_object() ? b.value("type", "") : "";
        if (type == "tool_use") mine.insert(b.value("id", ""));
        if (type == "thinking" && (!b.contains("signature") || !b["signature"].is_string() ||
                                   b["signature"].get<std::string>().empty())) {
          return bat + ".thinking.signature: Field required";
        }
        // A result must sit in a user message and name an id from the message directly before. If
        // message 1 uses toolu_01, message 2 may answer it and message 3 may not.
        if (type == "tool_result" && (role != "user" || uses.count(b.value("tool_use_id", "")) == 0)) {
          return base::Sprintf(
              "%s: unexpected `tool_use_id` found in `tool_result` blocks: %s. Each `tool_result` block must have a "
              "corresponding `tool_use` block in the previous message.",
              at, b.value("tool_use_id", ""));
        }
      }
    } else if (!m["content"].is_string()) {
      return at + ".content: Input should be a valid list";
    }
    // Replaces the set instead of adding to it, which is what limits results to the very next
    // message.
    uses = std::move(mine);
  }
  return "";
}

// What the chat completions refuse, in their own words, or empty: an
// unknown member, stream_options without a stream, a message of another
// role, a tool message answering no call of the assistant message before
// it, an assistant's calls left without their tool messages.
std::string chatFault(const json& body) {
  static const std::initializer_list<std::string_view> members = {
      "model", "messages", "stream", "stream_options", "tools", "tool_choice", "max_tokens",
      "max_completion_tokens", "temperature", "top_p", "n", "stop", "presence_penalty", "frequency_penalty",
      "seed", "user", "response_format", "parallel_tool_calls", "reasoning_effort", "logprobs", "top_logprobs",
      "logit_bias", "metadata", "store", "modalities", "prediction", "audio", "service_tier"};
  if (std::string extra = unknownMember(body, members); !extra.empty()) {
    return "Unrecognized request argument supplied: " + extra;
  }
  if (body.contains("stream_options") && body.value("stream", false) != true) {
    return "The 'stream_options' parameter is only allowed when 'stream' is enabled.";
  }
  std::set<std::string> open;  // calls of the last assistant message not yet answered
  // Stays true through a run of tool messages, since their branch continues before the reset
  // below. Several calls can so be answered one after another.
  bool afterCalls = false;
  for (const json& m : body["messages"]) {
    std::string role = m.is_object() ? m.value("role", "") : "";
    if (role != "system" && role != "developer" && role != "user" && role != "assistant" && role != "tool") {
      return "Invalid value for 'role': '" + role + "'";
    }
    if (role == "tool") {
      std::string id = m.value("tool_call_id", "");
      // erase returns 0 for an id that was not called and for one already answered, so a second
      // answer to the same call is refused too.
      if (!afterCalls || open.erase(id) == 0) {
        return "Invalid parameter: messages with role 'tool' must be a response to a preceeding message with "
               "'tool_calls'.";
      }
      continue;
    }
    // Any message that is not a tool message closes the run, so calls still open here were
    // skipped. The error names one of them, the first in sorted order.
    if (!open.empty()) {
      return "An assistant message with 'tool_calls' must be followed by tool messages responding to each "
             "'tool_call_id'. The following tool_call_ids did not have response messages: " + *open.begin();
    }
    afterCalls = false;
    if (role == "assistant" && m.contains("tool_calls") && m["tool_calls"].is_array()) {
      for (const json& c : m["tool_calls"]) open.insert(c.is_object() ? c.value("id", "") : "");
      afterCalls = true;
    }
  }
  // The same check once more for a list that ends before its calls are answered, which the loop
  // cannot notice.
  if (!open.empty()) {
    return "An assistant message with 'tool_calls' must be followed by tool messages responding to each "
           "'tool_call_id'. The following tool_call_ids did not have response messages: " + *open.begin();
  }
  return "";
}

}  // namespace

// Compares names exactly, and record stores them in lower case. Of a repeated header the first
// value is returned; an absent one gives an empty string, the same as an empty value.
std::string Recorded::Field(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (k == name) return v;
  }
  return "";
}

// Turns a JSON list into answers in list order. One bad entry fails the whole script, so a test
// does not run with an answer silently dropped.
base::Result<std::vector<Answer>> ParseScript(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which the next line reports as an
  // ordinary error.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return base::Fail(scriptError("not a JSON list"));
  std::vector<Answer> out;
  for (const json& a : doc) {
    if (!a.is_object()) return base::Fail(scriptError("an answer is not an object"));
    Answer ans;
    try {
      if (a.contains("text")) {
        const json& t = a["text"];
        // A single string is one piece and a list is one piece per entry: "ab" is sent as one
        // delta, ["a","b"] as two.
        if (t.is_string()) {
          ans.Text.push_back(t.get<std::string>());
        } else {
          for (const json& p : t) ans.Text.push_back(p.get<std::string>());
        }
      }
      ans.Thinking = a.value("thinking", "");
      if (a.contains("calls")) {
        for (const json& c : a["calls"]) {
          Call call;
          call.ID = c.value("id", "");
          call.Name = c.value("name", "");
          // Kept as JSON text. A string value keeps its quotes here, and the handlers unwrap it
          // later, which lets a script send arguments that are not valid JSON.
          call.Args = c.contains("args") ? c["args"].dump() : "{}";
          ans.Calls.push_back(std::move(call));
        }
      }
      ans.Stop = a.value("stop", "");
      if (a.contains("usage")) {
        const json& u = a["usage"];
        // An absent count keeps the default that Answer was built with; the cache counts fall back
        // to 0.
        ans.Input = u.value("input", ans.Input);
        ans.Output = u.value("output", ans.Output);
        ans.CacheRead = u.value("cache_read", int64_t(0));
        ans.CacheWrite = u.value("cache_write", int64_t(0));
      }
      ans.Status = a.value("status", 0);
      if (a.contains("error")) {
        ans.ErrorType = a["error"].value("type", "");
        ans.ErrorMessage = a["error"].value("message", "");
      }
      if (a.contains("retry_after")) ans.RetryAfter = textOf(a["retry_after"]);
      if (a.contains("should_retry")) ans.ShouldRetry = textOf(a["should_retry"]);
      if (a.contains("stream_error")) {
        ans.StreamError = true;
        ans.StreamErrorType = a["stream_error"].value("type", "");
        ans.StreamErrorMessage = a["stream_error"].value("message", "");
      }
      // A negative value means no cut. 0 is a real setting and ends the body before the first
      // item.
      ans.Cut = a.value("cut", -1);
      ans.Stall = a.value("stall", false);
      ans.DelayMS = a.value("delay", 0);
      ans.Split = a.value("split", 0);
      ans.Pings = a.value("pings", false);
      ans.KeepAlive = a.value("keep_alive", false);
      ans.Oversize = a.value("oversize", int64_t(0));
      if (a.contains("chunks")) {
        // Each chunk is kept as JSON text and sent by the chat completions handler in place of the
        // chunks it would build itself.
        for (const json& c : a["chunks"]) ans.Chunks.push_back(c.dump());
      }
      ans.Done = a.value("done", true);
      ans.RepeatNames = a.value("repeat_names", false);
      ans.ErrorShape = a.value("error_shape", "");
      // At least 1, because the handlers divide by it and the last report is the one carrying the
      // full count.
      ans.Usages = std::max(1, a.value("usages", 1));
    } catch (const json::exception&) {
      // value and get throw on a type mismatch, so this one handler covers all the member reads
      // above.
      return base::Fail(scriptError("a member has the wrong type"));
    }
    out.push_back(std::move(ans));
  }
  return out;
}

// One item of an answer's stream.
struct item {
  std::string text;
  // Set on text deltas alone, so PiecesSent leaves out framing, tool calls and keep-alives.
  bool piece = false;     // a text piece, counted as sent
  bool stall = false;     // wait here until the client goes
  bool oversize = false;  // text at full speed, Answer::Oversize bytes
};

// An HTTP error's body in the answer's shape, or empty for the wire's own.
std::string googleError(const Answer& a) {
  if (a.ErrorShape != "google" && a.ErrorShape != "google-list") return "";
  json e = {{"error", {{"code", a.Status}, {"message", a.ErrorMessage}, {"status", a.ErrorType}}}};
  // Both shapes carry the same object; google-list only wraps it in a one-element array.
  return (a.ErrorShape == "google" ? e : json::array({e})).dump();
}

// JWT parts use the URL alphabet and drop the padding, so both are put back first: 6 characters
// get two equals signs to make 8. Input that cannot be decoded gives an empty string, which then
// fails as JSON or as a signature.
std::string unbase64url(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s += '=';
  return base::Base64Decode(s).value_or("");
}

// What the handler threads share. mu guards next, issued, seen and the appends to the Record file;
// the atomics are used without it.
struct Server::state {
  Options o;
  std::string url;
  std::shared_ptr<EVP_PKEY> key;  // the service account's, with TLSDir
  std::set<std::string> issued;
  // Tokens given out so far; the count also numbers the next token.
  std::atomic<int> exchanges{0};
  mutable std::mutex mu;
  size_t next = 0;
  std::vector<Recorded> seen;
  std::atomic<int> pieces{0};
  std::atomic<bool> stopping{false};

  // Each route calls this before its checks, so refused requests show up in Requests as well.
  void record(const httplib::Request& req) {
    Recorded r;
    r.Path = req.path;
    for (const auto& [k, v] : req.headers) r.Header.emplace_back(lower(k), v);
    r.Body = req.body;
    // Held over the file append as well as the push, so lines of concurrent requests do not mix
    // and the file has the same order as seen.
    std::lock_guard g(mu);
    if (!o.Record.empty()) {
      json line;
      line["path"] = r.Path;
      json h = json::object();
      // A repeated header keeps its last value in the file, while seen keeps each occurrence.
      for (const auto& [k, v] : r.Header) h[k] = v;
      line["headers"] = h;
      json body = json::parse(r.Body, nullptr, false);
      // A body that does not parse is written as a JSON string, so each line of the file is still
      // one JSON object.
      line["body"] = body.is_discarded() ? json(r.Body) : body;
      // Opened and closed for each request, so a reader of the file finds the line as soon as this
      // block ends.
      std::ofstream f(o.Record, std::ios::app);
      f << line.dump() << "\n";
    }
    seen.push_back(std::move(r));
  }

  // The next answer of the script, or none past its end.
  std::optional<Answer> take() {
    // The lock makes reading and advancing next one step, so two requests at once get different
    // answers. The answer is copied out and used without the lock.
    std::lock_guard g(mu);
    if (next >= o.Script.size()) return std::nullopt;
    return o.Script[next++];
  }

  // Sleeps in steps of 5 ms so that a stop is noticed within about one step. The time rounds up:
  // 12 ms takes three steps, 15 ms.
  void sleep(int ms) {
    for (int i = 0; i < ms && !stopping; i += 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Streams items into res, honouring the answer's cut, delay, split,
  // pings and stall; ping is the wire's keep-alive (empty: none).
  void stream(httplib::Response& res, const char* type, std::shared_ptr<std::vector<item>> items, Answer a,
              std::function<std::string(std::string_view text)> textItem, std::string ping = {}) {
    // Where the stream stands between calls of the provider below, which the library calls again
    // until it reports done or returns false.
    struct pos {
      size_t i = 0;
      size_t off = 0;  // bytes of item i written
      // Items sent in full, which is what Cut counts. It differs from i after an oversize item,
      // which moves i alone.
      int sent = 0;
      int writes = 0;
      // Bytes of filler text for the oversize item, without the event framing around them.
      int64_t over = 0;
    };
    // A wire without a keep-alive has nothing to send for these, so they are turned off here and
    // the code below need not check ping again.
    if (ping.empty()) a.Pings = a.KeepAlive = false;
    // Shared because the provider is stored in the response and outlives this call; each copy of
    // it must see the same position.
    auto p = std::make_shared<pos>();
    // Runs after the handler has returned, so the items are shared and the rest is captured by
    // value. The state behind this is kept alive by the route handlers, which hold a pointer to
    // it.
    res.set_chunked_content_provider(type, [this, items, a, textItem, p, ping](size_t, httplib::DataSink& sink) {
      if (stopping) return false;
      // A cut ends the body properly, so the client gets a complete HTTP response that lacks its
      // last events. Cut 3 sends items 0, 1 and 2. Returning false instead breaks the connection
      // off.
      if (p->i >= items->size() || (a.Cut >= 0 && p->sent >= a.Cut)) {
        sink.done();
        return true;
      }
      const item& it = (*items)[p->i];
      if (it.stall) {
        // Nothing more (but keep-alives); the client gives up or the server stops.
        for (int i = 0; i < 60000 / 5 && !stopping; i++) {
          // The loop makes 12000 rounds of 5 ms, about a minute at most. With KeepAlive a ping
          // goes out in each tenth round, roughly every 50 ms, and a failed write shows that the
          // client has gone.
          if (a.KeepAlive && i % 10 == 0 && !sink.write(ping.data(), ping.size())) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
      }
      if (it.oversize) {
        static const std::string chunk(16 << 10, 'x');
        // Filler goes out in whole chunks of 16384 bytes, so the size rounds up: 40000 takes three
        // chunks, 49152 bytes. Each is made as it is sent, so the body is not held in memory.
        if (p->over >= a.Oversize) {
          p->i++;
          return true;
        }
        // textItem wraps the filler as a text delta of the wire in use, so the client parses it
        // like any other text.
        std::string piece = textItem(chunk);
        p->over += int64_t(chunk.size());
        return sink.write(piece.data(), piece.size());
      }
      // No delay before the first write. With Split set the delay falls between the parts of an
      // item too, not just between items.
      if (p->writes > 0 && a.DelayMS > 0) sleep(a.DelayMS);
      // The sleep above returns early on a stop, so the flag is read again before anything is
      // written.
      if (stopping) return false;
      // A ping goes in only between items. Inside a split item it would land in the middle of an
      // event and spoil it.
      if (p->off == 0 && p->i > 0 && a.Pings && !sink.write(ping.data(), ping.size())) return false;
      size_t n = it.text.size() - p->off;
      // A 25-byte item with Split 10 goes out as 10, 10 and 5 bytes in three calls, so the client
      // has to put events together across reads.
      if (a.Split > 0) n = std::min(n, size_t(a.Split));
      const bool last = p->off + n == it.text.size();
      p->writes++;
      // Counted before the write: a client may read the piece before this
      // thread runs again.
      if (last && it.piece) pieces++;
      if (!sink.write(it.text.data() + p->off, n)) {
        // Takes back the count made above, since the piece did not go out.
        if (last && it.piece) pieces--;
        return false;
      }
      p->off += n;
      if (last) {
        // Moves to the next item only once the whole text is written; off returns to 0 so that the
        // next item starts at its beginning.
        p->i++;
        p->sent++;
        p->off = 0;
      }
      return true;
    });
  }

  // Anthropic's Messages API; on Vertex AI under a bearer token, the
  // version in the body and the model in the path.
  void anthropic(const httplib::Request& req, httplib::Response& res, bool vertex = false) {
    // Returns nothing, so a handler can refuse and leave in one statement with return fail.
    auto fail = [&](int status, std::string_view type, std::string_view message) {
      json body = {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
      res.status = status;
      res.set_content(body.dump(), "application/json");
    };
    json body = json::parse(req.body, nullptr, false);
    if (vertex) {
      std::string auth = req.get_header_value("Authorization");
      // 7 is the length of the prefix with its space, so a bearer header without a token is
      // refused. A configured Key has to match, and with a service account key the token must also
      // be one that was issued.
      if (!auth.starts_with("Bearer ") || auth.size() == 7 || (!o.Key.empty() && auth != "Bearer " + o.Key) ||
          !tokenKnown(req)) {
        return fail(401, "authentication_error", "invalid bearer token");
      }
      // The body is checked as an object before its members are read; the general check further
      // down comes too late for this branch.
      if (body.is_discarded() || !body.is_object() || body.contains("model") ||
          body.value("anthropic_version", "") != "vertex-2023-10-16") {
        return fail(400, "invalid_request_error", "anthropic_version must be vertex-2023-10-16, without model");
      }
      // The third group of the route is the model. It is put into the body so that the checks and
      // the answer below work the same for both forms of the API.
      body["model"] = req.matches.size() > 3 ? req.matches[3].str() : "";
    } else {
      std::string key = req.get_header_value("x-api-key");
      // Without a configured Key any non-empty key will do; with one it must match exactly.
      if (o.Key.empty() ? key.empty() : key != o.Key) {
        return fail(401, "authentication_error", "invalid x-api-key");
      }
      if (req.get_header_value("anthropic-version") != "2023-06-01") {
        return fail(400, "invalid_request_error", "anthropic-version must be 2023-06-01");
      }
    }
    if (body.is_discarded() || !body.is_object()) return fail(400, "invalid_request_error", "the body is not JSON");
    if (!body.contains("model") || !body["model"].is_string() || !body.contains("max_tokens") ||
        !body["max_tokens"].is_number_integer() || !body.contains("messages") || !body["messages"].is_array()) {
      return fail(400, "invalid_request_error", "model, max_tokens and messages are required");
    }
    // Must follow the check above, since messagesFault reads messages without testing that it is
    // there.
    if (std::string f = messagesFault(body, vertex); !f.empty()) return fail(400, "invalid_request_error", f);
    if (body.value("stream", false) != true) return fail(400, "invalid_request_error", "only streams are served");
    // An answer that carries an error status also takes its turn, so a script can list a 529 first
    // and then the answer that the retry gets.
    std::optional<Answer> next = take();
    if (!next) return fail(500, "api_error", "the script has no answer left");
    const Answer& a = *next;
    // Set before the status is looked at, so the retry headers go out with scripted errors and
    // with streams alike.
    if (!a.ShouldRetry.empty()) res.set_header("x-should-retry", a.ShouldRetry);
    if (!a.RetryAfter.empty()) res.set_header("retry-after", a.RetryAfter);
    if (a.Status != 0 && !a.ErrorShape.empty()) {
      res.status = a.Status;
      res.set_content(googleError(a), "application/json");
      return;
    }
    if (a.Status != 0) return fail(a.Status, a.ErrorType, a.ErrorMessage);

    // One server-sent event: its name, its data on one line, and the blank line that ends it.
    auto ev = [](std::string_view type, const json& data) {
      return base::Sprintf("event: %s\ndata: %s\n\n", type, data.dump());
    };
    auto items = std::make_shared<std::vector<item>>();
    std::string model = body["model"].get<std::string>();
    // Input and cache counts are reported here at the start, while the output count is a
    // placeholder of 1 until message_delta gives the real one.
    items->push_back({ev("message_start",
                         {{"type", "message_start"},
                          {"message",
                           {{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"}, {"model", model},
                            {"content", json::array()}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                            {"usage",
                             {{"input_tokens", a.Input}, {"cache_creation_input_tokens", a.CacheWrite},
                              {"cache_read_input_tokens", a.CacheRead}, {"output_tokens", 1}}}}}})});
    items->push_back({ev("ping", {{"type", "ping"}})});
    int index = 0;
    if (!a.Thinking.empty()) {
      items->push_back({ev("content_block_start", {{"type", "content_block_start"},
                                                   {"index", index},
                                                   {"content_block", {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}})});
      items->push_back({ev("content_block_delta", {{"type", "content_block_delta"},
                                                   {"index", index},
                                                   {"delta", {{"type", "thinking_delta"}, {"thinking", a.Thinking}}}})});
      // The signature comes as its own delta after the thinking text. A client has to keep it,
      // because messagesFault refuses a thinking block sent back without one.
      items->push_back({ev("content_block_delta",
                           {{"type", "content_block_delta"},
                            {"index", index},
                            {"delta", {{"type", "signature_delta"}, {"signature", base::Sprintf("sig-%d-Ab+/=", index)}}}})});
      items->push_back({ev("content_block_stop", {{"type", "content_block_stop"}, {"index", index}})});
      index++;
    }
    // Remembered because index moves on, while oversize text is built later, during the stream,
    // and must name this block. It is 1 after a thinking block and 0 otherwise.
    int textIndex = index;
    // Opened for Oversize alone too, so that the filler has a block to belong to.
    if (!a.Text.empty() || a.Oversize > 0) {
      items->push_back({ev("content_block_start", {{"type", "content_block_start"},
                                                   {"index", index},
                                                   {"content_block", {{"type", "text"}, {"text", ""}}}})});
      for (const std::string& t : a.Text) {
        item it{ev("content_block_delta", {{"type", "content_block_delta"},
                                           {"index", index},
                                           {"delta", {{"type", "text_delta"}, {"text", t}}}})};
        it.piece = true;
        items->push_back(std::move(it));
      }
      if (a.Oversize > 0) items->push_back(item{.oversize = true});
      items->push_back({ev("content_block_stop", {{"type", "content_block_stop"}, {"index", index}})});
      index++;
    }
    for (size_t c = 0; c < a.Calls.size(); c++) {
      const Call& call = a.Calls[c];
      // Calls without an id are numbered by their place in the answer: toolu_01, toolu_02. The
      // numbering starts again with each answer.
      std::string id = call.ID.empty() ? base::Sprintf("toolu_%02d", int(c + 1)) : call.ID;
      items->push_back({ev("content_block_start",
                           {{"type", "content_block_start"},
                            {"index", index},
                            {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", call.Name}, {"input", json::object()}}}})});
      // The input in two fragments, as the service sends it; a string is
      // sent as the fragments of its text.
      json args = json::parse(call.Args, nullptr, false);
      std::string input = args.is_string() ? args.get<std::string>() : call.Args;
      // A 7-byte input is cut into 3 and 4 bytes, so neither fragment need be valid JSON and the
      // client has to join them before parsing.
      size_t half = input.size() / 2;
      for (std::string frag : {input.substr(0, half), input.substr(half)}) {
        items->push_back({ev("content_block_delta", {{"type", "content_block_delta"},
                                                     {"index", index},
                                                     {"delta", {{"type", "input_json_delta"}, {"partial_json", frag}}}})});
      }
      items->push_back({ev("content_block_stop", {{"type", "content_block_stop"}, {"index", index}})});
      index++;
    }
    // Placed after the content and before the closing events, so the client has the full text but
    // no sign that the message is over.
    if (a.Stall) items->push_back(item{.stall = true});
    // The error takes the place of message_delta and message_stop, so such a stream has no stop
    // reason and no final count.
    if (a.StreamError) {
      items->push_back({ev("error", {{"type", "error"},
                                     {"error", {{"type", a.StreamErrorType}, {"message", a.StreamErrorMessage}}}})});
    } else {
      // A scripted stop reason wins; otherwise it follows from whether the answer has calls.
      std::string stop = !a.Stop.empty() ? a.Stop : a.Calls.empty() ? "end_turn" : "tool_use";
      // The output count so far in each report, the whole in the last.
      for (int u = 1; u <= a.Usages; u++) {
        // The counts are running totals, not increments: Output 10 in three reports gives 3, 6 and
        // 10. Integer division rounds the early ones down, and the last comes out exact.
        items->push_back({ev("message_delta", {{"type", "message_delta"},
                                               {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                                               {"usage", {{"output_tokens", a.Output * u / a.Usages}}}})});
      }
      items->push_back({ev("message_stop", {{"type", "message_stop"}})});
    }
    res.set_header("request-id", "req_fake");
    stream(
        res, "text/event-stream", items, a,
        [ev, textIndex](std::string_view text) {
          return ev("content_block_delta", {{"type", "content_block_delta"},
                                            {"index", textIndex},
                                            {"delta", {{"type", "text_delta"}, {"text", text}}}});
        },
        ev("ping", {{"type", "ping"}}));
  }

  // Whether a Vertex request carries a token /token gave out.
  bool tokenKnown(const httplib::Request& req) {
    // The key is made only with TLSDir. Without it there are no credential files to obtain a token
    // with, so this check lets the request through.
    if (!key) return true;
    std::string auth = req.get_header_value("Authorization");
    std::lock_guard g(mu);
    return auth.starts_with("Bearer ") && issued.count(auth.substr(7)) > 0;
  }

  bool assertionGood(const std::string& a) {
    // The first and last dots bound the claims. No dot, or the same one found twice, means fewer
    // than three parts.
    size_t d1 = a.find('.'), d2 = a.rfind('.');
    if (d1 == std::string::npos || d1 == d2) return false;
    json head = json::parse(unbase64url(a.substr(0, d1)), nullptr, false);
    json claims = json::parse(unbase64url(a.substr(d1 + 1, d2 - d1 - 1)), nullptr, false);
    if (head.is_discarded() || claims.is_discarded() || head.value("alg", "") != "RS256") return false;
    // The claims must match what Start writes to service-account.json: its token_uri as audience
    // and its client_email as issuer. The lifetime must be exactly an hour, so iat 1000 needs exp
    // 4600.
    if (claims.value("aud", "") != url + "/token" || claims.value("iss", "") != "fakellm@fake-project.iam" ||
        claims.value("scope", "") != "https://www.googleapis.com/auth/cloud-platform" ||
        claims.value("exp", int64_t(0)) != claims.value("iat", int64_t(0)) + 3600) {
      return false;
    }
    // The signature covers the first two parts as they were sent, still encoded and with the dot
    // between them, so input is cut from the raw text and not from the decoded JSON.
    std::string sig = unbase64url(a.substr(d2 + 1)), input = a.substr(0, d2);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The checks stop at the first failure, so a context that could not be made is not used. The
    // free below runs on each outcome and accepts null.
    bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
              EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
  }

  // The OAuth 2.0 token endpoint: the JWT bearer grant or a refresh.
  void token(const httplib::Request& req, httplib::Response& res) {
    std::string grant = req.get_param_value("grant_type");
    // Refuses the request and repeats its credentials in the error text, once decoded and once in
    // the raw body. A client that shows or logs this text unfiltered would reveal them.
    if (o.TokenEcho) {
      std::string got;
      for (const char* k : {"client_secret", "refresh_token", "assertion"}) {
        if (req.has_param(k)) got += base::Sprintf("%s=%s ", k, req.get_param_value(k));
      }
      res.status = 400;
      res.set_content(json{{"error", "invalid_request"}, {"error_description", "bad form: " + got + req.body}}.dump(),
                      "application/json");
      return;
    }
    // A refresh must carry the fixed values that Start writes to user-login.json. Any other grant
    // has to be the JWT bearer one with an assertion that verifies.
    bool ok = grant == "refresh_token"
                  ? req.get_param_value("client_id") == "fakellm-client" &&
                        req.get_param_value("client_secret") == "fakellm-secret" &&
                        req.get_param_value("refresh_token") == "fakellm-refresh"
                  : grant == "urn:ietf:params:oauth:grant-type:jwt-bearer" && assertionGood(req.get_param_value("assertion"));
    if (!ok) {
      res.status = 400;
      res.set_content(R"({"error":"invalid_grant"})", "application/json");
      return;
    }
    // Incremented in one atomic step, so concurrent exchanges get different tokens; the first ends
    // in 1.
    std::string tok = base::Sprintf("ya29.fake-%d", ++exchanges);
    {
      std::lock_guard g(mu);
      // Stored before the response goes out, or the client's next request could arrive before its
      // token is known. Tokens are not removed again, so one stays valid past its expires_in.
      issued.insert(tok);
    }
    res.set_content(json{{"access_token", tok}, {"expires_in", 3600}, {"token_type", "Bearer"}}.dump(),
                    "application/json");
  }

  // The OpenAI-compatible chat completions.
  void openai(const httplib::Request& req, httplib::Response& res) {
    auto fail = [&](int status, std::string_view type, std::string_view message) {
      res.status = status;
      // An error scripted with a status alone gives an empty body, as a proxy in front of a
      // service might send.
      if (type.empty() && message.empty()) {
        res.set_content("", "text/plain");
        return;
      }
      res.set_content(json{{"error", {{"message", message}, {"type", type}}}}.dump(), "application/json");
    };
    // Comes before the Key check, so on a server with TLSDir a token that was not issued gets this
    // message whatever Key says.
    if (!tokenKnown(req)) return fail(401, "UNAUTHENTICATED", "the token was not given out here");
    std::string auth = req.get_header_value("Authorization");
    std::string want = "Bearer " + o.Key;
    if (!auth.starts_with("Bearer ") || (o.Key.empty() ? auth.size() == 7 : auth != want)) {
      return fail(401, "invalid_request_error", "invalid bearer key");
    }
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return fail(400, "invalid_request_error", "the body is not JSON");
    if (!body.contains("model") || !body["model"].is_string() || !body.contains("messages") ||
        !body["messages"].is_array()) {
      return fail(400, "invalid_request_error", "model and messages are required");
    }
    // Relies on the check above: chatFault walks messages and takes it to be there.
    if (std::string f = chatFault(body); !f.empty()) return fail(400, "invalid_request_error", f);
    if (body.value("stream", false) != true) return fail(400, "invalid_request_error", "only streams are served");
    std::optional<Answer> next = take();
    if (!next) return fail(500, "server_error", "the script has no answer left");
    const Answer& a = *next;
    if (!a.RetryAfter.empty()) res.set_header("Retry-After", a.RetryAfter);
    if (a.Status != 0 && !a.ErrorShape.empty()) {
      res.status = a.Status;
      res.set_content(googleError(a), "application/json");
      return;
    }
    if (a.Status != 0) return fail(a.Status, a.ErrorType, a.ErrorMessage);
    std::string model = body["model"].get<std::string>();
    // Builds one chunk of the stream. finish is null until the closing chunk, and the model is
    // captured by value because oversize text calls this after the handler has returned.
    auto data = [model](json delta, json finish) {
      json c = {{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", 1797400000},
                {"model", model}, {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
      return "data: " + c.dump() + "\n\n";
    };
    auto items = std::make_shared<std::vector<item>>();
    // A comment line in the event stream, which a client has to skip. It is the first item and
    // counts for Cut, so Cut 1 sends nothing else.
    items->push_back({": keep-alive\n\n"});
    // Scripted chunks replace all that would be built from the answer, including text, calls,
    // stall, error and usage. The closing [DONE] is still governed by Done.
    if (!a.Chunks.empty()) {
      for (const std::string& c : a.Chunks) items->push_back({"data: " + c + "\n\n"});
    } else {
      items->push_back({data({{"role", "assistant"}, {"content", ""}}, nullptr)});
      if (!a.Thinking.empty()) items->push_back({data({{"reasoning_content", a.Thinking}}, nullptr)});
      for (const std::string& t : a.Text) {
        item it{data({{"content", t}}, nullptr)};
        it.piece = true;
        items->push_back(std::move(it));
      }
      if (a.Oversize > 0) items->push_back(item{.oversize = true});
      for (size_t c = 0; c < a.Calls.size(); c++) {
        const Call& call = a.Calls[c];
        std::string id = call.ID.empty() ? base::Sprintf("call_fake_%d", int(c + 1)) : call.ID;
        // The name and the arguments in two fragments each, as services send them.
        json args = json::parse(call.Args, nullptr, false);
        std::string input = args.is_string() ? args.get<std::string>() : call.Args;
        // The name is split too: read_file becomes read and _file, so a client that takes the name
        // from the first fragment alone gets it wrong.
        size_t half = input.size() / 2, nameHalf = call.Name.size() / 2;
        json first = {{"index", c}, {"id", id}, {"type", "function"},
                      {"function", {{"name", call.Name.substr(0, nameHalf)}, {"arguments", input.substr(0, half)}}}};
        // Some services send the full name in each fragment. A client that simply joins them would
        // end up with read_fileread_file.
        if (a.RepeatNames) first["function"]["name"] = call.Name;
        // Carries no id and no type; the index is what ties it to the first fragment.
        json second = {{"index", c},
                       {"function", {{"name", a.RepeatNames ? call.Name : call.Name.substr(nameHalf)},
                                     {"arguments", input.substr(half)}}}};
        items->push_back({data({{"tool_calls", json::array({first})}}, nullptr)});
        items->push_back({data({{"tool_calls", json::array({second})}}, nullptr)});
      }
      if (a.Stall) items->push_back(item{.stall = true});
      if (a.StreamError) {
        items->push_back({"data: " + json{{"error", {{"message", a.StreamErrorMessage}, {"type", a.StreamErrorType}}}}.dump() + "\n\n"});
      } else {
        std::string stop = !a.Stop.empty() ? a.Stop : a.Calls.empty() ? "stop" : "tool_calls";
        // The finish reason comes in a chunk of its own with an empty delta, before the usage
        // reports.
        items->push_back({data(json::object(), stop)});
        // The counts so far in each report, the whole in the last.
        for (int u = 1; u <= a.Usages; u++) {
          int64_t out = a.Output * u / a.Usages;
          // Here the prompt count includes the cached tokens: Input 100 and CacheRead 40 give 140
          // with 40 cached. The Messages API handler reports the two separately.
          json usage = {{"prompt_tokens", a.Input + a.CacheRead}, {"completion_tokens", out},
                        {"total_tokens", a.Input + a.CacheRead + out},
                        {"prompt_tokens_details", {{"cached_tokens", a.CacheRead}}}};
          // A usage report has an empty choices list, so a client must not reach for the first
          // choice without looking. It is sent whether or not the request had stream_options.
          json last = {{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", 1797400000},
                       {"model", model}, {"choices", json::array()}, {"usage", usage}};
          items->push_back({"data: " + last.dump() + "\n\n"});
        }
      }
    }
    // With Done false the body ends without the marker, and a stream error leaves it out as well.
    if (a.Done && !a.StreamError) items->push_back({"data: [DONE]\n\n"});
    stream(
        res, "text/event-stream", items, a, [data](std::string_view text) { return data({{"content", text}}, nullptr); },
        ": keep-alive\n\n");
  }

  // Answers from the options and takes nothing from the script, so a client may ask for the
  // model's details at any time without shifting the answers.
  void ollamaShow(const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("model") || !body["model"].is_string()) {
      res.status = 400;
      res.set_content(R"({"error":"model is required"})", "application/json");
      return;
    }
    json info = json::object();
    info["general.architecture"] = "qwen3";
    // The key is the architecture named above followed by context_length. A Context of 0 leaves it
    // out, so the client finds no length at all.
    if (o.Context > 0) info["qwen3.context_length"] = o.Context;
    json out = {{"modelfile", ""}, {"details", {{"family", "qwen3"}}}, {"model_info", info}};
    if (!o.Capabilities.empty()) out["capabilities"] = o.Capabilities;
    res.set_content(out.dump(), "application/json");
  }

  // The native chat: one JSON object per line instead of events. It looks at no credentials and
  // does not check the roles or order of messages.
  void ollamaChat(const httplib::Request& req, httplib::Response& res) {
    auto fail = [&](int status, std::string_view message) {
      res.status = status;
      // As in the chat completions, a status without a message gives an empty body.
      if (!message.empty()) {
        res.set_content(json{{"error", message}}.dump(), "application/json");
      } else {
        res.set_content("", "text/plain");
      }
    };
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("model") || !body["model"].is_string() ||
        !body.contains("messages") || !body["messages"].is_array()) {
      return fail(400, "model and messages are required");
    }
    std::optional<Answer> next = take();
    if (!next) return fail(500, "the script has no answer left");
    const Answer& a = *next;
    if (a.Status != 0) return fail(a.Status, a.ErrorMessage);
    std::string model = body["model"].get<std::string>();
    auto line = [model](const json& message, bool done) {
      json l = {{"model", model}, {"created_at", "2026-12-16T07:00:00.000000000Z"}, {"message", message}, {"done", done}};
      return l;
    };
    auto items = std::make_shared<std::vector<item>>();
    if (!a.Thinking.empty()) {
      items->push_back({line({{"role", "assistant"}, {"content", ""}, {"thinking", a.Thinking}}, false).dump() + "\n"});
    }
    for (const std::string& t : a.Text) {
      item it{line({{"role", "assistant"}, {"content", t}}, false).dump() + "\n"};
      it.piece = true;
      items->push_back(std::move(it));
    }
    if (a.Oversize > 0) items->push_back(item{.oversize = true});
    // All calls go in one line, whole, where the other wires send each in fragments.
    if (!a.Calls.empty()) {
      json calls = json::array();
      for (const Call& c : a.Calls) {
        json call = json::object();
        // No id is made up here, so the client must cope with calls that have none unless the
        // script gives one.
        if (!c.ID.empty()) call["id"] = c.ID;
        json args = json::parse(c.Args, nullptr, false);
        // Arguments are sent as a JSON value, not as text inside a string; text that does not
        // parse falls back to a string.
        call["function"] = {{"name", c.Name}, {"arguments", args.is_discarded() ? json(c.Args) : args}};
        calls.push_back(call);
      }
      items->push_back({line({{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}}, false).dump() + "\n"});
    }
    if (a.Stall) items->push_back(item{.stall = true});
    if (a.StreamError) {
      // Takes the place of the line with done set to true, so the client sees an error and no
      // normal end.
      items->push_back({json{{"error", a.StreamErrorMessage}}.dump() + "\n"});
    } else {
      json last = line({{"role", "assistant"}, {"content", ""}}, true);
      // Stays at stop even when the answer has calls, unlike the other wires, so a client has to
      // look at the calls themselves.
      last["done_reason"] = a.Stop.empty() ? "stop" : a.Stop;
      last["total_duration"] = 1000000;
      last["prompt_eval_count"] = a.Input;
      last["eval_count"] = a.Output;
      items->push_back({last.dump() + "\n"});
    }
    // No ping is passed, so Pings and KeepAlive have no effect on this wire.
    stream(res, "application/x-ndjson", items, a, [line](std::string_view text) {
      return line({{"role", "assistant"}, {"content", text}}, false).dump() + "\n";
    });
  }
};

// Kept apart from the state so that the destructor can end the server while the state is still
// there.
struct Server::http {
  std::unique_ptr<base::FakeHTTP> srv;
};

namespace {

// A fresh RSA key and its PKCS#8 PEM text.
std::shared_ptr<EVP_PKEY> makeKey(std::string& pem) {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  if (k == nullptr) return nullptr;
  // Takes ownership at once, so the key is also freed when writing the PEM text fails.
  std::shared_ptr<EVP_PKEY> out(k, EVP_PKEY_free);
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(bio);
    return nullptr;
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into memory that belongs to the BIO, so the text has to be copied before the BIO
  // is freed.
  pem.assign(data, size_t(n));
  BIO_free(bio);
  return out;
}

}  // namespace

// Starts plain HTTP without TLSDir. With it, starts TLS and writes the CA and two credential files
// whose token_uri points back at this server. On failure the half-built server is destroyed with
// s.
base::Result<std::unique_ptr<Server>> Server::Start(Options o) {
  std::unique_ptr<Server> s(new Server());
  s->s_ = std::make_shared<state>();
  s->s_->o = std::move(o);
  std::shared_ptr<state> st = s->s_;
  // Each handler holds its own pointer to the state, so the state lives as long as any handler
  // does.
  auto routes = [st](httplib::Server& h) {
    if (st->o.Wire == Wire::Anthropic || st->o.Wire == Wire::Zen) {
      // Zen serves both APIs from the same handlers, under its own path prefix.
      h.Post(st->o.Wire == Wire::Zen ? "/zen/v1/messages" : "/v1/messages",
             [st](const httplib::Request& req, httplib::Response& res) {
               st->record(req);
               st->anthropic(req, res);
             });
    }
    if (st->o.Wire == Wire::OpenAI || st->o.Wire == Wire::Zen) {
      h.Post(st->o.Wire == Wire::Zen ? "/zen/v1/chat/completions" : "/v1/chat/completions",
             [st](const httplib::Request& req, httplib::Response& res) {
               st->record(req);
               st->openai(req, res);
             });
    }
    if (st->o.Wire == Wire::Vertex) {
      h.Post("/token", [st](const httplib::Request& req, httplib::Response& res) {
        st->record(req);
        st->token(req, res);
      });
      // The last group excludes the colon, so it ends before the method name. The order of the
      // groups matters, since the handler reads the model from the third.
      h.Post(R"(/v1/projects/([^/]+)/locations/([^/]+)/publishers/anthropic/models/([^/:]+):streamRawPredict)",
             [st](const httplib::Request& req, httplib::Response& res) {
               st->record(req);
               st->anthropic(req, res, true);
             });
      h.Post(R"(/v1/projects/([^/]+)/locations/([^/]+)/endpoints/openapi/chat/completions)",
             [st](const httplib::Request& req, httplib::Response& res) {
               st->record(req);
               st->openai(req, res);
             });
    }
    if (st->o.Wire == Wire::Ollama) {
      h.Post("/api/show", [st](const httplib::Request& req, httplib::Response& res) {
        st->record(req);
        st->ollamaShow(req, res);
      });
      h.Post("/api/chat", [st](const httplib::Request& req, httplib::Response& res) {
        st->record(req);
        st->ollamaChat(req, res);
      });
    }
  };
  s->h_ = std::make_unique<http>();
  // Without a folder there is no key and there are no credential files, so tokenKnown accepts any
  // request.
  if (st->o.TLSDir.empty()) {
    auto srv = base::FakeHTTP::Start(routes);
    if (!srv) return base::Fail(srv.error());
    s->h_->srv = std::move(*srv);
    st->url = s->h_->srv->URL();
    return s;
  }
  const std::string& dir = st->o.TLSDir;
  std::string pem;
  // Made before the server starts, so no request can arrive while the key is still unset and slip
  // past the token check.
  st->key = makeKey(pem);
  if (!st->key) return base::Fail(base::New("the service account's key cannot be made"));
  auto certs = base::MakeTestCerts();
  if (!certs) return base::Fail(certs.error());
  // Read into memory now, because the certificate folder is removed below and the CA is written to
  // TLSDir later.
  auto ca = base::ReadFile((*certs)->CA);
  if (!ca) return base::Fail(ca.error());
  auto srv = base::FakeHTTP::StartTLS(routes, (*certs)->Cert, (*certs)->Key);
  // The server holds the key pair in memory and ca the CA: the folder goes
  // now, so a process killed outright leaves none behind.
  certs->reset();
  // Checked after the folder is gone, so a failed start leaves no certificates behind either.
  if (!srv) return base::Fail(srv.error());
  s->h_->srv = std::move(*srv);
  st->url = s->h_->srv->URL();
  // Written after the start because token_uri needs the server's URL. The key, client_email and
  // token_uri have to agree with what assertionGood checks.
  json sa = {{"type", "service_account"}, {"project_id", "fake-project"}, {"private_key_id", "fakellm-key-1"},
             {"private_key", pem}, {"client_email", "fakellm@fake-project.iam"}, {"client_id", "1"},
             {"token_uri", st->url + "/token"}};
  // The same three client values are compared in token; change them in both places together.
  json user = {{"type", "authorized_user"}, {"client_id", "fakellm-client"}, {"client_secret", "fakellm-secret"},
               {"refresh_token", "fakellm-refresh"}, {"quota_project_id", "fake-project"},
               {"token_uri", st->url + "/token"}};
  for (auto [name, text] : {std::pair<std::string, std::string>{"ca.pem", *ca},
                            {"service-account.json", sa.dump(2) + "\n"},
                            {"user-login.json", user.dump(2) + "\n"}}) {
    // Stops at the first failure; files written before it stay in the folder.
    if (base::Error err = base::WriteFileAtomic(dir + "/" + name, text)) return base::Fail(err);
  }
  return s;
}

Server::~Server() {
  // Set before the server is torn down, so that a stalled or delayed stream returns within a few
  // milliseconds instead of holding its thread for up to a minute.
  if (s_) s_->stopping = true;
  h_.reset();
}

std::string Server::URL() const { return h_->srv->URL(); }

// Returns a copy made under the lock, so the caller can read it while further requests arrive.
std::vector<Recorded> Server::Requests() const {
  std::lock_guard g(s_->mu);
  return s_->seen;
}

// Counts a piece just before its write, so a value read at that moment may drop by one if the
// write fails.
int Server::PiecesSent() const { return s_->pieces; }

// Counts tokens given out; refused grants and TokenEcho replies do not add to it.
int Server::Exchanges() const { return s_->exchanges; }

}  // namespace vantrel::fakellm
