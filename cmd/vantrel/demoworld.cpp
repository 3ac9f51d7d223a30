/*
 * Sets up the throwaway folder of a demo run and holds back the modules that read its data.
 * openDemo writes the configuration at once, redirects the process's XDG folders and then starts a
 * demoFiles, whose thread writes the data. awaitDemoFiles wraps file instances so that their Run
 * blocks on a demoFiles, and the folder's cleanup waits on the same object before it deletes
 * anything.
 */
#include "cmd/vantrel/demoworld.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/path.h"
#include "base/syserr.h"
#include "internal/demo/folder.h"
#include "sdk/data/series.h"
#include "sdk/model/record.h"
#include "sdk/module/module.h"

namespace vantrel::app {

namespace {

// Taking an error_code keeps remove_all from throwing on file system errors; the result is
// dropped, so openDemo still returns the error that led here.
void removeAll(const std::string& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace

std::string tempRoot() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && t[0] == '/') return base::CleanPath(t);
  return "/tmp";
}

base::Error homeIn(const std::string& folder) {
  const std::string home = base::JoinPath({folder, "home"});
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
    // setenv changes the whole process and is not safe beside threads reading the environment;
    // openDemo calls this before it starts the writer thread.
    if (::setenv(var, home.c_str(), 1) != 0) return base::Errorf("set %s: %s", var, base::ErrnoText(errno));
  }
  return {};
}

demoFiles::demoFiles(std::string folder) {
  // The thread owns its copy of the folder's name, and writes without holding mu_, so a Wait can
  // still end with its context meanwhile.
  writer_ = std::thread([this, folder = std::move(folder)] {
    base::Error err = file::writeDemoData(folder);
    // err_ and done_ change under one lock, so a waiter that sees done_ also sees the final err_.
    std::lock_guard lock(mu_);
    if (err) err_ = base::Errorf("demo: %w", err);
    done_ = true;
    cv_.notify_all();
  });
}

demoFiles::~demoFiles() {
  if (writer_.joinable()) writer_.join();
}

base::Error demoFiles::Wait(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (base::Error err = base::Wait(ctx, cv_, lock, [this] { return done_; })) return err;
  return err_;
}

base::Result<demoFolder> openDemo() {
  // mkdtemp makes the folder with mode 0700.
  std::string tmpl = base::JoinPath({tempRoot(), "vantrel-demo-XXXXXX"});
  // mkdtemp replaces the X's inside tmpl itself, so tmpl holds the real name only after this call.
  if (::mkdtemp(tmpl.data()) == nullptr)
    return base::Fail(base::Errorf("make %s: %s", tmpl, base::ErrnoText(errno)));
  const std::string folder = tmpl;
  auto config = file::writeDemoConfig(folder);
  base::Error err = config ? homeIn(folder) : config.error();
  // No writer runs yet, so the folder can be removed without waiting.
  if (err) {
    removeAll(folder);
    return base::Fail(err);
  }
  auto files = std::make_shared<demoFiles>(folder);
  // The captured pointer keeps demoFiles alive until cleanup. Waiting on the background context
  // lets the writer finish first; otherwise it could create files while the folder is being
  // removed.
  return demoFolder{*config, [folder, files] {
                      (void)files->Wait(base::Background());
                      removeAll(folder);
                    },
                    files};
}

namespace {

// A file module that runs once the demo's files are there.
class awaiting final : public module::Module, public module::SeriesQuerier, public module::EventQuerier {
 public:
  // series_ and events_ point into the object inner_ owns. The forwarding methods use them
  // unchecked, so both casts must succeed, which awaitDemoFiles tests beforehand.
  awaiting(std::shared_ptr<module::Module> inner, std::shared_ptr<demoFiles> files)
      : inner_(std::move(inner)),
        series_(dynamic_cast<module::SeriesQuerier*>(inner_.get())),
        events_(dynamic_cast<module::EventQuerier*>(inner_.get())),
        files_(std::move(files)) {}

  base::Error Configure(const base::Context& ctx, const module::Config& cfg) override {
    return inner_->Configure(ctx, cfg);
  }
  data::Health Health() override { return inner_->Health(); }
  module::Info Info() const override { return inner_->Info(); }
  base::Error Run(const base::Context& ctx, module::Sink& sink) override {
    // Only Run waits; the other calls go straight to the inner module. Once the files are written,
    // a later Run passes here at once.
    if (base::Error err = files_->Wait(ctx)) return err;
    return inner_->Run(ctx, sink);
  }
  std::vector<module::Metric> Metrics() override { return series_->Metrics(); }
  base::Result<std::vector<data::Series>> QuerySeries(const base::Context& ctx, const data::SeriesQuery& q) override {
    return series_->QuerySeries(ctx, q);
  }
  base::Result<std::vector<model::Event>> QueryEvents(const base::Context& ctx, const module::EventQuery& q) override {
    return events_->QueryEvents(ctx, q);
  }

 private:
  std::shared_ptr<module::Module> inner_;
  module::SeriesQuerier* series_;
  module::EventQuerier* events_;
  std::shared_ptr<demoFiles> files_;
};

}  // namespace

void awaitDemoFiles(std::vector<modhost::Instance>& instances, const std::shared_ptr<demoFiles>& files) {
  for (modhost::Instance& inst : instances) {
    // A null Module also fails these casts and is skipped.
    if (inst.Kind != "file" || !dynamic_cast<module::SeriesQuerier*>(inst.Module.get()) ||
        !dynamic_cast<module::EventQuerier*>(inst.Module.get()))
      continue;
    inst.Module = std::make_shared<awaiting>(inst.Module, files);
  }
}

}  // namespace vantrel::app
