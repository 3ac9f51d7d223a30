#pragma once
// The launcher's planning: which program to exec, with which argument vector,
// found from the installation layout and the system's dynamic loader. Nothing
// here execs; main.cpp does, so that the planning can run on a copy of another
// system's files (Host::root).
//
// Errors are plain texts; the launcher's refusals are texts meant for people.
// Kept free of the rest of the project so that the launcher links statically.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::launch {

// One architecture's ELF machine number and standard dynamic loader.
struct Platform {
  uint16_t machine;
  std::string_view loader;
};

// The row for the architecture this launcher was built for.
Platform ThisPlatform();

// Programs whose interpreter shows which loader the system uses, in order.
inline constexpr std::string_view kProbes[] = {"/bin/sh", "/usr/bin/env"};

inline constexpr std::string_view kDriverFolder = "/run/opengl-driver/lib";

// Error of every failed check while reading program headers.
inline constexpr std::string_view kNotELF = "not a 64-bit little-endian program for this machine";

// Reads exactly buf.size() bytes at off; a short read is an error.
std::string readAt(int fd, std::span<unsigned char> buf, uint64_t off);

// The NUL-terminated interpreter path stored at off, size bytes long.
std::expected<std::string, std::string> interpName(int fd, uint64_t off, uint64_t size);

// The interpreter a 64-bit little-endian program for machine names; empty
// (and no error) when it has none, as a statically linked program.
std::expected<std::string, std::string> interpreter(int fd, uint16_t machine);

// The file owner as a user id.
uint32_t statOwner(const std::string& path, const struct stat& st);

// The running executable's file, every link resolved.
std::expected<std::string, std::string> ownFile();

// The user id that root's files show here: 0, or the overflow user inside a
// user namespace other than the first.
uint32_t rootUIDHere();
uint32_t overflowUID();

struct Loader {
  std::string asRead;  // interpreter path as the probe names it
  std::string real;    // its real path, checked to be root-only
};

// The view of the machine the planning uses.
struct Host {
  // Put in front of every absolute path read; empty in normal use.
  std::string root;
  std::function<uint32_t(const std::string&, const struct stat&)> owner = statOwner;
  uint32_t rootUID = 0;
  // Finds the launcher's own file.
  std::function<std::expected<std::string, std::string>()> self = ownFile;

  // The real machine.
  static Host Here();

  std::expected<Loader, std::string> loader(uint16_t machine, std::string_view platformLoader) const;
  std::string interpreterOf(std::string_view probe, uint16_t machine) const;
  std::expected<std::string, std::string> trusted(const std::string& loaderPath) const;
  // path is used as given (already under root).
  bool rootOnly(const std::string& path, bool wantFolder) const;
  bool hasFolder(std::string_view path) const;
};

struct Launch {
  std::string path;               // what to exec
  std::vector<std::string> argv;  // its argument vector
};

// Go-style path helpers.
std::string cleanPath(std::string_view p);
std::string dirOf(std::string_view p);
std::string baseOf(std::string_view p);

// The installation root: the folder above the launcher's own folder.
std::string copyOf(std::string_view ownPath);

std::string libraryPath(bool driverFolder, std::string_view envLibraryPath, std::string_view root);

std::expected<Launch, std::string> plan(std::string_view root, std::string_view interp,
                                        std::string_view trustedLoader, std::string_view platformLoader,
                                        const std::vector<std::string>& args, std::string_view libPath);

// The whole planning: own file, system loader, library path, plan.
std::expected<Launch, std::string> launchFor(const Host& host, const std::vector<std::string>& args,
                                             std::string_view envLibraryPath);

}  // namespace vantrel::launch
