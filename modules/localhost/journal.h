#pragma once
// The systemd journal as events: the arguments of the followed journalctl
// child, the parsing of its JSON lines, and the line reader over its output.
// The follower and the batches are members of Module (journal.cpp).
//
// Threading: the functions share no state. A journalStream is read by one
// thread (the follower); capped is written by another and has its own lock.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sdk/model/record.h"
#include "modules/localhost/units.h"

namespace vantrel::localhost {

struct journalEntry {
  std::string cursor;
  timePoint at;
  int priority = 6;
  std::string unit;     // _SYSTEMD_UNIT
  std::string object;   // UNIT, for process 1 only
  std::string jobType;  // JOB_TYPE, for process 1 only
  std::string ident;    // SYSLOG_IDENTIFIER
  int64_t pid = 0;
  std::string message;
};

// The eight priority names, emerg first.
extern const std::string_view kPriorityNames[8];
model::Severity severityOf(int priority);

std::vector<std::string> journalArgs(int priority, int64_t backlog, std::string_view cursor);

// One line of journalctl --output=json.
[[nodiscard]] base::Result<journalEntry> parseJournalEntry(std::string_view line);

// The output of a journal child: read until 0 (the end), then closed.
class journalStream {
 public:
  virtual ~journalStream() = default;
  [[nodiscard]] virtual base::Result<size_t> read(char* buf, size_t n) = 0;
  // Ends the child; its failure, if any.
  [[nodiscard]] virtual base::Error close() = 0;
};

// Hands every line (with its line feed) of s to fn through buf (1 MiB,
// reused across calls); a longer line is skipped whole. fn returns false to
// stop. The end of the stream is no error.
[[nodiscard]] base::Error eachLine(journalStream& s, std::vector<char>& buf,
                                   const std::function<bool(std::string_view)>& fn);

// Keeps the first max bytes written to it.
class capped {
 public:
  explicit capped(size_t max = 512) : max_(max) {}
  void write(const char* p, size_t n);
  // Up to the first line feed, white space trimmed.
  std::string firstLine() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  size_t max_;
};

// The units of a machine and its journal.
class system : public unitSystem {
 public:
  [[nodiscard]] virtual base::Result<std::unique_ptr<journalStream>> journal(const base::Context& ctx,
                                                                             const std::vector<std::string>& args) = 0;
};

}  // namespace vantrel::localhost
