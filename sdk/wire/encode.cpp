// Encoding what the host sends, and a module's change sets.
#include <limits>

#include "base/yaml.h"
#include "lornwick/module/v1/module.pb.h"
#include "sdk/data/series.h"
#include "sdk/wire/items.h"
#include "sdk/wire/wire.h"

namespace vantrel::wire {

namespace {

using google::protobuf::io::CodedOutputStream;

// Writes model, module and data records into protocol messages, and splits a change set into
// size-bounded parts. The request encoders fill one message each, while the item encoders write
// into a message the caller provides, which lets writeItems reuse a scratch message. For a change
// set, EncodeChangeSet passes item sizes to a PartWriter, which hands a full part to the emit
// callback before it accepts the next item. Zero times and unknown places are left unset, not
// written as zeros, so the decoders can tell absence by field presence.
bool isZero(model::TimePoint t) { return t == model::TimePoint{}; }
int64_t unixNano(model::TimePoint t) { return t.time_since_epoch().count(); }

// Saturates where a plain cast would change the number: 3000000000 becomes 2147483647. Negative
// numbers within range pass unchanged, unlike in clampCount, which raises them to 0.
int32_t toInt32(int64_t n) {
  if (n > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (n < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(n);
}

// Spells out the wire number for each kind, so reordering the YAML layer's enum cannot change what
// is sent. A kind outside the list gives 0.
uint32_t nodeKind(yaml::Kind k) {
  switch (k) {
    case yaml::Kind::Document: return 1;
    case yaml::Kind::Sequence: return 2;
    case yaml::Kind::Mapping: return 4;
    case yaml::Kind::Scalar: return 8;
    case yaml::Kind::Alias: return 16;
  }
  return 0;
}

// Builds a bit set: bit 1 says the node is tagged, and at most one style bit joins it. A tagged
// double-quoted scalar gives 1 | 2 = 3, and an untagged plain one gives 0.
uint32_t nodeStyle(const yaml::Node& n) {
  uint32_t s = n.tagged() ? 1 : 0;
  switch (n.style()) {
    case yaml::Style::Plain: break;
    case yaml::Style::DoubleQuoted: s |= 2; break;
    case yaml::Style::SingleQuoted: s |= 4; break;
    case yaml::Style::Literal: s |= 8; break;
    case yaml::Style::Folded: s |= 16; break;
    case yaml::Style::Flow: s |= 32; break;
  }
  return s;
}

// The YAML layer refuses an anchor that contains itself and caps alias
// expansion at 100,000 nodes, so this recursion ends and stays bounded.
void encodeNode(const yaml::Node& n, pb::YamlNode* out) {
  out->set_kind(nodeKind(n.kind()));
  out->set_style(nodeStyle(n));
  if (n.kind() != yaml::Kind::Alias) out->set_tag(n.tag());
  out->set_value(n.value());
  out->set_anchor(n.anchor());
  out->set_line(n.line());
  out->set_column(n.column());
  // An alias is sent with its target written out as its one child, so the reader needs no anchor
  // lookup. The address comparison keeps a node that resolves to itself from recursing forever,
  // and the return keeps the alias's own content from being added after the target.
  if (n.kind() == yaml::Kind::Alias && n.Resolve().present() && &n.Resolve() != &n) {
    encodeNode(n.Resolve(), out->add_content());
    return;
  }
  for (const yaml::Node& c : n.Content()) encodeNode(c, out->add_content());
}

// A zero bound is left off the wire, so a window without a start or end differs from one that
// names a time.
void encodeTimeWindow(const data::TimeWindow& w, pb::TimeWindow* out) {
  if (!isZero(w.From)) out->set_from(unixNano(w.From));
  if (!isZero(w.To)) out->set_to(unixNano(w.To));
}

template <typename MapField>
void encodeAttrs(const model::AttrMap& attrs, MapField* out) {
  // Indexing the map creates the entry and the value is then written in place. A value of
  // Type::None therefore still sends its key, with no value set.
  for (const auto& [k, v] : attrs) encodeValue(v, &(*out)[k]);
}

}  // namespace

// Differs from toInt32 at the lower end: -1 becomes 0, and a count above 2147483647 becomes that
// maximum.
int32_t clampCount(int64_t n) {
  if (n < 0) return 0;
  if (n > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(n);
}

pb::ConfigureRequest EncodeConfig(const module::Config& cfg) {
  pb::ConfigureRequest m;
  m.set_name(cfg.Name.str());
  m.set_line(toInt32(cfg.Line));
  // mutable_options creates the submessage, so it is called only when there are options; absent
  // options stay absent on the wire.
  if (cfg.Options.present()) encodeNode(cfg.Options, m.mutable_options());
  return m;
}

pb::SeriesQuery EncodeSeriesQuery(const data::SeriesQuery& q) {
  pb::SeriesQuery m;
  for (const model::EntityRef& r : q.Entities) m.add_entities(r.String());
  // Taken before the loops, so the filter message is present even when it has no conditions. The
  // same holds for the window below.
  pb::Filter* f = m.mutable_filter();
  for (const model::Kind& k : q.Filter.Kinds) f->add_kinds(k.str());
  for (const model::ModuleID& s : q.Filter.Sources) f->add_sources(s.str());
  for (model::StatusLevel s : q.Filter.Statuses) f->add_statuses(static_cast<pb::StatusLevel>(s));
  for (const std::string& s : q.Filter.Metrics) f->add_metrics(s);
  for (const model::EntityRef& r : q.Filter.SameAs) f->add_same_as(r.String());
  for (const std::string& t : q.Filter.Tags) f->add_tags(t);
  for (const data::Predicate& p : q.Filter.Attrs) {
    pb::Predicate* o = f->add_attrs();
    o->set_key(p.Key);
    o->set_op(p.Op.str());
    o->set_value(p.Value);
  }
  for (const std::string& s : q.Metrics) m.add_metrics(s);
  encodeTimeWindow(q.Window, m.mutable_window());
  m.set_step(q.Step.Nanoseconds());
  m.set_agg(static_cast<pb::Aggregation>(q.Agg));
  m.set_native(q.Native);
  m.set_top(clampCount(q.Top));
  return m;
}

pb::EventQuery EncodeEventQuery(const module::EventQuery& q) {
  pb::EventQuery m;
  for (const model::EntityRef& r : q.Entities) m.add_entities(r.String());
  encodeTimeWindow(q.Window, m.mutable_window());
  m.set_min_severity(static_cast<pb::Severity>(q.MinSeverity));
  for (const std::string& k : q.Kinds) m.add_kinds(k);
  m.set_limit(toInt32(q.Limit));
  return m;
}

pb::DoRequest EncodeActionRequest(const module::ActionRequest& r) {
  pb::DoRequest m;
  m.set_instance(r.Instance.str());
  m.set_action(r.Action);
  m.set_entity(r.Entity.String());
  for (const auto& [k, v] : r.Params) (*m.mutable_params())[k] = v;
  return m;
}

// ---- change-set items ----

void encodeValue(const model::Value& v, pb::Value* out) {
  switch (v.Type()) {
    // Writing nothing leaves the oneof unset, which decodeValue reads back as the empty Value.
    case model::Type::None: break;
    case model::Type::String: out->set_string_value(std::string(v.Str())); break;
    case model::Type::Number:
      out->set_number_value(v.Num());
      // Unit index 0 sends no unit name, so the unit field stays empty for such numbers.
      if (v.UnitIndex() != 0) out->set_unit(std::string(v.UnitName()));
      break;
    case model::Type::Bool: out->set_bool_value(v.Bool()); break;
    case model::Type::Time: out->set_time_value(v.UnixNano()); break;
    case model::Type::List: {
      pb::ValueList* l = out->mutable_list_value();
      for (const model::Value& e : v.List()) encodeValue(e, l->add_values());
      break;
    }
  }
}

void encodeEntity(const model::Entity& e, pb::Entity* out) {
  out->set_ref(e.Ref.String());
  out->set_kind(e.Kind.str());
  out->set_name(e.Name);
  encodeAttrs(e.Attrs, out->mutable_attrs());
  out->set_status(static_cast<pb::StatusLevel>(e.Status.Level));
  out->set_reason(e.Status.Reason);
  for (const std::string& t : e.Tags) out->add_tags(t);
  out->set_source(e.Source.str());
  if (!isZero(e.Seen)) out->set_seen(unixNano(e.Seen));
  // Coordinates are sent only when known; otherwise the first mutable_place call would create the
  // message and the decoder would mark the place as known.
  if (e.Place.Known) {
    out->mutable_place()->set_lat(e.Place.Lat);
    out->mutable_place()->set_lon(e.Place.Lon);
  }
}

void encodeEdge(const model::Edge& e, pb::Edge* out) {
  out->set_from(e.From.String());
  out->set_to(e.To.String());
  out->set_rel(e.Rel.str());
  out->set_weight(e.Weight);
  encodeAttrs(e.Attrs, out->mutable_attrs());
  out->set_source(e.Source.str());
  // Either field is enough to send the traffic, so a rate of 0 with a real unit survives the trip.
  // Only the all-default record is left out, and decodeTraffic restores it from absence.
  if (e.Traffic.Unit != model::TrafficUnit::None || e.Traffic.Rate != 0) {
    out->mutable_traffic()->set_rate(e.Traffic.Rate);
    out->mutable_traffic()->set_unit(model::String(e.Traffic.Unit));
  }
}

void encodeEvent(const model::Event& e, pb::Event* out) {
  out->set_id(e.ID);
  out->set_entity(e.Entity.String());
  if (!isZero(e.At)) out->set_at(unixNano(e.At));
  out->set_severity(static_cast<pb::Severity>(e.Severity));
  out->set_kind(e.Kind);
  out->set_message(e.Message);
  encodeAttrs(e.Fields, out->mutable_fields());
  out->set_source(e.Source.str());
}

// ---- splitting a change set into parts ----

namespace {

// Bytes an item adds inside change_set: its tag, its length and its body.
size_t fieldBytes(size_t body) { return 1 + CodedOutputStream::VarintSize64(body) + body; }

// Gathers items into one part at a time. For each item the caller first calls Room with its
// encoded size, then adds it through Set; Finish comes once, at the end. used_ holds the bytes the
// current part's items take inside change_set, and items_ their number. emit_ is a reference, so
// the callback must outlive the writer.
class PartWriter {
 public:
  PartWriter(bool snapshot, size_t maxPart, const std::function<base::Error(pb::RunResponse&)>& emit)
      : snapshot_(snapshot), max_(maxPart), emit_(emit) {}

  // Makes room for an item of body bytes, sending the full part first.
  base::Error Room(size_t body) {
    size_t item = fieldBytes(body);
    // What the part costs around its change set: snapshot and continued
    // flags (2 bytes each) and change_set's own tag and length.
    size_t frame = 4 + 1 + CodedOutputStream::VarintSize64(used_ + item);
    // With 1000 bytes used and a body of 300, item is 1 + 2 + 300 = 303 and frame is 4 + 1 + 2 =
    // 7, so the part would reach 1310 bytes and goes out first if max_ is 1300. Requiring items_ >
    // 0 lets an oversized item into an empty part; the next call to Room then sends it by itself.
    if (items_ > 0 && used_ + item + frame > max_) {
      if (base::Error err = flush(true)) return err;
    }
    used_ += item;
    items_++;
    return {};
  }
  // Fetch this again after each Room, because Room may have sent and cleared the part that an
  // earlier pointer belonged to.
  pb::ChangeSet* Set() { return part_.mutable_change_set(); }
  // Sends even when no item was added, which is how an empty set still gives one part. It is also
  // the only call that marks a part as the last.
  base::Error Finish() { return flush(false); }

 private:
  base::Error flush(bool more) {
    // Only the first part carries the flag, matching Joiner::Add, which reads it when a set begins
    // and ignores it afterwards.
    if (first_) part_.set_snapshot(snapshot_);
    part_.set_continued(more);
    first_ = false;
    base::Error err = emit_(part_);
    // The callback may have swapped the message away or left it full. Clearing covers both, so the
    // next part starts empty along with its counters.
    part_.Clear();
    used_ = 0;
    items_ = 0;
    return err;
  }

  bool snapshot_;
  size_t max_;
  const std::function<base::Error(pb::RunResponse&)>& emit_;
  pb::RunResponse part_;
  bool first_ = true;
  size_t used_ = 0;
  size_t items_ = 0;
};

// Encodes an item into scratch to learn its size, asks for room, then swaps the finished message
// into the part, so nothing is encoded twice. add must run after Room, since Room may start a new
// part. Swapping leaves the new element's old contents in scratch, and Clear resets it for the
// next item.
template <typename Item, typename Msg, typename Encode, typename Add>
base::Error writeItems(PartWriter& w, const std::vector<Item>& items, Encode encode, Add add) {
  Msg scratch;
  for (const Item& it : items) {
    scratch.Clear();
    encode(it, &scratch);
    if (base::Error err = w.Room(scratch.ByteSizeLong())) return err;
    add(w.Set())->Swap(&scratch);
  }
  return {};
}

}  // namespace

base::Error EncodeChangeSet(const model::ChangeSet& set, bool snapshot,
                            const std::function<base::Error(pb::RunResponse&)>& emit, size_t maxPart) {
  PartWriter w(snapshot, maxPart, emit);
  for (const model::EntityRef& r : set.Removes) {
    // A removal is a bare string on the wire, so its length is the body size and no scratch
    // message is needed.
    if (base::Error err = w.Room(r.size())) return err;
    w.Set()->add_removes(r.String());
  }
  base::Error err = writeItems<model::EdgeKey, pb::EdgeKey>(
      w, set.RemoveEdges,
      [](const model::EdgeKey& k, pb::EdgeKey* m) {
        m->set_from(k.From.String());
        m->set_to(k.To.String());
        m->set_rel(k.Rel.str());
      },
      [](pb::ChangeSet* s) { return s->add_remove_edges(); });
  // A true err means failure, so after one the remaining lists are skipped and Finish is not
  // called. The receiver then gets no closing part for a set that was cut short.
  if (!err)
    err = writeItems<model::Entity, pb::Entity>(w, set.Upserts, encodeEntity,
                                                [](pb::ChangeSet* s) { return s->add_upserts(); });
  if (!err)
    err = writeItems<model::Edge, pb::Edge>(w, set.Edges, encodeEdge, [](pb::ChangeSet* s) { return s->add_edges(); });
  if (!err)
    err = writeItems<model::Event, pb::Event>(w, set.Events, encodeEvent,
                                              [](pb::ChangeSet* s) { return s->add_events(); });
  if (err) return err;
  return w.Finish();
}

// Collects the parts by swapping each out of the writer, which avoids copying them. The callback
// always returns an empty Error, so the encoding has no failure to report and its result is
// dropped.
std::vector<pb::RunResponse> EncodeChangeSet(const model::ChangeSet& set, bool snapshot, size_t maxPart) {
  std::vector<pb::RunResponse> parts;
  (void)EncodeChangeSet(
      set, snapshot,
      [&](pb::RunResponse& p) {
        parts.emplace_back().Swap(&p);
        return base::Error();
      },
      maxPart);
  return parts;
}

}  // namespace vantrel::wire
