#pragma once
// Conversions between the world model and module contract records and the
// messages of the module protocol: what the host sends to a module process
// (its contract version, an instance's configuration, queries, action
// requests) and what it reads back (description, change sets, series,
// events, metrics, actions, health, search results). Also the joining of a
// change set streamed in parts, with bounds, and, for module programs, the
// splitting of a change set into parts.
//
// Decoding is total: absent messages and fields give zero values, and only
// DecodeSeries, CheckVersion and Joiner::Add fail. Nothing is validated
// here; the world checks change sets item by item when it applies them.
//
// The messages are forward-declared: only files that build or read them
// include the generated header "lornwick/module/v1/module.pb.h".
//
// Threading: the functions keep no state and may run on any thread at once.
// A Joiner belongs to the one task that reads its stream.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sdk/data/freshness.h"
#include "sdk/model/record.h"
#include "sdk/module/module.h"

namespace google::protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace lornwick::module::v1 {
class Action;
class ChangeSet;
class ConfigureRequest;
class DoRequest;
class Event;
class EventQuery;
class HealthResponse;
class InfoResponse;
class Metric;
class RunResponse;
class Series;
class SeriesQuery;
class Version;
class YamlNode;
}  // namespace lornwick::module::v1

namespace vantrel::data {
struct Series;
struct SeriesQuery;
}  // namespace vantrel::data

namespace vantrel::wire {

namespace pb = ::lornwick::module::v1;
template <typename T>
using Repeated = ::google::protobuf::RepeatedPtrField<T>;

// A contract version; String gives "1.7".
struct Version {
  uint32_t Major = 0;
  uint32_t Minor = 0;
  std::string String() const;
  bool operator==(const Version&) const = default;
};
inline std::string FormatArg(const Version& v) { return v.String(); }

// The contract this host speaks.
inline constexpr Version HostVersion{1, 7};

// Equal majors pass; else "the module speaks contract %s, and this app
// speaks %s" (the module's version first).
[[nodiscard]] base::Error CheckVersion(const Version& host, const Version& module);

Version DecodeVersion(const pb::Version* m);  // null: 0.0
pb::Version EncodeVersion(const Version& v);

// What Info answers.
struct ModuleInfo {
  module::Info Info;
  std::vector<std::string> Capabilities;  // in the module's order
  Version Contract;
};
ModuleInfo DecodeInfo(const pb::InfoResponse* m);  // null: all empty, 0.0

// Always a new change set; null gives the empty one.
model::ChangeSet DecodeChangeSet(const pb::ChangeSet* m);
std::vector<model::Event> DecodeEvents(const Repeated<pb::Event>& events);
// "series %s %s: %d times and %d values" for a series whose counts differ;
// then no series at all.
[[nodiscard]] base::Result<std::vector<data::Series>> DecodeSeries(const Repeated<pb::Series>& series);
std::vector<module::Metric> DecodeMetrics(const Repeated<pb::Metric>& metrics);
std::vector<module::Action> DecodeActions(const Repeated<pb::Action>& actions);
data::Health DecodeHealth(const pb::HealthResponse& m);
std::vector<model::EntityRef> DecodeRefs(const Repeated<std::string>& refs);

pb::ConfigureRequest EncodeConfig(const module::Config& cfg);
pb::SeriesQuery EncodeSeriesQuery(const data::SeriesQuery& q);
pb::EventQuery EncodeEventQuery(const module::EventQuery& q);
pb::DoRequest EncodeActionRequest(const module::ActionRequest& r);
// A count the protocol carries as int32: clamped to [0, 2147483647].
int32_t clampCount(int64_t n);

// ---- joining a streamed change set ----

inline constexpr size_t kMaxJoinedBytes = size_t(64) << 20;
inline constexpr size_t kMaxJoinedItems = 1000000;
extern const base::Error ErrSetTooLarge;  // "the module's change set is larger than 64 MiB"
extern const base::Error ErrSetTooMany;   // "the module's change set holds more than 1000000 items"

struct Joined {
  bool Snapshot = false;
  model::ChangeSet Set;
};

// Joins the parts of one Run stream. Each part's items are decoded as the
// part arrives, so the caller may drop the message after Add. A pending set
// above kMaxJoinedBytes of encoded parts or kMaxJoinedItems items fails Add
// with ErrSetTooLarge or ErrSetTooMany and is dropped.
class Joiner {
 public:
  // The complete set when this part ends one, nothing while one is pending.
  // A null part counts as an empty one that ends the set.
  [[nodiscard]] base::Result<std::optional<Joined>> Add(const pb::RunResponse* part);
  bool Pending() const { return pending_; }

 private:
  bool pending_ = false;
  bool snapshot_ = false;
  size_t bytes_ = 0;
  size_t items_ = 0;
  model::ChangeSet set_;
};

// ---- for module programs ----

// Parts of at most maxPart encoded bytes (an item larger than that travels
// alone), the first carrying snapshot, all but the last continued. An empty
// set gives one part. emit's error stops the encoding and is returned.
inline constexpr size_t kMaxPartBytes = size_t(1) << 20;
[[nodiscard]] base::Error EncodeChangeSet(const model::ChangeSet& set, bool snapshot,
                                          const std::function<base::Error(pb::RunResponse&)>& emit,
                                          size_t maxPart = kMaxPartBytes);
std::vector<pb::RunResponse> EncodeChangeSet(const model::ChangeSet& set, bool snapshot,
                                             size_t maxPart = kMaxPartBytes);

}  // namespace vantrel::wire
