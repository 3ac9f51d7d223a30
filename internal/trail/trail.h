#pragma once
// Where moving entities have recently been. Each world snapshot is handed to
// the store with the time; an entity whose own module reports a new place
// gets a point on its trail. Places from the gazetteer or from a group never
// make a trail. The store is bounded by the number of trails, the points per
// trail and the age of points.
//
// Threads: one thread only (the main thread); nothing is locked.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/duration.h"
#include "sdk/model/snapshot.h"

namespace vantrel::trail {

using Time = model::TimePoint;

struct Point {
  float Lat = 0;
  float Lon = 0;
  Time At{};
  bool operator==(const Point&) const = default;
};

struct Options {
  int Points = 0;    // most points per trail
  int Entities = 0;  // most trails
  base::Duration Keep;  // points older than this are dropped
};

class Store {
 public:
  explicit Store(Options o) : o_(o) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Records the moves between the previous snapshot and w; the first call
  // only remembers w.
  void Update(model::SnapshotPtr w, Time now);

  // Appends ref's points not older than now - Keep, oldest first.
  std::vector<Point>& Append(std::vector<Point>& out, const model::EntityRef& ref, Time now) const;

  // Visits the refs that have trails, most recently moved first, until the
  // visitor returns false; false when it stopped early.
  template <class F>  // bool(const model::EntityRef&)
  bool Newest(F&& f) const {
    for (const trail* t = newest_; t; t = t->prev) {
      if (!f(t->ref)) return false;
    }
    return true;
  }

  int64_t Len() const { return static_cast<int64_t>(trails_.size()); }

 private:
  struct trail {
    model::EntityRef ref;
    std::vector<Point> points;  // oldest first
    trail* prev = nullptr;      // towards oldest
    trail* next = nullptr;      // towards newest
  };

  void note(const model::EntityRef& ref, const model::Snapshot& w, Time now);
  trail* start(const model::EntityRef& ref);
  void add(trail* t, const model::Place& p, Time now);
  void drop(trail* t);
  void dropStale(Time now);
  void unlink(trail* t);
  void pushNewest(trail* t);

  Options o_;
  std::unordered_map<model::EntityRef, trail> trails_;
  trail* oldest_ = nullptr;
  trail* newest_ = nullptr;
  model::SnapshotPtr last_;
  Time lastAt_{};
  std::vector<model::EntityRef> changed_;
};

inline Store New(Options o) { return Store(o); }

// The entity's place is known and its own module reported it.
bool fromModule(const model::Entity& e);

}  // namespace vantrel::trail
