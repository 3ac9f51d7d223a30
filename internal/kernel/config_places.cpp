// The places section: configured place names and the attributes that may
// hold them.
#include <cmath>

#include "base/format.h"
#include "base/utf8.h"
#include "internal/kernel/config_read.h"

namespace vantrel::kernel {

base::Result<model::Place> decodePlace(const yaml::Node& node) {
  const yaml::Node& n = node.Resolve();
  // Optional, so that a missing coordinate differs from a written 0.
  std::optional<float> lat, lon;
  if (n.IsMapping()) {
    for (const auto& [k, val] : n.Pairs()) {
      std::optional<float>* field = nullptr;
      if (k.value() == "lat") {
        field = &lat;
      } else if (k.value() == "lon") {
        field = &lon;
      } else {
        return base::Fail(base::Errorf("unknown field %q (want lat and lon)", k.value()));
      }
      const yaml::Node& v = val.Resolve();
      if (v.IsNull()) {
        // A null value counts as not given and ends in the message for a missing coordinate.
        field->reset();
        continue;
      }
      // A list of its own turns a wrong type into a returned error, which setNames prefixes with
      // the place's line and name.
      yaml::ErrorList errs;
      float f = 0;
      yaml::DecodeInto(v, f, errs);
      if (!errs.empty()) return base::Fail(errs.Err());
      *field = f;
    }
  }
  if (!n.IsMapping() || !lat || !lon) return base::Fail(base::New("wants lat and lon, as {lat: 53.35, lon: -6.26}"));
  // Written as a negated range because comparisons with NaN are false: testing for below -90 or
  // above 90 would let NaN in.
  if (!(*lat >= -90 && *lat <= 90)) return base::Fail(base::Errorf("latitude %v is not between -90 and 90", *lat));
  if (!(*lon >= -180 && *lon <= 180)) return base::Fail(base::Errorf("longitude %v is not between -180 and 180", *lon));
  return model::Place{*lat, *lon, true, model::PlaceSource::Module};
}

namespace {

base::Error setAttributes(const yaml::Node& node, Places& p, yaml::ErrorList& errs, bool& gathered) {
  const yaml::Node& n = node.Resolve();
  // The list may already hold problems from earlier reading, so growth, not emptiness, tells
  // whether this value failed.
  size_t before = errs.size();
  std::vector<std::string> attrs;
  yaml::DecodeInto(n, attrs, errs);
  if (errs.size() != before) {
    gathered = true;
    return {};
  }
  for (size_t i = 0; i < attrs.size(); i++) {
    if (attrs[i].empty()) return base::Errorf("line %d: places attribute %d is empty", n.Content()[i].line(), i + 1);
  }
  p.Attributes = std::move(attrs);
  return {};
}

// Stops at the first problem, wrong types included. Names are compared lower-cased but stored as
// written: dUBLIN after Dublin finds the key dublin taken, and it->second supplies the earlier
// spelling for the message.
base::Error setNames(const yaml::Node& node, Places& p) {
  const yaml::Node& n = node.Resolve();
  if (!n.IsMapping()) return base::Errorf("line %d: places names must map each name to its lat and lon", n.line());
  p.Names.clear();
  std::map<std::string, std::string> seen;  // lower-cased name -> spelling seen first
  for (const auto& [k, v] : n.Pairs()) {
    const std::string& name = k.value();
    auto [it, fresh] = seen.try_emplace(base::ToLowerString(name), name);
    if (!fresh) return base::Errorf("line %d: place %q repeats %q", k.line(), name, it->second);
    auto place = decodePlace(v);
    if (!place) return base::Errorf("line %d: place %q: %w", k.line(), name, place.error());
    p.Names[name] = *place;
  }
  return {};
}

}  // namespace

base::Error readPlaces(const yaml::Node& node, Places& out, yaml::ErrorList& errs) {
  const yaml::Node& n = node.Resolve();
  if (n.IsNull()) {
    out = {};
    return {};
  }
  if (!n.IsMapping()) return base::Errorf("line %d: places must be a mapping with attributes and names", n.line());
  // Filled apart and moved to out at the end, so an error midway leaves out as it was.
  Places p;
  for (const auto& [k, v] : n.Pairs()) {
    if (k.value() == "names") {
      if (base::Error err = setNames(v, p)) return err;
    } else if (k.value() == "attributes") {
      bool gathered = false;
      if (base::Error err = setAttributes(v, p, errs, gathered)) return err;
      // The problem is in errs already, so this returns no error; out stays unchanged and later
      // keys are not read.
      if (gathered) return {};
    } else {
      return base::Errorf("line %d: unknown places field %q (want attributes or names)", k.line(), k.value());
    }
  }
  out = std::move(p);
  return {};
}

bool operator==(const Places& a, const Places& b) {
  if (a.Attributes != b.Attributes || a.Names.size() != b.Names.size()) return false;
  // One loop can walk both maps because equal contents iterate in the same key order. The size
  // check above keeps ib from running past its end. Coordinates are compared exactly.
  for (auto ia = a.Names.begin(), ib = b.Names.begin(); ia != a.Names.end(); ++ia, ++ib) {
    const model::Place &pa = ia->second, &pb = ib->second;
    if (ia->first != ib->first || pa.Lat != pb.Lat || pa.Lon != pb.Lon || pa.Known != pb.Known || pa.From != pb.From) {
      return false;
    }
  }
  return true;
}

}  // namespace vantrel::kernel
