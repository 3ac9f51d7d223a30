#pragma once
// GeoIP placement of remote addresses from MaxMind DB files (a city and an
// autonomous-system database), read only, with a bounded cache.
//
// Threading: a locator is used only under the module lock (the world build,
// Configure); it has no lock of its own.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/netip.h"
#include "sdk/model/record.h"

namespace vantrel::localhost {

// "loopback", "link-local", "private", "multicast" or "public".
std::string_view scope(const base::Addr& a);

struct location {
  model::Place place;
  std::string city;
  std::string country;  // ISO code
  uint32_t asn = 0;
  std::string org;
  std::string credit;  // set only when something was found
  bool empty() const { return !place.Known && city.empty() && country.empty() && asn == 0 && org.empty(); }
  // city, country, organization, location_source (texts) and asn (number), each left out when empty.
  model::AttrMap attrs() const;
};

class locator {
 public:
  virtual ~locator() = default;
  virtual void close() = 0;
  virtual location locate(const base::Addr& a) = 0;
};

// The attribution for a database type ("GeoLite2-City", "DBIP-City-Lite", ...).
std::string creditFor(std::string_view dbType);

// Opens the databases of the non-empty paths: no locator (and no error) when
// both are empty. Errors: "geoip %s: ..." naming the role (city or asn).
[[nodiscard]] base::Result<std::unique_ptr<locator>> openGeoIP(const std::string& cityPath,
                                                               const std::string& asnPath);

}  // namespace vantrel::localhost
