#pragma once
// The meeting point of the shell and the modules of kind "internal": the
// shell records frames, reports events and installs three hooks (bus
// traffic, the log, the module states); the module reads them on its ticks.
// One probe serves the process, SharedProbe; its zero state is ready to use.
//
// Threading: RecordFrame runs on the main thread and takes no lock; the
// hooks are published pointers replaced whole and called on the reader's
// thread; Report and takeReported share one mutex. Any thread may call any
// member.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/published.h"
#include "sdk/data/freshness.h"
#include "sdk/model/record.h"

namespace vantrel::self {

// Why a window was drawn.
enum class FrameReason : uint8_t { Input = 0, Animation = 1, World = 2, Series = 3, Live = 4, Desktop = 5 };
inline constexpr size_t kFrameReasons = 6;
// "input" ... "desktop"; "reason(N)" outside the table.
std::string String(FrameReason r);
inline std::string FormatArg(FrameReason r) { return String(r); }

struct BusTraffic {
  int64_t Topics = 0;
  uint64_t Published = 0;  // summed over the topics, since start
  uint64_t Dropped = 0;    // missed by full subscriber queues, summed
};

struct LogTail {
  std::vector<std::string> Lines;  // oldest first
  uint64_t Next = 0;               // the number the next line will get
};

// Numbered log lines, read by cursor. Lines no longer held are skipped.
class LogSource {
 public:
  virtual ~LogSource() = default;
  virtual LogTail Since(uint64_t cursor) const = 0;
};

// One configured module instance as the shell reports it.
struct ModuleState {
  model::ModuleID Name;
  std::string Kind;
  data::State State = data::State::Live;
  std::string Err;
  std::string Note;
  bool Off = false;
  bool Locked = false;
  int64_t PID = 0;  // an external module's running child; else 0
  std::string Package;
  std::string Version;
};

using BusFunc = std::function<BusTraffic()>;
using ModulesFunc = std::function<std::vector<ModuleState>()>;

// The frame counters the module takes on each tick.
struct FrameSample {
  int64_t count = 0;
  int64_t sum = 0;  // nanoseconds
  int64_t max = 0;  // nanoseconds
};

class Probe {
 public:
  static constexpr size_t kMaxReported = 256;

  // ---- the shell's side ----

  // One drawing pass that took d. A reason outside the table still counts
  // the frame, under no reason. No lock, no allocation.
  void RecordFrame(base::Duration d, FrameReason why);
  // Replace the hook whole; an empty function clears it.
  void SetBus(BusFunc fn);
  void SetLog(std::shared_ptr<const LogSource> source);
  void SetModules(ModulesFunc fn);
  // Queues an event for the module; dropped while kMaxReported wait.
  void Report(model::Event event);
  // Frames drawn for why since the process started.
  uint64_t Frames(FrameReason why) const;

  // ---- the module's side ----

  std::vector<model::Event> takeReported();
  // The hook's traffic and true; zero and false without a hook.
  std::pair<BusTraffic, bool> busTraffic() const;
  // Empty without a hook.
  std::vector<ModuleState> moduleStates() const;
  std::shared_ptr<const LogSource> log() const { return log_.Load(); }
  // Swaps the three frame counters to 0, one after another.
  FrameSample takeFrames();

 private:
  struct frameStats {
    std::atomic<int64_t> count{0};
    std::atomic<int64_t> sum{0};
    std::atomic<int64_t> max{0};
  };

  frameStats frames_;
  std::array<std::atomic<uint64_t>, kFrameReasons> why_{};
  base::Published<BusFunc> bus_;
  base::Published<LogSource> log_;
  base::Published<ModulesFunc> modules_;
  std::mutex mu_;
  std::vector<model::Event> reported_;  // guarded by mu_
};

// The process's probe, ready from load time.
extern Probe SharedProbe;

}  // namespace vantrel::self
