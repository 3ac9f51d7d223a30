/*
 * These tests pin the exact error text of the options checks, so both the wording and the order of
 * the problems matter. Each case starts from valid(), changes one or two fields and compares the
 * whole text from validate(). The CA file test goes further, through configured() with files in a
 * temporary folder, and looks at the client's auth text and request URLs.
 */
#include "modules/proxmox/options.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/format.h"
#include "modules/proxmox/client.h"
#include "modules/proxmox/fixture_test.h"

namespace vantrel::proxmox {
namespace {

using testing::TempDir;

// A set of options that passes every check, so an error in a test comes from what that test
// changed. SecretEnv only names a variable and no test here sets it, so validate() has to pass
// without finding a value.
options valid() {
  options o;
  o.URL = "https://h:8006";
  o.TokenID = "root@pam!vantrel";
  o.Secret.SecretEnv = "PVE_SECRET";
  return o;
}

TEST(ProxmoxOptions, URLs) {
  struct tc {
    std::string url, path, err;
  };
  const tc cases[] = {
      {"https://h:8006", "/api2/json", ""},
      {"https://h:8006/", "/api2/json", ""},
      {"https://h/pve/", "/pve/api2/json", ""},
      {"HTTPS://h", "/api2/json", ""},
      {"https://h/api2/json", "/api2/json/api2/json", ""},
      {"", "", "url is required, as https://<host>:8006"},
      {"http://h", "", "url must be https:// with a host"},
      {"https://", "", "url must be https:// with a host"},
      {"https://root:pw@h:8006", "", "url must not hold credentials; use token_id and secret_file, secret_env or secret_keyring"},
      {"https://root@h", "", "url must not hold credentials; use token_id and secret_file, secret_env or secret_keyring"},
      {"https://h/?x=1", "", "url must not have a query or fragment"},
      {"https://h/#top", "", "url must not have a query or fragment"},
  };
  for (const tc& c : cases) {
    options o = valid();
    o.URL = c.url;
    base::Error err = o.validate();
    EXPECT_EQ(err.Text(), c.err) << c.url;
    if (c.err.empty()) {
      EXPECT_EQ(o.base.path, c.path) << c.url;
    }
  }
}

TEST(ProxmoxOptions, TokenAndSecret) {
  struct tc {
    std::string token;
    std::string file, env;
    std::string err;
  };
  const std::string shape = "token_id must be <user>@<realm>!<name>";
  // The name after "!" must begin with a letter: "x_1-2.3" passes and "1abc" does not. The last
  // row has a good token but neither source, which gives the missing-secret message.
  const tc cases[] = {
      {"root@pam!vantrel", "", "E", ""},
      {"a.b@pve!x_1-2.3", "", "E", ""},
      {"root@pam!1abc", "", "E", shape},
      {"root@pam", "", "E", shape},
      {"root@pam!", "", "E", shape},
      {"@pam!x", "", "E", shape},
      {"ro ot@pam!x", "", "E", shape},
      {"root@p:am!x", "", "E", shape},
      {"", "", "E", "token_id is required, as <user>@<realm>!<name>"},
      {"root@pam!x", "", "", "needs the token's secret: secret_file, secret_env or secret_keyring"},
  };
  for (const tc& c : cases) {
    options o = valid();
    o.TokenID = c.token;
    o.Secret.SecretFile = c.file;
    o.Secret.SecretEnv = c.env;
    EXPECT_EQ(o.validate().Text(), c.err) << c.token;
  }
  // Two sources: the shared check's own message, not the missing-secret one.
  options o = valid();
  // valid() already names an environment variable, so adding a file makes two sources.
  o.Secret.SecretFile = "/x";
  base::Error err = o.validate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), o.Secret.Validate().Text());
}

TEST(ProxmoxOptions, ZonesAndAllProblemsInOrder) {
  options o = valid();
  // The long name makes 1002 entries. It also has no zone, yet only the count is expected, so too
  // many zones must end the check before single entries are looked at.
  for (int i = 0; i < 1001; i++) o.Zones[base::Sprintf("n%d", i)] = "z";
  o.Zones[std::string(200, 'x')] = "";
  EXPECT_EQ(o.validate().Text(), "zones names 1002 nodes; at most 1000");

  o.Zones.clear();
  // 128 bytes is still allowed; 129 is the first length refused.
  o.Zones["a"] = std::string(128, 'z');
  EXPECT_FALSE(o.validate());
  o.Zones["b"] = std::string(129, 'z');
  o.Zones["c"] = "";
  o.Zones[std::string(129, 'n')] = "";
  // Problems follow the map's key order. The overlong name also has an empty zone but gives one
  // line, and that line does not print the name.
  EXPECT_EQ(o.validate().Text(),
            "zones: b's zone is longer than 128 bytes\nzones: c has no zone\nzones: a node name is longer than 128 bytes");

  // Starts from the defaults, so the url is empty; its problem comes after the interval and
  // max_guests ones.
  options bad;
  bad.Interval = 500 * base::Millisecond;
  bad.MaxGuests = 0;
  bad.TokenID = "root@pam!x";
  bad.Secret.SecretEnv = "E";
  EXPECT_EQ(bad.validate().Text(),
            "interval 500ms must be between 1s and 1h\nmax_guests 0 must be between 1 and 100000\n"
            "url is required, as https://<host>:8006");
}

TEST(ProxmoxOptions, CAFileAndConfigured) {
  TempDir d;
  std::ofstream(d.path + "/not.pem") << "no certificate here\n";
  std::ofstream(d.path + "/secret") << "s3cret\n";
  options o = valid();
  // The variable has to go, because two sources would be a problem of their own.
  o.Secret.SecretEnv.clear();
  o.Secret.SecretFile = d.path + "/secret";
  o.CAFile = d.path + "/not.pem";
  auto c = configured(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "ca_file holds no PEM certificate: " + d.path + "/not.pem");

  // The markers alone do not make a certificate.
  std::ofstream(d.path + "/junk.pem") << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  o.CAFile = d.path + "/junk.pem";
  c = configured(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "ca_file holds no PEM certificate: " + d.path + "/junk.pem");

  o.CAFile = d.path + "/missing.pem";
  c = configured(o);
  ASSERT_FALSE(c);
  // Only the prefix is compared, leaving the rest of the message free to vary.
  EXPECT_TRUE(c.error().Text().starts_with("ca_file: ")) << c.error().Text();

  o.CAFile.clear();
  c = configured(o);
  ASSERT_TRUE(c) << c.error().Text();
  // The secret file ends in a newline, which must not reach the auth text.
  EXPECT_EQ((*c)->auth, "PVEAPIToken=root@pam!vantrel=s3cret");
  EXPECT_EQ((*c)->urlFor("cluster/status", nullptr), "https://h:8006/api2/json/cluster/status");
  // The pairs are given with timeframe first, but the URL must list cf first.
  query q{{"timeframe", "hour"}, {"cf", "AVERAGE"}};
  EXPECT_EQ((*c)->urlFor("nodes/pve1/rrddata", &q), "https://h:8006/api2/json/nodes/pve1/rrddata?cf=AVERAGE&timeframe=hour");
}

TEST(ProxmoxOptions, Helpers) {
  EXPECT_EQ(tokenUser("root@pam!x"), "root@pam");
  EXPECT_EQ(tokenUser("root@pam"), "root@pam");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(expandHome("~/ca.pem"), "/home/u/ca.pem");
  EXPECT_EQ(expandHome("~"), "~");
  EXPECT_EQ(expandHome("/etc/ca.pem"), "/etc/ca.pem");
  // The slash is escaped too, so a name stays one path segment and cannot add a level.
  EXPECT_EQ(*segment("pve 1/x"), "pve%201%2Fx");
  EXPECT_FALSE(segment(".."));
  EXPECT_FALSE(segment("."));
  EXPECT_FALSE(segment(""));
}

}  // namespace
}  // namespace vantrel::proxmox
