/*
 * Resolves text to configured places through maps that are built in the constructor and only read
 * afterwards. Names are lower-cased when stored and again when looked up, so the two sides must
 * use the same conversion. The configured spelling is kept under the same key for display, and
 * another map leads from exact coordinates back to a name.
 */
#include "sdk/model/gazetteer.h"

#include <algorithm>
#include <memory>

#include "base/utf8.h"

namespace vantrel::model {

namespace {

// True when lower-casing changes any character of s.
bool changesUnderLower(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    if (base::ToLower(r.r) != r.r) return true;
    i += r.size;
  }
  return false;
}

}  // namespace

Gazetteer::Gazetteer(std::vector<std::string> attrs, const std::map<std::string, Place>& names)
    : attrs_(std::move(attrs)) {
  if (attrs_.empty()) attrs_ = {"region", "zone", "city"};
  for (const auto& [name, p] : names) {
    std::string key = base::ToLowerString(name);
    // The source becomes Named whatever the caller set, while Known is kept. Names differing only
    // in case share a key, and the later in byte order wins.
    names_[key] = Place{p.Lat, p.Lon, p.Known, PlaceSource::Named};
    display_[key] = name;
    auto [it, fresh] = at_.try_emplace({p.Lat, p.Lon}, name);
    if (!fresh && name < it->second) it->second = name;
  }
}

std::shared_ptr<const Gazetteer> NewGazetteer(std::vector<std::string> attrs,
                                              const std::map<std::string, Place>& names) {
  return std::make_shared<const Gazetteer>(std::move(attrs), names);
}

const Place* Gazetteer::find(std::string_view text) const {
  auto it = changesUnderLower(text) ? names_.find(base::ToLowerString(text)) : names_.find(std::string(text));
  return it == names_.end() ? nullptr : &it->second;
}

std::pair<NamedPlace, bool> Gazetteer::Find(std::string_view name) const {
  std::string key = base::ToLowerString(name);
  auto it = names_.find(key);
  if (it == names_.end()) return {NamedPlace{}, false};
  return {NamedPlace{display_.at(key), it->second}, true};
}

std::vector<std::string> Gazetteer::Names(std::vector<std::string> out) const {
  size_t start = out.size();
  for (const auto& [key, name] : display_) out.push_back(name);
  // display_ is unordered, hence the sort; entries the caller already had in out keep their
  // positions.
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
  return out;
}

std::pair<std::string, bool> Gazetteer::NameAt(const Place& p) const {
  if (!p.Known) return {"", false};
  auto it = at_.find({p.Lat, p.Lon});
  if (it == at_.end()) return {"", false};
  return {it->second, true};
}

std::pair<Place, bool> Gazetteer::Lookup(const Entity& e) const {
  for (const std::string& a : attrs_) {
    auto it = e.Attrs.find(a);
    // A missing or non-string attribute does not end the search, nor does an unknown name: the
    // next attribute is tried.
    if (it == e.Attrs.end() || it->second.Type() != Type::String) continue;
    if (const Place* p = find(it->second.Str())) return {*p, true};
  }
  return {Place{}, false};
}

}  // namespace vantrel::model
