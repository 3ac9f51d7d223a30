// The provider against loopback fakes: a TLS token service that checks the
// signed assertion and counts its exchanges, and fakellm serving Vertex AI's
// two paths. Keys are made with openssl at test time.
#include "internal/nl/vertex/vertex.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/testhttp/http_fake.h"
#include "internal/nl/nltest/contract.h"
#include "tools/fakellm/fakellm.h"

namespace vantrel::vertex {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// openssl's output for args, or empty.
std::string openssl(const std::string& args) {
  std::string out;
  FILE* f = popen(("openssl " + args + " 2>/dev/null").c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  pclose(f);
  return out;
}

struct keys {
  std::string pkcs1, pkcs8, ec;
};

const keys& testKeys() {
  static const keys k = [] {
    keys k;
    k.pkcs1 = openssl("genrsa -traditional 2048");
    // ctest runs this file's tests side by side: each process its own file.
    std::string path = testing::TempDir() + "/vertex-key-" + std::to_string(getpid()) + ".pem";
    std::ofstream(path) << k.pkcs1;
    k.pkcs8 = openssl("pkcs8 -topk8 -nocrypt -in " + path);
    std::remove(path.c_str());
    k.ec = openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    return k;
  }();
  return k;
}

std::string unb64url(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s += '=';
  return base::Base64Decode(s).value_or("");
}

// The token service: checks the assertion or the refresh form, answers
// tokens "tok-N" and counts the exchanges.
struct tokenService {
  std::unique_ptr<base::TestCerts> certs;
  std::unique_ptr<base::FakeHTTP> srv;
  std::atomic<int> exchanges{0};
  std::atomic<int> status{200};  // the answer; other than 200: {"error":"invalid_grant"}
  std::string publicPEM;
  int64_t expires = 3600;
  std::string lastProblem;
  std::mutex mu;

  bool checkAssertion(const std::string& a, std::string& problem) {
    size_t d1 = a.find('.'), d2 = a.rfind('.');
    if (d1 == std::string::npos || d1 == d2) return problem = "not three parts", false;
    json head = json::parse(unb64url(a.substr(0, d1)), nullptr, false);
    json claims = json::parse(unb64url(a.substr(d1 + 1, d2 - d1 - 1)), nullptr, false);
    std::string sig = unb64url(a.substr(d2 + 1));
    if (head.value("alg", "") != "RS256" || head.value("typ", "") != "JWT") return problem = "header", false;
    if (claims.value("aud", "") != srv->URL() + "/token" || claims.value("iss", "") != "bot@p.iam" ||
        claims.value("scope", "") != std::string(kScope) ||
        claims.value("exp", int64_t(0)) != claims.value("iat", int64_t(0)) + 3600) {
      return problem = "claims " + claims.dump(), false;
    }
    BIO* bio = BIO_new_mem_buf(publicPEM.data(), int(publicPEM.size()));
    EVP_PKEY* k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::string input = a.substr(0, d2);
    bool ok = k != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, k) == 1 &&
              EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(k);
    if (!ok) problem = "signature";
    return ok;
  }

  void start(const std::string& privatePEM) {
    auto c = base::MakeTestCerts();
    ASSERT_TRUE(c) << c.error().Text();
    certs = std::move(*c);
    std::string path = certs->Dir + "/sa.pem";
    std::ofstream(path) << privatePEM;
    publicPEM = openssl("pkey -pubout -in " + path);
    auto s = base::FakeHTTP::StartTLS(
        [this](httplib::Server& h) {
          h.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
            int n = ++exchanges;
            std::string problem;
            std::string grant = req.get_param_value("grant_type");
            bool ok = req.get_header_value("Content-Type") == "application/x-www-form-urlencoded" &&
                      (grant == "refresh_token" ? req.get_param_value("refresh_token") == "rt-1" &&
                                                      req.get_param_value("client_secret") == "cs-1"
                                                : checkAssertion(req.get_param_value("assertion"), problem));
            {
              std::lock_guard g(mu);
              lastProblem = problem;
            }
            if (!ok || status != 200) {
              res.status = ok ? int(status) : 400;
              res.set_content(R"({"error":"invalid_grant"})", "application/json");
              return;
            }
            res.set_content(json{{"access_token", "tok-" + std::to_string(n)}, {"expires_in", expires}}.dump(),
                            "application/json");
          });
        },
        certs->Cert, certs->Key);
    ASSERT_TRUE(s) << s.error().Text();
    srv = std::move(*s);
  }

  std::string serviceAccount(const std::string& pem, const std::string& project = "p-1") const {
    json j = {{"type", "service_account"}, {"project_id", project}, {"private_key_id", "kid-1"},
              {"private_key", pem}, {"client_email", "bot@p.iam"}, {"token_uri", srv->URL() + "/token"}};
    return j.dump();
  }
  std::string userLogin(const std::string& quota = "q-1") const {
    json j = {{"type", "authorized_user"}, {"client_id", "ci-1"}, {"client_secret", "cs-1"},
              {"refresh_token", "rt-1"}, {"token_uri", srv->URL() + "/token"}};
    if (!quota.empty()) j["quota_project_id"] = quota;
    return j.dump();
  }
  std::shared_ptr<nl::Transport> transport() const {
    http::ClientOptions o;
    o.CAFile = certs->CA;
    auto c = http::Client::New(o);
    EXPECT_TRUE(c);
    return nl::ClientTransport(*c);
  }
};

std::unique_ptr<fakellm::Server> serve(std::string_view script) {
  auto answers = fakellm::ParseScript(script);
  EXPECT_TRUE(answers);
  if (!answers) return nullptr;
  fakellm::Options o;
  o.Wire = fakellm::Wire::Vertex;
  o.Script = std::move(*answers);
  auto s = fakellm::Server::Start(std::move(o));
  EXPECT_TRUE(s);
  return s ? std::move(*s) : nullptr;
}

// The texts and the error of one answer.
std::pair<std::string, std::string> askOnce(nl::Provider& p) {
  nl::Request r;
  r.MaxTokens = 64;
  r.Messages.push_back(nl::Message{nl::Role::User, "q", {}, {}, {}});
  nl::Events events = p.Chat(base::Background(), r);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
  std::string text, err;
  for (;;) {
    base::Result<nl::Event> ev = events.Next(ctx);
    if (!ev) break;
    if (ev->Kind == nl::EventKind::Text) text += ev->Text;
    if (ev->Kind == nl::EventKind::Error) err = ev->Err.Text();
  }
  return {text, err};
}

class VertexTest : public testing::Test {
 protected:
  void SetUp() override { tokens.start(testKeys().pkcs1); }
  tokenService tokens;
};

TEST_F(VertexTest, ModelsGoToTheirPaths) {
  struct tc {
    const char* model;
    const char* region;
    const char* path;
    const char* sentModel;  // in the body; empty: none
  };
  const tc cases[] = {
      {"claude-sonnet-4-5", "", "/v1/projects/p-1/locations/global/publishers/anthropic/models/claude-sonnet-4-5:streamRawPredict", ""},
      {"claude-sonnet-4-5", "us-east5", "/v1/projects/p-1/locations/us-east5/publishers/anthropic/models/claude-sonnet-4-5:streamRawPredict", ""},
      {"gemini-2.5-pro", "global", "/v1/projects/p-1/locations/global/endpoints/openapi/chat/completions", "google/gemini-2.5-pro"},
      {"meta/llama-4", "us-east5", "/v1/projects/p-1/locations/us-east5/endpoints/openapi/chat/completions", "meta/llama-4"},
  };
  for (const tc& c : cases) {
    auto s = serve(R"([{"text":"hello"}])");
    ASSERT_TRUE(s);
    // A base URL replaces the endpoint, not the location path.
    auto p = New(c.model, "", c.region, s->URL() + "/", secret::Secret(tokens.serviceAccount(testKeys().pkcs1)),
                 tokens.transport(), nullptr);
    ASSERT_TRUE(p) << p.error().Text();
    auto [text, err] = askOnce(**p);
    EXPECT_EQ(err, "") << c.model << " " << tokens.lastProblem;
    EXPECT_EQ(text, "hello");
    auto seen = s->Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Path, c.path);
    EXPECT_TRUE(seen[0].Field("authorization").starts_with("Bearer tok-"));
    EXPECT_EQ(seen[0].Field("x-goog-user-project"), "") << "a service account is never charged by header";
    EXPECT_EQ(seen[0].Field("x-api-key"), "");
    json body = json::parse(seen[0].Body);
    if (*c.sentModel == 0) {
      EXPECT_FALSE(body.contains("model"));
      EXPECT_EQ(body.value("anthropic_version", ""), "vertex-2023-10-16");
    } else {
      EXPECT_EQ(body.value("model", ""), c.sentModel);
    }
  }
}

// Records the address of each request and answers nothing.
class recorder final : public nl::Transport {
 public:
  std::vector<std::string> urls;
  std::mutex mu;
  base::Result<http::Response> Do(const base::Context&, const http::Request& req) override {
    std::lock_guard g(mu);
    urls.push_back(req.URL);
    return http::Response{200, {}, R"({"access_token":"t","expires_in":3600})"};
  }
  base::Error Stream(const base::Context&, const http::Request& req, http::Split, size_t,
                     const std::function<base::Error(const http::Response&)>&,
                     const std::function<base::Error(std::string_view)>&) override {
    std::lock_guard g(mu);
    urls.push_back(req.URL);
    return base::New("not sent");
  }
};

TEST_F(VertexTest, EndpointsAndNames) {
  struct tc {
    const char* model;
    const char* region;
    std::string url;
  };
  const tc cases[] = {
      {"gemini-2.5-pro", "", "https://aiplatform.googleapis.com/v1/projects/p-1/locations/global/endpoints/openapi/chat/completions"},
      {"claude-sonnet-4-5", "us-east5", "https://us-east5-aiplatform.googleapis.com/v1/projects/p-1/locations/us-east5/publishers/anthropic/models/claude-sonnet-4-5:streamRawPredict"},
  };
  for (const tc& c : cases) {
    auto rec = std::make_shared<recorder>();
    auto p = New(c.model, "", c.region, "", secret::Secret(tokens.serviceAccount(testKeys().pkcs1)), rec, nullptr);
    ASSERT_TRUE(p) << p.error().Text();
    askOnce(**p);
    std::lock_guard g(rec->mu);
    ASSERT_GE(rec->urls.size(), 2u);
    EXPECT_EQ(rec->urls[0], tokens.srv->URL() + "/token");
    EXPECT_EQ(rec->urls[1], c.url);
  }
  for (const char* model : {"claude-x/../../y", "claude-a?b", "claude-a b"}) {
    auto p = New(model, "", "", "", secret::Secret(tokens.serviceAccount(testKeys().pkcs1)), nullptr, nullptr);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), std::string("vertex: model ") + model + " cannot be put in a request path");
  }
  auto p = New("gemini-2.5-pro", "", "us-east5.evil.test/x", "",
               secret::Secret(tokens.serviceAccount(testKeys().pkcs1)), nullptr, nullptr);
  EXPECT_FALSE(p);
}

TEST_F(VertexTest, Credentials) {
  struct tc {
    const char* name;
    std::string cred;
    std::string project;
    std::string err;  // empty: accepted
  };
  json noProject = json::parse(tokens.serviceAccount(testKeys().pkcs1));
  noProject.erase("project_id");
  json httpURI = json::parse(tokens.serviceAccount(testKeys().pkcs1));
  httpURI["token_uri"] = "http://127.0.0.1/token";
  json noEmail = json::parse(tokens.serviceAccount(testKeys().pkcs1));
  noEmail["client_email"] = "";
  const tc cases[] = {
      {"PKCS#1", tokens.serviceAccount(testKeys().pkcs1), "", ""},
      {"PKCS#8", tokens.serviceAccount(testKeys().pkcs8), "", ""},
      {"an EC key", tokens.serviceAccount(testKeys().ec), "", "vertex: the credential's private_key is not an RSA key"},
      {"not a key", tokens.serviceAccount("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"), "",
       "vertex: the credential's private_key is not an RSA key"},
      {"token_uri over http", httpURI.dump(), "", "vertex: the credential's token_uri must be https://"},
      {"no project_id though the config names one", noProject.dump(), "p-9", "vertex: the credential has no project_id"},
      {"no client_email", noEmail.dump(), "", "vertex: the credential has no client_email"},
      {"a user login without a project", tokens.userLogin(""), "",
       "vertex: the credential names no project; set project in the nl config"},
      {"a user login, the config's project", tokens.userLogin(""), "p-9", ""},
      {"not JSON", "{", "", "vertex: the credential is not a service-account key file or a gcloud login"},
      {"another type", R"({"type":"external_account"})", "",
       R"(vertex: the credential's type is not "service_account" or "authorized_user")"},
  };
  for (const tc& c : cases) {
    auto p = New("gemini-2.5-pro", c.project, "", "", secret::Secret(c.cred), nullptr, nullptr);
    EXPECT_EQ(p ? "" : p.error().Text(), c.err) << c.name;
  }
}

TEST_F(VertexTest, UserLoginIsChargedToItsProject) {
  auto s = serve(R"([{"text":"hello"}])");
  ASSERT_TRUE(s);
  auto p = New("gemini-2.5-pro", "", "", s->URL(), secret::Secret(tokens.userLogin("q-1")), tokens.transport(), nullptr);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(askOnce(**p).second, "");
  auto seen = s->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Path, "/v1/projects/q-1/locations/global/endpoints/openapi/chat/completions");
  EXPECT_EQ(seen[0].Field("x-goog-user-project"), "q-1");
  EXPECT_EQ(seen[0].Field("authorization"), "Bearer tok-1");
}

TEST_F(VertexTest, TokensAreCachedAndRenewed) {
  base::FakeClock clock;
  auto s = serve(R"([{"text":"a"},{"text":"b"},{"text":"c"},{"text":"d"},{"status":401},{"text":"e"},)"
                 R"({"status":401},{"status":401,"error":{"type":"auth","message":"tok-4 refused"}}])");
  ASSERT_TRUE(s);
  auto p = New("gemini-2.5-pro", "", "", s->URL(), secret::Secret(tokens.serviceAccount(testKeys().pkcs1)),
               tokens.transport(), &clock);
  ASSERT_TRUE(p);
  // Two at once: one exchange.
  std::string e1, e2;
  std::thread t1([&] { e1 = askOnce(**p).second; });
  std::thread t2([&] { e2 = askOnce(**p).second; });
  t1.join();
  t2.join();
  EXPECT_EQ(e1, "");
  EXPECT_EQ(e2, "");
  EXPECT_EQ(tokens.exchanges, 1);
  clock.Advance(58min + 59s);
  EXPECT_EQ(askOnce(**p).second, "");
  EXPECT_EQ(tokens.exchanges, 1) << "reused for 59 minutes";
  clock.Advance(1s);
  EXPECT_EQ(askOnce(**p).second, "");
  EXPECT_EQ(tokens.exchanges, 2);
  // A 401 makes one resend with a fresh token.
  EXPECT_EQ(askOnce(**p).second, "");
  EXPECT_EQ(tokens.exchanges, 3);
  // A second 401 is returned, the token in it never shown.
  EXPECT_EQ(askOnce(**p).second, "vertex: 401 auth: [redacted] refused");
  EXPECT_EQ(tokens.exchanges, 4);
  auto seen = s->Requests();
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[4].Field("authorization"), "Bearer tok-2");
  EXPECT_EQ(seen[5].Field("authorization"), "Bearer tok-3");
  EXPECT_EQ(seen[6].Field("authorization"), "Bearer tok-3");
  EXPECT_EQ(seen[7].Field("authorization"), "Bearer tok-4");
}

TEST_F(VertexTest, TokenFailures) {
  auto s = serve(R"([{"text":"a"}])");
  ASSERT_TRUE(s);
  tokens.status = 400;
  auto p = New("claude-sonnet-4-5", "", "", s->URL(), secret::Secret(tokens.serviceAccount(testKeys().pkcs1)),
               tokens.transport(), nullptr);
  ASSERT_TRUE(p);
  EXPECT_EQ(askOnce(**p).second, "vertex: token: 400 invalid_grant");
  EXPECT_TRUE(s->Requests().empty());
  tokens.status = 200;
  EXPECT_EQ(askOnce(**p).second, "") << "a failed exchange leaves nothing cached";
}

// A token service that quotes the form it got: no secret of the
// credential, nor the signed assertion, is in the failure's text.
TEST(VertexEcho, ATokenAnswerQuotingTheFormIsRedacted) {
  std::string dir = testing::TempDir() + "/vertex-echo-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  fakellm::Options o;
  o.Wire = fakellm::Wire::Vertex;
  o.TLSDir = dir;
  o.TokenEcho = true;
  auto s = fakellm::Server::Start(std::move(o));
  ASSERT_TRUE(s) << s.error().Text();
  http::ClientOptions co;
  co.CAFile = dir + "/ca.pem";
  auto client = http::Client::New(co);
  ASSERT_TRUE(client);
  struct tc {
    std::string file, want;
    std::vector<std::string> secrets;
  } cases[] = {
      {"user-login.json", "client_secret=[redacted] refresh_token=[redacted] ", {"fakellm-secret", "fakellm-refresh"}},
      {"service-account.json", "assertion=[redacted] ", {"assertion=ey", "MII"}},
  };
  for (const tc& c : cases) {
    std::ifstream f(dir + "/" + c.file);
    std::string cred((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (std::string model : {"claude-sonnet-4-5", "gemini-2.5-pro"}) {
      auto p = New(model, "", "", (*s)->URL(), secret::Secret(cred), nl::ClientTransport(*client), nullptr);
      ASSERT_TRUE(p) << p.error().Text();
      std::string err = askOnce(**p).second;
      EXPECT_EQ(err.rfind("vertex: token: 400 invalid_request: bad form: " + c.want, 0), 0u) << err;
      for (const std::string& bad : c.secrets) EXPECT_EQ(err.find(bad), std::string::npos) << c.file << ": " << err;
    }
  }
  std::filesystem::remove_all(dir);
}

// A token service that never answers until the request's context ends.
class hungTokens final : public nl::Transport {
 public:
  std::atomic<int> waiting{0};
  base::Result<http::Response> Do(const base::Context& ctx, const http::Request&) override {
    waiting++;
    while (!ctx.Err()) std::this_thread::sleep_for(5ms);
    return base::Fail(ctx.Err());
  }
  base::Error Stream(const base::Context&, const http::Request&, http::Split, size_t,
                     const std::function<base::Error(const http::Response&)>&,
                     const std::function<base::Error(std::string_view)>&) override {
    return base::New("not sent");
  }
};

TEST_F(VertexTest, AWaiterForAHungExchangeEndsWithItsOwnContext) {
  auto rt = std::make_shared<hungTokens>();
  auto p = New("gemini-2.5-pro", "", "", "http://127.0.0.1:9", secret::Secret(tokens.serviceAccount(testKeys().pkcs1)),
               rt, nullptr);
  ASSERT_TRUE(p);
  nl::Request r;
  r.MaxTokens = 8;
  r.Messages.push_back(nl::Message{nl::Role::User, "q", {}, {}, {}});
  auto [first, cancelFirst] = base::WithCancel(base::Background());
  nl::Events hung = (*p)->Chat(first, r);
  for (int i = 0; i < 2000 && rt->waiting == 0; i++) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(rt->waiting, 1);
  auto [second, cancelSecond] = base::WithTimeout(base::Background(), 100ms);
  auto began = std::chrono::steady_clock::now();
  nl::Events waiter = (*p)->Chat(second, r);
  std::string err;
  while (std::optional<nl::Event> ev = waiter.Next()) {
    if (ev->Kind == nl::EventKind::Error) err = ev->Err.Text();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(err, base::ErrDeadlineExceeded.Text());
  EXPECT_EQ(rt->waiting, 1) << "the waiter started no exchange of its own";
  cancelFirst();
  cancelSecond();
}

class vertexSubject : public nltest::Subject {
 public:
  vertexSubject() { tokens_.start(testKeys().pkcs1); }
  std::shared_ptr<nl::Provider> Answering(const nltest::Answer& a) override {
    json ans = json::object();
    json texts = json::array(), calls = json::array();
    for (const nl::Event& ev : a.Events) {
      if (ev.Kind == nl::EventKind::Text) texts.push_back(ev.Text);
      if (ev.Kind == nl::EventKind::ToolCall) {
        calls.push_back({{"id", ev.Call.ID}, {"name", ev.Call.Name}, {"args", json::parse(ev.Call.Args)}});
      }
    }
    ans["text"] = texts;
    ans["calls"] = calls;
    ans["thinking"] = "full";
    ans["usage"] = {{"input", a.Usage.Input}, {"output", a.Usage.Output}};
    return start(json::array({ans, ans}).dump());
  }
  std::shared_ptr<nl::Provider> Failing() override {
    return start(R"([{"text":"partly","stream_error":{"type":"server_error","message":"Overloaded"}}])");
  }
  std::shared_ptr<nl::Provider> Stalling() override { return start(R"([{"text":"waiting","stall":true}])"); }

 private:
  std::shared_ptr<nl::Provider> start(const std::string& script) {
    servers_.push_back(serve(script));
    auto p = New("gemini-2.5-pro", "", "", servers_.back()->URL(),
                 secret::Secret(tokens_.serviceAccount(testKeys().pkcs1)), tokens_.transport(), nullptr);
    return p ? *p : nullptr;
  }
  tokenService tokens_;
  std::vector<std::unique_ptr<fakellm::Server>> servers_;
};

NLTEST_CONTRACT(VertexContract, [] { return std::make_unique<vertexSubject>(); })

}  // namespace
}  // namespace vantrel::vertex
