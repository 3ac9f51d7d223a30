#pragma once
// Options of the "docker" module: the engine's address (the host option, the
// Docker environment or the default sockets), TLS for a tcp:// engine, and
// the read, sampling and size limits, with their checks.
//
// Threading: plain values; functions here read the environment and files
// only on the caller's thread.
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "sdk/module/options.h"

namespace vantrel::docker {

struct options {
  std::string host;
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  bool tls = false;
  base::Duration interval = 30 * base::Second;
  base::Duration statsInterval = 10 * base::Second;
  int maxContainers = 2000;
  int maxSampled = 50;

  void Describe(module::Fields& f) {
    f.Field("host", host);
    f.Field("ca_file", caFile);
    f.Field("cert_file", certFile);
    f.Field("key_file", keyFile);
    f.Field("tls", tls);
    f.Field("interval", interval);
    f.Field("stats_interval", statsInterval);
    f.Field("max_containers", maxContainers);
    f.Field("max_sampled", maxSampled);
  }

  // Every failed rule, one per line.
  [[nodiscard]] base::Error validate() const;
  bool tlsSet() const { return tls || !caFile.empty() || !certFile.empty(); }
};

// One place to reach the engine: "unix", "npipe" or "tcp" and its address.
struct endpoint {
  std::string network;
  std::string addr;
  bool operator==(const endpoint&) const = default;
};

// Reads one engine address (unix://path, npipe://path, tcp://host:port).
[[nodiscard]] base::Result<endpoint> parseHost(std::string_view text);
// The default sockets in the order tried.
std::vector<endpoint> defaultEndpoints();
// The engine's endpoints from host, DOCKER_HOST or the defaults; fills TLS
// settings from the Docker environment when DOCKER_HOST chose the engine.
[[nodiscard]] base::Result<std::vector<endpoint>> endpoints(options& o);
void fromDockerEnv(options& o);

}  // namespace vantrel::docker
