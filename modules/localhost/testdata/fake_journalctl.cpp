// A stand-in journalctl for tests. Beside its executable it appends one
// record per run to "journalctl.record":
//   run <n>
//   pid <its pid>
//   arg <each argument>
//   fds <open descriptors, space separated>
//   sigblk <SigBlk of /proc/self/status>
//   sigign <SigIgn>
//   group <1 when it leads its own process group>
//   end
// and then plays "journalctl.script.<n>" (n counts runs from 1) or else
// "journalctl.script", one command a line:
//   out <text>      a line on standard output
//   cat <file>      a file's bytes on standard output
//   err <text>      a line on standard error
//   flood <bytes>   that many bytes of 'x' on standard error
//   follow          wait until killed
//   exit <code>     end with that status
// Without a script it follows.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string dirOfSelf() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, size_t(n));
  return p.substr(0, p.rfind('/'));
}

std::string statusField(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 2);
  }
  return {};
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) std::exit(3);
    off += size_t(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = dirOfSelf();
  int run = 1;
  {
    std::ifstream prev(dir + "/journalctl.record");
    std::string line;
    while (std::getline(prev, line)) {
      if (line.rfind("run ", 0) == 0) run++;
    }
  }
  std::ostringstream rec;
  rec << "run " << run << "\npid " << ::getpid() << "\n";
  for (int i = 1; i < argc; i++) rec << "arg " << argv[i] << "\n";
  rec << "fds";
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int self = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == self) continue;
      rec << " " << e->d_name;
    }
    ::closedir(d);
  }
  rec << "\nsigblk " << statusField("SigBlk") << "\nsigign " << statusField("SigIgn") << "\ngroup "
      << (::getpgrp() == ::getpid() ? 1 : 0) << "\nend\n";
  {
    std::ofstream out(dir + "/journalctl.record", std::ios::app);
    out << rec.str();
  }

  std::ifstream script(dir + "/journalctl.script." + std::to_string(run));
  if (!script) script.open(dir + "/journalctl.script");
  std::string line;
  while (script && std::getline(script, line)) {
    std::string cmd = line.substr(0, line.find(' '));
    std::string rest = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    if (cmd == "out") {
      writeAll(1, rest + "\n");
    } else if (cmd == "cat") {
      std::ifstream f(rest, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      writeAll(1, ss.str());
    } else if (cmd == "err") {
      writeAll(2, rest + "\n");
    } else if (cmd == "flood") {
      std::string chunk(65536, 'x');
      for (long left = std::atol(rest.c_str()); left > 0; left -= long(chunk.size())) {
        writeAll(2, left < long(chunk.size()) ? chunk.substr(0, size_t(left)) : chunk);
      }
    } else if (cmd == "follow") {
      break;
    } else if (cmd == "exit") {
      return std::atoi(rest.c_str());
    }
  }
  for (;;) ::pause();
}
