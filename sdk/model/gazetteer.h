#pragma once
// Configured place names: an entity whose region (or another configured
// attribute) names one is placed there. Immutable once made; shared by the
// store's writer and any number of readers.
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sdk/model/record.h"

namespace vantrel::model {

struct NamedPlace {
  std::string Name;
  model::Place Place;
};

class Gazetteer {
 public:
  // Empty attrs: "region", "zone", "city".
  Gazetteer(std::vector<std::string> attrs, const std::map<std::string, Place>& names);

  // The name as configured and its place, found ignoring case.
  std::pair<NamedPlace, bool> Find(std::string_view name) const;
  // out with every configured name appended, the appended part sorted.
  std::vector<std::string> Names(std::vector<std::string> out) const;
  // The configured name at exactly that point.
  std::pair<std::string, bool> NameAt(const Place& p) const;
  // The place named by the first configured attribute holding a known name.
  std::pair<Place, bool> Lookup(const Entity& e) const;

  const std::vector<std::string>& Attrs() const { return attrs_; }

 private:
  const Place* find(std::string_view text) const;

  std::vector<std::string> attrs_;
  std::unordered_map<std::string, Place> names_;
  std::unordered_map<std::string, std::string> display_;
  std::map<std::pair<float, float>, std::string> at_;
};

std::shared_ptr<const Gazetteer> NewGazetteer(std::vector<std::string> attrs,
                                              const std::map<std::string, Place>& names);

// The place an entity keeps on its own: its module's known place, else its
// named place (none without a gazetteer), else unknown.
inline Place ownPlace(const Gazetteer* g, const Entity& e) {
  if (e.Place.Known && e.Place.From == PlaceSource::Module) return e.Place;
  if (!g) return Place{};
  return g->Lookup(e).first;
}
// The same from the record's place: its own or named place; unknown for a
// membership place.
inline Place ownPlaced(const Place& p) { return p.Known && p.From != PlaceSource::Membership ? p : Place{}; }
// A record's own or named place; unknown for none.
inline Place ownPlaced(const Entity* e) { return e ? ownPlaced(e->Place) : Place{}; }
inline bool samePlace(const Place& a, const Place& b) {
  return a.Lat == b.Lat && a.Lon == b.Lon && a.Known == b.Known && a.From == b.From;
}

}  // namespace vantrel::model
