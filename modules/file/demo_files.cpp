/*
 * Writes the demo world's files into a folder and returns the options that make the file module
 * read them. The profile is built for that same folder and parsed, and its first module of kind
 * "file" is decoded and prepared. A failure at any step ends the call; files already written stay.
 */
#include "modules/file/demo_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/yaml.h"
#include "internal/demo/estate.h"
#include "internal/demo/files.h"
#include "modules/file/record.h"

namespace vantrel::file {

namespace {

base::Error writeFile(const std::string& path, std::string_view data) {
  // The data goes to a second name and is renamed over the path once complete, so a reader of the
  // path never sees half a file. The folder must exist.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("%s: %s", tmp, errnoText(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close and unlink may change errno, so it is kept first.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Errorf("%s: %s", tmp, errnoText(e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("%s: %s", path, errnoText(e));
  }
  return {};
}

}  // namespace

base::Result<options> writeDemo(const std::string& folder) {
  demo::Estate e = demo::New(1, 1);
  for (const demo::File& f : e.Files()) {
    if (base::Error err = writeFile(folder + "/" + f.Name, f.Data)) return base::Fail(err);
  }
  auto root = yaml::Parse(demo::Profile(folder));
  if (!root) return base::Fail(root.error());
  const yaml::Node modules = root->Find("modules").Resolve();
  for (const yaml::Node& m : modules.Content()) {
    if (m.Find("kind").value() != "file") continue;
    auto o = decodeOptions(m.Find("options"));
    if (!o) return base::Fail(o.error());
    if (base::Error err = o->prepare()) return base::Fail(base::Errorf("line %d: %w", m.line(), err));
    return o;
  }
  return base::Fail(base::New("the demo profile has no file module"));
}

}  // namespace vantrel::file
