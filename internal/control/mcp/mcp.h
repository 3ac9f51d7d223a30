#pragma once
// The mcp subcommand: an AI agent speaks JSON-RPC 2.0 (the Model Context
// Protocol's tools) on standard input and output, one message a line, and
// each tool call becomes one request on the running app's control socket.
// The bridge keeps no state between messages.
//
// Threads: CLI runs the reader on the caller's thread; each tool call runs
// on a task of its own (at most kMaxCalls at once, the rest waiting in a
// bounded queue) and every reply is one whole line written under one lock.
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "internal/control/control.h"

namespace vantrel::mcp {

// The tool calls sent to the app at once: as many as its socket handles,
// so that none is answered busy.
inline constexpr int kMaxCalls = control::kSlots;
// The calls that wait for one of them, and the bytes of their lines; the
// reader waits while the queue is full.
inline constexpr size_t kMaxQueued = 1024;
inline constexpr size_t kMaxQueuedBytes = 16 * 1024 * 1024;
// The longest input line with its line feed.
inline constexpr size_t kMaxLine = 1024 * 1024;
// The longest answer line from the app with its newline.
inline constexpr size_t kMaxAnswer = 4 * 1024 * 1024;

// The usage text, two lines without the last newline.
extern const char* const kUsage;

// The body of `vantrel mcp`: 0 when the input ends, 1 on a failure (no app
// answering at the start, an input line too long or unreadable), 2 on bad
// usage. Standard output carries only JSON-RPC lines. When ctx ends (SIGINT,
// SIGTERM) every tool call still answering, and every later one, reports
// that the bridge is closing; the input's end still ends it. version is the
// program's, for the agent. socketPath defaults to the Paths record's.
int CLI(const base::Context& ctx, const std::vector<std::string>& args, std::FILE* in, std::FILE* out,
        std::FILE* err, const std::string& version, const control::PathFn& socketPath = {});

}  // namespace vantrel::mcp
