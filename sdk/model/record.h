#pragma once
// The records of the world: entities, edges, events and the change sets
// that carry them, with the small scales they use.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sdk/model/attrmap.h"
#include "sdk/model/ref.h"
#include "sdk/model/value.h"
#include "sdk/model/vocab.h"

namespace vantrel::model {

// Wrapped by the checks of places, entities, traffic and edges.
extern const base::Error ErrInvalidRecord;  // "invalid"

// Higher is worse.
enum class StatusLevel : uint8_t { Unknown = 0, OK = 1, Warn = 2, Crit = 3, Down = 4 };
std::string String(StatusLevel l);  // "ok" ... or "status(7)"
inline std::string FormatArg(StatusLevel l) { return String(l); }
inline bool Worse(StatusLevel a, StatusLevel b) { return static_cast<uint8_t>(a) > static_cast<uint8_t>(b); }

struct Status {
  StatusLevel Level = StatusLevel::Unknown;
  std::string Reason;
  bool operator==(const Status&) const = default;
};

// Higher is more severe.
enum class Severity : uint8_t { Debug = 0, Info = 1, Warn = 2, Error = 3, Critical = 4 };
// Their names, from the least.
inline constexpr std::array<std::string_view, 5> kSeverityNames = {"debug", "info", "warn", "error", "critical"};
std::string String(Severity s);  // "info" ... or "severity(9)"
inline std::string FormatArg(Severity s) { return String(s); }

// Where a place came from.
enum class PlaceSource : uint8_t { Module = 0, Named = 1, Membership = 2 };

struct Place {
  float Lat = 0;  // degrees north
  float Lon = 0;  // degrees east
  bool Known = false;
  PlaceSource From = PlaceSource::Module;
  [[nodiscard]] base::Error Validate() const;
};

enum class TrafficUnit : uint8_t { None = 0, Requests = 1, Bytes = 2, Messages = 3 };
std::string String(TrafficUnit u);  // "" for none, "unit(5)" outside the table
inline std::string FormatArg(TrafficUnit u) { return String(u); }
[[nodiscard]] base::Result<TrafficUnit> ParseTrafficUnit(std::string_view s);

struct Traffic {
  double Rate = 0;  // units per second
  TrafficUnit Unit = TrafficUnit::None;
  bool Known() const { return Unit != TrafficUnit::None; }
  [[nodiscard]] base::Error Validate() const;
};

struct Entity {
  EntityRef Ref;
  model::Kind Kind;
  std::string Name;
  AttrMap Attrs;
  model::Status Status;
  std::vector<std::string> Tags;
  ModuleID Source;
  TimePoint Seen{};
  model::Place Place;
  [[nodiscard]] base::Error Validate() const;
};

struct EdgeKey {
  EntityRef From;
  EntityRef To;
  Relation Rel;
  bool operator==(const EdgeKey&) const = default;
  std::string String() const;  // "from -rel-> to"
};
// Orders by From, then To, then Rel, by bytes: -1, 0 or +1.
int compareEdgeKey(const EdgeKey& a, const EdgeKey& b);

struct Edge {
  EntityRef From;
  EntityRef To;
  Relation Rel;
  double Weight = 0;
  AttrMap Attrs;
  ModuleID Source;
  model::Traffic Traffic;
  EdgeKey Key() const { return EdgeKey{From, To, Rel}; }
  [[nodiscard]] base::Error Validate() const;
};

struct Event {
  std::string ID;
  EntityRef Entity;  // empty when the event concerns no entity
  TimePoint At{};
  model::Severity Severity = model::Severity::Debug;
  std::string Kind;  // free text, not a vocabulary kind
  std::string Message;
  AttrMap Fields;
  ModuleID Source;
};

// The only way data enters the world; applied in field order.
struct ChangeSet {
  std::vector<EntityRef> Removes;
  std::vector<EdgeKey> RemoveEdges;
  std::vector<Entity> Upserts;
  std::vector<Edge> Edges;
  std::vector<Event> Events;
  bool Empty() const {
    return Removes.empty() && RemoveEdges.empty() && Upserts.empty() && Edges.empty() && Events.empty();
  }
};

// Entity and edge equality by content, as the store decides changes.
bool attrsEqual(const AttrMap& a, const AttrMap& b);
// A digest of the attribute values (Value::Digest): maps that attrsEqual
// finds equal have equal digests, so records whose digests differ are
// different, which is seen without reading a stored record's attribute
// block. The attributes are where changed records differ most often.
uint32_t attrDigest(const AttrMap& attrs);
bool entityEqual(const Entity& a, const Entity& b);
// entityEqual for records whose kinds and sources are known to be equal.
bool entityEqualOfKindAndSource(const Entity& a, const Entity& b);
bool edgeEqual(const Edge& a, const Edge& b);

}  // namespace vantrel::model

template <>
struct std::hash<vantrel::model::EdgeKey> {
  size_t operator()(const vantrel::model::EdgeKey& k) const noexcept {
    size_t h = k.From.hash();
    h = h * 1000003u ^ k.To.hash();
    return h * 1000003u ^ std::hash<std::string>{}(k.Rel.str());
  }
};
