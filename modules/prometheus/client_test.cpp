// Options checks and the API client's requests, decoding and scrubbing.
#include "modules/prometheus/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/defer.h"
#include "base/format.h"
#include "base/testhttp/http_fake.h"
#include "base/yaml.h"
#include "sdk/module/module.h"

namespace vantrel::prometheus {
namespace {

// Decodes and validates options written as the body of an `options:` mapping.
base::Result<options> parseOptions(const std::string& body) {
  std::string text = "options:\n";
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    if (nl == std::string::npos) nl = body.size();
    text += "  " + body.substr(start, nl - start) + "\n";
    start = nl + 1;
  }
  // An empty body leaves the `options` key out altogether instead of writing it with no value, so
  // the empty case exercises a module configured without options.
  auto root = yaml::Parse(body.empty() ? "kind: prometheus\n" : text);
  if (!root) return base::Fail(root.error());
  module::Config cfg{"prom", 3, root->Find("options")};
  options o;
  // Decoding comes first and validation runs only on what decoded, so a case sees the error of
  // whichever step refused it first.
  if (base::Error err = cfg.Decode(o)) return base::Fail(err);
  if (base::Error err = o.validate()) return base::Fail(err);
  return o;
}

// An empty string means the options passed, which is what a case with an empty want asks for.
std::string problem(const std::string& body) {
  auto o = parseOptions(body);
  return o ? "" : o.error().Text();
}

TEST(Options, Checks) {
  ::setenv("PROM_TEST_TOKEN", "t0ken", 1);
  struct tc {
    std::string yaml, want;
  };
  // A want that is not empty may be just a part of the message. The case with timeout 0s and an
  // ftp url checks the timeout alone, while those with a newline in want also pin the order in
  // which several problems are listed.
  const tc cases[] = {
      {"", ""},
      {"url: HTTP://prom.example:9090/", ""},
      {"url: http://u:p@prom.example", "url must not hold credentials; use auth with secret_file, secret_env or secret_keyring"},
      {"url: http://prom.example/?x=1", "url \"http://prom.example/?x=1\" must not have a query or fragment"},
      {"url: prom.example:9090", "url \"prom.example:9090\" must be http:// or https:// with a host"},
      {"url: ':9090'", "url: parse \":9090\": missing protocol scheme"},
      {"timeout: 0s\nurl: ftp://x", "timeout 0s must be between 100ms and 5m"},
      {"interval: 2h", "interval 2h0m0s must be between 1s and 1h"},
      {"max_made: 0", "max_made 0 must be between 1 and 10000"},
      {"username: bob", "username and secrets need auth: basic or bearer"},
      {"auth: basic\nsecret_env: PROM_TEST_TOKEN", "auth basic needs a username"},
      {"auth: Basic", "auth \"Basic\" is not one of none, basic, bearer"},
      {"auth: bearer", "auth bearer needs one of secret_file, secret_env or secret_keyring"},
      {"auth: bearer\nusername: x\nsecret_env: PROM_TEST_TOKEN", "auth bearer takes no username"},
      {"auth: bearer\nsecret_env: A\nsecret_file: B", "set only one of secret_file, secret_env or secret_keyring"},
      {"kinds: {db: Data}", "kinds: job \"db\": invalid vocabulary term: kind \"Data\" (want lowercase letters, digits, '-', '_')"},
      {"alertmanager: {}", "alertmanager: url \"\" must be http:// or https:// with a host"},
      {"series:\n- {query: up, metric: a, entity: {labels: [job]}}\n- {query: up, metric: a, entity: {labels: [job]}}",
       "series[1]: metric \"a\" is named twice"},
      {"series:\n- {query: ' ', metric: 1a, unit: parsecs, entity: {labels: [bad-label]}}",
       "series[0]: needs a query\nmetric \"1a\" is not a metric name\nunit: unknown unit \"parsecs\""},
      {"flows:\n- {query: up, unit: bytes, from: {label: src, make: true}, to: {label: dst}}",
       "flows[0]: from.make needs a kind, the kind of entity it makes"},
      {"flows:\n- {query: up, from: {label: 9x}, to: {label: dst}}",
       "flows[0]: needs a unit: requests, bytes or messages\nfrom.label \"9x\" is not a label name"},
      {"flows:\n- {query: up, unit: litres}", "unknown traffic unit \"litres\""},
      {"interval: 5s\nurl: x://\nauth: none\nusername: u",
       "url \"x://\" must be http:// or https:// with a host\nusername and secrets need auth: basic or bearer"},
  };
  for (const tc& c : cases) {
    std::string got = problem(c.yaml);
    // Accepted options need their own comparison: find("") succeeds in any text, so the check
    // below would pass whatever the error was.
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.yaml;
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << c.yaml << "\ngot: " << got;
    }
  }
}

TEST(Options, DefaultsAndMerges) {
  auto o = parseOptions("url: http://prom.example/prometheus/\nkinds: {db: database}\nalertmanager: {url: 'http://am:9093'}");
  ASSERT_TRUE(o.has_value()) << o.error().Text();
  // The trailing slash of the written url is gone, which lets urlFor append routes that begin with
  // a slash.
  EXPECT_EQ(o->server.base.path, "/prometheus");
  // One job is written and three are found: `db` joins the default entries and does not replace
  // the map.
  EXPECT_EQ(o->jobKinds.size(), 3u);
  EXPECT_EQ(o->jobKinds["node-exporter"].str(), "host");
  EXPECT_EQ(o->jobKinds["db"].str(), "database");
  EXPECT_EQ(o->alertmanager->auth, "none");
  EXPECT_EQ(o->timeout, 10 * base::Second);

  // Writing a job that has a default changes that entry alone; node-exporter keeps its own kind.
  auto replaced = parseOptions("kinds: {node: service}");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->jobKinds["node"].str(), "service");
  EXPECT_EQ(replaced->jobKinds["node-exporter"].str(), "host");

  auto def = parseOptions("");
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->server.base.host, "localhost");
  EXPECT_EQ(def->server.base.port, "9090");
  EXPECT_EQ(def->interval, 30 * base::Second);
}

// Members are destroyed in reverse order, so the client lets go of its transport before the server
// goes away. Keep srv declared first.
struct served {
  std::unique_ptr<base::FakeHTTP> srv;
  std::shared_ptr<const client> c;
};

// Starts a fake server and makes a client for it through parseURL, newTransport and newClient, so
// the tests cover the joining of the address and the making of the header too. The path is
// appended to the server's address, as an owner would write a server that lives under a prefix.
served serve(const base::FakeHTTP::Routes& routes, const std::string& path, bool bare = false,
             const std::string& auth = "none", base::Duration timeout = 10 * base::Second) {
  served s;
  auto srv = base::FakeHTTP::Start(routes);
  EXPECT_TRUE(srv.has_value());
  s.srv = std::move(*srv);
  endpoint e{.url = s.srv->URL() + path, .auth = auth};
  if (auth == "basic") e.username = "bob";
  EXPECT_FALSE(parseURL(e));
  auto t = newTransport();
  EXPECT_TRUE(t.has_value());
  ::setenv("PROM_TEST_SECRET", "pa55word", 1);
  sdk::SecretOptions so{.SecretEnv = "PROM_TEST_SECRET"};
  // Reads the environment variable set just above, so the setenv has to stay ahead of it.
  auto sec = so.Read();
  EXPECT_TRUE(sec.has_value());
  // newClient hands out a pointer to const, but the object itself was made non-const, so casting
  // and setting `bare` is well defined. It is done before the client sends anything, as the
  // header's rule on threads needs.
  auto c = std::const_pointer_cast<client>(newClient(e, timeout, *t, *sec));
  c->bare = bare;
  s.c = std::move(c);
  return s;
}

void answer(httplib::Response& res, int status, const std::string& body, const char* type = "application/json") {
  res.status = status;
  res.set_content(body, type);
}

TEST(Client, DecodesEnvelopes) {
  // Declared before s and so destroyed after it: the handlers run on the server's threads and hold
  // these by reference.
  std::string seenPath, seenQuery;
  std::mutex mu;
  std::condition_variable released;
  bool closing = false;
  auto s = serve(
      [&](httplib::Server& srv) {
        srv.Get("/prometheus/api/v1/targets", [&](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard g(mu);
          seenPath = req.path;
          seenQuery = req.get_param_value("state");
          answer(res, 200, R"({"status":"success","data":{"activeTargets":[]}})");
        });
        srv.Get("/prometheus/api/v1/err", [](const httplib::Request&, httplib::Response& res) {
          // Has no errorType, so the expected text shows the fallback kind: "error: parse error at
          // char 3".
          answer(res, 422, R"({"status":"error","error":"parse error at char 3"})");
        });
        srv.Get("/prometheus/api/v1/bad", [](const httplib::Request&, httplib::Response& res) {
          answer(res, 400, R"({"status":"error","errorType":"bad_data","error":"no query"})");
        });
        srv.Get("/prometheus/api/v1/html503", [](const httplib::Request&, httplib::Response& res) {
          // The body is not JSON and the status is not 2xx, so the status alone is reported. The
          // same kind of body under a 200 is an unreadable answer instead.
          answer(res, 503, "<html>down</html>", "text/html");
        });
        srv.Get("/prometheus/api/v1/html200", [](const httplib::Request&, httplib::Response& res) {
          answer(res, 200, "<html>hi</html>", "text/html");
        });
        srv.Get("/prometheus/api/v1/auth", [](const httplib::Request&, httplib::Response& res) {
          // The body is not JSON either, yet the client must report refused credentials, because
          // it looks at 401 before it reads the body.
          answer(res, 401, "no");
        });
        srv.Get("/prometheus/api/v1/slow", [&](const httplib::Request&, httplib::Response& res) {
          std::unique_lock g(mu);
          // Waits far longer than the client's one second, so the deadline is sure to pass first.
          // Waiting lets go of mu, so the targets handler can still take it.
          released.wait_for(g, std::chrono::seconds(30), [&] { return closing; });
          answer(res, 200, "{}");
        });
      },
      "/prometheus/", false, "none", base::Second);
  // The stalled answers end with the test, not after it.
  auto release = base::Defer([&] {
    {
      // closing changes under mu so that a handler cannot test it, miss the notification and then
      // sleep on. The guard's scope ends before notify_all, so a woken handler need not wait for
      // the lock.
      std::lock_guard g(mu);
      closing = true;
    }
    released.notify_all();
  });

  nlohmann::json data;
  // An error converts to true when it holds something, so ASSERT_FALSE means that the call
  // succeeded.
  ASSERT_FALSE(s.c->get(base::Background(), "/api/v1/targets", {{"state", "active"}}, &data));
  EXPECT_EQ(seenPath, "/prometheus/api/v1/targets");
  EXPECT_EQ(seenQuery, "active");
  EXPECT_TRUE(data.contains("activeTargets"));

  struct tc {
    std::string path, want;
  };
  const tc cases[] = {
      {"/api/v1/err", "/api/v1/err: error: parse error at char 3"},
      {"/api/v1/bad", "/api/v1/bad: bad_data: no query"},
      {"/api/v1/html503", "/api/v1/html503: HTTP 503"},
      {"/api/v1/auth", "/api/v1/auth: authentication failed (HTTP 401)"},
      {"/api/v1/slow", "/api/v1/slow: no answer within 1s: context deadline exceeded"},
  };
  for (const tc& c : cases) {
    base::Error err = s.c->get(base::Background(), c.path, {}, &data);
    EXPECT_EQ(err.Text(), c.want);
  }
  // Only the start is compared, since the rest is the JSON parser's own wording.
  base::Error html = s.c->get(base::Background(), "/api/v1/html200", {}, &data);
  EXPECT_TRUE(html.Text().starts_with("/api/v1/html200: unreadable answer: ")) << html.Text();
  // The route is put in front with %w, so the typed error must still be found underneath, with its
  // code.
  base::Error auth = s.c->get(base::Background(), "/api/v1/auth", {}, &data);
  ASSERT_NE(base::As<authError>(auth), nullptr);
  EXPECT_EQ(base::As<authError>(auth)->code, 401);
  // Callers can tell a timeout by its error value and need not compare texts. This is the second
  // request that waits out the full second.
  base::Error slow = s.c->get(base::Background(), "/api/v1/slow", {}, &data);
  EXPECT_TRUE(base::Is(slow, base::ErrDeadlineExceeded));
  base::Error bad = s.c->get(base::Background(), "/api/v1/bad", {}, &data);
  // kind is kept apart from the message, so it can be compared by itself.
  const apiError* api = base::As<apiError>(bad);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->kind, "bad_data");
}

TEST(Client, BareAnswersAndScrubbing) {
  auto s = serve(
      [](httplib::Server& srv) {
        srv.Get("/api/v2/three", [](const httplib::Request&, httplib::Response& res) {
          // Leading spaces and later lines must both go: of this body just "first line" is
          // expected in the error.
          answer(res, 500, "  first line\nsecond\nthird\n", "text/plain");
        });
        // With no body the message ends right after the colon and its space.
        srv.Get("/api/v2/empty", [](const httplib::Request&, httplib::Response& res) { answer(res, 500, "", "text/plain"); });
        srv.Get("/api/v2/echo", [](const httplib::Request& req, httplib::Response& res) {
          // Sends the Authorization value back, as a server that quotes a request in its error
          // would. The whole header is the first needle, so one "[secret]" is expected and the
          // word Basic goes with it.
          answer(res, 400, "rejected " + req.get_header_value("Authorization"), "text/plain");
        });
        // A top-level array is taken in bare mode; the envelope decoder would refuse it as not an
        // object.
        srv.Get("/api/v2/alerts", [](const httplib::Request&, httplib::Response& res) { answer(res, 200, "[1,2]"); });
      },
      "", true, "basic");
  nlohmann::json data;
  EXPECT_EQ(s.c->get(base::Background(), "/api/v2/three", {}, &data).Text(), "/api/v2/three: HTTP 500: first line");
  EXPECT_EQ(s.c->get(base::Background(), "/api/v2/empty", {}, &data).Text(), "/api/v2/empty: HTTP 500: ");
  ASSERT_FALSE(s.c->get(base::Background(), "/api/v2/alerts", {}, &data));
  EXPECT_EQ(data.size(), 2u);

  std::string echoed = s.c->get(base::Background(), "/api/v2/echo", {}, &data).Text();
  EXPECT_EQ(echoed, "/api/v2/echo: HTTP 400: rejected [secret]");
  // Here neither secret stands behind the word Basic, so the later needles have to find them: the
  // credential part of the header and the password by itself.
  base::Error plain = s.c->redact(base::New("the password pa55word leaked, and Ym9iOnBhNTV3b3Jk too"));
  EXPECT_EQ(plain.Text(), "the password [secret] leaked, and [secret] too");

  // redact reads nothing but the header, so no transport or address is needed.
  client bearer;
  bearer.header = "Bearer t0ken";
  EXPECT_EQ(bearer.redact(base::New("sent Bearer t0ken, then t0ken")).Text(), "sent [secret], then [secret]");
}

TEST(Client, BoundsAnswers) {
  auto s = serve(
      [](httplib::Server& srv) {
        srv.Get("/api/v1/huge", [](const httplib::Request&, httplib::Response& res) {
          // Writes 1 MiB at a time without ever finishing, so the client has to stop the reading.
          // 64 chunks make exactly the 67108864 bytes allowed, and the next one passes the bound.
          res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
            static const std::string chunk(1 << 20, ' ');
            return sink.write(chunk.data(), chunk.size());
          });
        });
        // Under the byte bound, but each would take many times its size
        // as a document.
        srv.Get("/api/v1/deep", [](const httplib::Request&, httplib::Response& res) {
          // 4194304 open brackets, none of them closed. The expected error is about depth, so the
          // parser must give up at the limit and not at the end of the input.
          answer(res, 200, R"({"status":"success","data":)" + std::string(4 << 20, '['));
        });
        srv.Get("/api/v1/wide", [](const httplib::Request&, httplib::Response& res) {
          std::string body = R"({"status":"success","data":{"activeTargets":[{})";
          // With the first one this makes 1100001 empty objects at about three bytes each: past
          // the limit of 1000000 values while far below 64 MiB.
          for (int i = 0; i < 1'100'000; i++) body += ",{}";
          answer(res, 200, body + "]}}");
        });
      },
      // 64 MiB takes a while under a sanitizer on a busy machine: the bound,
      // not the client's deadline, must end it.
      "", false, "none", 5 * base::Minute);
  nlohmann::json data;
  base::Error err = s.c->get(base::Background(), "/api/v1/huge", {}, &data);
  EXPECT_TRUE(err.Text().starts_with("/api/v1/huge: unreadable answer: answer longer than 67108864 bytes")) << err.Text();
  EXPECT_EQ(s.c->get(base::Background(), "/api/v1/deep", {}, &data).Text(),
            "/api/v1/deep: unreadable answer: too large: nested deeper than 64");
  EXPECT_EQ(s.c->get(base::Background(), "/api/v1/wide", {}, &data).Text(),
            "/api/v1/wide: unreadable answer: too large: more than 1000000 values");
  // Three failed calls were given &data and none wrote to it.
  EXPECT_TRUE(data.is_null());
}

}  // namespace
}  // namespace vantrel::prometheus
