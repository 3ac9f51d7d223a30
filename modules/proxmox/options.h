#pragma once
// Options of the "proxmox" module: the cluster's https address, the API
// token's ID and where its secret is read from, the CA file, the read
// interval, the guest limit and the zones of named nodes, with every check.
//
// Threading: plain values; validate and roots read files only on the
// caller's thread.
#include <map>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/url.h"
#include "sdk/module/options.h"
#include "sdk/secret_options.h"

namespace vantrel::proxmox {

inline constexpr int kMaxGuestsLimit = 100000;
inline constexpr int kMaxZones = 1000;
inline constexpr size_t kMaxZoneText = 128;

struct options {
  std::string URL;
  std::string TokenID;
  sdk::SecretOptions Secret;
  std::string CAFile;
  base::Duration Interval = 30 * base::Second;
  int MaxGuests = 5000;
  std::map<std::string, std::string> Zones;

  // Set by validate when the url is valid: the url with "/api2/json"
  // appended to its path.
  base::URL base;

  void Describe(module::Fields& f) {
    f.Field("url", URL);
    f.Field("token_id", TokenID);
    f.Inline(Secret);
    f.Field("ca_file", CAFile);
    f.Field("interval", Interval);
    f.Field("max_guests", MaxGuests);
    f.Field("zones", Zones);
  }

  // Every problem, one per line; sets base.
  [[nodiscard]] base::Error validate();
};

// The base URL of a valid url text, or the one problem with it.
[[nodiscard]] base::Result<base::URL> parseURL(std::string_view raw);
// The token's problems and the secret sources' problems.
[[nodiscard]] base::Error checkToken(const options& o);
[[nodiscard]] base::Error checkZones(const std::map<std::string, std::string>& zones);
bool tokenValid(std::string_view id);
// The part before the first "!" (the whole ID without one).
std::string tokenUser(std::string_view id);
// "~/x" as the home folder's x; otherwise (or without a home) as written.
std::string expandHome(const std::string& path);
// The certificates of ca_file's first MiB that parse, as PEM text; empty
// when no ca_file is named (the system's roots apply), an error when none
// parses.
[[nodiscard]] base::Result<std::string> roots(const options& o);

}  // namespace vantrel::proxmox
