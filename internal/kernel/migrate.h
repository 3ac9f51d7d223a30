#pragma once
// Migration from the former product name: its configuration is read where it
// lies until a current one exists, and its bookmarks, state files and logs
// are copied once (a marker in the state folder says it was done).
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/kernel/paths.h"

namespace vantrel::kernel {

inline constexpr std::string_view kUpgradedMarker = ".upgraded-from-lornwick";

struct Upgraded {
  std::string ConfigFile;           // the configuration to read
  std::string MoveTo;               // where to move the former one; "" unless ConfigFile is it
  std::vector<std::string> Copied;  // current-side paths copied in this run
  // The sentence for the person; "" when there is nothing to say.
  std::string Note() const;
};

// Upgrade over the process environment's two path records. Fills out as far
// as it got, also when it fails.
[[nodiscard]] base::Error UpgradeHost(Upgraded& out);
[[nodiscard]] base::Error Upgrade(const Paths& former, const Paths& current, Upgraded& out);

// "vantrel" for the former program's own instance name, other names as they are.
std::string UpgradeInstanceName(std::string_view name);

// True unless asking for the file's status says it does not exist.
bool exists(const std::string& path);
// Copies source over destination with mode 0600, through a ".upgrade-"
// temporary file that is flushed and renamed.
[[nodiscard]] base::Error copyPrivate(const std::string& source, const std::string& destination);
// An empty file of mode 0600 (an existing one is emptied); folders 0700.
[[nodiscard]] base::Error writePrivate(const std::string& path);

}  // namespace vantrel::kernel
