// Decoding what a module answers.
#include <limits>

#include "base/format.h"
#include "lornwick/module/v1/module.pb.h"
#include "sdk/data/series.h"
#include "sdk/wire/items.h"
#include "sdk/wire/wire.h"

namespace vantrel::wire {

namespace {

// Builds model, module and data records from protocol messages, field by field. Small helpers
// convert times, enum numbers and traffic; the item decoders for entities, edges and events use
// them along with decodeAttrs and the recursive decodeValue. appendChangeSet runs those item
// decoders over a message's lists and adds to a set the caller owns, which lets DecodeChangeSet
// fill a fresh set and Joiner::Add grow one across parts. Unexpected input mostly turns into a
// fallback value instead of an error: an unset time becomes the default TimePoint, an unknown
// parameter type becomes Invalid.
model::TimePoint decodeTime(bool has, int64_t ns) {
  if (!has) return {};
  return model::TimePoint(model::TimePoint::duration(ns));
}

// Narrows an enum number to the byte that the model's enums are cast from. Going through uint32_t
// makes the result well defined for negative numbers too: -1 gives 255, and 258 gives 2.
template <typename E>
uint8_t low8(E v) {
  return static_cast<uint8_t>(static_cast<uint32_t>(static_cast<int>(v)));
}

// Checks the range before the cast, so a number outside 1 to 3, including an unset 0, ends as
// Invalid and not as an enum value without a name.
module::ParamType decodeParamType(pb::ParamType t) {
  int n = static_cast<int>(t);
  if (n >= 1 && n <= 3) return static_cast<module::ParamType>(n);
  return module::ParamType::Invalid;
}

model::Traffic decodeTraffic(const pb::Edge& m) {
  model::Traffic t;
  // An edge without traffic keeps the default record, which encodeEdge in turn leaves off the
  // wire.
  if (!m.has_traffic()) return t;
  t.Rate = m.traffic().rate();
  auto u = model::ParseTrafficUnit(m.traffic().unit());
  // A unit name that does not parse becomes 255 and the rate is kept, so such traffic stays
  // distinct from traffic with unit None.
  t.Unit = u ? *u : static_cast<model::TrafficUnit>(255);
  return t;
}

model::EdgeKey decodeEdgeKey(const pb::EdgeKey& m) {
  return model::EdgeKey{model::EntityRef(m.from()), model::EntityRef(m.to()), model::Relation(m.rel())};
}

}  // namespace

// ---- items ----

model::Value decodeValue(const pb::Value& m) {
  // A list calls back into this function for its elements, so the stack grows with the nesting of
  // the message. For messages that came through protobuf's parser, its depth limit bounds that
  // nesting.
  switch (m.value_case()) {
    case pb::Value::kStringValue: return model::String(m.string_value());
    case pb::Value::kNumberValue: return model::Number(m.number_value()).In(m.unit());
    case pb::Value::kBoolValue: return model::Bool(m.bool_value());
    case pb::Value::kTimeValue: return model::Value::makeTime(m.time_value());
    case pb::Value::kListValue: {
      model::ValueList items;
      items.reserve(size_t(m.list_value().values_size()));
      for (const pb::Value& v : m.list_value().values()) items.push_back(decodeValue(v));
      return model::List(std::move(items));
    }
    // An unset value is not an error. It decodes to the empty Value, the counterpart of
    // encodeValue writing nothing for Type::None.
    case pb::Value::VALUE_NOT_SET: break;
  }
  return model::Value();
}

// A template because entity attributes, edge attributes and event fields are passed as generated
// map fields. Map keys are unique, so emplace never meets a duplicate here.
template <typename MapField>
model::AttrMap decodeAttrs(const MapField& m) {
  model::AttrMap out;
  for (const auto& [k, v] : m) out.emplace(k, decodeValue(v));
  return out;
}

model::Entity decodeEntity(const pb::Entity& m) {
  model::Entity e;
  e.Ref = model::EntityRef(m.ref());
  e.Kind = model::Kind(m.kind());
  e.Name = m.name();
  e.Attrs = decodeAttrs(m.attrs());
  e.Status.Level = static_cast<model::StatusLevel>(low8(m.status()));
  e.Status.Reason = m.reason();
  e.Tags.assign(m.tags().begin(), m.tags().end());
  e.Source = model::ModuleID(m.source());
  e.Seen = decodeTime(m.has_seen(), m.seen());
  // Presence of the message decides Known, so a place at latitude 0, longitude 0 still counts as a
  // known one. From is set here because the encoder does not send it.
  if (m.has_place()) {
    e.Place.Lat = static_cast<float>(m.place().lat());
    e.Place.Lon = static_cast<float>(m.place().lon());
    e.Place.Known = true;
    e.Place.From = model::PlaceSource::Module;
  }
  return e;
}

model::Edge decodeEdge(const pb::Edge& m) {
  model::Edge e;
  e.From = model::EntityRef(m.from());
  e.To = model::EntityRef(m.to());
  e.Rel = model::Relation(m.rel());
  e.Weight = m.weight();
  e.Attrs = decodeAttrs(m.attrs());
  e.Source = model::ModuleID(m.source());
  e.Traffic = decodeTraffic(m);
  return e;
}

model::Event decodeEvent(const pb::Event& m) {
  model::Event e;
  e.ID = m.id();
  e.Entity = model::EntityRef(m.entity());
  e.At = decodeTime(m.has_at(), m.at());
  e.Severity = static_cast<model::Severity>(low8(m.severity()));
  e.Kind = m.kind();
  e.Message = m.message();
  e.Fields = decodeAttrs(m.fields());
  e.Source = model::ModuleID(m.source());
  return e;
}

// The reserves add to the current sizes because out may already hold items: Joiner passes the same
// set for part after part. With 10 removes held and 5 arriving, room is made for 15. Order within
// each list is kept, so later parts follow earlier ones.
void appendChangeSet(const pb::ChangeSet& m, model::ChangeSet& out) {
  out.Removes.reserve(out.Removes.size() + size_t(m.removes_size()));
  for (const std::string& r : m.removes()) out.Removes.emplace_back(r);
  out.RemoveEdges.reserve(out.RemoveEdges.size() + size_t(m.remove_edges_size()));
  for (const pb::EdgeKey& k : m.remove_edges()) out.RemoveEdges.push_back(decodeEdgeKey(k));
  out.Upserts.reserve(out.Upserts.size() + size_t(m.upserts_size()));
  for (const pb::Entity& e : m.upserts()) out.Upserts.push_back(decodeEntity(e));
  out.Edges.reserve(out.Edges.size() + size_t(m.edges_size()));
  for (const pb::Edge& e : m.edges()) out.Edges.push_back(decodeEdge(e));
  out.Events.reserve(out.Events.size() + size_t(m.events_size()));
  for (const pb::Event& e : m.events()) out.Events.push_back(decodeEvent(e));
}

// ---- answers ----

model::ChangeSet DecodeChangeSet(const pb::ChangeSet* m) {
  model::ChangeSet out;
  if (m) appendChangeSet(*m, out);
  return out;
}

std::vector<model::Event> DecodeEvents(const Repeated<pb::Event>& events) {
  std::vector<model::Event> out;
  out.reserve(size_t(events.size()));
  for (const pb::Event& e : events) out.push_back(decodeEvent(e));
  return out;
}

base::Result<std::vector<data::Series>> DecodeSeries(const Repeated<pb::Series>& series) {
  std::vector<data::Series> out;
  out.reserve(size_t(series.size()));
  for (const pb::Series& s : series) {
    // Must come before the point loop, which reads both lists with one index bounded by the number
    // of times. With 3 times and 2 values, index 2 would read past the values. One mismatch gives
    // up the whole answer, including series already decoded.
    if (s.times_size() != s.values_size())
      return base::Fail(base::Errorf("series %s %s: %d times and %d values", s.ref().entity(), s.ref().metric(),
                                     s.times_size(), s.values_size()));
    data::Series d;
    d.Ref.Entity = model::EntityRef(s.ref().entity());
    d.Ref.Metric = s.ref().metric();
    d.Unit = model::Unit(s.unit());
    d.Points.reserve(size_t(s.times_size()));
    for (int i = 0; i < s.times_size(); i++) d.Points.push_back(data::Point{s.times(i), s.values(i)});
    out.push_back(std::move(d));
  }
  return out;
}

Version DecodeVersion(const pb::Version* m) {
  if (!m) return {};
  return Version{m->major(), m->minor()};
}

pb::Version EncodeVersion(const Version& v) {
  pb::Version m;
  m.set_major(v.Major);
  m.set_minor(v.Minor);
  return m;
}

std::string Version::String() const { return base::Sprintf("%d.%d", Major, Minor); }

// Only the major number decides. Against a host at 1.7, a module at 1.2 or 1.9 passes and one at
// 2.0 fails. The default-constructed Error returned on a match means success.
base::Error CheckVersion(const Version& host, const Version& module) {
  if (host.Major == module.Major) return {};
  return base::Errorf("the module speaks contract %s, and this app speaks %s", module, host);
}

ModuleInfo DecodeInfo(const pb::InfoResponse* m) {
  ModuleInfo out;
  if (!m) return out;
  out.Info.Kind = m->kind();
  out.Info.Version = m->version();
  out.Info.Description = m->description();
  out.Capabilities.assign(m->capabilities().begin(), m->capabilities().end());
  // A missing contract version is passed on as null and ends as 0.0, which CheckVersion refuses
  // for a host whose major is 1.
  out.Contract = DecodeVersion(m->has_module() ? &m->module() : nullptr);
  return out;
}

std::vector<module::Metric> DecodeMetrics(const Repeated<pb::Metric>& metrics) {
  std::vector<module::Metric> out;
  out.reserve(size_t(metrics.size()));
  for (const pb::Metric& m : metrics) {
    module::Metric d;
    d.Name = m.name();
    d.Unit = model::Unit(m.unit());
    d.Description = m.description();
    for (const std::string& k : m.kinds()) d.Kinds.emplace_back(k);
    d.Native = m.native();
    d.Extra = m.extra();
    d.Joined = m.joined();
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<module::Action> DecodeActions(const Repeated<pb::Action>& actions) {
  std::vector<module::Action> out;
  out.reserve(size_t(actions.size()));
  for (const pb::Action& a : actions) {
    module::Action d;
    d.ID = a.id();
    d.Title = a.title();
    d.Changes = a.changes();
    for (const std::string& k : a.kinds()) d.Kinds.emplace_back(k);
    for (const pb::Param& p : a.params()) {
      module::Param q;
      q.Name = p.name();
      q.Title = p.title();
      q.Type = decodeParamType(p.type());
      q.Min = p.min();
      q.Max = p.max();
      q.Choices.assign(p.choices().begin(), p.choices().end());
      q.Default = p.default_value();
      d.Params.push_back(std::move(q));
    }
    out.push_back(std::move(d));
  }
  return out;
}

data::Health DecodeHealth(const pb::HealthResponse& m) {
  data::Health h;
  h.Disconnected = m.disconnected();
  // The field's presence decides whether Err is set, so an answer without the field leaves it at
  // its default.
  if (m.has_error()) h.Err = base::New(m.error());
  h.Note = m.note();
  // A negative pace is raised to 0 before it becomes a Duration, so -5 gives 0 and users of Health
  // see no negative pace from here.
  h.Pace = base::Duration(m.pace() < 0 ? 0 : m.pace());
  h.Catalogue = m.catalogue();
  return h;
}

std::vector<model::EntityRef> DecodeRefs(const Repeated<std::string>& refs) {
  std::vector<model::EntityRef> out;
  out.reserve(size_t(refs.size()));
  for (const std::string& r : refs) out.emplace_back(r);
  return out;
}

}  // namespace vantrel::wire
