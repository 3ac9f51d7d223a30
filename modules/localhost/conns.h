#pragma once
// Connections: sockets classified into flows between local processes and
// remote addresses, flows kept for a while and capped by remote, and the
// listening texts of each process with the events when they change.
//
// Threading: everything here runs on the module's run thread under the
// module lock, inside one poll; connState has no lock of its own.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/duration.h"
#include "base/netip.h"
#include "sdk/model/record.h"
#include "modules/localhost/sockdiag.h"

namespace vantrel::localhost {

struct sample;
struct world;

// A local process (pid, 0 when unknown) or a remote address (pid 0).
struct endpoint {
  int64_t pid = 0;
  base::Addr remote;  // invalid for a local endpoint
  bool local() const { return !remote.IsValid(); }
  friend bool operator==(const endpoint&, const endpoint&) = default;
};
// By pid, then by address, no address first.
std::strong_ordering compareEndpoints(const endpoint& a, const endpoint& b);

struct flowKey {
  endpoint from;
  endpoint to;
  // from's address when it has one, else to's (invalid between two local endpoints).
  const base::Addr& remote() const { return from.local() ? to.remote : from.remote; }
  // The local endpoint.
  const endpoint& owner() const { return from.local() ? from : to; }
  friend bool operator==(const flowKey&, const flowKey&) = default;
};
std::strong_ordering compareFlowKeys(const flowKey& a, const flowKey& b);
struct flowKeyLess {
  bool operator()(const flowKey& a, const flowKey& b) const { return compareFlowKeys(a, b) < 0; }
};

// At most this many ports per flow, edge and remote, and listen texts per entity.
inline constexpr size_t kListCap = 16;

struct flow {
  double sent = 0;      // bytes per second, as the local socket sees them
  double received = 0;  // bytes per second
  bool counted = false;
  int64_t conns = 0;
  std::vector<uint16_t> ports;      // ascending, at most 16
  std::vector<std::string> protos;  // ascending
  // Adds one socket; rates only when interval > 0 and both readings are counted.
  void add(const socket& s, uint16_t port, const socket* prev, double interval);
};

using flowMap = std::map<flowKey, flow, flowKeyLess>;
using listenMap = std::map<int64_t, std::vector<std::string>>;  // pid (0: unknown owner) to listen texts

struct connView {
  flowMap flows;
  listenMap listens;
};

bool listening(const socket& s);
// "tcp 0.0.0.0:22", "udp [::]:5353".
std::string listenText(const socket& s);
// Whether a listen text is on a wildcard address.
bool wildcard(std::string_view text);

// Adds text unless the list holds 16 or more or has it already; sorted by
// the lower-cased texts.
void appendCapped(std::vector<std::string>& list, const std::string& text);
void appendAllCapped(std::vector<std::string>& list, const std::vector<std::string>& texts);
// The union of two ascending lists, new items only while fewer than 16.
template <typename T>
void mergeSorted(std::vector<T>& into, const std::vector<T>& from) {
  size_t had = into.size();
  for (const T& v : from) {
    if (into.size() >= kListCap) break;
    if (!std::binary_search(into.begin(), into.begin() + std::ptrdiff_t(had), v)) into.push_back(v);
  }
  std::sort(into.begin(), into.end());
}

// Sockets to flows: listening addresses, owners and this machine's own addresses.
class classifier {
 public:
  classifier(const std::unordered_map<uint32_t, int64_t>& owners, std::vector<base::Addr> own);
  // A TCP listener on addr:port owned by pid.
  void listen(const base::Addr& addr, uint16_t port, int64_t pid);
  // The listener on exactly addr:port, else on 0.0.0.0 or :: with that port.
  std::optional<int64_t> listenerOf(const base::Addr& addr, uint16_t port) const;
  bool local(const base::Addr& a) const;
  int64_t ownerOf(uint32_t inode) const;
  // The flow a socket belongs to and its port; none for a listener, a
  // socket without a peer, the server side of a local connection and a
  // process connected to itself.
  std::optional<std::pair<flowKey, uint16_t>> flowOf(const socket& s) const;

 private:
  const std::unordered_map<uint32_t, int64_t>& owners_;
  std::vector<base::Addr> own_;  // sorted
  std::map<std::pair<base::Addr, uint16_t>, int64_t> listeners_;
};

// The addresses of the sample's interfaces, IPv4-mapped ones as IPv4.
std::vector<base::Addr> ownAddrs(const sample& s);

// The view of sockets against an earlier listing of them, interval seconds
// before (rates are measured only when interval > 0).
connView viewConns(const sample& s, const std::vector<socket>* prev, double interval);

// Flows last seen at a time, kept for connection_keep.
struct seenFlow {
  flow f;
  std::chrono::system_clock::time_point at;
};

struct connState {
  std::map<flowKey, seenFlow, flowKeyLess> recent;
  std::optional<listenMap> listens;  // of the previous poll that listed sockets
  std::string note;                  // set by Configure
  std::string read;                  // the last poll's listing note
  // The last sample whose listing succeeded: rates are taken against it,
  // and its listens stand while listings fail.
  std::shared_ptr<const sample> good;

  // Stores the connection view of s in it (none when s holds no socket list).
  void viewSample(const std::shared_ptr<sample>& s);
  // The flows to show at now: the view's and the remembered ones not older
  // than keep, those of all but the first limit remote addresses dropped.
  flowMap shown(const flowMap& flows, std::chrono::system_clock::time_point now, base::Duration keep, int64_t limit);
  // The listen events of s against the previous poll's listens, which it
  // replaces; none on the first listing and none when the listing failed.
  std::vector<model::Event> listenEvents(const sample& s, const world& w);
  // note and read, the non-empty ones, joined by "; ".
  std::string text() const;
};

// The entity of an endpoint: the remote address, the process when the world
// holds it, else the host.
model::EntityRef endpointRef(const world& w, std::string_view module, const endpoint& e);

// The inode named by a descriptor link "socket:[N]"; none for other links.
std::optional<uint32_t> socketInode(std::string_view link);

}  // namespace vantrel::localhost
