#include "cmd/vantrel/demoworld.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/path.h"
#include "base/syserr.h"
#include "modules/file/demo_files.h"

namespace vantrel::app {

namespace {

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
    if (::setenv(var, home.c_str(), 1) != 0) return base::Errorf("set %s: %s", var, base::ErrnoText(errno));
  }
  return {};
}

base::Result<demoFolder> openDemo() {
  // mkdtemp makes the folder with mode 0700.
  std::string tmpl = base::JoinPath({tempRoot(), "vantrel-demo-XXXXXX"});
  if (::mkdtemp(tmpl.data()) == nullptr)
    return base::Fail(base::Errorf("make %s: %s", tmpl, base::ErrnoText(errno)));
  const std::string folder = tmpl;
  auto config = file::writeDemo(folder);
  base::Error err = config ? homeIn(folder) : config.error();
  if (err) {
    removeAll(folder);
    return base::Fail(err);
  }
  return demoFolder{*config, [folder] { removeAll(folder); }};
}

}  // namespace vantrel::app
