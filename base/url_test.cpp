#include "base/url.h"

#include <gtest/gtest.h>

#include "base/path.h"

namespace vantrel::base {
namespace {

TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  } cases[] = {
      {"localhost:80", "localhost", "80", nullptr},
      {"127.0.0.1:9090", "127.0.0.1", "9090", nullptr},
      {"[::1]:443", "::1", "443", nullptr},
      {"[fe80::1%eth0]:22", "fe80::1%eth0", "22", nullptr},
      {":8080", "", "8080", nullptr},
      {"host:", "host", "", nullptr},
      {"[]:1", "", "1", nullptr},
      {"example.com", nullptr, nullptr, "address example.com: missing port in address"},
      {"::1", nullptr, nullptr, "address ::1: too many colons in address"},
      {"1:2:3", nullptr, nullptr, "address 1:2:3: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]80", nullptr, nullptr, "address [::1]80: missing port in address"},
      {"[::1]:80:90", nullptr, nullptr, "address [::1]:80:90: too many colons in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
      {"[a]]:80", nullptr, nullptr, "address [a]]:80: missing port in address"},
      {"", nullptr, nullptr, "missing port in address"},
  };
  for (const Case& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
      EXPECT_EQ(SplitHostPort(JoinHostPort(r->first, r->second)).value(), *r);
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
}

TEST(ParseURL, Parts) {
  struct Case {
    const char* in;
    URL want;
  } cases[] = {
      {"https://user:pa%20ss@Example.com:8443/a/b%2Fc?x=1&y=2#frag",
       {"https", "user:pa%20ss", "Example.com", "8443", "/a/b%2Fc", "x=1&y=2", "frag", true, true, true}},
      {"HTTP://[::1]:9090/metrics", {"http", "", "::1", "9090", "/metrics", "", "", true, false, false}},
      {"http://[fe80::1%25eth0]/", {"http", "", "fe80::1%eth0", "", "/", "", "", true, false, false}},
      {"unix:///run/x.sock", {"unix", "", "", "", "/run/x.sock", "", "", true, false, false}},
      {"http://host:/", {"http", "", "host", "", "/", "", "", true, false, false}},
      {"mailto:someone@example.com", {"mailto", "", "", "", "someone@example.com", "", "", false, false, false}},
      {"/relative/path?q", {"", "", "", "", "/relative/path", "q", "", false, true, false}},
      {"a/b#", {"", "", "", "", "a/b", "", "", false, false, true}},
      {"//cdn.example.org/x", {"", "", "cdn.example.org", "", "/x", "", "", true, false, false}},
      {"", {}},
  };
  for (const Case& c : cases) {
    auto r = ParseURL(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    const URL& u = *r;
    EXPECT_EQ(u.scheme, c.want.scheme) << c.in;
    EXPECT_EQ(u.userInfo, c.want.userInfo) << c.in;
    EXPECT_EQ(u.host, c.want.host) << c.in;
    EXPECT_EQ(u.port, c.want.port) << c.in;
    EXPECT_EQ(u.path, c.want.path) << c.in;
    EXPECT_EQ(u.rawQuery, c.want.rawQuery) << c.in;
    EXPECT_EQ(u.fragment, c.want.fragment) << c.in;
    EXPECT_EQ(u.hasAuthority, c.want.hasAuthority) << c.in;
    EXPECT_EQ(u.hasQuery, c.want.hasQuery) << c.in;
    EXPECT_EQ(u.hasFragment, c.want.hasFragment) << c.in;
  }
}

TEST(ParseURL, Errors) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"http://host:abc/", R"(parse "http://host:abc/": invalid port ":abc" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://[1.2.3.4]/", R"(parse "http://[1.2.3.4]/": invalid IP-literal "1.2.3.4")"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://a:1:2/", R"(parse "http://a:1:2/": invalid character ":" in host name)"},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x/?q=%4", R"(parse "http://x/?q=%4": invalid URL escape "%4")"},
      {"http://x/a b", R"(parse "http://x/a b": invalid character " " in path)"},
      {"http://x/\n", R"(parse "http://x/\n": net/url: invalid control character in URL)"},
      {"http://us er@x/", R"(parse "http://us er@x/": net/url: invalid userinfo)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
  };
  for (const Case& c : cases) {
    auto r = ParseURL(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

// Escapes in a host and in an IPv6 zone follow Go's rules: a host may escape
// only bytes past ASCII (and "%25"), a zone only what it could write plainly
// (and a space); the host comes out decoded.
TEST(ParseURL, HostEscapes) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: refused with err
    const char* err;
  } cases[] = {
      {"http://x%41.com/", nullptr, R"(invalid URL escape "%41")"},
      {"http://x%2e.com/", nullptr, R"(invalid URL escape "%2e")"},
      {"http://x%7F/", nullptr, R"(invalid URL escape "%7F")"},
      {"http://x%4/", nullptr, R"(invalid URL escape "%4")"},
      {"http://x%zz:80/", nullptr, R"(invalid URL escape "%zz")"},
      {"http://caf%C3%A9.example/", "caf\xc3\xa9.example", nullptr},
      {"http://caf\xc3\xa9.example/", "caf\xc3\xa9.example", nullptr},
      {"http://a%25b:80/", "a%b", nullptr},
      {"http://[fe80::1%25eth0]:8080/", "fe80::1%eth0", nullptr},
      {"http://[fe80::1%25en%41]/", "fe80::1%enA", nullptr},
      {"http://[fe80::1%25a%20b]/", "fe80::1%a b", nullptr},
      {"http://[fe80::1%eth0]/", nullptr, R"(invalid URL escape "%et")"},
      {"http://[fe80::%41%25eth0]/", nullptr, R"(invalid URL escape "%41")"},
      {"http://[fe80::1%25en%2F0]/", nullptr, R"(invalid URL escape "%2F")"},
      {"http://[fe80::1%25en%C3%A9]/", nullptr, R"(invalid URL escape "%C3")"},
      {"http://[fe80::1%25a{b]/", nullptr, R"(invalid character "{" in host name)"},
      {"http://[fe80::1%25]/", nullptr, R"(invalid IP-literal "fe80::1%25")"},
  };
  for (const Case& c : cases) {
    auto r = ParseURL(c.in);
    if (c.host != nullptr) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(r->host, c.host) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in << " gave host " << r->host;
      EXPECT_EQ(r.error().Text(), "parse \"" + std::string(c.in) + "\": " + c.err);
    }
  }
}

TEST(Path, CleanJoinDirBase) {
  struct Case {
    const char* in;
    const char* clean;
  } cases[] = {
      {"", "."},           {".", "."},           {"/", "/"},         {"//", "/"},
      {"a/b/", "a/b"},     {"a//b", "a/b"},      {"./a/./b", "a/b"}, {"a/../b", "b"},
      {"a/b/../..", "."},  {"../a", "../a"},     {"../../a/..", "../.."},
      {"/../a", "/a"},     {"/a/b/../../..", "/"}, {"abc/def/../../../ghi", "../ghi"},
      {"a/b/c/../../d", "a/d"}, {"/.hidden/..x/...", "/.hidden/..x/..."},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;

  EXPECT_EQ(JoinPath({"a", "b", "c"}), "a/b/c");
  EXPECT_EQ(JoinPath({"", "a", "", "../b"}), "b");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"/", "x"}), "/x");
  EXPECT_EQ(DirPath("/a/b/c"), "/a/b");
  EXPECT_EQ(DirPath("c"), ".");
  EXPECT_EQ(DirPath("/"), "/");
  EXPECT_EQ(DirPath("a//b//"), "a/b");
  EXPECT_EQ(BasePath("/a/b.yaml"), "b.yaml");
  EXPECT_EQ(BasePath("a/b//"), "b");
  EXPECT_EQ(BasePath("///"), "/");
  EXPECT_EQ(BasePath(""), ".");
}

TEST(Path, ExpandHome) {
  EXPECT_EQ(ExpandHome("~/x/../y//z", "/home/kim"), "/home/kim/y/z");
  EXPECT_EQ(ExpandHome("~/", "/home/kim/"), "/home/kim");
  EXPECT_EQ(ExpandHome("~", "/home/kim"), "~");
  EXPECT_EQ(ExpandHome("~kim/x", "/home/kim"), "~kim/x");
  EXPECT_EQ(ExpandHome("~/x", ""), "~/x");
  EXPECT_EQ(ExpandHome("/abs/~/x", "/home/kim"), "/abs/~/x");
  EXPECT_EQ(ExpandHome("rel//x", "/home/kim"), "rel//x");
}

}  // namespace
}  // namespace vantrel::base
