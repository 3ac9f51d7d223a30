// The fetcher against loopback TLS servers: its redirect rule, bounds,
// time-out and the five short kinds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/format.h"
#include "base/http/http.h"
#include "base/readfile.h"
#include "base/testhttp/http_fake.h"
#include "internal/signing/revocation/store.h"

namespace vantrel::revocation {
namespace {

using base::FakeHTTP;

// Runs the fetcher against two local servers, one with TLS and one plain, that share one fixture.
// Each TLS route provokes one outcome, and the tests compare the resulting kind by its text. The
// plain server answers any GET and counts it, so a count of zero proves that no request left over
// http. The limit is kept small so that bodies one byte either side of it are cheap to serve.
constexpr int64_t kLimit = 1000;

struct peers {
  std::unique_ptr<base::TestCerts> certs;
  std::unique_ptr<FakeHTTP> tls, plain;
  std::shared_ptr<http::Client> client;
  // Atomic because the server's handler threads raise it while the test thread reads it.
  std::atomic<int> plainRequests{0};
  std::string userAgent;
  std::mutex mu;

  peers() {
    auto c = base::MakeTestCerts();
    EXPECT_TRUE(c) << c.error().Text();
    certs = std::move(*c);
    auto s = FakeHTTP::StartTLS([this](httplib::Server& srv) { routes(srv); }, certs->Cert, certs->Key);
    EXPECT_TRUE(s) << s.error().Text();
    tls = std::move(*s);
    auto p = FakeHTTP::Start([this](httplib::Server& srv) {
      srv.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
        plainRequests++;
        res.set_content("plain", "text/plain");
      });
    });
    EXPECT_TRUE(p) << p.error().Text();
    plain = std::move(*p);
    http::ClientOptions o;
    // The client trusts the test CA, so the TLS routes connect; a client built without it fails
    // the handshake.
    o.CAPEM = base::ReadFile(certs->CA).value_or("");
    auto cl = http::Client::New(o);
    EXPECT_TRUE(cl) << cl.error().Text();
    client = *cl;
  }

  void routes(httplib::Server& srv) {
    srv.Get("/ok", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on a server thread, so the test takes the same lock to read userAgent.
      std::lock_guard g(mu);
      userAgent = req.get_header_value("User-Agent");
      res.set_content("the index", "text/plain");
    });
    // Exactly 1000 bytes must pass: the limit is inclusive.
    srv.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kLimit, 'x'), "text/plain");
    });
    // set_content sends the length ahead of the body, so 1001 bytes can be refused from the header
    // alone.
    srv.Get("/declared", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kLimit + 1, 'x'), "text/plain");
    });
    // Chunked with no declared length and no end, so only counting the received bytes can stop it.
    srv.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        std::string chunk(100, 'x');
        return sink.write(chunk.data(), chunk.size());
      });
    });
    srv.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t off, httplib::DataSink& sink) {
        if (off >= 20) {  // 8 s in all
          sink.done();
          return true;
        }
        // A byte arrives every 400 ms, so a limit on idle time of one second would never fire;
        // only a deadline over the whole transfer ends this.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return sink.write("x", 1);
      });
    });
    srv.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // /hop/N redirects N more times before /ok.
    srv.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // From /hop/3 the path is /hop/2, /hop/1, /ok: three redirects and four requests, the most
      // the fetcher allows.
      int n = std::stoi(req.matches[1]);
      res.set_redirect(n <= 1 ? "/ok" : base::Sprintf("/hop/%d", n - 1), 302);
    });
    // The same server and port under another name, which shows that hosts are compared as text and
    // not by where they lead.
    srv.Get("/to-other-host", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(base::Sprintf("https://localhost:%d/ok", tls->Port()), 302);
    });
    srv.Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(base::Sprintf("http://127.0.0.1:%d/ok", plain->Port()), 302);
    });
  }

  // Every bound is set here, so none of the fetcher's defaults apply to these cases.
  HTTP fetcher(std::string path, base::Duration timeout = 5 * base::Second) const {
    HTTP h;
    h.URL = tls->URL() + path;
    h.Transport = client;
    h.Timeout = timeout;
    h.Limit = kLimit;
    return h;
  }
};

std::string kindOf(const base::Error& err) { return err ? CheckFailure(err) : "(ok)"; }

TEST(HTTP, FetchesAndRefuses) {
  peers p;
  auto ok = p.fetcher("/ok").Fetch(base::Background());
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "the index");
  {
    std::lock_guard g(p.mu);
    EXPECT_EQ(p.userAgent, "Vantrel");
  }
  struct tc {
    std::string path;
    std::string want;
  } cases[] = {
      {"/exact", "(ok)"},
      {"/hop/3", "(ok)"},
      {"/hop/4", "a bad redirect"},
      {"/to-other-host", "a bad redirect"},
      {"/to-http", "a bad redirect"},
      {"/missing", "status 404"},
      {"/declared", "too large"},
      {"/endless", "too large"},
  };
  for (const tc& c : cases) {
    auto r = p.fetcher(c.path).Fetch(base::Background());
    EXPECT_EQ(r ? "(ok)" : kindOf(r.error()), c.want) << c.path;
    if (!r) {
      // The kind must come as the typed error too, not just as matching text.
      EXPECT_NE(base::As<FetchError>(r.error()), nullptr) << c.path;
    }
  }
  EXPECT_EQ(p.plainRequests.load(), 0) << "a redirect to http is never followed";
}

TEST(HTTP, BoundsOfWhatIsWritten) {
  peers p;
  int64_t got = 0;
  auto count = [&got](std::string_view chunk) {
    got += int64_t(chunk.size());
    return base::Error();
  };
  Copied c = p.fetcher("/endless").FetchTo(base::Background(), count);
  EXPECT_EQ(kindOf(c.Err), "too large");
  // Chunks are 100 bytes, so ten fill the limit and one byte of the next still reaches the writer.
  // A writer may therefore see one byte more than the limit before the error, and must not take
  // what it holds as complete.
  EXPECT_EQ(c.Bytes, kLimit + 1);
  EXPECT_EQ(got, kLimit + 1);

  got = 0;
  c = p.fetcher("/declared").FetchTo(base::Background(), count);
  EXPECT_EQ(kindOf(c.Err), "too large");
  EXPECT_EQ(c.Bytes, 0) << "a declared length is refused before the body is read";

  const base::Error full = base::New("the disk is full");
  // Same checks identity, so wrapping or reclassifying the writer's error would fail here.
  c = p.fetcher("/ok").FetchTo(base::Background(), [&](std::string_view) { return full; });
  EXPECT_TRUE(c.Err.Same(full)) << "a writer's failure comes back unchanged: " << c.Err.Text();
}

TEST(HTTP, NetworkFailures) {
  peers p;
  HTTP plain;
  plain.URL = p.plain->URL() + "/ok";
  plain.Transport = p.client;
  auto r = plain.Fetch(base::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), "a bad redirect");
  EXPECT_EQ(p.plainRequests.load(), 0) << "nothing is sent to a plain http address";

  auto start = std::chrono::steady_clock::now();
  r = p.fetcher("/slow", base::Second).Fetch(base::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), "timed out");
  // The body would take 8 s, so ending within 5 s shows that the 1 s deadline cut it short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  HTTP nowhere;
  // The .invalid domain is reserved and never resolves, so this fails at name lookup. With no
  // Transport set, the fetcher builds its own client.
  nowhere.URL = "https://nothing.invalid/v1/index";
  nowhere.Timeout = 5 * base::Second;
  r = nowhere.Fetch(base::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), "no network");

  HTTP closed = p.fetcher("/ok");
  closed.URL = base::Sprintf("https://127.0.0.1:%d/ok", base::ClosedPort());
  r = closed.Fetch(base::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), "no network");

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call. A cancellation is not a deadline, so it is reported as no network
  // and not as timed out.
  cancel();
  r = p.fetcher("/ok").Fetch(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), "no network");

  // The system's roots do not hold the test CA.
  HTTP untrusted = p.fetcher("/ok");
  untrusted.Transport = nullptr;
  r = untrusted.Fetch(base::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), "no network");
}

}  // namespace
}  // namespace vantrel::revocation
