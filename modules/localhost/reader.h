#pragma once
// One reading of the machine from procfs, sysfs and etc below a root folder.
// A reader is used by one caller at a time (the module's lock).
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "modules/localhost/rootfs.h"
#include "modules/localhost/sample.h"

namespace vantrel::localhost {

// The usage of the filesystem holding path, from the statfs system call.
[[nodiscard]] base::Result<fsUsage> statfs(const std::string& path);

// Rewrites an error that carries an operation and a path as "%s /%s: %w"
// (the path relative to the root with a "/" in front); others unchanged.
base::Error unwrapPath(const base::Error& err);

// The seam between the module and its reader.
class source {
 public:
  virtual ~source() = default;
  [[nodiscard]] virtual base::Result<std::shared_ptr<sample>> read(timePoint t) = 0;
};

class reader : public source {
 public:
  using statfsFunc = std::function<base::Result<fsUsage>(const std::string&)>;
  using addrsFunc = std::function<std::map<std::string, std::vector<std::string>>()>;

  reader(RootFS fsys, std::string root, statfsFunc statfs, addrsFunc addrs, bool procs, bool cmds);

  base::Result<std::shared_ptr<sample>> read(timePoint t) override;

  // The file's content without white space around it; empty when unreadable.
  std::string text(std::string_view path) const;
  // text of path as an unsigned decimal; 0 when it is not one.
  uint64_t number(std::string_view path) const;
  // Entries of a block device folder holding a file named "partition".
  std::vector<std::string> partitions(std::string_view path) const;
  // User ID to user name from etc/passwd; empty when unreadable.
  std::map<int64_t, std::string> users() const;

  // Reads path whole and parses it; errors carry the path.
  template <typename Parse>
  auto readParsed(std::string_view path, Parse parse) const -> decltype(parse(std::string_view())) {
    if (auto err = fsys.ReadInto(path, scratch_)) return base::Fail(unwrapPath(err));
    auto v = parse(std::string_view(scratch_));
    if (!v) return base::Fail(base::Errorf("%s: %w", path, v.error()));
    return v;
  }

  RootFS fsys;
  std::string root;
  statfsFunc statfs;
  addrsFunc addrs;  // may be empty
  bool procs;
  bool cmds;
  std::map<procKey, procDetail> details;  // kept from one reading to the next

 private:
  // Room reused by every read, so that a warm reading allocates nothing for its files.
  mutable std::string scratch_;
  std::string path_;

  void storage(sample& s) const;
  void interfaces(sample& s) const;
  void processes(sample& s);
  procDetail detailsOf(const std::string& folder, const std::map<int64_t, std::string>& users) const;
};

}  // namespace vantrel::localhost
