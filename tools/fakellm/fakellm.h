#pragma once
// A stand-in language-model service for tests and live trials: on
// 127.0.0.1 it speaks Anthropic's Messages API with server-sent events
// (POST /v1/messages), an Ollama server's /api/show and /api/chat (NDJSON),
// the OpenAI-compatible chat completions with server-sent events (POST
// /v1/chat/completions), or the Zen gateway's two wires under /zen,
// answering each request from a script and recording it. Like the
// services, the Messages and chat wires refuse, with the services' own
// texts, a member they do not know, stream_options without a stream,
// tool_choice without tools, a tool result or tool message answering no
// call of the message before, a call left unanswered (chat) and a thinking
// block sent back without its signature (Messages).
//
// Threads: the server answers on its own threads; Requests and PiecesSent
// lock and may be called from any thread. The destructor stops the server
// and ends stalled answers.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vantrel::fakellm {

// Vertex: the Messages wire at a project's
// .../publishers/anthropic/models/<model>:streamRawPredict and the chat wire
// at .../endpoints/openapi/chat/completions, both under a bearer token.
enum class Wire { Anthropic, Ollama, OpenAI, Zen, Vertex };

struct Call {
  std::string ID;    // empty: the wire's own (Anthropic) or none (Ollama)
  std::string Name;
  std::string Args;  // a JSON value as sent: an object, a string holding one, or anything else
};

// One scripted answer, in the order the stream sends it: thinking, text
// pieces (then Oversize bytes of text), calls, a stall, then a stream error
// or the end with Stop and the counts.
struct Answer {
  std::vector<std::string> Text;
  std::string Thinking;
  std::vector<Call> Calls;
  std::string Stop;  // empty: end_turn or tool_use (Anthropic), stop (Ollama)
  int64_t Input = 10, Output = 5, CacheRead = 0, CacheWrite = 0;
  // An HTTP error instead of an answer: the status and its error.
  int Status = 0;
  std::string ErrorType, ErrorMessage;
  std::string RetryAfter;   // the Retry-After header, when set
  std::string ShouldRetry;  // the x-should-retry header, when set
  // An error sent inside the stream after the content.
  bool StreamError = false;
  std::string StreamErrorType, StreamErrorMessage;
  int Cut = -1;          // the stream ends cleanly after this many events or lines
  bool Stall = false;    // after the content, nothing more until the client goes
  int DelayMS = 0;       // a pause before every write but the first
  // Each event or line written in pieces of at most this many bytes (0:
  // whole), so a reader gets it across several reads.
  int Split = 0;
  bool Pings = false;      // the wire's keep-alive between all events
  bool KeepAlive = false;  // a stall sends keep-alives every 50 ms meanwhile
  int64_t Oversize = 0;  // bytes of text sent at full speed after the pieces
  // OpenAI-compatible wire: chunks sent as they are (JSON texts) in place of
  // the ones made from the members above, and whether "[DONE]" ends them.
  std::vector<std::string> Chunks;
  bool Done = true;
  // OpenAI-compatible wire: every fragment of a call repeats its whole name,
  // as some compatible servers do.
  bool RepeatNames = false;
  // The HTTP error's body: "" the wire's own form, "google" Google's
  // {"error":{"code","message","status"}} (ErrorType as the status),
  // "google-list" a list holding that.
  std::string ErrorShape;
  // The counts sent this many times, each report the total so far (the
  // last one whole): Anthropic's message_delta, the chat wire's usage chunk.
  int Usages = 1;
};

// The script's JSON form: a list of objects with the members text (a text
// or a list of pieces), thinking, calls ([{id, name, args}]), stop, usage
// ({input, output, cache_read, cache_write}), status, error ({type,
// message}), retry_after (a number or a text), should_retry, stream_error
// ({type, message}), cut, stall, delay (milliseconds), split (bytes),
// pings, keep_alive, oversize, chunks, done, repeat_names, error_shape and
// usages.
[[nodiscard]] base::Result<std::vector<Answer>> ParseScript(std::string_view json);

struct Options {
  fakellm::Wire Wire = Wire::Anthropic;
  std::vector<Answer> Script;
  // Anthropic: the x-api-key let in, OpenAI and Vertex: the bearer key;
  // empty lets in any that is not empty.
  std::string Key;
  std::vector<std::string> Capabilities{"completion", "tools"};  // Ollama's /api/show
  int64_t Context = 0;  // Ollama: the context length /api/show reports; 0 none
  std::string Record;   // a file each request is appended to as a JSON line
  // Vertex: serve HTTPS with a CA made at start, written with a
  // service-account key (an RSA key made at start) and a user login whose
  // token_uri is this server's /token into this folder as ca.pem,
  // service-account.json and user-login.json; /token checks the signed
  // assertion or the refresh form, and the two paths then take only the
  // tokens it gave out.
  std::string TLSDir;
  // Vertex: /token refuses every grant, quoting the form it got (decoded,
  // then as sent) in error_description, as some token services do.
  bool TokenEcho = false;
};

struct Recorded {
  std::string Path;
  std::vector<std::pair<std::string, std::string>> Header;  // names in lower case
  std::string Body;
  // The first value of a header field (name in lower case), or empty.
  std::string Field(std::string_view name) const;
};

class Server {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<Server>> Start(Options o);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const;
  std::vector<Recorded> Requests() const;
  // Text pieces written to clients so far.
  int PiecesSent() const;
  // Tokens /token gave out so far.
  int Exchanges() const;

  struct state;

 private:
  Server() = default;
  std::shared_ptr<state> s_;
  struct http;
  std::unique_ptr<http> h_;
};

}  // namespace vantrel::fakellm
