/*
 * Works out from a sample's sockets which processes listen and who talks to whom, and follows both
 * from one sample to the next. viewConns records the listeners first and then turns the other
 * sockets into flows from client to server, with rates measured against the previous sockets.
 * connState keeps what has to last between samples: viewSample must run before listenEvents, which
 * compares the new listens with the stored ones, while shown remembers flows for a while and
 * limits the remote addresses. endpointRef ties an endpoint to an entity.
 */
#include "modules/localhost/conns.h"

#include <algorithm>

#include "base/strconv.h"
#include "modules/localhost/sample.h"
#include "modules/localhost/world.h"

namespace vantrel::localhost {
namespace {

constexpr uint8_t kListen = 10;
constexpr uint16_t kEphemeral = 32768;

int64_t unixNano(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// An identifier that cannot be formed yields an empty reference instead of an error.
model::EntityRef makeRef(std::string_view module, std::string_view kind, std::string_view native) {
  auto r = model::NewEntityRef(module, kind, native);
  return r ? *r : model::EntityRef();
}

}  // namespace

// flowOf gives remote endpoints pid 0, the same as a local endpoint whose owner is unknown, so the
// second step is what keeps these two apart.
std::strong_ordering compareEndpoints(const endpoint& a, const endpoint& b) {
  if (auto c = a.pid <=> b.pid; c != 0) return c;
  if (a.local() != b.local()) return a.local() ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a.remote == b.remote) return std::strong_ordering::equal;
  return a.remote < b.remote ? std::strong_ordering::less : std::strong_ordering::greater;
}

std::strong_ordering compareFlowKeys(const flowKey& a, const flowKey& b) {
  if (auto c = compareEndpoints(a.from, b.from); c != 0) return c;
  return compareEndpoints(a.to, b.to);
}

// Adds one socket to the flow. Ports stay sorted and unique, but once the cap is reached new ones
// are dropped, so the list holds the first seen and not the lowest.
void flow::add(const socket& s, uint16_t port, const socket* prev, double interval) {
  conns++;
  auto p = std::lower_bound(ports.begin(), ports.end(), port);
  if ((p == ports.end() || *p != port) && ports.size() < kListCap) ports.insert(p, port);
  auto q = std::lower_bound(protos.begin(), protos.end(), s.proto);
  if (q == protos.end() || *q != s.proto) protos.insert(q, s.proto);
  // Written as a negation so that a NaN interval is refused along with zero and negative ones. The
  // connection has been counted by then.
  if (!(interval > 0) || !s.counted) return;
  // A socket without an earlier record is counted from zero. With 5000 bytes sent now, 3000 before
  // and 2 seconds between, the flow gains 1000 a second.
  uint64_t wasSent = prev ? prev->sent : 0, wasReceived = prev ? prev->received : 0;
  // A counter that went backwards would wrap around in the unsigned subtraction and give an
  // enormous rate.
  if (s.sent < wasSent || s.received < wasReceived) return;
  sent += double(s.sent - wasSent) / interval;
  received += double(s.received - wasReceived) / interval;
  counted = true;
}

// Sockets other than TCP are judged by their ports alone: bound locally and without a peer.
bool listening(const socket& s) {
  if (s.proto == "tcp") return s.state == kListen;
  return s.remotePort == 0 && s.localPort != 0;
}

std::string listenText(const socket& s) {
  std::string a = s.localAddr.Is6() ? "[" + s.localAddr.String() + "]" : s.localAddr.String();
  return s.proto + " " + a + ":" + base::Itoa(s.localPort);
}

bool wildcard(std::string_view text) {
  return text.find(" 0.0.0.0:") != std::string_view::npos || text.find(" [::]:") != std::string_view::npos;
}

// Keeps the list sorted without regard to case, though duplicates are found by exact text. When
// the list is full, a new text is dropped even if it would sort first.
void appendCapped(std::vector<std::string>& list, const std::string& text) {
  if (list.size() >= kListCap) return;
  if (std::find(list.begin(), list.end(), text) != list.end()) return;
  list.push_back(text);
  std::stable_sort(list.begin(), list.end(),
                   [](const std::string& a, const std::string& b) { return base::LowerASCII(a) < base::LowerASCII(b); });
}

void appendAllCapped(std::vector<std::string>& list, const std::vector<std::string>& texts) {
  for (const std::string& t : texts) appendCapped(list, t);
}

classifier::classifier(const std::unordered_map<uint32_t, int64_t>& owners, std::vector<base::Addr> own)
    : owners_(owners), own_(std::move(own)) {
  // local() searches this list by bisection and needs it sorted.
  std::sort(own_.begin(), own_.end());
}

void classifier::listen(const base::Addr& addr, uint16_t port, int64_t pid) { listeners_[{addr, port}] = pid; }

// A listener on the exact address wins over one on all addresses. The IPv6 wildcard is tried for
// IPv4 addresses too, since such a socket can accept both. A result of 0 still means a listener,
// one with an unknown owner.
std::optional<int64_t> classifier::listenerOf(const base::Addr& addr, uint16_t port) const {
  static const base::Addr any4 = base::Addr::From4({0, 0, 0, 0});
  static const base::Addr any6 = base::Addr::From16({});
  for (const base::Addr* a : {&addr, &any4, &any6}) {
    auto it = listeners_.find({*a, port});
    if (it != listeners_.end()) return it->second;
  }
  return std::nullopt;
}

bool classifier::local(const base::Addr& a) const {
  return a.IsLoopback() || std::binary_search(own_.begin(), own_.end(), a);
}

int64_t classifier::ownerOf(uint32_t inode) const {
  auto it = owners_.find(inode);
  return it == owners_.end() ? 0 : it->second;
}

// Finds the direction of a connection from the listeners, so all of them must be registered first.
// If process 200 connects from port 50000 to process 100 on local port 5432, the server's socket
// gives nothing and the client's gives 200 to 100 with port 5432.
std::optional<std::pair<flowKey, uint16_t>> classifier::flowOf(const socket& s) const {
  if (listening(s) || !s.remoteAddr.IsValid() || s.remoteAddr.IsUnspecified() || s.remotePort == 0) {
    return std::nullopt;
  }
  int64_t pid = ownerOf(s.inode);
  flowKey k;
  uint16_t port;
  if (listenerOf(s.localAddr, s.localPort)) {
    if (local(s.remoteAddr)) return std::nullopt;  // the client's socket gives this flow
    k.from = endpoint{0, s.remoteAddr};
    k.to = endpoint{pid, {}};
    port = s.localPort;
  } else {
    k.from = endpoint{pid, {}};
    if (local(s.remoteAddr)) {
      k.to = endpoint{listenerOf(s.remoteAddr, s.remotePort).value_or(0), {}};
    } else {
      k.to = endpoint{0, s.remoteAddr};
    }
    port = s.remotePort;
  }
  // Drops a process talking to itself, and also local pairs where both owners are unknown and
  // share pid 0.
  if (k.from == k.to) return std::nullopt;
  return std::pair{std::move(k), port};
}

std::vector<base::Addr> ownAddrs(const sample& s) {
  std::vector<base::Addr> out;
  for (const nic& n : s.nics) {
    for (const std::string& text : n.addrs) {
      std::string_view bare = text;
      if (size_t slash = bare.find('/'); slash != std::string_view::npos) bare = bare.substr(0, slash);
      if (auto a = base::ParseAddr(bare)) out.push_back(a->Unmap());
    }
  }
  return out;
}

connView viewConns(const sample& s, const std::vector<socket>* prev, double interval) {
  connView v;
  if (!s.socks) return v;
  std::unordered_map<uint64_t, const socket*> before;
  if (prev != nullptr && interval > 0) {
    before.reserve(prev->size());
    // The map points into prev, which must stay unchanged until the flows are built.
    for (const socket& p : *prev) before.emplace(p.cookie, &p);
  } else {
    // A zero interval makes flow::add count connections and leave the rates alone.
    interval = 0;
  }
  classifier c(s.owners, ownAddrs(s));
  for (const socket& k : *s.socks) {
    if (!listening(k)) continue;
    // An unconnected UDP client looks just like a listener, so high ports, which systems hand out
    // to clients, are left out.
    if (k.proto == "udp" && k.localPort >= kEphemeral) continue;
    int64_t pid = c.ownerOf(k.inode);
    if (k.proto == "tcp") c.listen(k.localAddr, k.localPort, pid);
    appendCapped(v.listens[pid], listenText(k));
  }
  // Needs a second pass, because a socket's direction may depend on a listener that comes later in
  // the list.
  for (const socket& k : *s.socks) {
    auto f = c.flowOf(k);
    if (!f) continue;
    auto it = before.find(k.cookie);
    v.flows[f->first].add(k, f->second, it == before.end() ? nullptr : it->second, interval);
  }
  return v;
}

void connState::viewSample(const std::shared_ptr<sample>& s) {
  if (!s->socks) return;
  if (s->sockFailed) {
    // Not a machine where nothing listens: the last good listens stand.
    connView v;
    // These come from the last listenEvents call that had a usable sample.
    if (listens) v.listens = *listens;
    s->view = std::move(v);
    return;
  }
  double interval = 0;
  const std::vector<socket>* prev = nullptr;
  if (good && good->socks) {
    interval = std::chrono::duration<double>(s->steady - good->steady).count();
    prev = &*good->socks;
  }
  s->view = viewConns(*s, prev, interval);
  // A failed sample never gets here, so the next rates span the whole gap: with good samples at 10
  // and 20 seconds and a failed one at 15, the interval is 10. Replacing good also has to wait
  // until viewConns is done with prev.
  good = s;
}

flowMap connState::shown(const flowMap& flows, std::chrono::system_clock::time_point now, base::Duration keep,
                         int64_t limit) {
  for (const auto& [k, f] : flows) recent.insert_or_assign(k, seenFlow{f, now});
  const auto keepFor = std::chrono::nanoseconds(keep.Nanoseconds());
  // A flow whose age is exactly the keep time still stays.
  std::erase_if(recent, [&](const auto& kv) { return now - kv.second.at > keepFor; });

  struct score {
    double traffic = 0;
    int64_t conns = 0;
    std::chrono::system_clock::time_point latest{};
  };
  std::map<base::Addr, score> scores;
  flowMap out;
  for (const auto& [k, seen] : recent) {
    flow f = seen.f;
    // Remembered flows that are absent from this round are shown without traffic or connections,
    // so old rates do not count in the ranking.
    if (seen.at != now) f.sent = f.received = 0, f.conns = 0;
    const base::Addr& r = k.remote();
    // Flows between local processes have no remote address, so they are neither ranked nor cut.
    if (r.IsValid()) {
      score& sc = scores[r];
      sc.traffic += f.sent + f.received;
      sc.conns += f.conns;
      sc.latest = std::max(sc.latest, seen.at);
    }
    out.emplace_hint(out.end(), k, std::move(f));
  }
  if (int64_t(scores.size()) <= limit) return out;
  std::vector<std::pair<base::Addr, score>> order(scores.begin(), scores.end());
  // Ranks by traffic, then connections, then last sighting. With a limit of 2 and addresses at 500
  // bytes a second, at none with 3 connections and at none with 1, the last is cut.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.second.traffic != b.second.traffic) return a.second.traffic > b.second.traffic;
    if (a.second.conns != b.second.conns) return a.second.conns > b.second.conns;
    return a.second.latest > b.second.latest;  // ties keep the ascending address order
  });
  std::vector<base::Addr> cut;
  for (size_t i = size_t(limit); i < order.size(); i++) cut.push_back(order[i].first);
  std::sort(cut.begin(), cut.end());
  auto isCut = [&](const flowKey& k) {
    const base::Addr& r = k.remote();
    return r.IsValid() && std::binary_search(cut.begin(), cut.end(), r);
  };
  std::erase_if(out, [&](const auto& kv) { return isCut(kv.first); });
  // Cut addresses are forgotten as well, so they return only when a later sample shows them again.
  std::erase_if(recent, [&](const auto& kv) { return isCut(kv.first); });
  return out;
}

std::vector<model::Event> connState::listenEvents(const sample& s, const world& w) {
  std::vector<model::Event> out;
  // Returning before listens is touched keeps the last good set for the next comparison.
  if (!s.socks || s.sockFailed || !s.view) return out;
  std::optional<listenMap> prev = std::move(listens);
  listens = s.view->listens;
  // The first usable sample only sets the baseline; otherwise every listener already open would be
  // reported as new.
  if (!prev) return out;
  std::string_view module = w.host.ModuleView();
  const int64_t at = unixNano(s.at);
  auto event = [&](int64_t pid, const std::string& text, bool open) {
    model::Event ev;
    ev.Kind = "listen";
    // A process that has ended has no entity any more, so its closing event falls to the host.
    ev.Entity = endpointRef(w, module, endpoint{pid, {}});
    ev.At = std::chrono::time_point_cast<std::chrono::nanoseconds>(s.at);
    ev.ID = "listen;" + base::Itoa(pid) + ";" + text + ";" + base::Itoa(at);
    ev.Fields.insert_or_assign("socket", model::String(text));
    ev.Fields.insert_or_assign("open", model::Bool(open));
    ev.Source = model::ModuleID(module);
    if (!open) {
      ev.Severity = model::Severity::Info;
      ev.Message = "stopped listening on " + text;
    } else if (wildcard(text)) {
      ev.Severity = model::Severity::Warn;
      ev.Message = "listening on all interfaces: " + text;
    } else {
      ev.Severity = model::Severity::Info;
      ev.Message = "listening on " + text;
    }
    out.push_back(std::move(ev));
  };
  auto missing = [](const listenMap& m, int64_t pid, const std::string& text) {
    auto it = m.find(pid);
    return it == m.end() || std::find(it->second.begin(), it->second.end(), text) == it->second.end();
  };
  // Compares by pid and text together, so a socket passing from one process to another gives an
  // opening and a closing event. Changes in UDP listeners raise none.
  for (const auto& [pid, texts] : *listens) {
    for (const std::string& t : texts) {
      if (t.starts_with("tcp ") && missing(*prev, pid, t)) event(pid, t, true);
    }
  }
  for (const auto& [pid, texts] : *prev) {
    for (const std::string& t : texts) {
      if (t.starts_with("tcp ") && missing(*listens, pid, t)) event(pid, t, false);
    }
  }
  return out;
}

std::string connState::text() const {
  if (note.empty()) return read;
  if (read.empty()) return note;
  return note + "; " + read;
}

// Falls back to the host when the owner is unknown or its process is not among the entities. A
// remote reference is returned without checking that its entity exists.
model::EntityRef endpointRef(const world& w, std::string_view module, const endpoint& e) {
  if (!e.local()) return makeRef(module, "localhost/remote", e.remote.String());
  if (e.pid > 0) {
    model::EntityRef r = makeRef(module, "process", base::Itoa(e.pid));
    if (!r.empty() && w.ents.contains(r)) return r;
  }
  return w.host;
}

// Reads "socket:[12345]" as 12345. The prefix ends in "[" and the link must end in "]", so a link
// that passes both tests is longer than the prefix and the length below cannot go negative.
std::optional<uint32_t> socketInode(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (!link.starts_with(prefix) || !link.ends_with(']')) return std::nullopt;
  auto n = base::ParseUint(link.substr(prefix.size(), link.size() - prefix.size() - 1), 10, 32);
  if (!n) return std::nullopt;
  return uint32_t(*n);
}

}  // namespace vantrel::localhost
