// The program's update of itself in the application: whether this copy can
// take the newer release, its download on request or ahead of time, the
// install on Y on a task, and the undo in the application and from the
// command line.
#include <unistd.h>

#include "base/format.h"
#include "internal/kernel/log.h"
#include "internal/update/updates.h"

namespace vantrel::updates {

namespace {
constexpr std::chrono::minutes kReleaseTimeout{30};
// A string rather than the view, so it can be joined with + to literals and other strings.
const std::string kPageText(kPage);

// Returns an empty error on success, also when the files are already saved and satisfy trust, in
// which case nothing is fetched. The timeout hangs off the parent context, so cancelling the
// updater ends the download early too.
base::Error releaseDownload(const base::Context& parent, const selfupdate::Fetch& fetch, const std::string& index,
                            const std::string& folder, const selfupdate::Offer& offer,
                            const selfupdate::Trust& trust) {
  if (selfupdate::Saved(folder, offer, trust)) return {};
  auto [ctx, cancel] = base::WithTimeout(parent, kReleaseTimeout);
  auto got = selfupdate::Download(ctx, fetch, index, folder, offer, trust);
  cancel();
  return got ? base::Error() : got.error();
}

// The folder an install writes first: the root of a tree, the folder of an
// AppImage.
std::string writtenFolder(const selfupdate::Copy& c) { return c.Kind == "appimage" ? c.Dir() : c.Path; }

std::string ofVersion(const selfupdate::Offer& o) { return "Vantrel " + o.App.Version; }
}  // namespace

// Answers whether this copy can take the newest release: an empty reason means the offer is valid,
// otherwise reason is the line to show. Copies owned by an installer are refused first, before
// anything is looked up, because that installer has to do the update.
updater::releaseOffered updater::releaseOffer(bool probe) {
  if (!n.installer.empty()) {
    if (n.installer == "Nix") return {{}, "this copy came from Nix; update the Vantrel flake in your Nix setup and rebuild"};
    if (n.installer == "the Windows installer")
      return {{}, "this copy came from the Windows installer; download the new installer from " + kPageText};
    return {{}, "this copy came from " + n.installer + "; update Vantrel with " + n.installer};
  }
  if (!b.date) return {{}, "Vantrel doesn't update a development build; build the new release yourself"};
  if (n.self.Kind.empty() || !releases)
    return {{}, "this copy of Vantrel can't update itself; download releases from " + kPageText};
  auto a = newerApp();
  if (!a) return {{}, "no newer Vantrel is known"};
  const std::string& v = a->Version;
  // The process still runs the old build after an install, so newerApp keeps reporting the same
  // version. This stops it from being downloaded and installed a second time.
  if (n.installed == v) return {{}, "Vantrel " + v + " is installed; restart to run it"};
  auto offer = selfupdate::OfferFor(n.self.Kind, *a);
  if (!offer) return {{}, "Vantrel " + v + " has no " + n.self.Kind + " to download; it is at " + kPageText};
  // Done on request and not for notices or the panel's key line, which pass probe as false and so
  // may offer a download that is refused here when the folder can't be written.
  if (probe)
    if (base::Error err = selfupdate::Writable(n.self))
      return {{}, "Vantrel can't write " + writtenFolder(n.self) + ", so it can't update itself; download Vantrel " + v +
                      " from " + kPageText};
  return {*offer, {}};
}

// Collects what a release is checked against. Index is made non-null by falling back to an empty
// one, so the code that receives it needn't handle a missing index.
selfupdate::Trust updater::releaseTrust() {
  selfupdate::Trust t;
  t.Verifier = sh_.verifier();
  t.Index = sh_.held();
  if (!t.Index) t.Index = std::make_shared<const revocation::Index>();
  return t;
}

// Starts the download and nothing more. The result comes back through pollReleaseDownloaded, which
// opens the panel, and the install waits for Y there.
void updater::installRelease() {
  if (!sh_.modules()) return;
  releaseOffered r = releaseOffer();
  if (!r.reason.empty()) {
    sh_.note(r.reason);
    return;
  }
  const std::string v = ofVersion(r.offer);
  auto p = paths();
  if (!p) {
    sh_.note(v + " isn't downloaded: " + p.error().Text());
    return;
  }
  // The flag is set here and cleared by the poll, not by the task, so a second request is refused
  // until the first result has been taken in.
  if (releaseFetching_) {
    sh_.note(v + " is still downloading");
    return;
  }
  // Room for one result is enough because one download runs at a time, so the task can leave its
  // result and end without waiting for the poll. The channel is kept for later downloads.
  if (!releaseDownloaded_) releaseDownloaded_ = std::make_shared<base::Chan<releaseResult>>(1);
  selfupdate::Trust trust = releaseTrust();
  sh_.note("downloading " + v + "\xe2\x80\xa6");
  releaseFetching_ = true;
  // Everything the task needs is captured by value, so it doesn't read updater members while the
  // main side changes them.
  tasks_.emplace_back([ctx = ctx_, q = releaseDownloaded_, fetch = releases, index = sh_.config().Revocations.URL,
                       folder = p->DownloadsDir, offer = r.offer, trust] {
    base::Error err = releaseDownload(ctx, fetch, index, folder, offer, trust);
    (void)q->Send(ctx, releaseResult{offer, err});
  });
}

// Returns true when a result came in, whether good or bad. A failure leaves the panel alone and
// shows a note.
bool updater::pollReleaseDownloaded() {
  if (!releaseDownloaded_) return false;
  auto r = releaseDownloaded_->TryRecv();
  if (!r) return false;
  releaseFetching_ = false;
  const std::string v = ofVersion(r->offer);
  if (r->err) {
    sh_.note(v + " isn't downloaded: " + packages::downloadFailure(r->err));
    return true;
  }
  sh_.closeSources();
  panel& p = sh_.current();
  p.open = true;
  p.stale = true;
  // A module offer would be shown before the release, so it is dropped. Missing modules are left
  // in place and are shown first.
  p.offer.reset();
  p.release = r->offer;
  p.drawnAt.reset();
  sh_.note(v + " is downloaded and its signature checks out");
  return true;
}

void updater::releaseRows(std::vector<ui::InfoRow>& rows, const selfupdate::Offer& o) {
  rows.push_back({"Release", "Vantrel " + o.App.Version + ", built " + day(o.App.Built), false, false, false});
  rows.push_back({"Signed by", "Vantrel's release key; the package is the one the index offers", false, false, true});
  rows.push_back({"Replaces", n.self.Path, false, false, false});
  rows.push_back({"", "and keeps it as " + n.self.Previous(), false, false, false});
}

// Handles Y and Esc for a downloaded release. Y before the panel is armed is swallowed, and keys
// other than these are left to the caller.
bool updater::releaseKey(const input::Event& ev) {
  panel& p = sh_.current();
  // The missing list is shown over a release that came meanwhile, and the
  // keys serve what is shown.
  if (!p.release || !p.missing.empty()) return false;
  if (ev.Key == 'y' || ev.Key == 'Y') {
    if (!armed(p)) return true;
    // A copy, because close resets p.release and the install still needs the offer.
    selfupdate::Offer o = *p.release;
    p.close();
    installOffered(o);
    return true;
  }
  if (ev.Key != input::KeyEsc) return false;
  sh_.note("kept the release you run; nothing was installed");
  p.close();
  return true;
}

// Runs the install on a task, one at a time. The early returns leave the installed files
// untouched, and the outcome arrives through pollReleaseInstalled.
void updater::installOffered(const selfupdate::Offer& o) {
  const std::string v = ofVersion(o);
  if (installingRelease_) {
    sh_.note(v + " is being installed");
    return;
  }
  auto p = paths();
  if (!p) {
    sh_.note(v + " isn't installed: " + p.error().Text() + "; the release you run is unchanged");
    return;
  }
  if (!releaseInstalled_) releaseInstalled_ = std::make_shared<base::Chan<releaseResult>>(1);
  installingRelease_ = true;
  // Taken again instead of reusing the one from the download, so the package is checked against
  // the index held now, which may have changed while the panel waited.
  selfupdate::Trust trust = releaseTrust();
  sh_.note("installing " + v + "\xe2\x80\xa6");
  // The context serves the send alone; Install runs without it, so closing the program doesn't
  // cancel a swap halfway.
  tasks_.emplace_back([ctx = ctx_, q = releaseInstalled_, folder = p->DownloadsDir, copy = n.self, o, trust] {
    base::Error err = selfupdate::Install(folder, copy, o, trust);
    // The downloaded files are removed once they are installed. After a failure they stay, so
    // another try can find them saved instead of fetching them again.
    if (!err) {
      selfupdate::ReleaseFiles f = selfupdate::Paths(folder, o);
      ::unlink(f.Package.c_str());
      ::unlink(f.Release.c_str());
    }
    (void)q->Send(ctx, releaseResult{o, err});
  });
}

bool updater::pollReleaseInstalled() {
  if (!releaseInstalled_) return false;
  auto r = releaseInstalled_->TryRecv();
  if (!r) return false;
  installingRelease_ = false;
  const std::string v = ofVersion(r->offer);
  if (r->err) {
    sh_.note(v + " isn't installed: " + r->err.Text() + "; the release you run is unchanged");
    return true;
  }
  // From here on releaseOffer answers that a restart is due, newerVersion recomputes its cached
  // answer, and undoUpdate knows the swap happened in this run.
  n.installed = r->offer.App.Version;
  sh_.note(v + " is installed; restart to run it");
  return true;
}

// Fetches the release ahead of time without showing anything: refusals return silently and a
// failed download goes to the log. A later installRelease then finds the files saved and comes to
// the question sooner.
void updater::downloadNewerRelease() {
  releaseOffered r = releaseOffer();
  if (!r.reason.empty()) return;
  auto p = paths();
  auto* m = sh_.modules();
  if (!p || !m) return;
  bool idle = false;
  // Swaps false for true in one step, so of several callers just one starts a download. idle is
  // the expected value and is overwritten when the exchange fails.
  if (!m->checks.downloadingRelease.compare_exchange_strong(idle, true)) return;
  // The flag is captured as a pointer into the modules object, which therefore has to live until
  // this task has been joined.
  tasks_.emplace_back([ctx = ctx_, flag = &m->checks.downloadingRelease, fetch = releases,
                       index = sh_.config().Revocations.URL, folder = p->DownloadsDir, offer = r.offer,
                       trust = releaseTrust(), log = n.log] {
    base::Error err = releaseDownload(ctx, fetch, index, folder, offer, trust);
    if (err && log) log->Info("download of " + ofVersion(offer) + " failed: " + packages::downloadFailure(err));
    // Cleared after success and failure alike; otherwise one failed download would block later
    // ones for good.
    flag->store(false);
  });
}

// Turns an undo's error into the line for the user, both in the application and on the command
// line. A Copy is rebuilt from kind and path so the message can name the folder kept or written.
std::string undoFailedLine(std::string_view kind, const std::string& path, const base::Error& err) {
  selfupdate::Copy c{std::string(kind), path};
  if (base::Is(err, selfupdate::ErrNothingKept)) return "nothing to undo: no earlier release is kept at " + c.Previous();
  if (base::Is(err, selfupdate::ErrKeptNotWhole))
    return "nothing was undone: the release kept at " + c.Previous() + " isn't whole";
  if (base::Is(err, selfupdate::ErrNotWritable))
    return "Vantrel can't write " + writtenFolder(c) + ", so it can't undo the update";
  // This error is made on the spot by undoUpdate and undoUpdateCLI, so it is known by its text.
  // The wording has to stay the same in those places.
  if (err.Text() == "not updated by Vantrel")
    return "this copy of Vantrel doesn't update itself, so there is nothing to undo";
  return "the update isn't undone: " + err.Text() + "; the release you run is unchanged";
}

void updater::undoUpdate() {
  if (!sh_.modules()) return;
  // An undo during an install would work on the same files as the task, so it has to wait for the
  // poll to clear the flag.
  if (installingRelease_) {
    sh_.note("an update is being installed; undo it once it is");
    return;
  }
  base::Error err = n.self.Kind.empty() ? base::New("not updated by Vantrel") : selfupdate::Undo(n.self);
  // Marked stale even when the undo failed, since the panel's row about the kept release may no
  // longer be true.
  sh_.staleAll();
  if (err) {
    sh_.note(undoFailedLine(n.self.Kind, n.self.Path, err));
    return;
  }
  // Set when the update was installed in this run. Running 1.4 with 1.5 installed, an undo puts
  // back the 1.4 already running, so no restart is needed. Started as 1.5, the undo puts 1.4 on
  // disk while 1.5 still runs, so the last note asks for one.
  if (!n.installed.empty()) {
    sh_.note("Vantrel " + n.installed + " is undone; the release you run is back in place");
    // Cleared so that releaseOffer can offer the same version again instead of asking for a
    // restart.
    n.installed.clear();
    return;
  }
  sh_.note("the release the last update replaced is back; restart to run it");
}

// Works without an updater or a window by locating the copy itself. Returns 0 after an undo and 1
// with a line on errOut otherwise, so scripts can tell them apart.
int undoUpdateCLI(std::FILE* out, std::FILE* errOut) {
  located self = locateSelf();
  base::Error err = self.copy ? selfupdate::Undo(*self.copy) : base::New("not updated by Vantrel");
  if (err) {
    std::string line = undoFailedLine(self.copy ? self.copy->Kind : "", self.copy ? self.copy->Path : "", err);
    std::fprintf(errOut, "%s\n", line.c_str());
    return 1;
  }
  // self.copy can be read here because a missing copy has already produced an error above.
  std::fprintf(out, "the release the last update replaced is back in %s\n", self.copy->Path.c_str());
  return 0;
}

}  // namespace vantrel::updates
