// fakeproxmox: a stand-in cluster API on 127.0.0.1, for trying the proxmox
// module without a cluster.
//
//   fakeproxmox --dir <folder> [--guests N] [--nodes N] [--single]
//
// Writes ca.pem and secret into the folder, prints
// "ready https://127.0.0.1:<port>" once it listens and runs until SIGINT or
// SIGTERM. The token ID is test@pve!vantrel.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "tools/fakeproxmox/cluster.h"

namespace {
volatile std::sig_atomic_t stop = 0;
void onSignal(int) { stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  using namespace vantrel;
  std::string dir;
  fakeproxmox::Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "fakeproxmox: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--dir") {
      dir = next();
    } else if (a == "--guests") {
      o.guests = std::atoi(next().c_str());
    } else if (a == "--nodes") {
      o.nodes = std::atoi(next().c_str());
    } else if (a == "--single") {
      o.cluster = false;
    } else {
      std::fprintf(stderr, "usage: fakeproxmox --dir <folder> [--guests N] [--nodes N] [--single]\n");
      return 2;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "fakeproxmox: --dir is required\n");
    return 2;
  }
  auto c = fakeproxmox::Cluster::Start(o);
  if (!c) {
    std::fprintf(stderr, "fakeproxmox: %s\n", c.error().Text().c_str());
    return 1;
  }
  if (base::Error err = (*c)->WriteFiles(dir)) {
    std::fprintf(stderr, "fakeproxmox: %s\n", err.Text().c_str());
    return 1;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::printf("ready %s\n", (*c)->URL().c_str());
  std::fflush(stdout);
  while (stop == 0) {
    struct timespec ts{0, 50'000'000};
    nanosleep(&ts, nullptr);
  }
  return 0;
}
