#pragma once
// For the package's tests only: a scripted app behind the real control
// server (Listen and Server at a private socket path) that answers the six
// operations from testdata fixtures, some slowly (until released or the
// connection ends), some failing, and counts the requests it is answering.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "internal/control/control.h"
#include "internal/kernel/log.h"
#include "internal/kernel/string_writer.h"

namespace vantrel::mcp::testing {

namespace fs = std::filesystem;

inline std::string readFixture(const std::string& name) {
  std::ifstream f(std::string(VANTREL_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vt-mcp-XXXXXX").string();
    path = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

inline constexpr const char* kWindows =
    R"([{"window":1,"lens":"topology","in_use":true},{"window":2,"lens":"geo","focus":"proxmox/vm/vm100","follows":1}])";
inline constexpr const char* kProposed =
    "proposed shutdown on vm100; it runs only if the owner presses Y in the confirm panel";

// The app's side. Every request is recorded as "window op name args".
class Script {
 public:
  // What the app answers; changed between requests, under the lock.
  struct Answers {
    std::string tools = readFixture("tools.json");
    std::string commands = readFixture("commands.json");
    std::string toolsError;  // set: tools answers this failure
    bool noModel = false;
    std::chrono::milliseconds pace{0};  // how long every answer takes
  };
  Answers Get() {
    std::lock_guard l(mu_);
    return answers_;
  }
  void Set(Answers a) {
    std::lock_guard l(mu_);
    answers_ = std::move(a);
  }

  control::Response handle(const base::Context& ctx, const control::Request& r) {
    {
      std::lock_guard l(mu_);
      seen_.push_back(base::Sprintf("%d %s %s %s", r.Window, r.Op, r.Op == "tool" ? r.Tool : r.Command, r.Args));
      inFlight_++;
      most_ = std::max(most_, inFlight_);
    }
    cv_.notify_all();
    control::Response out = answer(ctx, r);
    {
      std::lock_guard l(mu_);
      inFlight_--;
    }
    cv_.notify_all();
    return out;
  }

  // Lets every slow request, now and later, answer.
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until n requests are being answered at once.
  bool WaitInFlight(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return inFlight_ == n; });
  }
  bool WaitCancelled(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return cancelled_ == n; });
  }
  int Most() {
    std::lock_guard l(mu_);
    return most_;
  }
  // The requests seen since the last call.
  std::vector<std::string> Seen() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    out.swap(seen_);
    return out;
  }

 private:
  control::Response slow(const base::Context& ctx, const std::string& text) {
    std::unique_lock l(mu_);
    if (base::Wait(ctx, cv_, l, [&] { return released_; })) {
      cancelled_++;
      cv_.notify_all();
      return control::ErrorResponse("the app is closing");
    }
    return control::TextResponse(text);
  }

  // A list answer; the fixtures' line breaks go, as the app writes one line.
  control::Response list(const std::string& text) {
    control::Response r;
    r.ok = true;
    auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
    r.Result = parsed.is_discarded() ? text : parsed.dump();
    return r;
  }

  control::Response answer(const base::Context& ctx, const control::Request& r) {
    auto args = r.StringArgs();
    auto arg = [&](const char* k) {
      if (!args) return std::string();
      auto it = args->find(k);
      return it == args->end() ? std::string() : it->second;
    };
    const Answers a = Get();
    if (a.pace.count() > 0) std::this_thread::sleep_for(a.pace);
    if (r.Op == "windows") return list(kWindows);
    if (r.Op == "commands") return list(a.commands);
    if (r.Op == "tools") return a.toolsError.empty() ? list(a.tools) : control::ErrorResponse(a.toolsError);
    if (r.Op == "ask") {
      if (a.noModel) return control::ErrorResponse("no language model is configured");
      if (arg("question") == "slow") return slow(ctx, "the slow answer");
      return control::TextResponse("answer: " + arg("question"));
    }
    if (r.Op == "tool") {
      if (r.Tool == "find_entities") return control::TextResponse("3 entities match " + arg("query"));
      if (r.Tool == "slow_lookup") return slow(ctx, "looked slowly");
      return control::ErrorResponse(base::Sprintf("unknown tool %q", r.Tool));
    }
    // run
    if (r.Command == "action.run") {
      if (arg("action") == "shutdown" && arg("ref") == "vm100") return control::TextResponse(kProposed);
      return control::ErrorResponse(base::Sprintf("%s is not allowed on %s", arg("action"), arg("ref")));
    }
    if (r.Command == "view.focus" && arg("ref") == "nowhere") return control::ErrorResponse("no entity \"nowhere\"");
    if (r.Command == "lens.show") return control::TextResponse("now at: lens " + arg("lens") + "\xE2\x80\xA6");
    return control::TextResponse("now at: " + r.Command);
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  Answers answers_;
  std::vector<std::string> seen_;
  int inFlight_ = 0;
  int most_ = 0;
  int cancelled_ = 0;
  bool released_ = false;
};

// The scripted app listening at dir/vantrel/control.sock (as the program
// finds it with XDG_RUNTIME_DIR=dir), with room for slots requests at once.
struct ScriptedApp {
  Script script;
  kernel::StringWriter logged;
  kernel::Logger log{logged, kernel::LevelInfo, nullptr};
  control::Server server;
  std::unique_ptr<control::Listener> ln;
  std::thread serving;
  std::string path;

  explicit ScriptedApp(const std::string& dir, int slots = 64)
      : server(
            5 * base::Second,
            [this](const base::Context& ctx, const control::Request& r) { return script.handle(ctx, r); }, log,
            slots),
        path(dir + "/vantrel/control.sock") {
    auto l = control::Listen(path);
    EXPECT_TRUE(l) << l.error().Text();
    if (!l) return;
    ln = std::move(*l);
    serving = std::thread([this] { (void)server.Serve(base::Background(), *ln); });
  }
  // The app goes away: connections end and the socket file goes.
  void Stop() {
    server.Close();
    if (serving.joinable()) serving.join();
    ln.reset();
    ::unlink(path.c_str());
  }
  ~ScriptedApp() {
    script.Release();
    Stop();
  }
};

}  // namespace vantrel::mcp::testing
