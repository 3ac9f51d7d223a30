#pragma once
// What passes between the conversation loop and a language-model provider:
// the provider-neutral records of a request and its streamed answer, the
// Provider interface, and Stream, which turns a provider's produce function
// into the event queue every provider gives back.
//
// Threads: the records are plain values, any thread. Chat and Stream may be
// called from any thread; each answer is produced on a task of its own (a
// std::jthread owned by the Events handle that Chat gives), which hands
// every event to the reader through a queue without room. Destroying the
// handle closes the queue, so the producer's last sends give up, and joins
// the task; no task outlives its handle.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace vantrel::nl {

// 0 user, 1 assistant, 2 tool.
enum class Role : int { User = 0, Assistant = 1, Tool = 2 };

// "user", "assistant", "tool"; any other value "role " and its number.
std::string String(Role r);
inline std::string FormatArg(Role r) { return String(r); }
std::string MarshalText(Role r);
// Exactly "user", "assistant" or "tool"; else "no role %q".
[[nodiscard]] base::Result<Role> UnmarshalText(std::string_view text);

struct ToolSpec {
  std::string Name;
  std::string Description;
  std::string Schema;  // raw JSON
  bool operator==(const ToolSpec&) const = default;
};

struct ToolCall {
  std::string ID;
  std::string Name;
  std::string Args;  // raw JSON: an object of texts; empty means none
  bool operator==(const ToolCall&) const = default;
};

struct ToolResult {
  std::string CallID;
  std::string Text;
  bool IsError = false;
  bool operator==(const ToolResult&) const = default;
};

struct Message {
  nl::Role Role = Role::User;
  std::string Text;
  std::vector<ToolCall> Calls;
  std::string Replay;  // raw JSON, a provider's own record
  std::vector<ToolResult> Results;
  bool operator==(const Message&) const = default;
};

struct Request {
  std::string System;
  std::vector<ToolSpec> Tools;
  std::vector<Message> Messages;
  int64_t MaxTokens = 0;
  bool operator==(const Request&) const = default;
};

struct Usage {
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
  bool operator==(const Usage&) const = default;
};

enum class EventKind : int { Text = 0, ToolCall = 1, Replay = 2, Usage = 3, Done = 4, Error = 5 };

// "text", "tool call", "replay", "usage", "done", "error".
std::string String(EventKind k);
inline std::string FormatArg(EventKind k) { return String(k); }

// Only the field the kind names is meaningful.
struct Event {
  EventKind Kind = EventKind::Text;
  std::string Text;
  ToolCall Call;
  std::string Replay;
  nl::Usage Usage;
  base::Error Err;

  static Event OfText(std::string text);
  static Event OfCall(ToolCall call);
  static Event OfReplay(std::string replay);
};

struct Caps {
  bool Tools = false;
  bool Streaming = false;
  bool Caching = false;
  bool operator==(const Caps&) const = default;
};

// The reading end of one answer. Events come in the order the provider made
// them: texts, tool calls and replays; then a usage and a done event, or one
// error event; then the close. Move-only; destroying it stops reading.
class Events {
 public:
  Events() = default;
  Events(std::shared_ptr<base::Chan<Event>> queue, std::jthread task);
  Events(Events&&) noexcept = default;
  Events& operator=(Events&& other) noexcept;
  ~Events();

  // The next event, or nothing once the queue has closed.
  std::optional<Event> Next();
  // The next event unless ctx ends first (then its error).
  base::Result<Event> Next(const base::Context& ctx);

 private:
  void stop();
  std::shared_ptr<base::Chan<Event>> q_;
  std::jthread task_;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual nl::Caps Caps() const = 0;
  // Gives the answer's queue at once; the work stops when ctx ends.
  virtual Events Chat(const base::Context& ctx, const Request& req) = 0;
};

// Offers one event; true once the reader took it, false when the context
// ended (or the reader stopped) first. A producer stops on false.
using Send = std::function<bool(Event)>;
// Sends the texts, tool calls and replays of one answer; gives its usage.
using Produce = std::function<base::Result<Usage>(const Send& send)>;

// Runs produce on a task of its own. When it returns: the context's error
// if the context has ended, else produce's error, else a usage and a done
// event; then the queue closes.
Events Stream(const base::Context& ctx, Produce produce);

// JSON forms, keys in the order of the fields; empty optional members left
// out; raw JSON written as the value it holds (compacted). Texts are
// escaped as the request log writes them (<, >, & and U+2028/U+2029 too).
// Fails only when a raw member is not valid JSON.
[[nodiscard]] base::Error AppendJSON(std::string& out, const Request& req);
[[nodiscard]] base::Error AppendJSON(std::string& out, const Message& msg);
void AppendJSON(std::string& out, const Usage& usage);
[[nodiscard]] base::Result<std::string> ToJSON(const Request& req);
[[nodiscard]] base::Result<std::string> ToJSON(const Message& msg);

// Reading the same forms back; unknown keys are ignored.
[[nodiscard]] base::Result<Request> ParseRequest(std::string_view json);
[[nodiscard]] base::Result<Message> ParseMessage(std::string_view json);
[[nodiscard]] base::Result<Usage> ParseUsage(std::string_view json);

}  // namespace vantrel::nl
