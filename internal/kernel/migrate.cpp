/*
 * Picks the configuration file to read and copies the former program's state files and logs to
 * their current places. UpgradeHost finds the two path records and Upgrade does the work on them.
 * The marker is written after the copying has succeeded, so a run that failed is taken up again by
 * the next, which skips targets already there.
 */
#include "internal/kernel/migrate.h"

#include "base/syserr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/atomicfile.h"
#include "base/format.h"
#include "base/path.h"
#include "base/readfile.h"

namespace vantrel::kernel {

namespace {

// The error number is a parameter so that the caller reads errno before the formatting here can
// change it.
base::Error opError(std::string_view op, const std::string& path, int e) {
  return base::New(base::Sprintf("%s %s: %s", op, path, base::ErrnoText(e)));
}

}  // namespace

// A path that cannot be examined, say for lack of permission, counts as present, so Upgrade does
// not overwrite such a target.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

base::Error copyPrivate(const std::string& source, const std::string& destination, size_t limit) {
  // Read in full before anything is created, so a refused source leaves the destination side
  // untouched.
  auto data = base::ReadRegularFile(source, limit);
  if (!data) return data.error();
  if (base::Error err = base::MakePrivateDirs(base::DirPath(destination))) return err;
  return base::WriteFileAtomic(destination, *data, 0600, ".upgrade-");
}

base::Error writePrivate(const std::string& path) {
  if (base::Error err = base::MakePrivateDirs(base::DirPath(path))) return err;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return opError("open", path, errno);
  if (::close(fd) != 0) return opError("close", path, errno);
  return {};
}

base::Error Upgrade(const Paths& former, const Paths& current, Upgraded& out) {
  out = {};
  out.ConfigFile = current.ConfigFile;
  // Decided ahead of the folder and marker checks, so out names a configuration even when those
  // end the run.
  if (!exists(current.ConfigFile) && exists(former.ConfigFile)) {
    out.ConfigFile = former.ConfigFile;
    out.MoveTo = current.ConfigFile;
  }
  std::string stateDir = base::DirPath(current.StateFile);
  std::string marker = base::JoinPath({stateDir, kUpgradedMarker});
  struct stat st {};
  // A missing folder is fine here; copyPrivate creates it when needed.
  if (::stat(stateDir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return base::Errorf("%s is not a folder", stateDir);
  }
  // Files deleted after a finished migration therefore do not come back.
  if (exists(marker)) return {};
  struct copied {
    const std::string* from;
    const std::string* to;
    size_t limit;
  };
  const copied files[] = {
      {&former.StateFile, &current.StateFile, kMaxStateCopy},     {&former.PlacesFile, &current.PlacesFile, kMaxStateCopy},
      {&former.SourcesFile, &current.SourcesFile, kMaxStateCopy}, {&former.RequestLog, &current.RequestLog, kMaxLogCopy},
      {&former.ActionLog, &current.ActionLog, kMaxLogCopy},
  };
  bool found = false;
  for (const auto& [from, to, limit] : files) {
    if (!exists(*from)) continue;
    // Set before the target is looked at: former files whose targets all exist still lead to a
    // marker.
    found = true;
    if (exists(*to)) continue;
    if (base::Error err = copyPrivate(*from, *to, limit)) {
      return base::Errorf("copying Lornwick's %s: %w", base::BasePath(*from), err);
    }
    out.Copied.push_back(*to);
  }
  if (found) return writePrivate(marker);
  return {};
}

base::Error UpgradeHost(Upgraded& out) {
  // Cleared here too, since finding the paths can fail before Upgrade is reached.
  out = {};
  auto former = LegacyPathsFor(ProcessEnv);
  if (!former) return former.error();
  auto current = hostPaths();
  if (!current) return current.error();
  return Upgrade(*former, *current, out);
}

std::string Upgraded::Note() const {
  std::string out;
  if (!MoveTo.empty()) {
    out = base::Sprintf("Reading the Lornwick config at %s; move it to %s when you are ready.", ConfigFile, MoveTo);
  }
  if (!Copied.empty()) {
    if (!out.empty()) out += " ";
    out += "Copied bookmarks and state from Lornwick.";
  }
  return out;
}

std::string UpgradeInstanceName(std::string_view name) {
  return name == "lornwick" ? "vantrel" : std::string(name);
}

}  // namespace vantrel::kernel
