// Options checks, engine addresses, the Docker environment and versions.
#include "modules/docker/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "base/testhttp/http_fake.h"
#include "modules/docker/client.h"
#include "modules/docker/fixture_test.h"

namespace vantrel::docker {
namespace {

using testing::configOf;

// Clears the Docker environment for one test and restores nothing: every
// test here sets what it needs.
struct cleanEnv {
  // The variables are dropped before the test body, so settings of the machine running the tests
  // cannot change a result, and again on the way out, so values one test sets do not reach the
  // next.
  cleanEnv() {
    for (const char* v : {"DOCKER_HOST", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH"}) ::unsetenv(v);
  }
  ~cleanEnv() {
    for (const char* v : {"DOCKER_HOST", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH"}) ::unsetenv(v);
  }
};

// Runs the two steps a module's options go through, decoding and then client::configured, and
// gives the error text of the step that failed or "" when both pass. A decoding error returns
// before out is written; after that, out is filled even when client::configured fails, so a test
// can look at the options in both cases.
std::string configure(const std::string& flow, options* out = nullptr) {
  options o;
  if (base::Error err = configOf(flow).Decode(o)) return err.Text();
  auto c = client::configured(o);
  if (out != nullptr) *out = o;
  return c ? "" : c.error().Text();
}

// A row with an err expects a refusal with exactly that text, and a row without one expects a
// network and an address. The good rows pin down that a path after a tcp port is dropped, that an
// IPv6 address keeps its brackets, and that the slashes of an npipe host become backslashes.
TEST(DockerOptions, Hosts) {
  struct {
    std::string host, network, addr, err;
  } cases[] = {
      {"unix://", "", "", "host unix://: needs a path"},
      {"tcp://10.0.0.5", "", "", "host tcp://10.0.0.5: needs a host and port"},
      {"ssh://x", "", "", "host ssh://x: want unix://, npipe:// or tcp://"},
      {"/var/run/docker.sock", "", "", "host /var/run/docker.sock: want unix://, npipe:// or tcp://"},
      {"tcp://10.0.0.5:2376/some/path", "tcp", "10.0.0.5:2376", ""},
      {"tcp://[::1]:2375", "tcp", "[::1]:2375", ""},
      {"unix:///run/x.sock", "unix", "/run/x.sock", ""},
      {"npipe:////./pipe/docker_engine", "npipe", "\\\\.\\pipe\\docker_engine", ""},
  };
  for (const auto& c : cases) {
    auto ep = parseHost(c.host);
    // The refused rows leave the loop body here, because ep holds no endpoint to compare for them.
    if (!c.err.empty()) {
      ASSERT_FALSE(ep) << c.host;
      EXPECT_EQ(ep.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(ep) << c.host << ": " << ep.error().Text();
    EXPECT_EQ(ep->network, c.network);
    EXPECT_EQ(ep->addr, c.addr);
  }
}

// These options decode without error and are refused by client::configured. The first row breaks
// two limits at once and expects both messages, one per line, so the check must gather faults and
// not stop at the first.
TEST(DockerOptions, Validation) {
  cleanEnv env;
  struct {
    std::string flow, err;
  } cases[] = {
      {"{interval: 2h, max_sampled: 0}",
       "line 7: interval 2h0m0s must be between 1s and 1h\nmax_sampled 0 must be between 1 and 500"},
      {"{stats_interval: 500ms}", "line 7: stats_interval 500ms must be between 1s and 5m"},
      {"{max_containers: 100001}", "line 7: max_containers 100001 must be between 1 and 100000"},
      {"{key_file: k.pem}", "line 7: cert_file and key_file go together"},
      {"{cert_file: c.pem}", "line 7: cert_file and key_file go together"},
      {"{tls: true}", "line 7: ca_file, cert_file, key_file and tls are for a tcp:// host"},
      {"{host: 'unix:///x.sock', tls: true}", "line 7: ca_file, cert_file, key_file and tls are for a tcp:// host"},
      {"{host: 'tcp://h:1', ca_file: /nonexistent/ca.pem}",
       "line 7: ca_file: open /nonexistent/ca.pem: no such file or directory"},
      {"{colour: red}", ""},  // unknown keys: the decoder's message, checked below
  };
  for (const auto& c : cases) {
    // The row with an empty err fails in Decode already, which the assertion below would reject,
    // so it is left to the separate check after the loop.
    if (c.err.empty()) continue;
    options o;
    // An error object counts as true when it holds an error, so ASSERT_FALSE here means that
    // decoding succeeded.
    ASSERT_FALSE(configOf(c.flow).Decode(o)) << c.flow;
    auto cl = client::configured(o);
    ASSERT_FALSE(cl) << c.flow;
    // The client's message carries no position, so the prefix is put in front here to match the
    // table's full text.
    EXPECT_EQ("line 7: " + cl.error().Text(), c.err) << c.flow;
  }
  options o;
  // An unknown key is refused by the decoder, before any client is made. Just the part naming the
  // key is matched, which leaves the rest of the message free to change.
  base::Error err = configOf("{colour: red}").Decode(o);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("unknown option \"colour\""), std::string::npos) << err.Text();
}

// The TLS files are read and checked when the options are: a ca_file must
// hold a certificate that parses, and cert_file and key_file must load as
// one pair.
TEST(DockerOptions, TLSFilesAreCheckedAtConfigure) {
  cleanEnv env;
  auto certs = base::MakeTestCerts();
  ASSERT_TRUE(certs) << certs.error().Text();
  // t refers into what certs holds, so certs has to stay in scope for as long as the table's paths
  // are used.
  const base::TestCerts& t = **certs;
  testing::TempDir dir;
  const std::string junk = dir.path + "/junk.pem", plain = dir.path + "/plain.txt";
  // The stream is a temporary that closes at the end of the statement, so the content is on disk
  // before configure opens the file.
  std::ofstream(junk) << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  std::ofstream(plain) << "no certificate here\n";
  const char* home = std::getenv("HOME");
  // The old value is copied into a string, because the setenv that follows may invalidate the
  // pointer getenv returned. HOME then names the temporary folder, which lets the rows with a
  // leading ~/ find their files there.
  std::string was = home != nullptr ? home : "";
  ::setenv("HOME", dir.path.c_str(), 1);
  struct {
    std::string name, opts, err;  // err empty: configured
  } cases[] = {
      {"the CA", "ca_file: '" + t.CA + "'", ""},
      {"markers around junk", "ca_file: '~/junk.pem'", "ca_file holds no PEM certificate: ~/junk.pem"},
      {"no PEM at all", "ca_file: '" + plain + "'", "ca_file holds no PEM certificate: " + plain},
      {"a CA folder", "ca_file: '" + dir.path + "'", "ca_file: read " + dir.path + ": is a directory"},
      {"a pair", "cert_file: '" + t.Cert + "', key_file: '" + t.Key + "'", ""},
      {"a pair and the CA", "ca_file: '" + t.CA + "', cert_file: '" + t.Cert + "', key_file: '" + t.Key + "'", ""},
      {"a missing certificate", "cert_file: '~/none.pem', key_file: '" + t.Key + "'",
       "cert_file, key_file: open " + dir.path + "/none.pem: no such file or directory"},
      {"a missing key", "cert_file: '" + t.Cert + "', key_file: '~/none.key'",
       "cert_file, key_file: open " + dir.path + "/none.key: no such file or directory"},
      {"a certificate folder", "cert_file: '" + dir.path + "', key_file: '" + t.Key + "'",
       "cert_file, key_file: read " + dir.path + ": is a directory"},
      {"junk as the certificate", "cert_file: '" + junk + "', key_file: '" + t.Key + "'",
       "cert_file, key_file: " + junk + " holds no PEM certificate"},
      {"a certificate as the key", "cert_file: '" + t.Cert + "', key_file: '" + t.CA + "'",
       "cert_file, key_file: " + t.CA + " holds no unencrypted PEM private key"},
      {"another pair's key", "cert_file: '" + t.Cert + "', key_file: '" + t.WrongHostKey + "'",
       "cert_file, key_file: the private key of " + t.WrongHostKey + " does not match the certificate of " + t.Cert},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(configure("{host: 'tcp://10.0.0.5:2376', " + c.opts + "}"), c.err) << c.name;
  }
  ::setenv("HOME", was.c_str(), 1);
}

TEST(DockerOptions, DockerEnvironment) {
  cleanEnv env;
  testing::TempDir dir;
  // One letter is no valid PEM, so the checks of endpoints below also show that it fills in the
  // paths without parsing the files.
  for (const char* f : {"ca.pem", "cert.pem", "key.pem"}) std::ofstream(dir.path + "/" + f) << "x";
  ::setenv("DOCKER_HOST", "ssh://box", 1);
  // The message starts with DOCKER_HOST and not with host, which tells the user where the bad
  // address came from.
  EXPECT_EQ(configure(""), "DOCKER_HOST ssh://box: want unix://, npipe:// or tcp://");

  // The host option wins: DOCKER_HOST is not read at all.
  options o;
  EXPECT_EQ(configure("{host: 'unix:///x.sock'}", &o), "");
  EXPECT_FALSE(o.tlsSet());

  ::setenv("DOCKER_HOST", "tcp://10.0.0.5:2376", 1);
  ::setenv("DOCKER_TLS_VERIFY", "1", 1);
  ::setenv("DOCKER_CERT_PATH", dir.path.c_str(), 1);
  // endpoints writes the TLS settings it finds in the environment into the options it is given.
  // Starting from empty options makes sure that the values checked below come from this call.
  o = {};
  auto eps = endpoints(o);
  ASSERT_TRUE(eps);
  EXPECT_EQ(eps->front(), (endpoint{"tcp", "10.0.0.5:2376"}));
  EXPECT_TRUE(o.tls);
  EXPECT_EQ(o.caFile, dir.path + "/ca.pem");
  EXPECT_EQ(o.certFile, dir.path + "/cert.pem");
  EXPECT_EQ(o.keyFile, dir.path + "/key.pem");

  // With key.pem gone, cert.pem is still in the folder, yet neither path may be set: half a pair
  // would break the rule that cert_file and key_file go together. TLS itself stays on.
  std::filesystem::remove(dir.path + "/key.pem");
  o = {};
  ASSERT_TRUE(endpoints(o));
  EXPECT_TRUE(o.tls);
  EXPECT_EQ(o.certFile, "");
  EXPECT_EQ(o.keyFile, "");

  // A socket named by DOCKER_HOST with TLS variables set is refused.
  ::setenv("DOCKER_HOST", "unix:///x.sock", 1);
  EXPECT_EQ(configure(""), "ca_file, cert_file, key_file and tls are for a tcp:// host");
}

// The whole list is compared, so the order counts as well as the content: the system Docker socket
// comes first, then the sockets under the runtime folder, the system Podman socket and the one in
// the home folder.
TEST(DockerOptions, DefaultSockets) {
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  ::setenv("HOME", "/home/u", 1);
  std::vector<std::string> got;
  for (const endpoint& e : defaultEndpoints()) got.push_back(e.addr);
  EXPECT_EQ(got, (std::vector<std::string>{"/var/run/docker.sock", "/run/user/1000/docker.sock",
                                           "/run/user/1000/podman/podman.sock", "/run/podman/podman.sock",
                                           "/home/u/.docker/run/docker.sock"}));
}

// Versions compare part by part as numbers, so 2.0 is newer than 1.47 although its second part is
// smaller. Equal versions are not older, a third part does not upset the comparison, and text that
// is no number ranks below 1.0.
TEST(DockerOptions, Versions) {
  struct {
    const char *a, *b;
    bool older;
  } cases[] = {{"1.41", "1.47", true}, {"1.51", "1.47", false}, {"2.0", "1.47", false},
               {"1.47", "1.47", false}, {"1.43.1", "1.47", true}, {"x.y", "1.0", true}};
  for (const auto& c : cases) EXPECT_EQ(older(c.a, c.b), c.older) << c.a << " " << c.b;
}

}  // namespace
}  // namespace vantrel::docker
