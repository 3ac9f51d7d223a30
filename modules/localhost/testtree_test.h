#pragma once
// Writable copies of fixture trees for tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/yaml.h"
#include "modules/localhost/reader.h"
#include "sdk/module/module.h"

namespace vantrel::localhost::testtree {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::path(testing::TempDir()) / "localhost-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline void writeFile(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A writable copy of a fixture tree, links kept as links.
struct Tree {
  TempDir dir;
  fs::path root;
  explicit Tree(const char* name = "machine") {
    root = dir.path / name;
    fs::copy(fs::path(VANTREL_TESTDATA) / name, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  void write(std::string_view rel, std::string_view bytes) const { writeFile(root / rel, bytes); }
};

// A reader of root whose statfs fails for /boot and gives 100 bytes, 40 used,
// 60 free elsewhere; eth0 has one address.
inline reader newReader(const std::string& root, RootFS::Resolve how = RootFS::Resolve::Auto) {
  auto fsys = RootFS::Open(root, how);
  EXPECT_TRUE(fsys.has_value()) << fsys.error().Text();
  auto usage = [](const std::string& p) -> base::Result<fsUsage> {
    if (p.ends_with("/boot")) return base::Fail(base::New("statfs failed"));
    return fsUsage{100, 40, 60};
  };
  auto addrs = [] { return std::map<std::string, std::vector<std::string>>{{"eth0", {"192.0.2.7/24"}}}; };
  return reader(std::move(*fsys), root, usage, addrs, true, true);
}

// A module entry at line 7 with these options (YAML lines, unindented).
inline module::Config config(std::string_view optionsYAML, model::ModuleID name = "m") {
  std::string text = "options:\n";
  for (std::string_view rest = optionsYAML; !rest.empty();) {
    size_t nl = rest.find('\n');
    text += "  " + std::string(rest.substr(0, nl)) + "\n";
    rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
  }
  auto root = yaml::Parse(optionsYAML.empty() ? "kind: localhost\n" : text);
  EXPECT_TRUE(root.has_value());
  return module::Config{std::move(name), 7, root->Find("options")};
}

}  // namespace vantrel::localhost::testtree
