// The module against fake servers (retry timing, odd answers, the catalogue
// note, Discover) and against a real Prometheus.
#include "modules/prometheus/module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/format.h"
#include "base/testhttp/http_fake.h"
#include "base/yaml.h"
#include "sdk/module/recording_sink.h"
#include "modules/prometheus/live_test.h"
#include "sdk/model/matcher.h"
#include "sdk/model/store.h"

namespace vantrel::prometheus {
namespace {

using namespace std::chrono_literals;

module::Config config(const std::string& body, int line = 4) {
  auto root = yaml::Parse("options:\n" + body);
  EXPECT_TRUE(root.has_value()) << body;
  return module::Config{"prom", line, root->Find("options")};
}

using recordingSink = module::RecordingSink;

// One healthy target of job api, enough for four entities: the server, the job, the target and its
// host. Tests that count upserts rely on this.
const char* kTargets = R"({"status":"success","data":{"activeTargets":[
  {"labels":{"job":"api","instance":"10.1.1.1:80"},"health":"up","scrapeInterval":"15s","lastError":""}]}})";

// Waits (real time, bounded) until pred holds.
template <typename P>
bool eventually(P pred, std::chrono::milliseconds within = 10s) {
  // The deadline runs on the real steady clock even where the module has a FakeClock, because the
  // fake server's threads work in real time. The predicate is tried before the deadline is looked
  // at, so it runs at least once, and it may run many times.
  auto until = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The wait after a failure is 10s for a 30s interval and 5s for a 5s interval, which fits the
// smaller of the interval and 10s. The server fails each request, so the hit count shows exactly
// when Run tried again.
TEST(Module, RetriesAFailingServerSooner) {
  struct tc {
    std::string interval;
    base::Duration retry;
  };
  for (const tc& c : {tc{"30s", 10 * base::Second}, tc{"5s", 5 * base::Second}}) {
    // Atomic because the handler counts on a server thread while the test reads it.
    std::atomic<int> hits{0};
    auto srv = base::FakeHTTP::Start([&](httplib::Server& s) {
      s.Get("/api/v1/targets", [&](const httplib::Request&, httplib::Response& res) {
        hits++;
        res.status = 500;
        res.set_content("boom", "text/plain");
      });
    });
    ASSERT_TRUE(srv.has_value());
    base::FakeClock clock;
    Module m(&clock);
    ASSERT_FALSE(m.Configure(base::Background(),
                             config(base::Sprintf("  url: %s\n  interval: %s\n", (*srv)->URL(), c.interval))));
    recordingSink sink;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // Run blocks until its context is cancelled, so it needs a thread of its own. It must then
    // return without an error, although its refreshes failed.
    std::thread run([&, ctx = ctx] { EXPECT_FALSE(m.Run(ctx, sink)); });
    ASSERT_TRUE(eventually([&] { return hits == 1; }));
    // A hit only proves that the request arrived. A sleeper on the fake clock shows that Run has
    // dealt with the failure and begun its wait, so Health can be read and the clock moved without
    // a race.
    ASSERT_TRUE(clock.AwaitSleepers(1));
    EXPECT_EQ(m.Health().Err.Text(), "/api/v1/targets: HTTP 500");
    // Stops one second short of the retry: 9s of 10s, or 4s of 5s. The sleeper must still be
    // waiting and the count still 1; the further second then has to release it.
    clock.Advance(std::chrono::nanoseconds((c.retry - base::Second).Nanoseconds()));
    ASSERT_TRUE(clock.AwaitSleepers(1));
    EXPECT_EQ(hits.load(), 1) << c.interval;
    clock.Advance(1s);
    EXPECT_TRUE(eventually([&] { return hits == 2; })) << c.interval;
    cancel();
    run.join();
    // Run has been joined by now, and a failed refresh must have sent nothing to the sink.
    std::lock_guard g(sink.mu);
    EXPECT_TRUE(sink.got.empty());
  }
}

// Each case first reads a good answer, then switches the handler to a bad one. The failed refresh
// must set Health's error while the world read before stays available to Discover.
TEST(Module, OddAnswersShowInHealthAndKeepTheWorld) {
  std::atomic<int> mode{0};
  std::atomic<bool> stop{false};
  auto srv = base::FakeHTTP::Start([&](httplib::Server& s) {
    s.Get("/api/v1/targets", [&](const httplib::Request&, httplib::Response& res) {
      switch (mode.load()) {
        case 0: res.set_content(kTargets, "application/json"); break;
        case 1:  // never answers in time
          // Sleeps up to 300 times 10ms, about 3s, which outlasts the 2s timeout of this case. The
          // stop flag lets it end early.
          for (int i = 0; i < 300 && !stop; i++) std::this_thread::sleep_for(10ms);
          res.set_content(kTargets, "application/json");
          break;
        case 2: res.set_content("\x01\x02 garbage {", "application/json"); break;
        case 3:  // an endless body
          // Writes pieces of 1 MiB until the client hangs up or stop is set. The limit of 67108864
          // bytes equals 64 such pieces, and the 1m timeout of this case leaves time to reach it
          // before the deadline.
          res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
            static const std::string chunk(1 << 20, '[');
            return !stop && sink.write(chunk.data(), chunk.size());
          });
          break;
      }
    });
  });
  ASSERT_TRUE(srv.has_value());
  struct tc {
    int mode;
    std::string timeout, prefix;
  };
  for (const tc& c : {tc{1, "2s", "/api/v1/targets: no answer within 2s: context deadline exceeded"},
                      tc{2, "2s", "/api/v1/targets: unreadable answer: "},
                      tc{3, "1m", "/api/v1/targets: unreadable answer: answer longer than 67108864 bytes"}}) {
    // Back to the good answer, so that the new Module of this case has a world to keep when the
    // bad answer follows.
    mode = 0;
    Module m;
    ASSERT_FALSE(m.Configure(base::Background(),
                             config(base::Sprintf("  url: %s\n  timeout: %s\n", (*srv)->URL(), c.timeout))));
    auto first = m.refresh(base::Background());
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    EXPECT_EQ(first->Upserts.size(), 4u);  // server, job, target, host
    mode = c.mode;
    auto r = m.refresh(base::Background());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(m.Health().Err.Text().starts_with(c.prefix)) << m.Health().Err.Text();
    auto d = m.Discover(base::Background());
    ASSERT_TRUE(d.has_value()) << "Discover serves the kept world without asking";
    EXPECT_EQ(d->Upserts.size(), 4u);
    // Only the last case goes on to recovery. The same targets come back, so the change set
    // measured against the last one sent is empty, and Health's error is gone.
    if (c.mode != 3) continue;
    mode = 0;
    auto again = m.refresh(base::Background());
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->Upserts.empty()) << "nothing changed since the last change set sent";
    EXPECT_FALSE(m.Health().Err);
  }
  // Ends handler loops that are still sleeping or writing after their client gave up.
  stop = true;
}

// A catalogue failure only leaves a note in Health; the refresh itself succeeds. The test also
// pins when Discover asks the server: it does before the first refresh, and not after one.
TEST(Module, CatalogueNoteClearsWhenItReads) {
  std::atomic<bool> metaFails{true};
  std::atomic<int> targetHits{0};
  auto srv = base::FakeHTTP::Start([&](httplib::Server& s) {
    s.Get("/api/v1/targets", [&](const httplib::Request&, httplib::Response& res) {
      targetHits++;
      res.set_content(kTargets, "application/json");
    });
    s.Get("/api/v1/metadata", [&](const httplib::Request& req, httplib::Response& res) {
      // A request without limit_per_metric=1 fails as well, so the cleared note further down also
      // proves that the module sends this parameter.
      if (metaFails || req.get_param_value("limit_per_metric") != "1") {
        res.status = 503;
        return;
      }
      res.set_content(R"({"status":"success","data":{"up":[{"type":"gauge","help":"Up.","unit":""}]}})",
                      "application/json");
    });
  });
  ASSERT_TRUE(srv.has_value());
  Module m;
  ASSERT_FALSE(m.Configure(base::Background(), config(base::Sprintf("  url: %s\n", (*srv)->URL()))));
  auto before = m.Discover(base::Background());
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(targetHits.load(), 1) << "Discover before any refresh reads the targets";
  ASSERT_TRUE(m.refresh(base::Background()).has_value());
  EXPECT_EQ(m.Health().Note, "metric catalogue: /api/v1/metadata: HTTP 503");
  metaFails = false;
  // The very next refresh asks for the catalogue again after a failure, without waiting for any
  // time to pass.
  ASSERT_TRUE(m.refresh(base::Background()).has_value());
  EXPECT_EQ(m.Health().Note, "");
  int hits = targetHits;
  ASSERT_TRUE(m.Discover(base::Background()).has_value());
  EXPECT_EQ(targetHits.load(), hits) << "Discover after a refresh sends no request";
}

// A valid configuration comes first, with no server started for it, since Configure does not
// depend on an answer. The bad ones that follow must each return their exact message.
TEST(Module, ConfigureFailuresKeepTheModule) {
  Module m;
  ASSERT_FALSE(m.Configure(base::Background(), config("  url: http://127.0.0.1:1\n")));
  EXPECT_EQ(m.Configure(base::Background(), config("  interval: 0s\n", 9)).Text(),
            "line 9: interval 0s must be between 1s and 1h");
  // The variable is looked up during Configure, not at the first request. It must be unset in the
  // environment that runs the test.
  EXPECT_EQ(m.Configure(base::Background(), config("  auth: bearer\n  secret_env: PROM_TEST_UNSET_VAR\n", 9)).Text(),
            "line 9: secret_env: PROM_TEST_UNSET_VAR is not set");
  // The first 30 characters end just after the quoted name, so whatever the message adds behind it
  // is not pinned. Here the line is that of the option in the parsed text.
  EXPECT_EQ(m.Configure(base::Background(), config("  urll: x\n")).Text().substr(0, 30), "line 2: unknown option \"urll\" ");
  EXPECT_EQ(m.Info().Kind, "prometheus");
  EXPECT_EQ(m.Info().Description, "A Prometheus server's scrape targets, their jobs and hosts, with their series");
}

TEST(Live, TargetsOfARealServer) {
  auto live = live::Server::Start();
  ASSERT_TRUE(live.has_value()) << live.error().Text();
  Module m;
  ASSERT_FALSE(m.Configure(base::Background(), config(base::Sprintf("  url: %s\n  interval: 1s\n", (*live)->url))));
  auto cs = m.refresh(base::Background());
  ASSERT_TRUE(cs.has_value()) << cs.error().Text();
  std::map<std::string, model::Entity> byRef;
  for (const model::Entity& e : cs->Upserts) byRef[e.Ref.String()] = e;
  // The buffer is zeroed and its last byte withheld from gethostname, so even a shortened name
  // ends in a null.
  char node[256] = {0};
  ::gethostname(node, sizeof node - 1);
  std::string host = base::Sprintf("prom/host/%s", node);
  ASSERT_TRUE(byRef.contains("prom/service/server"));
  // A slash inside a kind or a name is written as %2F, which keeps the reference text at three
  // parts: module, kind and name.
  ASSERT_TRUE(byRef.contains("prom/prometheus%2Fjob/node"));
  ASSERT_TRUE(byRef.contains("prom/prometheus%2Fjob/api"));
  ASSERT_TRUE(byRef.contains(host)) << "the host named by nodename";
  EXPECT_EQ(byRef[host].Status.Level, model::StatusLevel::OK);
  // One of two targets down makes the job Warn rather than Down. The reference stays valid through
  // later lookups in byRef, because std::map does not move its elements on insertion.
  const model::Status& api = byRef["prom/prometheus%2Fjob/api"].Status;
  EXPECT_EQ(api.Level, model::StatusLevel::Warn);
  EXPECT_EQ(api.Reason, "1 of 2 targets down");
  // A target is named by job and address. Were it absent, operator[] would add an empty entity and
  // the checks on its status would fail.
  const model::Entity& down = byRef["prom/service/api%2F" + (*live)->closedAddr];
  EXPECT_EQ(down.Status.Level, model::StatusLevel::Down);
  EXPECT_NE(down.Status.Reason.find("connection refused"), std::string::npos) << down.Status.Reason;
  EXPECT_EQ(down.Status.Reason.find('\n'), std::string::npos);
  // A target that is down must still have its edge to the host.
  bool runsOn = false;
  for (const model::Edge& e : cs->Edges) {
    runsOn = runsOn || (e.From == down.Ref && e.Rel.str() == "runs_on" && e.To.str() == host);
  }
  EXPECT_TRUE(runsOn);

  (*live)->server->Kill();
  // Only the path at the start is compared, since the rest of the text depends on how the
  // connection fails.
  auto gone = m.refresh(base::Background());
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(m.Health().Err.Text().starts_with("/api/v1/targets: ")) << m.Health().Err.Text();
}

// The owner's series and a flow on a real server, matched through a
// resolver over the world the module itself reported.
TEST(Live, OwnersSeriesAndFlows) {
  auto live = live::Server::Start();
  ASSERT_TRUE(live.has_value()) << live.error().Text();
  char node[256] = {0};
  ::gethostname(node, sizeof node - 1);
  Module m;
  // With an empty source label and an empty pattern, label_replace matches every sample and so
  // sets a constant: src becomes this machine's name and dst becomes billing. The value stays that
  // of up, which is 1 for a reachable target.
  ASSERT_FALSE(m.Configure(
      base::Background(),
      config(base::Sprintf("  url: %s\n"
                           "  series:\n"
                           "    - query: sum by (nodename) (node_uname_info)\n"
                           "      metric: uname\n"
                           "      entity: {labels: [nodename], kind: host}\n"
                           "  flows:\n"
                           "    - query: >-\n"
                           "        label_replace(label_replace(up{job=\"node\"}, \"src\", \"%s\", \"\", \"\"),\n"
                           "        \"dst\", \"billing\", \"\", \"\")\n"
                           "      from: {label: src, kind: host}\n"
                           "      to: {label: dst, kind: service, make: true}\n"
                           "      unit: requests\n",
                           (*live)->url, node))));
  auto store = model::NewStore();
  // Each resolver is built over one snapshot and keeps it, so its answers do not shift while a
  // refresh is using it.
  struct resolver final : module::Resolver {
    model::Matcher mt;
    explicit resolver(model::SnapshotPtr s) : mt(model::NewMatcher(std::move(s), {})) {}
    base::Result<model::EntityRef> Match(const model::Kind& k, std::string_view n) override { return mt.Match(k, n); }
    base::Result<model::EntityRef> MatchExcept(const model::Kind& k, std::string_view n,
                                               const std::function<bool(const model::EntityRef&)>& skip) override {
      return mt.MatchExcept(k, n, skip);
    }
  };
  // Takes the store's current snapshot at each call, so entities can be matched only after they
  // have been applied to the store.
  m.UseWorld([store] { return std::make_shared<resolver>(store->Current()); });
  auto cs = m.refresh(base::Background());
  ASSERT_TRUE(cs.has_value()) << cs.error().Text();
  // Both ends are resolved even when one names nothing: the first refresh,
  // before the world holds the host, already makes the other end.
  bool made = false;
  for (const model::Entity& e : cs->Upserts) made = made || e.Ref.str() == "prom/service/billing";
  // Plays the owner's part by committing the first change set. It moves cs away, so the search for
  // the made entity has to come before it.
  store->Apply(std::move(*cs));
  // Now the host can be matched as well, so both ends resolve and the edge appears.
  cs = m.refresh(base::Background());
  ASSERT_TRUE(cs.has_value()) << cs.error().Text();
  std::string host = base::Sprintf("prom/host/%s", node);
  bool flow = false;
  for (const model::Edge& e : cs->Edges) {
    if (e.Rel.str() != "talks_to") continue;
    EXPECT_EQ(e.From.str(), host);
    EXPECT_EQ(e.To.str(), "prom/service/billing");
    EXPECT_EQ(e.Traffic.Rate, 1);
    flow = true;
  }
  EXPECT_TRUE(flow) << m.Health().Note;
  EXPECT_TRUE(made);

  data::SeriesQuery q;
  q.Metrics = {"uname"};
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  q.Window = {now - std::chrono::minutes(5), now};
  q.Step = base::Second;
  auto got = m.QuerySeries(base::Background(), q);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The query sums by nodename and there is one host, hence one series.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().Ref.Entity.str(), host);
  EXPECT_FALSE(got->front().Points.empty());
  bool joined = false;
  // An owner's series is listed among the module's metrics with Joined set.
  for (const module::Metric& x : m.Metrics()) joined = joined || (x.Name == "uname" && x.Joined);
  EXPECT_TRUE(joined);
}

}  // namespace
}  // namespace vantrel::prometheus
