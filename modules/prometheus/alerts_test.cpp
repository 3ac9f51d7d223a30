// Alerts: pinning, statuses, events between readings, the actions' checks,
// against fakes and against a real Alertmanager beside a real Prometheus.
#include "modules/prometheus/alerts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/testhttp/http_fake.h"
#include "base/testing/child.h"
#include "base/yaml.h"
#include "modules/prometheus/live_test.h"
#include "modules/prometheus/module.h"

namespace vantrel::prometheus {
namespace {

using json = nlohmann::json;

world alertsSample() {
  std::vector<target> ts = {
      {{{"job", "node"}, {"instance", "10.0.0.1:9100"}}, "", "", 0, "up", "15s"},
      {{{"job", "api"}, {"instance", "10.0.0.2:80"}}, "", "", 0, "up", "15s"},
      {{{"job", "api"}, {"instance", "10.0.0.3:80"}}, "", "boom", 0, "down", "15s"},
  };
  return buildWorld(model::ModuleID("prom"), "srv:9090", {{"node", model::Kind("host")}}, {}, ts);
}

// The start time is fixed so that event IDs built from it can be compared as whole strings.
amAlert alert(std::string fp, std::map<std::string, std::string> labels, std::string state = "active") {
  amAlert a;
  a.fingerprint = std::move(fp);
  a.labels = std::move(labels);
  a.state = std::move(state);
  // The int64_t keeps the product out of int arithmetic, where it would overflow;
  // 1700000000000000000 fits in 64 bits.
  a.startsAt = int64_t(1700000000) * 1000000000;
  return a;
}

// The answer's reading: the usual layout, escapes, members it ignores and
// odd shapes read alike whichever way the bytes are walked.
TEST(Alerts, ReadingTheAnswer) {
  struct row {
    const char* name;
    std::string body;
    bool fails;
    std::map<std::string, std::string> labels;
    std::string state;
    size_t silencedBy;
  };
  // One alert object without its list brackets, so that rows can wrap it, space it, cut it short
  // or pass it bare.
  const std::string usual =
      R"({"labels":{"alertname":"Hot","job":"node"},"annotations":{"summary":"s"},"fingerprint":"f1",)"
      R"("startsAt":"2026-01-01T00:00:00Z","status":{"state":"suppressed","silencedBy":["x","y"],"inhibitedBy":[]}})";
  for (const row& r : std::initializer_list<row>{
           {"usual", "[" + usual + "]", false, {{"alertname", "Hot"}, {"job", "node"}}, "suppressed", 2},
           {"spaced", " [ \n" + usual + " ]\n", false, {{"alertname", "Hot"}, {"job", "node"}}, "suppressed", 2},
           {"escapes", R"([{"labels":{"a\"b":"c\\d\u00e9\n"},"fingerprint":"f1"}])", false, {{"a\"b", "c\\d\u00e9\n"}}, "", 0},
           {"ignored members", R"([{"receivers":[{"name":"x","n":[1,{"k":null}]}],"labels":{"a":"1"},"endsAt":true,"fingerprint":"f1"}])",
            false, {{"a", "1"}}, "", 0},
           {"repeated label", R"([{"labels":{"a":"1","a":"2"},"fingerprint":"f1"}])", false, {{"a", "2"}}, "", 0},
           {"a number as a label", R"([{"labels":{"a":1,"b":"2"},"fingerprint":"f1"}])", false, {{"b", "2"}}, "", 0},
           {"cut short", "[" + usual, true, {}, "", 0},
           {"trailing bytes", "[" + usual + "]x", true, {}, "", 0},
           {"no list", usual, false, {}, "", 0},
       }) {
    std::vector<amAlert> got;
    base::Error err = readAlertList(r.body, got);
    EXPECT_EQ(bool(err), r.fails) << r.name << ": " << err.Text();
    // Both failing rows contain one complete alert before the fault, so an empty result shows that
    // a failed reading hands out nothing partial.
    if (r.fails) {
      EXPECT_TRUE(got.empty()) << r.name;
      continue;
    }
    // A bare object is well-formed JSON but not a list: it reads as no alerts and no error, so
    // this row must leave before the check for exactly one alert.
    if (std::string(r.name) == "no list") {
      EXPECT_TRUE(got.empty()) << r.name;
      continue;
    }
    // This has to stop the test, since the lines below index the first element.
    ASSERT_EQ(got.size(), 1u) << r.name;
    EXPECT_EQ(got[0].labels, r.labels) << r.name;
    EXPECT_EQ(got[0].fingerprint, "f1") << r.name;
    EXPECT_EQ(got[0].state, r.state) << r.name;
    EXPECT_EQ(got[0].silencedBy.size(), r.silencedBy) << r.name;
  }
  std::vector<amAlert> none;
  EXPECT_FALSE(readAlertList("[]", none));
  EXPECT_TRUE(none.empty());
}

TEST(Alerts, PinnedToTheirEntity) {
  world w = alertsSample();
  struct tc {
    std::map<std::string, std::string> labels;
    std::string want;
  };
  const tc cases[] = {
      {{{"job", "api"}, {"instance", "10.0.0.2:80"}}, "prom/service/api%2F10.0.0.2:80"},
      {{{"instance", "10.0.0.1:1234"}}, "prom/host/10.0.0.1"},
      {{{"job", "api"}}, "prom/prometheus%2Fjob/api"},
      {{{"job", "nope"}, {"instance", "elsewhere:1"}}, "prom/service/server"},
      {{}, "prom/service/server"},
  };
  for (const tc& c : cases) EXPECT_EQ(alertTarget(w, c.labels).str(), c.want);
}

TEST(Alerts, StatusesAndNames) {
  world w = alertsSample();
  // a1 and a3 share the name Disk but have different fingerprints, so both stay in the map and the
  // host must still list the name once. a4 is suppressed without saying by what, which makes it
  // muted.
  alertMap m = matched(w, {
                              alert("a1", {{"alertname", "Disk"}, {"severity", "warning"}, {"job", "node"},
                                           {"instance", "10.0.0.1:9100"}}),
                              alert("a2", {{"alertname", "Cpu"}, {"severity", "critical"}, {"job", "node"},
                                           {"instance", "10.0.0.1:9100"}}),
                              alert("a3", {{"alertname", "Disk"}, {"severity", "warning"}, {"job", "node"},
                                           {"instance", "10.0.0.1:9100"}}),
                              alert("a4", {{"alertname", "Hush"}, {"job", "node"}, {"instance", "10.0.0.1:9100"}},
                                    "suppressed"),
                              alert("b1", {{"alertname", "Info"}, {"severity", "info"}, {"job", "api"},
                                           {"instance", "10.0.0.2:80"}}),
                              alert("c1", {{"alertname", "Crit"}, {"severity", "critical"}, {"job", "api"},
                                           {"instance", "10.0.0.3:80"}}),
                          });
  showAlerts(w, m);
  const model::Entity& host = w.ents.at(model::EntityRef("prom/host/10.0.0.1"));
  // The critical alert sets both level and text; the two warnings on the same host neither lower
  // the level nor add their name to the status.
  EXPECT_EQ(host.Status, (model::Status{model::StatusLevel::Crit, "Cpu"}));
  EXPECT_EQ(host.Attrs.at("alerts").Str(), "Cpu, Disk");
  // Muted names have an attribute of their own and stay out of "alerts", so Hush does not count as
  // firing.
  EXPECT_EQ(host.Attrs.at("alerts_muted").Str(), "Hush");
  const model::Entity& info = w.ents.at(model::EntityRef("prom/service/api%2F10.0.0.2:80"));
  EXPECT_EQ(info.Status.Level, model::StatusLevel::OK) << "info raises nothing";
  EXPECT_EQ(info.Attrs.at("alerts").Str(), "Info");
  // An alert may only raise a status. This target is down from its scrape, and a critical alert
  // must not turn Down into Crit.
  EXPECT_EQ(w.ents.at(model::EntityRef("prom/service/api%2F10.0.0.3:80")).Status.Level, model::StatusLevel::Down);
  const model::Entity& a4 = w.ents.at(model::EntityRef("prom/alert/a4"));
  // A muted alert shows Unknown with the reason as its text, whatever its severity.
  EXPECT_EQ(a4.Status, (model::Status{model::StatusLevel::Unknown, "muted"}));
  EXPECT_EQ(a4.Attrs.at("label.alertname").Str(), "Hush");
  // The edge runs from the alert to the entity it is pinned to; swapping the ends would give
  // another key.
  EXPECT_TRUE(w.edges.contains(
      model::EdgeKey{model::EntityRef("prom/alert/a2"), host.Ref, model::Relation("member_of")}));
}

TEST(Alerts, EventsBetweenReadings) {
  world w = alertsSample();
  model::ModuleID id("prom");
  // The reading is 500 seconds after the alerts' start, so the number at the end of an event ID
  // tells which of the two times it was built from.
  model::TimePoint now(std::chrono::seconds(1700000500));
  // Without job and instance labels the alert falls back to the server entity, which the loop
  // below expects of each event.
  auto fire = alert("f1", {{"alertname", "Cpu"}, {"severity", "critical"}});
  // Only the first line of the summary may reach the event message.
  fire.annotations["summary"] = "hot\nsecond line";
  auto silenced = fire;
  silenced.state = "suppressed";
  // The silence ID is what makes the change read as "silenced"; a suppressed alert with no such ID
  // gives a "muted" event.
  silenced.silencedBy = {"s1"};
  auto inhibited = alert("f2", {{"alertname", "Low"}, {"severity", "none"}}, "suppressed");
  auto muted = alert("f3", {{"alertname", "M"}}, "suppressed");
  struct tc {
    const char* name;
    std::vector<amAlert> before, after;
    std::vector<std::string> want;  // "ID|severity|message"
  };
  // A first firing takes its ID from startsAt, ending in 1700000000000000000. Firing again after a
  // silence takes the reading's time, ending in 1700000500000000000, because startsAt has not
  // moved and would repeat the first ID. An alert missing from the later reading is resolved, and
  // an unchanged one gives no event.
  const tc cases[] = {
      {"new firing", {}, {fire}, {"alert:f1:firing:1700000000000000000|critical|Cpu firing: hot"}},
      {"the same again", {fire}, {fire}, {}},
      {"silenced", {fire}, {silenced}, {"alert:f1:silenced:1700000500000000000|info|Cpu silenced"}},
      {"fires again", {silenced}, {fire}, {"alert:f1:firing:1700000500000000000|critical|Cpu firing: hot"}},
      {"resolved", {fire}, {}, {"alert:f1:resolved:1700000500000000000|info|Cpu resolved"}},
      {"muted without reasons", {}, {muted}, {"alert:f3:muted:1700000500000000000|info|M muted"}},
      {"none severity fires as info", {}, {alert("f2", {{"alertname", "Low"}, {"severity", "none"}})},
       {"alert:f2:firing:1700000000000000000|info|Low firing"}},
      {"inhibited", {}, {inhibited}, {"alert:f2:muted:1700000500000000000|info|Low muted"}},
  };
  for (const tc& c : cases) {
    // Both readings are pinned against the same world, so differences come from the alerts alone.
    auto got = alertEvents(id, matched(w, c.before), matched(w, c.after), now);
    std::vector<std::string> texts;
    for (const model::Event& e : got) {
      texts.push_back(e.ID + "|" + model::String(e.Severity) + "|" + e.Message);
      EXPECT_EQ(e.Entity.str(), "prom/service/server") << c.name;
    }
    // Comparing whole vectors also catches surplus events and a wrong order.
    EXPECT_EQ(texts, c.want) << c.name;
  }
  // Units that are zero are left out: 90 minutes gives 1h30m, with no 0s at the end.
  EXPECT_EQ(shortSpan(base::Hour), "1h");
  EXPECT_EQ(shortSpan(90 * base::Minute), "1h30m");
  EXPECT_EQ(shortSpan(15 * base::Minute), "15m");
  EXPECT_EQ(shortSpan(2 * base::Hour + 15 * base::Minute + 30 * base::Second), "2h15m30s");
}

// A fake Alertmanager: alerts from a settable body, silences by ID, 401
// when told.
struct fakeAM {
  // Handlers run on the server's threads and take this lock for the status, the bodies and the
  // recorded requests. The byte counter is atomic instead, since the streaming callback updates it
  // without the lock.
  std::mutex mu;
  std::string alerts = "[]";
  // Besides real HTTP codes, two values steer the alerts handler: 0 stalls before answering and -1
  // streams the endless list.
  int status = 200;
  std::map<std::string, std::string> silences;
  std::vector<std::string> deleted, posted;
  std::atomic<int64_t> sent{0};  // bytes of the endless answer
  std::condition_variable released;  // ends a stall
  bool closing = false;
  std::unique_ptr<base::FakeHTTP> srv;
  // The order matters: the flag is set under the lock, a stalled handler is woken, and only then
  // is the server ended. Otherwise a handler could sit in its 30 second wait during shutdown. The
  // inner block frees the lock first, because the woken handler needs it.
  ~fakeAM() {
    {
      std::lock_guard g(mu);
      closing = true;
    }
    released.notify_all();
    srv.reset();
  }
  // Kept apart from construction because a fatal gtest assertion needs a function returning void.
  // It must run before the server's URL is used, and the handlers capture this object by pointer.
  void start() {
    auto r = base::FakeHTTP::Start([this](httplib::Server& s) {
      s.Get("/api/v2/alerts", [this](const httplib::Request&, httplib::Response& res) {
        int st;
        {
          std::unique_lock g(mu);
          // The status is copied under the lock so that the choice between stall, flood and plain
          // answer rests on one value. The wait gives the lock up, so a test can change the status
          // meanwhile.
          st = status;
          // A stall past the timeout, until the test ends.
          if (st == 0) released.wait_for(g, std::chrono::seconds(30), [this] { return closing; });
        }
        if (st == -1) {  // 5 GB of alerts, made as they are sent
          // The progress counter lives in the callback itself, so each response starts again at
          // zero.
          res.set_chunked_content_provider("application/json", [this, done = int64_t(0)](size_t, httplib::DataSink& sink) mutable {
            static const std::string block = [] {
              std::string b;
              while (b.size() < (64u << 10)) b += R"({"labels":{"alertname":"Flood"},"fingerprint":"f"},)";
              // Whole objects are added until the block reaches 64 KiB, each ending in a comma, so
              // blocks can follow one another and the list stays well formed up to any cut.
              return b;
            }();
            // Returning false ends the stream with the list still open; a client that stops at its
            // bound never gets here.
            if (done >= (int64_t(5) << 30)) return false;
            const std::string chunk = done == 0 ? std::string("[") : block;
            // A failed write means the client has gone, which ends the flood early.
            if (!sink.write(chunk.data(), chunk.size())) return false;
            done += int64_t(chunk.size());
            sent += int64_t(chunk.size());
            return true;
          });
          return;
        }
        std::lock_guard g(mu);
        // A released stall still needs a valid code, so 0 is sent as 200. The body for anything
        // but 200 has three lines on purpose, to show that the module's note keeps to one.
        res.status = status == 0 ? 200 : status;
        res.set_content(status == 200 ? alerts : "broken\nsecond\nthird", "application/json");
      });
      s.Get(R"(/api/v2/silence/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard g(mu);
        res.status = status;
        // An ID with no entry answers with an empty body, as "a/b" does in the module test.
        res.set_content(silences[req.matches[1]], "application/json");
      });
      // Deletions are only recorded: the stored silence keeps its body, and the answer is 200
      // whatever the status field says.
      s.Delete(R"(/api/v2/silence/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard g(mu);
        deleted.push_back(req.matches[1]);
        res.status = 200;
      });
      s.Post("/api/v2/silences", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard g(mu);
        res.status = status;
        // The body is recorded even when the status refuses the request.
        posted.push_back(req.body);
        res.set_content(R"({"silenceID":"new"})", "application/json");
      });
    });
    ASSERT_TRUE(r.has_value());
    srv = std::move(*r);
  }
};

const char* kPromTargets = R"({"status":"success","data":{"activeTargets":[
  {"labels":{"job":"node","instance":"10.0.0.1:9100"},"health":"up","scrapeInterval":"15s"}]}})";

// The steps share one module and one fake, so their order counts: actions look at the alerts of
// the last good reading, and the failure steps need alerts already held.
TEST(Alerts, ModuleReadingAndActions) {
  fakeAM am;
  am.start();
  auto prom = base::FakeHTTP::Start([](httplib::Server& s) {
    s.Get("/api/v1/targets", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPromTargets, "application/json");
    });
    s.Get("/api/v1/metadata", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status":"success","data":{}})", "application/json");
    });
  });
  ASSERT_TRUE(prom.has_value());
  Module m;
  // The 2 second timeout is what ends the stalled request further down.
  auto root = yaml::Parse(base::Sprintf("options:\n  url: %s\n  timeout: 2s\n  alertmanager: {url: '%s'}\n",
                                        (*prom)->URL(), am.srv->URL()));
  ASSERT_FALSE(m.Configure(base::Background(), module::Config{"prom", 1, root->Find("options")}));
  // fp1 is silenced by four IDs, for the unsilence step to choose among; fp2 fires. The first
  // reading therefore gives two events, one for each.
  am.alerts = R"([{"labels":{"alertname":"Disk","job":"node","instance":"10.0.0.1:9100"},"fingerprint":"fp1",
    "startsAt":"2026-01-01T00:00:00Z","status":{"state":"suppressed","silencedBy":["hand","mine","old","a/b"]}},
    {"labels":{"alertname":"Cpu","job":"node","instance":"10.0.0.1:9100"},"fingerprint":"fp2",
    "startsAt":"2026-01-01T00:00:00Z","status":{"state":"active"}}])";
  auto cs = m.refresh(base::Background());
  ASSERT_TRUE(cs.has_value()) << cs.error().Text();
  EXPECT_EQ(cs->Events.size(), 2u);

  auto req = [](std::string action, std::string ref, module::Params p = {}) {
    return module::ActionRequest{model::ModuleID("prom"), std::move(action), model::EntityRef(ref), std::move(p)};
  };
  struct tc {
    const char* name;
    module::ActionRequest r;
    std::string err;
  };
  // 10m is below the 15 minute minimum. The second row gives no duration and gets as far as the
  // alert's own state, so "for" may be left out. fp9 was never read, so it counts as no longer
  // firing.
  const tc cases[] = {
      {"for too short", req("silence", "prom/alert/fp2", {{"for", "10m"}}), "silence: for: want 15m0s to 168h0m0s"},
      {"already silenced", req("silence", "prom/alert/fp1"), "Disk is already silenced"},
      {"not an alert", req("silence", "prom/host/10.0.0.1"), "the action does not apply to prom/host/10.0.0.1"},
      {"gone", req("unsilence", "prom/alert/fp9"), "the alert is no longer firing"},
      {"not silenced", req("unsilence", "prom/alert/fp2"), "Cpu is not silenced"},
      {"no such action", req("mute", "prom/alert/fp2"), "no action \"mute\""},
  };
  for (const tc& c : cases) {
    auto got = m.Do(base::Background(), c.r);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.err) << c.name;
  }

  // Only this instance's active silence with the program's comment (or the
  // former name's) is expired; one made by hand stays.
  am.silences["hand"] = R"({"id":"hand","createdBy":"someone","comment":"Vantrel","status":{"state":"active"}})";
  // Each silence differs in one point: "hand" has the right comment but another creator, "mine" is
  // right but already expired, and "old" is active under the former name. Only "old" may be
  // deleted.
  am.silences["mine"] = R"({"id":"mine","createdBy":"prom","comment":"Vantrel","status":{"state":"expired"}})";
  am.silences["old"] = R"({"id":"old","createdBy":"prom","comment":"Lornwick","status":{"state":"active"}})";
  auto un = m.Do(base::Background(), req("unsilence", "prom/alert/fp1"));
  ASSERT_TRUE(un.has_value()) << un.error().Text();
  EXPECT_EQ(un->Message, "unsilenced Disk");
  EXPECT_EQ(am.deleted, (std::vector<std::string>{"old"}));
  // Now "old" has a foreign creator too, so nothing qualifies and the action must fail rather than
  // report success.
  am.silences["old"] = am.silences["hand"];
  auto none = m.Do(base::Background(), req("unsilence", "prom/alert/fp1"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "Disk has no silence Vantrel made; silences made elsewhere are left alone");

  // No duration is given, so the one hour default applies. The end time depends on the clock,
  // hence the check of the prefix alone.
  auto sil = m.Do(base::Background(), req("silence", "prom/alert/fp2"));
  ASSERT_TRUE(sil.has_value()) << sil.error().Text();
  EXPECT_TRUE(sil->Message.starts_with("silenced Cpu for 1h, until ")) << sil->Message;
  json body = json::parse(am.posted.at(0));
  EXPECT_EQ(body["createdBy"], "prom");
  EXPECT_EQ(body["comment"], "Vantrel");
  // One matcher for each label of fp2: alertname, instance and job, in the sorted order of the
  // label map.
  EXPECT_EQ(body["matchers"].size(), 3u);
  EXPECT_EQ(body["matchers"][0]["name"], "alertname");

  // A failing Alertmanager: the note, the alerts kept, the refresh fine;
  // refused credentials in an action.
  {
    std::lock_guard g(am.mu);
    am.status = 500;
  }
  cs = m.refresh(base::Background());
  ASSERT_TRUE(cs.has_value());
  EXPECT_TRUE(m.Health().Note.starts_with("alertmanager: ")) << m.Health().Note;
  EXPECT_EQ(m.Health().Note.find('\n'), std::string::npos);
  // A failed reading says nothing about the alerts. Taking it as an empty list would remove them
  // all and report them resolved.
  EXPECT_TRUE(cs->Removes.empty()) << "the alerts stay";
  EXPECT_TRUE(cs->Events.empty());
  {
    std::lock_guard g(am.mu);
    am.status = 0;
  }
  auto started = std::chrono::steady_clock::now();
  cs = m.refresh(base::Background());
  ASSERT_TRUE(cs.has_value()) << "a stalling Alertmanager never fails the refresh";
  // The limit lies between the 2 second timeout and the 30 second stall, so waiting the stall out
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "bounded by the timeout";
  EXPECT_TRUE(m.Health().Note.starts_with("alertmanager: ")) << m.Health().Note;
  EXPECT_TRUE(cs->Removes.empty());
  {
    std::lock_guard g(am.mu);
    am.status = 200;
    // The cut list holds fp1 complete but not fp2; accepting the readable part would wrongly
    // remove fp2.
    am.alerts = R"([{"labels":{"alertname":"Disk"},"fingerprint":"fp1",)";
  }
  cs = m.refresh(base::Background());
  ASSERT_TRUE(cs.has_value());
  EXPECT_TRUE(m.Health().Note.starts_with("alertmanager: /api/v2/alerts: unreadable answer: ")) << m.Health().Note;
  EXPECT_TRUE(cs->Removes.empty()) << "a garbled answer keeps the alerts";
  // A 5 GB answer stops at the answer bound, with the same note and the
  // alerts kept (a time-out long enough for the bound to come first).
  {
    // A second module, because the first one's 2 second timeout could end the flood before the
    // size bound does.
    Module slow;
    auto opts = yaml::Parse(base::Sprintf("options:\n  url: %s\n  timeout: 60s\n  alertmanager: {url: '%s'}\n",
                                          (*prom)->URL(), am.srv->URL()));
    ASSERT_FALSE(slow.Configure(base::Background(), module::Config{"prom", 1, opts->Find("options")}));
    {
      std::lock_guard g(am.mu);
      am.status = 200;
      am.alerts = R"([{"labels":{"alertname":"Disk","job":"node","instance":"10.0.0.1:9100"},"fingerprint":"fp9",)"
                  R"("startsAt":"2026-01-01T00:00:00Z","status":{"state":"active"}}])";
    }
    auto first = slow.refresh(base::Background());
    ASSERT_TRUE(first.has_value());
    size_t alertsHeld = 0;
    for (const auto& e : first->Upserts) alertsHeld += e.Kind.str() == "alert";
    // Without a held alert, the empty Removes below would prove nothing.
    ASSERT_GT(alertsHeld, 0u);
    {
      std::lock_guard g(am.mu);
      am.status = -1;
    }
    auto flooded = slow.refresh(base::Background());
    ASSERT_TRUE(flooded.has_value()) << "an endless answer never fails the refresh";
    EXPECT_EQ(slow.Health().Note, "alertmanager: /api/v2/alerts: unreadable answer: answer longer than 67108864 bytes");
    EXPECT_TRUE(flooded->Removes.empty()) << "the alerts stay";
    // 5 << 27 is 640 MiB, an eighth of the full answer and ten times the 64 MiB bound. The slack
    // allows for bytes sent but still in buffers when the client stops.
    EXPECT_LT(am.sent.load(), int64_t(5) << 27) << "read to the bound, not to the end";
    RecordProperty("sent_mib", int(am.sent.load() >> 20));
    std::lock_guard g(am.mu);
    am.status = 200;
  }
  {
    std::lock_guard g(am.mu);
    am.status = 401;
  }
  // Every reading since the first has failed, so fp2 is still held as firing and the action gets
  // past its own checks to the refused request.
  auto refused = m.Do(base::Background(), req("silence", "prom/alert/fp2"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "the Alertmanager refused the credentials (HTTP 401)");
}

// A real Alertmanager on 127.0.0.1, no gossip, beside a real Prometheus.
TEST(Live, AlertsOfARealAlertmanager) {
  using namespace std::chrono_literals;
  auto live = live::Server::Start();
  ASSERT_TRUE(live.has_value()) << live.error().Text();
  auto am = live::Alertmanager::Start((*live)->dir + "/am");
  ASSERT_TRUE(am.has_value()) << am.error().Text();
  std::string amURL = (*am)->url;
  auto* hc = &(*am)->client;
  auto post = [&](const std::string& path, const std::string& body) { return (*am)->Post(path, body); };
  // The instance is the exporter's address, so that the labels match a scraped target. Without
  // endsAt the alert stays active; posting the same labels with a past endsAt resolves that same
  // alert.
  auto postAlert = [&](const std::string& endsAt) {
    std::string b = base::Sprintf(R"([{"labels":{"alertname":"NodeHot","severity":"critical","job":"node",
      "instance":"%s"},"annotations":{"summary":"too hot"}%s}])",
                                  (*live)->exporterAddr, endsAt.empty() ? "" : ",\"endsAt\":\"" + endsAt + "\"");
    auto r = post("/api/v2/alerts", b);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->Status, 200) << r->Body;
  };
  postAlert("");

  Module m;
  auto root = yaml::Parse(base::Sprintf("options:\n  url: %s\n  alertmanager: {url: '%s'}\n", (*live)->url, amURL));
  ASSERT_FALSE(m.Configure(base::Background(), module::Config{"prom", 1, root->Find("options")}));
  model::ChangeSet cs;
  std::string alertRef;
  auto until = std::chrono::steady_clock::now() + 20s;
  // The alert may take a few readings to appear. The loop stops at the first change set that has
  // it, which is also the one carrying its firing event and its edge.
  while (alertRef.empty() && std::chrono::steady_clock::now() < until) {
    auto got = m.refresh(base::Background());
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    cs = std::move(*got);
    for (const model::Entity& e : cs.Upserts) {
      if (e.Kind.str() == "alert") alertRef = e.Ref.str();
    }
    if (alertRef.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(alertRef.empty()) << m.Health().Note;
  ASSERT_EQ(cs.Events.size(), 1u);
  EXPECT_EQ(cs.Events[0].Message, "NodeHot firing: too hot");
  // The node job's target is the host its exporter names.
  char node[256] = {0};
  ::gethostname(node, sizeof node - 1);
  bool pinned = false;
  for (const model::Edge& e : cs.Edges) {
    pinned = pinned || (e.From.str() == alertRef && e.To.str() == base::Sprintf("prom/host/%s", node));
  }
  EXPECT_TRUE(pinned) << "pinned to the node target";
  EXPECT_EQ(cs.Events[0].Entity.str(), base::Sprintf("prom/host/%s", node));

  // A hand-made silence on another label stays through unsilence.
  auto hand = post("/api/v2/silences",
                   R"({"matchers":[{"name":"alertname","value":"Other","isRegex":false,"isEqual":true}],
    "startsAt":"2020-01-01T00:00:00Z","endsAt":"2099-01-01T00:00:00Z","createdBy":"someone","comment":"by hand"})");
  ASSERT_TRUE(hand.has_value());
  ASSERT_EQ(hand->Status, 200) << hand->Body;

  module::ActionRequest sil{model::ModuleID("prom"), "silence", model::EntityRef(alertRef), {{"for", "1h"}}};
  auto done = m.Do(base::Background(), sil);
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  EXPECT_TRUE(done->Message.starts_with("silenced NodeHot for 1h, until ")) << done->Message;
  // The silences are read straight from the Alertmanager, so the check does not rest on the
  // module's own account.
  auto list = (*hc)->Do(base::Background(), http::Request{.URL = amURL + "/api/v2/silences"});
  ASSERT_TRUE(list.has_value());
  auto silences = json::parse(list->Body);
  int ours = 0;
  for (const json& s : silences) ours += s["createdBy"] == "prom" && s["comment"] == "Vantrel";
  EXPECT_EQ(ours, 1);

  // Reads until an event with the wanted start turns up, or gives up after 20 seconds; a failed
  // reading is just tried again. Each reading uses up its events, so the calls must follow the
  // order in which the changes happen.
  auto next = [&](const std::string& want) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      auto got = m.refresh(base::Background());
      if (got) {
        for (const model::Event& e : got->Events) {
          if (e.Message.starts_with("NodeHot " + want)) return true;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  // Unsilence works from the silence IDs of the last reading, so the module must have seen the
  // silence before the action is sent.
  EXPECT_TRUE(next("silenced"));
  module::ActionRequest un{model::ModuleID("prom"), "unsilence", model::EntityRef(alertRef), {}};
  auto undone = m.Do(base::Background(), un);
  ASSERT_TRUE(undone.has_value()) << undone.error().Text();
  EXPECT_EQ(undone->Message, "unsilenced NodeHot");
  EXPECT_TRUE(next("firing"));
  list = (*hc)->Do(base::Background(), http::Request{.URL = amURL + "/api/v2/silences"});
  int handActive = 0;
  // The state is checked as well, because the Alertmanager goes on listing silences for a while
  // after they expire.
  for (const json& s : json::parse(list->Body)) handActive += s["createdBy"] == "someone" && s["status"]["state"] == "active";
  EXPECT_EQ(handActive, 1) << "the hand-made silence stays";

  postAlert("2020-01-01T00:00:00Z");
  EXPECT_TRUE(next("resolved"));
}

}  // namespace
}  // namespace vantrel::prometheus
