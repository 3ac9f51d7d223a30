/*
 * Builds a restConfig from kubeconfig files or from a pod's service account, and turns it into the
 * credentials a request presents. loadConfig() chooses the sources, mergeFile() folds each file
 * into one merged value, and fromMerged() follows the chosen context to its cluster and user.
 * Clusters and users keep the folder of the file that named them, because relative paths are
 * resolved against it. A credentialSource then answers get() from a fixed token, a token file, a
 * user and password, or runPlugin(), whose answer it caches until it expires or invalidate() drops
 * it.
 */
#include "modules/kubernetes/kubeconfig.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <map>

#include "base/base64.h"
#include "base/format.h"
#include "base/jsonbound.h"
#include "base/path.h"
#include "base/process.h"
#include "base/readfile.h"
#include "base/timefmt.h"
#include "base/url.h"
#include "base/yaml.h"
#include "sdk/secret/secret.h"

extern char** environ;

namespace vantrel::kubernetes {

namespace {

constexpr size_t kMaxKubeconfig = size_t(16) << 20;
constexpr size_t kMaxPEM = size_t(1) << 20;
constexpr size_t kMaxPluginOutput = size_t(1) << 20;
// runPlugin() spells this limit and the one above out in its messages, as "1m0s" and "1 MiB";
// change them together.
constexpr auto kPluginTime = std::chrono::minutes(1);

// An unset variable and one set to nothing read the same.
std::string envOf(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// One kubeconfig's named maps, merged first-wins as the standard rules do.
struct merged {
  std::map<std::string, yaml::Node> clusters, users, contexts;
  std::map<std::string, std::string> clusterDir, userDir;  // folder of the file that named each
  std::string current;
  // Set once the merge holds an entry or a current context. While it is false, loadConfig() may
  // turn to the pod's account.
  bool any = false;
};

// A missing node, a null, or a list or mapping in the value's place reads as empty, so callers can
// pass an entry that has no body.
std::string scalar(const yaml::Node& m, std::string_view key) {
  if (!m.present() || !m.IsMapping()) return {};
  yaml::Node v = m.Find(key);
  if (!v.present() || !v.Resolve().IsScalar() || v.Resolve().IsNull()) return {};
  return v.Resolve().value();
}

base::Error addNamed(const yaml::Node& root, std::string_view list, std::string_view inner,
                     std::map<std::string, yaml::Node>& into, std::map<std::string, std::string>* dirs,
                     const std::string& dir) {
  yaml::Node seq = root.Find(list);
  if (!seq.present() || seq.Resolve().IsNull()) return {};
  const yaml::Node& s = seq.Resolve();
  if (!s.IsSequence()) return base::Errorf("line %d: %s is not a list", s.line(), list);
  for (const yaml::Node& item : s.Content()) {
    const yaml::Node& it = item.Resolve();
    if (!it.IsMapping()) return base::Errorf("line %d: an entry of %s is not a mapping", it.line(), list);
    std::string name = scalar(it, "name");
    if (name.empty()) return base::Errorf("line %d: an entry of %s has no name", it.line(), list);
    yaml::Node body = it.Find(inner);
    // The first entry of a name wins, within one file and across files. The check comes after the
    // validation, so a duplicate must still be well formed.
    if (into.contains(name)) continue;
    // An entry without its inner mapping is stored as an empty node: the name then exists, and its
    // fields read as empty.
    into[name] = body.present() ? body.Resolve() : yaml::Node();
    if (dirs != nullptr) (*dirs)[name] = dir;
  }
  return {};
}

base::Error mergeFile(const std::string& path, merged& m, bool mustExist) {
  auto text = base::ReadRegularFile(path, kMaxKubeconfig);
  if (!text) {
    // Forgives absence alone; a file that exists but cannot be read fails the whole load.
    if (!mustExist && base::IsNotExist(text.error())) return {};
    return text.error();
  }
  auto doc = yaml::Parse(*text);
  if (!doc) return base::Errorf("%s: %w", path, doc.error());
  const yaml::Node& root = doc->Resolve();
  if (!root.present() || root.IsNull()) return {};
  if (!root.IsMapping()) return base::Errorf("%s: the file is not a mapping", path);
  std::string dir = base::DirPath(path);
  merged before = m;
  for (auto [list, inner, into, dirs] :
       {std::tuple{"clusters", "cluster", &m.clusters, &m.clusterDir}, std::tuple{"users", "user", &m.users, &m.userDir},
        std::tuple{"contexts", "context", &m.contexts, (std::map<std::string, std::string>*)nullptr}}) {
    if (base::Error err = addNamed(root, list, inner, *into, dirs, dir)) return base::Errorf("%s: %w", path, err);
  }
  // The first file that sets a current context decides it, even if a later file defines that
  // context.
  if (m.current.empty()) m.current = scalar(root, "current-context");
  if (m.clusters.size() + m.users.size() + m.contexts.size() > 0 || !m.current.empty()) m.any = true;
  return {};
}

// Inline data (Base64) or a file relative to the kubeconfig's folder.
base::Error pemOf(const yaml::Node& n, std::string_view dataKey, std::string_view fileKey, const std::string& dir,
                  std::string& out) {
  // Inline data wins when both keys are set. With neither, out stays untouched and the call
  // succeeds, so the caller decides whether the value was needed.
  std::string data = scalar(n, dataKey);
  if (!data.empty()) {
    auto d = base::Base64Decode(data);
    if (!d) return base::Errorf("%s is not valid Base64", dataKey);
    out = std::move(*d);
    return {};
  }
  std::string file = scalar(n, fileKey);
  if (file.empty()) return {};
  // With dir /home/u/.kube, "ca.crt" becomes /home/u/.kube/ca.crt.
  if (!file.starts_with('/')) file = base::JoinPath({dir, file});
  auto text = base::ReadRegularFile(file, kMaxPEM);
  if (!text) return text.error();
  out = std::move(*text);
  return {};
}

// Token files often end in a newline, which has no place in a request header, so "abc\n" gives
// "abc". Whitespace at the front is kept.
base::Result<std::string> readToken(const std::string& path) {
  secret::KeepOutOfCoreDumps();
  auto t = base::ReadRegularFile(path, 64 << 10);
  if (!t) return t;
  std::string s = std::move(*t);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The two variables can be set outside a pod as well, so the account's token must also be
// readable.
bool inPod() {
  if (envOf("KUBERNETES_SERVICE_HOST").empty() || envOf("KUBERNETES_SERVICE_PORT").empty()) return false;
  auto t = base::ReadRegularFile(podEnvironment().serviceAccountDir + "/token", 64 << 10);
  return t.has_value();
}

// Follows names: the context gives a cluster and a user, and those give the fields. An explicit
// context beats the files' current one. A broken link ends in an error that names both ends.
base::Result<restConfig> fromMerged(merged& m, const std::string& context) {
  std::string ctxName = context.empty() ? m.current : context;
  if (ctxName.empty()) {
    if (m.clusters.size() == 1 && m.contexts.empty()) return base::Fail(base::New("no current context is set"));
    return base::Fail(base::New("no context is chosen and the file sets no current-context"));
  }
  auto c = m.contexts.find(ctxName);
  if (c == m.contexts.end()) return base::Fail(base::Errorf("context %q does not exist", ctxName));
  std::string clusterName = scalar(c->second, "cluster"), userName = scalar(c->second, "user");
  auto cl = m.clusters.find(clusterName);
  if (cl == m.clusters.end()) return base::Fail(base::Errorf("context %q names the cluster %q, which does not exist", ctxName, clusterName));
  restConfig cfg;
  cfg.host = scalar(cl->second, "server");
  if (cfg.host.empty()) return base::Fail(base::Errorf("cluster %q has no server", clusterName));
  // Compares text, so certificate checks are turned off by a literal true and by no other
  // spelling.
  cfg.insecure = scalar(cl->second, "insecure-skip-tls-verify") == "true";
  if (base::Error err = pemOf(cl->second, "certificate-authority-data", "certificate-authority", m.clusterDir[clusterName], cfg.caPEM)) {
    return base::Fail(base::Errorf("cluster %q: %w", clusterName, err));
  }
  // A context without a user is valid and yields a configuration with no credentials.
  if (userName.empty()) return cfg;
  // A user's entry holds credentials, and so does the file read.
  secret::KeepOutOfCoreDumps();
  auto u = m.users.find(userName);
  if (u == m.users.end()) return base::Fail(base::Errorf("context %q names the user %q, which does not exist", ctxName, userName));
  const yaml::Node& user = u->second;
  const std::string& dir = m.userDir[userName];
  if (user.present() && user.IsMapping()) {
    // Refused outright, since going on would send requests without the credentials the user
    // expects.
    yaml::Node ap = user.Find("auth-provider");
    if (ap.present() && !ap.Resolve().IsNull()) {
      return base::Fail(base::Errorf("user %q: the auth provider %q is not supported; use an exec plugin instead", userName,
                                     scalar(ap.Resolve(), "name")));
    }
  }
  if (base::Error err = pemOf(user, "client-certificate-data", "client-certificate", dir, cfg.certPEM)) {
    return base::Fail(base::Errorf("user %q: %w", userName, err));
  }
  if (base::Error err = pemOf(user, "client-key-data", "client-key", dir, cfg.keyPEM)) {
    return base::Fail(base::Errorf("user %q: %w", userName, err));
  }
  // The two differ in emptiness when exactly one of them was given.
  if (cfg.certPEM.empty() != cfg.keyPEM.empty()) {
    return base::Fail(base::Errorf("user %q: a client certificate needs both its certificate and its key", userName));
  }
  // The token, the token file and the user with password are carried over side by side. Without an
  // exec plugin, credentialSource::get() uses the first that is set, in that order.
  cfg.token = scalar(user, "token");
  cfg.tokenFile = scalar(user, "tokenFile");
  if (!cfg.tokenFile.empty() && !cfg.tokenFile.starts_with('/')) cfg.tokenFile = base::JoinPath({dir, cfg.tokenFile});
  cfg.username = scalar(user, "username");
  cfg.password = scalar(user, "password");
  yaml::Node ex = user.present() && user.IsMapping() ? user.Find("exec") : yaml::Node();
  if (ex.present() && !ex.Resolve().IsNull()) {
    const yaml::Node& e = ex.Resolve();
    execPlugin p;
    p.command = scalar(e, "command");
    p.apiVersion = scalar(e, "apiVersion");
    if (p.command.empty()) return base::Fail(base::Errorf("user %q: the exec plugin has no command", userName));
    // A command given as a relative path with a slash is relative to the kubeconfig's folder.
    if (p.command.find('/') != std::string::npos && !p.command.starts_with('/')) p.command = base::JoinPath({dir, p.command});
    yaml::Node args = e.Find("args");
    if (args.present() && args.Resolve().IsSequence()) {
      for (const yaml::Node& a : args.Resolve().Content()) p.args.push_back(a.Resolve().value());
    }
    yaml::Node env = e.Find("env");
    if (env.present() && env.Resolve().IsSequence()) {
      for (const yaml::Node& kv : env.Resolve().Content()) p.env.emplace_back(scalar(kv.Resolve(), "name"), scalar(kv.Resolve(), "value"));
    }
    cfg.exec = std::move(p);
  }
  return cfg;
}

}  // namespace

// One value for the whole process, handed out by reference and without a lock, so a change must
// come before other threads load a configuration.
podEnv& podEnvironment() {
  static podEnv e;
  return e;
}

base::Result<restConfig> inClusterConfig() {
  std::string host = envOf("KUBERNETES_SERVICE_HOST"), port = envOf("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) return base::Fail(base::New("KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined"));
  const std::string& dir = podEnvironment().serviceAccountDir;
  restConfig cfg;
  cfg.host = "https://" + base::JoinHostPort(host, port);
  // Read here so that a missing token fails at load time. The value itself is dropped and just the
  // path is kept: get() reads the file again on each call and so follows a rotated token.
  auto tok = readToken(dir + "/token");
  if (!tok) return base::Fail(tok.error());
  cfg.tokenFile = dir + "/token";
  auto ca = base::ReadRegularFile(dir + "/ca.crt", kMaxPEM);
  if (!ca) return base::Fail(ca.error());
  cfg.caPEM = std::move(*ca);
  cfg.inCluster = true;
  return cfg;
}

// An explicit path is the sole source and must exist. Otherwise $KUBECONFIG, when set, replaces
// the home file entirely, even if none of the files it lists exist.
base::Result<restConfig> loadConfig(const std::string& path, const std::string& context) {
  merged m;
  if (!path.empty()) {
    if (base::Error err = mergeFile(path, m, true)) return base::Fail(base::Errorf("kubeconfig: %w", err));
  } else {
    std::string list = envOf("KUBECONFIG");
    if (!list.empty()) {
      size_t start = 0;
      // The bound is inclusive so that the last part is taken too; it ends the loop by moving
      // start past the size. "a::b" gives "a", an empty part that is skipped, and "b", then start
      // is 5 against a size of 4.
      while (start <= list.size()) {
        size_t colon = list.find(':', start);
        if (colon == std::string::npos) colon = list.size();
        std::string one = list.substr(start, colon - start);
        if (!one.empty()) {
          if (base::Error err = mergeFile(one, m, false)) return base::Fail(base::Errorf("kubeconfig: %w", err));
        }
        start = colon + 1;
      }
    } else {
      std::string home = envOf("HOME");
      if (!home.empty()) {
        if (base::Error err = mergeFile(home + "/.kube/config", m, false)) return base::Fail(base::Errorf("kubeconfig: %w", err));
      }
    }
  }
  // A named context rules out the pod's account, which has no contexts; the call then fails in
  // fromMerged() because the context does not exist.
  if (!m.any && context.empty()) {
    if (inPod()) {
      // A failure here is dropped in favour of the message below, which tells the user what to
      // set.
      if (auto c = inClusterConfig()) return c;
    }
    return base::Fail(base::New("kubeconfig: none found; set kubeconfig, $KUBECONFIG or ~/.kube/config"));
  }
  auto cfg = fromMerged(m, context);
  if (!cfg) return base::Fail(base::Errorf("kubeconfig: %w", cfg.error()));
  return cfg;
}

base::Result<credentials> runPlugin(const base::Context& ctx, const execPlugin& p,
                                    std::chrono::system_clock::time_point* expires) {
  std::vector<std::string> argv{p.command};
  argv.insert(argv.end(), p.args.begin(), p.args.end());
  base::StartOptions so;
  std::map<std::string, std::string> env;
  // Splits at the first equals sign, so "A=b=c" sets A to "b=c". The map keeps one value for a
  // name, where a plain list could hold two.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  // Order matters: the kubeconfig's variables override the inherited ones, and
  // KUBERNETES_EXEC_INFO, set after them, overrides both.
  for (const auto& [k, v] : p.env) env[k] = v;
  std::string version = p.apiVersion.empty() ? "client.authentication.k8s.io/v1" : p.apiVersion;
  env["KUBERNETES_EXEC_INFO"] =
      nlohmann::json{{"kind", "ExecCredential"}, {"apiVersion", version}, {"spec", {{"interactive", false}}}}.dump();
  for (const auto& [k, v] : env) so.Env.push_back(k + "=" + v);
  so.PipeStdout = true;
  so.PipeStderr = true;
  so.ParentDeathSignal = SIGKILL;  // it and its group end with the program
  auto out = base::Output(ctx, argv, kMaxPluginOutput, kPluginTime, so);
  if (!out) return base::Fail(base::Errorf("getting credentials: %w", out.error()));
  // Cancellation and time-out are looked at before the exit status, so a process that was stopped
  // is not reported as one that failed by itself.
  if (out->Cancelled) {
    base::Error why = ctx.Err();
    return base::Fail(base::Errorf("getting credentials: %s stopped: %w", base::BasePath(p.command),
                                   why ? why : base::ErrCanceled));
  }
  if (out->TimedOut) return base::Fail(base::Errorf("getting credentials: %s did not answer within 1m0s", base::BasePath(p.command)));
  if (out->Status != 0) {
    return base::Fail(base::Errorf("getting credentials: exec: executable %s failed with exit code %d", base::BasePath(p.command), out->Status));
  }
  // Checked before parsing, since a cut answer would otherwise be reported as malformed JSON.
  if (out->StdoutCut) return base::Fail(base::New("getting credentials: the plugin's answer is over 1 MiB"));
  nlohmann::json j;
  if (base::ParseJSON(out->Stdout, j) || !j.is_object() || !j.contains("status") || !j["status"].is_object()) {
    return base::Fail(base::New("getting credentials: the plugin's answer is no ExecCredential"));
  }
  const auto& st = j["status"];
  credentials c;
  // A field that is missing or not a string reads as empty, so the check below covers both cases.
  auto text = [&](const char* k) { return st.contains(k) && st[k].is_string() ? st[k].get<std::string>() : std::string(); };
  c.token = text("token");
  c.certPEM = text("clientCertificateData");
  c.keyPEM = text("clientKeyData");
  if (c.token.empty() && (c.certPEM.empty() || c.keyPEM.empty())) {
    return base::Fail(base::New("getting credentials: the plugin gave neither a token nor a client certificate"));
  }
  // Written after the answer has passed its checks, so a failed run leaves the caller's value
  // alone. Without a readable expiry the answer lasts until invalidate() is called.
  if (expires != nullptr) {
    *expires = std::chrono::system_clock::time_point::max();
    if (std::string exp = text("expirationTimestamp"); !exp.empty()) {
      if (auto ns = base::ParseRFC3339(exp)) *expires = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(*ns)));
    }
  }
  return c;
}

// Without a plugin the answer is put together on each call and takes no lock, because cfg_ does
// not change after construction. With a plugin, the cached answer serves until its expiry.
base::Result<credentials> credentialSource::get(const base::Context& ctx) {
  credentials c;
  if (!cfg_.exec) {
    c.token = cfg_.token;
    if (c.token.empty() && !cfg_.tokenFile.empty()) {
      auto t = readToken(cfg_.tokenFile);
      if (!t) return base::Fail(t.error());
      c.token = std::move(*t);
    }
    if (c.token.empty() && !cfg_.username.empty()) c.basic = cfg_.username + ":" + cfg_.password;
    return c;
  }
  // Held while the plugin runs, so threads that arrive together wait for one run and share its
  // answer. The wait can last as long as the plugin's time limit.
  std::lock_guard g(mu_);
  if (cached_ && std::chrono::system_clock::now() < expires_) return *cached_;
  auto got = runPlugin(ctx, *cfg_.exec, &expires_);
  // A failure is not cached; the next call runs the plugin again.
  if (!got) return got;
  cached_ = *got;
  return got;
}

// Makes the next get() run the plugin. It has no effect on fixed tokens or token files, which do
// not use the cache.
void credentialSource::invalidate() {
  std::lock_guard g(mu_);
  cached_.reset();
}

}  // namespace vantrel::kubernetes
