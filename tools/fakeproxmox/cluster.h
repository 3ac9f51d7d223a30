#pragma once
// A stand-in cluster serving the published HTTPS API of a virtualisation
// cluster on 127.0.0.1: cluster/status, cluster/resources, rrddata of nodes
// and guests, guest power commands answered with a task ID, and task status
// (running, then stopped with "OK"). Only the API token
// "test@pve!vantrel" with the cluster's secret is let in. Faults to order
// per route (401, 403, 302, 500, a stall, garbage, an endless body), quorum
// loss, migrations, and a plain-HTTP listener beside the TLS one.
//
// Threading: the servers run on threads of their own; every public member
// may be called from any thread.
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace vantrel::base {
class FakeHTTP;
}  // namespace vantrel::base

namespace vantrel::fakeproxmox {

// Deep and Wide: 4 MiB of nested arrays or of empty objects as the data,
// under the module's byte bound but costly as a document.
enum class Fault { None, Unauthorized, Forbidden, Redirect, ServerError, Stall, Garbage, Endless, Deep, Wide };

inline constexpr const char* kTokenID = "test@pve!vantrel";

struct Options {
  int guests = 0;    // VMIDs from 100; even ones are VMs, odd ones containers
  int nodes = 3;     // pve1 ... pveN
  bool cluster = true;  // false: one node outside any cluster
  std::string secret;  // empty: a random one
};

struct Guest {
  int vmid = 0;
  std::string type;  // "qemu" or "lxc"
  std::string node, name, status = "running";
  double netin = 0, netout = 0, diskread = 0, diskwrite = 0;
};

class Cluster {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<Cluster>> Start(Options o);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  std::string URL() const;       // https://127.0.0.1:<port>
  std::string PlainURL() const;  // http://127.0.0.1:<port>, the same routes without TLS
  const std::string& Secret() const { return secret_; }
  // Writes ca.pem and secret (mode 0600) into dir.
  [[nodiscard]] base::Error WriteFiles(const std::string& dir) const;

  // Every request whose path under /api2/json starts with route meets f.
  void SetFault(const std::string& route, Fault f);
  void SetQuorate(bool q);
  void Migrate(int vmid, const std::string& node);
  void SetGuest(const Guest& g);
  Guest GetGuest(int vmid);
  // Each rrddata answer waits this long first.
  void SetRRDDelay(std::chrono::milliseconds d);
  // Status polls answered "running" before a task stops, and its exit status.
  void SetTask(int runningPolls, std::string exitStatus);
  // The data of the next power command's answer, in place of a task ID.
  void SetTaskAnswer(nlohmann::json answer);

  // Requests whose path starts with route (under /api2/json).
  int Requests(const std::string& route);
  // The most rrddata requests that were answered at the same time.
  int MaxInFlight() const { return maxInFlight_.load(); }
  void ResetCounts();
  // Power commands in order, as "POST <path>".
  std::vector<std::string> Posts();

 private:
  Cluster() = default;
  void routes(void* server);
  void handle(const void* req, void* res);

  Options o_;
  std::string secret_;
  std::string ca_;  // PEM of the CA that signed the server's certificate
  std::unique_ptr<base::FakeHTTP> tls_, plain_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool quorate_ = true;
  std::vector<Guest> guests_;
  std::map<std::string, Fault> faults_;
  std::map<std::string, int> requests_;
  std::vector<std::string> posts_;
  std::map<std::string, int> taskPolls_;  // by task ID
  std::map<std::string, std::pair<int, std::string>> taskGuest_;  // task ID -> VMID, action
  int runningPolls_ = 1;
  std::string exitStatus_ = "OK";
  std::optional<nlohmann::json> taskAnswer_;
  std::chrono::milliseconds rrdDelay_{0};
  int taskSeq_ = 0;
  std::atomic<int> inFlight_{0}, maxInFlight_{0};
};

}  // namespace vantrel::fakeproxmox
