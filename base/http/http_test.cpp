// The client against loopback peers: TLS trust, dead endpoints, deadlines,
// bounds, redirects, proxies and streams.
#include "base/http/http.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "base/readfile.h"
#include "base/http/pem.h"
#include "base/http/split.h"
#include "base/testhttp/http_fake.h"

namespace vantrel::http {
namespace {

using base::FakeHTTP;

// Fails the test without ending it when the fake did not start, and returns null, since ASSERT
// cannot be used in a function that returns a value. Tests that go on to use the pointer therefore
// assert it first where a null would crash them.
std::unique_ptr<FakeHTTP> must(base::Result<std::unique_ptr<FakeHTTP>> r) {
  // The text after << is evaluated only when the check fails, so error() is not called on a good
  // result.
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r ? std::move(*r) : nullptr;
}

// With no arguments this gives a client with default options. A failed New is recorded as a test
// failure and comes back as null.
std::shared_ptr<Client> client(ClientOptions o = {}) {
  auto c = Client::New(std::move(o));
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return c ? *c : nullptr;
}

// Serves as the setup callback for the fakes and is also called directly on a bare httplib server
// in the socket test.
void hello(httplib::Server& s) {
  s.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
}

std::string tempDir() {
  // mkdtemp overwrites the six X's in place, so the string must be writable, and the same string
  // then holds the real name. Removing the directory is left to the caller.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-http-XXXXXX").string();
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

// What one request should come to: the body, or a failure of that kind.
struct outcome {
  std::string name;
  std::shared_ptr<Client> c;
  std::string url;
  std::string body;       // wanted body when ok
  FailureKind kind{};     // wanted failure otherwise
  // Last and false by default, so a failure row simply ends after its kind, while a success row
  // writes {} for the kind and then true.
  bool ok = false;
};

// Sends one GET under its own deadline and compares the result with the row. The ASSERTs leave
// only this helper, so a failed row does not keep later rows from running.
void expectOutcome(const outcome& o, base::Duration timeout = 5 * base::Second) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::nanoseconds(timeout.Nanoseconds()));
  Request req;
  req.URL = o.url;
  auto r = o.c->Do(ctx, req);
  // The request is over by now, so this only releases the context and cannot change r.
  cancel();
  if (o.ok) {
    ASSERT_TRUE(r.has_value()) << o.name << ": " << r.error().Text();
    EXPECT_EQ(r->Status, 200) << o.name;
    EXPECT_EQ(r->Body, o.body) << o.name;
    return;
  }
  ASSERT_FALSE(r.has_value()) << o.name << " succeeded";
  // Compared as text so that a mismatch prints the names of the kinds instead of raw enum values.
  EXPECT_EQ(String(KindOf(r.error())), String(o.kind)) << o.name << ": " << r.error().Text();
  // Holds for each failure row, whatever its kind: the error text must not give away the peer's
  // address.
  EXPECT_EQ(r.error().Text().find("127.0.0.1"), std::string::npos) << o.name << ": " << r.error().Text();
}

// Each way a peer can be wrong must come out as its own failure kind. Both clients and all four
// servers are shared by the rows, so a row differs from its neighbours in one thing only.
TEST(Client, TellsPeersApart) {
  auto certs = base::MakeTestCerts();
  ASSERT_TRUE(certs.has_value()) << certs.error().Text();
  // The first star opens the result, the second the pointer inside it. tc refers into certs, which
  // has to stay alive as long as the paths are used.
  const base::TestCerts& tc = **certs;
  auto good = must(FakeHTTP::StartTLS(hello, tc.Cert, tc.Key));
  auto wrong = must(FakeHTTP::StartTLS(hello, tc.WrongHostCert, tc.WrongHostKey));
  auto self = must(FakeHTTP::StartTLS(hello, tc.SelfCert, tc.SelfKey));
  auto plain = must(FakeHTTP::Start(hello));
  ASSERT_TRUE(good && wrong && self && plain);

  ClientOptions trustCA;
  trustCA.CAFile = tc.CA;
  auto ca = client(trustCA);
  // Knows only the default roots, so the very server that ca accepts must fail here with TLSTrust.
  auto sys = client();

  std::string dir = tempDir();
  std::string dead = dir + "/dead.sock", locked = dir + "/locked.sock";
  // Leaves a socket file on which nobody listens. The path exists, so connecting is refused,
  // unlike none.sock, which is never created and gives NoSuchFile.
  ASSERT_FALSE(base::DeadUnixSocket(dead));
  ASSERT_FALSE(base::DeadUnixSocket(locked));
  // Builds a client for a single socket path. The host "engine" in these URLs need not resolve,
  // because the connection goes to the socket.
  auto overSocket = [](std::string path) {
    ClientOptions o;
    o.UnixSockets = {std::move(path)};
    return client(o);
  };

  std::vector<outcome> cases = {
      {"test CA", ca, good->URL() + "/hello", "hello", {}, true},
      {"wrong-host certificate", ca, wrong->URL() + "/hello", "", FailureKind::TLSHost},
      {"self-signed certificate", ca, self->URL() + "/hello", "", FailureKind::TLSTrust},
      {"test CA unknown to the system roots", sys, good->URL() + "/hello", "", FailureKind::TLSTrust},
      {"https to a plain listener", ca, base::Sprintf("https://127.0.0.1:%d/hello", plain->Port()), "",
       FailureKind::NotTLS},
      {"closed port", sys, base::Sprintf("http://127.0.0.1:%d/", base::ClosedPort()), "", FailureKind::Refused},
      {"missing socket", overSocket(dir + "/none.sock"), "http://engine/hello", "", FailureKind::NoSuchFile},
      {"dead socket", overSocket(dead), "http://engine/hello", "", FailureKind::Refused},
  };
  // Root passes permission checks whatever the mode, so the row would see a refused connection
  // instead of Permission and is added for ordinary users only.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    cases.push_back({"mode-000 socket", overSocket(locked), "http://engine/hello", "", FailureKind::Permission});
  }
  for (const outcome& o : cases) expectOutcome(o);
  // Works on the mode-000 socket too, since unlinking needs rights on the directory and not on the
  // file.
  std::filesystem::remove_all(dir);
}

// The first path does not exist, which alone would be NoSuchFile, so an answer proves that the
// client went on to the second.
TEST(Client, UnixSocketsAreTriedInOrder) {
  std::string dir = tempDir();
  std::string sock = dir + "/engine.sock";
  httplib::Server srv;
  hello(srv);
  // With AF_UNIX, httplib takes the host argument of listen as the socket path. The port must
  // still be passed but has no meaning there.
  srv.set_address_family(AF_UNIX);
  // listen blocks until stop is called, hence the thread. It borrows srv and sock, which must
  // outlive the join below.
  std::thread t([&] { srv.listen(sock, 80); });
  // Connecting before the server listens would fail, so wait for it, but for 10 seconds at most.
  // If it never starts, the request below reports the failure instead of the test hanging.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!srv.is_running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ClientOptions o;
  o.UnixSockets = {dir + "/missing.sock", sock};
  expectOutcome({"second socket", client(o), "http://engine/hello", "hello", {}, true});
  // Must come before join: only stop makes listen return and lets the thread end.
  srv.stop();
  t.join();
  std::filesystem::remove_all(dir);
}

// Builds a gzip body of the given number of zero bytes in one deflate call. Zeros shrink about a
// thousandfold, so an output buffer of a hundredth plus 1024 is ample: 8 MiB in gives 84910 bytes
// of room for roughly 8 KiB.
std::string gzipped(size_t zeros) {
  std::string in(zeros, '\0'), out(zeros / 100 + 1024, '\0');
  z_stream z{};
  // A window size of 31 is 15, the largest window, plus 16, which asks zlib for a gzip header and
  // trailer instead of its own format.
  deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the unused zeros off the buffer, which would otherwise follow the gzip trailer as
  // garbage.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Client, DeadlinesCancelsAndBounds) {
  // Declared before srv, so it is destroyed after the server whose handlers read it. Setting it at
  // the end lets handlers still at work finish early.
  std::atomic<bool> stop{false};
  auto srv = must(FakeHTTP::Start([&](httplib::Server& s) {
    s.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
      // Up to 300 waits of 10 ms, so about 3 seconds: far beyond each deadline used on this path,
      // yet finite if stop is never set.
      for (int i = 0; i < 300 && !stop; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.set_content("late", "text/plain");
    });
    s.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
      // httplib calls the provider again until it returns false, so this body has no end and no
      // declared length. Sixteen chunks of 64 KiB fill the 1 MiB bound exactly and the seventeenth
      // passes it.
      res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
        static const std::string chunk(64 * 1024, 'x');
        if (stop) return false;
        return sink.write(chunk.data(), chunk.size());
      });
    });
    s.Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [&](size_t off, httplib::DataSink& sink) {
        if (stop) return false;
        // off counts the bytes sent so far. The first tick leaves at once and the others 20 ms
        // apart, so the third arrives after about 40 ms, well before the client's 300 ms run out.
        if (off > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return sink.write("tick\n", 5);
      });
    });
    s.Get("/bomb", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      // 8 MiB of zeros travel as a few KiB, far below the bound, so only a limit on the decoded
      // size can catch this answer.
      res.set_content(gzipped(8 << 20), "application/octet-stream");
    });
    s.Get("/declared", [](const httplib::Request&, httplib::Response& res) {
      // set_content sends a Content-Length, here 2 MiB or twice the bound, so the client can
      // refuse before it reads the body.
      res.set_content(std::string(2 << 20, 'y'), "text/plain");
    });
  }));
  ASSERT_TRUE(srv);
  ClientOptions small;
  small.MaxBody = 1 << 20;
  small.Timeout = 300 * base::Millisecond;
  auto c = client(small);

  // The client's timeout applies when the context has none.
  {
    auto start = std::chrono::steady_clock::now();
    auto r = c->Do(base::Background(), Request{.URL = srv->URL() + "/slow"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(String(KindOf(r.error())), "deadline") << r.error().Text();
    // The error must carry both the failure kind and the context's sentinel, since callers may
    // test for either.
    EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));
    EXPECT_EQ(r.error().Text(), "no answer within 300ms: context deadline exceeded");
    // The handler would take about 3 seconds on its own, so a shorter time shows that Do did not
    // wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
  // Here the context brings its own deadline, 200 ms, which falls before the client's 300 ms.
  expectOutcome({"the context's deadline", c, srv->URL() + "/slow", "", FailureKind::Deadline}, 200 * base::Millisecond);
  // Ten seconds leave the size bound, and not the deadline, to end this request.
  expectOutcome({"endless body", c, srv->URL() + "/endless", "", FailureKind::TooLarge}, 10 * base::Second);
  expectOutcome({"compressed past the bound", c, srv->URL() + "/bomb", "", FailureKind::TooLarge});
  expectOutcome({"declared length past the bound", c, srv->URL() + "/declared", "", FailureKind::TooLarge});

  // A cancel mid-body ends the stream with the context's error.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  int items = 0;
  auto start = std::chrono::steady_clock::now();
  base::Error err = c->Stream(
      ctx, Request{.URL = srv->URL() + "/trickle"}, Split::Lines, 100,
      [](const Response& head) { return head.Status == 200 ? base::Error{} : StatusError(head.Status); },
      [&](std::string_view line) {
        // The line feed is already cut off when the callback sees the line.
        EXPECT_EQ(line, "tick");
        // The callback still returns no error after cancelling, so the error checked below can
        // only come from the context.
        if (++items == 3) cancel();
        return base::Error{};
      });
  EXPECT_EQ(String(KindOf(err)), "cancelled") << err.Text();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  // No further line may be handed over once the context is cancelled.
  EXPECT_EQ(items, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  stop = true;
}

// A redirect is followed with its Authorization header while scheme, host and port stay the same.
// One that leaves the origin is not followed, and the caller gets the redirect answer itself.
TEST(Client, RedirectsStayOnTheirOrigin) {
  // Atomic because the handler runs on a server thread while the test reads it.
  std::atomic<int> otherHits{0};
  auto other = must(FakeHTTP::Start([&](httplib::Server& s) {
    // Matches whatever path is asked for, so a single stray request raises the count.
    s.Get("/.*", [&](const httplib::Request&, httplib::Response& res) {
      otherHits++;
      res.set_content("elsewhere", "text/plain");
    });
  }));
  ASSERT_TRUE(other);
  std::string otherURL = other->URL();
  std::string seenAuth;
  std::mutex mu;
  auto srv = must(FakeHTTP::Start([&](httplib::Server& s) {
    s.Get("/same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/target"); });
    s.Get("/target", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu);
      seenAuth = req.get_header_value("Authorization");
      res.set_content("arrived", "text/plain");
    });
    s.Get("/away", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(otherURL + "/x"); });
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  }));
  ASSERT_TRUE(srv);
  auto c = client();
  auto ask = [&](const std::string& path) {
    Request req;
    req.URL = srv->URL() + path;
    req.Fields = {{"Authorization", "Bearer s3cret"}};
    return c->Do(base::Background(), req);
  };
  auto same = ask("/same");
  ASSERT_TRUE(same.has_value()) << same.error().Text();
  EXPECT_EQ(same->Body, "arrived");
  // Read from the request that reached /target, so the header survived the redirect within the
  // origin.
  EXPECT_EQ(seenAuth, "Bearer s3cret");

  auto away = ask("/away");
  ASSERT_TRUE(away.has_value()) << away.error().Text();
  // Not an error: the 302 comes back as a normal answer for the caller to judge.
  EXPECT_EQ(away->Status, 302);
  EXPECT_EQ(otherHits.load(), 0) << "credentials went to another port";

  auto loop = ask("/loop");
  ASSERT_FALSE(loop.has_value());
  // /loop points at itself, so nothing but the limit on redirects can end this.
  EXPECT_EQ(loop.error().Text(), "stopped after 10 redirects");

  // https to http on the same host is another origin.
  auto certs = base::MakeTestCerts();
  ASSERT_TRUE(certs.has_value());
  auto tls = must(FakeHTTP::StartTLS(
      [&](httplib::Server& s) {
        s.Get("/down", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(otherURL + "/plain"); });
      },
      (*certs)->Cert, (*certs)->Key));
  ClientOptions o;
  // The handshake has to succeed for the redirect to arrive at all, hence the test CA.
  o.CAFile = (*certs)->CA;
  Request req{.URL = tls->URL() + "/down", .Fields = {{"Authorization", "Bearer s3cret"}}};
  auto down = client(o)->Do(base::Background(), req);
  ASSERT_TRUE(down.has_value()) << down.error().Text();
  EXPECT_EQ(down->Status, 302);
  EXPECT_EQ(otherHits.load(), 0);
}

// Proxy variables are read when a client is built: they are set, both clients are made, and they
// are unset before the first request. That order also keeps them from reaching other tests in this
// process.
TEST(Client, ProxiesFromTheEnvironment) {
  auto proxy = base::RecordingProxy::Start();
  ASSERT_TRUE(proxy.has_value());
  auto certs = base::MakeTestCerts();
  ASSERT_TRUE(certs.has_value());
  auto tls = must(FakeHTTP::StartTLS(hello, (*certs)->Cert, (*certs)->Key));
  // The URL carries a user and password so that the check on the error text below has something to
  // look for.
  std::string proxyURL = base::Sprintf("http://user:pw@127.0.0.1:%d", (*proxy)->Port());
  ::setenv("https_proxy", proxyURL.c_str(), 1);
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("NO_PROXY");
  ::setenv("no_proxy", "skip.test", 1);
  ClientOptions o;
  o.CAFile = (*certs)->CA;
  auto c = client(o);
  ClientOptions none = o;
  // Built under the same variables as c, so only this option can explain why it bypasses the
  // proxy.
  none.Proxy = Proxy::None;
  auto direct = client(none);
  ::unsetenv("https_proxy");
  ::unsetenv("no_proxy");

  // no_proxy lists only skip.test, so loopback goes direct by the client's own rule.
  expectOutcome({"loopback goes direct", c, tls->URL() + "/hello", "hello", {}, true});
  EXPECT_TRUE((*proxy)->Lines().empty());

  Request req{.URL = "https://proxied.test/hello"};
  auto r = c->Do(base::Background(), req);
  ASSERT_FALSE(r.has_value());
  // The proxy's password must not show up in an error that may be logged.
  EXPECT_EQ(r.error().Text().find("pw"), std::string::npos) << r.error().Text();
  // An ASSERT, because the next line reads the first element.
  ASSERT_EQ((*proxy)->Lines().size(), 1u);
  // The URL names no port, so 443 comes from the https scheme. The proxy is asked for the name, so
  // this side need not resolve it.
  EXPECT_EQ((*proxy)->Lines()[0], "CONNECT proxied.test:443 HTTP/1.1");

  // Names under .test do not resolve publicly, so the results are ignored. What counts is that the
  // proxy's record still holds one line afterwards. The deadline bounds a slow name lookup.
  for (const auto& [cl, url] : {std::pair{c, std::string("https://skip.test/")}, {direct, std::string("https://proxied.test/")}}) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    (void)cl->Do(ctx, Request{.URL = url});
    cancel();
  }
  EXPECT_EQ((*proxy)->Lines().size(), 1u) << "NO_PROXY and Proxy::None bypass the proxy";
}

// remote_port is the client's end of the connection. A new connection would normally take another
// port, so five requests that leave one entry in the set went over a single connection.
TEST(Client, ReusesConnections) {
  std::mutex mu;
  std::set<int> ports;
  auto srv = must(FakeHTTP::Start([&](httplib::Server& s) {
    s.Get("/p", [&](const httplib::Request& req, httplib::Response& res) {
      // Handlers may run on several server threads, and the set is not made for concurrent
      // inserts.
      std::lock_guard g(mu);
      ports.insert(req.remote_port);
      res.set_content("x", "text/plain");
    });
  }));
  auto c = client();
  for (int i = 0; i < 5; i++) {
    auto r = c->Do(base::Background(), Request{.URL = srv->URL() + "/p"});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  EXPECT_EQ(ports.size(), 1u);
}

TEST(Client, PostsBodiesAndHeaders) {
  auto srv = must(FakeHTTP::Start([&](httplib::Server& s) {
    s.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
      // Joins the header and the body so that one comparison checks both.
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
  }));
  Request req{.Method = "POST", .URL = srv->URL() + "/echo",
              .Fields = {{"Content-Type", "application/x-www-form-urlencoded"}},
              .Body = FormEncode({{"query", "up == 1"}, {"x", "a&b/ü"}})};
  auto r = client()->Do(base::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // A space became +, while =, & and / were escaped, so they cannot be taken for form syntax. The
  // ü is two bytes in UTF-8 and gives %C3%BC.
  EXPECT_EQ(r->Body, "application/x-www-form-urlencoded|query=up+%3D%3D+1&x=a%26b%2F%C3%BC");
}

// Too much header and throwing callbacks must both end as error values, with the client still
// usable for the next request.
TEST(Client, HostileAnswersEndAsErrors) {
  auto srv = must(FakeHTTP::Start([&](httplib::Server& s) {
    s.Get("/hugehead", [](const httplib::Request&, httplib::Response& res) {
      // One field of 8 MiB. The other handler sends 400 fields of 1000 bytes, about 400 KB
      // together, so the limit has to hold for the sum as well as for a single line.
      res.set_header("X-Big", std::string(8 << 20, 'h'));
      res.set_content("x", "text/plain");
    });
    s.Get("/manyheads", [](const httplib::Request&, httplib::Response& res) {
      for (int i = 0; i < 400; i++) res.set_header(base::Sprintf("X-F%d", i), std::string(1000, 'f'));
      res.set_content("x", "text/plain");
    });
    s.Get("/items", [](const httplib::Request&, httplib::Response& res) { res.set_content("a\nb\n", "text/plain"); });
  }));
  ASSERT_TRUE(srv);
  auto c = client();
  for (const char* path : {"/hugehead", "/manyheads"}) {
    auto r = c->Do(base::Background(), Request{.URL = srv->URL() + path});
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().Text(), "the answer's header is too large") << path;
    EXPECT_EQ(KindOf(r.error()), FailureKind::TooLarge);
  }

  // What a callback throws ends the stream as its error, not the program.
  base::Error err = c->Stream(
      base::Background(), Request{.URL = srv->URL() + "/items"}, Split::Lines, 100,
      [](const Response&) -> base::Error { throw std::bad_alloc(); },
      [](std::string_view) { return base::Error{}; });
  // A bad_alloc counts as TooLarge, while the runtime_error below becomes a general reading
  // failure.
  EXPECT_EQ(KindOf(err), FailureKind::TooLarge) << err.Text();
  err = c->Stream(
      base::Background(), Request{.URL = srv->URL() + "/items"}, Split::Lines, 100,
      [](const Response&) { return base::Error{}; },
      [](std::string_view) -> base::Error { throw std::runtime_error("from the item"); });
  EXPECT_TRUE(err);
  // The exception's own text, "from the item", is not passed on.
  EXPECT_EQ(err.Text(), "reading the answer failed");
}

// A download: the caller's redirect rule (Referer dropped on the way), its
// head check before any body, and the body handed over raw.
TEST(Client, DownloadsUnderTheCallersRules) {
  std::mutex mu;
  // Gets one entry per request, in order, so it shows what each hop received.
  std::vector<std::string> referers;
  auto srv = must(FakeHTTP::Start([&](httplib::Server& s) {
    s.Get("/from", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu);
      referers.push_back(req.get_header_value("Referer"));
      res.set_redirect("/to", 302);
    });
    s.Get("/to", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu);
      referers.push_back(req.get_header_value("Referer"));
      res.set_content("payload", "text/plain");
    });
  }));
  auto c = client();
  std::vector<std::pair<std::string, int>> judged;
  Request req;
  req.URL = srv->URL() + "/from";
  req.Fields = {{"Referer", "https://example.test/"}};
  // Called with the target and the number of requests made so far. An empty error lets the
  // redirect go on, any other stops it.
  req.Redirect = [&](std::string_view to, int requests) {
    judged.emplace_back(std::string(to), requests);
    return base::Error();
  };
  std::string body;
  int status = 0;
  auto write = [&](std::string_view chunk) {
    // Copies the bytes, since the view is only lent for the call.
    body.append(chunk);
    return base::Error();
  };
  base::Error err = c->Download(base::Background(), req, [&](const Response& h) {
    status = h.Status;
    return base::Error();
  }, write);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "payload");
  ASSERT_EQ(judged.size(), 1u);
  // The server sent the bare path /to, so the rule sees the target already resolved to a full URL.
  // The 1 is the first request, the one that was redirected.
  EXPECT_EQ(judged[0], std::make_pair(srv->URL() + "/to", 1));
  // get_header_value gives an empty string for a missing header, so "" means that Referer was not
  // sent to /to.
  EXPECT_EQ(referers, (std::vector<std::string>{"https://example.test/", ""}));

  const base::Error no = base::New("no further");
  req.Redirect = [&](std::string_view, int) { return no; };
  // Still holds "payload" from the first download, which would spoil the check below.
  body.clear();
  err = c->Download(base::Background(), req, nullptr, write);
  // Same asks for the very error the rule returned, not one with an equal text or wrapped around
  // it.
  EXPECT_TRUE(err.Same(no)) << err.Text();
  EXPECT_EQ(body, "");

  const base::Error refused = base::New("refused");
  // Goes straight to the target. The refusing rule is still set, but without a redirect it has no
  // say, so the error must come from the head check.
  req.URL = srv->URL() + "/to";
  err = c->Download(base::Background(), req, [&](const Response&) { return refused; }, write);
  EXPECT_TRUE(err.Same(refused)) << err.Text();
  EXPECT_EQ(body, "") << "nothing is written once head refused the answer";
}

TEST(Splitter, CutsItemsAcrossChunks) {
  struct tc {
    Split mode;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
    // When true, only the failure kind is compared and want is left empty.
    bool tooLarge = false;
  };
  // With the bound of 12 set below, the second row fails because its line grows to 13 bytes. In
  // the first, "b" and "c" join across chunks, the empty line yields nothing, and "last" comes out
  // only at finish.
  const tc cases[] = {
      {Split::Lines, {"a\r\nb", "c\n\n", "last"}, {"a", "bc", "last"}},
      {Split::Lines, {"0123456789", "abc\n"}, {}, true},
      {Split::JSONValues, {"{\"a\":\"}\\\"\"", "}[1,{}] 7 \"s\"", "\n{\"b\":2}"}, {"{\"a\":\"}\\\"\"}", "[1,{}]", "7", "\"s\"", "{\"b\":2}"}},
      {Split::JSONValues, {"{\"k\":\"0123456789"}, {}, true},
      // Server-sent events: blank lines end them, CRLF or LF, leading blank
      // lines skipped, a last event without its blank line still handed over.
      {Split::Events, {"\ne: a\r\nd", ": 1\r\n\r\n\n\n", "d: x\n", "d: y\n\n: c"}, {"e: a\nd: 1", "d: x\nd: y", ": c"}},
      {Split::Events, {"d: 1\n", "d: 2345678\n"}, {}, true},  // lines joined past the bound
      {Split::Events, {"d: 0123456789ab"}, {}, true},        // one line past it, unfinished
  };
  for (const tc& c : cases) {
    std::vector<std::string> got;
    splitter sp(c.mode, 12, [&](std::string_view s) {
      // Copies the item, because the view points into storage that the splitter changes right
      // after the call.
      got.emplace_back(s);
      return base::Error{};
    });
    base::Error err;
    for (const std::string& ch : c.chunks) {
      // Feeding stops at the first error, and finish is skipped then as well.
      if (!err) err = sp.feed(ch);
    }
    if (!err) err = sp.finish();
    if (c.tooLarge) {
      EXPECT_EQ(String(KindOf(err)), "too large");
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(got, c.want);
    }
  }
}

// Only certificates that parse count; damaged blocks, keys and blocks with
// headers are passed over, and what comes out parses again.
TEST(PEM, CertificatesThatParse) {
  auto certs = base::MakeTestCerts();
  ASSERT_TRUE(certs) << certs.error().Text();
  std::string ca = base::ReadFile((*certs)->CA).value(), cert = base::ReadFile((*certs)->Cert).value();
  std::string key = base::ReadFile((*certs)->Key).value();
  const std::string junk = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  // A BEGIN line with no END: it must add nothing, and must not undo the two certificates before
  // it.
  const std::string unclosed = "-----BEGIN CERTIFICATE-----\nMIIB\n";
  std::string headed = ca;
  // Inserts right after the BEGIN line, where PEM headers stand. The blank line ends them and the
  // rest of the block is unchanged.
  headed.insert(headed.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  struct {
    std::string name, pem;
    int count;
  } cases[] = {
      {"nothing", "", 0},
      {"text", "no certificate here\n", 0},
      {"markers around junk", junk, 0},
      {"a key", key, 0},
      {"a block with headers", headed, 0},
      {"one", ca, 1},
      {"junk, a key and two", "preamble\n" + junk + key + ca + "between\n" + cert, 2},
      {"two, then an unclosed block", ca + cert + unclosed, 2},
  };
  for (const auto& c : cases) {
    Certificates got = ParseCertificates(c.pem);
    EXPECT_EQ(got.Count, c.count) << c.name;
    // Reading the output again must find the same number, so nothing was lost or damaged in
    // rewriting.
    EXPECT_EQ(ParseCertificates(got.PEM).Count, c.count) << c.name;
    // The text is empty exactly when nothing was counted, so callers may test either.
    EXPECT_EQ(got.PEM.empty(), c.count == 0) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::http
