#pragma once
// Following and applying the configuration file while the windowed program
// runs. The watch observes the file's folder (and, when the path leads
// through links elsewhere, the real file's folder) with inotify, waits until
// the file has been quiet for 250 ms, reads it through the bounded reader and
// hands the content on when its SHA-256 differs from the last content seen.
// The reload driver runs one reload task at a time (read, strict parse, diff
// against the configuration in force, build the added and changed module
// instances) and lets at most one more wait behind it; the loop applies the
// result between frames (reload_apply.cpp). Also the texts a reload reports.
//
// Threads: a configWatch has one task; it alone reads the file for the watch,
// keeps the digest and puts content into saved. A reload task works on its
// own copy of the configuration and touches no application state; its result
// crosses over done. Everything else, the driver included, belongs to the
// main thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "internal/kernel/config.h"
#include "internal/kernel/diff.h"
#include "internal/module/host.h"

namespace vantrel::kernel {
class Logger;
}
namespace vantrel::module {
class Registry;
}

namespace vantrel::app {

using digest = std::array<uint8_t, 32>;
digest sha256(std::string_view bytes);

// One running watch of the configuration file.
class configWatch {
 public:
  static constexpr base::Duration kQuiet = 250 * base::Millisecond;

  // Watches path's folder and, when resolving its links gives another path,
  // that path's folder. seen is the content already in force: its digest is
  // the one remembered. wake, which may be empty, runs after each delivery.
  [[nodiscard]] static base::Result<std::unique_ptr<configWatch>> watchFile(const std::string& path,
                                                                            kernel::Logger& log,
                                                                            std::string_view seen,
                                                                            std::function<void()> wake = {});
  ~configWatch();
  configWatch(const configWatch&) = delete;
  configWatch& operator=(const configWatch&) = delete;

  // Wakes the task, waits for it to end and closes the watcher; twice is
  // harmless.
  void close();
  // The newest content read (capacity 1, the stale one dropped).
  base::Chan<std::string>& saved() { return saved_; }
  // The file changed but could not be read (too big, not a regular file,
  // gone) since the last call: the driver reads it again and says why.
  bool takeUnreadable() { return unreadable_.exchange(false); }
  // The task has ended (a watched folder went away); the driver then counts
  // as not watching.
  bool ended() const { return ended_.load(); }
  // An applied reload's content becomes the one remembered.
  void remember(std::string_view content);
  // The paths that count, clean: the configured one, then the resolved one.
  const std::vector<std::string>& names() const { return names_; }
  // Reads made when the quiet time ran out, and contents delivered.
  int64_t reads() const { return reads_.load(); }
  int64_t delivered() const { return delivered_.load(); }

 private:
  configWatch(kernel::Logger& log, std::function<void()> wake);
  void run();
  bool events(std::chrono::steady_clock::time_point& due, bool& armed);
  void fire();

  kernel::Logger& log_;
  int fd_ = -1;    // inotify
  int stop_ = -1;  // eventfd that close writes
  std::vector<std::string> names_;
  std::map<int, std::string> folders_;  // watch descriptor to folder
  base::Chan<std::string> saved_;
  std::mutex mu_;
  digest seen_{};
  std::atomic<bool> ended_{false};
  std::atomic<bool> unreadable_{false};
  std::function<void()> wake_;
  std::atomic<int64_t> reads_{0}, delivered_{0};
  std::jthread task_;
};

// What a successful reload task produces.
struct configChange {
  kernel::Config cfg;
  kernel::ConfigDiff diff;
  std::map<std::string, modhost::Instance> built;  // added and changed entries
  std::string text;                                // the content parsed
};

// A reload task's result.
struct reloaded {
  configChange c;
  base::Error err;
  bool asked = false;
};

// Strict parse, diff against inForce, and the instances of the added and
// changed entries built (none started); failures through reloadError.
[[nodiscard]] base::Result<configChange> parseChange(const base::Context& ctx, const module::Registry& reg,
                                                     std::string content, const kernel::Config& inForce);
// The file read through the bounded reader, then parseChange.
[[nodiscard]] base::Result<configChange> readConfig(const base::Context& ctx, const module::Registry& reg,
                                                    const std::string& path, const kernel::Config& inForce);

// The error a reload reports: double- and back-quoted strings removed with
// the blank before them, then scrubbed as module texts are; no wrapped cause.
base::Error reloadError(const base::Error& err);

// The place parts of a note ("1 place added", "2 places moved", ... or
// "places changed"); none when the places did not change.
std::vector<std::string> placeNote(bool changed, const kernel::Places& old, const kernel::Places& next);
// The one-line note of an applied reload; empty when nothing shows.
std::string changeNote(const kernel::Places& old, const kernel::Places& next,
                       const std::function<bool(std::string_view)>& heldBack, const kernel::ConfigDiff& d);

// The reload driver.
class reloads {
 public:
  reloads(base::Context ctx, const module::Registry& reg, std::string path, std::function<void()> wake = {});
  ~reloads();
  reloads(const reloads&) = delete;
  reloads& operator=(const reloads&) = delete;

  // Starts a reload task with content (none: the task reads the file), or
  // folds the request into the one waiting.
  void start(std::optional<std::string> content, bool asked, const kernel::Config& inForce);
  // A finished result, without waiting.
  std::optional<reloaded> finished() { return done_.TryRecv(); }

  base::Context ctx;
  const module::Registry& reg;
  std::string path;
  std::unique_ptr<configWatch> watch;
  bool busy = false;
  bool queued = false;
  bool queuedAsked = false;
  int64_t parsed = 0;
  // The content in force, remembered by a watch that starts.
  std::string seen;
  std::function<void()> wake;

 private:
  base::Chan<reloaded> done_;
  std::jthread task_;
};

}  // namespace vantrel::app
