/*
 * Serves a made-up cluster's state over a TLS and a plain listener that share one set of routes.
 * Start builds the guests and certificates before either listener runs, and each request then goes
 * through handle, which counts it, checks the token, applies an ordered fault and only then looks
 * at the path. Setters and handlers meet in the same members under mu_, so a change shows in the
 * next answer. A power command only registers a task; the guest's status changes when a later
 * status poll finds that task finished.
 */
#include "tools/fakeproxmox/cluster.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "base/atomicfile.h"
#include "base/format.h"
#include "base/readfile.h"
#include "base/testhttp/http_fake.h"

namespace vantrel::fakeproxmox {

using json = nlohmann::json;

namespace {

// The longest a stalled request is held; the destructor ends it sooner.
constexpr auto kStallFor = std::chrono::seconds(60);

// Keeps empty pieces, so positions match the slashes: "nodes/pve1/rrddata" gives three, "a/" gives
// "a" and "", and an empty path gives one empty piece. The loop runs to i == s.size() to add the
// last piece.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || s[i] == '/') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// 36 characters in the 8-4-4-4-12 layout of a UUID, with dashes at 8, 13, 18 and 23.
std::string randomSecret() {
  std::random_device rd;
  std::mt19937_64 g(rd());
  std::string s;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 36; i++) s += (i == 8 || i == 13 || i == 18 || i == 23) ? '-' : kHex[g() % 16];
  return s;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Seconds between two rrddata points; an unknown timeframe gets the hour's 60.
int64_t stepOf(const std::string& tf) {
  if (tf == "day") return 30 * 60;
  if (tf == "week") return 3 * 3600;
  if (tf == "month") return 12 * 3600;
  if (tf == "year") return 7 * 24 * 3600;
  return 60;
}

// Wraps the answer in the {"data": ...} envelope.
void send(httplib::Response& res, const json& data) { res.set_content(json{{"data", data}}.dump(), "application/json"); }

}  // namespace

base::Result<std::unique_ptr<Cluster>> Cluster::Start(Options o) {
  std::unique_ptr<Cluster> c(new Cluster());
  // At least one node, since the guest loop takes i % o.nodes. Both corrections come before the
  // copy into o_, from which handle lists the nodes.
  if (o.nodes < 1) o.nodes = 1;
  if (!o.cluster) o.nodes = 1;
  c->o_ = o;
  c->secret_ = o.secret.empty() ? randomSecret() : o.secret;
  // With three nodes, i = 9 gives container ct109 on pve1 (1 + 9 % 3), stopped, as is every tenth
  // guest.
  for (int i = 0; i < o.guests; i++) {
    Guest g;
    g.vmid = 100 + i;
    g.type = i % 2 == 0 ? "qemu" : "lxc";
    g.node = base::Sprintf("pve%d", 1 + i % o.nodes);
    g.name = base::Sprintf("%s%d", g.type == "qemu" ? "vm" : "ct", g.vmid);
    if (i % 10 == 9) g.status = "stopped";
    c->guests_.push_back(std::move(g));
  }
  auto certs = base::MakeTestCerts();
  if (!certs) return base::Fail(certs.error());
  auto ca = base::ReadFile((*certs)->CA);
  if (!ca) return base::Fail(ca.error());
  c->ca_ = std::move(*ca);
  // The routes keep this raw pointer. It stays valid when the unique_ptr is moved to the caller,
  // because the Cluster itself does not move.
  Cluster* self = c.get();
  auto routes = [self](httplib::Server& s) { self->routes(&s); };
  auto tls = base::FakeHTTP::StartTLS(routes, (*certs)->Cert, (*certs)->Key);
  // The server holds the key pair in memory and ca_ the CA: the folder goes
  // now, so a process killed outright leaves none behind.
  certs->reset();
  if (!tls) return base::Fail(tls.error());
  c->tls_ = std::move(*tls);
  auto plain = base::FakeHTTP::Start(routes);
  if (!plain) return base::Fail(plain.error());
  c->plain_ = std::move(*plain);
  return c;
}

// stopping_ is set and announced first, so stalled and endless answers end instead of holding up
// the servers' shutdown. The lock is released before that, as handlers need mu_ to finish, and the
// servers go while the members their handlers use still exist.
Cluster::~Cluster() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  tls_.reset();
  plain_.reset();
}

std::string Cluster::URL() const { return tls_->URL(); }
std::string Cluster::PlainURL() const { return plain_->URL(); }

// Needs no lock: ca_ and secret_ do not change after Start. The secret file ends in a newline that
// a reader has to strip.
base::Error Cluster::WriteFiles(const std::string& dir) const {
  if (base::Error err = base::WriteFileAtomic(dir + "/ca.pem", ca_, 0644)) return err;
  return base::WriteFileAtomic(dir + "/secret", secret_ + "\n", 0600);
}

// None erases the entry instead of storing it: a stored None on a longer route would hide a fault
// set on a shorter one.
void Cluster::SetFault(const std::string& route, Fault f) {
  std::lock_guard g(mu_);
  if (f == Fault::None) {
    faults_.erase(route);
  } else {
    faults_[route] = f;
  }
}

void Cluster::SetQuorate(bool q) {
  std::lock_guard g(mu_);
  quorate_ = q;
}

// Afterwards power and status paths naming the old node answer 500, since handle matches the node
// too. An unknown VMID changes nothing.
void Cluster::Migrate(int vmid, const std::string& node) {
  std::lock_guard g(mu_);
  for (Guest& x : guests_) {
    if (x.vmid == vmid) x.node = node;
  }
}

// Replaces the whole record with the same VMID, counters included, or adds a new guest.
void Cluster::SetGuest(const Guest& n) {
  std::lock_guard g(mu_);
  for (Guest& x : guests_) {
    if (x.vmid == n.vmid) {
      x = n;
      return;
    }
  }
  guests_.push_back(n);
}

// Returns a copy. An unknown VMID gives a default Guest, whose vmid is 0 but whose status reads
// "running".
Guest Cluster::GetGuest(int vmid) {
  std::lock_guard g(mu_);
  for (const Guest& x : guests_) {
    if (x.vmid == vmid) return x;
  }
  return {};
}

void Cluster::SetRRDDelay(std::chrono::milliseconds d) {
  std::lock_guard g(mu_);
  rrdDelay_ = d;
}

// Also affects tasks already started, as handle compares with these values at each poll.
void Cluster::SetTask(int runningPolls, std::string exitStatus) {
  std::lock_guard g(mu_);
  runningPolls_ = runningPolls;
  exitStatus_ = std::move(exitStatus);
}

void Cluster::SetTaskAnswer(json answer) {
  std::lock_guard g(mu_);
  taskAnswer_ = std::move(answer);
}

// Sums over every path with this prefix: "nodes" also counts "nodes/pve1/rrddata", and an empty
// route counts all requests.
int Cluster::Requests(const std::string& route) {
  std::lock_guard g(mu_);
  int n = 0;
  for (const auto& [path, count] : requests_) {
    if (path.starts_with(route)) n += count;
  }
  return n;
}

// inFlight_ is left alone: answers still running will decrement it, and a reset would take it
// below zero.
void Cluster::ResetCounts() {
  std::lock_guard g(mu_);
  requests_.clear();
  posts_.clear();
  maxInFlight_ = 0;
}

std::vector<std::string> Cluster::Posts() {
  std::lock_guard g(mu_);
  return posts_;
}

void Cluster::routes(void* server) {
  auto& s = *static_cast<httplib::Server*>(server);
  // A stalled or delayed answer occupies its worker thread, so the pool size limits how many a
  // listener can hold at once.
  s.new_task_queue = [] { return new httplib::ThreadPool(32); };
  s.set_keep_alive_max_count(100000);
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(&req, &res); };
  // The group captures the path after the prefix, such as "cluster/status"; handle and the fault
  // routes work with that form.
  s.Get(R"(/api2/json/(.*))", h);
  s.Post(R"(/api2/json/(.*))", h);
}

void Cluster::handle(const void* rq, void* rs) {
  const auto& req = *static_cast<const httplib::Request*>(rq);
  auto& res = *static_cast<httplib::Response*>(rs);
  std::string path = req.matches[1];
  std::unique_lock g(mu_);
  // Counted before the token check, so refused and faulted requests count too.
  requests_[path]++;
  if (req.get_header_value("Authorization") != std::string("PVEAPIToken=") + kTokenID + "=" + secret_) {
    res.status = 401;
    res.set_content("{\"data\":null}", "application/json");
    return;
  }
  Fault fault = Fault::None;
  // The longest matching route wins: the map is sorted, a prefix sorts before its extensions, and
  // the last match stays. With "nodes" and "nodes/pve1" both set, "nodes/pve1/rrddata" meets the
  // second.
  for (const auto& [route, f] : faults_) {
    if (path.starts_with(route)) fault = f;
  }
  switch (fault) {
    case Fault::None:
      break;
    case Fault::Unauthorized:
    case Fault::Forbidden:
      res.status = fault == Fault::Unauthorized ? 401 : 403;
      res.set_content("{\"data\":null}", "application/json");
      return;
    case Fault::Redirect:
      res.status = 302;
      res.set_header("Location", "https://elsewhere.test/api2/json/" + path);
      return;
    case Fault::ServerError:
      res.status = 500;
      res.set_content("{\"data\":null}", "application/json");
      return;
    case Fault::Stall:
      // wait_for releases mu_ while it waits, so other requests and the setters go on.
      cv_.wait_for(g, kStallFor, [&] { return stopping_; });
      res.status = 500;
      return;
    case Fault::Garbage:
      res.set_content("<html><body>not the API</body></html>", "text/html");
      return;
    case Fault::Deep:
      res.set_content("{\"data\":" + std::string(4 << 20, '['), "application/json");
      return;
    case Fault::Wide: {
      // Starting with one {} lets every further piece be ",{}", so the array closes as valid JSON
      // just past 4 MiB.
      std::string body = "{\"data\":[{}";
      body.reserve(4 << 20);
      while (body.size() < (4u << 20)) body += ",{}";
      res.set_content(body + "]}", "application/json");
      return;
    }
    case Fault::Endless:
      g.unlock();
      // Called again for each chunk and never reports an end: the body stops only when a write
      // fails or the cluster is stopping. It runs without handle's lock and takes mu_ itself.
      res.set_chunked_content_provider("application/json", [this](size_t offset, httplib::DataSink& sink) {
        static const std::string head = "{\"data\":[";
        static const std::string chunk = [] {
          std::string c;
          // 8192 times 8 bytes makes a 64 KiB chunk, built once and shared.
          for (int i = 0; i < 8192; i++) c += "0,0,0,0,";
          return c;
        }();
        {
          std::lock_guard l(mu_);
          if (stopping_) return false;
        }
        // Only the first call has offset 0, so the opening is sent once.
        if (offset == 0 && !sink.write(head.data(), head.size())) return false;
        return sink.write(chunk.data(), chunk.size());
      });
      return;
  }

  std::vector<std::string> p = split(path);
  int64_t now = unixNow();
  if (path == "cluster/status") {
    json rows = json::array();
    // A single node outside a cluster reports only its node row.
    if (o_.cluster) {
      rows.push_back({{"type", "cluster"}, {"id", "cluster"}, {"name", "lab"}, {"nodes", o_.nodes},
                      {"quorate", quorate_ ? 1 : 0}, {"version", 7}});
    }
    for (int i = 1; i <= o_.nodes; i++) {
      rows.push_back({{"type", "node"}, {"id", base::Sprintf("node/pve%d", i)}, {"name", base::Sprintf("pve%d", i)},
                      {"ip", base::Sprintf("10.0.0.%d", i)}, {"online", 1}, {"nodeid", i}, {"local", i == 1 ? 1 : 0}});
    }
    send(res, rows);
    return;
  }
  if (path == "cluster/resources" || path == "nodes") {
    json rows = json::array();
    // Makes running guests' counters grow with the clock: two reads 10 seconds apart differ by
    // 10000 in netin. They drop back when now passes a multiple of 100000.
    double up = double(now % 100000);
    for (int i = 1; i <= o_.nodes; i++) {
      std::string n = base::Sprintf("pve%d", i);
      rows.push_back({{"type", "node"}, {"id", "node/" + n}, {"node", n}, {"status", "online"}, {"maxcpu", 16},
                      {"maxmem", 68719476736.0}, {"cpu", 0.05 * i}, {"mem", 8589934592.0 * i}, {"maxdisk", 1e11},
                      {"disk", 2e10}, {"uptime", 86400}, {"level", ""}});
    }
    if (path == "nodes") {
      send(res, rows);
      return;
    }
    for (const Guest& x : guests_) {
      bool running = x.status == "running";
      json r = {{"type", x.type}, {"id", x.type + "/" + std::to_string(x.vmid)}, {"vmid", x.vmid}, {"node", x.node},
                {"name", x.name}, {"status", x.status}, {"maxcpu", 2}, {"maxmem", 2147483648.0}, {"maxdisk", 3.2e10},
                {"cpu", running ? 0.01 * (x.vmid % 50) : 0.0}, {"mem", running ? 536870912.0 : 0.0},
                {"netin", x.netin + (running ? 1000 * up : 0)}, {"netout", x.netout + (running ? 500 * up : 0)},
                {"diskread", x.diskread + (running ? 4000 * up : 0)}, {"diskwrite", x.diskwrite + (running ? 2000 * up : 0)},
                {"template", 0}, {"tags", x.vmid % 3 == 0 ? "web;prod" : ""}};
      // Other guests lack the key altogether. VMID 108 has both a pool and tags.
      if (x.vmid % 4 == 0) r["pool"] = "lab";
      rows.push_back(std::move(r));
    }
    for (int i = 1; i <= o_.nodes; i++) {
      std::string n = base::Sprintf("pve%d", i);
      rows.push_back({{"type", "storage"}, {"id", "storage/" + n + "/local"}, {"storage", "local"}, {"node", n},
                      {"status", "available"}, {"shared", 0}, {"plugintype", "dir"}, {"content", "iso,vztmpl,backup"},
                      {"maxdisk", 1e11}, {"disk", 3e10}});
      // Shared storage is listed once per node, so its rows repeat the same storage.
      if (o_.cluster) {
        rows.push_back({{"type", "storage"}, {"id", "storage/" + n + "/ceph"}, {"storage", "ceph"}, {"node", n},
                        {"status", "available"}, {"shared", 1}, {"plugintype", "rbd"}, {"content", "images,rootdir"},
                        {"maxdisk", 1e12}, {"disk", 4e11}});
      }
    }
    send(res, rows);
    return;
  }
  // Three pieces are a node's data (nodes/pve1/rrddata), five a guest's
  // (nodes/pve1/qemu/100/rrddata).
  if (!p.empty() && p.back() == "rrddata" && p[0] == "nodes" && (p.size() == 3 || p.size() == 5)) {
    // The delay is copied while locked, then mu_ is released so delayed answers can overlap;
    // otherwise MaxInFlight could not pass 1. Nothing guarded by mu_ may be read below.
    auto delay = rrdDelay_;
    g.unlock();
    int cur = ++inFlight_;
    // Raises the maximum without a lock. A failed exchange reloads m, so the loop ends once
    // another thread has stored a value at least as high.
    for (int m = maxInFlight_.load(); cur > m && !maxInFlight_.compare_exchange_weak(m, cur);) {
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::string tf = req.has_param("timeframe") ? req.get_param_value("timeframe") : "hour";
    int64_t step = stepOf(tf);
    // Rounds down to a whole step: now = 10000 with step 60 gives 9960. The 70 points then run
    // from 5820 up to 9960, oldest first.
    int64_t last = now / step * step;
    json rows = json::array();
    bool node = p.size() == 3;
    for (int i = 69; i >= 0; i--) {
      int64_t t = last - i * step;
      json r = {{"time", t}, {"cpu", 0.2 + 0.1 * double(i % 5)}, {"maxcpu", node ? 16 : 2}};
      if (node) {
        r["memused"] = 8.0e9 + 1e7 * i;
      } else {
        r["mem"] = 5.0e8 + 1e6 * i;
        r["netin"] = 1000.0 + i;
        r["netout"] = 500.0 + i;
        r["diskread"] = 4000.0 + i;
        r["diskwrite"] = 2000.0 + i;
      }
      rows.push_back(std::move(r));
    }
    --inFlight_;
    send(res, rows);
    return;
  }
  if (p.size() == 6 && p[0] == "nodes" && p[4] == "status" && (p[2] == "qemu" || p[2] == "lxc")) {
    int vmid = std::atoi(p[3].c_str());
    const Guest* x = nullptr;
    for (const Guest& y : guests_) {
      // Node, type and VMID must all match the path.
      if (y.vmid == vmid && y.node == p[1] && y.type == p[2]) x = &y;
    }
    if (x == nullptr) {
      res.status = 500;
      res.set_content("{\"data\":null}", "application/json");
      return;
    }
    if (req.method == "GET" && p[5] == "current") {
      send(res, {{"vmid", x->vmid}, {"name", x->name}, {"status", x->status}});
      return;
    }
    if (req.method != "POST" || (p[5] != "start" && p[5] != "shutdown" && p[5] != "reboot" && p[5] != "stop")) {
      res.status = 501;
      return;
    }
    posts_.push_back("POST " + path);
    // A set answer creates no task, so the guest's status stays as it is; the command is still
    // recorded in posts_.
    if (taskAnswer_) {
      send(res, *taskAnswer_);
      return;
    }
    std::string kind = (p[2] == "qemu" ? "qm" : "vz") + p[5];
    // taskSeq_ keeps IDs distinct within the same second. The ID holds no slash, so it fits one
    // path piece in the tasks route below.
    std::string upid = base::Sprintf("UPID:%s:%08X:%08X:%08X:%s:%d:%s:", p[1], 4000 + taskSeq_, 90000 + taskSeq_,
                                     int64_t(now), kind, vmid, kTokenID);
    taskSeq_++;
    taskPolls_[upid] = 0;
    taskGuest_[upid] = {vmid, p[5]};
    send(res, upid);
    return;
  }
  if (p.size() == 5 && p[0] == "nodes" && p[2] == "tasks" && p[4] == "status") {
    auto it = taskPolls_.find(p[3]);
    if (it == taskPolls_.end()) {
      res.status = 500;
      res.set_content("{\"data\":null}", "application/json");
      return;
    }
    // Compares before counting: with runningPolls_ at 1 the first poll sees 0 < 1 and answers
    // running, the second 1 < 1 and finishes.
    if (it->second++ < runningPolls_) {
      send(res, {{"status", "running"}, {"upid", p[3]}, {"node", p[1]}});
      return;
    }
    auto [vmid, action] = taskGuest_[p[3]];
    // Only a task that ends in "OK" changes the guest; start and reboot leave it running.
    if (exitStatus_ == "OK") {
      for (Guest& y : guests_) {
        if (y.vmid == vmid) y.status = action == "shutdown" || action == "stop" ? "stopped" : "running";
      }
    }
    send(res, {{"status", "stopped"}, {"exitstatus", exitStatus_}, {"upid", p[3]}, {"node", p[1]}});
    return;
  }
  res.status = 501;
  res.set_content("{\"data\":null}", "application/json");
}

}  // namespace vantrel::fakeproxmox
