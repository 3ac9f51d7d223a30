/*
 * Answers HTTP on a Unix socket the way a Docker engine does, from prepared JSON, with faults that
 * can be switched on per route. Start fills the routes from Inventory, binds the socket and starts
 * the accept thread, which gives each connection a thread running serve; that reads request heads
 * and passes their targets to answer. The setters, the counters and the event list share mu_ with
 * those threads, so answers can change while requests run. Emit appends an event and wakes the
 * open /events streams through cv_. Stop shuts the sockets first, so that blocked threads return
 * and can be joined.
 */
#include "tools/fakedocker/engine.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace vantrel::fakedocker {

using json = nlohmann::json;

namespace {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has gone
    // into an error return; without it SIGPIPE would by default end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

std::string reasonOf(int code) {
  switch (code) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 404: return "Not Found";
    default: return "Status";
  }
}

bool respond(int fd, int code, const std::string& body, const std::vector<std::string>& extra = {}) {
  std::string head = base::Sprintf("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n", code,
                                   reasonOf(code), body.size());
  for (const std::string& h : extra) head += h + "\r\n";
  head += "\r\n";
  return writeAll(fd, head + body);
}

std::string chunk(std::string_view data) { return base::Sprintf("%x\r\n", data.size()) + std::string(data) + "\r\n"; }

// The path without a /vX.Y prefix, and without its query.
std::string routeOf(const std::string& target) {
  std::string p = target.substr(0, target.find('?'));
  // A digit has to follow the v, so /volumes and /version keep their path, while /v1.43/info?x=1
  // becomes /info and /v1.43 by itself becomes a single slash.
  if (p.size() > 2 && p[1] == 'v' && p[2] >= '0' && p[2] <= '9') {
    size_t slash = p.find('/', 1);
    p = slash == std::string::npos ? "/" : p.substr(slash);
  }
  return p;
}

// The same number and salt give the same 64 characters, which lets containers name the images and
// networks they use. A salt that is no hex digit is replaced by 'a', so hexID(1, 'n') starts with
// a0000001.
std::string hexID(int i, char salt) {
  std::string s = base::Sprintf("%c%07d", salt, i);
  while (s.size() < 64) s += "0123456789abcdef"[(s.size() * 7 + size_t(i)) % 16];
  for (char& c : s) {
    if (c < '0' || (c > '9' && c < 'a') || c > 'f') c = 'a';
  }
  return s;
}

}  // namespace

std::map<std::string, json> Inventory(int n) {
  std::map<std::string, json> r;
  r["/info"] = {{"Name", "fake-engine"}, {"ServerVersion", "27.0.0"},   {"OperatingSystem", "Debian GNU/Linux 12"},
                {"KernelVersion", "6.1.0"}, {"Architecture", "x86_64"}, {"NCPU", 8},
                {"MemTotal", 16LL << 30}};
  json images = json::array(), nets = json::array(), vols = json::array(), cs = json::array();
  const char* names[] = {"nginx:1.27", "postgres:16", "redis:7"};
  for (int i = 0; i < 3; i++) {
    images.push_back({{"Id", "sha256:" + hexID(i, 'i')}, {"RepoTags", {names[i]}}, {"Created", 1700000000}, {"Size", 50000000 + i}});
  }
  nets.push_back({{"Name", "bridge"}, {"Id", hexID(0, 'n')}, {"Driver", "bridge"}, {"Scope", "local"}, {"Internal", false},
                  {"IPAM", {{"Config", {{{"Subnet", "172.17.0.0/16"}}}}}}});
  nets.push_back({{"Name", "shop_default"}, {"Id", hexID(1, 'n')}, {"Driver", "bridge"}, {"Scope", "local"},
                  {"Internal", false}, {"IPAM", {{"Config", json::array()}}}});
  vols.push_back({{"Name", "shop_db"}, {"Driver", "local"}, {"Mountpoint", "/var/lib/docker/volumes/shop_db/_data"}});
  vols.push_back({{"Name", "cache"}, {"Driver", "local"}, {"Mountpoint", "/var/lib/docker/volumes/cache/_data"}});
  for (int i = 0; i < n; i++) {
    // ImageID is made from img, so it matches the Id of an image listed above. Even containers
    // belong to shop, with i % 6 giving svc0, svc2 and svc4. Container 5 is web-005, runs redis:7
    // and publishes port 8005.
    int img = i % 3;
    json labels = json::object();
    if (i % 2 == 0) {
      labels["com.docker.compose.project"] = "shop";
      labels["com.docker.compose.service"] = base::Sprintf("svc%d", i % 6);
    }
    labels["team"] = "web";
    cs.push_back({{"Id", hexID(i, 'c')},
                  {"Names", {base::Sprintf("/web-%03d", i)}},
                  {"Image", names[img]},
                  {"ImageID", "sha256:" + hexID(img, 'i')},
                  {"Created", 1700000000 + i},
                  {"State", "running"},
                  {"Status", "Up 2 hours"},
                  {"Labels", labels},
                  {"Ports", {{{"IP", "0.0.0.0"}, {"PrivatePort", 80}, {"PublicPort", 8000 + i}, {"Type", "tcp"}}}},
                  {"NetworkSettings", {{"Networks", {{"bridge", {{"NetworkID", hexID(0, 'n')}}}}}}},
                  {"Mounts", {{{"Type", "volume"}, {"Name", i % 2 == 0 ? "shop_db" : "cache"}}}}});
  }
  r["/images/json"] = images;
  r["/networks"] = nets;
  r["/volumes"] = {{"Volumes", vols}, {"Warnings", json::array()}};
  r["/containers/json"] = cs;
  return r;
}

base::Result<std::unique_ptr<Engine>> Engine::Start(const std::string& socket, Options o) {
  std::unique_ptr<Engine> e(new Engine());
  e->socket_ = socket;
  e->opts_ = o;
  e->routes_ = Inventory(o.containers);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison leaves room for the terminating zero, which the copy takes along. The unlink
  // after it removes a socket file left at the path, as bind refuses a name that exists.
  if (socket.size() >= sizeof(addr.sun_path)) return base::Fail(base::Errorf("socket path %s is too long", socket));
  std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
  ::unlink(socket.c_str());
  e->listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (e->listen_ < 0 || ::bind(e->listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(e->listen_, 64) != 0) {
    return base::Fail(base::Errorf("listen on %s: %s", socket, std::strerror(errno)));
  }
  // Started last, when the socket listens and the routes are filled. The raw pointer stays good
  // while the unique_ptr moves to the caller, and the destructor joins the thread through Stop.
  e->acceptor_ = std::thread([p = e.get()] { p->accept(); });
  return e;
}

Engine::~Engine() { Stop(); }

void Engine::Stop() {
  // The first call does the work; later ones, the destructor's included, return at once. The flag
  // is set before the sockets are shut, so a thread woken by that finds it set.
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_, SHUT_RDWR);
  ::close(listen_);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> ts;
  {
    std::lock_guard g(mu_);
    // The acceptor has been joined, so no connection can be added now. Descriptors are shut down
    // but not closed, as each serve closes its own. The threads are moved out and joined without
    // mu_, because serve takes mu_ on its way out.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    ts = std::move(threads_);
  }
  cv_.notify_all();
  for (auto& t : ts) t.join();
  ::unlink(socket_.c_str());
}

void Engine::accept() {
  for (;;) {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard g(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    conns_++;
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void Engine::serve(int fd) {
  std::string buf;
  char tmp[4096];
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0 || buf.size() > 65536) goto done;
      buf.append(tmp, size_t(n));
    }
    {
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
      if (sp1 == std::string::npos || sp2 == std::string::npos) break;
      if (!answer(fd, head.substr(sp1 + 1, sp2 - sp1 - 1))) break;
    }
  }
done:
  // Removing and closing happen under one lock; otherwise Stop could shut down a descriptor number
  // that has meanwhile been given to something else.
  std::lock_guard g(mu_);
  fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
  ::close(fd);
}

bool Engine::answer(int fd, const std::string& target) {
  std::string route = routeOf(target);
  Fault fault = Fault::None;
  std::vector<std::string> extra;
  std::string body;
  bool found = true;
  {
    std::lock_guard g(mu_);
    // Counted before a fault is applied, so a faulty answer counts too. Faults match by prefix,
    // and the last match in the loop wins.
    requests_[route]++;
    for (const auto& [prefix, f] : faults_) {
      if (route.starts_with(prefix)) fault = f;
    }
    if (!opts_.apiVersion.empty()) extra.push_back("Api-Version: " + opts_.apiVersion);
    if (opts_.podman) extra.push_back("Libpod-Api-Version: 5.0.0");
    if (route == "/_ping") {
      body = "OK";
    } else if (route == "/version") {
      body = json{{"Version", "27.0.0"}, {"ApiVersion", opts_.apiVersion.empty() ? "1.24" : opts_.apiVersion},
                  {"MinAPIVersion", "1.24"}, {"Os", "linux"}, {"Arch", "amd64"}}
                 .dump();
    } else if (auto it = routes_.find(route); it != routes_.end()) {
      body = it->second.dump();
    } else if (route.starts_with("/containers/") && route.ends_with("/stats")) {
      // 12 is the length of "/containers/" and 6 that of "/stats": "/containers/abc/stats" has 21
      // characters, which leaves the 3 of abc.
      std::string id = route.substr(12, route.size() - 12 - 6);
      auto s = stats_.find(id);
      if (s != stats_.end()) {
        body = s->second.dump();
      } else if (known(id)) {
        // Counters that grow with every request for them.
        double n = requests_[route];
        // n is this route's own request count, already raised above: the third request reports a
        // total_usage of 6e9, so a client that takes differences sees it grow by 2e9 each time.
        body = json{{"cpu_stats", {{"cpu_usage", {{"total_usage", n * 2e9}}}}},
                    {"memory_stats", {{"usage", 120e6}, {"stats", {{"inactive_file", 20e6}}}}},
                    {"networks", {{"eth0", {{"rx_bytes", n * 1e6}, {"tx_bytes", n * 5e5}}}}},
                    {"blkio_stats",
                     {{"io_service_bytes_recursive",
                       {{{"op", "read"}, {"value", n * 4096}}, {{"op", "write"}, {"value", n * 8192}}}}}}}
                   .dump();
      } else {
        found = false;
      }
    } else if (route != "/events") {
      found = false;
    }
  }
  // Faults are answered after mu_ is released, since some of them send without end or wait, and
  // they replace whatever body was prepared.
  switch (fault) {
    case Fault::NotFound: return respond(fd, 404, R"({"message":"page not found"})");
    case Fault::Redirect: return respond(fd, 301, "", {"Location: http://elsewhere.invalid/"});
    case Fault::Garbage: return respond(fd, 200, "this is not json {{{");
    case Fault::Deep: return respond(fd, 200, std::string(8 << 20, '['));
    case Fault::Wide: {
      std::string body = "[{}";
      body.reserve(8 << 20);
      while (body.size() < (8u << 20)) body += ",{}";
      return respond(fd, 200, body + "]");
    }
    case Fault::Stall: {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return stopping_.load(); });
      return false;
    }
    case Fault::Endless: {
      if (!writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"))
        return false;
      // The zero chunk that would end the body is never sent; the stream ends when the client goes
      // or Stop shuts the socket and the write fails.
      std::string block = chunk("[" + std::string(65536, ' '));
      while (!stopping_ && writeAll(fd, block)) {
      }
      return false;
    }
    case Fault::None: break;
  }
  if (!found) return respond(fd, 404, base::Sprintf(R"({"message":"page not found: %s"})", route));
  if (route != "/events") return respond(fd, 200, body, extra);

  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n";
  for (const std::string& h : extra) head += h + "\r\n";
  if (!writeAll(fd, head + "\r\n")) return false;
  std::unique_lock l(mu_);
  streams_++;
  // A stream begins after the events already emitted. It is counted under the same lock, so once
  // Streams shows it, events emitted later are sent to it.
  size_t next = pending_.size();
  while (!stopping_) {
    // The 100 ms limit lets the poll below notice a client that left while no events come.
    cv_.wait_for(l, std::chrono::milliseconds(100), [&] { return stopping_ || pending_.size() > next; });
    while (next < pending_.size()) {
      // The event is copied before mu_ is released, as Emit may grow pending_ during the write.
      // Writing without the lock keeps a slow client from blocking the others.
      std::string c = chunk(pending_[next++]);
      l.unlock();
      bool ok = writeAll(fd, c);
      l.lock();
      if (!ok) {
        streams_--;
        return false;
      }
    }
    pollfd p{fd, POLLIN, 0};
    // Readable with nothing to read means the client closed; a byte that did arrive is dropped.
    // Neither call blocks, so mu_ can stay held.
    if (::poll(&p, 1, 0) > 0) {
      char b;
      if (::recv(fd, &b, 1, MSG_DONTWAIT) <= 0) break;
    }
  }
  streams_--;
  return false;
}

void Engine::Set(const std::string& route, json answer) {
  std::lock_guard g(mu_);
  routes_[route] = std::move(answer);
}

json Engine::Get(const std::string& route) {
  std::lock_guard g(mu_);
  return routes_[route];
}

void Engine::SetStats(const std::string& id, json stats) {
  std::lock_guard g(mu_);
  stats_[id] = std::move(stats);
}

void Engine::SetFault(const std::string& route, Fault f) {
  std::lock_guard g(mu_);
  faults_[route] = f;
}

void Engine::SetVersion(std::string apiVersion, bool podman) {
  std::lock_guard g(mu_);
  opts_.apiVersion = std::move(apiVersion);
  opts_.podman = podman;
}

void Engine::Emit(const json& event) {
  {
    std::lock_guard g(mu_);
    // One event per line. The list isn't shortened, because streams keep an index into it.
    pending_.push_back(event.dump() + "\n");
  }
  cv_.notify_all();
}

void Engine::Flip(size_t index) {
  json ev;
  {
    std::lock_guard g(mu_);
    json& cs = routes_["/containers/json"];
    if (!cs.is_array() || index >= cs.size()) return;
    json& c = cs[index];
    bool running = c["State"] == "running";
    c["State"] = running ? "exited" : "running";
    c["Status"] = running ? "Exited (137) 1 second ago" : "Up 1 second";
    auto now = std::chrono::system_clock::now().time_since_epoch();
    json attrs = {{"name", c["Names"][0].get<std::string>().substr(1)}, {"image", c["Image"]}};
    if (running) attrs["exitCode"] = "137";
    ev = {{"Type", "container"},
          {"Action", running ? "die" : "start"},
          {"Actor", {{"ID", c["Id"]}, {"Attributes", attrs}}},
          {"time", std::chrono::duration_cast<std::chrono::seconds>(now).count()},
          {"timeNano", std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()}};
  }
  // Emit locks mu_ itself, so the block above has to end first.
  Emit(ev);
}

// The caller in answer already holds mu_, so this doesn't lock.
bool Engine::known(const std::string& id) {
  const json& cs = routes_["/containers/json"];
  for (const json& c : cs) {
    if (c.value("Id", "") == id) return true;
  }
  return false;
}

int Engine::Requests(const std::string& route) {
  std::lock_guard g(mu_);
  return requests_[route];
}

int Engine::Streams() {
  std::lock_guard g(mu_);
  return streams_;
}

}  // namespace vantrel::fakedocker
