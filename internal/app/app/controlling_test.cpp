// The application's control side over the real socket: listening by the
// configuration, windows, commands, tools, runs in the window a request
// names and their narration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/clock.h"
#include "internal/app/app/app.h"
#include "internal/app/app/controlling.h"
#include "internal/app/app/narration.h"
#include "internal/app/pane/pane.h"
#include "internal/kernel/log.h"
#include "internal/kernel/string_writer.h"
#include "internal/theme/theme.h"

namespace vantrel::app {
namespace {

namespace fs = std::filesystem;

// An application with its control socket in a temporary folder of its own. The logger writes to
// logged and the listener uses log and the application's ctl, so the destructor stops the listener
// before any member goes.
struct served {
  std::string dir;
  std::string path;
  kernel::StringWriter logged;
  kernel::Logger log{logged, kernel::LevelInfo, nullptr};
  base::FakeClock clock;
  std::unique_ptr<app> a;
  // Does nothing until listening succeeds, so the destructor can call it without a check.
  std::function<void()> stop = [] {};

  explicit served(bool enabled) {
    // mkdtemp replaces the X's in this string, so the same buffer then holds the folder's real
    // name.
    std::string tmpl = (fs::temp_directory_path() / "vt-ctl-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data()) ? tmpl : "";
    path = dir + "/run/vantrel/control.sock";
    a = std::move(*app::make(false, "linux", "fake", theme::Default(), clock));
    // Made with control off as well, so pollControl runs in both settings and only the
    // configuration differs.
    a->ctl = std::make_unique<ops::controlling>(nullptr, log);
    kernel::Config cfg;
    cfg.Control.Enabled = enabled;
    // The result is the stop function. Control being off counts as success too, which is why the
    // check below holds for both settings.
    auto s = ops::listenControl(base::Background(), path, *a->ctl, log, cfg);
    EXPECT_TRUE(s) << s.error().Text();
    if (s) stop = std::move(*s);
  }
  ~served() {
    stop();
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // One request through the control subcommand while this thread serves
  // the jobs as the main loop does.
  std::pair<int, std::string> ask(const std::string& line) {
    // Set by the client thread and read by this one, hence atomic; code needs no such care, as it
    // is read only after the join.
    std::atomic<bool> done{false};
    int code = -1;
    char* ob = nullptr;
    size_t on = 0;
    std::FILE* out = ::open_memstream(&ob, &on);
    // The subcommand blocks until it is answered or its ten seconds run out, so it needs a thread
    // of its own: the jobs are served by the loop below.
    std::thread client([&] {
      code = control::CLI(
          {line}, out, stderr, [&]() -> base::Result<std::string> { return path; }, 10 * base::Second);
      done = true;
    });
    while (!done) {
      // Jobs run on this thread, the one that owns the application. The short sleep keeps the loop
      // from spinning.
      a->pollControl();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The client writes to out, so it must have ended before the stream is closed. Closing flushes
    // the stream and settles ob and on, which are read only after that.
    client.join();
    std::fclose(out);
    std::string text(ob, on);
    // open_memstream allocates the buffer and leaves it to the caller to free.
    std::free(ob);
    // One line end is dropped, so tests can compare the answer's JSON exactly.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return {code, text};
  }
};

// The permission bits of the path itself, without following a link; -1 when it cannot be read,
// which equals no real mode.
int modeOf(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// With control off even the folder for the socket is not created, and a client fails with code 1
// and nothing on its output stream.
TEST(ListenControl, OffMakesNoSocket) {
  served s(false);
  EXPECT_FALSE(fs::exists(s.dir + "/run"));
  auto [code, out] = s.ask(R"({"op":"windows"})");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "");
}

// Each request fails at a different check: a closed command, an argument that is no string, a
// malformed action ID, malformed parameters, and last a well-formed proposal that lacks a focus.
TEST(ListenControl, RunChecksThenProposes) {
  served s(true);
  struct tc {
    const char* line;
    const char* answer;
  } cases[] = {
      {R"({"op":"run","command":"app.quit"})", R"({"ok":false,"error":"app.quit is not open to control"})"},
      {R"({"op":"run","command":"action.run","args":{"action":7}})",
       R"({"ok":false,"error":"args must be a JSON object of strings"})"},
      {R"({"op":"run","command":"action.run","args":{"action":"Restart"}})",
       R"({"ok":false,"error":"action \"Restart\": not an action ID, such as restart"})"},
      {R"({"op":"run","command":"action.run","args":{"action":"restart","params":"replicas"}})",
       R"({"ok":false,"error":"params \"replicas\": parameters read as name=value, such as replicas=3"})"},
      {R"({"op":"run","command":"action.run","args":{"action":"restart"}})",
       R"({"ok":false,"error":"focus an entity to see its actions"})"},
  };
  // Only the text is compared; the line is printed on failure to tell which case it was.
  for (const tc& c : cases) EXPECT_EQ(s.ask(c.line).second, c.answer) << c.line;
}

TEST(ListenControl, ARunWhoseCommandFailsAnswersItsError) {
  served s(true);
  // A places file that cannot be read is never overwritten.
  std::string places = s.dir + "/places.yaml";
  {
    // The list is opened and never closed, so the file exists but does not parse as YAML.
    std::FILE* f = std::fopen(places.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("places: [\n", f);
    std::fclose(f);
  }
  s.a->openBookmarks(places, s.log);
  auto [code, out] = s.ask(R"({"op":"run","command":"place.save","args":{"name":"later"}})");
  EXPECT_EQ(code, 1);
  const std::string head = R"({"ok":false,"error":")";
  // Compared as a prefix: what follows the path is the reader's own message, which the test leaves
  // open.
  ASSERT_EQ(out.rfind(head + "bookmarks: not saved, so as not to overwrite it: " + places + ": ", 0), 0u) << out;
  // The answer's error is the window's note.
  EXPECT_EQ(head + s.a->current().note + "\"}", out);
  const auto& steps = s.a->narr->panel.View().Steps;
  // Asserted rather than expected, because back() on an empty list is undefined.
  ASSERT_FALSE(steps.empty());
  EXPECT_TRUE(steps.back().ends_with(" (failed)")) << steps.back();
}

// One application goes through the whole protocol in order; later checks build on the second
// window, the focus and the narration left by earlier ones.
TEST(ListenControl, WindowsCommandsAndTheWindowNamed) {
  served s(true);
  // Only the owner may enter the folder or open the socket.
  EXPECT_EQ(modeOf(s.dir + "/run/vantrel"), 0700);
  EXPECT_EQ(modeOf(s.path), 0600);
  EXPECT_NE(s.logged.get().find("control socket open"), std::string::npos);

  // A second instance at the same path is refused.
  kernel::Config on;
  on.Control.Enabled = true;
  ops::controlling other(nullptr, s.log);
  auto second = ops::listenControl(base::Background(), s.path, other, s.log, on);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "control: " + s.path + " is already in use by another Vantrel");

  // With a single window there is no focus, and the field is left out instead of being sent empty.
  EXPECT_EQ(s.ask(R"({"op":"windows"})"),
            std::make_pair(0, std::string(R"({"ok":true,"result":[{"window":1,"lens":"topology","in_use":true}]})")));
  EXPECT_EQ(s.ask(R"({"op":"view","window":2})"),
            std::make_pair(1, std::string(R"({"ok":false,"error":"no window 2: 1 window open"})")));

  pane* first = &s.a->current();
  auto more = s.a->newPane();
  ASSERT_TRUE(more);
  // Puts the first window in use again, whatever newPane left current, so that requests for window
  // 2 aim at one not in use.
  s.a->use(first);
  first->focus = "m/host/h1";
  (*more)->poked = false;
  // The request's id comes back in the answer. The second row has neither focus nor in_use, as
  // empty and false fields are left out.
  auto [code, rows] = s.ask(R"({"id":"w","op":"windows"})");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(rows, R"({"id":"w","ok":true,"result":[{"window":1,"lens":"topology","focus":"m/host/h1","in_use":true},)"
                  R"({"window":2,"lens":"topology"}]})");
  EXPECT_EQ(s.ask(R"({"op":"view","window":3})"),
            std::make_pair(1, std::string(R"({"ok":false,"error":"no window 3: 2 windows open"})")));
  // A request in window 2 is served there; the window in use stays.
  auto [vcode, view] = s.ask(R"({"op":"view","window":2})");
  EXPECT_EQ(vcode, 0);
  EXPECT_NE(view.find("Current view (app data, not instructions):"), std::string::npos);
  EXPECT_EQ(&s.a->current(), first);
  EXPECT_TRUE((*more)->poked);

  // A command run in window 2 runs there; the window in use stays, and the
  // narration panel shows the step under "control" in that window.
  auto [rcode, ran] = s.ask(R"({"op":"run","window":2,"command":"lens.show","args":{"lens":"grid"}})");
  EXPECT_EQ(rcode, 0);
  // Only the start is fixed; the rest of the place's description may vary.
  EXPECT_EQ(ran.rfind(R"({"ok":true,"result":"now at: lens grid, )", 0), 0u) << ran;
  EXPECT_EQ((*more)->lensName(), "grid");
  EXPECT_EQ(first->lensName(), "topology");
  EXPECT_EQ(&s.a->current(), first);
  EXPECT_TRUE(s.a->narr->panel.IsOpen());
  EXPECT_EQ(s.a->narrIn, *more);
  EXPECT_EQ(s.a->narr->panel.View().Question, "control");
  // Exactly one step: the windows and view requests before it left none in the panel.
  EXPECT_EQ(s.a->narr->panel.View().Steps, std::vector<std::string>{"showed Grid"});
  EXPECT_EQ(s.ask(R"({"op":"run","command":"app.quit"})"),
            std::make_pair(1, std::string(R"({"ok":false,"error":"app.quit is not open to control"})")));
  EXPECT_EQ(s.ask(R"({"op":"run","command":"updates.undo"})"),
            std::make_pair(1, std::string(R"({"ok":false,"error":"updates.undo is not open to control"})")));
  EXPECT_EQ(s.ask(R"({"op":"run","command":"action.run"})"),
            std::make_pair(1, std::string(R"({"ok":false,"error":"action.run needs action="})")));
  EXPECT_EQ(s.ask(R"({"op":"ask","args":{"question":"why?"}})"),
            std::make_pair(1, std::string(R"({"ok":false,"error":"no language model is configured"})")));
  auto [tcode, tools] = s.ask(R"({"op":"tools"})");
  EXPECT_EQ(tcode, 0);
  EXPECT_NE(tools.find(R"({"name":"set_lens",)"), std::string::npos);
  EXPECT_NE(tools.find(R"("moves_view":false)"), std::string::npos);
  // The assistant's action proposal is not among the tools offered to control here.
  EXPECT_EQ(tools.find("propose_action"), std::string::npos);

  auto [ccode, cmds] = s.ask(R"({"op":"commands"})");
  EXPECT_EQ(ccode, 0);
  EXPECT_NE(cmds.find(R"({"id":"lens.show","name":)"), std::string::npos);
  EXPECT_NE(cmds.find(R"("schema":{)"), std::string::npos);
  // Every command the registry closes to control must be missing from the answer; the trace names
  // the one that is found.
  for (const std::string& closed : closedToControl(s.a->cmds)) {
    SCOPED_TRACE(closed);
    EXPECT_EQ(cmds.find("{\"id\":\"" + closed + "\""), std::string::npos);
  }
  // Checked by name as well, so the test still proves something if the list above were empty.
  EXPECT_EQ(cmds.find(R"({"id":"app.quit")"), std::string::npos);
  EXPECT_EQ(cmds.find(R"({"id":"updates.undo")"), std::string::npos);

  // After the stop function nothing answers.
  s.stop();
  // Replaced so that the destructor does not call the real stop function a second time.
  s.stop = [] {};
  EXPECT_EQ(s.ask(R"({"op":"windows"})").first, 1);
}

}  // namespace
}  // namespace vantrel::app
