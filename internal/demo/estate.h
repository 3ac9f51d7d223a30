#pragma once
// The demo estate: a seeded, made-up company of clusters, teams, hosts with
// disks, databases with tables, queues, services, containers, traffic rates
// and a day of events. Pure computation: equal seed and scale give equal
// estates. An estate belongs to one task; drawing advances its generators.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/pcg.h"

namespace vantrel::model {
struct ChangeSet;
struct Event;
}  // namespace vantrel::model

namespace vantrel::demo {

// Times are Unix nanoseconds, UTC.
inline constexpr int64_t kSecond = base::Second.Nanoseconds();
inline constexpr int64_t kMinute = base::Minute.Nanoseconds();
inline constexpr int64_t kHour = base::Hour.Nanoseconds();

inline constexpr int64_t recordingEnd = 1'788'220'800LL * kSecond;  // 2026-09-01 00:00
inline constexpr int64_t lastDay = recordingEnd - 24 * kHour;
inline constexpr int64_t firstDay = recordingEnd - 48 * kHour;
inline constexpr int64_t incidentStart = recordingEnd - 10 * kHour;
inline constexpr int64_t incidentEnd = recordingEnd - 8 * kHour - 30 * kMinute;
inline constexpr int64_t surgeStart = firstDay + 18 * kHour;
inline constexpr int64_t surgeEnd = surgeStart + 2 * kHour;

struct cluster {
  std::string_view id, city, region;
  int offset;    // UTC offset in hours
  double share;  // share of each role's hosts
};
extern const std::vector<cluster> clusters;

// The UTC offset of a cluster, 0 for an unknown one.
int clusterOffset(std::string_view id);

struct host {
  std::string id, role, cluster, os;
  int cores = 0;
  int memoryGB = 0;
  std::string status, note;
  std::vector<std::string> tags;
  double load = 0;  // busy share, 0.15 to 0.65
  bool operator==(const host&) const = default;
};

struct disk {
  std::string id, host, model;
  int64_t sizeGB = 0;
  int usedPct = 0;
  std::string status, note;
  bool operator==(const disk&) const = default;
};

struct database {
  std::string id, engine, version, host, status;
  bool operator==(const database&) const = default;
};

struct table {
  std::string id, database;
  int64_t rows = 0;
  bool operator==(const table&) const = default;
};

struct queue {
  std::string id, broker, host;
  bool operator==(const queue&) const = default;
};

struct service {
  std::string id, domain, component, team, tier, language, status, note;
  std::vector<std::string> hosts, depends, databases, queues;
  double rps = 0;
  bool incident = false;
  bool surge = false;
  std::vector<double> callRates, queueRates;
  bool operator==(const service&) const = default;
};

struct container {
  std::string id, service, host, image;
  bool operator==(const container&) const = default;
};

struct event {
  int64_t at = 0;
  std::string kind;  // "service" or "disk"
  std::string subject, severity, typ, message, version;
  bool operator==(const event&) const = default;
};

struct File;

class Estate {
 public:
  base::PCG r;     // every step of New but the events; the last day of the series
  base::PCG past;  // the first day of the series only
  int scale = 1;
  std::vector<std::string> teams;
  std::vector<std::string> domains;
  std::vector<host> hosts;
  std::vector<disk> disks;
  std::vector<service> services;
  std::vector<database> databases;
  std::vector<table> tables;
  std::vector<queue> queues;
  std::vector<container> containers;
  std::vector<event> events;  // sorted by time
  std::map<std::string, std::vector<size_t>, std::less<>> byRole;

  // The thirteen data files, in order. Draws the metric values from r and
  // past, so call it once per estate.
  std::vector<File> Files();

  // The bytes of host-metrics.csv and service-metrics.csv; both advance r and
  // past, host metrics first.
  std::string hostMetrics();
  std::string serviceMetrics();

  // The estate as one change set of entities, edges and events; draws
  // nothing. The events alone, as world events.
  model::ChangeSet ChangeSet() const;
  std::vector<model::Event> modelEvents() const;

  bool chance(double p) { return r.Float64() < p; }
  int pick(int n) { return r.IntN(n); }

 private:
  friend Estate New(uint64_t seed, int scale);
  Estate(uint64_t seed);

  void addHosts();
  void addDisks();
  void addDatabases();
  void addQueues();
  void addServices();
  void addContainers();
  void addIncident();
  void addTraffic();
  void addEvents(uint64_t seed);
  void addIncidentEvents();

  std::vector<std::string> hostsFor(std::string_view component, std::string_view domain);
  std::vector<std::string> dependencies(std::string_view component, size_t i);
  void stores(service& s, size_t i);
};

// Builds the estate of this seed; a scale of 0 or less counts as 1.
Estate New(uint64_t seed, int scale);

// The registry host name of the container images.
inline constexpr std::string_view registryHost = "registry.example.com";

// The daily activity curve: 0 at local 04:00, 1 at 16:00.
double activity(int64_t t, int offset);

// lo plus the 32-bit FNV-1a hash of text modulo (hi - lo).
int spread(std::string_view text, int lo, int hi);

// A uniformly random subset of at most n items, in list order; always draws a
// permutation of the whole list from g.
std::vector<size_t> samplePositions(base::PCG& g, size_t count, size_t n);
template <typename T>
std::vector<T> sample(base::PCG& g, const std::vector<T>& items, size_t n) {
  std::vector<T> out;
  for (size_t pos : samplePositions(g, items.size(), n)) out.push_back(items[pos]);
  return out;
}

// The estate's scaled domain names: the 40 base names, then for each k from 2
// to scale every name with "-k" appended.
std::vector<std::string> scaledDomains(int scale);

}  // namespace vantrel::demo
