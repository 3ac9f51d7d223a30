#pragma once
// --demo: the demo world in a private temporary folder of its own, which
// also holds the run's configuration, state and cache folders. The data
// files are written in the background; the file module waits for them.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/module/host.h"
#include "cmd/vantrel/start.h"

namespace vantrel::app {

// The demo estate's data files, written into the folder by a thread of
// their own while the program goes on starting.
//
// Threads: Wait from any thread; the destructor waits for the writer.
class demoFiles {
 public:
  explicit demoFiles(std::string folder);
  ~demoFiles();
  demoFiles(const demoFiles&) = delete;
  demoFiles& operator=(const demoFiles&) = delete;
  // Until the files are written or ctx ends; the failure to write them
  // ("demo: %w") or ctx's error.
  [[nodiscard]] base::Error Wait(const base::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
  base::Error err_;
  std::thread writer_;
};

struct demoFolder {
  std::string config;  // the configuration file's path
  Cleanup cleanup;     // waits for the files, then removes the whole folder
  std::shared_ptr<demoFiles> files;
};

// Makes "vantrel-demo-" and a random suffix in the system's temporary
// folder, writes the demo's configuration into it, points the
// configuration, state and cache folders of the process into its "home"
// subfolder and starts writing the data files. On failure nothing is left
// behind.
[[nodiscard]] base::Result<demoFolder> openDemo();

// Puts each instance of kind "file" behind a module that, before its first
// run, waits for the files: the demo's data arrives as if the file module
// had read slowly.
void awaitDemoFiles(std::vector<modhost::Instance>& instances, const std::shared_ptr<demoFiles>& files);

// Sets XDG_CONFIG_HOME, XDG_STATE_HOME and XDG_CACHE_HOME, in that order, to
// the folder's "home" subfolder.
[[nodiscard]] base::Error homeIn(const std::string& folder);

// The system's temporary folder: TMPDIR when it is an absolute path, else /tmp.
std::string tempRoot();

}  // namespace vantrel::app
