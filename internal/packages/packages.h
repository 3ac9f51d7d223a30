#pragma once
// The application's side of module packages and of the makers' signed
// index: which instances are refused and why (refusalSet, shared with every
// task), the reports the module host's hooks send (held), the index check
// task on its randomised schedule and the main thread's taking of its
// results (revoking and letting go of running external modules), an index
// added by hand, package installs on tasks of their own, and the notes and
// checks of the module commands.
//
// The shell is reached through `shell` only: the current window's note, the
// sources panels, the instance list, the source-change queue, the set of
// sources turned off and the host's Running.
//
// Threading: a refusalSet and a held are shared with any task (the module
// host's hooks, the sources task). A modules object, its checker and its
// install queue belong to the main thread; the check task and every install
// task share only their result queues with it (and the store, which has a
// lock of its own).
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "internal/kernel/config.h"
#include "internal/module/host.h"
#include "internal/packages/remote/download.h"
#include "internal/packages/remote/store.h"
#include "internal/ui/sources/sources.h"
#include "internal/signing/revocation/revocation.h"
#include "internal/signing/revocation/store.h"

namespace vantrel::kernel {
class Logger;
}

namespace vantrel::packages {

// ---- refusals ----

// The module instances refused to run: a copy-on-write map published
// behind one pointer; a change copies the map and swaps it in only if the
// pointer is still the one it copied, else starts again.
class refusalSet {
 public:
  using map = std::map<std::string, modhost::Refused, std::less<>>;
  bool Has(std::string_view name) const;
  std::optional<modhost::Refused> Get(std::string_view name) const;
  // Records the refusal; an empty reason removes the name's refusal.
  void set(const std::string& name, const std::string& reason, const std::string& state);
  std::shared_ptr<const map> Load() const;

 private:
  bool swap(const std::shared_ptr<const map>& seen, std::shared_ptr<const map> next);
  mutable std::mutex mu_;  // held only to read or swap the pointer
  std::shared_ptr<const map> p_;
};

// A state that marks an instance as revoked by the index.
bool revokedState(std::string_view state);

struct packageRefusal {
  model::ModuleID name;
  modhost::Refused r;
};
struct leftOut {
  model::ModuleID name;
  std::vector<std::string> acts;
};

// What the world holds of packages: the refusal set and the two report
// queues the module host's hooks fill, the revocation store and the one
// verifier.
struct held {
  static constexpr size_t kReports = 64;
  refusalSet refused;
  base::Chan<packageRefusal> refusals{kReports};
  base::Chan<leftOut> leftOuts{kReports};
  std::shared_ptr<revocation::Store> revs;  // none: revocation lists are not kept
  std::shared_ptr<const signing::Verifier> verifier;

  // The host's refusal hook: records, then offers a report without waiting.
  void refusedHook(const model::ModuleID& name, const modhost::Refused& r);
  // The host's hook for undeclared actions: offers a report without waiting.
  void undeclaredHook(const model::ModuleID& name, const std::vector<std::string>& acts);
  // The trust test's revocations: the store when there is one.
  std::shared_ptr<remote::Revocations> revocations() const;
};

// ---- the marketplace ----

// The platform whose archives this program takes, and the module contract
// major it speaks.
inline constexpr std::string_view kPlatform = "linux/amd64";
inline constexpr int64_t kContract = 1;

// A downloaded package waiting for Y.
struct moduleOffer {
  sources::Change change;  // Installed empty for a get
  manifest::Manifest declared;
  std::string file;
  bool update() const { return !change.Installed.ID.empty(); }
};

struct offerResult {
  std::string id;
  moduleOffer offer;
  base::Error err;
};

// The index's module as the sources model reads it.
sources::Module indexModule(const revocation::Module& m);
// The offer of an index entry for a platform.
[[nodiscard]] base::Result<remote::Offer> offerOf(std::string_view platform, const revocation::Module& m);

// ---- what the shell provides ----

// A change of one source for the sources task.
struct sourceRequest {
  std::string name;
  bool on = false;
  std::optional<modhost::Instance> restart;
};

// The row of a package just installed, shown above the sources.
struct installedRow {
  std::string Name;
  std::string About;
  std::vector<std::string> Details;
};

class shell {
 public:
  virtual ~shell() = default;
  virtual void note(const std::string& text) = 0;
  // Marks the sources rows stale: of every window, or of the current one.
  virtual void staleSources(bool every) = 0;
  // In the current window: opens the sources panel if closed (closing the
  // updates panel, rows stale) and shows the row.
  virtual void showInstalled(const installedRow& row) = 0;
  virtual std::shared_ptr<const std::vector<modhost::Instance>> instances() = 0;
  virtual std::optional<modhost::Instance> instance(std::string_view name) = 0;
  // Offers a change to the sources task without waiting; false when full.
  [[nodiscard]] virtual bool request(sourceRequest c) = 0;
  virtual bool turnedOff(std::string_view name) = 0;
  virtual bool running(const model::ModuleID& name) = 0;
  // The newest releases and modules known now (the last fetched index,
  // else the held one).
  virtual revocation::Latest latest() { return {}; }
  // A get or update download that checked out, for the current window's
  // updates panel.
  virtual void offered(moduleOffer) {}
  // The update notices and background downloads of later pieces.
  virtual std::string noticeUpdate(const revocation::Latest&) { return {}; }
  virtual void downloadNewer(const revocation::Latest&) {}
  virtual void downloadNewerRelease() {}
};

// ---- index checks ----

struct checkSettings {
  kernel::Revocations revocations;
  kernel::Updates updates;
  bool operator==(const checkSettings&) const = default;
};

struct fetchResult {
  std::shared_ptr<const revocation::Index> idx;  // none on a failure
  bool added = false;
  base::Error err;
};

// The pause before a check: the first (60 s and up to 540 s more) or the
// next (the interval and up to 900 s more).
using pauseFunc = std::function<base::Duration(bool first, base::Duration interval)>;
base::Duration randomPause(bool first, base::Duration interval);

using indexFetcher = std::function<std::unique_ptr<revocation::Fetcher>(const std::string& url)>;
using packageFetcher = std::function<std::unique_ptr<revocation::Fetcher>(const std::string& url, int64_t limit)>;
using releaseFetcher = std::function<std::unique_ptr<revocation::Streamer>(const std::string& url, int64_t limit)>;

// The HTTPS fetcher of the index, with the fetcher's own bounds.
std::unique_ptr<revocation::Fetcher> fetchIndex(const std::string& url);

// The maker of package fetchers: HTTPS within 300 s and the limit.
packageFetcher packageFetch(std::shared_ptr<http::Client> transport);
// A saved download of exactly the offer, else a download within 300 s.
remote::Downloaded downloadOffer(const base::Context& ctx, const revocation::Fetcher& f, const std::string& dir,
                                 const signing::Verifier* v, const remote::Offer& o);
// A fetch failure's short kind, else the error's text.
std::string downloadFailure(const base::Error& err);

// The store over the state folder's revocations folder with the built-in
// index; none (logged) when the paths are unknown. An empty dir computes
// the program's paths.
std::shared_ptr<revocation::Store> openRevocations(std::shared_ptr<const signing::Verifier> v,
                                                   std::shared_ptr<kernel::Logger> log, std::string dir = {});

// The body of the check task.
void runChecks(const base::Context& ctx, std::shared_ptr<revocation::Store> store,
               std::shared_ptr<revocation::Fetcher> f, std::shared_ptr<base::Chan<fetchResult>> results,
               checkSettings s, pauseFunc pause);

struct checker {
  indexFetcher fetcher;
  packageFetcher packages;
  releaseFetcher releases;
  pauseFunc pause = randomPause;
  std::atomic<bool> downloading{false};
  std::atomic<bool> downloadingRelease{false};
  checkSettings running;
  base::CancelFunc stop;  // absent while no task runs
  std::shared_ptr<base::Chan<fetchResult>> results;
  std::thread task;
};

// ---- installs ----

enum class installKind : int { File = 0, Update = 1, Get = 2 };

struct installResult {
  remote::Installed in;
  base::Error err;
  std::string file;
  installKind kind = installKind::File;
};

std::string installNote(const installResult& r);
std::string leftOutNote(std::string_view name, const std::vector<std::string>& acts);
// The lines that say what a package declares, for its signer's label.
std::vector<std::string> declarationRows(std::string_view signer, const manifest::Manifest& m);
std::string signerLabel(const signing::PackageSigner& s);

// ---- command checks ----
[[nodiscard]] base::Error checkModuleID(std::string_view text);
[[nodiscard]] base::Error checkPackageName(std::string_view text);
// A path with a leading "~/" read from the home folder, at most 2 MiB and
// one byte; "can't read it" when it can't be.
[[nodiscard]] base::Result<std::string> readList(const std::string& path);
std::string listRefusal(const base::Error& err);
extern const base::Error errCantRead;  // "can't read it"

// ---- the application's side ----

class modules {
 public:
  using clockFunc = std::function<std::chrono::system_clock::time_point()>;
  // The modules folder (and its error) the installs use.
  using modulesDirFunc = std::function<base::Result<std::string>()>;

  modules(shell& sh, std::shared_ptr<held> h, std::shared_ptr<kernel::Logger> log, clockFunc now);
  ~modules();
  modules(const modules&) = delete;
  modules& operator=(const modules&) = delete;

  checker checks;
  modulesDirFunc modulesDir;  // default: the program's paths

  // Starts, restarts or stops the check task for the configuration.
  void useChecks(const kernel::Config& cfg);
  void stopChecks();
  bool pollChecks();
  bool tookCheck(const fetchResult& r);
  std::vector<std::string> recheckRevocations();
  std::string revoke(const model::ModuleID& name, const revocation::Entry& e);
  std::string lift(const model::ModuleID& name);
  void addRevocations(const std::string& path);
  std::string staleList() const;

  void installPackage(const std::string& path);
  void startInstall(const std::string& path, installKind kind);
  bool pollInstalls();
  void showInstalled(const remote::Installed& in);
  // What a get or an update makes of its result; later pieces set them.
  std::function<std::string(const installResult&)> updated, got;
  std::function<void()> getNext;

  bool pollRefusals();
  bool pollLeftOut();

  // The marketplace (market.cpp): the index address the checks were last
  // given, the downloads folder, and the get and update flows.
  std::string indexURL = std::string(kernel::kIndexURL);
  modulesDirFunc downloadsDir;  // default: the program's paths
  void getModule(const std::string& id);
  void updateModule(const std::string& id);
  [[nodiscard]] base::Result<remote::Offer> offerNew(const std::string& id);
  struct newer {
    manifest::Manifest installed;
    std::optional<remote::Offer> offer;
    base::Error err;
  };
  newer offerFor(const std::string& id);
  void offeredIDs(std::vector<std::string>& out);
  void fetchOffer(const std::string& id, base::Error err, sources::Change change, const remote::Offer& offer);
  [[nodiscard]] base::Result<std::unique_ptr<revocation::Fetcher>> fetcherFor(const remote::Offer& offer);
  bool pollDownloaded();
  std::string gotNote(const installResult& r);
  std::string updatedNote(const installResult& r);
  std::vector<std::string> restartNewest(const std::string& id);
  void downloadNewer(const revocation::Latest& latest);
  // The installed packages the marketplace signed; empty when the modules
  // folder is unknown.
  std::vector<manifest::Manifest> installedMarket();
  // Waits for the get, update and background downloads (tests and
  // shut-down).
  void joinDownloads();

  // Offers the stops and restarts that found the queue full, in order;
  // called every tick by the polls.
  void offerPending();
  size_t pending() const { return pending_.size(); }
  // Waits for every install task to end (tests and shut-down).
  void joinInstalls();

 private:
  void queueChange(sourceRequest c);

  shell& sh_;
  std::shared_ptr<held> h_;
  // Ends the install tasks' waits for room at destruction.
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<kernel::Logger> log_;
  clockFunc now_;
  std::shared_ptr<base::Chan<installResult>> installs_;
  std::vector<std::thread> installTasks_;
  std::shared_ptr<base::Chan<offerResult>> downloaded_;
  std::vector<std::thread> downloadTasks_;
  // Changes the source-change queue had no room for; one per instance.
  std::deque<sourceRequest> pending_;
};

}  // namespace vantrel::packages
