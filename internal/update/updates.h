#pragma once
// What the person sees of newer releases and modules: the update notices
// (how this copy is installed, which release versions were announced, the
// newest releases and modules of the last fetched index), each window's
// updates panel (a module offer, the missing modules, a downloaded release
// or the overview), and the release flow: download on request, install on
// Y, undo.
//
// The application is reached through `shell` only: the current window's
// note and panel, its sources panel, every window's panel, the key bound to
// updates.install, the configuration, the packages side, the held index,
// the verifier and the pointer.
//
// Threads: the main thread, but for the release download and install tasks,
// which share only their one-slot result queues with it.
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "internal/input/input.h"
#include "internal/kernel/config.h"
#include "internal/kernel/paths.h"
#include "internal/packages/packages.h"
#include "internal/signing/revocation/revocation.h"
#include "internal/ui/info_view.h"
#include "internal/ui/sources/sources.h"
#include "internal/update/selfupdate/selfupdate.h"

namespace vantrel::kernel {
class Logger;
}

namespace vantrel::updates {

// The makers' download page the messages name.
inline constexpr std::string_view kPage = "https://vantrel.app/download";
// How long a panel item is shown before Y counts.
inline constexpr std::chrono::milliseconds kArm{500};

// A configured package that is not installed.
struct missingModule {
  std::string id;
  std::string version;  // empty: any
  std::vector<model::ModuleID> names;
};

// One window's updates panel.
struct panel {
  bool open = false;
  bool stale = false;
  std::vector<manifest::Manifest> market;
  ui::InfoPanel view;
  std::optional<packages::moduleOffer> offer;
  std::optional<selfupdate::Offer> release;
  std::vector<missingModule> missing;
  // When the item shown now was first drawn; none until then.
  std::optional<std::chrono::steady_clock::time_point> drawnAt;
  // Closes the panel and forgets the offer, the release and the list.
  void close();
};

// The update notices the world keeps.
struct notices {
  std::string path;
  std::vector<std::string> noticed;
  std::string platform = std::string(packages::kPlatform);
  std::string installer;
  selfupdate::Copy self;
  std::string installed;
  revocation::Latest latest;
  bool fetched = false;
  std::shared_ptr<kernel::Logger> log;
};

// The running program's release version and build day (none in a
// development build).
struct build {
  std::string version;
  std::optional<std::chrono::sys_days> date;
};
// The build's own, from the release version and date set at build time.
build thisBuild(const std::string& version, const std::string& date);

struct located {
  std::string executable;  // the running program's file, links resolved
  std::string installer;
  std::optional<selfupdate::Copy> copy;
};
// The running program's installer marker and copy.
located locateSelf();
// Reads the noticed versions; a failure is logged and gives an empty list.
notices loadUpdates(const std::string& path, std::string_view platform, const std::string& installer,
                    std::shared_ptr<kernel::Logger> log);
// The windowed start: the copy located and the notices read.
notices hostUpdates(std::shared_ptr<kernel::Logger> log);

struct recovered {
  // The launcher (or AppImage) to start instead of going on: the recovery
  // replaced the file this process runs from. Empty: go on.
  std::string restart;
};
// At every start of an installed copy, before anything reads it: a swap a
// crash cut off is rolled back and one log line says so.
recovered recoverAtStart(kernel::Logger& log);

std::chrono::sys_days utcDate(std::chrono::system_clock::time_point t);
std::string day(std::chrono::sys_days d);
std::string namedModules(const std::vector<sources::Change>& changes);
std::string undoFailedLine(std::string_view kind, const std::string& path, const base::Error& err);
// --undo-update: the exit code.
int undoUpdateCLI(std::FILE* out, std::FILE* err);

class shell {
 public:
  virtual ~shell() = default;
  virtual void note(const std::string& text) = 0;
  virtual panel& current() = 0;
  // Closes the current window's sources panel and its installed row.
  virtual void closeSources() = 0;
  // Marks every window's updates panel stale.
  virtual void staleAll() = 0;
  // The keys bound to updates.install without arguments; "" when none.
  virtual std::string installKeys() = 0;
  virtual const kernel::Config& config() = 0;
  // The packages side; null without a world.
  virtual packages::modules* modules() = 0;
  // The held index; null without a store.
  virtual std::shared_ptr<const revocation::Index> held() = 0;
  virtual const signing::Verifier* verifier() = 0;
  // The pointer at p, not over the world, and the hover recomputed.
  virtual void pointerOff(input::Point p) = 0;
  // A pointer button is held in the current window.
  virtual bool buttonHeld() = 0;
  virtual std::chrono::steady_clock::time_point steady() = 0;
};

using pathsFunc = std::function<base::Result<kernel::Paths>()>;

class updater {
 public:
  updater(shell& sh, notices n, build b);
  ~updater();
  updater(const updater&) = delete;
  updater& operator=(const updater&) = delete;

  notices n;
  build b;
  pathsFunc paths;              // default: the program's paths
  selfupdate::Fetch releases;   // none: this program fetches no releases
  std::deque<std::string> getting;

  // ---- notices ----
  revocation::Latest latest();
  std::optional<revocation::App> newerApp();
  // The version of newerApp, kept until the held index, the notices'
  // latest or the installed version change.
  const std::string& newerVersion();
  bool higherVersion(const std::string& v) const;
  std::vector<sources::Change> newerModules(const std::vector<manifest::Manifest>& market);
  std::string noticeUpdate(const revocation::Latest& l);
  std::string updateLine(const revocation::App& app);
  std::string howToUpdate();
  std::string downloadKey();
  std::string updateSummary();

  // ---- the panel ----
  void toggleUpdates();
  bool updateUpdates();
  bool updatesKey(const input::Event& ev);
  bool updatesPointer(const input::Event& ev);
  // The current window drew its panel: the item shown starts its wait.
  void drawn();
  ui::InfoRow thisRelease();
  void newerRows(std::vector<ui::InfoRow>& rows, const revocation::App& app);
  void moduleRows(std::vector<ui::InfoRow>& rows, const std::vector<sources::Change>& changes);
  void offerRows(std::vector<ui::InfoRow>& rows, const packages::moduleOffer& o);
  std::vector<std::string> offeredMissing(const panel& p);
  void missingRows(std::vector<ui::InfoRow>& rows, const panel& p);
  ui::InfoRow missingOffer(const std::string& id, const std::string& version);
  bool offerKey(const input::Event& ev);
  bool missingKey(const input::Event& ev);
  void getNext();
  // A module download that checked out, shown in the current window.
  void offered(packages::moduleOffer o);

  // ---- the release ----
  struct releaseOffered {
    selfupdate::Offer offer;
    std::string reason;  // empty: the offer holds
  };
  // probe: Writable's probe files are made (not while a view is rebuilt).
  releaseOffered releaseOffer(bool probe = true);
  selfupdate::Trust releaseTrust();
  void installRelease();
  bool pollReleaseDownloaded();
  bool pollReleaseInstalled();
  void releaseRows(std::vector<ui::InfoRow>& rows, const selfupdate::Offer& o);
  bool releaseKey(const input::Event& ev);
  void installOffered(const selfupdate::Offer& o);
  void downloadNewerRelease();
  void undoUpdate();
  // Waits for the release tasks (tests and shut-down).
  void join();

 private:
  struct releaseResult {
    selfupdate::Offer offer;
    base::Error err;
  };
  bool armed(const panel& p);

  shell& sh_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<base::Chan<releaseResult>> releaseDownloaded_, releaseInstalled_;
  bool releaseFetching_ = false;
  bool installingRelease_ = false;
  std::vector<std::thread> tasks_;
  // newerVersion's answer and what it was computed from.
  struct kept {
    const revocation::Index* held = nullptr;
    uint64_t latest = 0;
    std::string installed;
    bool valid = false;
    std::string version;
  } newer_;
  uint64_t latestGen_ = 0;
};

}  // namespace vantrel::updates
