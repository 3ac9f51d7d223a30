// The application's side of module packages and index checks: the packages
// side (internal/packages) over the current window's note, the sources
// panels, the world's instances, its source-change queue, the sources
// turned off and the host.
#include "internal/app/app/app.h"
#include "internal/app/world/world.h"
#include "internal/kernel/log.h"
#include "internal/packages/packages.h"
#include "internal/update/updates.h"

namespace vantrel::app {

// Carries calls between the packages side and the application. It owns the packages::modules that
// in turn refers back to it, so it has to stay at one address, and both the app and the world must
// outlive its use.
class modulesGlue final : public packages::shell {
 public:
  modulesGlue(app& a, world& w) : a_(a), w_(w) {}

  void note(const std::string& text) override { a_.current().note = text; }
  // With every set, the app marks the sources stale throughout; otherwise only the current
  // window's panel is marked.
  void staleSources(bool every) override {
    if (every)
      a_.restale();
    else
      a_.current().srcsStale = true;
  }
  // Opening the sources panel closes the updates and marks the rows stale. If the panel is already
  // open, neither is touched and only the installed row is set.
  void showInstalled(const packages::installedRow& row) override {
    pane& p = a_.current();
    if (!p.sources.IsOpen()) {
      p.sources.Open();
      p.updates.open = false;
      p.srcsStale = true;
    }
    // The package's own texts: plain, without controls.
    ui::SourceRow r;
    ui::appendShown(r.Name, row.Name);
    ui::appendShown(r.About, row.About);
    // The range covers the whole About text as outside text. It is measured on r.About, after
    // appendShown, since the shown text may differ in length from row.About.
    r.AboutOutside.push_back({0, static_cast<int>(r.About.size())});
    r.Details = row.Details;
    (void)p.sources.SetInstalled(r);
  }
  std::shared_ptr<const std::vector<modhost::Instance>> instances() override { return w_.instances(); }
  std::optional<modhost::Instance> instance(std::string_view name) override { return w_.instance(name); }
  bool request(packages::sourceRequest c) override {
    return w_.request(sourceChange{std::move(c.name), c.on, std::move(c.restart), {}});
  }
  bool turnedOff(std::string_view name) override { return w_.off().Has(name); }
  bool running(const model::ModuleID& name) override { return w_.host().Running(name); }
  // Without an updater the answer is an empty Latest; the notice below is likewise an empty
  // string.
  revocation::Latest latest() override {
    auto* u = a_.updater();
    return u ? u->latest() : revocation::Latest{};
  }
  void offered(packages::moduleOffer o) override {
    if (auto* u = a_.updater()) u->offered(std::move(o));
  }
  std::string noticeUpdate(const revocation::Latest& l) override {
    auto* u = a_.updater();
    return u ? u->noticeUpdate(l) : std::string();
  }
  // The glue is made before mods is filled in, hence the check.
  void downloadNewer(const revocation::Latest& l) override {
    if (mods) mods->downloadNewer(l);
  }
  void downloadNewerRelease() override {
    if (auto* u = a_.updater()) u->downloadNewerRelease();
  }

  std::unique_ptr<packages::modules> mods;

 private:
  app& a_;
  world& w_;
};

// Makes the packages side on first use and returns null while there is no world, so callers must
// check. The glue keeps a reference to the world of that first call.
packages::modules* app::modules() {
  if (!world) return nullptr;
  if (!modules_) {
    // The glue must exist first, because packages::modules takes it by reference. The clock
    // callback captures this, so times come from the application's own now().
    modules_ = std::make_shared<modulesGlue>(*this, *world);
    modules_->mods = std::make_unique<packages::modules>(*modules_, world->packages(), world->log(),
                                                         [this] { return now(); });
    packages::checker& c = modules_->mods->checks;
    c.fetcher = packages::fetchIndex;
    c.packages = packages::packageFetch(nullptr);
    modules_->mods->getNext = [this] {
      if (auto* u = updater()) u->getNext();
    };
    // A firstCheck above zero replaces only the first wait; later ones still get a random pause
    // around the interval. It is captured by value, so changing the field afterwards has no effect
    // on this callback.
    if (firstCheck > base::Duration())
      c.pause = [first = firstCheck](bool isFirst, base::Duration interval) {
        return isFirst ? first : packages::randomPause(false, interval);
      };
  }
  return modules_->mods.get();
}

// Goes through modules(), so the first poll may be what creates the packages side. The result is
// false while there is no world, as in the polls below.
bool app::pollRefusals() {
  auto* m = modules();
  return m && m->pollRefusals();
}

bool app::pollLeftOut() {
  auto* m = modules();
  return m && m->pollLeftOut();
}

bool app::pollInstalls() {
  auto* m = modules();
  return m && m->pollInstalls();
}

bool app::pollChecks() {
  auto* m = modules();
  return m && m->pollChecks();
}

void app::useChecks(const kernel::Config& cfg) {
  if (auto* m = modules()) m->useChecks(cfg);
}

// Uses modules_ directly, so that stopping does not create the packages side just to stop it.
void app::stopChecks() {
  if (modules_) modules_->mods->stopChecks();
}

// The returned error is empty in each case: how the installation went is told in the window's
// note. Without a file, or without a world, nothing happens.
base::Error app::installPackage(const command::Args& a) {
  auto* m = modules();
  if (const std::string* f = a.Get("file"); m && f) m->installPackage(*f);
  return {};
}

base::Error app::addRevocations(const command::Args& a) {
  auto* m = modules();
  if (const std::string* f = a.Get("file"); m && f) m->addRevocations(*f);
  return {};
}

}  // namespace vantrel::app
