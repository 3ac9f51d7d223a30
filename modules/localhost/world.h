#pragma once
// The machine as a world: entities and edges built afresh from one sample.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "sdk/model/record.h"
#include "sdk/model/ref.h"
#include "modules/localhost/sample.h"

namespace vantrel::localhost {

class locator;

using entityMap = std::unordered_map<model::EntityRef, model::Entity>;
using edgeMap = std::unordered_map<model::EdgeKey, model::Edge>;

// The kinds put in the group "hardware".
const std::unordered_set<std::string>& hardwareKinds();

struct world {
  entityMap ents;
  edgeMap edges;
  model::EntityRef host;
  std::optional<flowMap> flows;  // shown at this poll; none when connections are not read
};

// What a build reads besides the sample.
struct buildInput {
  model::ModuleID name;
  bool live = false;    // root is "/"
  model::Place place;   // the configured place; unknown when not set
  // The connection step: state, connection_keep and connection_limit, and
  // GeoIP; none of it when conns is null.
  connState* conns = nullptr;
  base::Duration keep;
  int64_t limit = 500;
  locator* geo = nullptr;
};

class builder {
 public:
  explicit builder(const buildInput& in) : in_(in) {}

  // An empty reference when the parts are refused (never for the parts the
  // builder passes).
  model::EntityRef ref(std::string_view kind, std::string_view native) const;
  model::EntityRef add(std::string_view kind, std::string_view native, std::string name, model::AttrMap attrs,
                       model::Status status);
  model::EntityRef addPlaced(std::string_view kind, std::string_view native, std::string name, model::AttrMap attrs);
  void link(const model::EntityRef& from, const model::EntityRef& to, std::string_view rel) {
    linkWeighted(from, to, rel, 1);
  }
  void linkWeighted(const model::EntityRef& from, const model::EntityRef& to, std::string_view rel, double weight);
  // Only to an entity already built, never lowering a stored weight.
  void linkListed(const model::EntityRef& from, const model::EntityRef& to, std::string_view rel, double weight);

  // The reference of a systemd unit: kind service for *.service, else localhost/unit.
  model::EntityRef unitRef(std::string_view unit) const;
  // The nearest unit of the world named by a segment of a control-group path.
  std::optional<model::EntityRef> unitOfCgroup(std::string_view path) const;

  void hostEntity(const sample& s);
  void cpus(const sample& s);
  void memory(const sample& s);
  void disks(const sample& s);
  void filesystems(const sample& s);
  void interfaces(const sample& s);
  void units(const sample& s);        // systemd units with their depends_on edges
  void processes(const sample& s);
  // Remotes, talks_to edges and listens attributes from the sample's view.
  void connections(const sample& s);
  model::EntityRef endpointRef(const endpoint& e) const;

  world w;

 private:
  const buildInput& in_;
};

// The whole world of one sample.
world buildWorld(const buildInput& in, const sample& s);

// Sets the text attribute "group" of every entity.
void group(world& w);

model::Value inBytes(uint64_t n);
// Drops attributes whose value is an empty text or an empty list.
void pruned(model::AttrMap& attrs);

model::Status memoryStatus(const memInfo& m);
model::Status filesystemStatus(const filesystem& f);
// An interface nobody brought up is no outage; one that is up and lost its
// link is.
model::Status nicStatus(std::string_view state, bool up);
std::string_view unitKind(std::string_view unit);

}  // namespace vantrel::localhost
