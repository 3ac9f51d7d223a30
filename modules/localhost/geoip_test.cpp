/*
 * Checks address placement from the text rules up to the built world, with database files made
 * anew for each GeoIP test. SetUp runs the generator script in a temporary folder and skips the
 * test when that fails, so a machine without the Perl module reports skips and not failures. open
 * records a failure and returns null, after which a test stops at its own ASSERT_TRUE. The cache
 * test counts on the limit of 10,000 in the locator, so the two have to change together.
 */
#include "modules/localhost/geoip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/process.h"
#include "modules/localhost/module.h"
#include "modules/localhost/testtree_test.h"

namespace vantrel::localhost {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Dereferences the parse result unchecked, so it is meant for valid literals.
base::Addr addr(std::string_view s) { return *base::ParseAddr(s); }

// The test databases, written by testdata/make_mmdb.pl into a fresh folder.
class GeoIP : public testing::Test {
 protected:
  void SetUp() override {
    auto out = base::Output({"perl", std::string(VANTREL_TESTDATA) + "/make_mmdb.pl", dir.path.string()}, 4096, 30s);
    // Covers both a script that could not be run and one that ran and failed; the skip message
    // picks the matching text.
    if (!out || out->Status != 0) {
      GTEST_SKIP() << "cannot write the test databases (libmaxmind-db-writer-perl): "
                   << (out ? out->Stderr : out.error().Text());
    }
  }
  std::string db(const char* name) const { return (dir.path / name).string(); }
  std::unique_ptr<locator> open(const std::string& city, const std::string& asn) {
    auto l = openGeoIP(city, asn);
    EXPECT_TRUE(l.has_value()) << l.error().Text();
    // Null can also mean that both paths were empty, which openGeoIP does not count as an error.
    return l ? std::move(*l) : nullptr;
  }
  testtree::TempDir dir;
};

const std::string kMaxMind = "GeoLite2 data created by MaxMind (https://www.maxmind.com)";
const std::string kDBIP = "IP geolocation by DB-IP (https://db-ip.com), CC BY 4.0";

TEST(GeoIPText, ScopeAndCredit) {
  for (auto [a, want] : {std::pair{"127.0.0.1", "loopback"}, {"::1", "loopback"}, {"169.254.1.1", "link-local"},
                         {"fe80::1", "link-local"}, {"10.1.2.3", "private"}, {"192.168.0.9", "private"},
                         {"fd00::1", "private"}, {"224.0.0.1", "multicast"}, {"ff02::1", "multicast"},
                         {"203.0.113.7", "public"}}) {
    EXPECT_EQ(scope(addr(a)), want) << a;
  }
  EXPECT_EQ(creditFor("GeoLite2-City"), kMaxMind);
  EXPECT_EQ(creditFor("GeoIP2-ISP"), "GeoIP2 data created by MaxMind (https://www.maxmind.com)");
  EXPECT_EQ(creditFor("DBIP-City-Lite"), kDBIP);
  EXPECT_EQ(creditFor("Other"), "Other");
  // Success with a null pointer means that no placement is configured, so callers check the
  // pointer as well as the result.
  auto none = openGeoIP("", "");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->get(), nullptr);
}

TEST_F(GeoIP, Locates) {
  auto l = open(db("GeoLite2-City.mmdb"), db("GeoLite2-ASN.mmdb"));
  ASSERT_TRUE(l);
  location got = l->locate(addr("203.0.113.7"));
  EXPECT_EQ(got.city, "Testville");
  EXPECT_EQ(got.country, "NZ");
  EXPECT_TRUE(got.place.Known);
  EXPECT_FLOAT_EQ(got.place.Lat, -41.25f);
  EXPECT_EQ(got.asn, 64500u);
  EXPECT_EQ(got.org, "Example Net");
  EXPECT_EQ(got.credit, kMaxMind) << "both databases give the same attribution once";
  model::AttrMap attrs = got.attrs();
  EXPECT_EQ(attrs.at("organization").Str(), "Example Net");
  EXPECT_EQ(attrs.at("asn").Num(), 64500);
  EXPECT_EQ(attrs.at("location_source").Str(), kMaxMind);

  // An IPv6 address takes the sockaddr_in6 branch of the search.
  EXPECT_EQ(l->locate(addr("2001:db8::5")).country, "DE");
  EXPECT_TRUE(l->locate(addr("10.1.2.3")).empty()) << "private addresses are not looked up";
  // This one is public and does reach the databases, unlike the private address above, which stops
  // at the scope check.
  location miss = l->locate(addr("198.51.100.1"));
  EXPECT_TRUE(miss.empty());
  EXPECT_TRUE(miss.attrs().empty()) << "no location_source without a find";
}

TEST_F(GeoIP, AsnOnlyAndMixedCredits) {
  auto asn = open("", db("GeoLite2-ASN.mmdb"));
  ASSERT_TRUE(asn);
  // With no city file that half of the lookup is skipped, so the place stays unknown while the
  // organization is found.
  location got = asn->locate(addr("203.0.113.7"));
  EXPECT_FALSE(got.place.Known);
  EXPECT_EQ(got.city, "");
  EXPECT_EQ(got.country, "");
  EXPECT_EQ(got.org, "Example Net");
  EXPECT_EQ(got.credit, kMaxMind);

  auto mixed = open(db("DBIP-City-Lite.mmdb"), db("GeoLite2-ASN.mmdb"));
  ASSERT_TRUE(mixed);
  // The city credit comes first because the constructor goes through the databases in that order.
  EXPECT_EQ(mixed->locate(addr("203.0.113.7")).credit, kDBIP + "; " + kMaxMind);
}

// Remote entities in the world: location attributes, place and group.
TEST_F(GeoIP, RemotesInTheWorld) {
  // Builds a world from two connections of one host, to a public and a private address, with local
  // ports 50001 and 50002. The locator is the one thing that differs between calls, so it accounts
  // for what differs between the worlds.
  auto remoteWorld = [](locator* geo) {
    auto s = std::make_shared<sample>();
    s->host.name = "box";
    s->socks.emplace();
    for (auto [to, inode] : {std::pair{"203.0.113.7", 1u}, {"10.1.2.3", 2u}}) {
      socket k;
      k.proto = "tcp";
      k.state = 1;
      k.localAddr = addr("192.0.2.7");
      k.localPort = uint16_t(50000 + inode);
      k.remoteAddr = addr(to);
      k.remotePort = 443;
      k.inode = k.cookie = inode;
      s->socks->push_back(k);
    }
    connState st;
    st.viewSample(s);
    buildInput in{"m", true, {}, &st, 60 * base::Second, 500, geo};
    return buildWorld(in, *s);
  };
  // at throws when the entity is missing, so a lost remote fails here and not in a later
  // comparison.
  auto remote = [](const world& w, const char* a) { return w.ents.at(*model::NewEntityRef("m", "localhost/remote", a)); };

  auto asn = open("", db("GeoLite2-ASN.mmdb"));
  world w = remoteWorld(asn.get());
  model::Entity pub = remote(w, "203.0.113.7");
  EXPECT_EQ(pub.Attrs.at("organization").Str(), "Example Net");
  EXPECT_EQ(pub.Attrs.at("asn").Num(), 64500);
  EXPECT_EQ(pub.Attrs.at("location_source").Str(), kMaxMind);
  // The group is the organization when one was found; the private remote below falls back to
  // network.
  EXPECT_EQ(pub.Attrs.at("group").Str(), "Example Net");
  EXPECT_FALSE(pub.Attrs.contains("city"));
  EXPECT_FALSE(pub.Place.Known);
  model::Entity priv = remote(w, "10.1.2.3");
  EXPECT_EQ(priv.Attrs.at("scope").Str(), "private");
  EXPECT_FALSE(priv.Attrs.contains("location_source"));
  EXPECT_EQ(priv.Attrs.at("group").Str(), "network");

  auto both = open(db("GeoLite2-City.mmdb"), db("GeoLite2-ASN.mmdb"));
  model::Entity placed = remote(remoteWorld(both.get()), "203.0.113.7");
  EXPECT_EQ(placed.Attrs.at("city").Str(), "Testville");
  EXPECT_EQ(placed.Attrs.at("country").Str(), "NZ");
  ASSERT_TRUE(placed.Place.Known);
  EXPECT_FLOAT_EQ(placed.Place.Lat, -41.25f);
  // Without a locator the world must still build, just without these attributes.
  EXPECT_FALSE(remote(remoteWorld(nullptr), "203.0.113.7").Attrs.contains("organization"));
}

TEST_F(GeoIP, RefusedFiles) {
  testtree::writeFile(dir.path / "text.mmdb", "not a database\n");
  auto city = fs::path(db("GeoLite2-City.mmdb"));
  fs::copy_file(city, dir.path / "cut.mmdb");
  // The first third keeps the start of the file and loses the end, where the format puts its
  // metadata, so it cannot be opened.
  fs::resize_file(dir.path / "cut.mmdb", fs::file_size(city) / 3);
  // Nothing ever writes to it: opening it for reading would wait for ever.
  ASSERT_EQ(::mkfifo(db("fifo.mmdb").c_str(), 0600), 0);
  // err is a prefix: for the damaged files it ends at the path, so the library's own wording is
  // not pinned.
  struct {
    std::string city, asn, err;
  } cases[] = {
      {db("GeoLite2-ASN.mmdb"), "", "geoip city: " + db("GeoLite2-ASN.mmdb") + " is an ASN database (GeoLite2-ASN)"},
      {"", db("GeoLite2-City.mmdb"),
       "geoip asn: " + db("GeoLite2-City.mmdb") + " is not an ASN database (GeoLite2-City)"},
      {db("missing.mmdb"), "", "geoip city: open " + db("missing.mmdb") + ": no such file or directory"},
      {db("text.mmdb"), "", "geoip city: " + db("text.mmdb")},
      {db("cut.mmdb"), "", "geoip city: " + db("cut.mmdb")},
      {db("fifo.mmdb"), "", "geoip city: " + db("fifo.mmdb") + " is not a regular file"},
      {"", dir.path.string(), "geoip asn: " + dir.path.string() + " is not a regular file"},
  };
  for (const auto& c : cases) {
    auto l = openGeoIP(c.city, c.asn);
    ASSERT_FALSE(l.has_value()) << c.err;
    EXPECT_TRUE(l.error().Text().starts_with(c.err)) << l.error().Text();
  }

  // A good configuration goes in first, so the bad file is met on a reconfiguration. The expected
  // line number depends on what testtree::config puts around the text, in which city is the third
  // line.
  Module m;
  ASSERT_TRUE(m.Configure(base::Background(), testtree::config("interval: 1s")).ok());
  base::Error err =
      m.Configure(base::Background(), testtree::config("connections: true\ngeoip:\n  city: " + db("text.mmdb")));
  EXPECT_TRUE(err.Text().starts_with("line 7: geoip city: ")) << err.Text();
}

TEST_F(GeoIP, CacheHoldsTenThousandThenStartsAgain) {
  auto l = open(db("GeoLite2-City.mmdb"), "");
  ASSERT_TRUE(l);
  const base::Addr found = addr("203.0.113.7");
  ASSERT_EQ(l->locate(found).city, "Testville");
  // With the address found above this makes 1 + 9,999 = 10,000 entries. The two low bytes spell i,
  // so each address is new: 9,999 gives 198.51.39.15.
  for (int i = 1; i < 10000; i++) {
    l->locate(base::Addr::From4({198, 51, uint8_t(i >> 8), uint8_t(i)}));
  }
  l->close();  // from here on, only the cache can answer
  EXPECT_EQ(l->locate(found).city, "Testville") << "10,000 addresses stay cached";
  // A new address meets the full cache, so everything is dropped before a lookup that has no
  // database left to ask. The order of these three checks matters, as this one destroys what the
  // first relies on.
  EXPECT_TRUE(l->locate(addr("198.18.0.1")).empty());
  EXPECT_TRUE(l->locate(found).empty()) << "the miss past 10,000 emptied the cache";
}

}  // namespace
}  // namespace vantrel::localhost
