#pragma once
// The log of what changed in the world, grouped into short lines ("3 services
// went crit", "web-1 moved from node-a to node-b"), remembering which groups
// happened out of view and were not seen yet. Fed every committed snapshot;
// answers the news strip, the what-changed panel and the assistant.
//
// Threads: none of its own and no locks; a Log belongs to one thread (the
// main thread).
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/duration.h"
#include "sdk/model/snapshot.h"

namespace vantrel::observe {

using Time = std::chrono::system_clock::time_point;

class Viewer {
 public:
  virtual ~Viewer() = default;
  virtual bool InView(const model::EntityRef& ref) = 0;
};

struct Options {
  base::Duration Interval;         // zero: 10 s
  std::function<Time()> Now;       // empty: the wall clock
  Viewer* View = nullptr;          // absent: nothing is in view
  model::StatusLevel Least = model::StatusLevel::Unknown;  // unknown: warn
};

enum class Op : uint8_t { Status = 0, Appeared = 1, Gone = 2, Event = 3, Moved = 4 };

// What makes changes alike.
struct Change {
  observe::Op Op = Op::Status;
  model::StatusLevel To = model::StatusLevel::Unknown;
  std::string Event;
  std::string From, Onto;
  bool operator==(const Change&) const = default;
};

struct Group {
  uint64_t ID = 0;
  model::Kind Kind;
  observe::Change Change;
  model::StatusLevel Worst = model::StatusLevel::Unknown;
  std::vector<model::EntityRef> Refs;
  std::vector<std::string> Names;
  int64_t N = 0;
  Time First{}, Last{};
  bool Seen = false;

  std::string Text() const;
  void AppendText(std::string& buf) const;
};

inline constexpr size_t kMaxGroups = 200;
inline constexpr int kKept = 5;

class Log {
 public:
  explicit Log(Options o);

  void Feed(const model::SnapshotPtr& snap);
  std::vector<Group> Groups() const;
  void SeeInView();
  void See(uint64_t id);
  void SeeAll();
  uint64_t Version() const { return ver_; }
  // Appends the headline and "+N more" to buf: (text, id of the newest
  // unseen group or 0, the worst level of the changes the headline names).
  std::tuple<std::string_view, uint64_t, model::StatusLevel> News(std::string& buf) const;

 private:
  struct group {
    uint64_t id = 0;
    model::Kind kind;
    observe::Change change;
    model::StatusLevel worst = model::StatusLevel::Unknown;
    std::array<model::EntityRef, kKept> refs;
    std::array<std::string, kKept> names;
    int named = 0;
    int64_t n = 0;
    Time first{}, last{};
    bool seen = false;
  };

  bool isOpen(const group& g) const { return now_ - g.last < interval_; }
  void oneStep(const model::Snapshot& prev, const model::Snapshot& next);
  void full(const model::Snapshot& prev, const model::Snapshot& next);
  void added(const model::Snapshot& prev, const model::Entity& e);
  void gone(const model::Snapshot& next, const model::Entity& e);
  void status(model::StatusLevel old, const model::Entity& e);
  void unmove(const model::EntityRef& ref);
  void placed(const model::Snapshot& prev, const model::Snapshot& next, const model::Edge& edge);
  void readEvents(const model::Snapshot& snap);
  uint64_t note(const model::Entity& e, model::StatusLevel level, Change c);
  group& join(const model::Kind& kind, const Change& c, const model::EntityRef* eventRef);
  group& start(const model::Kind& kind, Change c);
  void sweep();
  int find(uint64_t id) const;
  bool inView(const model::EntityRef& ref) const;

  Options opts_;
  std::chrono::nanoseconds interval_;
  model::SnapshotPtr prev_;
  uint64_t events_ = 0;
  std::vector<group> groups_;
  uint64_t nextID_ = 1;
  std::map<model::EntityRef, uint64_t> moved_;
  Time swept_{};
  Time now_{};
  uint64_t ver_ = 0;
  size_t recentAt_ = 0;
  uint64_t recentID_ = 0;
};

}  // namespace vantrel::observe
