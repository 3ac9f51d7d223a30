// Marketplace modules: an offer of one version and its archive for this
// platform, downloaded and checked on a task, shown for Y, installed, and
// the entries that follow the module's newest version restarted on it; and
// the background download of newer versions after an index check.
#include <unistd.h>

#include "base/format.h"
#include "internal/kernel/log.h"
#include "internal/kernel/paths.h"
#include "internal/packages/packages.h"
#include "internal/packages/remote/external.h"

namespace vantrel::packages {

namespace {
constexpr std::chrono::seconds kPackageTimeout{300};

std::string failedPrefix(const std::string& id, bool update) {
  return id + (update ? " isn't updated: " : " isn't downloaded: ");
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}
}  // namespace

sources::Module indexModule(const revocation::Module& m) {
  return {m.ID, m.Version, m.Contract, m.Actions, m.Kinds, m.Network, m.Secrets};
}

// The contract must equal kContract exactly. Past that check, the first archive listed for the
// platform wins and is returned with its whole module entry, which callers need later for the ID
// and version.
base::Result<remote::Offer> offerOf(std::string_view platform, const revocation::Module& m) {
  if (m.Contract != kContract) return base::Fail(base::Errorf("%s needs a newer Vantrel", m.Version));
  for (const revocation::Archive& a : m.Packages)
    if (a.Platform == platform) return remote::Offer{m, a};
  return base::Fail(base::Errorf("%s has no package for %s", m.Version, platform));
}

// Each call of the returned function makes a new fetcher with its own URL and limit, while the
// captured shared pointer gives them all the same transport and keeps it alive.
packageFetcher packageFetch(std::shared_ptr<http::Client> transport) {
  return [transport](const std::string& url, int64_t limit) -> std::unique_ptr<revocation::Fetcher> {
    auto h = std::make_unique<revocation::HTTP>();
    h->URL = url;
    h->Transport = transport;
    h->Timeout = 300 * base::Second;
    h->Limit = limit;
    return h;
  };
}

remote::Downloaded downloadOffer(const base::Context& parent, const revocation::Fetcher& f, const std::string& dir,
                                 const signing::Verifier* v, const remote::Offer& o) {
  // Looks for a saved copy before the timeout starts, so a package fetched earlier, for instance
  // by downloadNewer, is returned with an empty error and no network use.
  remote::SavedPackage saved = remote::Saved(dir, v, o);
  if (saved.Valid) return {saved.Path, saved.Manifest, {}};
  auto [ctx, cancel] = base::WithTimeout(parent, kPackageTimeout);
  remote::Downloaded d = remote::Download(ctx, f, dir, v, o);
  // Releases the timeout as soon as the download returns instead of leaving it until the 300 s run
  // out.
  cancel();
  return d;
}

std::string downloadFailure(const base::Error& err) {
  if (const auto* f = base::As<revocation::FetchError>(err)) return f->Kind;
  return err.Text();
}

std::vector<manifest::Manifest> modules::installedMarket() {
  auto dir = modulesDir();
  if (!dir) return {};
  return remote::Marketplace(*dir, h_->verifier.get());
}

void modules::getModule(const std::string& id) {
  for (const manifest::Manifest& m : installedMarket())
    if (m.ID == id) {
      sh_.note(id + " is installed already; >modules.update takes a newer version");
      return;
    }
  auto offer = offerNew(id);
  // Installed stays empty here, and that emptiness is what marks the change as a get:
  // moduleOffer::update() and fetchOffer both test it. A failed lookup still goes through
  // fetchOffer, which writes the one note about it.
  sources::Change change;
  change.Speaks = kContract;
  if (offer) change.Newer = indexModule(offer->Module);
  fetchOffer(id, offer ? base::Error() : offer.error(), std::move(change), offer ? *offer : remote::Offer{});
}

base::Result<remote::Offer> modules::offerNew(const std::string& id) {
  revocation::Latest latest = sh_.latest();
  for (const revocation::Module& m : latest.Modules)
    if (m.ID == id) return offerOf(kPlatform, m);
  return base::Fail(base::New("the marketplace offers no such module"));
}

modules::newer modules::offerFor(const std::string& id) {
  std::vector<manifest::Manifest> market = installedMarket();
  // Points into market, so that vector has to stay alive and unchanged until the last use of in.
  const manifest::Manifest* in = nullptr;
  for (const manifest::Manifest& m : market)
    if (m.ID == id) in = &m;
  if (!in) return {{}, std::nullopt, base::New("it isn't installed from the marketplace")};
  revocation::Latest latest = sh_.latest();
  std::vector<sources::Module> index;
  for (const revocation::Module& m : latest.Modules) index.push_back(indexModule(m));
  std::vector<sources::Change> changes = sources::Newer({*in}, index, kContract);
  if (changes.empty()) return {{}, std::nullopt, base::Errorf("no version newer than %s is known", in->Version)};
  // A change carries no archives, only the fields that indexModule copied. The index entry is
  // therefore found again by ID and version, to reach its packages and pick the one for this
  // platform.
  for (const revocation::Module& m : latest.Modules)
    if (m.ID == changes[0].Newer.ID && m.Version == changes[0].Newer.Version) {
      auto offer = offerOf(kPlatform, m);
      if (!offer) return {*in, std::nullopt, offer.error()};
      return {*in, *offer, {}};
    }
  return {{}, std::nullopt, base::Errorf("no version newer than %s is known", in->Version)};
}

void modules::updateModule(const std::string& id) {
  newer n = offerFor(id);
  sources::Change change;
  change.Installed = n.installed;
  change.Speaks = kContract;
  if (n.offer) change.Newer = indexModule(n.offer->Module);
  fetchOffer(id, n.err, std::move(change), n.offer ? *n.offer : remote::Offer{});
}

// Appends to out without clearing it, so a caller can gather several lists. Modules with no
// archive for kPlatform are left out.
void modules::offeredIDs(std::vector<std::string>& out) {
  for (const revocation::Module& m : sh_.latest().Modules)
    if (m.ArchiveFor(kPlatform)) out.push_back(m.ID);
}

// An empty checks.packages means that package downloads are off. The archive size from the index
// becomes the fetcher's limit.
base::Result<std::unique_ptr<revocation::Fetcher>> modules::fetcherFor(const remote::Offer& offer) {
  if (!checks.packages) return base::Fail(base::New("this Vantrel downloads no packages"));
  auto url = remote::PackageURL(indexURL, offer);
  if (!url) return base::Fail(url.error());
  return checks.packages(*url, offer.Archive.Size);
}

void modules::fetchOffer(const std::string& id, base::Error err, sources::Change change,
                         const remote::Offer& offer) {
  // Read before change is moved into the task, and used for the wording of a failure note.
  const bool update = !change.Installed.ID.empty();
  std::unique_ptr<revocation::Fetcher> f;
  if (!err) {
    auto got = fetcherFor(offer);
    if (got)
      f = std::move(*got);
    else
      err = got.error();
  }
  auto dir = downloadsDir();
  // Joined rather than replaced, so a note can report both a bad offer and an unknown downloads
  // folder. Any error up to here means that no task starts and f is never used.
  if (!dir) err = base::JoinErrors(err, dir.error());
  if (err) {
    sh_.note(failedPrefix(id, update) + err.Text());
    return;
  }
  // Room for one result: a second download that ends before pollDownloaded has run waits in Send
  // with its task.
  if (!downloaded_) downloaded_ = std::make_shared<base::Chan<offerResult>>(1);
  sh_.note("downloading " + id + " " + change.Newer.Version + "\xe2\x80\xa6");
  // The lambda owns f, a unique_ptr, so it can only be moved, and it is mutable because it moves
  // change out of its own capture. The queue, h and the context are held by the task itself, so it
  // needs nothing from this.
  downloadTasks_.emplace_back([ctx = ctx_, q = downloaded_, h = h_, dir = *dir, f = std::move(f), offer, id,
                               change = std::move(change)]() mutable {
    remote::Downloaded d = downloadOffer(ctx, *f, dir, h->verifier.get(), offer);
    // The change travels with a failed download too, since pollDownloaded needs it to tell an
    // update from a get in its note.
    offerResult r{id, {std::move(change), std::move(d.Manifest), std::move(d.Path)}, d.Err};
    (void)q->Send(ctx, std::move(r));
  });
}

// Takes one result per call. A failure ends in a note and a good download goes to the shell as an
// offer; nothing is installed here. True means a result was taken, even a failed one.
bool modules::pollDownloaded() {
  if (!downloaded_) return false;
  auto r = downloaded_->TryRecv();
  if (!r) return false;
  if (r->err) {
    sh_.note(failedPrefix(r->id, r->offer.update()) + downloadFailure(r->err));
    return true;
  }
  sh_.offered(std::move(r->offer));
  return true;
}

std::vector<std::string> modules::restartNewest(const std::string& id) {
  std::vector<std::string> names;
  auto list = sh_.instances();
  if (!list) return names;
  for (const modhost::Instance& inst : *list) {
    // Instances that aren't external modules give null and are passed over, as are those that
    // don't follow the newest version of this module and sources that are turned off.
    auto* ext = dynamic_cast<remote::Module*>(inst.Module.get());
    if (!ext || !ext->RunsNewestOf(id) || sh_.turnedOff(inst.Name.str())) continue;
    // The request carries the current instance in its restart field, which sets it apart from
    // simply turning the source on.
    if (!sh_.request(sourceRequest{inst.Name.str(), true, inst}))
      sh_.note("too many changes to sources at once; try again");
    names.push_back(inst.Name.str());
  }
  return names;
}

std::string modules::updatedNote(const installResult& r) {
  if (r.err) return installNote(r);
  // The archive is removed only after a successful install; on an error the function has already
  // returned and the file stays on disk.
  if (!r.file.empty()) ::unlink(r.file.c_str());
  const manifest::Manifest& m = r.in.Manifest;
  std::vector<std::string> names = restartNewest(m.ID);
  if (!names.empty()) return "installed " + m.ID + " " + m.Version + "; restarted " + joinNames(names) + " on it";
  return "installed " + m.ID + " " + m.Version + "; a config names it with module: " + m.ID;
}

std::string modules::gotNote(const installResult& r) {
  if (!r.err) {
    if (!r.file.empty()) ::unlink(r.file.c_str());
    const manifest::Manifest& m = r.in.Manifest;
    // A config may already name the module before it is installed. With module notes 1.2.0 and
    // instances a and b that follow it, the note reads "installed notes 1.2.0; started a, b on
    // it". With no such instance, the row from showInstalled tells the user how to name it.
    std::vector<std::string> names = restartNewest(m.ID);
    if (!names.empty()) return "installed " + m.ID + " " + m.Version + "; started " + joinNames(names) + " on it";
    showInstalled(r.in);
  }
  return installNote(r);
}

void modules::downloadNewer(const revocation::Latest& latest) {
  auto mods = modulesDir();
  auto dir = downloadsDir();
  if (!mods || !dir || !checks.packages) return;
  bool idle = false;
  // Lets one background run go at a time. If the flag is already true the exchange fails and this
  // call returns, leaving newer versions to a later call.
  if (!checks.downloading.compare_exchange_strong(idle, true)) return;
  // Works on copies of the index, the address and the fetcher maker, which the main thread may
  // replace meanwhile. It also captures this to reset checks.downloading, so the modules object
  // must outlive the task; joinDownloads waits for that.
  downloadTasks_.emplace_back([this, ctx = ctx_, h = h_, mods = *mods, dir = *dir, latest, url = indexURL,
                               make = checks.packages, log = log_] {
    std::vector<manifest::Manifest> market = remote::Marketplace(mods, h->verifier.get());
    std::vector<sources::Module> index;
    for (const revocation::Module& m : latest.Modules) index.push_back(indexModule(m));
    for (const sources::Change& c : sources::Newer(market, index, kContract)) {
      // Points into the task's own copy of latest, which lives as long as the lambda. A module
      // without an entry or without an offer for this platform is skipped without a log line.
      const revocation::Module* entry = nullptr;
      for (const revocation::Module& m : latest.Modules)
        if (m.ID == c.Newer.ID && m.Version == c.Newer.Version) entry = &m;
      if (!entry) continue;
      auto offer = offerOf(kPlatform, *entry);
      if (!offer) continue;
      base::Error err;
      if (auto addr = remote::PackageURL(url, *offer); !addr) {
        err = addr.error();
      } else if (auto f = make(*addr, offer->Archive.Size)) {
        // Only the error is kept. The archive itself stays in the downloads folder, where a later
        // downloadOffer for the same offer can find it.
        err = downloadOffer(ctx, *f, dir, h->verifier.get(), *offer).Err;
      }
      if (err && log)
        log->Info("download of " + c.Newer.ID + " " + c.Newer.Version + " failed: " + downloadFailure(err));
    }
    // Reset after the last module, whether or not its download failed; until then further calls of
    // downloadNewer return at once.
    checks.downloading.store(false);
  });
}

// Covers both kinds of task, those of fetchOffer and those of downloadNewer, as they share one
// vector. It blocks until each has ended, and finished threads stay in the vector until this call.
void modules::joinDownloads() {
  for (auto& t : downloadTasks_)
    if (t.joinable()) t.join();
  downloadTasks_.clear();
}

}  // namespace vantrel::packages
