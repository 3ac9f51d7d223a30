#pragma once
// The action log: one JSON line per ended proposal (declined, run and ok,
// or failed) in actions.jsonl, kept to its newest lines by a trim through a
// temporary file and a rename; each outcome is also handed to Report as a
// world event. Last reads the newest entries back for the view, and
// actionsText writes them for people.
//
// Threads: any. Writes, counting and trimming take the log's lock; Last
// holds it only while it reads the file. Report is called outside it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/timeaxis/timeaxis.h"
#include "sdk/model/record.h"
#include "sdk/module/action.h"
#include "sdk/module/module.h"

namespace vantrel::kernel {
class Logger;
}

namespace vantrel::actionlog {

inline constexpr int64_t kKeep = 10000;
// A larger file is not read.
inline constexpr size_t kMaxBytes = 64u << 20;

// One line of the file.
struct Entry {
  model::TimePoint At{};
  std::string Action;
  std::string Entity;
  std::string Instance;
  module::Params Params;
  std::string Proposer;
  std::string Outcome;  // "ok", "failed" or "declined"
  std::string Message;

  // The action and its parameters as name=value, by name.
  std::string what() const;
  model::Event event() const;
  // One compact JSON object, no line feed.
  std::string encode() const;
};

// The line decoded leniently (names in any case, unknown ones ignored, the
// last repeat counts); none when it is not such an object.
std::optional<Entry> decode(std::string_view line);

// The action and its parameters as name=value sorted by name.
std::string describe(std::string_view action, const module::Params& params);

class Log {
 public:
  std::string Path;
  int64_t Keep = 0;  // 0: kKeep
  std::function<void(model::Event)> Report;
  // The clock of At; empty: the system's.
  std::function<model::TimePoint()> Now;

  [[nodiscard]] base::Error Declined(const module::ActionRequest& req, std::string_view by);
  [[nodiscard]] base::Error Done(const module::ActionRequest& req, std::string_view by,
                                 const module::ActionResult& res, const base::Error& err);
  [[nodiscard]] base::Error add(const module::ActionRequest& req, std::string_view by, std::string_view outcome,
                                std::string_view message);
  // The newest n entries that decode, newest first.
  [[nodiscard]] base::Result<std::vector<Entry>> Last(size_t n);

  // What the log holds in count, for tests: lines and whether counted.
  std::pair<int64_t, bool> count();

 private:
  base::Error append(const Entry& e);
  base::Error trim(int64_t keep);

  std::mutex mu_;
  int64_t lines_ = 0;
  bool counted_ = false;
};

// The file's content (missing: none, no error), at most kMaxBytes.
[[nodiscard]] base::Result<std::string> readLog(const std::string& path, bool* missing = nullptr);
// How many lines content holds: one final line feed dropped, then split at
// every line feed (so empty content is one empty line).
int64_t lineCount(std::string_view content);

// The view's text of entries, their times in zone.
std::string actionsText(const std::vector<Entry>& entries, timeaxis::Location zone);

// The log at the state folder's actions.jsonl reporting to report; none,
// with the warning "actions are not logged", when the paths are unknown.
std::shared_ptr<Log> actionLogAt(kernel::Logger& log, std::function<void(model::Event)> report);

}  // namespace vantrel::actionlog
