#pragma once
// A stand-in Kubernetes API server for tests and live trials: HTTPS on
// 127.0.0.1 with a CA made at start, a client certificate or bearer token
// checked on every request, discovery, core and apps lists with
// resourceVersion and continue, chunked watch streams that end at
// timeoutSeconds, 410 Gone, scripted refusals per resource and namespace,
// cut and stalled streams, events and metrics.k8s.io answers, and PATCH and
// DELETE recorded with their content type and body.
//
// Threading: the server runs on its own threads; every method may be called
// from any thread (one lock guards the objects and the scripts).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace httplib {
class SSLServer;
}

namespace vantrel::fakekube {

struct Options {
  std::string dir;  // where the certificates and the kubeconfig go
  int pods = 20;
  int nodes = 3;
  int watchCapSeconds = 0;  // when > 0, a watch ends after at most this long
};

struct Recorded {
  std::string method, path, contentType, body;
};

class Cluster {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<Cluster>> Start(Options o);
  ~Cluster();
  int Port() const { return port_; }
  std::string URL() const;
  // Writes a kubeconfig authenticating by "cert", "token" or "exec" (a
  // script beside it printing the token); the file's path.
  [[nodiscard]] base::Result<std::string> WriteKubeconfig(const std::string& auth, const std::string& name = "kubeconfig");

  // Object changes, each seen by watches.
  void Put(const std::string& resource, nlohmann::json obj);
  void Delete(const std::string& resource, const std::string& ns, const std::string& name);
  nlohmann::json Get(const std::string& resource, const std::string& ns, const std::string& name);
  // Scripts: refuse a resource ("" namespace: cluster-wide and every
  // namespace) with 403; end every open watch mid-stream; make the next
  // watch answer 410; let open watches go silent; serve metrics or not.
  void Forbid(const std::string& resource, const std::string& ns, bool on = true);
  void CutWatches();
  void ExpireWatches();
  void Stall(bool on);
  // Holds every list request until released.
  void StallLists(bool on);
  void ServeMetrics(bool on);
  void SetMetrics(const std::string& path, nlohmann::json body);
  // Holds every metrics request until released.
  void StallMetrics(bool on);
  // Answers lists of resource ("metrics": every metrics read) with an
  // endless body of up to bytes, made as it is sent; 0 ends that.
  void Huge(const std::string& resource, int64_t bytes);
  // Answers lists of resource with a body of about bytes shaped to cost
  // memory: "deep" (nested arrays) or "wide" (empty objects); "" ends that.
  void Shaped(const std::string& resource, const std::string& shape, int64_t bytes);
  // Sends line as it is to the open and next watches of resource, as if it
  // were an event.
  void WatchRaw(const std::string& resource, const std::string& line);
  // Bytes of such bodies sent so far.
  int64_t HugeSent();
  std::vector<Recorded> Requests();
  int OpenWatches();

 private:
  Cluster() = default;
  struct change {
    int64_t rv;
    std::string resource, type;
    nlohmann::json obj;
    std::string raw;  // sent instead when not empty
  };
  void routes();
  bool authorized(const void* req);
  std::string key(const nlohmann::json& o) const;
  void bump(nlohmann::json& o);
  void seed(const Options& o);

  Options opts_;
  std::unique_ptr<httplib::SSLServer> srv_;
  std::vector<std::thread> threads_;
  int port_ = 0;
  std::string caFile_, caKey_, certFile_, keyFile_, clientCert_, clientKey_, token_;

  std::mutex mu_;
  std::condition_variable cv_;
  int64_t rv_ = 100;
  std::map<std::string, std::map<std::string, nlohmann::json>> objs_;  // resource -> key -> object
  std::vector<change> log_;
  std::set<std::pair<std::string, std::string>> forbidden_;
  int cutGen_ = 0;
  bool expire_ = false, stall_ = false, stallLists_ = false, stallMetrics_ = false, metrics_ = true;
  std::map<std::string, int64_t> huge_;
  std::map<std::string, std::pair<std::string, int64_t>> shaped_;
  std::shared_ptr<std::atomic<int64_t>> hugeSent_ = std::make_shared<std::atomic<int64_t>>(0);
  std::map<std::string, nlohmann::json> metricsBodies_;
  std::vector<Recorded> recorded_;
  int openWatches_ = 0;
  bool stopping_ = false;
};

}  // namespace vantrel::fakekube
