// fakedocker: a stand-in container engine on a Unix socket, for trying the
// docker module without an engine.
//
//   fakedocker --socket <path> [--containers N] [--events 2s] [--podman]
//
// Prints "ready unix://<path>" once it listens; with --events it stops and
// starts the first container again at that period. Runs until SIGINT or
// SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/duration.h"
#include "tools/fakedocker/engine.h"

namespace {
volatile std::sig_atomic_t stop = 0;
void onSignal(int) { stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  using namespace vantrel;
  std::string socket;
  fakedocker::Options o;
  base::Duration every;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "fakedocker: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--socket") {
      socket = next();
    } else if (a == "--containers") {
      o.containers = std::atoi(next().c_str());
    } else if (a == "--events") {
      auto d = base::ParseDuration(next());
      if (!d || *d <= base::Duration()) {
        std::fprintf(stderr, "fakedocker: --events wants a duration such as 2s\n");
        return 2;
      }
      every = *d;
    } else if (a == "--podman") {
      o.podman = true;
    } else {
      std::fprintf(stderr, "usage: fakedocker --socket <path> [--containers N] [--events 2s] [--podman]\n");
      return 2;
    }
  }
  if (socket.empty()) {
    std::fprintf(stderr, "fakedocker: --socket is required\n");
    return 2;
  }
  auto e = fakedocker::Engine::Start(socket, o);
  if (!e) {
    std::fprintf(stderr, "fakedocker: %s\n", e.error().Text().c_str());
    return 1;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::printf("ready %s\n", (*e)->Host().c_str());
  std::fflush(stdout);
  auto tick = std::chrono::milliseconds(50);
  auto period = std::chrono::nanoseconds(every.Nanoseconds());
  std::chrono::nanoseconds waited{0};
  while (stop == 0) {
    struct timespec ts{0, 50'000'000};
    nanosleep(&ts, nullptr);
    waited += tick;
    if (period.count() > 0 && waited >= period) {
      waited = std::chrono::nanoseconds(0);
      (*e)->Flip(0);  // die
      (*e)->Flip(0);  // and start again
    }
  }
  (*e)->Stop();
  return 0;
}
