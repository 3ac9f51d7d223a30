#pragma once
// Where every file and folder of the program lives, computed from HOME and
// the XDG variables only. Nothing here touches the file system.
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::kernel {

// A variable name to its value; empty when unset.
using EnvLookup = std::function<std::string(std::string_view)>;

struct Paths {
  std::string ConfigFile;
  std::string StateFile;
  std::string PlacesFile;
  std::string SourcesFile;
  std::string WindowsFile;
  std::string ModulesDir;
  std::string RevocationsDir;
  std::string UpdatesFile;
  std::string RequestLog;
  std::string ActionLog;
  std::string CacheDir;
  std::string DownloadsDir;
  std::string ControlSocket;

  bool operator==(const Paths&) const = default;
};

// "paths: no home directory is set"
extern const base::Error ErrNoHome;

// The process environment as an EnvLookup.
std::string ProcessEnv(std::string_view name);

// The record for the folder name "vantrel" / the former name "lornwick".
[[nodiscard]] base::Result<Paths> PathsFor(const EnvLookup& env);
[[nodiscard]] base::Result<Paths> LegacyPathsFor(const EnvLookup& env);
// The computation itself, for any folder name.
[[nodiscard]] base::Result<Paths> pathsNamed(const EnvLookup& env, std::string_view name);
// PathsFor over the process environment.
[[nodiscard]] base::Result<Paths> hostPaths();

// The value of an XDG variable when it is an absolute path, else "".
std::string xdgBase(const EnvLookup& env, std::string_view var);

// Joins elements with sep after trimming trailing separators from all but
// the last; nothing else is cleaned.
using Joiner = std::function<std::string(std::initializer_list<std::string_view>)>;
Joiner joinerFor(std::string_view sep);

std::string controlPath(const EnvLookup& env, const Joiner& join, std::string_view stateDir,
                        std::string_view name);

// One field each of hostPaths(); "" and its error when no home is set.
[[nodiscard]] base::Result<std::string> ConfigPath();
[[nodiscard]] base::Result<std::string> StatePath();
[[nodiscard]] base::Result<std::string> PlacesPath();
[[nodiscard]] base::Result<std::string> SourcesPath();
[[nodiscard]] base::Result<std::string> WindowsPath();
[[nodiscard]] base::Result<std::string> ModulesPath();
[[nodiscard]] base::Result<std::string> RevocationsPath();
[[nodiscard]] base::Result<std::string> UpdatesPath();
[[nodiscard]] base::Result<std::string> RequestLogPath();
[[nodiscard]] base::Result<std::string> ActionLogPath();
[[nodiscard]] base::Result<std::string> DownloadsPath();
[[nodiscard]] base::Result<std::string> ControlPath();

}  // namespace vantrel::kernel
