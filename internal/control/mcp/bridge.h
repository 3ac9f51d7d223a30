#pragma once
// The bridge's parts, for its own files and tests: the JSON reading and
// writing it shares, the control exchange and mcpServer.
//
// Threads: mcpServer's serve runs on one reader; handle's tool calls run on
// the pool's tasks, which share only the dial function and the output lock.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vantrel::mcp {

// A JSON value as read: members keep their order and their repeats, so the
// last of a repeated name can be found and raw values go out as they came.
using doc = nlohmann::ordered_json;

// Parses one JSON text whole (white space around it allowed), at most 64
// deep and 1,000,000 values. False for anything else.
[[nodiscard]] bool parseDoc(std::string_view text, doc& out);
// Compact JSON: members in their order, strings with <, >, & and
// U+2028/U+2029 escaped.
void writeDoc(std::string& out, const doc& v);
std::string compactText(const doc& v);
// The value of the member named key (letter case aside), the last one when
// repeated; null when obj is no object or has none.
const doc* memberOf(const doc& obj, std::string_view key);
// The same value with object keys sorted and each repeat's last value kept.
doc sortedDoc(const doc& v);

// A JSON object with these members, in this order.
doc objectOf(std::initializer_list<std::pair<std::string, doc>> members);

// One request to the control socket; no id.
struct controlRequest {
  std::string op;
  int64_t window = 0;
  std::string command;
  std::string tool;
  std::optional<doc> args;
};
// The request line with its newline.
std::string encodeRequest(const controlRequest& r);

// A socket connection to the app, the caller's to close.
using DialFn = std::function<base::Result<int>()>;

// How long a call the app refuses as busy (its slots or connections full,
// the request not run) is sent again before the refusal is the answer.
inline constexpr std::chrono::seconds kBusyRetry{10};

// One control exchange on its own connection: the answer's result (null when
// none) when it says ok, else its error as it stands; a busy refusal is sent
// again for up to kBusyRetry. ctx ending shuts the connection down and fails
// with "vantrel mcp is closing".
[[nodiscard]] base::Result<doc> exchange(const base::Context& ctx, const DialFn& dial, const controlRequest& r);
// The same with the result as text: a JSON string as it stands, any other
// value as its compact JSON.
[[nodiscard]] base::Result<std::string> text(const base::Context& ctx, const DialFn& dial, const controlRequest& r);

extern const char* const kClosing;  // "vantrel mcp is closing"

// The navigate tool over the app's commands (each with id, name, schema).
[[nodiscard]] base::Result<doc> navigateTool(const std::vector<doc>& commands);
// schema with the in_window property added, keys sorted.
[[nodiscard]] base::Result<doc> withWindow(const doc& schema);
// in_window taken out of arguments (0 when absent); arguments left empty
// become none.
struct takenWindow {
  std::optional<doc> arguments;
  int64_t window = 0;
};
[[nodiscard]] base::Result<takenWindow> takeWindow(const std::optional<doc>& arguments);
// Every argument as text: strings as they stand, numbers and booleans
// printed; null values left out.
[[nodiscard]] base::Result<std::map<std::string, std::string>> stringArgs(const std::optional<doc>& arguments);

// Runs each task on one of at most `workers` threads; the tasks given
// meanwhile wait in a queue of at most `queued` tasks and `queuedBytes` of
// their weights, and run waits while it is full: nothing is dropped and
// nothing grows without bound.
class callPool {
 public:
  callPool(int workers, size_t queued, size_t queuedBytes)
      : workers_(workers), maxQueued_(queued), maxBytes_(queuedBytes) {}
  ~callPool();
  callPool(const callPool&) = delete;
  callPool& operator=(const callPool&) = delete;
  void run(std::function<void()> task, size_t weight = 0);
  // Waits until every task given has finished.
  void wait();

 private:
  struct queuedTask {
    std::function<void()> task;
    size_t weight;
  };
  void work(std::stop_token stop);
  const int workers_;
  const size_t maxQueued_, maxBytes_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<queuedTask> queue_;
  size_t queuedBytes_ = 0;
  int busy_ = 0;  // given and not finished
  int idle_ = 0;
  std::vector<std::jthread> threads_;
};

class mcpServer {
 public:
  // maxCalls calls run at once; up to maxQueued more wait their turn.
  mcpServer(DialFn dial, int outFd, std::string version, int maxCalls, size_t maxQueued, size_t maxQueuedBytes);

  // Reads messages from inFd until its end (none) or an error (a line too
  // long, a failed read); returns once every tool call has been answered.
  [[nodiscard]] base::Error serve(const base::Context& ctx, int inFd);

  void handle(const base::Context& ctx, const doc* id, const std::string& method, const doc* params);
  doc initialize(const doc* params) const;
  [[nodiscard]] base::Result<doc> listTools(const base::Context& ctx);
  doc callTool(const base::Context& ctx, const std::string& name, const std::optional<doc>& arguments);
  [[nodiscard]] base::Result<std::string> callIn(const base::Context& ctx, const std::string& name,
                                                 const std::optional<doc>& arguments);
  [[nodiscard]] base::Result<std::string> navigate(const base::Context& ctx, const std::optional<doc>& arguments,
                                                   int64_t window);

  void reply(const doc* id, const doc& result);
  void write(const doc* id, const doc* result, int code, const std::string& message);

 private:
  DialFn dial_;
  int out_;
  std::string version_;
  std::mutex mu_;
  callPool calls_;
};

}  // namespace vantrel::mcp
