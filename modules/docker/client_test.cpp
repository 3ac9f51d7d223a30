// The engine client against the stand-in engine over a Unix socket.
#include "modules/docker/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/testhttp/http_fake.h"
#include "base/testing/child.h"
#include "modules/docker/fixture_test.h"
#include "modules/docker/world.h"

namespace vantrel::docker {
namespace {

using fakedocker::Engine;
using fakedocker::Fault;
using json = nlohmann::json;

// The order of sockets is the order in which dial tries them. Building the client does not
// connect, so paths that do not exist are fine here.
std::shared_ptr<client> clientFor(std::vector<std::string> sockets) {
  std::vector<endpoint> eps;
  for (auto& s : sockets) eps.push_back({"unix", s});
  auto c = client::make(eps, {}, false);
  EXPECT_TRUE(c);
  return *c;
}

std::unique_ptr<Engine> start(const std::string& socket, fakedocker::Options o = {}) {
  auto e = Engine::Start(socket, o);
  EXPECT_TRUE(e) << e.error().Text();
  return std::move(*e);
}

// One client is pinged again and again, so each ping must replace both the version and the flag of
// the one before. The cases cover versions above the limit (1.51 and 2.0 both give 1.47), one
// below it, no version at all (1.24) and a Podman engine.
TEST(DockerClient, NegotiatesVersionAndTellsPodman) {
  testing::TempDir dir;
  auto e = start(dir.path + "/e.sock");
  auto c = clientFor({e->Socket()});
  struct {
    std::string header;
    bool podman;
    std::string version;
  } cases[] = {{"1.51", false, "1.47"}, {"2.0", false, "1.47"}, {"1.41", false, "1.41"}, {"", false, "1.24"},
               {"1.43", true, "1.43"}};
  for (const auto& k : cases) {
    e->SetVersion(k.header, k.podman);
    // ping returns an error that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(c->ping(base::Background())) << k.header;
    EXPECT_EQ(c->state(), std::make_pair(k.version, k.podman)) << k.header;
  }
  json info;
  // Sent with the version of the last case, 1.43. The engine counts the request under "/info",
  // without that prefix.
  ASSERT_FALSE(c->get(base::Background(), "/info", &info));
  EXPECT_EQ(info["Name"], "fake-engine");
  EXPECT_EQ(e->Requests("/info"), 1);
}

TEST(DockerClient, SocketsTriedInOrder) {
  testing::TempDir dir;
  auto e = start(dir.path + "/live.sock");
  std::string missing = dir.path + "/missing.sock";

  // A missing first socket is passed over silently.
  EXPECT_FALSE(clientFor({missing, e->Socket()})->ping(base::Background()));

  // So is one that may not be opened (only a non-root user is refused).
  std::string locked = dir.path + "/locked.sock";
  // other has to stay alive for the rest of the test, so that the locked path keeps a listening
  // engine and the refusal comes from the file mode.
  auto other = start(locked);
  ::chmod(locked.c_str(), 0);
  // Root passes file permission checks, so as root the locked socket would answer and these
  // expectations would not hold.
  if (::geteuid() != 0) {
    auto c = clientFor({locked, e->Socket()});
    EXPECT_FALSE(c->ping(base::Background()));
    // With the locked socket alone there is nothing to fall back on, and its own failure is
    // reported along with its path.
    base::Error err = clientFor({locked})->ping(base::Background());
    EXPECT_EQ(err.Text(), "ping: permission denied on " + locked +
                              "; join the docker group, or use the rootless or Podman socket");
  }

  // Two missing sockets leave dial with nothing to remember, which gives the general message
  // without a path.
  base::Error none = clientFor({missing, dir.path + "/also-missing.sock"})->ping(base::Background());
  EXPECT_EQ(none.Text(), "ping: found no Docker or Podman socket; is the engine running? Set host to its address");
  // The same missing socket as the sole endpoint is named, since the list has just one entry to
  // blame.
  base::Error one = clientFor({missing})->ping(base::Background());
  EXPECT_EQ(one.Text(), "ping: nothing listens on " + missing + "; is the engine running?");

  std::string dead = dir.path + "/dead.sock";
  // Leaves a socket file on which nobody accepts, so the connection is refused instead of the file
  // being missing.
  ASSERT_FALSE(base::DeadUnixSocket(dead));
  EXPECT_EQ(clientFor({dead})->ping(base::Background()).Text(),
            "ping: connection refused on " + dead + "; is the engine running?");
}

TEST(DockerClient, FailuresExplained) {
  testing::TempDir dir;
  auto e = start(dir.path + "/e.sock");
  auto c = clientFor({e->Socket()});
  ASSERT_FALSE(c->ping(base::Background()));
  // The labels differ on purpose: failures in the answer's content keep the path with its leading
  // slash, while status failures drop the slash and the query. The limit in the Endless text is
  // kMaxAnswer, 32 << 20 = 33554432 bytes.
  struct {
    std::string route;
    Fault fault;
    std::string path, err;
  } cases[] = {
      {"/info", Fault::NotFound, "/info", "info: HTTP 404: page not found"},
      {"/info", Fault::Redirect, "/info", "info: HTTP 301"},
      {"/images/json", Fault::Garbage, "/images/json", "/images/json: unreadable answer"},
      {"/images/json", Fault::Endless, "/images/json",
       "/images/json: unreadable answer: too large: answer longer than 33554432 bytes"},
      {"/images/json", Fault::Deep, "/images/json", "/images/json: unreadable answer: too large: nested deeper than 64"},
      {"/images/json", Fault::Wide, "/images/json",
       "/images/json: unreadable answer: too large: more than 1000000 values"},
      {"/containers/json", Fault::NotFound, "/containers/json?all=1", "containers/json: HTTP 404: page not found"},
  };
  for (const auto& k : cases) {
    e->SetFault(k.route, k.fault);
    json out;
    base::Error err = c->get(base::Background(), k.path, &out);
    EXPECT_EQ(err.Text(), k.err);
    // The typed error must still be reachable, since callers may look for it and not just at the
    // text.
    EXPECT_NE(base::As<requestError>(err), nullptr);
    // Cleared after each case, so the fault does not carry over to a later request.
    e->SetFault(k.route, Fault::None);
  }
  json out;
  // Here the engine's own message, read from the JSON body of the 404, follows the status.
  EXPECT_EQ(c->get(base::Background(), "/nope", &out).Text(), "nope: HTTP 404: page not found: /nope");

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the request, so send stops at its first check and explain returns the plain
  // cancellation.
  cancel();
  base::Error err = c->get(ctx, "/info", &out);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Text() << " / " << ctx.Err().Text();
  // The missing requestError is what sets a cancellation apart from a failed request.
  EXPECT_EQ(base::As<requestError>(err), nullptr);
}

// An engine that accepts and never answers: the 10 s deadline of get, and
// the same for ping.
TEST(DockerClient, StallEndsAtTheDeadline) {
  testing::TempDir dir;
  auto e = start(dir.path + "/e.sock");
  auto c = clientFor({e->Socket()});
  // The first ping must come before the stall, or get would have no version for its path.
  ASSERT_FALSE(c->ping(base::Background()));
  // Both requests below stall under this one setting, /_ping as well as /info.
  e->SetFault("/", Fault::Stall);
  base::Error pinged;
  // Run beside the get so that the two waits of 10 s overlap and the test takes about 10 s, not
  // 20.
  std::thread t([&] { pinged = c->ping(base::Background()); });
  json out;
  EXPECT_EQ(c->get(base::Background(), "/info", &out).Text(), "info: no answer within 10s");
  // pinged is written by the thread without a lock, so it may be read only after the join.
  t.join();
  EXPECT_EQ(pinged.Text(), "ping: no answer within 10s");
}

TEST(DockerClient, InventoryOverTCP) {
  // A tcp:// engine, served by an ordinary HTTP server.
  auto srv = base::FakeHTTP::Start([](httplib::Server& s) {
    s.Get("/_ping", [](const httplib::Request&, httplib::Response& r) {
      r.set_header("Api-Version", "1.45");
      r.set_content("OK", "text/plain");
    });
    // Paths under /v1.45/ are the sole inventory routes, so the read below succeeds only if the
    // version offered by /_ping was negotiated first; the test itself never pings.
    s.Get(R"(/v1\.45/(info|containers/json|images/json|networks|volumes))",
          [](const httplib::Request& q, httplib::Response& r) {
            auto inv = fakedocker::Inventory(3);
            // "/v1.45" is 6 characters long, so "/v1.45/containers/json" leaves
            // "/containers/json", the key into the inventory.
            std::string route = q.path.substr(6);
            r.set_content(inv.at(route).dump(), "application/json");
          });
  });
  ASSERT_TRUE(srv);
  options o;
  o.host = "tcp://127.0.0.1:" + std::to_string((*srv)->Port());
  auto c = client::configured(o);
  ASSERT_TRUE(c) << c.error().Text();
  // No TLS option is set, so the base address uses plain http.
  EXPECT_EQ((*c)->base(), "http://127.0.0.1:" + std::to_string((*srv)->Port()));
  auto inv = readInventory(base::Background(), **c);
  ASSERT_TRUE(inv) << inv.error().Text();
  // Matches the 3 passed to Inventory in the handler.
  EXPECT_EQ(inv->containers.size(), 3u);
}

// A tcp:// engine over TLS is trusted through the certificates of ca_file
// alone, with the client pair held since configure.
TEST(DockerClient, PingOverTLS) {
  auto certs = base::MakeTestCerts();
  ASSERT_TRUE(certs) << certs.error().Text();
  const base::TestCerts& t = **certs;
  auto srv = base::FakeHTTP::StartTLS(
      [](httplib::Server& s) {
        s.Get("/_ping", [](const httplib::Request&, httplib::Response& r) {
          r.set_header("Api-Version", "1.45");
          r.set_content("OK", "text/plain");
        });
      },
      t.Cert, t.Key);
  ASSERT_TRUE(srv) << srv.error().Text();
  // ca is a file path for ca_file, and an empty err means that the ping must succeed.
  struct {
    std::string name, ca, err;
  } cases[] = {
      {"its CA", t.CA, ""},
      {"another CA", t.SelfCert, "ping: TLS: the certificate is not trusted; set ca_file to the engine's CA"},
  };
  for (const auto& c : cases) {
    options o;
    o.host = "tcp://127.0.0.1:" + std::to_string((*srv)->Port());
    o.caFile = c.ca;
    // The certificate and key must belong together, because configured checks the pair before any
    // connection.
    o.certFile = t.WrongHostCert;
    o.keyFile = t.WrongHostKey;
    auto cl = client::configured(o);
    // Configuring succeeds in both cases: the other CA is a valid PEM certificate as well, and the
    // mismatch shows during the handshake of the ping.
    ASSERT_TRUE(cl) << c.name << ": " << cl.error().Text();
    EXPECT_EQ((*cl)->base(), "https://127.0.0.1:" + std::to_string((*srv)->Port())) << c.name;
    base::Error err = (*cl)->ping(base::Background());
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.name;
  }
}

// The Docker SDK for Python reads the stand-in engine as it reads an engine,
// which keeps the stand-in faithful to the published API.
TEST(DockerFake, ReadByThePythonSDK) {
  // Debian's Python, whatever python3 comes first on the PATH.
  if (::access("/usr/lib/python3/dist-packages/docker/__init__.py", R_OK) != 0) {
    GTEST_SKIP() << "python3-docker is not installed (scripts/setup installs it)";
  }
  testing::TempDir dir;
  // Three containers, which the SDK's containers and images counts below must both match.
  auto e = start(dir.path + "/e.sock", {.containers = 3});
  std::string id = e->Get("/containers/json")[0]["Id"];
  // The output is one "key=value" line per step, which WaitFor picks up by its key. flush=True
  // matters because the script ends up blocked in the event loop, where buffered lines would never
  // come out.
  std::string script =
      "import docker, sys\n"
      "c = docker.DockerClient(base_url='unix://" + e->Socket() + "', version='auto')\n"
      "print('containers=%d' % len(c.api.containers(all=True)), flush=True)\n"
      "print('images=%d' % len(c.api.images()), flush=True)\n"
      "print('networks=%d' % len(c.api.networks()), flush=True)\n"
      "print('volumes=%d' % len(c.api.volumes()['Volumes']), flush=True)\n"
      "s = c.api.stats('" + id + "', stream=False)\n"
      "print('memory=%d' % s['memory_stats']['usage'], flush=True)\n"
      "print('streaming=yes', flush=True)\n"
      "for ev in c.api.events(decode=True, filters={'type': 'container'}):\n"
      "    print('event=%s' % ev['Action'], flush=True)\n"
      "    break\n";
  auto child = base::Child::Start({"/usr/bin/python3", "-c", script});
  ASSERT_TRUE(child) << child.error().Text();
  // The limit applies to each wait separately, not to the whole script.
  auto within = std::chrono::seconds(20);
  EXPECT_EQ((*child)->WaitFor("containers=", within).value_or("none"), "3") << (*child)->Log();
  EXPECT_EQ((*child)->WaitFor("images=", within).value_or("none"), "3");
  EXPECT_EQ((*child)->WaitFor("networks=", within).value_or("none"), "2");
  EXPECT_EQ((*child)->WaitFor("volumes=", within).value_or("none"), "2");
  EXPECT_EQ((*child)->WaitFor("memory=", within).value_or("none"), "120000000");
  ASSERT_TRUE((*child)->WaitFor("streaming=", within)) << (*child)->Log();
  // "streaming=yes" is printed before the script subscribes, so the test polls until the engine
  // sees an open stream, for at most 400 * 10 ms = 4 s plus overhead.
  for (int i = 0; i < 400 && e->Streams() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The flip must follow the subscription, because the script waits for an event that arrives on
  // its open stream.
  e->Flip(0);
  EXPECT_EQ((*child)->WaitFor("event=", within).value_or("none"), "die") << (*child)->Log();
}

}  // namespace
}  // namespace vantrel::docker
