#pragma once
// The small state files (state.yaml, sources.yaml, windows.yaml,
// updates.yaml), read whole and leniently (updates.yaml strictly and
// bounded) and rewritten through replacePrivate; and the installer marker.
// Nothing here keeps state; each file has one writer in the program.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::kernel {

struct State {
  bool TourSeen = false;
  bool operator==(const State&) const = default;
};

// One window open at quit.
struct WindowState {
  std::string Lens;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Follows = 0;  // 1-based place of the window it follows; 0 for none
  bool operator==(const WindowState&) const = default;
};

inline constexpr size_t kMaxWindows = 16;
inline constexpr int64_t kMinWindowSide = 320;
inline constexpr int64_t kMaxWindowSide = 16384;
inline constexpr size_t kMaxUpdatesFile = 16384;
// The largest state or bookmarks file read.
inline constexpr size_t kMaxStateFile = 1 << 20;
inline constexpr size_t kMaxVersion = 64;
inline constexpr size_t kMaxNoticed = 32;

[[nodiscard]] base::Result<State> LoadState(const std::string& path);
[[nodiscard]] base::Error SaveState(const std::string& path, const State& s);
[[nodiscard]] base::Result<std::vector<std::string>> LoadSources(const std::string& path);
[[nodiscard]] base::Error SaveSources(const std::string& path, const std::vector<std::string>& names);
// At most 16 windows, sides clamped into 320..16384, bad follows made 0.
[[nodiscard]] base::Result<std::vector<WindowState>> LoadWindows(const std::string& path);
[[nodiscard]] base::Error SaveWindows(const std::string& path, const std::vector<WindowState>& windows);
[[nodiscard]] base::Result<std::vector<std::string>> LoadNoticed(const std::string& path);
// Keeps the 32 most recent distinct versions (the end of the list), sorted.
[[nodiscard]] base::Error SaveNoticed(const std::string& path, const std::vector<std::string>& versions);

// The name in the marker a system package leaves beside the program, or "".
std::string InstalledBy(std::string_view executable);

// Replaces path with bytes: folders made 0700, a ".state-" temporary file of
// mode 0600 written, flushed and renamed over path.
[[nodiscard]] base::Error replacePrivate(const std::string& path, std::string_view bytes);
// The regular file's bytes; "<path> is over <limit> bytes" when it holds more.
[[nodiscard]] base::Result<std::string> readAtMost(const std::string& path, size_t limit);
// The trimmed name, or "" when longer than 40 bytes or holding a control byte.
std::string installerName(std::string_view text);

}  // namespace vantrel::kernel
