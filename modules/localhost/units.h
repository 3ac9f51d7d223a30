#pragma once
// systemd units: what the manager lists, the properties used, the judgement
// of whether a unit should run, and the watcher that keeps units across
// polls (stopped ones for a while) and collects their state changes.
//
// Threading: a unitWatcher is used only with the module lock held (the
// poll, Discover, the journal batches that set stop notes). The source it
// opens waits for bus replies on the calling thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "sdk/model/record.h"

namespace vantrel::localhost {

using timePoint = std::chrono::system_clock::time_point;

// One entry of ListUnits, members in the reply's order.
struct unitReply {
  std::string Name;
  std::string Description;
  std::string LoadState;
  std::string ActiveState;
  std::string SubState;
  std::string Following;
  std::string Path;
  uint32_t JobID = 0;
  std::string JobType;
  std::string JobPath;
};

struct unitDeps {
  std::vector<std::string> hard;  // Requires, Requisite, BindsTo
  std::vector<std::string> soft;  // Wants
};

struct unitProps {
  unitDeps deps;
  bool enabled = false;
  std::string fileState;
  std::string svcType;
  bool remain = false;
  std::string result;
  std::vector<std::string> triggeredBy;
  timePoint activeSince{};  // the zero time when unknown
};

// A property value as the bus gave it; types the units do not use are
// kept as none, so they read as empty.
using propValue = std::variant<std::monostate, std::string, bool, uint64_t, std::vector<std::string>>;
using propMap = std::unordered_map<std::string, propValue>;

unitProps propsFrom(const propMap& m);

struct unit : unitReply {
  unitProps props;
  bool requested = false;  // a stop was asked for since it last became active
  bool wanted = false;     // meant to be running
  bool oneshot() const { return props.svcType == "oneshot" && !props.remain; }
};

// The text after the last "." of a unit name (the whole name without one).
std::string_view unitType(std::string_view name);

// Stop notes: when a stop job was first seen for a unit since it last
// became active, by unit name.
using stopNotes = std::unordered_map<std::string, timePoint>;

// Sets requested and wanted of u against the whole list.
unit judged(const std::vector<unit>& list, const stopNotes& stops, unit u);

// Judges every unit of list; the look-ups are built once for the list.
void judgeAll(std::vector<unit>& list, const stopNotes& stops);

// The entity status of a unit.
model::Status unitStatus(const unit& u);

struct unitChange {
  std::string name;
  std::string from;
  std::string to;
  timePoint at;
  unit u;  // after the change, judged
};

class unitSource {
 public:
  virtual ~unitSource() = default;
  [[nodiscard]] virtual base::Result<std::vector<unitReply>> units(const base::Context& ctx) = 0;
  [[nodiscard]] virtual base::Result<unitProps> details(const base::Context& ctx, const unitReply& u) = 0;
  virtual void close() = 0;
};

class unitSystem {
 public:
  virtual ~unitSystem() = default;
  [[nodiscard]] virtual base::Result<std::unique_ptr<unitSource>> connect(const base::Context& ctx) = 0;
  virtual std::string name() const = 0;
};

// What connect gives when the machine is not run by systemd.
extern const base::Error errNoSystemd;  // "systemd not available"

class unitWatcher {
 public:
  // sys may be null: no units are read.
  unitWatcher(unitSystem* sys, std::vector<std::string> types, base::Duration keep)
      : sys_(sys), types_(std::move(types)), keep_(keep) {}
  ~unitWatcher() { close(); }
  unitWatcher(const unitWatcher&) = delete;
  unitWatcher& operator=(const unitWatcher&) = delete;

  std::vector<unit> read(const base::Context& ctx, timePoint now);
  void close();

  // The changes since the last take.
  std::vector<unitChange> takeChanges() { return std::exchange(changes_, {}); }
  const std::string& note() const { return note_; }
  // Stop jobs seen in the journal.
  void stopSeen(const std::string& name, timePoint at) { stops_.try_emplace(name, at); }
  void startSeen(const std::string& name) { stops_.erase(name); }
  const stopNotes& stops() const { return stops_; }

 private:
  struct cachedProps {
    std::string active;
    unitProps props;
  };
  struct seenUnit {
    unit u;
    timePoint stopped{};
  };
  bool connected(const base::Context& ctx, timePoint now);
  void fail(const base::Error& err, timePoint now);
  bool watched(const unitReply& r) const;
  std::vector<unit> remember(std::vector<unit> listed, timePoint now);

  unitSystem* sys_;
  std::vector<std::string> types_;
  base::Duration keep_;
  std::unique_ptr<unitSource> src_;
  std::unordered_map<std::string, cachedProps> props_;
  std::unordered_map<std::string, seenUnit> seen_;
  stopNotes stops_;
  std::vector<unitChange> changes_;
  std::vector<unit> last_;
  bool listed_ = false;
  std::string note_;
  timePoint retry_{};
  bool absent_ = false;
};

}  // namespace vantrel::localhost
