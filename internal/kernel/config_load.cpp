// LoadConfig: the only part of the configuration that touches the disk.
#include "base/atomicfile.h"
#include "base/format.h"
#include "base/readfile.h"
#include "internal/kernel/config.h"

namespace vantrel::kernel {

namespace {

// Creates the folder of path (0700, parents as needed) and writes the
// default text to path (0600); gives the first error.
base::Error writeDefault(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (base::Error err = base::MakePrivateDirs(path.substr(0, slash))) return err;
  }
  return base::WriteFileAtomic(path, DefaultConfigText(), 0600);
}

}  // namespace

base::Result<OpenedConfig> LoadConfig(const std::string& path) {
  OpenedConfig opened;
  opened.Path = path;
  // A folder in the way reads as the system says; FIFOs and devices are
  // refused before they block or grow.
  auto text = base::ReadRegularFile(path, kMaxConfigFile, base::Folder::ReadError);
  if (text) {
    opened.Text = std::move(*text);
  } else if (base::IsNotExist(text.error())) {
    if (base::Error err = writeDefault(path)) return base::Fail(err);
    opened.Text = std::string(DefaultConfigText());
    opened.Created = true;
  } else {
    return base::Fail(text.error());
  }
  auto c = ParseConfig(opened.Text);
  if (!c) return base::Fail(base::Errorf("%s: %w", path, c.error()));
  opened.Config = std::move(*c);
  return opened;
}

}  // namespace vantrel::kernel
