// Each window's updates panel: its view rebuilt from the first item it
// holds, the keys and pointer it takes, the missing modules and the queue
// of those to get one after another.
#include "base/format.h"
#include "internal/ui/panels_view.h"
#include "internal/update/updates.h"

namespace vantrel::updates {

namespace {
constexpr std::string_view kDot = " \xc2\xb7 ";

// The last field marks the text as the program's own; outside sets it to false for text that comes
// from elsewhere.
ui::InfoRow own(std::string label, std::string value, bool muted = false, bool wrong = false) {
  return {std::move(label), std::move(value), muted, wrong, true};
}

// A text from a manifest or the index, drawn plain and without controls.
ui::InfoRow outside(std::string label, std::string_view value, bool wrong = false) {
  // The value starts empty and goes through appendShown instead of being stored as it came.
  ui::InfoRow r{std::move(label), {}, false, wrong, false};
  ui::appendShown(r.Value, value);
  return r;
}

bool isY(const input::Event& ev) { return ev.Key == 'y' || ev.Key == 'Y'; }

// Strips spaces and tabs at both ends. missingRows joins id and version with a space, and this
// removes the one left over when the version is empty.
std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}
}  // namespace

// Drops whatever the panel was offering, so handlers must copy or move an offer out before calling
// this. The getting queue belongs to the updater and survives, which lets getNext go on after the
// panel closes.
void panel::close() {
  open = false;
  offer.reset();
  release.reset();
  missing.clear();
  drawnAt.reset();
}

updater::updater(shell& sh, notices nn, build bb) : n(std::move(nn)), b(std::move(bb)), sh_(sh) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  paths = [] { return kernel::hostPaths(); };
}

// Cancelling comes first so that a running download is told to stop; joining alone could wait for
// its whole timeout. An install isn't given the context, so join waits until it has finished.
updater::~updater() {
  cancel_();
  join();
}

// A thread that has ended still has to be joined, so finished tasks stay in tasks_ until this
// runs.
void updater::join() {
  for (auto& t : tasks_)
    if (t.joinable()) t.join();
  tasks_.clear();
}

// Closes an open panel, and also when there are no modules to show. Opening takes a fresh copy of
// the installed market, which the list is compared with until the panel is opened again.
void updater::toggleUpdates() {
  panel& p = sh_.current();
  if (p.open || !sh_.modules()) {
    p.close();
    return;
  }
  sh_.closeSources();
  p.open = true;
  p.stale = true;
  p.market = sh_.modules()->installedMarket();
  sh_.note(updateSummary());
}

ui::InfoRow updater::thisRelease() {
  if (!b.date) return own("This release", "a development build", true);
  return own("This release", "built " + day(*b.date));
}

void updater::newerRows(std::vector<ui::InfoRow>& rows, const revocation::App& app) {
  rows.push_back(outside("Newer", "Vantrel " + app.Version + ", built " + day(app.Built)));
  std::string how = howToUpdate();
  // When a download key exists, the key line at the foot of the panel already shows it, so the
  // advice row is left out.
  if (!how.empty() && downloadKey().empty()) rows.push_back(own("", how));
}

// Shows at most five changes, each with its label on the first row alone. With seven changes the
// last row reads "and 2 more newer modules".
void updater::moduleRows(std::vector<ui::InfoRow>& rows, const std::vector<sources::Change>& changes) {
  for (size_t i = 0; i < changes.size() && i < 5; i++) {
    bool first = true;
    for (const std::string& t : changes[i].Rows()) {
      // Matches the exact text of a row from Change::Rows. Rewording it there without changing it
      // here would silently lose the marking as wrong.
      rows.push_back(outside(first ? "Module" : "", t, t == "needs a newer Vantrel"));
      first = false;
    }
  }
  if (changes.size() > 5) rows.push_back(own("", base::Sprintf("and %d more newer modules", int(changes.size() - 5)), true));
}

// An update is shown as a change from the installed version, while a new module is shown by what
// it declares, since there is nothing installed to compare it with.
void updater::offerRows(std::vector<ui::InfoRow>& rows, const packages::moduleOffer& o) {
  if (o.update()) {
    moduleRows(rows, {o.change});
    rows.push_back(own("Signed by", "the marketplace; the package is the one the index offers"));
    return;
  }
  sources::Declaration d{"the marketplace", o.declared};
  bool first = true;
  for (const std::string& t : d.Rows()) {
    rows.push_back(outside(first ? "Module" : "", t));
    first = false;
  }
}

// Picks the ids Y can fetch: offered by the marketplace, not tied to a version by a config, and
// listed once even if several entries name them. The order of the missing list is kept and becomes
// the order of the queue.
std::vector<std::string> updater::offeredMissing(const panel& p) {
  std::vector<std::string> offered, out;
  if (auto* m = sh_.modules()) m->offeredIDs(offered);
  for (const missingModule& mm : p.missing) {
    if (!mm.version.empty()) continue;
    bool isOffered = std::find(offered.begin(), offered.end(), mm.id) != offered.end();
    if (isOffered && std::find(out.begin(), out.end(), mm.id) == out.end()) out.push_back(mm.id);
  }
  return out;
}

// A version named by a config is not looked up in the marketplace, because the offer might be
// another version. Having no modules object ends in the same row as a module that isn't offered.
ui::InfoRow updater::missingOffer(const std::string& id, const std::string& version) {
  if (!version.empty()) return own("", "a config names this version; install its package with >modules.install", false, true);
  auto* m = sh_.modules();
  auto offer = m ? m->offerNew(id) : base::Result<remote::Offer>(base::Fail(base::New("no world")));
  if (!offer)
    return own("", "the marketplace doesn't offer it; install its package with >modules.install", false, true);
  return outside("", "the marketplace offers " + offer->Module.Version);
}

void updater::missingRows(std::vector<ui::InfoRow>& rows, const panel& p) {
  for (const missingModule& mm : p.missing) {
    std::string names;
    for (const model::ModuleID& name : mm.names) names += (names.empty() ? "" : ", ") + name.str();
    rows.push_back(outside("Module", trimmed(mm.id + " " + mm.version) + ", named by " + names));
    rows.push_back(missingOffer(mm.id, mm.version));
  }
}

// Rebuilds the view when the panel is open and stale, and returns whether it did. An offer is
// shown before missing modules, those before a release, and the plain list last; the key handlers
// follow the same order, so a change here needs one there.
bool updater::updateUpdates() {
  panel& p = sh_.current();
  if (!p.open || !p.stale || !sh_.modules()) return false;
  p.stale = false;
  // Forgetting the draw time disarms Y until the new content has been on screen for kArm, so a
  // press meant for the old view can't confirm the new one.
  p.drawnAt.reset();
  ui::InfoPanel& v = p.view;
  v.Rows.clear();
  if (p.offer) {
    const packages::moduleOffer& o = *p.offer;
    if (o.update()) {
      v.Title = "Update " + o.change.Installed.ID;
      v.Keys = "Y install" + std::string(kDot) + "Esc keep " + o.change.Installed.Version;
    } else {
      v.Title = "Install " + o.change.Newer.ID + " " + o.change.Newer.Version;
      v.Keys = "Y install" + std::string(kDot) + "Esc don't";
    }
    offerRows(v.Rows, o);
  } else if (!p.missing.empty()) {
    v.Title = "Missing modules";
    missingRows(v.Rows, p);
    v.Keys = offeredMissing(p).empty() ? "Esc" : "Y get each" + std::string(kDot) + "Esc not now";
  } else if (p.release) {
    v.Title = "Install Vantrel " + p.release->App.Version;
    releaseRows(v.Rows, *p.release);
    v.Keys = "Y install" + std::string(kDot) + "Esc keep this release";
  } else {
    // With checks off, the panel says so and leaves out newer modules and the download key, even
    // if an index is at hand.
    const bool checks = sh_.config().Updates.Check;
    v.Title = "Updates";
    v.Rows.push_back(thisRelease());
    if (!n.self.Kind.empty() && !selfupdate::Kept(n.self))
      v.Rows.push_back(own("Kept", "the release the last update replaced, at " + n.self.Previous() +
                                       "; >updates.undo brings it back"));
    if (!checks) {
      v.Rows.push_back(own("Newer", "not checked: updates.check is off", true));
    } else if (auto a = newerApp()) {
      newerRows(v.Rows, *a);
    } else {
      v.Rows.push_back(own("Newer", "none known", true));
    }
    if (checks) moduleRows(v.Rows, newerModules(p.market));
    std::string key = checks ? downloadKey() : std::string();
    v.Keys = key.empty() ? "Esc" : key + " download" + std::string(kDot) + "Esc";
  }
  return true;
}

// Keeps the time of the first draw after a rebuild. Later redraws don't move it, or a panel
// redrawn often would never become armed.
void updater::drawn() {
  panel& p = sh_.current();
  if (p.open && !p.drawnAt) p.drawnAt = sh_.steady();
}

bool updater::armed(const panel& p) { return p.drawnAt && sh_.steady() - *p.drawnAt >= kArm; }

bool updater::updatesKey(const input::Event& ev) {
  panel& p = sh_.current();
  if (ev.Kind != input::Kind::KeyPress || !p.open) return false;
  // Shift is let through for Y alone, so a capital Y works; other modifiers leave the key to the
  // rest of the program.
  if ((ev.Mods & ~input::ModShift) != 0 || (ev.Mods != 0 && !isY(ev))) return false;
  // Each handler returns false when its item isn't the one shown, so the next gets its turn.
  if (offerKey(ev) || releaseKey(ev) || missingKey(ev)) return true;
  // Reached for the plain list, which holds no offer to clear, so closing it needs no more than
  // the flag.
  if (ev.Key == input::KeyEsc) {
    p.open = false;
    return true;
  }
  return false;
}

// Swallows pointer events over the panel so they don't reach what lies beneath. While a button is
// held they pass, so a drag begun elsewhere isn't cut off when it crosses the panel.
bool updater::updatesPointer(const input::Event& ev) {
  panel& p = sh_.current();
  if (!p.open || !input::IsPointer(ev.Kind) || sh_.buttonHeld()) return false;
  if (!p.view.Hit({ev.Pos.X, ev.Pos.Y})) return false;
  if (ev.Kind == input::Kind::PointerMove) sh_.pointerOff(ev.Pos);
  return true;
}

bool updater::offerKey(const input::Event& ev) {
  panel& p = sh_.current();
  if (!p.offer) return false;
  if (isY(ev)) {
    // A Y that comes too early is swallowed without effect, so it neither installs nor reaches
    // anything below the panel.
    if (!armed(p)) return true;
    // Moved out before close, which resets p.offer.
    packages::moduleOffer o = std::move(*p.offer);
    p.close();
    if (auto* m = sh_.modules())
      m->startInstall(o.file, o.update() ? packages::installKind::Update : packages::installKind::Get);
    return true;
  }
  if (ev.Key != input::KeyEsc) return false;
  packages::moduleOffer o = std::move(*p.offer);
  p.close();
  if (o.update()) {
    sh_.note("kept " + o.change.Installed.ID + " " + o.change.Installed.Version + "; nothing was installed");
    return true;
  }
  sh_.note(o.change.Newer.ID + " " + o.change.Newer.Version + " isn't installed");
  // Declining a new module goes on to the next in the queue. Declining an update returns above
  // without touching it.
  getNext();
  return true;
}

bool updater::missingKey(const input::Event& ev) {
  panel& p = sh_.current();
  if (p.missing.empty()) return false;
  if (isY(ev)) {
    std::vector<std::string> ids = offeredMissing(p);
    // With nothing to fetch, Y isn't shown among the keys, so it isn't taken here either.
    if (ids.empty()) return false;
    if (!armed(p)) return true;
    // Replaces any earlier queue. The ids were collected before close empties the missing list,
    // and the panel is closed before getNext so that the next offer can open it.
    getting.assign(ids.begin(), ids.end());
    p.close();
    getNext();
    return true;
  }
  if (ev.Key != input::KeyEsc) return false;
  p.close();
  sh_.note("missing modules stay locked; >modules.get installs one");
  return true;
}

// Starts one module and leaves the rest queued, so that modules are offered one after another. The
// id is removed before getModule runs, so a further call takes the next one.
void updater::getNext() {
  if (getting.empty()) return;
  std::string id = std::move(getting.front());
  getting.pop_front();
  if (auto* m = sh_.modules()) m->getModule(id);
}

// Puts a module offer on the current panel in place of a waiting release. Marking it stale has
// updateUpdates rebuild the view, and clearing drawnAt makes Y wait again.
void updater::offered(packages::moduleOffer o) {
  sh_.closeSources();
  panel& p = sh_.current();
  p.open = true;
  p.stale = true;
  p.offer = std::move(o);
  p.release.reset();
  p.drawnAt.reset();
  sh_.note("");
}

}  // namespace vantrel::updates
