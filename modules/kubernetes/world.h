#pragma once
// One listing of a cluster turned into entities and edges: nodes,
// namespaces, deployments, replica sets, pods and services with their
// statuses, joined by member_of, runs_on, owns and depends_on.
//
// Threading: buildWorld is pure and reads shared records without changing
// them.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sdk/model/record.h"
#include "sdk/module/tracker.h"
#include "modules/kubernetes/objects.h"

namespace vantrel::kubernetes {

struct cluster {
  std::vector<objPtr> nodes, namespaces, pods, services, deployments, replicaSets;
  bool noNodes = false;
  // Appends each object of the named resource to its list.
  void add(std::string_view resource, const std::vector<objPtr>& objs);
};

struct world {
  module::EntityMap ents;
  module::EdgeMap edges;
};

// The entity kind of an object's Kubernetes kind; empty when unknown.
std::string_view entityKind(std::string_view k8sKind);

[[nodiscard]] base::Result<world> buildWorld(const model::ModuleID& src, const cluster& c, int64_t nowNano);

model::Status nodeStatus(const nodeObj& n);
model::Status podStatus(const podObj& p, int64_t nowNano);
model::Status replicasStatus(int64_t available, int64_t desired);
model::Status deploymentStatus(const replicasObj& d);

}  // namespace vantrel::kubernetes
