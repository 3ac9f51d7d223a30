/*
 * Carries out geo.show by visiting the geo lens from where the window stands, then flying to a
 * place or noting that the entity has none. Text becomes a place in findPlace, which asks the
 * configured names first and then reads a point; checkPlace runs the same search, so the check and
 * the command agree. The gazetteer is built anew on each call, from the configuration as it
 * stands.
 */
#include "internal/app/app/geoshow.h"

#include "base/strconv.h"
#include "base/utf8.h"
#include "internal/app/app/app.h"
#include "internal/app/pane/pane.h"
#include "internal/lens/geo/geo.h"
#include "sdk/model/gazetteer.h"
#include "sdk/model/snapshot.h"

namespace vantrel::app {

namespace {

// The configured place names, as the world's store was given them; none
// without the world wiring or without places:.
std::shared_ptr<const model::Gazetteer> gazetteer(const app& a) {
  if (!a.world || a.config.Places.Names.empty()) return nullptr;
  return model::NewGazetteer(a.config.Places.Attributes, a.config.Places.Names);
}

// s without Unicode white space at either end.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s, 0);
    if (!base::IsSpace(r.r)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    // Back to the start of the last character.
    size_t at = s.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) at--;
    // The character must end exactly at the end of the text, or stray bytes would be cut with it.
    // A no-break space, C2 A0, is stepped back to C2 and removed as two bytes.
    base::Rune r = base::DecodeRune(s, at);
    if (!base::IsSpace(r.r) || at + r.size != s.size()) break;
    s.remove_suffix(r.size);
  }
  return s;
}

}  // namespace

std::optional<model::Place> findPlace(const app& a, std::string_view text) {
  if (auto g = gazetteer(a)) {
    // Names go before points, so a configured "10,20" wins over latitude 10, longitude 20.
    auto [named, ok] = g->Find(text);
    if (ok) return named.Place;
  }
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto lat = base::ParseFloat(trim(text.substr(0, comma)), 32);
  // A second comma stays in this half: "53.35,-6.26,1" leaves "-6.26,1", which is no number.
  auto lon = base::ParseFloat(trim(text.substr(comma + 1)), 32);
  if (!lat || !lon) return std::nullopt;
  model::Place p{static_cast<float>(*lat), static_cast<float>(*lon), true, model::PlaceSource::Module};
  if (p.Validate()) return std::nullopt;
  return p;
}

base::Error checkPlace(const app& a, std::string_view text) {
  if (findPlace(a, text)) return {};
  return base::New("want a place config names, or lat, lon");
}

void placeNames(const app& a, std::vector<std::string>& out) {
  if (auto g = gazetteer(a)) out = g->Names(std::move(out));
}

std::optional<std::string> placeNamed(const app& a, std::string_view text) {
  auto g = gazetteer(a);
  if (!g) return std::nullopt;
  auto [named, ok] = g->Find(text);
  if (!ok) return std::nullopt;
  return named.Name;
}

base::Error geoShow(app& a, const command::Args& args) {
  const std::string* ref = args.Get("ref");
  const std::string* place = args.Get("place");
  bool hasRef = ref && !ref->empty();
  // Starting from the present place keeps the focus when no ref is given.
  nav::Place to = a.here();
  to.Lens = "geo";
  if (hasRef) to.Focus = model::EntityRef(*ref);
  a.visit(to);
  pane& p = a.current();
  if (place && !place->empty()) {
    // The move comes after the visit, so with both parameters the place decides where the map
    // goes, and no note is left.
    if (auto at = findPlace(a, *place); at && p.geo) p.geo->ShowPlace(*at);
    return {};
  }
  if (!hasRef || !p.view.World) return {};
  const model::Entity* e = p.view.World->Entity(model::EntityRef(*ref));
  if (!e || e->Place.Known) return {};
  p.note = (e->Name.empty() ? e->Ref.Native() : e->Name) + " has no place, so Geo cannot show it";
  return {};
}

}  // namespace vantrel::app
