/*
 * Places public addresses with up to two MMDB files, one for cities and one for autonomous
 * systems. openGeoIP opens and checks the files named and hands them to a geoIP, whose locate
 * answers from its cache or asks each open database and merges the finds. Destroying an mmdb does
 * not release its mapping, so each way out after a successful open has to go through closeDB. The
 * credit text is worked out once from the database types and attached to results that found
 * something.
 */
#include "modules/localhost/geoip.h"

#include <fcntl.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "base/strconv.h"
#include "base/format.h"
#include "base/syserr.h"

namespace vantrel::localhost {
namespace {

constexpr size_t kCacheMax = 10000;

struct mmdb {
  MMDB_s db{};
  std::string type;
  bool asn = false;
};

// Empties the caller's pointer, so a second call does nothing and a null pointer means that the
// database is not open.
void closeDB(std::unique_ptr<mmdb>& d) {
  if (d) MMDB_close(&d->db);
  d.reset();
}

base::Result<std::unique_ptr<mmdb>> openMMDB(const char* role, const std::string& path, bool wantASN) {
  auto d = std::make_unique<mmdb>();
  // Opened without blocking and checked first: a FIFO or a device there
  // would hang the reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Errorf("geoip %s: open %s: %s", role, path, base::ErrnoText(errno)));
  struct stat st0 {};
  if (::fstat(fd, &st0) != 0 || !S_ISREG(st0.st_mode)) {
    ::close(fd);
    return base::Fail(base::Errorf("geoip %s: %s is not a regular file", role, path));
  }
  // The file checked, not whatever the path names by now.
  std::string opened = base::Sprintf("/proc/self/fd/%d", fd);
  // The library opens the file for itself, so fd can be closed once this returns.
  int st = MMDB_open(opened.c_str(), MMDB_MODE_MMAP, &d->db);
  ::close(fd);
  if (st != MMDB_SUCCESS) {
    std::string cause = st == MMDB_FILE_OPEN_ERROR || st == MMDB_IO_ERROR
                            ? base::Sprintf("open %s: %s", path, base::ErrnoText(errno))
                            : base::Sprintf("%s: %s", path, MMDB_strerror(st));
    return base::Fail(base::Errorf("geoip %s: %s", role, cause));
  }
  d->type = d->db.metadata.database_type ? d->db.metadata.database_type : "";
  // GeoLite2-ASN becomes geolite2-asn and matches, GeoLite2-City does not. Each role refuses the
  // other kind, so swapped paths fail here instead of quietly finding nothing.
  d->asn = base::LowerASCII(d->type).find("asn") != std::string::npos;
  if (d->asn && !wantASN) {
    // Copied first because closeDB destroys the struct that holds it.
    std::string type = d->type;
    closeDB(d);
    return base::Fail(base::Errorf("geoip %s: %s is an ASN database (%s)", role, path, type));
  }
  if (!d->asn && wantASN) {
    std::string type = d->type;
    closeDB(d);
    return base::Fail(base::Errorf("geoip %s: %s is not an ASN database (%s)", role, path, type));
  }
  return d;
}

std::string creditOf(const std::unique_ptr<mmdb>& d) { return d ? creditFor(d->type) : std::string(); }

// Leaves out untouched when the path is absent or holds another type, so a record with gaps still
// yields its other fields.
bool text(MMDB_entry_s* e, std::string& out, const char* const* path) {
  MMDB_entry_data_s v{};
  if (MMDB_aget_value(e, &v, path) != MMDB_SUCCESS || !v.has_data || v.type != MMDB_DATA_TYPE_UTF8_STRING) {
    return false;
  }
  // The string points into the mapped file and has no terminator, so its length must come from
  // data_size.
  out.assign(v.utf8_string, v.data_size);
  return true;
}

bool number(MMDB_entry_s* e, double& out, const char* const* path) {
  MMDB_entry_data_s v{};
  if (MMDB_aget_value(e, &v, path) != MMDB_SUCCESS || !v.has_data || v.type != MMDB_DATA_TYPE_DOUBLE) return false;
  out = v.double_value;
  return true;
}

class geoIP final : public locator {
 public:
  geoIP(std::unique_ptr<mmdb> city, std::unique_ptr<mmdb> asn) : city_(std::move(city)), asn_(std::move(asn)) {
    std::vector<std::string> taken;
    // Two GeoLite2 files give one credit; a DBIP city file with a GeoLite2 ASN file gives both,
    // joined by a semicolon. A database that is absent or has no type adds nothing.
    for (const std::string& c : {creditOf(city_), creditOf(asn_)}) {
      if (c.empty() || std::find(taken.begin(), taken.end(), c) != taken.end()) continue;
      credit_ += (credit_.empty() ? "" : "; ") + c;
      taken.push_back(c);
    }
  }
  ~geoIP() override { close(); }

  void close() override {
    closeDB(city_);
    closeDB(asn_);
  }

  location locate(const base::Addr& a) override {
    // Tested before the cache, so addresses that are not public take no room in it.
    if (scope(a) != "public") return {};
    std::string key = a.String();
    auto it = seen_.find(key);
    if (it != seen_.end()) return it->second;
    // A new address that meets 10,000 entries empties the whole cache, which bounds it without
    // tracking age. Misses are stored too, so an unknown address is not searched for each time.
    if (seen_.size() >= kCacheMax) seen_.clear();
    location l = lookup(a);
    seen_.emplace(std::move(key), l);
    return l;
  }

 private:
  MMDB_lookup_result_s find(mmdb& d, const base::Addr& a) {
    sockaddr_storage ss{};
    if (a.Is4()) {
      auto* s = reinterpret_cast<sockaddr_in*>(&ss);
      s->sin_family = AF_INET;
      auto b = a.As4();
      std::memcpy(&s->sin_addr, b.data(), 4);
    } else {
      auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
      s->sin6_family = AF_INET6;
      std::memcpy(&s->sin6_addr, a.As16().data(), 16);
    }
    int err = 0;
    // A failed search leaves found_entry false, so lookup treats it as a miss.
    return MMDB_lookup_sockaddr(&d.db, reinterpret_cast<sockaddr*>(&ss), &err);
  }

  location lookup(const base::Addr& a) {
    location l;
    if (city_) {
      MMDB_lookup_result_s r = find(*city_, a);
      if (r.found_entry) {
        static const char* const cityName[] = {"city", "names", "en", nullptr};
        static const char* const iso[] = {"country", "iso_code", nullptr};
        static const char* const lat[] = {"location", "latitude", nullptr};
        static const char* const lon[] = {"location", "longitude", nullptr};
        text(&r.entry, l.city, cityName);
        text(&r.entry, l.country, iso);
        double la = 0, lo = 0;
        // Both coordinates are needed: a record with a latitude alone gets no place.
        if (number(&r.entry, la, lat) && number(&r.entry, lo, lon)) {
          l.place = model::Place{float(la), float(lo), true, model::PlaceSource::Module};
        }
      }
    }
    if (asn_) {
      MMDB_lookup_result_s r = find(*asn_, a);
      if (r.found_entry) {
        MMDB_entry_data_s v{};
        if (MMDB_get_value(&r.entry, &v, "autonomous_system_number", nullptr) == MMDB_SUCCESS && v.has_data &&
            v.type == MMDB_DATA_TYPE_UINT32) {
          l.asn = v.uint32;
        }
        static const char* const org[] = {"autonomous_system_organization", nullptr};
        text(&r.entry, l.org, org);
      }
    }
    // The credit names both open databases even when one of them gave the whole answer.
    if (!l.empty()) l.credit = credit_;
    return l;
  }

  std::unique_ptr<mmdb> city_;
  std::unique_ptr<mmdb> asn_;
  std::string credit_;
  std::unordered_map<std::string, location> seen_;
};

}  // namespace

std::string_view scope(const base::Addr& a) {
  if (a.IsLoopback()) return "loopback";
  if (a.IsLinkLocalUnicast()) return "link-local";
  if (a.IsPrivate()) return "private";
  if (a.IsMulticast()) return "multicast";
  // What no test above claims counts as public and is looked up.
  return "public";
}

model::AttrMap location::attrs() const {
  model::AttrMap m;
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) m.insert_or_assign(k, model::String(v));
  };
  put("city", city);
  put("country", country);
  put("organization", org);
  put("location_source", credit);
  if (asn != 0) m.insert_or_assign("asn", model::Number(double(asn)));
  return m;
}

std::string creditFor(std::string_view t) {
  if (t.starts_with("DBIP")) return "IP geolocation by DB-IP (https://db-ip.com), CC BY 4.0";
  if (t.starts_with("GeoLite2") || t.starts_with("GeoIP2")) {
    // GeoLite2-City is cut to GeoLite2; a type without a hyphen stays whole, since substr accepts
    // npos.
    return std::string(t.substr(0, t.find('-'))) + " data created by MaxMind (https://www.maxmind.com)";
  }
  return std::string(t);
}

base::Result<std::unique_ptr<locator>> openGeoIP(const std::string& cityPath, const std::string& asnPath) {
  if (cityPath.empty() && asnPath.empty()) return std::unique_ptr<locator>();
  std::unique_ptr<mmdb> city, asn;
  if (!cityPath.empty()) {
    auto c = openMMDB("city", cityPath, false);
    if (!c) return base::Fail(c.error());
    city = std::move(*c);
  }
  if (!asnPath.empty()) {
    auto a = openMMDB("asn", asnPath, true);
    if (!a) {
      // Letting the unique_ptr go would free the struct but not the mapping.
      closeDB(city);
      return base::Fail(a.error());
    }
    asn = std::move(*a);
  }
  return std::unique_ptr<locator>(new geoIP(std::move(city), std::move(asn)));
}

}  // namespace vantrel::localhost
