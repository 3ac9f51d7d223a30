// The update notices: the copy located at start, the versions announced,
// what is newest and newer, the notice after a check and the summary.
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>

#include "base/format.h"
#include "internal/kernel/log.h"
#include "internal/kernel/state.h"
#include "internal/selfpath/selfpath.h"
#include "internal/update/updates.h"
#include "sdk/manifest/names.h"

namespace vantrel::updates {

namespace {
// Takes a day in the strict form 2024-05-10 and gives nullopt for anything else. The extra %c
// catches leftovers: "2024-1-005" has ten characters, but the day field stops after "00" and the
// last "5" lands in tail, so sscanf returns 4 instead of 3.
std::optional<std::chrono::sys_days> parseDay(const std::string& s) {
  int y = 0;
  unsigned m = 0, d = 0;
  char tail = 0;
  if (s.size() != 10 || std::sscanf(s.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // The scan accepts impossible days such as 2024-02-30; ok() turns them away before the
  // conversion to sys_days.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}
}  // namespace

// A date that doesn't parse leaves the build undated. newerApp then finds nothing newer and
// releaseOffer treats the copy as a development build.
build thisBuild(const std::string& version, const std::string& date) { return {version, parseDay(date)}; }

// Rounds down, not toward zero, so a time before 1970 also falls on the day it belongs to.
std::chrono::sys_days utcDate(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::days>(t);
}

std::string day(std::chrono::sys_days d) {
  std::chrono::year_month_day ymd(d);
  return base::Sprintf("%04d-%02d-%02d", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

// Gives an empty located when the executable's path can't be found or resolved, so callers must
// test copy before using it. Symlinks are resolved first, so the kind of copy and the installer
// are judged by the real file.
located locateSelf() {
  auto exe = selfpath::Executable();
  if (!exe) return {};
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(*exe, ec);
  if (ec) return {};
  located l;
  l.executable = real.string();
  // The name is a string_view, which need not end in a null, so it is copied before getenv reads
  // it. An unset variable reads as an empty string.
  l.copy = selfupdate::Locate("linux", real.string(), [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  });
  l.installer = kernel::InstalledBy(real.string());
  return l;
}

// Finishes the rollback of an update that was cut off, before anything else relies on the
// installed files. An empty result means the process can carry on as it is; a filled restart names
// the program to start in its place.
recovered recoverAtStart(kernel::Logger& log) {
  located self = locateSelf();
  if (!self.copy || !selfupdate::Unfinished(*self.copy)) return {};
  const std::string& real = self.executable;
  struct stat before {};
  // Taken before Recover, which may put another file at this path. Comparing device and inode
  // afterwards tells whether the path still leads to the same file, even when the name is
  // unchanged.
  bool had = ::stat(real.c_str(), &before) == 0;
  if (base::Error err = selfupdate::Recover(*self.copy)) {
    log.Warn("an unfinished update wasn't moved back", {{"path", self.copy->Path}, {"err", err.Text()}});
    return {};
  }
  log.Info("an unfinished update was moved back", {{"path", self.copy->Path}});
  struct stat after {};
  bool has = ::stat(real.c_str(), &after) == 0;
  // restart stays unset when both stats succeed and agree. Otherwise it is the AppImage itself, or
  // bin/vantrel below the root for another kind of copy.
  recovered r;
  // The file this process runs from is no longer the one at its path: the
  // release now installed is started in its place.
  if (!had || !has || before.st_dev != after.st_dev || before.st_ino != after.st_ino)
    r.restart = self.copy->Kind == "appimage" ? self.copy->Path : self.copy->Path + "/bin/vantrel";
  return r;
}

// A failed load is logged but not fatal: noticed stays empty, so a version announced in an earlier
// run may be announced again.
notices loadUpdates(const std::string& path, std::string_view platform, const std::string& installer,
                    std::shared_ptr<kernel::Logger> log) {
  notices n;
  n.path = path;
  n.platform = std::string(platform);
  n.installer = installer;
  n.log = log;
  // Without a path there is nothing to read, and noticeUpdate skips saving for the same reason.
  if (path.empty()) return n;
  auto got = kernel::LoadNoticed(path);
  if (got)
    n.noticed = std::move(*got);
  else if (log)
    log->Warn("update notices shown are not remembered", {{"err", got.error().Text()}});
  return n;
}

notices hostUpdates(std::shared_ptr<kernel::Logger> log) {
  std::string path;
  if (auto p = kernel::hostPaths())
    path = p->UpdatesFile;
  else if (log)
    log->Warn("update notices shown are not remembered", {{"err", p.error().Text()}});
  // A swap a crash cut off was rolled back when the process started
  // (recoverAtStart).
  located self = locateSelf();
  // The installer comes from the located copy and is empty when locating failed. n.self then keeps
  // its empty Kind, which releaseOffer and undoUpdate read as a copy that can't update itself.
  notices n = loadUpdates(path, packages::kPlatform, self.installer, log);
  if (self.copy) n.self = *self.copy;
  return n;
}

// Names at most three modules and counts the others: five changes give "a 1.0, b 2.0, c 1.1 and 2
// more".
std::string namedModules(const std::vector<sources::Change>& changes) {
  std::string out;
  for (size_t i = 0; i < changes.size() && i < 3; i++)
    out += (i ? ", " : "") + changes[i].Newer.ID + " " + changes[i].Newer.Version;
  if (changes.size() > 3) out += base::Sprintf(" and %d more", int(changes.size() - 3));
  return out;
}

// Until noticeUpdate has stored a check's result, the index held by the shell answers. After that
// n.latest wins, even if the shell still holds an index.
revocation::Latest updater::latest() {
  if (!n.fetched)
    if (auto held = sh_.held()) return held->Latest;
  return n.latest;
}

// An empty or invalid version on either side gives false, so such a version can't pass for newer
// through a meaningless comparison.
bool updater::higherVersion(const std::string& v) const {
  if (b.version.empty() || !manifest::ValidVersion(v) || !manifest::ValidVersion(b.version)) return false;
  return manifest::CompareVersions(v, b.version) > 0;
}

// The first entry for this platform decides and later ones aren't looked at. For a 1.4.0 built on
// 10 May, 1.3.9 built on 20 May is not newer, 1.4.0 built on 11 May is, and so is 1.5.0 built on 1
// May.
std::optional<revocation::App> updater::newerApp() {
  if (!b.date) return std::nullopt;
  for (const revocation::App& a : latest().App) {
    if (a.Platform != n.platform) continue;
    // A lower version is never newer, whenever it was built; the build day
    // decides for a build without a valid version.
    bool versioned = manifest::ValidVersion(a.Version) && manifest::ValidVersion(b.version);
    if (versioned && manifest::CompareVersions(a.Version, b.version) < 0) return std::nullopt;
    if (a.Built > *b.date || higherVersion(a.Version)) return a;
    return std::nullopt;
  }
  return std::nullopt;
}

// Caches newerApp's version, empty when there is none. The result is worked out again when the
// held index, the generation counted by noticeUpdate or the installed version changes. The
// reference points into the cache, so a later call may change the text behind it.
const std::string& updater::newerVersion() {
  auto held = n.fetched ? nullptr : sh_.held();
  if (!newer_.valid || newer_.held != held.get() || newer_.latest != latestGen_ || newer_.installed != n.installed) {
    auto a = newerApp();
    newer_ = {held.get(), latestGen_, n.installed, true, a ? a->Version : std::string()};
  }
  return newer_.version;
}

std::vector<sources::Change> updater::newerModules(const std::vector<manifest::Manifest>& market) {
  std::vector<sources::Module> index;
  for (const revocation::Module& m : latest().Modules) index.push_back(packages::indexModule(m));
  return sources::Newer(market, index, packages::kContract);
}

// Returns the line to show, or an empty string when nothing is newer or the version was announced
// before. Raising latestGen_ is what makes newerVersion drop its cached answer.
std::string updater::noticeUpdate(const revocation::Latest& l) {
  n.latest = l;
  n.fetched = true;
  latestGen_++;
  sh_.staleAll();
  auto a = newerApp();
  if (!a) return {};
  for (const std::string& v : n.noticed)
    if (v == a->Version) return {};
  // Recorded in memory before saving, so a failed save still keeps the notice from repeating in
  // this run.
  n.noticed.push_back(a->Version);
  if (!n.path.empty())
    if (base::Error err = kernel::SaveNoticed(n.path, n.noticed); err && n.log)
      n.log->Warn("update notice shown is not remembered", {{"err", err.Text()}});
  return updateLine(*a);
}

std::string updater::updateLine(const revocation::App& app) {
  std::string line = "Vantrel " + app.Version + " is out";
  if (std::string how = howToUpdate(); !how.empty()) line += "; " + how;
  return line;
}

// The cases run from the most binding to the least: an installer that owns the copy, a development
// build, a bound key, a page download, then the command. releaseOffer is asked with probe false,
// so writing a notice doesn't test whether the folder is writable.
std::string updater::howToUpdate() {
  if (!n.installer.empty()) {
    if (n.installer == "Nix") return "update the Vantrel flake in your Nix setup";
    if (n.installer == "the Windows installer") return "download its installer from " + std::string(kPage);
    return "update it with " + n.installer;
  }
  if (!b.date) return {};
  if (std::string key = downloadKey(); !key.empty()) return "press " + key + " to download it";
  if (!releaseOffer(false).reason.empty()) return "download it from " + std::string(kPage);
  return "download it with >updates.install";
}

// Empty when no key is bound or when releaseOffer gives a reason against the download, so a key is
// not advertised where pressing it would just be refused.
std::string updater::downloadKey() {
  std::string keys = sh_.installKeys();
  if (keys.empty()) return {};
  if (!releaseOffer(false).reason.empty()) return {};
  return keys;
}

std::string updater::updateSummary() {
  if (!sh_.config().Updates.Check) return "update checks are off (updates.check)";
  auto a = newerApp();
  std::string s = a ? updateLine(*a) : "no newer Vantrel is known";
  // Reads the current panel's market, so toggleUpdates has to fill that in before it asks for the
  // summary.
  std::vector<sources::Change> mods = newerModules(sh_.current().market);
  if (!mods.empty()) s += "; newer modules: " + namedModules(mods);
  return s;
}

}  // namespace vantrel::updates
