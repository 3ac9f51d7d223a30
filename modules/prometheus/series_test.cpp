// Target series against a fake server that records its requests: chunking,
// ranking, grouping by kind and the answers' failures.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/format.h"
#include "base/strconv.h"
#include "base/testhttp/http_fake.h"
#include "base/yaml.h"
#include "modules/prometheus/module.h"

namespace vantrel::prometheus {
namespace {

using json = nlohmann::json;

// Serves 250 node and 30 api targets and ignores the selector: each non-empty query answer holds
// all 280. That is the widest cross product possible, so the code under test must drop the foreign
// targets itself. The counters are guarded because chunks arrive in parallel.
struct seriesFakeServer {
  std::mutex mu;
  int ranges = 0, topks = 0;
  std::string resultType = "matrix";
  std::string badTime;  // a time token to put in every values list
  std::unique_ptr<base::FakeHTTP> srv;
  std::vector<std::pair<std::string, std::string>> keys;  // job, instance

  // Values repeat after 97 targets, so indexes 96 and 193 both have 96, which brings ties into the
  // ranking. The NaN at index 3 must not disturb the order.
  double valueOf(size_t i) const { return i == 3 ? NAN : double(i % 97); }

  void start() {
    for (int h = 0; h < 250; h++) keys.emplace_back("node", base::Sprintf("10.0.%d.%d:9100", h / 100, h % 100));
    for (int s = 0; s < 30; s++) keys.emplace_back("api", base::Sprintf("svc-%d:8080", s));
    auto r = base::FakeHTTP::Start([this](httplib::Server& s) {
      s.Get("/api/v1/targets", [this](const httplib::Request&, httplib::Response& res) {
        json list = json::array();
        for (const auto& [job, inst] : keys) {
          list.push_back({{"labels", {{"job", job}, {"instance", inst}}}, {"health", "up"}, {"scrapeInterval", "15s"}});
        }
        res.set_content(json{{"status", "success"}, {"data", {{"activeTargets", list}}}}.dump(), "application/json");
      });
      s.Get("/api/v1/metadata", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"status":"success","data":{"node_cpu_seconds_total":[{"type":"counter"}],
          "process_cpu_seconds_total":[{"type":"counter"}],"temp_celsius":[{"type":"gauge"}]}})",
                        "application/json");
      });
      auto results = [this](bool range) {
        json out = json::array();
        for (size_t i = 0; i < keys.size(); i++) {
          json m = {{"job", keys[i].first}, {"instance", keys[i].second}};
          if (range) {
            // With a bad time set, a quoted marker stands where the time belongs and is swapped
            // for the raw token once the body is written.
            std::string v = badTime.empty() ? "[1700000000.5,\"1\"]" : "[\"__T__\",\"1\"]";
            out.push_back(json{{"metric", m}, {"values", json::parse("[" + v + "]")}});
          } else {
            // The value travels as text, the way the NaN can be sent in JSON at all.
            out.push_back(json{{"metric", m}, {"value", {1700000100, base::FormatFloat(valueOf(i), 'g', -1)}}});
          }
        }
        return out;
      };
      s.Post("/api/v1/query", [this, results](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard g(mu);
        // Counts the ranking queries apart from any other instant query sent by POST.
        if (req.get_param_value("query").starts_with("topk(")) topks++;
        res.set_content(json{{"status", "success"}, {"data", {{"resultType", "vector"}, {"result", results(false)}}}}.dump(),
                        "application/json");
      });
      // Instant queries sent by GET find nothing and are not counted, so they do not disturb the
      // numbers the cases expect.
      s.Get("/api/v1/query", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"status":"success","data":{"resultType":"vector","result":[]}})", "application/json");
      });
      s.Post("/api/v1/query_range", [this, results](const httplib::Request&, httplib::Response& res) {
        std::string type;
        {
          std::lock_guard g(mu);
          ranges++;
          type = resultType;
        }
        std::string body = json{{"status", "success"}, {"data", {{"resultType", type}, {"result", results(true)}}}}.dump();
        if (!badTime.empty()) {
          // The writer cannot write a malformed number: put the raw token in place.
          size_t at;
          while ((at = body.find("\"__T__\"")) != std::string::npos) body.replace(at, 7, badTime);
        }
        res.set_content(body, "application/json");
      });
    });
    // ASSERT_TRUE returns from the enclosing function, which therefore has to return void.
    ASSERT_TRUE(r.has_value());
    srv = std::move(*r);
  }
  void reset() {
    std::lock_guard g(mu);
    ranges = topks = 0;
  }
};

// Refreshes by hand after configuring, so the targets and the catalogue are loaded before the
// first query. It uses EXPECT because a function returning a value cannot use ASSERT.
std::unique_ptr<Module> seriesConfigured(const std::string& url) {
  auto m = std::make_unique<Module>();
  auto root = yaml::Parse("options:\n  url: " + url + "\n");
  EXPECT_TRUE(root.has_value());
  EXPECT_FALSE(m->Configure(base::Background(), module::Config{"prom", 1, root->Find("options")}));
  auto cs = m->refresh(base::Background());
  EXPECT_TRUE(cs.has_value()) << cs.error().Text();
  return m;
}

// The window runs 100 seconds from 1700000000, so the fake's range sample at 1700000000.5 lies
// inside it.
data::SeriesQuery seriesQuery(std::string metric, int top = 0) {
  data::SeriesQuery q;
  q.Metrics = {std::move(metric)};
  q.Window = {model::TimePoint(std::chrono::seconds(1700000000)), model::TimePoint(std::chrono::seconds(1700000100))};
  q.Top = top;
  return q;
}

// Checks the number of requests as well as the series, since a wrong split or a needless ranking
// could still return the right series.
TEST(Series, ChunksRanksAndGroups) {
  seriesFakeServer f;
  f.start();
  auto m = seriesConfigured(f.srv->URL());
  std::vector<std::string> names;
  for (const module::Metric& x : m->Metrics()) names.push_back(x.Name);
  EXPECT_EQ(names.front(), "cpu.utilisation");

  struct tc {
    std::string name;
    data::SeriesQuery q;
    int ranges, topks;
    size_t series;
  };
  // Eight hosts under a Top of 10 need no ranking. The ninth reference belongs to another module
  // and must match nothing.
  data::SeriesQuery eight = seriesQuery("cpu.utilisation", 10);
  for (int h = 0; h < 8; h++) eight.Entities.push_back(model::EntityRef(base::Sprintf("prom/host/10.0.0.%d", h)));
  eight.Entities.push_back(model::EntityRef("other/host/x"));
  // The sums are hosts plus services: 250 hosts make 3 chunks of 100 and 30 services make 1. With
  // a Top of 5 each kind ranks over all its chunks, 3 + 1, then needs one range request for its 5
  // winners. The family metric has no split by kind, so 280 targets make 3 chunks.
  const tc cases[] = {
      {"no top", seriesQuery("cpu.utilisation"), 3 + 1, 0, 280},
      {"top 5", seriesQuery("cpu.utilisation", 5), 1 + 1, 3 + 1, 10},
      {"top 10 over 8 hosts", eight, 1, 0, 8},
      {"a family metric is one group", seriesQuery("temp_celsius"), 3, 0, 280},
      {"a name nothing answers", seriesQuery("nothing.here"), 0, 0, 0},
  };
  for (const tc& c : cases) {
    f.reset();
    auto got = m->QuerySeries(base::Background(), c.q);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(f.ranges, c.ranges) << c.name;
    EXPECT_EQ(f.topks, c.topks) << c.name;
    EXPECT_EQ(got->size(), c.series) << c.name;
    std::set<std::string> refs;
    for (const data::Series& s : *got) {
      // The fake repeats each target in each chunk's answer, so a second insert of a reference
      // would mean that foreign results got through.
      EXPECT_TRUE(refs.insert(s.Ref.Entity.String()).second) << c.name << ": twice " << s.Ref.Entity.String();
      EXPECT_EQ(s.Points.size(), 1u);
    }
    if (c.name == "no top") {
      // Groups are kept in a map sorted by kind name, which puts host before service.
      EXPECT_TRUE(got->front().Ref.Entity.str().starts_with("prom/host/")) << "hosts come first";
      EXPECT_TRUE(got->back().Ref.Entity.str().starts_with("prom/service/"));
    }
    if (c.name == "top 5") {
      // Hosts valued i % 97 with NaN at index 3: the top five are 96, 95, 94, 93, 92.
      std::set<std::string> want;
      for (int i : {96, 95, 94, 93, 92, 193, 192, 191, 190, 189}) {
        if (i < 250) want.insert("prom/host/" + hostOf(f.keys[size_t(i)].second));
      }
      for (const data::Series& s : *got) {
        if (s.Ref.Entity.str().starts_with("prom/host/")) {
          EXPECT_TRUE(want.contains(s.Ref.Entity.String())) << s.Ref.Entity.String();
        }
      }
    }
  }
}

// Each failure must reach the caller as an error, and those from an answer must start with the
// metric's name. The fake's fields are changed between queries, while no request is running.
TEST(Series, AnswersThatFail) {
  seriesFakeServer f;
  f.start();
  auto m = seriesConfigured(f.srv->URL());
  f.resultType = "vector";
  auto wrongType = m->QuerySeries(base::Background(), seriesQuery("temp_celsius"));
  ASSERT_FALSE(wrongType.has_value());
  EXPECT_EQ(wrongType.error().Text(), "temp_celsius: answer is a vector, not a matrix");
  f.resultType = "matrix";
  // A token with two dots is no number, and the error must quote it as it was sent.
  f.badTime = "1.2.3";
  auto badTime = m->QuerySeries(base::Background(), seriesQuery("temp_celsius"));
  ASSERT_FALSE(badTime.has_value());
  EXPECT_TRUE(badTime.error().Text().starts_with("temp_celsius: sample time 1.2.3: ")) << badTime.error().Text();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelling before the call makes QuerySeries return the context's error before it sends a
  // request.
  cancel();
  auto ended = m->QuerySeries(ctx, seriesQuery("temp_celsius"));
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(base::Is(ended.error(), base::ErrCanceled));
}

TEST(Series, ChunksRunSixAtATime) {
  std::vector<scrapeKey> keys;
  // Builds the keys from i699 down to i000, so that the sorting in place shows at the end.
  for (int i = 0; i < 700; i++) keys.push_back({"j", base::Sprintf("i%03d", 699 - i)});
  std::atomic<int> running{0}, most{0};
  std::mutex mu;
  std::vector<size_t> sizes(7);
  size_t chunks = 0;
  base::Error err = inChunks(
      keys,
      [&](size_t i, const std::vector<scrapeKey>& chunk) {
        int now = ++running;
        // Raises the recorded maximum without a lock. A failed exchange reloads m, and the loop
        // ends once another thread has stored a value at least as high.
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        // The pause makes the calls overlap; without it they could finish one by one and the limit
        // would go untested.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sizes[i] = chunk.size();
        running--;
        // Two parts fail, and the error of index 2 must win even if index 5 ends first.
        return i == 2 ? base::New("third") : (i == 5 ? base::New("sixth") : base::Error{});
      },
      &chunks);
  EXPECT_EQ(chunks, 7u);
  // An upper bound, because the scheduler need not let six calls overlap.
  EXPECT_LE(most.load(), 6);
  EXPECT_EQ(err.Text(), "third");
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 100, 100, 100, 100, 100}));
  EXPECT_EQ(keys.front().instance, "i000") << "sorted in place";
}

// Minus infinity is expected for NaN, for an infinite value, for a time given as a string and for
// a list that is not a pair.
TEST(Series, RankValues) {
  EXPECT_EQ(rankValue(json::parse(R"([1, "2.5"])")), 2.5);
  EXPECT_EQ(rankValue(json::parse(R"([1, "NaN"])")), -INFINITY);
  EXPECT_EQ(rankValue(json::parse(R"([1, "+Inf"])")), -INFINITY);
  EXPECT_EQ(rankValue(json::parse(R"(["1", "2"])")), -INFINITY);
  EXPECT_EQ(rankValue(json::parse(R"([1])")), -INFINITY);
}

}  // namespace
}  // namespace vantrel::prometheus
