/*
 * Feeds hand-written socket lists through the connection code and checks the flows, listens,
 * edges, events and rates that come out, with no live sockets involved. A socket is described as
 * text, turned into the parsed form, and placed in a sample of an invented machine; a test then
 * either classifies it directly or runs it through a poller. The poller's state carries the
 * previous listing, the remembered flows and the listens from one sample to the next, so samples
 * must be built in time order. The last tests cover the small text and list helpers and the search
 * for socket owners in a temporary proc tree.
 */
#include "modules/localhost/conns.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/format.h"
#include "base/strconv.h"
#include "modules/localhost/series.h"
#include "modules/localhost/testtree_test.h"
#include "modules/localhost/world.h"

namespace vantrel::localhost {
namespace {

using namespace std::chrono_literals;
using clk = std::chrono::system_clock;

// TCP state numbers as the Linux kernel reports them. The UDP descriptions below keep the default
// state even without a peer, and port 53 still has to come out as a listen.
constexpr uint8_t kEstablished = 1, kListen = 10, kClose = 7;

base::Addr ip(std::string_view s) { return *base::ParseAddr(s); }

// The module name must equal the "m" that poller passes to buildWorld, or no entity or edge is
// found under these refs.
model::EntityRef connRefOf(std::string_view kind, std::string_view native) {
  return *model::NewEntityRef("m", kind, native);
}

// A socket "addr:port" to "addr:port"; IPv6 addresses in brackets.
struct sk {
  // The cases fill this struct by position, so reordering or inserting a field silently changes
  // what their values mean.
  std::string proto = "tcp";
  std::string local;
  // The zero address with port 0 stands for no peer.
  std::string remote = "0.0.0.0:0";
  uint32_t inode = 0;
  uint8_t state = kEstablished;
  // 0 means that make uses the inode instead.
  uint64_t cookie = 0;
  uint64_t sent = 0, received = 0;
  bool counted = false;
};

std::pair<base::Addr, uint16_t> hostPort(std::string_view s) {
  // The last colon parts the port from the address even in IPv6: "[2001:db8::7]:50003" splits into
  // "[2001:db8::7]" and 50003, and the brackets are then cut off, since the address parser is
  // given the bare form.
  size_t colon = s.rfind(':');
  std::string_view h = s.substr(0, colon);
  if (h.starts_with('[')) h = h.substr(1, h.size() - 2);
  return {ip(h), uint16_t(std::stoi(std::string(s.substr(colon + 1))))};
}

socket make(const sk& d) {
  socket s;
  s.proto = d.proto;
  s.state = d.state;
  std::tie(s.localAddr, s.localPort) = hostPort(d.local);
  std::tie(s.remoteAddr, s.remotePort) = hostPort(d.remote);
  s.localAddr = s.localAddr.Unmap();  // as parseDiag stores them
  s.remoteAddr = s.remoteAddr.Unmap();
  s.inode = d.inode;
  // A socket described with the same inode in two listings thus keeps the same cookie, and so the
  // same identity, without each case spelling one out.
  s.cookie = d.cookie ? d.cookie : d.inode;
  s.sent = d.sent;
  s.received = d.received;
  s.counted = d.counted;
  return s;
}

sk listener(std::string local, uint32_t inode) { return sk{"tcp", std::move(local), "0.0.0.0:0", inode, kListen}; }

// A sample of a machine at 192.0.2.7 with processes 100 to 900.
std::shared_ptr<sample> machine(const std::vector<sk>& socks, std::unordered_map<uint32_t, int64_t> owners,
                                int64_t sec = 100, std::vector<int64_t> pids = {100, 200, 300, 400, 500, 700}) {
  auto s = std::make_shared<sample>();
  // Both clocks derive from sec, so the gap between two samples is the same on each: 100 and 102
  // are 2 s apart, and the wall time of the second is 1800000102.
  s->at = clk::time_point(std::chrono::seconds(1'800'000'000 + sec));
  s->steady = std::chrono::steady_clock::time_point(std::chrono::seconds(sec));
  s->host.name = "box";
  nic eth;
  eth.name = "eth0";
  eth.state = "up";
  // These make up the machine's own addresses: a connection to one of them has both ends on this
  // machine and can become a flow between two processes.
  eth.addrs = {"192.0.2.7", "2001:db8::7"};
  s->nics = {eth};
  // Only these pids become processes of the world. An owner outside the list, such as 999, still
  // owns its sockets, but its flows and listens have no process entity to go to.
  for (int64_t pid : pids) {
    process p;
    p.pid = pid;
    p.comm = "p" + std::to_string(pid);
    s->procs.push_back(p);
  }
  // Makes the list present even when it holds no sockets. A present, empty list is a listing that
  // found nothing; an absent one means sockets were not listed at all.
  s->socks.emplace();
  for (const sk& d : socks) s->socks->push_back(make(d));
  s->owners = std::move(owners);
  return s;
}

std::string endpointText(const endpoint& e) { return e.local() ? base::Itoa(e.pid) : e.remote.String(); }

// "100 -> 203.0.113.7 c3 [443] tcp"
std::string flowText(const flowKey& k, const flow& f) {
  std::string ports;
  for (uint16_t p : f.ports) ports += (ports.empty() ? "" : " ") + base::Itoa(p);
  std::string protos;
  for (const auto& p : f.protos) protos += (protos.empty() ? "" : " ") + p;
  return endpointText(k.from) + " -> " + endpointText(k.to) + " c" + base::Itoa(f.conns) + " [" + ports + "] " + protos;
}

// Follows the map's order, in which a smaller pid comes first: a flow from the unknown process 0
// is listed before one from 500, whatever order the sockets came in.
std::vector<std::string> flowTexts(const flowMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, f] : m) out.push_back(flowText(k, f));
  return out;
}

std::string listenTexts(const listenMap& m) {
  std::string out;
  for (const auto& [pid, list] : m) {
    for (const auto& t : list) out += (out.empty() ? "" : ", ") + base::Itoa(pid) + " " + t;
  }
  return out;
}

// One poll's view and world.
struct poller {
  connState st;
  base::Duration keep = 60 * base::Second;
  int64_t limit = 500;
  world build(const std::shared_ptr<sample>& s) {
    // Must come before buildWorld: it stores the connection view in the sample, and the world's
    // edges and listens are built from that view.
    st.viewSample(s);
    buildInput in{"m", true, {}, &st, keep, limit, nullptr};
    return buildWorld(in, *s);
  }
};

// The expected port is that of the serving side in each case: 443 for an outgoing connection, 80
// for an accepted one. A connection within the machine appears twice in a listing, once per end;
// the server's end, whose local port has a listener, is skipped, so 40001 to 5432 counts once.
TEST(Connections, FlowsAndListens) {
  struct {
    const char* name;
    // In the first case one peer is written as an IPv4-mapped IPv6 address; make unmaps it, so all
    // three sockets share one remote and give c3 instead of two separate flows.
    std::vector<sk> socks;
    // Inode to pid. A socket missing here, like inode 51, belongs to pid 0, the unknown owner, and
    // still gives a flow.
    std::unordered_map<uint32_t, int64_t> owners;
    std::vector<std::string> flows;
    std::string listens;
  } cases[] = {
      {"three connections to one remote port",
       {{"tcp", "192.0.2.7:50001", "203.0.113.7:443", 1},
        {"tcp", "192.0.2.7:50002", "203.0.113.7:443", 2},
        {"tcp", "[2001:db8::7]:50003", "[::ffff:203.0.113.7]:443", 3}},
       {{1, 100}, {2, 100}, {3, 100}},
       {"100 -> 203.0.113.7 c3 [443] tcp"},
       ""},
      {"accepted on a wildcard listener",
       {listener("0.0.0.0:80", 10), {"tcp", "192.0.2.7:80", "198.51.100.9:51000", 11}},
       {{10, 200}, {11, 200}},
       {"198.51.100.9 -> 200 c1 [80] tcp"},
       "200 tcp 0.0.0.0:80"},
      {"a local client and its server",
       {listener("127.0.0.1:5432", 20), {"tcp", "127.0.0.1:40001", "127.0.0.1:5432", 21},
        {"tcp", "127.0.0.1:5432", "127.0.0.1:40001", 22}},
       {{20, 300}, {21, 400}, {22, 300}},
       {"400 -> 300 c1 [5432] tcp"},
       "300 tcp 127.0.0.1:5432"},
      {"IPv4 to an own address, served by a dual-stack listener",
       {listener("[::]:8080", 30), {"tcp", "192.0.2.7:40002", "192.0.2.7:8080", 31},
        {"tcp", "192.0.2.7:8080", "192.0.2.7:40002", 32}},
       {{30, 200}, {31, 100}, {32, 200}},
       {"100 -> 200 c1 [8080] tcp"},
       "200 tcp [::]:8080"},
      {"UDP without a peer: ephemeral ignored, 53 a listen",
       {{"udp", "0.0.0.0:40000", "0.0.0.0:0", 40}, {"udp", "0.0.0.0:53", "0.0.0.0:0", 41}},
       {{40, 500}, {41, 500}},
       {},
       "500 udp 0.0.0.0:53"},
      {"connected UDP and an unknown owner",
       {{"udp", "192.0.2.7:40003", "198.51.100.53:53", 50}, {"tcp", "192.0.2.7:50004", "203.0.113.8:22", 51}},
       {{50, 500}},
       {"0 -> 203.0.113.8 c1 [22] tcp", "500 -> 198.51.100.53 c1 [53] udp"},
       ""},
      {"a process connected to itself, and sockets without a peer",
       {listener("127.0.0.1:6000", 60), {"tcp", "127.0.0.1:40004", "127.0.0.1:6000", 61},
        {"tcp", "0.0.0.0:0", "0.0.0.0:0", 62, kClose}},
       {{60, 100}, {61, 100}, {62, 100}},
       {},
       "100 tcp 127.0.0.1:6000"},
  };
  for (const auto& c : cases) {
    // With no earlier listing and interval 0 no rates are measured; only the classification is
    // under test.
    connView v = viewConns(*machine(c.socks, c.owners), nullptr, 0);
    EXPECT_EQ(flowTexts(v.flows), c.flows) << c.name;
    EXPECT_EQ(listenTexts(v.listens), c.listens) << c.name;
  }
}

TEST(Connections, WorldOfFlows) {
  poller p;
  // Process 100 has three connections to port 443 and one to port 80 of the same remote: one edge
  // with 4 connections and the ports 80 and 443 in ascending order. Pid 999 owns a connection and
  // a listener but is not among the machine's processes.
  auto s = machine({listener("0.0.0.0:80", 10),
                    {"tcp", "192.0.2.7:80", "198.51.100.9:51000", 11},
                    {"tcp", "192.0.2.7:50001", "203.0.113.7:443", 1},
                    {"tcp", "192.0.2.7:50002", "203.0.113.7:443", 2},
                    {"tcp", "192.0.2.7:50003", "203.0.113.7:443", 3},
                    {"tcp", "192.0.2.7:50004", "203.0.113.7:80", 4},
                    {"tcp", "192.0.2.7:50005", "203.0.113.9:22", 5},
                    listener("127.0.0.1:9", 6)},
                   {{10, 200}, {11, 200}, {1, 100}, {2, 100}, {3, 100}, {4, 100}, {5, 999}, {6, 999}});
  world w = p.build(s);

  const model::Entity& r = w.ents.at(connRefOf("localhost/remote", "203.0.113.7"));
  EXPECT_EQ(r.Name, "203.0.113.7");
  EXPECT_EQ(r.Attrs.at("scope").Str(), "public");
  EXPECT_EQ(r.Attrs.at("connections").Num(), 4);
  ASSERT_EQ(r.Attrs.at("ports").List().size(), 2u);
  EXPECT_EQ(r.Attrs.at("ports").List()[0].Num(), 80);
  EXPECT_EQ(r.Attrs.at("ports").List()[1].Num(), 443);
  EXPECT_EQ(r.Attrs.at("group").Str(), "network");

  const model::Edge& out = w.edges.at({connRefOf("process", "100"), r.Ref, model::Relation("talks_to")});
  EXPECT_EQ(out.Attrs.at("connections").Num(), 4);
  EXPECT_EQ(out.Attrs.at("protocols").List()[0].Str(), "tcp");
  EXPECT_FALSE(out.Traffic.Known()) << "no rates without an earlier listing";
  EXPECT_FALSE(out.Attrs.contains("bytes_out"));
  EXPECT_TRUE(w.edges.contains(
      {connRefOf("localhost/remote", "198.51.100.9"), connRefOf("process", "200"), model::Relation("talks_to")}));
  // A process the world lacks falls to the host, for flows and listens.
  EXPECT_TRUE(w.edges.contains({w.host, connRefOf("localhost/remote", "203.0.113.9"), model::Relation("talks_to")}));
  EXPECT_EQ(w.ents.at(w.host).Attrs.at("listens").List()[0].Str(), "tcp 127.0.0.1:9");
  EXPECT_EQ(w.ents.at(connRefOf("process", "200")).Attrs.at("listens").List()[0].Str(), "tcp 0.0.0.0:80");
  ASSERT_TRUE(w.flows.has_value());
  EXPECT_EQ(w.flows->size(), 3u);

  // Without a socket list there is no connection step at all.
  auto none = machine({}, {});
  // Drops the list itself, unlike an empty one, so the world must come out with no flows member
  // instead of an empty map.
  none->socks.reset();
  poller q;
  world plain = q.build(none);
  EXPECT_FALSE(plain.flows.has_value());
}

// Rates over two listings, the edge's direction and the traffic series.
TEST(Connections, RatesEdgesAndSeries) {
  poller p;
  std::vector<sk> at0{listener("0.0.0.0:80", 10),
                      {"tcp", "192.0.2.7:80", "198.51.100.9:51000", 11, kEstablished, 0, 1000, 2000, true},
                      {"tcp", "192.0.2.7:50001", "203.0.113.7:443", 1, kEstablished, 0, 500, 500, true}};
  std::unordered_map<uint32_t, int64_t> owners{{10, 200}, {11, 200}, {1, 100}};
  auto s0 = machine(at0, owners, 100);
  world w0 = p.build(s0);
  std::vector<sk> at1 = at0;
  at1[1].sent = 2000, at1[1].received = 4000;  // 1000 sent, 2000 received in 2 s
  // The received counter of this socket stays at 500, so it adds nothing in either direction.
  at1[2].sent = 100;                           // a counter that went down adds no rate
  at1.push_back({"tcp", "192.0.2.7:50002", "203.0.113.7:443", 2, kEstablished, 0, 300, 100, true});  // new: all counts
  auto s1 = machine(at1, {{10, 200}, {11, 200}, {1, 100}, {2, 100}}, 102);
  world w1 = p.build(s1);

  const model::Edge& in = w1.edges.at({connRefOf("localhost/remote", "198.51.100.9"), connRefOf("process", "200"),
                                       model::Relation("talks_to")});
  // An edge counts from its first endpoint, here the remote, so the server socket's two directions
  // swap: it received (4000 - 2000) / 2 s = 1000, which is the edge's bytes_out, and sent (2000 -
  // 1000) / 2 s = 500, its bytes_in. The traffic is their sum.
  EXPECT_EQ(in.Attrs.at("bytes_out").Num(), 1000) << "what the server received";
  EXPECT_EQ(in.Attrs.at("bytes_in").Num(), 500);
  EXPECT_EQ(in.Attrs.at("bytes_out").Unit(), "bytes_per_second");
  EXPECT_EQ(in.Traffic.Rate, 1500);
  EXPECT_EQ(in.Traffic.Unit, model::TrafficUnit::Bytes);
  const model::Edge& out = w1.edges.at({connRefOf("process", "100"), connRefOf("localhost/remote", "203.0.113.7"),
                                        model::Relation("talks_to")});
  // Here the process is the first endpoint and nothing swaps. All of it comes from the new socket:
  // 300 / 2 s sent and 100 / 2 s received.
  EXPECT_EQ(out.Attrs.at("bytes_out").Num(), 150);
  EXPECT_EQ(out.Attrs.at("bytes_in").Num(), 50);

  seriesStore store;
  std::vector<metric> metrics = connectionMetrics();
  seriesLimits limits{2 * base::Second, base::Hour, 5 * base::Minute};
  recorder(store, metrics, limits, 4096, w1, *s1, s0.get()).record();
  // Returns the newest point of a series, or -1 when the series is missing or empty, a value no
  // rate can have, so a missing series fails the comparison.
  auto last = [&](std::string_view kind, std::string_view native, const char* m) {
    auto it = store.find(data::SeriesRef{connRefOf(kind, native), m});
    if (it == store.end()) return -1.0;
    auto points = it->second.In(data::TimeWindow{model::TimePoint{}, model::TimePoint::max()});
    return points.empty() ? -1.0 : points.back().V;
  };
  EXPECT_EQ(last("process", "200", "net.receive"), 1000);
  EXPECT_EQ(last("process", "200", "net.transmit"), 500);
  // A remote's series keep this machine's point of view instead of turning it round, so process
  // 200 and its only peer show the same numbers.
  EXPECT_EQ(last("localhost/remote", "198.51.100.9", "net.receive"), 1000) << "what this machine received from it";
  EXPECT_EQ(last("localhost/remote", "198.51.100.9", "net.transmit"), 500);
  EXPECT_EQ(last("process", "100", "net.transmit"), 150);
  // The capacity follows from the limits above: 5 minutes at one point every 2 s is 150 points.
  EXPECT_EQ(store.at(data::SeriesRef{connRefOf("localhost/remote", "203.0.113.7"), "net.receive"}).Cap(), 150)
      << "remotes keep process_history";
  // The plain table lacks the connection metrics, so the same world with the same flows must leave
  // processes without network series.
  std::vector<metric> plain = metricTable();
  seriesStore none;
  recorder(none, plain, limits, 4096, w1, *s1, s0.get()).record();
  EXPECT_FALSE(none.contains(data::SeriesRef{connRefOf("process", "200"), "net.receive"}));
}

TEST(Connections, KeepAndLimit) {
  poller p;
  std::vector<sk> one{{"tcp", "192.0.2.7:50001", "203.0.113.7:443", 1, kEstablished, 0, 10, 10, true}};
  p.build(machine(one, {{1, 100}}, 100));
  // Sent goes from 10 to 30 over 2 s and received stands still, which gives the rate of 10
  // expected below.
  one[0].sent = 30;
  world seen = p.build(machine(one, {{1, 100}}, 102));
  model::EdgeKey k{connRefOf("process", "100"), connRefOf("localhost/remote", "203.0.113.7"), model::Relation("talks_to")};
  EXPECT_EQ(seen.edges.at(k).Traffic.Rate, 10);
  // 30 s after the flow was last seen, with no sockets at all: the edge now comes from the
  // remembered flows alone.
  world closed = p.build(machine({}, {}, 132));
  ASSERT_TRUE(closed.edges.contains(k)) << "kept for a minute";
  EXPECT_EQ(closed.edges.at(k).Attrs.at("connections").Num(), 0);
  EXPECT_TRUE(closed.edges.at(k).Traffic.Known()) << "an edge that had traffic keeps traffic 0";
  EXPECT_EQ(closed.edges.at(k).Traffic.Rate, 0);
  EXPECT_EQ(closed.edges.at(k).Attrs.at("ports").List()[0].Num(), 443);
  // 61 s after the flow was last seen at 102. The poll at 132 showed it but must not renew its
  // time, or it would be only 31 s old here and stay.
  EXPECT_FALSE(p.build(machine({}, {}, 163)).edges.contains(k)) << "gone past the keep";
  EXPECT_TRUE(p.st.recent.empty());

  // 600 remotes: 300 with traffic, 100 with a connection and none, 100 last
  // seen 10 s ago and 100 seen 30 s ago: the last hundred go.
  connState st;
  // The second byte of the address carries the group, so the result can be counted by group later;
  // the last two hold i, which may pass 255: group 1, i = 299 becomes 203.1.1.43.
  auto remote = [](int group, int i) { return base::Addr::From4({203, uint8_t(group), uint8_t(i >> 8), uint8_t(i)}); };
  auto flows = [&](int group, int n, double rate, int64_t conns) {
    flowMap m;
    for (int i = 0; i < n; i++) {
      flow f;
      f.sent = rate;
      f.conns = conns;
      m[flowKey{{100, {}}, {0, remote(group, i)}}] = f;
    }
    return m;
  };
  clk::time_point now(std::chrono::seconds(1'800'000'000));
  // These two calls only fill the state's memory, oldest first; their results are not needed.
  st.shown(flows(4, 100, 0, 1), now - 30s, 60 * base::Second, 500);
  st.shown(flows(3, 100, 0, 1), now - 10s, 60 * base::Second, 500);
  flowMap cur = flows(1, 300, 5, 1);
  cur.merge(flows(2, 100, 0, 1));
  cur[flowKey{{100, {}}, {200, {}}}] = flow{};  // local flows are never capped
  flowMap shown = st.shown(cur, now, 60 * base::Second, 500);
  std::map<int, int> byGroup;
  // A flow between two local processes has no remote address and is counted as group 0.
  for (const auto& [key, f] : shown) byGroup[key.remote().IsValid() ? key.remote().As4()[1] : 0]++;
  EXPECT_EQ(byGroup, (std::map<int, int>{{0, 1}, {1, 300}, {2, 100}, {3, 100}}));
  // The 500 remote flows that were kept, plus the one between local processes.
  EXPECT_EQ(st.recent.size(), 501u) << "the dropped remotes are forgotten too";
}

TEST(Connections, ListenEvents) {
  poller p;
  // Building the world comes first, because listenEvents compares the view stored in the sample.
  // Each call also replaces the listens it compared with, so it must run once per sample, in
  // order.
  auto events = [&](std::shared_ptr<sample> s) {
    world w = p.build(s);
    return p.st.listenEvents(*s, w);
  };
  EXPECT_TRUE(events(machine({listener("127.0.0.1:22", 1)}, {{1, 100}}, 100)).empty()) << "the first is the baseline";
  auto opened = events(machine({listener("127.0.0.1:22", 1), listener("[::]:8080", 2), listener("127.0.0.1:5432", 3),
                                {"udp", "0.0.0.0:53", "0.0.0.0:0", 4}},
                               {{1, 100}, {2, 700}, {3, 300}, {4, 500}}, 102));
  // Three listens are new, but only the two TCP ones are reported: UDP port 53 opens without an
  // event, and also goes without one in the next sample.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].Message, "listening on tcp 127.0.0.1:5432") << "ascending pid";
  EXPECT_EQ(opened[0].Severity, model::Severity::Info);
  EXPECT_EQ(opened[1].Message, "listening on all interfaces: tcp [::]:8080");
  EXPECT_EQ(opened[1].Severity, model::Severity::Warn);
  EXPECT_EQ(opened[1].Entity, connRefOf("process", "700"));
  EXPECT_EQ(opened[1].Kind, "listen");
  // Kind, pid, listen text and the sample's wall time in nanoseconds, joined by semicolons. The
  // time keeps the ID distinct when the same listen opens again later.
  EXPECT_EQ(opened[1].ID, "listen;700;tcp [::]:8080;1800000102000000000");
  EXPECT_EQ(opened[1].Fields.at("socket").Str(), "tcp [::]:8080");
  EXPECT_TRUE(opened[1].Fields.at("open").Bool());

  // Process 700 exits: its listen stops, on the host.
  auto closed = events(machine({listener("127.0.0.1:22", 1), listener("127.0.0.1:5432", 3)}, {{1, 100}, {3, 300}},
                               104, {100, 300}));
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].Message, "stopped listening on tcp [::]:8080");
  EXPECT_EQ(closed[0].Severity, model::Severity::Info);
  EXPECT_FALSE(closed[0].Fields.at("open").Bool());
  // The listen is known by pid 700, but the new world no longer holds that process, so the event
  // is attached to the host.
  EXPECT_EQ(closed[0].Entity.Kind(), "host");
}

// A failed listing keeps the listens and the rate baseline of the last good one.
TEST(Connections, FailedListingBetweenGoodOnes) {
  poller p;
  auto events = [&](std::shared_ptr<sample> s) {
    world w = p.build(s);
    auto ev = p.st.listenEvents(*s, w);
    return std::pair{std::move(w), std::move(ev)};
  };
  std::vector<sk> socks{listener("0.0.0.0:80", 10),
                        {"tcp", "192.0.2.7:80", "198.51.100.9:51000", 11, kEstablished, 0, 1000, 2000, true}};
  std::unordered_map<uint32_t, int64_t> owners{{10, 200}, {11, 200}};
  events(machine(socks, owners, 100));
  // The list is present but empty, just as if every socket had closed; only the sockFailed flag
  // tells the two apart.
  auto failed = machine({}, {}, 102);
  failed->sockFailed = true;
  auto [wf, evf] = events(failed);
  EXPECT_TRUE(evf.empty()) << "no listener is reported stopped";
  EXPECT_EQ(wf.ents.at(connRefOf("process", "200")).Attrs.at("listens").List()[0].Str(), "tcp 0.0.0.0:80");
  model::EdgeKey k{connRefOf("localhost/remote", "198.51.100.9"), connRefOf("process", "200"), model::Relation("talks_to")};
  EXPECT_EQ(wf.edges.at(k).Attrs.at("connections").Num(), 0) << "the flow ages as usual";

  // The baseline is still the sample at 100: received grew by 800 and sent by 600 over 4 s, giving
  // 200 and 150. Measured against the empty list at 102, the socket would pass for a new one and
  // show 2800 / 2 = 1400.
  socks[1].sent = 1600, socks[1].received = 2800;
  auto [w, ev] = events(machine(socks, owners, 104));
  EXPECT_TRUE(ev.empty());
  EXPECT_EQ(w.edges.at(k).Attrs.at("bytes_out").Num(), 200) << "800 bytes over the 4 s since the last good listing";
  EXPECT_EQ(w.edges.at(k).Attrs.at("bytes_in").Num(), 150);
}

TEST(Connections, SmallParts) {
  // 4294967295 is the largest inode that fits in 32 bits; the next number must be refused, not
  // wrapped round to 0. The other links lack digits, the closing bracket or the socket prefix, or
  // carry a sign.
  struct {
    const char* link;
    std::optional<uint32_t> want;
  } links[] = {{"socket:[123]", 123u},       {"socket:[4294967295]", 4294967295u}, {"socket:[4294967296]", {}},
               {"socket:[x]", {}},           {"socket:[]", {}},                   {"socket:[12", {}},
               {"pipe:[5]", {}},             {"socket:[-1]", {}},                 {"/dev/null", {}}};
  for (const auto& c : links) EXPECT_EQ(socketInode(c.link), c.want) << c.link;

  std::vector<std::string> list;
  for (int i = 20; i > 0; i--) appendCapped(list, base::Sprintf("tcp 10.0.0.%d:1", i));
  appendCapped(list, "tcp 10.0.0.1:1");
  EXPECT_EQ(list.size(), 16u);
  std::vector<std::string> mixed;
  appendAllCapped(mixed, {"udp 0.0.0.0:53", "TCP x", "tcp 0.0.0.0:22", "udp 0.0.0.0:53"});
  // A plain byte comparison would put "TCP x" first, as capitals sort before small letters;
  // lower-cased, it falls between the two. The repeated udp text is kept once.
  EXPECT_EQ(mixed, (std::vector<std::string>{"tcp 0.0.0.0:22", "TCP x", "udp 0.0.0.0:53"}));

  std::vector<uint16_t> ports{1, 5};
  std::vector<uint16_t> more;
  for (uint16_t i = 0; i < 20; i++) more.push_back(i);
  // 1 and 5 are there already, so 0, 2, 3, 4 and 6 to 15 fill the fourteen free places, and 16 to
  // 19 no longer fit.
  mergeSorted(ports, more);
  EXPECT_EQ(ports.size(), 16u);
  EXPECT_EQ(ports.front(), 0);
  EXPECT_EQ(ports.back(), 15);

  EXPECT_TRUE(wildcard("tcp 0.0.0.0:22"));
  EXPECT_TRUE(wildcard("tcp [::]:22"));
  // The loopback address begins with the same characters as the wildcard "[::]", so a match on the
  // prefix "[::" alone would be wrong.
  EXPECT_FALSE(wildcard("tcp [::1]:22"));
}

// Owners from descriptor links below the root: read, never followed.
TEST(Connections, OwnerScanAndCache) {
  testtree::TempDir dir;
  namespace fs = std::filesystem;
  fs::path proc = dir.path / "proc";
  // The link targets need not exist, since only the text of each link is read; this lets a test
  // name any socket without opening one.
  auto link = [&](const char* at, const char* target) {
    fs::create_directories((proc / at).parent_path());
    fs::create_symlink(target, proc / at);
  };
  link("10/fd/3", "socket:[77]");
  link("9/fd/1", "socket:[77]");  // "9" sorts after "10": the socket goes to 9
  // A link whose number is malformed or too large for an inode is passed over without ending the
  // scan of that process.
  link("9/fd/2", "socket:[x]");
  link("9/fd/4", "socket:[4294967296]");
  link("11/fd/1", "/proc/1/fd/1");
  link("11/fd/5", "socket:[78]");
  // Not a numeric folder name and so not a process; inode 88 must not appear among the owners.
  link("abc/fd/1", "socket:[88]");
  // A process folder without fd, as when descriptors cannot be listed: the scan has to carry on.
  // Being a folder and no link, it also serves the failing ReadLink below.
  fs::create_directories(proc / "12");
  auto fsys = RootFS::Open(dir.path.string());
  ASSERT_TRUE(fsys.has_value());
  EXPECT_EQ(*fsys->ReadLink("proc/11/fd/1"), "/proc/1/fd/1");
  EXPECT_EQ(fsys->ReadLink("proc/12").error().Text(), "readlink proc/12: invalid argument");
  fs::create_symlink("/", dir.path / "up");
  EXPECT_EQ(*fsys->ReadLink("up/proc/10/fd/3"), "socket:[77]") << "folders resolve inside the root";

  // Moves the opened root into the reader, so the direct ReadLink checks have to come before this
  // line.
  reader r(std::move(*fsys), dir.path.string(), {}, {}, true, false);
  EXPECT_EQ(r.scanOwners(), (std::unordered_map<uint32_t, int64_t>{{77, 9}, {78, 11}}));
  // Inode 99 has no owner in the tree and is simply left out of the result; no entry with pid 0 is
  // made for it.
  EXPECT_EQ(r.socketOwners({77, 78, 99}), (std::unordered_map<uint32_t, int64_t>{{77, 9}, {78, 11}}));
  // Asks without 78, which sets up the last check: the cache keeps only what the latest listing
  // named.
  EXPECT_EQ(r.socketOwners({77, 99}), (std::unordered_map<uint32_t, int64_t>{{77, 9}}));
  EXPECT_EQ(r.scans, 1u) << "an inode looked for and not found is not searched again";
  EXPECT_EQ(r.socketOwners({78}).size(), 1u);
  EXPECT_EQ(r.scans, 2u) << "78 left the cache with the listing that lacked it";
}

}  // namespace
}  // namespace vantrel::localhost
