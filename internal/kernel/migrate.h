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
// The largest former state or bookmarks file, and the largest former log,
// that is copied; a larger one (or one that is not a regular file) stops the
// migration with its name.
inline constexpr size_t kMaxStateCopy = 1 << 20;
inline constexpr size_t kMaxLogCopy = 16 << 20;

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
// Copies the regular file source (at most limit bytes) over destination with
// mode 0600, through a ".upgrade-" temporary file that is flushed and renamed.
[[nodiscard]] base::Error copyPrivate(const std::string& source, const std::string& destination, size_t limit);
// An empty file of mode 0600 (an existing one is emptied); folders 0700.
[[nodiscard]] base::Error writePrivate(const std::string& path);

}  // namespace vantrel::kernel
