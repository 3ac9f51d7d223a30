// A module program for tests, scripted by its arguments. It serves the
// module protocol through the plug-in framework, records the calls it got
// (its health note lists them) and answers what it received back (its
// Search result names the limit it got). --fail-metrics N fails the N
// Metrics calls after the first. --env-note makes the health note the names
// of its environment; --stderr-line writes one line to its standard error.
#include <signal.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "sdk/plugin/plugin.h"
#include "sdk/serve/plugin.h"
#include "sdk/wire/wire.h"

// Parses the arguments into a Script, builds a TestModule from it and serves that until the
// plug-in framework returns. Each handler answers from the script and from a fixed made-up world,
// so equal arguments give equal data. Most handlers note their name in a shared list, which Health
// reads back to the host. Threads started once the server is up play the faults: a flood on
// standard error, a sudden exit or a dropped server. The program leaves through _exit, so those
// threads need not have finished.
extern char** environ;

namespace pb = lornwick::module::v1;
using namespace vantrel;

namespace {

// The names of this process's environment, sorted, joined by ",".
std::string envNames() {
  std::vector<std::string> names;
  for (char** e = environ; *e; e++) {
    std::string v = *e;
    // Only the part before the equals sign is kept, so no values get into the note. An entry
    // without one is kept whole.
    names.push_back(v.substr(0, v.find('=')));
  }
  // The environment has no fixed order; sorting makes the note comparable.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// Filled by main and copied into TestModule. The defaults describe a module that behaves well;
// each option switches on one departure from that.
struct Script {
  int entities = 3;
  int parts = 1;
  uint32_t major = 1, minor = 7;
  std::vector<std::string> caps;
  std::vector<std::string> actions;
  bool badActions = false;
  base::Duration slowConfigure, slowHealth, catalogueEvery, exitAfter, dropAfter, handshakeDelay;
  // Used only together with exitAfter.
  int exitCode = 0;
  int failMetrics = 0;
  // Makes Run return after the world is sent instead of holding the stream open.
  bool closeRun = false;
  bool wedge = false;
  bool pinOther = false;
  long stderrFlood = 0;
  std::string stderrLine;  // written once to stderr when serving
  bool envNote = false;    // the health note lists the environment's names
};

// Empty pieces are dropped, so "a,,b," gives a and b, and an empty string gives nothing.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size() && !s.empty()) {
    size_t c = s.find(',', start);
    if (c == std::string::npos) c = s.size();
    if (c > start) out.push_back(s.substr(start, c - start));
    // After the last piece start is one past the size, which ends the loop.
    start = c + 1;
  }
  return out;
}

// Ends the program with code 2 on text that does not parse, so it is fit only for reading
// arguments.
base::Duration dur(const char* s) {
  auto d = base::ParseDuration(s);
  if (!d) {
    std::fprintf(stderr, "test-module: %s\n", d.error().Text().c_str());
    std::exit(2);
  }
  return *d;
}

void sleepFor(base::Duration d) { std::this_thread::sleep_for(std::chrono::nanoseconds(d.Nanoseconds())); }

// Sleeps d unless the call is cancelled first; true when cancelled.
bool sleepCall(grpc::ServerContext* ctx, base::Duration d) {
  // Cancellation is noticed within about 5 ms. A duration of 0 skips the loop and returns false
  // without looking at the context.
  auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(d.Nanoseconds());
  while (std::chrono::steady_clock::now() < end) {
    if (ctx->IsCancelled()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A world with every value type, edges with traffic and events.
model::ChangeSet world(int n) {
  model::ChangeSet s;
  // References count up from test/host/h0. The times seen lie one second apart, so h2 has
  // 1700000002.
  for (int i = 0; i < n; i++) {
    model::Entity e;
    e.Ref = model::EntityRef("test/host/h" + std::to_string(i));
    e.Kind = "host";
    e.Name = "host " + std::to_string(i);
    e.Source = "test";
    e.Status.Level = model::StatusLevel::OK;
    e.Seen = model::TimePoint(std::chrono::seconds(1700000000 + i));
    e.Attrs.emplace("os", model::String("linux"));
    e.Attrs.emplace("role", model::String(i % 2 ? "db" : "web"));
    // Grows with the index: 2048 for h0, 4096 for h1, 6144 for h2.
    e.Attrs.emplace("mem", model::Number(2048.0 * (i + 1)).In("bytes"));
    // Only the first entity carries the boolean, time and list values, so a world of one already
    // covers every value type used here.
    if (i == 0) {
      e.Attrs.emplace("up", model::Bool(true));
      e.Attrs.emplace("boot", model::Value::makeTime(1700000000000000000));
      e.Attrs.emplace("ports", model::List(model::ValueList{model::Number(80), model::Number(443)}));
    }
    s.Upserts.push_back(std::move(e));
  }
  // The edges form a star: each later entity points at h0, with its index as the traffic. A world
  // of one has no edges. The entities must already be in place, as their references are copied.
  for (int i = 1; i < n; i++) {
    model::Edge ed;
    ed.From = s.Upserts[size_t(i)].Ref;
    ed.To = s.Upserts[0].Ref;
    ed.Rel = "talks_to";
    ed.Source = "test";
    ed.Traffic = {double(i), model::TrafficUnit::Requests};
    s.Edges.push_back(std::move(ed));
  }
  // The event refers to h0, so an empty world has none.
  if (n > 0) {
    model::Event ev;
    ev.ID = "started";
    ev.Entity = s.Upserts[0].Ref;
    ev.At = model::TimePoint(std::chrono::seconds(1700000000));
    ev.Severity = model::Severity::Info;
    ev.Kind = "start";
    ev.Message = "the test world started";
    ev.Source = "test";
    s.Events.push_back(ev);
  }
  return s;
}

// The server may run handlers on several threads at once, so the call list is behind mu_ and the
// metrics counter is atomic. The script is not changed after construction.
class TestModule final : public pb::ModuleService::Service {
 public:
  // The start time is the zero point for the catalogue number in Health.
  explicit TestModule(Script s) : s_(std::move(s)), start_(std::chrono::steady_clock::now()) {}

  grpc::Status Info(grpc::ServerContext*, const pb::InfoRequest* req, pb::InfoResponse* resp) override {
    seen("Info");
    hostMinor_ = req->host().minor();
    // The version comes from --contract, so a test can present the host with a version of its
    // choice.
    resp->mutable_module()->set_major(s_.major);
    resp->mutable_module()->set_minor(s_.minor);
    resp->set_kind("test");
    resp->set_version("0.1");
    resp->set_description("a scripted module for tests");
    for (const auto& c : s_.caps) resp->add_capabilities(c);
    return grpc::Status::OK;
  }

  grpc::Status Configure(grpc::ServerContext* ctx, const pb::ConfigureRequest* req, pb::ConfigureResponse*) override {
    // Noted before the sleep, so a call that is cancelled still appears in the list.
    seen("Configure");
    name_ = req->name();
    if (sleepCall(ctx, s_.slowConfigure)) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
    return grpc::Status::OK;
  }

  // Does not note itself, so repeated health checks leave the list as it was. After a plain start
  // the note could read "Info,Configure,Run".
  grpc::Status Health(grpc::ServerContext* ctx, const pb::HealthRequest*, pb::HealthResponse* resp) override {
    if (sleepCall(ctx, s_.slowHealth)) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
    std::lock_guard lk(mu_);
    std::string note;
    for (const auto& c : calls_) note += (note.empty() ? "" : ",") + c;
    // Replaces the list of calls rather than adding to it.
    if (s_.envNote) note = envNames();
    resp->set_note(note);
    resp->set_pace(1000000000);
    if (s_.catalogueEvery.Nanoseconds() > 0) {
      auto since = std::chrono::steady_clock::now() - start_;
      // Counts the whole periods since the start, taking the clock's ticks as nanoseconds: with a
      // period of 2 s, 5 s after the start gives 2.
      resp->set_catalogue(uint64_t(since.count() / s_.catalogueEvery.Nanoseconds()));
    }
    return grpc::Status::OK;
  }

  // Streams the world once, then keeps the call open until the host cancels it.
  grpc::Status Run(grpc::ServerContext* ctx, const pb::RunRequest*, grpc::ServerWriter<pb::RunResponse>* w) override {
    seen("Run");
    model::ChangeSet set = world(s_.entities);
    size_t maxPart = wire::kMaxPartBytes;
    // Encodes once just to measure, then derives a size limit that gives roughly the wanted number
    // of parts: 3000 bytes in 3 parts gives 3000 / 3 + 1 = 1001. The limit is not set below 64, so
    // a small world may come out in fewer.
    if (s_.parts > 1) {
      size_t total = 0;
      for (const auto& p : wire::EncodeChangeSet(set, true)) total += p.ByteSizeLong();
      maxPart = std::max<size_t>(64, total / size_t(s_.parts) + 1);
    }
    base::Error err = wire::EncodeChangeSet(set, true, [&](pb::RunResponse& part) {
      // An error returned from here tells the encoder that the host is gone, and Run then ends as
      // cancelled.
      if (ctx->IsCancelled() || !w->Write(part)) return base::New("the host went away");
      return base::Error();
    }, maxPart);
    if (err) return grpc::Status(grpc::StatusCode::CANCELLED, err.Text());
    if (s_.closeRun) return grpc::Status::OK;
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return grpc::Status::OK;
  }

  grpc::Status Discover(grpc::ServerContext*, const pb::DiscoverRequest*, pb::DiscoverResponse* resp) override {
    seen("Discover");
    auto parts = wire::EncodeChangeSet(world(s_.entities), true);
    // This call has a single response, so the parts are merged; repeated fields are appended in
    // order.
    for (const auto& p : parts) resp->mutable_change_set()->MergeFrom(p.change_set());
    return grpc::Status::OK;
  }

  grpc::Status Metrics(grpc::ServerContext*, const pb::MetricsRequest*, pb::MetricsResponse* resp) override {
    seen("Metrics");
    // fetch_add returns the count before this call, so the first call sees 0 and succeeds. With
    // --fail-metrics 2 the second and third calls fail and the fourth succeeds.
    int n = metricsCalls_.fetch_add(1);
    if (n > 0 && n <= s_.failMetrics)
      return grpc::Status(grpc::StatusCode::INTERNAL, "the metrics are not ready");
    auto* m = resp->add_metrics();
    m->set_name("cpu.utilisation");
    m->set_unit("percent");
    m->set_description("share of time busy");
    m->add_kinds("host");
    return grpc::Status::OK;
  }

  grpc::Status QuerySeries(grpc::ServerContext*, const pb::QuerySeriesRequest* req,
                           pb::QuerySeriesResponse* resp) override {
    seen("QuerySeries");
    // Each entity asked for gets the same three points, one second apart in nanoseconds, with
    // values 0, 0.25 and 0.5. Nothing but the entities is read from the query.
    for (const auto& e : req->query().entities()) {
      auto* s = resp->add_series();
      s->mutable_ref()->set_entity(e);
      s->mutable_ref()->set_metric("cpu.utilisation");
      s->set_unit("percent");
      for (int i = 0; i < 3; i++) {
        s->add_times(int64_t(i) * 1000000000);
        s->add_values(0.25 * i);
      }
    }
    return grpc::Status::OK;
  }

  grpc::Status QueryEvents(grpc::ServerContext*, const pb::QueryEventsRequest*, pb::QueryEventsResponse* resp) override {
    seen("QueryEvents");
    // Uses a world of one whatever --entities says, so the event is there even when the module
    // serves no entities. Reading parts[0] relies on the encoder returning at least one part.
    auto parts = wire::EncodeChangeSet(world(1), false);
    *resp->mutable_events() = parts[0].change_set().events();
    return grpc::Status::OK;
  }

  grpc::Status Subscribe(grpc::ServerContext* ctx, const pb::SubscribeRequest*,
                         grpc::ServerWriter<pb::SubscribeResponse>* w) override {
    seen("Subscribe");
    // Sends three messages without a pause and ends the stream, sooner if the host cancels or a
    // write fails.
    for (int i = 0; i < 3 && !ctx->IsCancelled(); i++) {
      pb::SubscribeResponse r;
      auto* s = r.add_series();
      s->mutable_ref()->set_entity("test/host/h0");
      s->add_times(i);
      s->add_values(i);
      if (!w->Write(r)) break;
    }
    return grpc::Status::OK;
  }

  grpc::Status Search(grpc::ServerContext*, const pb::SearchRequest* req, pb::SearchResponse* resp) override {
    seen("Search");
    // A limit of 20 comes back as "test/limit/20".
    resp->add_refs("test/limit/" + std::to_string(req->limit()));
    return grpc::Status::OK;
  }

  grpc::Status Actions(grpc::ServerContext*, const pb::ActionsRequest*, pb::ActionsResponse* resp) override {
    seen("Actions");
    for (const auto& id : s_.actions) {
      auto* a = resp->add_actions();
      a->set_id(id);
      a->set_title("Do " + id);
      a->set_changes("it runs " + id);
      a->add_kinds("host");
    }
    // Comes after the actions from --actions, so both kinds can be offered in one answer.
    if (s_.badActions) {
      auto* a = resp->add_actions();
      a->set_id("Bad!");
      a->set_title("bad");
      a->set_changes("nothing");
      a->add_kinds("host");
    }
    return grpc::Status::OK;
  }

  grpc::Status Do(grpc::ServerContext*, const pb::DoRequest* req, pb::DoResponse* resp) override {
    seen("Do");
    // Reports success for whatever action is named, listed or not.
    resp->set_message("did " + req->action() + " on " + req->entity());
    return grpc::Status::OK;
  }

 private:
  // Keeps the order of calls and their repeats. Callers must not hold mu_.
  void seen(const char* call) {
    std::lock_guard lk(mu_);
    calls_.push_back(call);
  }

  Script s_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::atomic<int> metricsCalls_{0};
  uint32_t hostMinor_ = 0;
  std::string name_;
};

}  // namespace

int main(int argc, char** argv) {
  Script s;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Moves i on to the value, so the outer loop does not read it as an option. A missing value
    // ends the program with code 2.
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "test-module: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    // atoi turns text that is not a number into 0, so a mistyped count gives an empty world, not
    // an error.
    if (a == "--entities") s.entities = std::atoi(next());
    else if (a == "--parts") s.parts = std::atoi(next());
    else if (a == "--contract") {
      std::string v = next();
      // "2.5" gives major 2 and minor 5; "2" alone gives minor 0, not the default.
      size_t dot = v.find('.');
      s.major = uint32_t(std::atoi(v.substr(0, dot).c_str()));
      s.minor = dot == std::string::npos ? 0 : uint32_t(std::atoi(v.substr(dot + 1).c_str()));
    } else if (a == "--caps") s.caps = split(next());
    else if (a == "--actions") s.actions = split(next());
    else if (a == "--bad-actions") s.badActions = true;
    else if (a == "--slow-configure") s.slowConfigure = dur(next());
    else if (a == "--slow-health") s.slowHealth = dur(next());
    else if (a == "--catalogue-every") s.catalogueEvery = dur(next());
    else if (a == "--fail-metrics") s.failMetrics = std::atoi(next());
    else if (a == "--close-run") s.closeRun = true;
    else if (a == "--exit-after") s.exitAfter = dur(next());
    else if (a == "--exit-code") s.exitCode = std::atoi(next());
    else if (a == "--drop-after") s.dropAfter = dur(next());
    else if (a == "--wedge") s.wedge = true;
    else if (a == "--stderr-flood") s.stderrFlood = std::atol(next());
    else if (a == "--stderr-line") s.stderrLine = next();
    else if (a == "--env-note") s.envNote = true;
    else if (a == "--handshake-delay") s.handshakeDelay = dur(next());
    else if (a == "--pin-other-host") s.pinOther = true;
    else {
      std::fprintf(stderr, "test-module: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  TestModule impl(s);
  plugin::ServeOptions opts;
  auto plugins = serve::Plugins(&impl);
  // Holds plugins by reference, so the map has to outlive Serve.
  opts.Register = [&](grpc::ServerBuilder& b) { plugins["module"].GRPCServer(b); };
  opts.IgnoreTerm = s.wedge;
  if (s.pinOther) {
    // A freshly made pair cannot match the certificate of the real host. If making it fails,
    // nothing is pinned.
    auto other = plugin::NewKeyPair();
    if (other) opts.PinnedHostPEM = other->CertPEM;
  }
  // Declared outside the callback because destroying a std::thread that is still joinable ends the
  // program.
  std::vector<std::thread> timers;
  opts.Started = [&](grpc::Server& server) {
    if (!s.stderrLine.empty()) std::fprintf(stderr, "%s\n", s.stderrLine.c_str());
    if (s.stderrFlood > 0) {
      // Runs on its own thread, since a write blocks when nobody empties the pipe and would
      // otherwise hold up the start. A flood of 10000 bytes goes out as 4096, 4096 and 1808.
      timers.emplace_back([n = s.stderrFlood] {
        std::string chunk(4096, 'x');
        chunk.back() = '\n';
        for (long left = n; left > 0; left -= long(chunk.size()))
          (void)!::write(2, chunk.data(), size_t(std::min<long>(left, long(chunk.size()))));
      });
    }
    if (s.exitAfter.Nanoseconds() > 0)
      timers.emplace_back([d = s.exitAfter, c = s.exitCode] {
        // The exit that follows skips destructors and buffered output, so to the host it looks
        // like a crash with the chosen code.
        sleepFor(d);
        ::_exit(c);
      });
    if (s.dropAfter.Nanoseconds() > 0)
      timers.emplace_back([d = s.dropAfter, srv = &server] {
        sleepFor(d);
        // A deadline of now cancels the calls still running instead of waiting for them. The
        // process itself goes on until Serve returns.
        srv->Shutdown(std::chrono::system_clock::now());
      });
  };
  // The delay applies only when the cookie variable is in the environment, and it comes before
  // Serve has done anything.
  if (s.handshakeDelay.Nanoseconds() > 0 && std::getenv(std::string(plugin::kCookieKey).c_str())) sleepFor(s.handshakeDelay);
  int rc = plugin::Serve(opts);
  // Joining would hold up the exit until the longest timer had run out.
  for (auto& t : timers) t.detach();
  // _exit does not flush stdio, so this has to come first.
  std::fflush(stderr);
  ::_exit(rc);
}
