// The application's side of the updates panel, the update notices and the
// release flow: internal/update over the current window's note and panels,
// every window's panel, the key map, the configuration, the packages side,
// the held index, the verifier and the pointer.
#include "internal/app/app/app.h"
#include "internal/app/world/world.h"
#include "internal/kernel/log.h"
#include "internal/update/updates.h"

namespace vantrel::app {

namespace {
// The release fetch: HTTPS within 30 minutes and the limit.
selfupdate::Fetch releaseFetch(std::shared_ptr<http::Client> transport) {
  // The lambda holds its own share of the transport, so the fetch may outlive the caller. Each
  // call builds a new streamer with its own URL and limit.
  return [transport](const std::string& url, int64_t limit) -> std::unique_ptr<revocation::Streamer> {
    auto h = std::make_unique<revocation::HTTP>();
    h->URL = url;
    h->Transport = transport;
    h->Timeout = 30 * base::Minute;
    h->Limit = limit;
    return h;
  };
}
}  // namespace

// Lets the updater work on the application without knowing it: questions about the window go to
// whichever pane is current at the time of the call, never to a remembered one. It holds plain
// references, so the application and the world must outlive it.
class updatesGlue final : public updates::shell, public updateNotices {
 public:
  updatesGlue(app& a, world& w) : a_(a), w_(w) {}

  void note(const std::string& text) override { a_.current().note = text; }
  updates::panel& current() override { return a_.current().updates; }
  void closeSources() override {
    pane& p = a_.current();
    p.sources.Close();
  }
  // The updates are shared by the windows, so the panel of each pane is marked and not just the
  // current one's.
  void staleAll() override {
    for (auto& p : a_.panes) p->updates.stale = true;
  }
  std::string installKeys() override {
    if (!a_.keys) return {};
    return a_.keys->Keys({"updates.install"});
  }
  const kernel::Config& config() override { return a_.config; }
  packages::modules* modules() override { return a_.modules(); }
  std::shared_ptr<const revocation::Index> held() override {
    // The revocation side may be absent; the answer is then null, and heldSequence turns that into
    // 0.
    auto& revs = w_.packages()->revs;
    return revs ? revs->Held() : nullptr;
  }
  const signing::Verifier* verifier() override { return w_.packages()->verifier.get(); }
  // Records where the pointer is but counts it as outside, then recomputes the hover so that
  // nothing beneath stays lit.
  void pointerOff(input::Point at) override {
    pane& p = a_.current();
    p.ptr.pos = {at.X, at.Y};
    p.ptr.in = false;
    a_.updateHover();
  }
  bool buttonHeld() override { return a_.current().ptr.pressed; }
  std::chrono::steady_clock::time_point steady() override { return a_.clock->Steady(); }

  // The version chip's answers.
  std::string installed() override { return u ? u->n.installed : std::string(); }
  std::string newerApp() override { return u ? u->newerVersion() : std::string(); }
  bool fetched() override { return u && u->n.fetched; }
  int64_t heldSequence() override {
    auto h = held();
    return h ? h->Sequence : 0;
  }

  // Set only after construction, because the updater is built on a reference to this object. Until
  // then the chip's answers above fall back to empty or false.
  std::unique_ptr<updates::updater> u;

 private:
  app& a_;
  world& w_;
};

// Builds the updater on first use and returns the same one afterwards; without a world it returns
// null, which callers must test.
updates::updater* app::updater() {
  if (!world) return nullptr;
  if (!updates_) {
    updates_ = std::make_shared<updatesGlue>(*this, *world);
    updates_->u = std::make_unique<updates::updater>(*updates_, updates::hostUpdates(world->log()),
                                                     updates::thisBuild(releaseVersion(), buildDate()));
    updates_->u->releases = releaseFetch(nullptr);
    // A bare pointer into updates_, valid only as long as that object is kept.
    notices = updates_.get();
  }
  return updates_->u.get();
}

// The result says whether the operation's name belongs here, not whether it did something: a known
// operation with no world, or a modules call without an id, still returns true. Only an unknown
// name returns false.
bool app::updatesCall(std::string_view op, const command::Args& a) {
  const std::string* id = a.Get("id");
  if (op == "toggleUpdates") {
    if (auto* u = updater()) u->toggleUpdates();
  } else if (op == "installRelease") {
    if (auto* u = updater()) u->installRelease();
  } else if (op == "undoUpdate") {
    if (auto* u = updater()) u->undoUpdate();
  } else if (op == "modules.get") {
    if (auto* m = modules(); m && id) m->getModule(*id);
  } else if (op == "modules.update") {
    if (auto* m = modules(); m && id) m->updateModule(*id);
  } else {
    return false;
  }
  return true;
}

bool app::pollDownloaded() {
  auto* m = modules();
  return m && m->pollDownloaded();
}

bool app::pollReleaseDownloaded() {
  auto* u = updater();
  return u && u->pollReleaseDownloaded();
}

bool app::pollReleaseInstalled() {
  auto* u = updater();
  return u && u->pollReleaseInstalled();
}

bool app::updateUpdates() {
  // The open panel is tested first, so a closed one neither builds the updater nor takes the
  // event. The key and pointer handlers below do the same.
  auto* u = current().updates.open ? updater() : nullptr;
  return u && u->updateUpdates();
}

bool app::updatesKey(const input::Event& ev) {
  auto* u = current().updates.open ? updater() : nullptr;
  return u && u->updatesKey(ev);
}

bool app::updatesPointer(const input::Event& ev) {
  auto* u = current().updates.open ? updater() : nullptr;
  return u && u->updatesPointer(ev);
}

void app::drawUpdates(ui::UI& u) {
  pane& p = current();
  if (!p.updates.open) return;
  u.InfoPanel(p.updates.view);
  // Told only after the panel has been handed to the UI, and not at all in a frame where the panel
  // is closed.
  if (auto* up = updater()) up->drawn();
}

}  // namespace vantrel::app
