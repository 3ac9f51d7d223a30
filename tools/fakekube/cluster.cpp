#include "tools/fakekube/cluster.h"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

#include "base/format.h"
#include "base/timefmt.h"

namespace vantrel::fakekube {

using json = nlohmann::json;

namespace {

// Standard base64 with padding, as the -data fields of a kubeconfig need it. Three bytes become
// four characters; "M" alone becomes "TQ==".
std::string b64(const std::string& s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    // The uint8_t casts matter: a plain char above 127 may be negative, and its sign bits would
    // spill over the neighbouring bytes.
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += t[(v >> k) & 63];
  }
  // One or two bytes may be left over. For a size of 4 the loop stops at i = 3, so this branch
  // takes the last byte and pads with two signs.
  if (i + 1 == s.size()) {
    uint32_t v = uint8_t(s[i]) << 16;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == s.size()) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Reads the whole file in binary. A file that cannot be opened yields an empty string, with no
// error to the caller.
std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Empty segments are dropped, so "/api/v1//pods/" gives api, v1, pods and a trailing slash makes
// no difference to routing.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The failure object a Kubernetes client expects as an error body. It also serves as the object of
// a watch's ERROR event, where the HTTP status itself stays 200.
json status(int code, const std::string& reason, const std::string& msg) {
  return {{"kind", "Status"}, {"apiVersion", "v1"}, {"status", "Failure"}, {"message", msg}, {"reason", reason}, {"code", code}};
}

void answer(httplib::Response& res, int code, const json& body) {
  res.status = code;
  res.set_content(body.dump(), "application/json");
}

// These two live under /apis/apps/v1 and the other kinds under /api/v1; the handler answers 404
// when a resource is asked for under the wrong prefix.
bool appsRes(const std::string& r) { return r == "deployments" || r == "replicasets"; }

// An empty result means the resource is not served, and the handler relies on that for its 404. A
// resource added here also gets its list kind from this name, such as PodList.
const char* kindOf(const std::string& r) {
  if (r == "nodes") return "Node";
  if (r == "namespaces") return "Namespace";
  if (r == "pods") return "Pod";
  if (r == "services") return "Service";
  if (r == "deployments") return "Deployment";
  if (r == "replicasets") return "ReplicaSet";
  if (r == "events") return "Event";
  return "";
}

}  // namespace

// Meaningful once Start has bound the port.
std::string Cluster::URL() const { return base::Sprintf("https://127.0.0.1:%d", port_); }

// Builds "namespace/name", or the bare name for objects without a namespace; Get, Delete and the
// handler build the same form for their lookups. The object must already have metadata, which
// holds after bump because bump creates it.
std::string Cluster::key(const json& o) const {
  const json& md = o["metadata"];
  std::string ns = md.value("namespace", "");
  return ns.empty() ? md.value("name", "") : ns + "/" + md.value("name", "");
}

// Stamps the object with the next version of the cluster-wide counter. Callers hold mu_, except
// seed, which runs before the server thread exists. An existing uid and creation time are kept, so
// a patched object keeps its identity while its version moves on.
void Cluster::bump(json& o) {
  o["metadata"]["resourceVersion"] = std::to_string(++rv_);
  if (!o["metadata"].contains("uid")) o["metadata"]["uid"] = base::Sprintf("uid-%d", rv_);
  if (!o["metadata"].contains("creationTimestamp")) o["metadata"]["creationTimestamp"] = "2026-01-01T00:00:00Z";
}

// Fills the tables directly and writes nothing to log_. A watch therefore learns of seeded objects
// through a list, or through the snapshot it gets when it starts at version 0.
void Cluster::seed(const Options& o) {
  auto put = [&](const std::string& r, json obj) {
    bump(obj);
    std::string k = key(obj);
    objs_[r][k] = std::move(obj);
  };
  for (int i = 1; i <= o.nodes; i++) {
    std::string n = base::Sprintf("node-%d", i);
    put("nodes", {{"kind", "Node"}, {"apiVersion", "v1"}, {"metadata", {{"name", n}, {"labels", {{"kubernetes.io/hostname", n}}}}},
                  {"spec", json::object()},
                  {"status", {{"nodeInfo", {{"kubeletVersion", "v1.29.2"}, {"kubeProxyVersion", "v1.29.2"}, {"osImage", "Debian GNU/Linux 12"},
                                            {"architecture", "amd64"}, {"operatingSystem", "linux"}, {"bootID", "b"}, {"machineID", "m"},
                                            {"systemUUID", "s"}, {"kernelVersion", "6.1.0"}, {"containerRuntimeVersion", "containerd://1.7.0"}}},
                              {"addresses", {{{"type", "InternalIP"}, {"address", base::Sprintf("10.0.0.%d", i)}}, {{"type", "Hostname"}, {"address", n}}}},
                              {"allocatable", {{"cpu", "8"}, {"memory", "32Gi"}, {"pods", "110"}}},
                              {"conditions", {{{"type", "MemoryPressure"}, {"status", "False"}}, {{"type", "Ready"}, {"status", "True"}}}}}}});
  }
  const std::vector<std::string> spaces = {"shop", "ops"};
  for (const auto& ns : std::vector<std::string>{"default", "shop", "ops"}) {
    put("namespaces", {{"kind", "Namespace"}, {"apiVersion", "v1"}, {"metadata", {{"name", ns}}}, {"status", {{"phase", "Active"}}}});
  }
  // Splits the pods between the two namespaces: 5 gives 2 in shop and 3 in ops. With 0 or 1 the
  // max still gives shop one pod, and ops is skipped because its count is not positive.
  int perApp = std::max(1, o.pods / 2);
  int made = 0;
  for (const auto& ns : spaces) {
    int count = ns == "shop" ? perApp : o.pods - perApp;
    if (count <= 0) continue;
    // The managedFields entry and the 2,000-byte annotation make this object bulkier than its spec
    // needs, and lists and events that carry it repeat that bulk.
    put("deployments", {{"kind", "Deployment"}, {"apiVersion", "apps/v1"},
                        {"metadata", {{"name", "web"}, {"namespace", ns}, {"labels", {{"app", "web"}}},
                                      {"managedFields", json::array({{{"manager", "kubectl"}}})},
                                      {"annotations", {{"kubectl.kubernetes.io/last-applied-configuration", std::string(2000, 'x')}}}}},
                        {"spec", {{"replicas", count}, {"strategy", {{"type", "RollingUpdate"}}},
                                  {"selector", {{"matchLabels", {{"app", "web"}}}}},
                                  {"template", {{"metadata", {{"labels", {{"app", "web"}}}}}}}}},
                        {"status", {{"replicas", count}, {"readyReplicas", count}, {"availableReplicas", count}}}});
    put("replicasets", {{"kind", "ReplicaSet"}, {"apiVersion", "apps/v1"},
                        {"metadata", {{"name", "web-5d8f7"}, {"namespace", ns}, {"labels", {{"app", "web"}}},
                                      {"ownerReferences", {{{"kind", "Deployment"}, {"name", "web"}, {"controller", true}, {"apiVersion", "apps/v1"}, {"uid", "d"}}}}}},
                        {"spec", {{"replicas", count}, {"selector", {{"matchLabels", {{"app", "web"}}}}}}},
                        {"status", {{"replicas", count}, {"readyReplicas", count}, {"availableReplicas", count}}}});
    put("services", {{"kind", "Service"}, {"apiVersion", "v1"}, {"metadata", {{"name", "web"}, {"namespace", ns}}},
                     {"spec", {{"type", "ClusterIP"}, {"clusterIP", "10.96.0.10"}, {"selector", {{"app", "web"}}},
                               {"ports", {{{"port", 80}, {"protocol", "TCP"}}}}}}});
    // i restarts in each namespace, so shop and ops share pod names and only the namespace tells
    // them apart. made runs on across both and spreads nodes and addresses.
    for (int i = 0; i < count; i++, made++) {
      std::string name = base::Sprintf("web-5d8f7-%05d", i);
      put("pods", {{"kind", "Pod"}, {"apiVersion", "v1"},
                   {"metadata", {{"name", name}, {"namespace", ns}, {"labels", {{"app", "web"}, {"tier", "front"}}},
                                 {"ownerReferences", {{{"kind", "ReplicaSet"}, {"name", "web-5d8f7"}, {"controller", true}, {"apiVersion", "apps/v1"}, {"uid", "r"}}}}}},
                   {"spec", {{"nodeName", base::Sprintf("node-%d", 1 + made % std::max(1, o.nodes))},
                             {"containers", {{{"name", "web"}, {"image", "nginx:1.25"}}}}}},
                   {"status", {{"phase", "Running"}, {"podIPs", {{{"ip", base::Sprintf("10.244.%d.%d", made / 250, made % 250 + 1)}}}},
                               {"conditions", {{{"type", "Ready"}, {"status", "True"}}}},
                               {"containerStatuses", {{{"name", "web"}, {"ready", true}, {"restartCount", 0}, {"image", "nginx:1.25"},
                                                      {"imageID", "docker.io/library/nginx@sha256:0"}, {"containerID", "containerd://c"},
                                                      {"state", {{"running", {{"startedAt", "2026-01-01T00:00:00Z"}}}}}}}}}}});
    }
  }
  // Refers to the web deployment in shop, which is there for any pod count because shop gets at
  // least one pod.
  put("events", {{"kind", "Event"}, {"apiVersion", "v1"}, {"metadata", {{"name", "web.1"}, {"namespace", "shop"}}},
                 {"involvedObject", {{"kind", "Deployment"}, {"namespace", "shop"}, {"name", "web"}}},
                 {"reason", "ScalingReplicaSet"}, {"message", "Scaled up replica set web-5d8f7"}, {"type", "Normal"}, {"count", 1},
                 {"lastTimestamp", "2026-01-01T00:00:05Z"}});
  // Refers to a ConfigMap, a kind that kindOf does not know, so the object behind this event
  // cannot be fetched from this server.
  put("events", {{"kind", "Event"}, {"apiVersion", "v1"}, {"metadata", {{"name", "settings.1"}, {"namespace", "shop"}}},
                 {"involvedObject", {{"kind", "ConfigMap"}, {"namespace", "shop"}, {"name", "settings"}}},
                 {"reason", "Updated"}, {"message", "config changed"}, {"type", "Normal"}, {"count", 2},
                 {"lastTimestamp", "2026-01-01T00:00:06Z"}});
}

// Any early return destroys the half-made cluster. The destructor copes with that: it checks srv_
// for null and joins just the threads that were added.
base::Result<std::unique_ptr<Cluster>> Cluster::Start(Options o) {
  std::unique_ptr<Cluster> c(new Cluster());
  if (o.dir.empty()) return base::Fail(base::New("fakekube needs a folder"));
  ::mkdir(o.dir.c_str(), 0700);
  const std::string& d = o.dir;
  c->caFile_ = d + "/ca.pem";
  c->caKey_ = d + "/ca.key";
  c->certFile_ = d + "/server.pem";
  c->keyFile_ = d + "/server.key";
  c->clientCert_ = d + "/client.pem";
  c->clientKey_ = d + "/client.key";
  // Each of the three keys is a P-256 key. -nodes leaves it unencrypted, so openssl asks for no
  // passphrase and the server can load its key unattended.
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::ofstream(d + "/server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  // The order counts: the CA must exist before it can sign, and each signing request must exist
  // before its certificate. The client subject names tester and viewers, but authorized looks at
  // the chain alone, not at the subject.
  for (const std::string& cmd : {
           base::Sprintf("openssl req -x509 %s -keyout %s -out %s -days 2 -subj /CN=fakekube-ca "
                         "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
                         key, c->caKey_, c->caFile_),
           base::Sprintf("openssl req %s -keyout %s -out %s/server.csr -subj /CN=127.0.0.1", key, c->keyFile_, d),
           base::Sprintf("openssl x509 -req -in %s/server.csr -CA %s -CAkey %s -CAcreateserial -out %s -days 2 -extfile %s/server.ext",
                         d, c->caFile_, c->caKey_, c->certFile_, d),
           base::Sprintf("openssl req %s -keyout %s -out %s/client.csr -subj /CN=tester/O=viewers", key, c->clientKey_, d),
           base::Sprintf("openssl x509 -req -in %s/client.csr -CA %s -CAkey %s -CAcreateserial -out %s -days 2", d,
                         c->caFile_, c->caKey_, c->clientCert_)}) {
    // The commands' output is discarded, so the error names the command that failed and not
    // openssl's reason. The first failure ends the run.
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return base::Fail(base::Errorf("openssl failed: %s", cmd));
  }
  std::random_device rd;
  // A new token for each cluster. The token and exec kubeconfigs both lead to this same value,
  // which authorized compares with the bearer header.
  c->token_ = base::Sprintf("fk-%x%x", rd(), rd());
  c->opts_ = o;
  c->seed(o);
  std::string cert = c->certFile_, k = c->keyFile_, ca = c->caFile_;
  // The paths are captured as copies, so the callback does not depend on c. Returning false leaves
  // the server without a TLS context, which comes out below as a failed bind.
  c->srv_ = std::make_unique<httplib::SSLServer>([cert, k, ca](SSL_CTX& ctx) {
    if (SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) != 1) return false;
    if (SSL_CTX_use_PrivateKey_file(&ctx, k.c_str(), SSL_FILETYPE_PEM) != 1) return false;
    // Names the CA that client certificates are checked against during the handshake.
    if (SSL_CTX_load_verify_locations(&ctx, ca.c_str(), nullptr) != 1) return false;
    // Ask for a client certificate without requiring one: a token will do.
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    return true;
  });
  // httplib keeps a pool thread busy for as long as a connection lives, and an open watch holds
  // its connection. The pool size thus bounds how many connections are served at once; a small
  // pool would let a few watches starve ordinary requests.
  c->srv_->new_task_queue = [] { return new httplib::ThreadPool(128); };
  // Together with the 300-second idle limit this keeps the server from closing a reused connection
  // after a handful of requests.
  c->srv_->set_keep_alive_max_count(1 << 30);
  c->srv_->set_keep_alive_timeout(300);
  c->routes();
  // Binding is separate from listening so that the port is known before the thread starts. The
  // routes are registered earlier, so the first request already finds its handler.
  c->port_ = c->srv_->bind_to_any_port("127.0.0.1");
  if (c->port_ <= 0) return base::Fail(base::New("fakekube cannot bind"));
  c->threads_.emplace_back([s = c->srv_.get()] { s->listen_after_bind(); });
  // Gives the listener up to 500 rounds of 2 ms, about a second, to come up, so callers can
  // normally connect as soon as Start returns.
  for (int i = 0; i < 500 && !c->srv_->is_running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return c;
}

Cluster::~Cluster() {
  {
    // The flag is set under the mutex so that a waiter cannot test its condition, miss the change
    // and then sleep through the notification.
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  // Stalled requests and idle watches sleep on cv_ inside server threads. They have to wake and
  // see stopping_, or the join below would wait for them.
  cv_.notify_all();
  if (srv_) srv_->stop();
  for (auto& t : threads_) t.join();
}

// rq must point to an httplib::Request, since the cast cannot check it. Either the bearer token or
// a client certificate signed by this cluster's CA is enough.
bool Cluster::authorized(const void* rq) {
  const auto& req = *static_cast<const httplib::Request*>(rq);
  if (req.get_header_value("Authorization") == "Bearer " + token_) return true;
  if (req.ssl != nullptr) {
    X509* peer = SSL_get_peer_certificate(const_cast<SSL*>(req.ssl));
    // The verify callback lets every certificate through the handshake, so the real verdict is
    // read here. OpenSSL also reports X509_V_OK when the client sent no certificate, which is why
    // peer must be non-null as well.
    bool ok = peer != nullptr && SSL_get_verify_result(req.ssl) == X509_V_OK;
    // SSL_get_peer_certificate hands over a reference of its own, which has to be released.
    if (peer != nullptr) X509_free(peer);
    return ok;
  }
  return false;
}

// Writes the file under the cluster's folder, replacing one of the same name, and returns its
// path. An auth other than cert, token or exec fails before the kubeconfig is touched.
base::Result<std::string> Cluster::WriteKubeconfig(const std::string& auth, const std::string& name) {
  std::string path = opts_.dir + "/" + name;
  std::string user;
  if (auth == "cert") {
    // Embeds certificate and key in the file, so the kubeconfig works without paths to other
    // files.
    user = base::Sprintf("    client-certificate-data: %s\n    client-key-data: %s\n", b64(slurp(clientCert_)), b64(slurp(clientKey_)));
  } else if (auth == "token") {
    user = base::Sprintf("    token: %s\n", token_);
  } else if (auth == "exec") {
    // The kubeconfig names this script in place of the token; running it prints a credential that
    // holds the token. Each exec kubeconfig of the cluster shares the one script.
    std::string script = opts_.dir + "/credential-plugin";
    std::ofstream(script) << "#!/bin/sh\necho '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
                             "\"status\":{\"token\":\"" << token_ << "\"}}'\n";
    ::chmod(script.c_str(), 0700);
    user = base::Sprintf("    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: %s\n      args: []\n", script);
  } else {
    return base::Fail(base::Errorf("unknown auth %q", auth));
  }
  // The user block arrives indented by four spaces and ending in a newline, so "contexts:" can
  // follow it directly. A new kind of credentials must keep that shape or the YAML breaks.
  std::string text = base::Sprintf(
      "apiVersion: v1\nkind: Config\nclusters:\n- name: fake\n  cluster:\n    server: %s\n    certificate-authority-data: %s\n"
      "users:\n- name: tester\n  user:\n%scontexts:\n- name: fake\n  context:\n    cluster: fake\n    user: tester\n"
      "current-context: fake\n",
      URL(), b64(slurp(caFile_)), user);
  std::ofstream f(path);
  f << text;
  // Closing first flushes the buffer, so the check below covers a failed open, write or flush
  // alike.
  f.close();
  ::chmod(path.c_str(), 0600);
  if (!f) return base::Fail(base::Errorf("cannot write %s", path));
  return path;
}

// Creates or replaces an object and tells the watches. The caller's object stays as it was,
// because the version is stamped on the copy passed in.
void Cluster::Put(const std::string& resource, json obj) {
  {
    std::lock_guard g(mu_);
    // bump comes before key because it creates metadata when the object has none.
    bump(obj);
    std::string k = key(obj);
    // Has to be read before the store below, or each event would be MODIFIED.
    bool had = objs_[resource].contains(k);
    objs_[resource][k] = obj;
    log_.push_back({rv_, resource, had ? "MODIFIED" : "ADDED", obj});
  }
  cv_.notify_all();
}

// Deleting an object that does not exist does nothing and sends no event.
void Cluster::Delete(const std::string& resource, const std::string& ns, const std::string& name) {
  {
    std::lock_guard g(mu_);
    std::string k = ns.empty() ? name : ns + "/" + name;
    auto it = objs_[resource].find(k);
    if (it == objs_[resource].end()) return;
    json obj = it->second;
    objs_[resource].erase(it);
    // The deletion takes a version of its own. A watch that has already seen the object at version
    // 12 skips log entries up to 12, so the event must carry a higher one to be delivered.
    obj["metadata"]["resourceVersion"] = std::to_string(++rv_);
    log_.push_back({rv_, resource, "DELETED", obj});
  }
  cv_.notify_all();
}

// Returns a copy, or a null json when there is no such object.
json Cluster::Get(const std::string& resource, const std::string& ns, const std::string& name) {
  std::lock_guard g(mu_);
  auto& m = objs_[resource];
  auto it = m.find(ns.empty() ? name : ns + "/" + name);
  return it != m.end() ? it->second : json();
}

// An empty ns forbids the resource in every namespace, and lifting the ban takes the same pair
// again. The check is made as a request arrives, so watches already open carry on; it covers the
// metrics routes for the same resource name too.
void Cluster::Forbid(const std::string& resource, const std::string& ns, bool on) {
  std::lock_guard g(mu_);
  if (on) forbidden_.insert({resource, ns});
  else forbidden_.erase({resource, ns});
}

void Cluster::CutWatches() {
  {
    std::lock_guard g(mu_);
    // Each watch remembers the generation it was opened in and ends when the number differs.
    // Watches opened afterwards take the new number, so nothing has to be reset.
    cutGen_++;
  }
  cv_.notify_all();
}

// Works once: the next watch to be opened takes the flag and clears it. Open watches never look at
// it, so there is nobody to notify.
void Cluster::ExpireWatches() {
  std::lock_guard g(mu_);
  expire_ = true;
}

// Keeps watches open but silent. Events gather in log_ and go out once the stall ends, since a
// watch's position does not move meanwhile; its time limit is not checked either.
void Cluster::Stall(bool on) {
  {
    std::lock_guard g(mu_);
    stall_ = on;
  }
  cv_.notify_all();
}

// Holds back lists, while watches and single objects are still answered. The table is read after
// the wait, so the list shows the state at the time of release.
void Cluster::StallLists(bool on) {
  {
    std::lock_guard g(mu_);
    stallLists_ = on;
  }
  cv_.notify_all();
}

void Cluster::ServeMetrics(bool on) {
  std::lock_guard g(mu_);
  metrics_ = on;
}

// path is "nodes", "pods" or, for one namespace, "namespaces/shop/pods". The body given here
// replaces the computed one for that path.
void Cluster::SetMetrics(const std::string& path, json body) {
  std::lock_guard g(mu_);
  metricsBodies_[path] = std::move(body);
}

void Cluster::StallMetrics(bool on) {
  {
    std::lock_guard g(mu_);
    stallMetrics_ = on;
  }
  cv_.notify_all();
}

// Zero or less removes the entry. The name "metrics" applies to all the metrics lists, and for a
// list this setting wins over Shaped.
void Cluster::Huge(const std::string& resource, int64_t bytes) {
  std::lock_guard g(mu_);
  if (bytes > 0) huge_[resource] = bytes;
  else huge_.erase(resource);
}

// A total over all endless answers, not reset in between. It is an atomic behind a shared pointer,
// so it is read without mu_.
int64_t Cluster::HugeSent() { return hugeSent_->load(); }

// "deep" gives nested arrays, any other non-empty shape a list of empty objects, and an empty
// shape restores the normal list.
void Cluster::Shaped(const std::string& resource, const std::string& shape, int64_t bytes) {
  std::lock_guard g(mu_);
  if (!shape.empty()) shaped_[resource] = {shape, bytes};
  else shaped_.erase(resource);
}

// Sends line as it stands, with a newline added, to the watches of the resource whatever their
// namespace. It must not be empty, because the watch loop recognises raw entries by their text.
void Cluster::WatchRaw(const std::string& resource, const std::string& line) {
  std::lock_guard g(mu_);
  log_.push_back({++rv_, resource, "", json(), line});
  cv_.notify_all();
}

namespace {

// An answer that opens an item list and repeats one item until bytes were
// sent or the client went away.
void endless(httplib::Response& res, int64_t bytes, std::shared_ptr<std::atomic<int64_t>> sent) {
  res.status = 200;
  res.set_chunked_content_provider(
      "application/json", [bytes, sent, done = int64_t(0)](size_t, httplib::DataSink& sink) mutable {
        // Both strings are built once and shared by all the answers. The item block is 1,311
        // copies of a 50-byte item, 65,550 bytes.
        static const std::string head = R"({"kind":"List","metadata":{"resourceVersion":"1"},"items":[)";
        static const std::string item = []() {
          std::string one = R"({"metadata":{"name":"filler","namespace":"shop"}},)";
          std::string block;
          while (block.size() < (64u << 10)) block += one;
          return block;
        }();
        // The limit is checked between chunks, so the answer overshoots it: for 100,000 bytes the
        // totals are 59, 65,609 and 131,159, where it stops. The list is never closed, so the body
        // is no complete JSON document.
        if (done >= bytes) {
          sink.done();
          return true;
        }
        const std::string& chunk = done == 0 ? head : item;
        // A failed write means the client went away; that chunk is not counted.
        if (!sink.write(chunk.data(), chunk.size())) return false;
        done += int64_t(chunk.size());
        *sent += int64_t(chunk.size());
        return true;
      });
}

}  // namespace

std::vector<Recorded> Cluster::Requests() {
  std::lock_guard g(mu_);
  return recorded_;
}

// Counts watches from their acceptance until the server releases the response, stalled ones
// included.
int Cluster::OpenWatches() {
  std::lock_guard g(mu_);
  return openWatches_;
}

// Registers one handler for GET, PATCH and DELETE. Its checks run in a fixed order: credentials,
// discovery, API prefix, bans, metrics, resource name, then object, watch or list.
void Cluster::routes() {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(&req)) return answer(res, 401, status(401, "Unauthorized", "Unauthorized"));
    std::vector<std::string> seg = split(req.path);
    if (req.path == "/api") return answer(res, 200, {{"kind", "APIVersions"}, {"versions", {"v1"}}});
    if (req.path == "/apis") {
      return answer(res, 200, {{"kind", "APIGroupList"}, {"apiVersion", "v1"},
                               {"groups", {{{"name", "apps"}, {"versions", {{{"groupVersion", "apps/v1"}, {"version", "v1"}}}},
                                            {"preferredVersion", {{"groupVersion", "apps/v1"}, {"version", "v1"}}}},
                                           {{"name", "metrics.k8s.io"}, {"versions", {{{"groupVersion", "metrics.k8s.io/v1beta1"}, {"version", "v1beta1"}}}},
                                            {"preferredVersion", {{"groupVersion", "metrics.k8s.io/v1beta1"}, {"version", "v1beta1"}}}}}}});
    }
    // The number of leading segments that name the API: 2 for /api/v1, 3 for the two groups. It is
    // used again to match resources to their prefix and to fill in apiVersion.
    size_t base;
    bool metrics = false;
    if (seg.size() >= 2 && seg[0] == "api" && seg[1] == "v1") {
      base = 2;
    } else if (seg.size() >= 3 && seg[0] == "apis" && seg[1] == "apps" && seg[2] == "v1") {
      base = 3;
    } else if (seg.size() >= 3 && seg[0] == "apis" && seg[1] == "metrics.k8s.io" && seg[2] == "v1beta1") {
      base = 3;
      metrics = true;
    } else {
      return answer(res, 404, status(404, "NotFound", "the server could not find the requested resource"));
    }
    std::vector<std::string> rest(seg.begin() + long(base), seg.end());
    if (rest.empty()) {
      return answer(res, 200, {{"kind", "APIResourceList"}, {"groupVersion", base == 2 ? "v1" : "apps/v1"}, {"resources", json::array()}});
    }
    std::string ns, resource, name, sub;
    // For /apis/apps/v1/namespaces/shop/deployments/web/scale this yields shop, deployments, web
    // and scale. With just "namespaces/shop" left, the else branch reads a namespace as the
    // resource and shop as its name.
    if (rest[0] == "namespaces" && rest.size() >= 3) {
      ns = rest[1];
      resource = rest[2];
      if (rest.size() >= 4) name = rest[3];
      if (rest.size() >= 5) sub = rest[4];
    } else {
      resource = rest[0];
      if (rest.size() >= 2) name = rest[1];
      if (rest.size() >= 3) sub = rest[2];
    }
    // From here the tables, the log and the fault settings are read under the lock. Paths that
    // notify or stream release it first.
    std::unique_lock g(mu_);
    // Recorded before the ban is checked, so refused patches and deletes show up in Requests() as
    // well.
    if (req.method != "GET") recorded_.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.body});
    if (forbidden_.contains({resource, ns}) || forbidden_.contains({resource, ""})) {
      return answer(res, 403, status(403, "Forbidden", base::Sprintf("%s is forbidden: User \"tester\" cannot %s resource \"%s\"", resource,
                                                                     req.method == "GET" ? "list" : "patch", resource)));
    }
    if (metrics) {
      // Waiting releases mu_, so other requests and the setters go on. The metrics settings are
      // looked up afterwards and so reflect the moment of release.
      cv_.wait(g, [this] { return !stallMetrics_ || stopping_; });
      if (!metrics_) return answer(res, 404, status(404, "NotFound", "the server could not find the requested resource"));
      if (auto it = huge_.find("metrics"); it != huge_.end()) return endless(res, it->second, hugeSent_);
      // Gives "nodes", or "namespaces/shop/pods" for one namespace, the form SetMetrics expects.
      std::string key = (ns.empty() ? "" : "namespaces/" + ns + "/") + resource;
      if (auto it = metricsBodies_.find(key); it != metricsBodies_.end()) return answer(res, 200, it->second);
      json items = json::array();
      const std::string now = base::FormatRFC3339(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
      if (resource == "nodes") {
        // Usage figures are fixed, but the entries follow the current objects, so a node or pod
        // that is added or deleted shows up here too.
        for (const auto& [k, o] : objs_["nodes"]) {
          items.push_back({{"metadata", {{"name", o["metadata"]["name"]}}}, {"timestamp", now}, {"window", "15s"},
                           {"usage", {{"cpu", "2"}, {"memory", "8Gi"}}}});
        }
      } else {
        for (const auto& [k, o] : objs_["pods"]) {
          if (!ns.empty() && o["metadata"]["namespace"] != ns) continue;
          items.push_back({{"metadata", {{"name", o["metadata"]["name"]}, {"namespace", o["metadata"]["namespace"]}}},
                           {"timestamp", now}, {"window", "15s"},
                           {"containers", {{{"name", "web"}, {"usage", {{"cpu", "100m"}, {"memory", "64Mi"}}}}}}});
        }
      }
      return answer(res, 200, {{"kind", resource == "nodes" ? "NodeMetricsList" : "PodMetricsList"}, {"apiVersion", "metrics.k8s.io/v1beta1"}, {"items", items}});
    }
    // /api/v1/deployments fails here: the resource belongs to the apps group while base is 2.
    if (std::string(kindOf(resource)).empty() || appsRes(resource) != (base == 3)) {
      return answer(res, 404, status(404, "NotFound", "the server could not find the requested resource"));
    }
    // A single namespace by name: /api/v1/namespaces/<name>.
    if (rest[0] == "namespaces" && rest.size() == 2) {
      resource = "namespaces";
      name = rest[1];
      ns.clear();
    }
    auto& table = objs_[resource];
    if (!name.empty()) {
      std::string k = ns.empty() ? name : ns + "/" + name;
      auto it = table.find(k);
      if (it == table.end()) {
        return answer(res, 404, status(404, "NotFound", base::Sprintf("%s \"%s\" not found", resource, name)));
      }
      if (req.method == "GET") return answer(res, 200, it->second);
      if (req.method == "DELETE") {
        // The copy must be made before the erase, which invalidates the iterator.
        json obj = it->second;
        table.erase(it);
        obj["metadata"]["resourceVersion"] = std::to_string(++rv_);
        log_.push_back({rv_, resource, "DELETED", obj});
        // obj is a local copy, so the answer can be built after the lock is gone, and the woken
        // watches need not wait for it.
        g.unlock();
        cv_.notify_all();
        return answer(res, 200, obj);
      }
      if (req.method == "PATCH") {
        std::string type = req.get_header_value("Content-Type");
        // Strategic merge patches of the fields served here merge as plain ones.
        if (type != "application/merge-patch+json" && type != "application/strategic-merge-patch+json") {
          return answer(res, 415, status(415, "UnsupportedMediaType", "the body of the request was in an unknown format"));
        }
        // With exceptions turned off, a malformed body gives a discarded value in place of a
        // throw.
        json patch = json::parse(req.body, nullptr, false);
        if (patch.is_discarded()) return answer(res, 400, status(400, "BadRequest", "the patch is no JSON"));
        json obj = it->second;
        // A scale patch changes spec.replicas and nothing else; other fields in its body are
        // ignored.
        if (sub == "scale") {
          if (patch.contains("spec") && patch["spec"].contains("replicas")) obj["spec"]["replicas"] = patch["spec"]["replicas"];
        } else {
          // Merge patch rules apply: a null removes the field and an array replaces the old one
          // whole.
          obj.merge_patch(patch);
        }
        // Comes after the merge, so a resourceVersion sent in the patch is overwritten with the
        // new one.
        bump(obj);
        it->second = obj;
        log_.push_back({rv_, resource, "MODIFIED", obj});
        g.unlock();
        cv_.notify_all();
        if (sub == "scale") {
          return answer(res, 200, {{"kind", "Scale"}, {"apiVersion", "autoscaling/v1"}, {"metadata", obj["metadata"]},
                                   {"spec", {{"replicas", obj["spec"]["replicas"]}}}});
        }
        return answer(res, 200, obj);
      }
      return answer(res, 405, status(405, "MethodNotAllowed", "method not allowed"));
    }
    if (req.has_param("watch") && (req.get_param_value("watch") == "1" || req.get_param_value("watch") == "true" || req.get_param_value("watch") == "True")) {
      // A missing or non-numeric version becomes 0, which makes the stream start with the current
      // objects.
      int64_t from = std::atoll(req.get_param_value("resourceVersion").c_str());
      int timeout = req.has_param("timeoutSeconds") ? std::atoi(req.get_param_value("timeoutSeconds").c_str()) : 1800;
      // The cap only shortens: with a cap of 5 a watch asking for 1800 seconds ends after 5, one
      // asking for 3 after 3.
      if (opts_.watchCapSeconds > 0) timeout = std::min(timeout, opts_.watchCapSeconds);
      bool expired = expire_;
      expire_ = false;
      int gen = cutGen_;
      openWatches_++;
      // The provider below runs after this handler has returned and locks mu_ itself. It works on
      // captured copies and keeps its position in cur from one call to the next.
      g.unlock();
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
      res.set_chunked_content_provider(
          "application/json",
          [this, from, deadline, gen, resource, ns, expired, cur = from](size_t, httplib::DataSink& sink) mutable {
            // The stream has already begun with status 200, so the 410 travels inside an ERROR
            // event, followed by a regular end.
            if (expired) {
              std::string line = json{{"type", "ERROR"}, {"object", status(410, "Expired", "too old resource version")}}.dump() + "\n";
              sink.write(line.data(), line.size());
              sink.done();
              return true;
            }
            std::unique_lock lk(mu_);
            if (cur == 0) {
              // Without a version a watch starts with every current object.
              std::string out;
              for (const auto& [k, o] : objs_[resource]) {
                if (!ns.empty() && o["metadata"].value("namespace", "") != ns) continue;
                out += json{{"type", "ADDED"}, {"object", o}}.dump() + "\n";
              }
              // Set under the same lock as the snapshot, so no change can fall between the two or
              // be sent twice.
              cur = rv_;
              if (!out.empty()) {
                // Writing may block on a slow client, so it happens without the lock, here and
                // below.
                lk.unlock();
                return sink.write(out.data(), out.size());
              }
            }
            // Each call sends at most one batch and returns; httplib calls again for the next one.
            // Within a call the loop sleeps until there is something to send or a reason to end.
            for (;;) {
              if (stopping_) return false;
              if (cutGen_ != gen) return false;  // cut mid-stream: no final chunk
              if (!stall_) {
                std::string out;
                for (const auto& c : log_) {
                  // Entries are appended under the lock with rising versions, so one pass in order
                  // is enough. At cur = 12 an entry of this resource at 13 is sent and cur becomes
                  // 13.
                  if (c.rv <= cur || c.resource != resource) continue;
                  if (!c.raw.empty()) {
                    out += c.raw + "\n";
                    cur = c.rv;
                    continue;
                  }
                  if (!ns.empty() && c.obj["metadata"].value("namespace", "") != ns) continue;
                  out += json{{"type", c.type}, {"object", c.obj}}.dump() + "\n";
                  cur = c.rv;
                }
                // Moves past entries that the namespace filter left out. A watch on shop at 12
                // that meets an ops pod at 13 sends nothing but continues from 13, so it does not
                // examine that entry again.
                for (const auto& c : log_) cur = std::max(cur, c.resource == resource ? c.rv : cur);
                if (!out.empty()) {
                  lk.unlock();
                  bool ok = sink.write(out.data(), out.size());
                  return ok;
                }
                // Reached when nothing is left to send. A timed-out watch ends with a proper final
                // chunk, unlike a cut one, and the client can tell them apart.
                if (std::chrono::steady_clock::now() >= deadline) {
                  lk.unlock();
                  sink.done();
                  return true;
                }
              }
              // A change wakes this at once; the 100 ms limit is there so that the deadline is
              // noticed when nothing changes.
              cv_.wait_for(lk, std::chrono::milliseconds(100));
            }
            (void)from;
          },
          [this](bool) {
            // Runs when the response is released, however the stream ended, and balances the
            // increment made on acceptance.
            std::lock_guard lk(mu_);
            openWatches_--;
          });
      return;
    }
    // A list, in pages when limit is given.
    cv_.wait(g, [this] { return !stallLists_ || stopping_; });
    if (auto it = huge_.find(resource); it != huge_.end()) return endless(res, it->second, hugeSent_);
    if (auto it = shaped_.find(resource); it != shaped_.end()) {
      std::string body;
      if (it->second.first == "deep") {
        // Opening brackets alone, as many as asked for and none closed.
        body.assign(size_t(it->second.second), '[');
      } else {
        // This shape is valid JSON kept just under the size asked for. From 61 bytes it grows by
        // 3: for 100 it stops at 97 and closes at 99. Sizes below that still give the 63-byte
        // minimum.
        body = R"({"kind":"List","metadata":{"resourceVersion":"1"},"items":[{})";
        body.reserve(size_t(it->second.second) + 8);
        while (int64_t(body.size()) + 3 < it->second.second) body += ",{}";
        body += "]}";
      }
      res.status = 200;
      res.set_content(std::move(body), "application/json");
      return;
    }
    size_t limit = req.has_param("limit") ? size_t(std::atoll(req.get_param_value("limit").c_str())) : 0;
    // The continue token is a plain position among the objects that pass the namespace filter, so
    // objects added or removed between pages shift what the next page holds.
    size_t start = req.has_param("continue") ? size_t(std::atoll(req.get_param_value("continue").c_str())) : 0;
    json items = json::array();
    size_t index = 0;
    std::string next;
    for (const auto& [k, o] : table) {
      if (!ns.empty() && o["metadata"].value("namespace", "") != ns) continue;
      if (index++ < start) continue;
      // A token is set only when another object exists, so a last page that is exactly full has
      // none. With limit 2 and five objects the third one finds the page full with index at 3, and
      // the token is "2".
      if (limit > 0 && items.size() == limit) {
        next = std::to_string(index - 1);
        break;
      }
      items.push_back(o);
    }
    // The version as of this list. A client that starts a watch from it gets the changes logged
    // afterwards.
    json md = {{"resourceVersion", std::to_string(rv_)}};
    if (!next.empty()) md["continue"] = next;
    answer(res, 200, {{"kind", std::string(kindOf(resource)) + "List"}, {"apiVersion", base == 2 ? "v1" : "apps/v1"},
                      {"metadata", md}, {"items", items}});
  };
  // The pattern takes every path, so unknown ones get their 404 from the handler as a Status
  // object, after the credentials were checked.
  srv_->Get(".*", handle);
  srv_->Patch(".*", handle);
  srv_->Delete(".*", handle);
}

}  // namespace vantrel::fakekube
