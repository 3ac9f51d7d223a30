#pragma once
// The slim records the module keeps of the API objects it lists and
// watches: only the fields the world, the events and the metrics read, never
// managed fields or annotations. Decoded from the API's JSON once, then
// shared read-only between an informer's cache and every world build.
//
// Threading: records are immutable once decoded; decoding is pure.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace vantrel::kubernetes {

using labelList = std::vector<std::pair<std::string, std::string>>;  // sorted by key

struct ownerRef {
  std::string kind, name;
};

struct meta {
  std::string name, ns, uid, resourceVersion;
  labelList labels;
  std::optional<ownerRef> controller;
  bool deleting = false;
  int64_t created = 0;  // Unix nanoseconds
};

struct containerState {
  bool ready = false;
  int64_t restarts = 0;
  std::string waiting;      // the waiting reason, when waiting
  int64_t lastFinished = 0;  // lastState.terminated.finishedAt, Unix ns
};

struct nodeObj {
  meta m;
  std::string kubelet, os, arch, hostname;
  std::vector<std::string> ips;
  std::string ready = "Unknown";  // the Ready condition's status
  std::string pressure;           // the first other condition that is True
  bool unschedulable = false;
  double cpu = 0, memory = 0;  // allocatable cores and bytes
};

struct namespaceObj {
  meta m;
  std::string phase;
};

struct podObj {
  meta m;
  std::string hostname, phase, reason, node;
  int containers = 0;
  std::vector<containerState> statuses;
  std::vector<std::string> ips;
  bool readyCondition = false;  // the first Ready condition is True
};

struct serviceObj {
  meta m;
  std::string type, clusterIP;
  std::vector<std::string> ports;
  labelList selector;
};

struct replicasObj {  // a deployment or a replica set
  meta m;
  int64_t desired = 1, current = 0, ready = 0, available = 0;
  std::string strategy;
  bool stalled = false;  // Progressing is False
  std::string stalledReason;
};

struct eventObj {
  meta m;
  std::string type, reason, message;
  std::string objKind, objNamespace, objName;
  int64_t count = 0;
  std::optional<int64_t> seriesCount;
  int64_t seriesLast = 0, last = 0, eventTime = 0, first = 0;
};

using object = std::variant<nodeObj, namespaceObj, podObj, serviceObj, replicasObj, eventObj>;
using objPtr = std::shared_ptr<const object>;

const meta& metaOf(const object& o);

// What the module reads: the API's plural name, the words for it in
// messages, and whether the apps group serves it.
struct resource {
  std::string_view name;
  std::string_view what;
  bool apps = false;
  bool namespaced = true;
};
extern const resource kNodes, kNamespaces, kPods, kServices, kDeployments, kReplicaSets, kEvents;
// The four workload resources in listing order.
extern const resource* const kWorkloads[4];

// One object of the resource from its JSON; an error when it is not one.
[[nodiscard]] base::Result<objPtr> decode(const resource& r, const nlohmann::json& j);

// A Kubernetes quantity as a number (250m is 0.25, 512Mi is 536870912).
std::optional<double> parseQuantity(std::string_view s);
// An RFC 3339 time in Unix nanoseconds; 0 when empty or unreadable.
int64_t timeOf(std::string_view s);

}  // namespace vantrel::kubernetes
