#pragma once
// The request log: one JSON line per request sent to a language model
// (when, the provider and model, the request as sent, the tokens used and
// any error), appended to a private file that rolls to "<path>.1" before it
// would pass its limit; Logged wraps a provider so that every answer ends by
// writing its line. AppendLine appends one line to a private file, and
// logClipped turns a text into one short line for the narration panel.
//
// Threads: a Log may be used from any thread (its lock serialises writing
// and reading, held across a roll); Logged's Chat runs one task per request
// that forwards the events and writes the line once the answer ends, before
// its queue closes. AppendLine takes no lock: its callers serialise it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/nl/provider.h"

namespace vantrel::nl {

// 10 MiB: the size a log reaches before it rolls when MaxBytes is 0.
inline constexpr int64_t kLogMax = 10LL << 20;
// Each file is read from its last 2 MiB.
inline constexpr int64_t kLogTail = 2LL << 20;

struct LogEntry {
  std::chrono::system_clock::time_point At{};
  std::string Provider;
  std::string Model;
  nl::Request Request;
  nl::Usage Usage;
  std::string Err;
  bool operator==(const LogEntry&) const = default;
};

// The entry's line without its line feed: at (local time, RFC 3339 with the
// zone), provider, model, request, usage, and error when not empty.
[[nodiscard]] base::Result<std::string> ToJSON(const LogEntry& e);
[[nodiscard]] base::Result<LogEntry> ParseLogEntry(std::string_view line);

// The request with every raw value that is not JSON (a replay, a call's
// arguments) replaced by a JSON string of its text.
Request Loggable(const Request& req);

class Log {
 public:
  std::string Path;  // empty: the log is off
  int64_t MaxBytes = 0;
  std::function<void(const base::Error&)> Warn;  // may be empty

  [[nodiscard]] base::Error Append(const LogEntry& e);
  // Up to n entries, newest first: the file's, then the rolled one's.
  [[nodiscard]] base::Result<std::vector<LogEntry>> Last(size_t n);

 private:
  std::mutex mu_;
};

// Appends line (ending in a line feed) to path in one write, creating the
// file 0600 and narrowing a wider one; a last line left without its line
// feed gets one first.
[[nodiscard]] base::Error AppendLine(const std::string& path, std::string_view line);

// p's answers, each logged to log (may be null) under the provider and
// model names once it ends.
std::shared_ptr<Provider> Logged(std::shared_ptr<Provider> p, std::shared_ptr<Log> log, std::string provider,
                                 std::string model);

// One line: words joined by single spaces, backticks as apostrophes,
// adjacent brackets kept apart ("[ [", "] ]"); longer than 600 bytes, the
// first and last 300 with " … N bytes … " between.
std::string logClipped(std::string_view text);

}  // namespace vantrel::nl
