/*
 * Writes the demo's data files and config.yaml into a folder, and builds the file module's options
 * for that same folder. writeDemo runs its two halves in order and skips the configuration if the
 * data fails. demoOptions parses the text straight from demo::Profile, so it does not need
 * config.yaml to have been written.
 */
#include "internal/demo/folder.h"

#include "base/atomicfile.h"
#include "base/format.h"
#include "base/path.h"
#include "base/yaml.h"
#include "internal/demo/estate.h"
#include "internal/demo/files.h"

namespace vantrel::file {

base::Error writeDemoData(const std::string& folder) {
  demo::Estate e = demo::New(1, 1);
  for (const demo::File& f : e.Files()) {
    // Returns at the first failure and leaves the files already written in the folder.
    if (base::Error err = base::WriteNewFile(base::JoinPath({folder, f.Name}), f.Data, 0600)) return err;
  }
  return {};
}

base::Result<std::string> writeDemoConfig(const std::string& folder) {
  const std::string config = base::JoinPath({folder, "config.yaml"});
  if (base::Error err = base::WriteFileAtomic(config, demo::Profile(folder), 0600)) return base::Fail(err);
  return config;
}

base::Result<std::string> writeDemo(const std::string& folder) {
  if (base::Error err = writeDemoData(folder)) return base::Fail(err);
  return writeDemoConfig(folder);
}

base::Result<options> demoOptions(const std::string& folder) {
  auto root = yaml::Parse(demo::Profile(folder));
  if (!root) return base::Fail(root.error());
  const yaml::Node modules = root->Find("modules").Resolve();
  for (const yaml::Node& m : modules.Content()) {
    // Passes over modules of other kinds, such as the internal one listed first, and uses the
    // first file module it meets.
    if (m.Find("kind").value() != "file") continue;
    auto o = decodeOptions(m.Find("options"));
    if (!o) return base::Fail(o.error());
    if (base::Error err = o->prepare()) return base::Fail(base::Errorf("line %d: %w", m.line(), err));
    return o;
  }
  return base::Fail(base::New("the demo profile has no file module"));
}

}  // namespace vantrel::file
