// vantrel-launch, installed as <root>/bin/vantrel: replaces itself with
// <root>/lib/vantrel/vantrel, directly or through the system's loader.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmd/vantrel-launch/launch.h"

namespace {

[[noreturn]] void refuse(std::string text) {
  text += '\n';
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantrel::launch;
  Host host = Host::Here();
  const char* env = std::getenv("LD_LIBRARY_PATH");
  std::vector<std::string> args(argv, argv + argc);
  // Linux hands a program started with no arguments a single empty one.
  if (args.size() == 1 && args[0].empty()) args.clear();
  auto l = launchFor(host, args, env ? env : "");
  if (!l) refuse(l.error());
  std::vector<char*> cargv;
  for (auto& a : l->argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  ::execve(l->path.c_str(), cargv.data(), environ);
  refuse("Vantrel couldn't start " + l->path + ": " + std::strerror(errno));
}
