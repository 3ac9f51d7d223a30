/*
 * Names the record scales, checks places, traffic, entities and edges, and orders, digests and
 * compares stored records. The checks nest: an entity's check parses its ref, compares the parts
 * with its own fields and then runs the place check, while an edge's check parses both ends and
 * runs the traffic check. Failures come back as errors rather than being thrown, and nothing is
 * repaired. The name tables serve printing as well as parsing, so their order has to match the
 * enum values in the header.
 */
#include "sdk/model/record.h"

#include <cmath>

#include "base/format.h"
#include "base/strconv.h"

namespace vantrel::model {

// Errors from ParseEntityRef and validTerm are passed on as they come, not wrapped in this one.
const base::Error ErrInvalidRecord = base::New("invalid");

namespace {

constexpr std::string_view kLevels[] = {"unknown", "ok", "warn", "crit", "down"};
constexpr std::string_view kTrafficUnits[] = {"", "requests", "bytes", "messages"};

// An out-of-range v becomes text instead of an index past the table: named("status", 7, kLevels,
// 5) gives "status(7)". n must not exceed the table's length.
std::string named(std::string_view word, unsigned v, const std::string_view* names, unsigned n) {
  if (v < n) return std::string(names[v]);
  return base::Sprintf("%s(%d)", word, v);
}

// Built once, on the first call, and shared by the parse and validation messages. Counting from 1
// keeps None out of the choices.
const std::string& trafficUnitList() {
  static const std::string list = [] {
    std::string s = "[";
    for (int i = 1; i <= 3; i++) {
      if (i > 1) s += ' ';
      base::AppendQuote(s, kTrafficUnits[i]);
    }
    return s + "]";
  }();
  return list;
}

}  // namespace

std::string String(StatusLevel l) { return named("status", static_cast<unsigned>(l), kLevels, 5); }
std::string String(Severity s) { return named("severity", static_cast<unsigned>(s), kSeverityNames.data(), 5); }
std::string String(TrafficUnit u) { return named("unit", static_cast<unsigned>(u), kTrafficUnits, 4); }

// Matches bytes exactly, so "Bytes" fails.
base::Result<TrafficUnit> ParseTrafficUnit(std::string_view s) {
  for (unsigned i = 1; i <= 3; i++) {
    if (s == kTrafficUnits[i]) return static_cast<TrafficUnit>(i);
  }
  return base::Fail(base::Errorf("unknown traffic unit %q (want one of %s)", s, trafficUnitList()));
}

base::Error Place::Validate() const {
  // An unknown place must be all defaults, so that stray coordinates can't pass for real ones.
  if (!Known && (Lat != 0 || Lon != 0 || From != PlaceSource::Module)) {
    return base::Errorf("%w place: %v, %v is not marked known", ErrInvalidRecord, Lat, Lon);
  }
  if (static_cast<uint8_t>(From) > 2) {
    return base::Errorf("%w place: unknown source %d", ErrInvalidRecord, static_cast<unsigned>(From));
  }
  // Written as a negated range test because comparisons with NaN are false, so NaN fails too. The
  // bounds themselves, such as 90 and 180, pass.
  if (Known && !(Lat >= -90 && Lat <= 90 && Lon >= -180 && Lon <= 180)) {
    return base::Errorf("%w place: %v, %v is not on Earth", ErrInvalidRecord, Lat, Lon);
  }
  return {};
}

base::Error Traffic::Validate() const {
  // No traffic at all is valid, but a rate of 5 without a unit falls through to the unit error.
  if (Rate == 0 && Unit == TrafficUnit::None) return {};
  if (Unit >= TrafficUnit::Requests && Unit <= TrafficUnit::Messages) {
    // The comparison turns away negatives and NaN, isfinite turns away +Inf.
    if (!(Rate >= 0 && std::isfinite(Rate))) {
      return base::Errorf("%w traffic: rate %v is not a rate", ErrInvalidRecord, Rate);
    }
    return {};
  }
  return base::Errorf("%w traffic: unit %v (want one of %s)", ErrInvalidRecord, String(Unit), trafficUnitList());
}

// Stops at the first failure. The ref goes first because kind and source are compared with its
// decoded parts.
base::Error Entity::Validate() const {
  auto parts = ParseEntityRef(Ref.view());
  if (!parts) return parts.error();
  if (parts->Kind() != Kind.view()) {
    return base::Errorf("%w entity %s: kind %q differs from ref", ErrInvalidRecord, Ref, Kind);
  }
  if (parts->Instance() != Source.view()) {
    return base::Errorf("%w entity %s: source %q differs from ref", ErrInvalidRecord, Ref, Source);
  }
  // The place error already wraps ErrInvalidRecord, so this adds the ref and keeps the chain.
  if (base::Error err = Place.Validate()) return base::Errorf("entity %s: %w", Ref, err);
  return {};
}

// Collects the independent failures and joins them, so a caller sees them together.
base::Error Edge::Validate() const {
  std::vector<base::Error> errs;
  if (auto p = ParseEntityRef(From.view()); !p) errs.push_back(p.error());
  if (auto p = ParseEntityRef(To.view()); !p) errs.push_back(p.error());
  if (base::Error err = validTerm("relation", Rel.view())) errs.push_back(err);
  if (base::Error err = Traffic.Validate()) errs.push_back(err);
  if (!errs.empty()) return base::Join(errs);
  // Reached once both refs have parsed, so a malformed ref isn't also reported as a self-relation.
  if (From == To) return base::Errorf("%w edge: %s relates to itself", ErrInvalidRecord, From);
  return {};
}

std::string EdgeKey::String() const { return base::Sprintf("%s -%s-> %s", From, Rel, To); }

// Reduces the sign of compare to -1 or 1, as its size isn't specified.
int compareEdgeKey(const EdgeKey& a, const EdgeKey& b) {
  if (int c = a.From.str().compare(b.From.str())) return c < 0 ? -1 : 1;
  if (int c = a.To.str().compare(b.To.str())) return c < 0 ? -1 : 1;
  if (int c = a.Rel.str().compare(b.Rel.str())) return c < 0 ? -1 : 1;
  return 0;
}

// Keys are left out, so {a: 1} and {b: 1} share a digest: equal digests prove nothing. The
// multiplication wraps, and the two halves are folded so the high bits count too.
uint32_t attrDigest(const AttrMap& attrs) {
  uint64_t h = attrs.size();
  for (const auto& [_, v] : attrs) h = (h ^ v.Digest()) * 0x9E3779B97F4A7C15u;
  return uint32_t(h >> 32) ^ uint32_t(h);
}

bool attrsEqual(const AttrMap& a, const AttrMap& b) { return a == b; }

namespace {

// entityEqual, with the kinds and sources compared unless kindAndSource
// says they are equal.
bool equalRecords(const Entity& a, const Entity& b, bool kindAndSource) {
  // The fields held in the record itself come first, then the attributes,
  // which differ most often, and the tags last: the old record's attribute
  // block and tag list are blocks of their own, usually not in the cache.
  return a.Ref == b.Ref && a.Seen == b.Seen && a.Status.Level == b.Status.Level && a.Place.Lat == b.Place.Lat &&
         a.Place.Lon == b.Place.Lon && a.Place.Known == b.Place.Known && a.Place.From == b.Place.From &&
         a.Attrs.size() == b.Attrs.size() && a.Tags.size() == b.Tags.size() &&
         (kindAndSource || (a.Kind == b.Kind && a.Source == b.Source)) && a.Name == b.Name &&
         a.Status.Reason == b.Status.Reason && attrsEqual(a.Attrs, b.Attrs) && a.Tags == b.Tags;
}

}  // namespace

bool entityEqual(const Entity& a, const Entity& b) { return equalRecords(a, b, false); }

// A difference in kind or source goes unnoticed here, so the caller must have ruled it out.
bool entityEqualOfKindAndSource(const Entity& a, const Entity& b) { return equalRecords(a, b, true); }

// Weight and rate compare as doubles, so an edge holding NaN in either differs even from itself.
bool edgeEqual(const Edge& a, const Edge& b) {
  return a.From == b.From && a.To == b.To && a.Rel == b.Rel && a.Weight == b.Weight &&
         a.Traffic.Rate == b.Traffic.Rate && a.Traffic.Unit == b.Traffic.Unit && a.Source == b.Source &&
         attrsEqual(a.Attrs, b.Attrs);
}

}  // namespace vantrel::model
