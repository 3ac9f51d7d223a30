/*
 * Checks the configured limits and decides which addresses to try for the engine. endpoints is the
 * entry point: it chooses the source of the address and has parseHost read the text. Only when
 * DOCKER_HOST supplied a valid address does it call fromDockerEnv, so that is the one path on
 * which the caller's options are modified. validate is independent of this and reads nothing but
 * the fields.
 */
#include "modules/docker/options.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/format.h"
#include "base/url.h"

namespace vantrel::docker {

namespace {

// An unset variable and an empty one look the same to callers.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

bool exists(const std::string& path) {
  struct stat st{};
  // Any stat failure counts as absent, including a folder that may not be searched.
  return ::stat(path.c_str(), &st) == 0;
}

base::Error durationRange(const char* key, base::Duration v, base::Duration hi, const char* hiText) {
  // Both bounds are inclusive; hiText is only the upper bound's spelling in the message.
  if (v < base::Second || v > hi) return base::Errorf("%s %v must be between 1s and %s", key, v, hiText);
  return {};
}

}  // namespace

base::Error options::validate() const {
  std::vector<base::Error> errs;
  // A passed check adds an empty error, so Join is relied on to leave those out.
  errs.push_back(durationRange("interval", interval, base::Hour, "1h"));
  errs.push_back(durationRange("stats_interval", statsInterval, 5 * base::Minute, "5m"));
  if (maxContainers < 1 || maxContainers > 100000) {
    errs.push_back(base::Errorf("max_containers %d must be between 1 and %d", maxContainers, 100000));
  }
  if (maxSampled < 1 || maxSampled > 500) {
    errs.push_back(base::Errorf("max_sampled %d must be between 1 and %d", maxSampled, 500));
  }
  if (certFile.empty() != keyFile.empty()) errs.push_back(base::New("cert_file and key_file go together"));
  return base::Join(errs);
}

base::Result<endpoint> parseHost(std::string_view text) {
  size_t sep = text.find("://");
  std::string_view scheme = sep == std::string_view::npos ? std::string_view() : text.substr(0, sep);
  if (scheme != "unix" && scheme != "npipe" && scheme != "tcp") {
    return base::Fail(base::Errorf("host %s: want unix://, npipe:// or tcp://", text));
  }
  // Text without "://" has an empty scheme and was refused above, so sep is a real position here.
  std::string_view rest = text.substr(sep + 3);
  if (scheme == "tcp") {
    auto u = base::ParseURL(text);
    // A port is required, with no default filled in.
    if (!u || u->host.empty() || u->port.empty()) return base::Fail(base::Errorf("host %s: needs a host and port", text));
    return endpoint{"tcp", base::JoinHostPort(u->host, u->port)};
  }
  if (rest.empty()) return base::Fail(base::Errorf("host %s: needs a path", text));
  if (scheme == "unix") return endpoint{"unix", std::string(rest)};
  std::string pipe = "\\\\";
  size_t i = rest.find_first_not_of('/');
  for (char c : rest.substr(i == std::string_view::npos ? rest.size() : i)) pipe += c == '/' ? '\\' : c;
  return endpoint{"npipe", pipe};
}

std::vector<endpoint> defaultEndpoints() {
  std::vector<endpoint> out{{"unix", "/var/run/docker.sock"}};
  // Skipped when empty, which would otherwise yield paths at the file system root.
  if (std::string xdg = env("XDG_RUNTIME_DIR"); !xdg.empty()) {
    out.push_back({"unix", xdg + "/docker.sock"});
    out.push_back({"unix", xdg + "/podman/podman.sock"});
  }
  out.push_back({"unix", "/run/podman/podman.sock"});
  if (std::string home = env("HOME"); !home.empty()) out.push_back({"unix", home + "/.docker/run/docker.sock"});
  return out;
}

void fromDockerEnv(options& o) {
  // TLS settings in the options win as a whole and are never mixed with the environment's.
  if (o.tlsSet()) return;
  std::string certPath = env("DOCKER_CERT_PATH"), verify = env("DOCKER_TLS_VERIFY");
  // Any non-empty DOCKER_TLS_VERIFY turns TLS on, whatever its value.
  if (certPath.empty() && verify.empty()) return;
  o.tls = true;
  if (certPath.empty()) return;
  if (exists(certPath + "/ca.pem")) o.caFile = certPath + "/ca.pem";
  // Taken as a pair or not at all, in keeping with the rule in validate.
  if (exists(certPath + "/cert.pem") && exists(certPath + "/key.pem")) {
    o.certFile = certPath + "/cert.pem";
    o.keyFile = certPath + "/key.pem";
  }
}

base::Result<std::vector<endpoint>> endpoints(options& o) {
  if (!o.host.empty()) {
    auto ep = parseHost(o.host);
    if (!ep) return base::Fail(ep.error());
    return std::vector<endpoint>{*ep};
  }
  std::string dh = env("DOCKER_HOST");
  if (dh.empty()) return defaultEndpoints();
  auto ep = parseHost(dh);
  if (!ep) {
    std::string msg = ep.error().Text();
    // Swaps the option's name for the variable's: "host foo: want ..." becomes "DOCKER_HOST foo:
    // want ...".
    if (msg.starts_with("host ")) msg.erase(0, 5);
    return base::Fail(base::Wrap("DOCKER_HOST " + msg, ep.error()));
  }
  fromDockerEnv(o);
  return std::vector<endpoint>{*ep};
}

}  // namespace vantrel::docker
