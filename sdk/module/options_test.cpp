/*
 * Runs YAML texts through parsing and Config::Decode and compares the resulting record or the
 * exact error text. The local records cover the shapes the decoder branches on: plain values, an
 * optional record, a list, maps, an inlined record and a raw node. Unknown keys are looked for in
 * a first pass, which stops at the first one before any field is written. Wrong types and repeated
 * keys are gathered in a second pass, which is why their errors carry the YAML reader's heading.
 */
#include "sdk/module/options.h"

#include <gtest/gtest.h>

#include "sdk/module/module.h"

namespace vantrel::module {
namespace {

struct Secrets {
  std::string file, env, keyring;
  void Describe(Fields& f) {
    f.Field("secret_file", file);
    f.Field("secret_env", env);
    f.Field("secret_keyring", keyring);
  }
};

struct Endpoint {
  // typeName reads this for error texts, so a list of endpoints is called []test.Endpoint; a
  // record without it would be called options.
  static constexpr std::string_view kOptionsType = "test.Endpoint";
  std::string url;
  std::string auth;
  Secrets secret;
  void Describe(Fields& f) {
    f.Field("url", url);
    f.Field("auth", auth);
    f.Inline(secret);
  }
};

struct Options {
  static constexpr std::string_view kOptionsType = "test.Options";
  int interval = 15;
  base::Duration timeout = 5 * base::Second;
  std::optional<Endpoint> alertmanager;
  std::vector<Endpoint> targets;
  std::map<std::string, std::string> jobs;
  std::map<std::string, Endpoint> peers;
  // The key test stops at a yaml::Node, so whatever keys stand below extra are accepted.
  yaml::Node extra;
  void Describe(Fields& f) {
    f.Field("interval", interval);
    f.Field("timeout", timeout);
    f.Field("alertmanager", alertmanager);
    f.Field("targets", targets);
    f.Field("jobs", jobs);
    f.Field("peers", peers);
    f.Field("extra", extra);
  }
};

// Parses a document and decodes its "options" value as a module would.
base::Error decode(std::string_view text, Options& out) {
  auto root = yaml::Parse(text);
  if (!root) return root.error();
  // The name and line are filler, as Decode reads Options alone. Without an options key that node
  // is absent and out stays as it was.
  Config cfg{"web", 1, root->Find("options")};
  return cfg.Decode(out);
}

TEST(Options, Defaults) {
  // Three ways to give nothing: no key, an empty value and an explicit null. DecodeOptions returns
  // early for each, before the test that would demand a mapping.
  for (std::string_view text : {"kind: x\n", "options:\n", "options: ~\n"}) {
    Options o;
    EXPECT_TRUE(decode(text, o).ok()) << text;
    EXPECT_EQ(o.interval, 15);
    EXPECT_EQ(o.timeout, 5 * base::Second);
  }
  Options o;
  ASSERT_TRUE(decode("options:\n  interval: 30\n", o).ok());
  EXPECT_EQ(o.interval, 30);
  EXPECT_EQ(o.timeout, 5 * base::Second);  // untouched key keeps its default
}

TEST(Options, Decodes) {
  Options o;
  base::Error err = decode(R"(options:
  timeout: 2s
  alertmanager: {url: "http://am", secret_env: AM_TOKEN}
  targets:
    - url: http://a
    - url: http://b
  jobs: {node: host, Any-Key: x}
  peers: {p1: {url: http://p}}
  extra: {anything: [1, 2], goes: here}
)",
                         o);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(o.timeout, 2 * base::Second);
  ASSERT_TRUE(o.alertmanager.has_value());
  EXPECT_EQ(o.alertmanager->url, "http://am");
  // secret_env is written beside url but lands in the nested record, because Inline adds entries
  // that point into secret to the same key table.
  EXPECT_EQ(o.alertmanager->secret.env, "AM_TOKEN");
  ASSERT_EQ(o.targets.size(), 2u);
  EXPECT_EQ(o.targets[1].url, "http://b");
  EXPECT_EQ(o.jobs.at("Any-Key"), "x");
  EXPECT_EQ(o.peers.at("p1").url, "http://p");
  EXPECT_TRUE(o.extra.IsMapping());
  EXPECT_EQ(o.extra.Find("goes").value(), "here");
}

TEST(Options, Errors) {
  // Endpoint's accepted keys with the three inlined ones among them. Describe lists url first, so
  // its last place here comes from the sort.
  const std::string want = "(want auth, secret_env, secret_file, secret_keyring, url)";
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"options:\n  - interval\n", "line 2: options must be a mapping"},
      {"options: 5\n", "line 1: options must be a mapping"},
      {"options:\n  intervall: 3\n",
       "line 2: unknown option \"intervall\" (want alertmanager, extra, interval, jobs, peers, targets, timeout)"},
      {"options:\n  alertmanager:\n    ulr: x\n", "line 3: unknown option \"alertmanager.ulr\" " + want},
      {"options:\n  targets:\n    - url: a\n    - urll: b\n", "line 4: unknown option \"targets[1].urll\" " + want},
      {"options:\n  peers:\n    p1: {uri: x}\n", "line 3: unknown option \"peers.p1.uri\" " + want},
      // Only the first unknown key is reported.
      {"options:\n  a: 1\n  b: 2\n", "line 2: unknown option \"a\" (want alertmanager, extra, interval, jobs, peers, targets, timeout)"},
      // Types are the YAML reader's business.
      {"options:\n  interval: often\n", "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `often` into int"},
      {"options:\n  targets: {url: a}\n", "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!map into []test.Endpoint"},
  };
  // Paths grow with the descent: the root path is empty, so the dot in front of targets is cut,
  // the list adds [1] and the inner record adds .urll, giving targets[1].urll.
  for (const auto& tc : cases) {
    Options o;
    EXPECT_EQ(decode(tc.text, o).Text(), tc.err) << tc.text;
  }
}

TEST(Options, DuplicateKeysNameBothLines) {
  // The config reader keeps both pairs and leaves the report to the decoder.
  yaml::ErrorList parseProblems;
  auto root = yaml::Parse("options:\n  interval: 1\n  timeout: 1s\n  interval: 2\n", parseProblems);
  ASSERT_TRUE(root.has_value());
  Options o;
  base::Error err = Config{"web", 1, root->Find("options")}.Decode(o);
  EXPECT_EQ(err.Text(), "yaml: unmarshal errors:\n  line 4: mapping key \"interval\" already defined at line 2");
}

TEST(Options, Aliases) {
  Options o;
  // Each use of *ep is resolved and decoded into a record of its own. bad lies outside options, so
  // its unknown key does no harm here.
  base::Error err = decode(R"(base: &ep {url: http://x, auth: basic}
bad: &bad {ur: x}
options:
  alertmanager: *ep
  targets: [*ep, *ep]
)",
                           o);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(o.targets.at(1).auth, "basic");
  // Keys behind an alias are tested where the alias stands.
  EXPECT_EQ(decode("bad: &bad {ur: x}\noptions:\n  alertmanager: *bad\n", o).Text(),
            "line 1: unknown option \"alertmanager.ur\" (want auth, secret_env, secret_file, secret_keyring, url)");
  // A self-containing or exploding alias never reaches the decoder: the
  // reader refuses it with its line.
  EXPECT_EQ(decode("options: &a\n  targets: [*a]\n", o).Text(), "yaml: line 2: anchor 'a' value contains itself");
  // Ten scalars in a, and each later list names the one before it ten times, so b stands for 100
  // values and h for 10^8. The loop starts at b so that c - 1 is an anchor already defined.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'h'; c++) {
    laughs += base::Sprintf("%c: &%c [*%c, *%c, *%c, *%c, *%c, *%c, *%c, *%c, *%c, *%c]\n", c, c, c - 1, c - 1, c - 1,
                            c - 1, c - 1, c - 1, c - 1, c - 1, c - 1, c - 1);
  }
  laughs += "options: {extra: *h}\n";
  // extra is a raw node that the decoder would take whole, so the refusal has to come from
  // parsing.
  base::Error big = decode(laughs, o);
  EXPECT_NE(big.Text().find("excessive aliasing"), std::string::npos) << big.Text();
}

}  // namespace
}  // namespace vantrel::module
