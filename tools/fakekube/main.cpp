// fakekube: a stand-in Kubernetes API server on 127.0.0.1 for live trials.
// fakekube --dir <folder> [--pods N] [--nodes N] [--auth cert|token|exec]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "tools/fakekube/cluster.h"

// Reads flag and value pairs, starts the cluster, writes a kubeconfig for the chosen kind of
// authentication and prints a ready line with the URL, then sleeps until SIGINT or SIGTERM. It
// exits with 2 on bad usage, 1 when the start or the kubeconfig fails and 0 after a signal.
int main(int argc, char** argv) {
  vantrel::fakekube::Options o;
  std::string auth = "cert";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--dir") o.dir = argv[i + 1];
    else if (a == "--pods") o.pods = std::atoi(argv[i + 1]);
    else if (a == "--nodes") o.nodes = std::atoi(argv[i + 1]);
    else if (a == "--auth") auth = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: fakekube --dir <folder> [--pods N] [--nodes N] [--auth cert|token|exec]\n");
      return 2;
    }
  }
  if (o.dir.empty()) {
    std::fprintf(stderr, "usage: fakekube --dir <folder> [--pods N] [--nodes N] [--auth cert|token|exec]\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before Start, so the server's threads inherit the mask; otherwise a signal could end
  // the process instead of waking sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto c = vantrel::fakekube::Cluster::Start(o);
  if (!c) {
    std::fprintf(stderr, "fakekube: %s\n", c.error().Text().c_str());
    return 1;
  }
  auto path = (*c)->WriteKubeconfig(auth);
  if (!path) {
    std::fprintf(stderr, "fakekube: %s\n", path.error().Text().c_str());
    return 1;
  }
  std::printf("ready %s\n", (*c)->URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
