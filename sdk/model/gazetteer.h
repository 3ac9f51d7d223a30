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
Place ownPlace(const Gazetteer* g, const Entity& e);
// A record's own or named place; unknown for none or a membership place.
Place ownPlaced(const Entity* e);
// The same from the record's place.
Place ownPlaced(const Place& p);
bool samePlace(const Place& a, const Place& b);

}  // namespace vantrel::model
