// Package installs on tasks of their own and their results on the main thread.
#include "base/path.h"
#include "internal/packages/packages.h"

namespace vantrel::packages {

namespace {
// Room for finished results. A fifth install that ends while four wait unread blocks in Send until
// pollInstalls takes one or ctx_ ends.
constexpr size_t kInstalls = 4;
}

void modules::installPackage(const std::string& path) { startInstall(base::ExpandHome(path), installKind::File); }

void modules::startInstall(const std::string& path, installKind kind) {
  auto dir = modulesDir();
  if (!dir) {
    sh_.note("the package isn't installed: " + dir.error().Text());
    return;
  }
  // Made on the first install, so a null queue tells pollInstalls that nothing was ever started.
  // Both run on the main thread and need no lock for the pointer.
  if (!installs_) installs_ = std::make_shared<base::Chan<installResult>>(kInstalls);
  sh_.note("installing the package…");
  // The task captures copies and shared pointers, not this, so it reads no member that the main
  // thread may change. Holding h and revs keeps the raw pointers given to Install valid for the
  // whole call.
  installTasks_.emplace_back([ctx = ctx_, q = installs_, h = h_, dir = *dir, path, kind] {
    auto revs = h->revocations();
    remote::InstallResult r = remote::Install(dir, path, h->verifier.get(), revs.get());
    (void)q->Send(ctx, installResult{std::move(r.Got), r.Err, path, kind});
  });
}

// Takes at most one result per call and returns true when it took one, whether the install
// succeeded or failed.
bool modules::pollInstalls() {
  if (!installs_) return false;
  auto r = installs_->TryRecv();
  if (!r) return false;
  switch (r->kind) {
    case installKind::Update:
      sh_.note(updated ? updated(*r) : installNote(*r));
      break;
    case installKind::Get:
      sh_.note(got ? got(*r) : installNote(*r));
      // Runs after a failed get as well, so one failure doesn't hold up whatever follows it.
      if (getNext) getNext();
      break;
    case installKind::File:
      sh_.note(installNote(*r));
      if (!r->err) showInstalled(r->in);
      break;
  }
  return true;
}

void modules::showInstalled(const remote::Installed& in) {
  const manifest::Manifest& m = in.Manifest;
  installedRow row;
  row.Name = m.ID + " " + m.Version;
  row.About = m.Name + "; a config names it with module: " + m.ID;
  row.Details = declarationRows(signerLabel(in.Signer), m);
  sh_.showInstalled(row);
}

void modules::joinInstalls() {
  for (auto& t : installTasks_)
    if (t.joinable()) t.join();
  // Destroying a joinable std::thread ends the program, so the vector is cleared only after the
  // joins.
  installTasks_.clear();
}

}  // namespace vantrel::packages
