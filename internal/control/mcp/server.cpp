// The JSON-RPC side: reading lines, dispatching methods, writing replies.
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/format.h"
#include "base/syserr.h"
#include "internal/control/mcp/bridge.h"
#include "internal/control/mcp/mcp.h"

namespace vantrel::mcp {

namespace {

// Newest first.
constexpr std::array<const char*, 4> kVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

constexpr const char* kInstructions =
    "Vantrel is a desktop app showing the owner's systems. These tools read what it shows and move its view, "
    "which the owner watches. propose_action only asks: the owner confirms in the app.";

// Written out because std::isspace depends on the locale and is undefined for a negative char,
// which UTF-8 bytes can be.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result still points into the caller's bytes. Trimming also takes the carriage return of a
// line that ends in CR LF.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Every queued task is finished before the workers are told to stop. Clearing the threads joins
// them, which must happen while the mutex and the condition variable still exist.
callPool::~callPool() {
  wait();
  for (auto& t : threads_) t.request_stop();
  cv_.notify_all();
  threads_.clear();
}

// Blocks the caller while the queue is full, which is how the reader is held back. With a bound of
// 16 MiB and 10 MiB queued, a task of 6 MiB goes in and one of 7 MiB waits.
void callPool::run(std::function<void()> task, size_t weight) {
  std::unique_lock l(mu_);
  // An empty queue takes any task, so that one heavier than the bound
  // still runs.
  cv_.wait(l, [&] {
    return queue_.empty() || (queue_.size() < maxQueued_ && queuedBytes_ + weight <= maxBytes_);
  });
  // Counts tasks queued and running alike, so wait cannot see 0 between a task leaving the queue
  // and its end.
  busy_++;
  queue_.push_back({std::move(task), weight});
  queuedBytes_ += weight;
  if (idle_ > 0) {
    // Workers, run and wait share one condition variable, so all are woken: a single wake-up could
    // go to a waiter whose condition is still false and be lost.
    cv_.notify_all();
    return;
  }
  // Threads are started only on demand, up to the limit, and then stay until the pool is
  // destroyed.
  if (threads_.size() < static_cast<size_t>(workers_)) threads_.emplace_back([this](std::stop_token stop) { work(stop); });
}

void callPool::wait() {
  std::unique_lock l(mu_);
  cv_.wait(l, [this] { return busy_ == 0; });
}

void callPool::work(std::stop_token stop) {
  std::unique_lock l(mu_);
  for (;;) {
    idle_++;
    // On a stop request this returns whether the queue holds a task, so a worker leaves only when
    // nothing is queued.
    bool got = cv_.wait(l, stop, [this] { return !queue_.empty(); });
    idle_--;
    if (!got) return;
    queuedTask next = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= next.weight;
    cv_.notify_all();  // room in the queue
    // The task runs without the lock, so that run and the other workers can go on meanwhile.
    l.unlock();
    next.task();
    // Destroys the task and what it captured before busy_ falls, so that nothing of it is left
    // when wait returns.
    next.task = nullptr;
    l.lock();
    busy_--;
    cv_.notify_all();
  }
}

mcpServer::mcpServer(DialFn dial, int outFd, std::string version, int maxCalls, size_t maxQueued,
                     size_t maxQueuedBytes)
    : dial_(std::move(dial)), out_(outFd), version_(std::move(version)), calls_(maxCalls, maxQueued, maxQueuedBytes) {}

// Reads until the input ends, which gives an empty error, or until a line is too long or a read
// fails. Messages are handled one by one on this thread; only tool calls leave it.
base::Error mcpServer::serve(const base::Context& ctx, int inFd) {
  std::string buf;
  size_t scanned = 0;  // bytes of buf known to hold no line feed
  base::Error failed;
  bool ended = false;
  char chunk[65536];
  while (!ended) {
    size_t nl = buf.find('\n', scanned);
    if (nl == std::string::npos) {
      scanned = buf.size();
      // A line of 1048575 bytes with its line feed just fits; 1048576 bytes without one end the
      // loop.
      if (buf.size() >= kMaxLine) {
        failed = base::New("a line of input is longer than 1 MiB");
        break;
      }
      // Reading no more than the room left keeps buf within kMaxLine. The check above makes that
      // room at least one byte, so a result of 0 can only mean the end of input.
      ssize_t n = ::read(inFd, chunk, std::min(sizeof chunk, kMaxLine - buf.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = base::Errorf("reading the input: %s", base::ErrnoText(errno));
        break;
      }
      if (n > 0) {
        buf.append(chunk, static_cast<size_t>(n));
        continue;
      }
      // The end of input: a last line without its line feed still counts.
      ended = true;
      nl = buf.size();
    }
    // A view into buf, so buf must stay as it is until the message has been handled.
    std::string_view line = trimSpace(std::string_view(buf).substr(0, nl));
    if (!line.empty()) {
      doc msg;
      const doc* method = nullptr;
      bool ok = parseDoc(line, msg) && msg.is_object();
      if (ok) {
        method = memberOf(msg, "method");
        ok = !method || method->is_string() || method->is_null();
      }
      if (!ok) {
        // An array lands here too, so a batch gets one error with a null id.
        write(nullptr, nullptr, -32700, "not a JSON-RPC message");
      } else {
        handle(ctx, memberOf(msg, "id"), method && method->is_string() ? method->get<std::string>() : std::string(),
               memberOf(msg, "params"));
      }
    }
    buf.erase(0, std::min(buf.size(), nl + 1));
    // What is left may already hold further lines, so the search starts from the front again.
    scanned = 0;
  }
  // The queued calls use this object and still owe replies, so they finish before serve returns,
  // after a failure as well.
  calls_.wait();
  return failed;
}

void mcpServer::handle(const base::Context& ctx, const doc* id, const std::string& method, const doc* params) {
  // Notifications, and the agent's own answers, get nothing.
  if (method.empty() || !id) return;
  if (method == "ping") {
    reply(id, doc::object());
  } else if (method == "initialize") {
    reply(id, initialize(params));
  } else if (method == "tools/list") {
    // This asks the app on the reading thread, so no later line is read until the list is there.
    auto tools = listTools(ctx);
    if (tools) reply(id, *tools);
    else write(id, nullptr, -32600, tools.error().Text());
  } else if (method == "tools/call") {
    const doc* name = params ? memberOf(*params, "name") : nullptr;
    if (!name || !name->is_string() || name->get_ref<const std::string&>().empty()) {
      write(id, nullptr, -32602, "tools/call needs a tool's name");
      return;
    }
    const doc* arguments = memberOf(*params, "arguments");
    std::string called = name->get<std::string>();
    size_t weight = called.size() + (arguments ? compactText(*arguments).size() : 0);
    // The task holds copies, because id and arguments point into a message that is gone when the
    // next line is read. Calls may finish in another order than they came; the agent matches
    // replies by id.
    calls_.run(
        [this, ctx, id = *id, name = std::move(called), args = arguments ? std::optional<doc>(*arguments) : std::nullopt] {
          reply(&id, callTool(ctx, name, args));
        },
        weight);
  } else {
    write(id, nullptr, -32601, "no method " + method);
  }
}

// A known version is given back as asked: 2025-03-26 stays 2025-03-26. A missing or unknown one
// gets the first of the table, 2025-11-25.
doc mcpServer::initialize(const doc* params) const {
  std::string asked;
  if (params) {
    const doc* v = memberOf(*params, "protocolVersion");
    if (v && v->is_string()) asked = v->get<std::string>();
  }
  std::string version = kVersions[0];
  for (const char* v : kVersions) {
    if (asked == v) version = v;
  }
  return objectOf({
      {"protocolVersion", version},
      {"capabilities", objectOf({{"tools", doc::object()}})},
      {"serverInfo", objectOf({{"name", "vantrel"}, {"title", "Vantrel"}, {"version", version_}})},
      {"instructions", kInstructions},
  });
}

void mcpServer::reply(const doc* id, const doc& result) { write(id, &result, 0, ""); }

// With a result, code and message are ignored; without one the line carries an error. The whole
// line is built before the lock is taken, so the lock covers only the writing.
void mcpServer::write(const doc* id, const doc* result, int code, const std::string& message) {
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":";
  if (id) writeDoc(line, *id);
  else line += "null";
  if (result) {
    line += ",\"result\":";
    writeDoc(line, *result);
  } else {
    line += ",\"error\":";
    writeDoc(line, objectOf({{"code", code}, {"message", message}}));
  }
  line += "}\n";
  std::lock_guard l(mu_);
  // A write may take only part of the line. The lock is held until the rest is out, so that no
  // other reply lands in the middle.
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(out_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the agent went away; nothing to tell it
    off += static_cast<size_t>(n);
  }
}

}  // namespace vantrel::mcp
