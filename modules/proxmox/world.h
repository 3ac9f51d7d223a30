#pragma once
// One read of a cluster as a world: the cluster, its nodes (hosts), guests
// (virtual machines and containers) and storage with their statuses and
// edges, each node's and guest's latest sample, where each guest runs, the
// byte rates between two reads and the guests that moved.
//
// Threading: pure functions of their arguments.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdk/model/record.h"
#include "sdk/module/tracker.h"

namespace vantrel::proxmox {

// One row of cluster/status.
struct statusEntry {
  std::string Type, Name, IP;
  int64_t Quorate = 0, Nodes = 0;
};

// One row of cluster/resources.
struct resource {
  std::string Type, Node, Status, Name, Tags, Pool, Storage, Plugin, Content;
  int64_t VMID = 0, Template = 0, Shared = 0;
  double MaxCPU = 0, MaxMem = 0, MaxDisk = 0, CPU = 0, Mem = 0, NetIn = 0, NetOut = 0, DiskRead = 0, DiskWrite = 0;
};

// Decoders of the two answers' data; false when a member has another JSON type.
bool decodeStatus(const nlohmann::json& data, std::vector<statusEntry>& out);
bool decodeResources(const nlohmann::json& data, std::vector<resource>& out);

struct counters {
  double netIn = 0, netOut = 0, diskRead = 0, diskWrite = 0;
  bool operator==(const counters&) const = default;
};

// A node's or guest's latest reading.
struct sample {
  std::string path;                     // its API path, as "nodes/pve1/qemu/100"
  std::map<std::string, double> values;  // empty unless online or running
  counters counts;
  bool operator==(const sample&) const = default;
};

using sampleMap = std::unordered_map<model::EntityRef, sample>;
using placement = std::unordered_map<model::EntityRef, std::string>;

struct built {
  module::EntityMap ents;
  module::EdgeMap edges;
  sampleMap samples;
  placement placed;
  int leftOut = 0;
};

built buildWorld(const model::ModuleID& instance, const std::vector<statusEntry>& status,
                 const std::vector<resource>& rows, int limit, const std::map<std::string, std::string>& zones);

// The guest rows kept under limit (lowest VMIDs) and how many were left out.
std::pair<std::vector<const resource*>, int> bounded(const std::vector<resource>& rows, int limit);
// Split at ";", "," and spaces, sorted, without duplicates.
std::vector<std::string> tags(std::string_view text);

void addRates(sampleMap& now, const sampleMap& prev, double seconds);
void rates(std::map<std::string, double>& values, const counters& prev, const counters& cur, double seconds);

std::vector<model::Event> migrations(const model::ModuleID& instance, const placement& prev, const placement& cur,
                                     model::TimePoint at);

}  // namespace vantrel::proxmox
