/*
 * Tests the client against local TLS servers: which path and Authorization header reach the
 * server, what text each failure yields, and that the secret, user and host stay out of it.
 * Clients are built through configured(), with the secret and CA file that a Live fixture writes
 * to its temporary folder, and mostly ask for cluster/status. Answer faults are switched on in the
 * fake cluster while one client meets them in turn, whereas each transport failure needs a client
 * with its own URL or CA. The scrubbing test needs no server and fills in a bare client by hand.
 */
#include "modules/proxmox/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testhttp/http_fake.h"
#include "modules/proxmox/fixture_test.h"
#include "modules/proxmox/world.h"

namespace vantrel::proxmox {
namespace {

using testing::Live;

// An empty ca selects the fixture's own ca.pem; pass one only when the server at url has a
// certificate from another authority. A failed configuration is recorded with EXPECT and gives
// null, because ASSERT cannot be used in a function that returns a value.
std::shared_ptr<const client> clientFor(const Live& l, const std::string& url, const std::string& ca = "") {
  options o;
  o.URL = url;
  o.TokenID = fakeproxmox::kTokenID;
  o.Secret.SecretFile = l.dir.path + "/secret";
  o.CAFile = ca.empty() ? l.dir.path + "/ca.pem" : ca;
  auto c = configured(o);
  EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  return c ? *c : nullptr;
}

// The decoded rows are dropped, as callers only look at the error. An empty error, which tests as
// false, means success.
base::Error readStatus(const client& c) {
  std::vector<statusEntry> rows;
  return c.get(base::Background(), "cluster/status", [&](const nlohmann::json& d) { return decodeStatus(d, rows); });
}

// The secret, the token ID, its user and the host never show.
void expectClean(const Live& l, const std::string& text) {
  EXPECT_EQ(text.find(l.cluster->Secret()), std::string::npos) << text;
  EXPECT_EQ(text.find("test@pve"), std::string::npos) << text;
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
}

TEST(ProxmoxClient, PathsUnderTheBase) {
  Live l;
  auto certs = base::MakeTestCerts();
  ASSERT_TRUE(certs);
  // The handler runs on the server's threads, so seen is locked there and again when the test
  // reads it.
  std::mutex mu;
  std::vector<std::string> seen;
  auto srv = base::FakeHTTP::StartTLS(
      [&](httplib::Server& s) {
        // Matching every path lets a wrongly joined one show up in seen instead of ending as a
        // 404.
        s.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard g(mu);
          seen.push_back(req.path + " " + req.get_header_value("Authorization"));
          res.set_content(R"({"data":[{"type":"cluster","name":"lab","quorate":1,"nodes":2}]})", "application/json");
        });
      },
      (*certs)->Cert, (*certs)->Key);
  ASSERT_TRUE(srv);
  std::string auth = std::string("PVEAPIToken=") + fakeproxmox::kTokenID + "=" + l.cluster->Secret();
  // parseURL drops one trailing slash before it appends /api2/json, so both suffixes must lead to
  // the same path.
  for (std::string suffix : {"", "/"}) {
    auto c = clientFor(l, (*srv)->URL() + suffix, (*certs)->CA);
    ASSERT_FALSE(readStatus(*c));
  }
  auto c = clientFor(l, (*srv)->URL() + "/pve/", (*certs)->CA);
  ASSERT_FALSE(readStatus(*c));
  std::lock_guard g(mu);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "/api2/json/cluster/status " + auth);
  EXPECT_EQ(seen[1], "/api2/json/cluster/status " + auth);
  EXPECT_EQ(seen[2], "/pve/api2/json/cluster/status " + auth);
}

TEST(ProxmoxClient, FailuresAreExplainedAndScrubbed) {
  Live l;
  auto c = clientFor(l, l.cluster->URL());
  // A good read first shows that the set-up works, so the failures below come from the faults.
  ASSERT_FALSE(readStatus(*c));
  struct tc {
    fakeproxmox::Fault fault;
    std::string text;
    // 0 stands for an error that wraps no statusError: the answer arrived, but its body was
    // refused.
    int status;
  };
  const tc cases[] = {
      {fakeproxmox::Fault::Redirect,
       "cluster/status: HTTP 302: redirects are not followed; set url to the cluster's own address", 302},
      {fakeproxmox::Fault::Unauthorized,
       "cluster/status: authentication failed (HTTP 401); check token_id, its secret and its privileges", 401},
      {fakeproxmox::Fault::Forbidden,
       "cluster/status: authentication failed (HTTP 403); check token_id, its secret and its privileges", 403},
      {fakeproxmox::Fault::ServerError, "cluster/status: HTTP 500", 500},
      {fakeproxmox::Fault::Garbage, "cluster/status: unreadable answer", 0},
      {fakeproxmox::Fault::Endless, "cluster/status: unreadable answer", 0},
      {fakeproxmox::Fault::Deep, "cluster/status: unreadable answer", 0},
      {fakeproxmox::Fault::Wide, "cluster/status: unreadable answer", 0},
  };
  for (const tc& t : cases) {
    l.cluster->SetFault("cluster/status", t.fault);
    base::Error err = readStatus(*c);
    EXPECT_EQ(err.Text(), t.text);
    const statusError* s = base::As<statusError>(err);
    EXPECT_EQ(s != nullptr ? s->status : 0, t.status) << t.text;
    expectClean(l, err.Text());
  }
  // Cleared so that the wrong-secret read at the end gets its 401 from the token check, not from a
  // leftover fault.
  l.cluster->SetFault("cluster/status", fakeproxmox::Fault::None);

  // A member of another JSON type makes the answer unreadable.
  std::vector<statusEntry> rows;
  // The fetched answer is not what fails here. decodeStatus must refuse the hand-made row, && then
  // skips d, and the false result makes call report the answer as unreadable.
  base::Error err = c->get(base::Background(), "cluster/resources", [&](const nlohmann::json& d) {
    std::vector<statusEntry> r;
    return decodeStatus(nlohmann::json::array({{{"type", 5}}}), r) && decodeStatus(d, rows);
  });
  EXPECT_EQ(err.Text(), "cluster/resources: unreadable answer");

  // Wrong secret.
  auto bad = std::make_shared<client>(*c);
  // configured() hands out a const client, so the header is changed on a copy and c keeps its
  // valid token.
  bad->auth = std::string("PVEAPIToken=") + fakeproxmox::kTokenID + "=wrong";
  EXPECT_EQ(readStatus(*bad).Text(),
            "cluster/status: authentication failed (HTTP 401); check token_id, its secret and its privileges");
}

TEST(ProxmoxClient, TransportFailures) {
  Live l;
  auto certs = base::MakeTestCerts();
  ASSERT_TRUE(certs);
  struct tc {
    std::string url, ca, text;
  };
  // In order: an https URL that points at the plain HTTP port, a CA that did not sign the
  // cluster's certificate, a port nobody listens on, and a name under .invalid, which is reserved
  // and never resolves.
  const tc cases[] = {
      {"https" + l.cluster->PlainURL().substr(4), "", "cluster/status: TLS: the server does not answer TLS"},
      {l.cluster->URL(), (*certs)->CA,
       "cluster/status: TLS: the certificate is not trusted; set ca_file to the cluster's CA for a self-signed cluster"},
      {"https://localhost:" + std::to_string(base::ClosedPort()), "", "cluster/status: connection refused"},
      {"https://no-such-host.invalid", "", "cluster/status: no such host"},
  };
  for (const tc& t : cases) {
    auto c = clientFor(l, t.url, t.ca);
    ASSERT_TRUE(c);
    base::Error err = readStatus(*c);
    EXPECT_EQ(err.Text(), t.text) << t.url;
    EXPECT_EQ(err.Text().find("localhost"), std::string::npos);
    expectClean(l, err.Text());
  }
  // A certificate for another name.
  auto srv = base::FakeHTTP::StartTLS([](httplib::Server&) {}, (*certs)->WrongHostCert, (*certs)->WrongHostKey);
  ASSERT_TRUE(srv);
  // The right CA is given, so the chain verifies and only the host name is left to fail.
  auto c = clientFor(l, (*srv)->URL(), (*certs)->CA);
  EXPECT_EQ(readStatus(*c).Text(), "cluster/status: TLS: the certificate is not for the url's host");
}

TEST(ProxmoxClient, ScrubReplacesEverySecretLeftToRight) {
  client c;
  // Longer entries stand before their own prefixes. With "root@pam" ahead of "root@pam!tok", the
  // text would keep "!tok" after the replacement.
  c.secrets = {"s3cret", "root@pam!tok", "root@pam", "pve.lan:8006", "pve.lan"};
  EXPECT_EQ(c.scrub("root@pam!tok=s3cret at pve.lan:8006 (pve.lan) by root@pam"),
            "[redacted]=[redacted] at [redacted] ([redacted]) by [redacted]");
}

TEST(ProxmoxClient, CancelledCallPassesThrough) {
  Live l;
  auto c = clientFor(l, l.cluster->URL());
  l.cluster->SetFault("cluster/status", fakeproxmox::Fault::Stall);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The stalled answer keeps the call waiting, and the 100 ms give it time to get there before the
  // cancel.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  std::vector<statusEntry> rows;
  base::Error err = c->get(ctx, "cluster/status", [&](const nlohmann::json& d) { return decodeStatus(d, rows); });
  EXPECT_EQ(base::As<statusError>(err), nullptr);
  // Failures carry the request's path as a prefix; its absence shows that a cancelled call is
  // passed on without that explanation.
  EXPECT_EQ(err.Text().find("cluster/status"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace vantrel::proxmox
