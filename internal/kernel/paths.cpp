/*
 * Builds the whole Paths record by joining strings: pathsNamed reads the variables through the
 * caller's EnvLookup, picks a config, a state and a cache base, and puts fixed file names under
 * them. PathsFor and LegacyPathsFor differ only in the folder name they pass. The one-field
 * accessors recompute the record from the process environment on each call, so a changed variable
 * shows at the next call.
 */
#include "internal/kernel/paths.h"

#include <cstdlib>

namespace vantrel::kernel {

const base::Error ErrNoHome = base::New("paths: no home directory is set");

std::string ProcessEnv(std::string_view name) {
  // A string_view need not end in a null byte, which getenv requires, hence the copy. Unset and
  // set-but-empty variables both come out as "".
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

Joiner joinerFor(std::string_view sep) {
  // The closure owns a copy of the separator, because the joiner may outlive the view it was made
  // from.
  return [sep = std::string(sep)](std::initializer_list<std::string_view> elems) {
    std::string out;
    size_t i = 0;
    for (std::string_view e : elems) {
      if (i > 0) out += sep;
      // The last element keeps its trailing separators: {"a//", "b/", "c/"} gives "a/b/c/". A
      // leading "/" is trimmed to nothing, so {"/", "x"} gives "/x" and not "//x". Without the
      // empty check an empty separator would loop forever, since every string ends with it.
      if (i + 1 < elems.size()) {
        while (!sep.empty() && e.ends_with(sep)) e.remove_suffix(sep.size());
      }
      out += e;
      i++;
    }
    return out;
  };
}

std::string xdgBase(const EnvLookup& env, std::string_view var) {
  std::string v = env(var);
  if (v.empty() || v[0] != '/') return {};
  return v;
}

std::string controlPath(const EnvLookup& env, const Joiner& join, std::string_view stateDir,
                        std::string_view name) {
  // The fallback needs no name element, because the stateDir that pathsNamed passes already ends
  // in it.
  std::string run = xdgBase(env, "XDG_RUNTIME_DIR");
  if (!run.empty()) return join({run, name, "control.sock"});
  return join({stateDir, "control", "control.sock"});
}

base::Result<Paths> pathsNamed(const EnvLookup& env, std::string_view name) {
  const Joiner join = joinerFor("/");
  // HOME is required even when every XDG variable is set, and it is checked before they are read.
  // It may be relative: "rel" gives "rel/.config/...".
  std::string home = env("HOME");
  if (home.empty()) return base::Fail(ErrNoHome);

  std::string config = join({home, ".config", name});
  std::string state = join({home, ".local", "state", name});
  std::string cache = join({home, ".cache", name});
  // An override replaces the base but not the folder name: "/x/" becomes "/x/vantrel".
  if (std::string v = xdgBase(env, "XDG_CONFIG_HOME"); !v.empty()) config = join({v, name});
  if (std::string v = xdgBase(env, "XDG_STATE_HOME"); !v.empty()) state = join({v, name});
  if (std::string v = xdgBase(env, "XDG_CACHE_HOME"); !v.empty()) cache = join({v, name});
  // The logs share the state folder, so XDG_STATE_HOME moves them too.
  const std::string& logs = state;

  Paths p;
  p.ConfigFile = join({config, "config.yaml"});
  p.StateFile = join({state, "state.yaml"});
  p.PlacesFile = join({state, "places.yaml"});
  p.SourcesFile = join({state, "sources.yaml"});
  p.WindowsFile = join({state, "windows.yaml"});
  p.ModulesDir = join({state, "modules"});
  p.RevocationsDir = join({state, "revocations"});
  p.UpdatesFile = join({state, "updates.yaml"});
  p.RequestLog = join({logs, "nl-log.jsonl"});
  p.ActionLog = join({logs, "actions.jsonl"});
  p.CacheDir = cache;
  p.DownloadsDir = join({cache, "downloads"});
  p.ControlSocket = controlPath(env, join, state, name);
  return p;
}

base::Result<Paths> PathsFor(const EnvLookup& env) { return pathsNamed(env, "vantrel"); }
base::Result<Paths> LegacyPathsFor(const EnvLookup& env) { return pathsNamed(env, "lornwick"); }
base::Result<Paths> hostPaths() { return PathsFor(ProcessEnv); }

namespace {
base::Result<std::string> field(std::string Paths::*member) {
  auto p = hostPaths();
  if (!p) return base::Fail(p.error());
  // The record belongs to this call alone, so the chosen string can be moved out instead of
  // copied.
  return std::move(*p).*member;
}
}  // namespace

base::Result<std::string> ConfigPath() { return field(&Paths::ConfigFile); }
base::Result<std::string> StatePath() { return field(&Paths::StateFile); }
base::Result<std::string> PlacesPath() { return field(&Paths::PlacesFile); }
base::Result<std::string> SourcesPath() { return field(&Paths::SourcesFile); }
base::Result<std::string> WindowsPath() { return field(&Paths::WindowsFile); }
base::Result<std::string> ModulesPath() { return field(&Paths::ModulesDir); }
base::Result<std::string> RevocationsPath() { return field(&Paths::RevocationsDir); }
base::Result<std::string> UpdatesPath() { return field(&Paths::UpdatesFile); }
base::Result<std::string> RequestLogPath() { return field(&Paths::RequestLog); }
base::Result<std::string> ActionLogPath() { return field(&Paths::ActionLog); }
base::Result<std::string> DownloadsPath() { return field(&Paths::DownloadsDir); }
base::Result<std::string> ControlPath() { return field(&Paths::ControlSocket); }

}  // namespace vantrel::kernel
