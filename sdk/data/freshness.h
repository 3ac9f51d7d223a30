#pragma once
// The liveness table of the module instances: when each was last drained,
// the gap between its last two sightings and the health it last reported.
// Writers serialise on a mutex and publish a changed copy; readers load the
// current table and never wait for a writer.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/published.h"
#include "sdk/model/vocab.h"

namespace vantrel::data {

// What a module reports about itself.
struct Health {
  bool Disconnected = false;  // it has lost the system it reads
  base::Error Err;            // its current failure
  std::string Note;           // a short remark for status views
  base::Duration Pace;        // how often it expects to report
  uint64_t Catalogue = 0;     // carried for other parts
};

inline constexpr base::Duration kDefaultStaleAfter = 30 * base::Second;

enum class State : uint8_t { Live = 0, Stale = 1, Disconnected = 2, Error = 3 };
std::string String(State s);
inline std::string FormatArg(State s) { return String(s); }

class Freshness {
 public:
  // Steady time: sightings and the now of State come from one clock.
  using Time = std::chrono::steady_clock::time_point;

  explicit Freshness(base::Duration staleAfter = {});  // 0 or less: 30s
  Freshness(const Freshness&) = delete;
  Freshness& operator=(const Freshness&) = delete;

  void Seen(Time now, const std::vector<model::ModuleID>& modules);
  void SetHealth(const model::ModuleID& module, data::Health health);
  // A remark of the world store on the module's data (such as dropped
  // pending links); it outlives SetHealth and is joined to its Note.
  void SetStoreNote(const model::ModuleID& module, std::string note);
  void Forget(const std::vector<model::ModuleID>& modules);

  data::Health Health(const model::ModuleID& module) const;
  data::State State(const model::ModuleID& module, Time now) const;
  std::vector<model::ModuleID> Modules() const;  // sorted by bytes

  base::Duration StaleAfter() const { return staleAfter_; }

 private:
  struct moduleStatus {
    Time lastSeen{};      // zero: never seen
    base::Duration gap;   // between the last two sightings
    data::Health health;
    std::string storeNote;
    base::Duration pace() const;
  };
  using table = std::map<model::ModuleID, moduleStatus>;

  template <class Step>
  void update(const std::vector<model::ModuleID>& modules, Step step);

  base::Duration staleAfter_;
  std::mutex mu_;
  base::Published<table> view_;  // every table made writable, so that one can be reused
  std::shared_ptr<table> spare_;  // the table published before view_'s
};

}  // namespace vantrel::data
