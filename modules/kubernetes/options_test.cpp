// Option checks, the kubeconfig path and kubeconfig loading.
#include "modules/kubernetes/options.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "modules/kubernetes/fixture_test.h"
#include "modules/kubernetes/kubeconfig.h"
#include "modules/kubernetes/module.h"

namespace vantrel::kubernetes {
namespace {

using testing::configOf;
using testing::TempDir;

// Uses a fresh module for each call, so no case sees options from an earlier one. An accepted
// configuration gives an empty string.
std::string configure(const std::string& flow) {
  Module m;
  base::Error err = m.Configure(base::Background(), configOf(flow));
  return err ? err.Text() : "";
}

// Pins both the limits and the exact wording. Each range is probed on either side of its edge,
// such as 100ms against 99ms and 10000 against 10001. The case with timeout 1ms and namespace Shop
// breaks two rules and expects only the timeout message, which fixes the order in validate.
TEST(KubeOptions, Checks) {
  const std::string label =
      "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must start and end "
      "with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for validation is "
      "'[a-z0-9]([-a-z0-9]*[a-z0-9])?')";
  // Both are 64 characters, one over the limit. long64 breaks only the length rule; longCap also
  // has a capital, so its two problems must appear joined by "; ".
  std::string long64(64, 'a'), longCap = "A" + std::string(63, 'a');
  struct {
    std::string flow, err;
  } cases[] = {
      {"", ""},
      {"{timeout: 100ms}", ""},
      {"{timeout: 5m}", ""},
      {"{timeout: 99ms}", "line 7: timeout 99ms must be between 100ms and 5m"},
      {"{timeout: 5m1s}", "line 7: timeout 5m1s must be between 100ms and 5m"},
      {"{timeout: 0s}", "line 7: timeout 0s must be between 100ms and 5m"},
      {"{max_replicas: 0}", "line 7: max_replicas 0 must be between 1 and 10000"},
      {"{max_replicas: 10000}", ""},
      {"{max_replicas: 10001}", "line 7: max_replicas 10001 must be between 1 and 10000"},
      {"{max_replicas: -1}", "line 7: max_replicas -1 must be between 1 and 10000"},
      {"{in_cluster: true}", ""},
      {"{in_cluster: true, context: x}", "line 7: in_cluster uses the pod's service account; leave out kubeconfig and context"},
      {"{in_cluster: true, kubeconfig: /x}", "line 7: in_cluster uses the pod's service account; leave out kubeconfig and context"},
      {"{timeout: 1ms, namespaces: [Shop]}", "line 7: timeout 1ms must be between 100ms and 5m"},
      {"{namespaces: [shop, shop]}", "line 7: namespace \"shop\" is listed twice"},
      {"{namespaces: [Shop]}", "line 7: namespace \"Shop\": " + label},
      {"{namespaces: [a.b]}", "line 7: namespace \"a.b\": must not contain dots"},
      {"{namespaces: [" + long64 + "]}", "line 7: namespace \"" + long64 + "\": must be no more than 63 characters"},
      {"{namespaces: [" + longCap + "]}",
       "line 7: namespace \"" + longCap + "\": must be no more than 63 characters; " + label},
  };
  // Only the presence of an error is asserted, not its wording, because the option is unknown to
  // Describe.
  EXPECT_NE(configure("{token: x}"), "") << "credentials never stand in the options";
  for (const auto& c : cases) {
    EXPECT_EQ(configure(c.flow), c.err) << c.flow;
  }
}

TEST(KubeOptions, KubeconfigPath) {
  ::setenv("HOME", "/home/ann", 1);
  // Only a bare "~" or a leading "~/" is expanded; another user's "~bob", a relative path and an
  // empty option come back as given. HOME is set for the whole process and not put back, so a test
  // that depends on it should set its own, as Loading does.
  struct {
    std::string in, out;
  } cases[] = {{"~", "/home/ann"}, {"~/x", "/home/ann/x"}, {"~bob/x", "~bob/x"}, {"rel/k", "rel/k"}, {"", ""}};
  for (const auto& c : cases) {
    auto p = kubeconfigPath(c.in);
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(*p, c.out) << c.in;
  }
}

// The environment is cleared first, so that neither a kubeconfig of the machine nor a surrounding
// pod can supply a configuration.
TEST(KubeOptions, Loading) {
  TempDir home;
  ::setenv("HOME", home.path.c_str(), 1);
  ::unsetenv("KUBECONFIG");
  ::unsetenv("KUBERNETES_SERVICE_HOST");
  auto none = loadConfig("", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "kubeconfig: none found; set kubeconfig, $KUBECONFIG or ~/.kube/config");

  std::string bad = home.path + "/bad";
  // The bracket is never closed, so the file exists but does not parse.
  std::ofstream(bad) << "clusters: [\n";
  auto b = loadConfig(bad, "");
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Text().starts_with("kubeconfig: ")) << b.error().Text();

  // A path given explicitly must exist, unlike an entry of the KUBECONFIG list, where the absent
  // file below is passed over.
  auto missing = loadConfig(home.path + "/nope", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("kubeconfig: open ")) << missing.error().Text();

  // Two files merged: the first names the context, the second its cluster
  // and user; a later file never overrides an earlier one's entries.
  std::string a = home.path + "/a", c = home.path + "/c";
  std::ofstream(a) << "current-context: one\ncontexts:\n- name: one\n  context: {cluster: k, user: u}\n"
                      "users:\n- name: u\n  user: {token: first}\n";
  std::ofstream(c) << "current-context: other\nclusters:\n- name: k\n  cluster: {server: 'https://10.0.0.1:6443', insecure-skip-tls-verify: true}\n"
                      "users:\n- name: u\n  user: {token: second}\n- name: p\n  user:\n    auth-provider: {name: gcp}\n"
                      "contexts:\n- name: prov\n  context: {cluster: k, user: p}\n";
  ::setenv("KUBECONFIG", (a + ":" + home.path + "/absent:" + c).c_str(), 1);
  auto m = loadConfig("", "");
  ASSERT_TRUE(m) << m.error().Text();
  // The host can only come from the second file, since the first defines no cluster. That the
  // lookup gets there through context "one" shows that the first current-context beat "other".
  EXPECT_EQ(m->host, "https://10.0.0.1:6443");
  // User u stands in both files, and the token of the earlier one has to win.
  EXPECT_EQ(m->token, "first");
  EXPECT_TRUE(m->insecure);
  // A context asked for by name must exist; there is no fall back to current-context.
  auto ctx = loadConfig("", "ghost");
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().Text(), "kubeconfig: context \"ghost\" does not exist");
  // Context prov is found in the second file and its cluster is complete, so the user's auth
  // provider is the sole reason for the failure.
  auto prov = loadConfig("", "prov");
  ASSERT_FALSE(prov);
  EXPECT_EQ(prov.error().Text(), "kubeconfig: user \"p\": the auth provider \"gcp\" is not supported; use an exec plugin instead");
  ::unsetenv("KUBECONFIG");
}

TEST(KubeOptions, ExecPlugin) {
  TempDir d;
  std::string ok = d.path + "/ok", fail = d.path + "/fail";
  // The argument holds shell syntax that must reach the plugin untouched.
  std::ofstream(ok) << "#!/bin/sh\nprintf '{\"kind\":\"ExecCredential\",\"status\":{\"token\":\"%s-%s\"}}' \"$1\" \"$EXTRA\"\n";
  // Writes to stderr and exits with 3. The exact comparison below shows that the error carries the
  // file name and exit code but none of the stderr text.
  std::ofstream(fail) << "#!/bin/sh\necho 'secret-in-stderr' >&2\nexit 3\n";
  ::chmod(ok.c_str(), 0700);
  ::chmod(fail.c_str(), 0700);
  execPlugin p{ok, {"$(id);x"}, {{"EXTRA", "e"}}, ""};
  auto c = runPlugin(base::Background(), p, nullptr);
  ASSERT_TRUE(c) << c.error().Text();
  // The script prints its first argument, a dash and EXTRA. Had a shell evaluated the argument,
  // $(id) would have been replaced by that command's output.
  EXPECT_EQ(c->token, "$(id);x-e");
  auto f = runPlugin(base::Background(), execPlugin{fail, {}, {}, ""}, nullptr);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "getting credentials: exec: executable fail failed with exit code 3");
  // netReason turns the same error into advice for the user, again without the plugin's output.
  EXPECT_EQ(netReason(f.error()), "the kubeconfig's credential plugin failed; try kubectl with the same context");
}

// The pid a script wrote to a file, once it is there.
pid_t pidIn(const std::string& path) {
  // Waits up to 500 * 10 ms = 5 s. Requiring a number above 0 covers the moment when the script
  // has created the file but not yet written to it.
  for (int i = 0; i < 500; i++) {
    std::ifstream f(path);
    long pid = 0;
    if (f >> pid && pid > 0) return pid_t(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// No such process, or one that only waits to be reaped.
bool ended(pid_t pid) {
  // Waits up to 300 * 10 ms = 3 s, since a killed process may take a moment to go.
  for (int i = 0; i < 300; i++) {
    // Signal 0 delivers nothing and only asks whether the process exists.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // A zombie still answers kill, so its state is read from /proc. The state letter follows the
    // command name in parentheses, as in "123 (sleep) Z 1"; the last ")" is sought because the
    // name may itself contain one.
    if (size_t paren = line.rfind(')'); paren != std::string::npos && line.compare(paren, 3, ") Z") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(KubeOptions, ExecPluginEndsWithTheModule) {
  TempDir d;
  std::string hang = d.path + "/hang", big = d.path + "/big";
  // Forks a helper that would outlive it, then never answers.
  std::ofstream(hang) << "#!/bin/sh\nsleep 120 &\necho $! > " << d.path << "/kid\nsleep 120\n";
  // 1100000 bytes is just over the limit of 1 MiB, which is 1048576.
  std::ofstream(big) << "#!/bin/sh\nhead -c 1100000 /dev/zero | tr '\\0' a\n";
  ::chmod(hang.c_str(), 0700);
  ::chmod(big.c_str(), 0700);

  auto over = runPlugin(base::Background(), execPlugin{big, {}, {}, ""}, nullptr);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "getting credentials: the plugin's answer is over 1 MiB");

  // A module whose kubeconfig runs it: the first request waits on the
  // plugin, and the module's stop ends both.
  std::string cfg = d.path + "/config";
  std::ofstream(cfg) << "clusters:\n- name: c\n  cluster: {server: 'https://127.0.0.1:1'}\ncontexts:\n- name: x\n"
                        "  context: {cluster: c, user: u}\ncurrent-context: x\nusers:\n- name: u\n  user:\n"
                        "    exec: {apiVersion: client.authentication.k8s.io/v1, command: "
                     << hang << "}\n";
  Module m;
  ASSERT_FALSE(m.Configure(base::Background(), configOf("{kubeconfig: " + cfg + "}")));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancels only after the helper has written its pid, so the stop is sure to meet a running
  // plugin with a live child. The result of pidIn is not used here; it is read again after the
  // join.
  std::thread stop([&, c = cancel] {
    pidIn(d.path + "/kid");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = m.Discover(ctx);
  // Joined before any assertion that can return early, because destroying a joinable thread would
  // terminate the test program.
  stop.join();
  // The script sleeps for 120 s, so returning within 10 s shows that the cancellation, and not the
  // plugin's own end, released the request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("context canceled"), std::string::npos) << got.error().Text();
  pid_t kid = pidIn(d.path + "/kid");
  ASSERT_GT(kid, 0);
  // The helper is a child of the script, not of the module, so ending the script alone would leave
  // it running and fail here.
  EXPECT_TRUE(ended(kid));
}

TEST(KubeOptions, InClusterMissing) {
  Module m;
  // Configure accepts the option without looking for a service account; its absence shows only
  // when getLister needs a client.
  ASSERT_FALSE(m.Configure(base::Background(), configOf("{in_cluster: true}")));
  ::unsetenv("KUBERNETES_SERVICE_HOST");
  auto l = m.getLister(base::Background());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "in_cluster: no service account found; is Vantrel running in a pod?");
}

}  // namespace
}  // namespace vantrel::kubernetes
