#pragma once
// A stand-in container engine: HTTP/1.1 over a Unix socket with the routes
// of the Engine API that the docker module reads (/_ping, /version and,
// under any /vX.Y prefix, info, containers, images, networks, volumes, a
// chunked event stream and one-shot stats), and faults to order per route
// (404, 301, a stall, garbage, an endless body, 8 MiB of nested arrays or
// of empty objects: under the module's byte bound, costly as a document).
//
// Threading: one accepting thread and one thread per connection; every
// public member may be called from any thread.
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace vantrel::fakedocker {

enum class Fault { None, NotFound, Redirect, Stall, Garbage, Endless, Deep, Wide };

struct Options {
  int containers = 0;             // made-up containers, with images, networks, volumes and projects
  std::string apiVersion = "1.45";  // the Api-Version header; empty sends none
  bool podman = false;            // also send Libpod-Api-Version
};

class Engine {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<Engine>> Start(const std::string& socket, Options o);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const std::string& Socket() const { return socket_; }
  std::string Host() const { return "unix://" + socket_; }

  // A route's answer ("/info", "/containers/json", "/images/json",
  // "/networks", "/volumes"); the stats of a container by its identifier.
  void Set(const std::string& route, nlohmann::json answer);
  nlohmann::json Get(const std::string& route);
  void SetStats(const std::string& id, nlohmann::json stats);
  // Every request whose path (without the version prefix) starts with
  // route meets this fault.
  void SetFault(const std::string& route, Fault f);
  void SetVersion(std::string apiVersion, bool podman);
  // Sends an event to every open event stream.
  void Emit(const nlohmann::json& event);
  // Marks a container running or exited in /containers/json and sends the
  // matching start or die event.
  void Flip(size_t index);

  int Connections() const { return conns_.load(); }
  int Requests(const std::string& route);
  int Streams();
  // Stops listening and closes every connection; the socket file is removed.
  void Stop();

 private:
  Engine() = default;
  void accept();
  void serve(int fd);
  bool answer(int fd, const std::string& path);
  bool known(const std::string& id);  // under mu_

  std::string socket_;
  int listen_ = -1;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> conns_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  Options opts_;
  std::map<std::string, nlohmann::json> routes_;
  std::map<std::string, nlohmann::json> stats_;
  std::map<std::string, Fault> faults_;
  std::map<std::string, int> requests_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::vector<std::string> pending_;  // event chunks for streams, by sequence
  size_t seq_ = 0;
  int streams_ = 0;
};

// A made-up inventory of n containers, as the routes answer it.
std::map<std::string, nlohmann::json> Inventory(int n);

}  // namespace vantrel::fakedocker
