#pragma once
// One reading of the machine from procfs, sysfs and etc below a root folder.
// A reader is used by one caller at a time (the module's lock).
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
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
  using socketsFunc = std::function<base::Result<listing>()>;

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
  socketsFunc sockets;                    // the socket source; none when sockets are not read

  // Lists the sockets into the sample with their owners and note.
  void readSockets(sample& s);
  // Inode to pid for the inodes whose owner is known, through the cache; a
  // scan runs only when an inode is new to it.
  std::unordered_map<uint32_t, int64_t> socketOwners(const std::vector<uint32_t>& inodes);
  // Inode to pid from every process's descriptor links.
  std::unordered_map<uint32_t, int64_t> scanOwners() const;
  size_t scans = 0;  // how many scans ran

 private:
  // Room reused by every read, so that a warm reading allocates nothing for its files.
  mutable std::string scratch_;
  std::string path_;
  std::unordered_map<uint32_t, int64_t> ownerCache_;  // 0: looked for and not found

  void storage(sample& s) const;
  void interfaces(sample& s) const;
  void processes(sample& s);
  procDetail detailsOf(const std::string& folder, const std::map<int64_t, std::string>& users) const;
};

}  // namespace vantrel::localhost
