#pragma once
// The configuration file: the Config record with its defaults, the commented
// default text, strict reading with line-numbered errors, and LoadConfig,
// which writes the default file on first run.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/yaml.h"
#include "internal/command/keymap.h"
#include "internal/theme/theme.h"
#include "sdk/secret/secret.h"
#include "sdk/model/identity_rule.h"
#include "sdk/model/record.h"

namespace vantrel::kernel {

// Cut instead of animating: auto (0) follows the desktop, on (1), off (2).
class ReduceMotion {
 public:
  enum Value : uint8_t { Auto = 0, On = 1, Off = 2 };
  constexpr ReduceMotion(Value v = Auto) : v_(v) {}  // NOLINT: implicit on purpose
  constexpr operator Value() const { return v_; }    // NOLINT
  std::string String() const;                         // "auto", "true", "false"
  // Whether motion is reduced under a desktop look (desktop::Look).
  template <typename Look>
  bool For(const Look& look) const {
    return v_ == On || (v_ == Auto && look.ReduceMotion);
  }

 private:
  Value v_;
};

class Effects {
 public:
  enum Value : uint8_t { Full = 0, Low = 1 };
  constexpr Effects(Value v = Full) : v_(v) {}  // NOLINT: implicit on purpose
  constexpr operator Value() const { return v_; }  // NOLINT
  std::string String() const;                       // "full", "low"

 private:
  Value v_;
};

using ByteSize = int64_t;

struct Topology {
  double BlobsBelow = 0.03;
  std::string Links = "groups";
  bool operator==(const Topology&) const = default;
};

struct Geo {
  std::string Lines = "all";
  std::string Trails = "selection";
  bool operator==(const Geo&) const = default;
};

struct Observations {
  bool Show = true;
  model::StatusLevel Least = model::StatusLevel::Warn;
  bool operator==(const Observations&) const = default;
};

struct Control {
  bool Enabled = false;
  bool operator==(const Control&) const = default;
};

struct Chrome {
  std::optional<bool> LensBar;
  bool ShowsLensBar() const { return LensBar.value_or(true); }
  bool operator==(const Chrome&) const = default;
};

// The makers' signed index.
inline constexpr std::string_view kIndexURL = "https://index.vantrel.app/v1/index";

struct Revocations {
  bool Check = true;
  base::Duration Interval = 24 * base::Hour;
  std::string URL = std::string(kIndexURL);
  bool operator==(const Revocations&) const = default;
};

struct Updates {
  bool Check = true;
  bool Download = false;
  bool operator==(const Updates&) const = default;
};

// An identity rule as configured, with the line of its mapping (0 for a
// default rule).
struct IdentityRule : model::IdentityRule {
  int Line = 0;
  bool operator==(const IdentityRule&) const = default;
};

// One entry of `modules`.
struct ModuleConfig {
  std::string Kind;
  std::string Name;
  yaml::Node Options;  // as written; read by the kind's implementation
  std::vector<std::string> Actions;
  int Line = 0;
  int ActionsLine = 0;
};

// An external entry that runs as a built-in kind.
struct BuiltIn {
  std::string Name;
  std::string Kind;
  bool operator==(const BuiltIn&) const = default;
};

// The language-model section.
struct NLConfig {
  std::string Provider, Model, URL, Region, Project, SecretFile, SecretEnv, SecretKeyring;
  bool LocalOnly = false;
  bool Confirm = false;
  bool operator==(const NLConfig&) const = default;

  // The first problem of the section, or none; ParseConfig puts "nl: " in
  // front.
  [[nodiscard]] base::Error Validate() const;
  // The provider's key from the secret fields, trimmed; reads the
  // environment, a file or the keyring.
  [[nodiscard]] base::Result<secret::Secret> Key() const;

  [[nodiscard]] base::Error validatePlace() const;
  [[nodiscard]] base::Error validateProvider() const;
  [[nodiscard]] base::Error validateCloud() const;
  [[nodiscard]] base::Error validateOllama() const;
};

// Named places and the attributes that may hold their names. The gazetteer
// itself is made from these by the world model.
struct Places {
  std::vector<std::string> Attributes;  // empty: region, zone, city
  // Each name as written to its place: known, From 0 (the gazetteer marks
  // the places it takes as named).
  std::map<std::string, model::Place> Names;
};
bool operator==(const Places& a, const Places& b);

inline constexpr ByteSize kDefaultMemoryLimit = 1280LL << 20;
inline constexpr ByteSize kMinMemoryLimit = 256LL << 20;

struct Config {
  kernel::ReduceMotion ReduceMotion;
  kernel::Effects Effects;
  theme::Theme Theme = theme::Default();
  std::vector<ModuleConfig> Modules;
  std::vector<IdentityRule> Identity;
  kernel::Places Places;
  command::Overrides Keymap;
  std::string Home;
  NLConfig NL;
  ByteSize MemoryLimit = kDefaultMemoryLimit;
  kernel::Observations Observations;
  std::optional<bool> WatchConfig;
  kernel::Control Control;
  kernel::Chrome Chrome;
  kernel::Topology Topology;
  kernel::Geo Geo;
  kernel::Revocations Revocations;
  kernel::Updates Updates;
  std::vector<kernel::BuiltIn> BuiltIn;

  // Not read from the file: whether the theme follows the desktop, and the
  // theme section as written, to lay its overrides over another base theme.
  bool themeAuto = true;
  yaml::Node themeNode;

  // The theme to draw with under a desktop look (desktop::Look: Scheme 2
  // prefers light).
  template <typename Look>
  [[nodiscard]] base::Result<theme::Theme> ThemeFor(const Look& look) const {
    return themeFor(look.HighContrast, look.Scheme == 2);
  }
  [[nodiscard]] base::Result<theme::Theme> themeFor(bool highContrast, bool prefersLight) const;
  bool FollowsDesktop() const { return themeAuto || ReduceMotion == kernel::ReduceMotion::Auto; }
  bool Fetches() const { return Revocations.Check || Updates.Check; }
  bool Watches() const { return WatchConfig.value_or(true); }
  // The rules in file order, without their lines.
  std::vector<model::IdentityRule> IdentityRules() const;
  // "<name> runs built in: set kind: <kind>" for each BuiltIn, joined by
  // "; "; empty when there are none.
  std::string BuiltInNote() const;
};

// What LoadConfig gives.
struct OpenedConfig {
  kernel::Config Config;
  std::string Path;
  std::string Text;  // as read, or the default text when just created
  bool Created = false;
};

// The commented default file; itself a valid configuration.
std::string_view DefaultConfigText();

// The largest configuration file read (a regular file only).
inline constexpr size_t kMaxConfigFile = 4 << 20;

// Reads the file at path, first writing the default text there when it does
// not exist (folders 0700, file 0600); a file that is not regular or is over
// kMaxConfigFile is refused with its path. Parse errors carry the path in front;
// file-system errors come as they are.
[[nodiscard]] base::Result<OpenedConfig> LoadConfig(const std::string& path);

// Strict reading and every check; pure.
[[nodiscard]] base::Result<Config> ParseConfig(std::string_view text);

}  // namespace vantrel::kernel
