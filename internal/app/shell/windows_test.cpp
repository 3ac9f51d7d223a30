/*
 * Runs the windows body from start to quit without a display, with fake surfaces in place of SDL
 * windows and a temporary home in place of the user's. A test writes the windows file, runs the
 * body until the first fake surface asks to quit, then compares the sizes that were opened and the
 * file that was left. The world's layout runs on its own thread during each test, so the fixture
 * has to cancel its context before joining that thread.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/app/app/app.h"
#include "internal/app/apptest/fake_surface.h"
#include "internal/app/loop/loop.h"
#include "internal/app/loop/open.h"
#include "internal/app/shell/shell.h"
#include "internal/app/world/world.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/config.h"
#include "internal/kernel/log.h"
#include "internal/kernel/string_writer.h"

namespace vantrel::app {
namespace {

// A home of its own for the state files, an idle world with its layout
// running, and windows that are fake surfaces which ask to quit after a
// few passes.
class Windows : public ::testing::Test {
 protected:
  // The XDG variables are cleared because they could point the state files outside the temporary
  // home; without them the windows file is expected at statePath_.
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-windows-XXXXXX";
    home_ = mkdtemp(tmpl);
    setenv("HOME", home_.c_str(), 1);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) unsetenv(v);
    statePath_ = home_ + "/.local/state/vantrel/windows.yaml";
    layoutRun_ = std::jthread([this](std::stop_token) { w_.layout().Run(ctx_); });
  }
  // The layout thread ignores its stop token and watches ctx_ alone, so the cancel has to come
  // before the join. The home is removed last, when that thread is gone.
  void TearDown() override {
    cancel_();
    layoutRun_.join();
    std::filesystem::remove_all(home_);
  }

  // Builds a window maker whose surfaces record their sizes in opened, in the order of opening.
  // quitAfter is the number of event passes before the quit.
  windowMaker maker(int quitAfter = 3) {
    windowMaker m;
    auto made = [this, quitAfter](float w, float h) {
      auto s = std::make_unique<fakeSurface>(nextID_++, w, h);
      opened.push_back({w, h});
      // Only the first surface of a test gets the quit script. The raw pointer is good for as long
      // as the callback, since the surface it points to holds that callback.
      if (opened.size() == 1) {
        auto* raw = s.get();
        raw->onEvents = [raw, quitAfter, n = 0](base::Duration) mutable {
          // The test is for equality, so the quit is queued once: with the default of 3, on the
          // third pass and not on later ones.
          if (++n == quitAfter) raw->queue.push_back(input::Event{input::Kind::Quit});
        };
      }
      return std::unique_ptr<surface>(std::move(s));
    };
    m.first = [made](float w, float h, bool) -> base::Result<std::unique_ptr<surface>> { return made(w, h); };
    // Later windows pass their size through windowSize, while the first takes it as given. A size
    // such as 700 by 500 comes through unchanged.
    m.more = [made](bool) -> opener {
      return [made](surface&, float w, float h) -> base::Result<std::unique_ptr<surface>> {
        auto [sw, sh] = windowSize(w, h);
        return made(sw, sh);
      };
    };
    m.driver = [] { return std::string("fake"); };
    m.byLoader = [] { return false; };
    return m;
  }

  base::Error runBody(const options& o, const windowMaker& m) {
    return runWindowsWith(ctx_, w_, stdout, log_, cfg_, o, m);
  }
  void remember(const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(statePath_).parent_path());
    std::ofstream(statePath_) << text;
  }
  std::string saved() {
    std::ifstream in(statePath_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string home_, statePath_;
  std::vector<std::pair<float, float>> opened;
  uint32_t nextID_ = 1;
  kernel::StringWriter out_;
  // The members are built in this order and destroyed in reverse: the logger needs out_, and the
  // world needs the bus and the shared logger. shared_ has a deleter that does nothing, because
  // log_ is a member and not on the heap.
  kernel::Logger log_{out_, kernel::LevelInfo, kernel::NewRing(64)};
  std::shared_ptr<kernel::Logger> shared_{&log_, [](kernel::Logger*) {}};
  kernel::Bus bus_;
  world w_{{}, model::StoreOptions{}, bus_, shared_, base::SystemClock()};
  kernel::OpenedConfig cfg_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread layoutRun_;

 public:
  // The context must exist before SetUp starts the layout thread with it.
  Windows() { std::tie(ctx_, cancel_) = base::WithCancel(base::Background()); }
};

// Three windows, of which the second follows the first: "follows: 1" counts windows from one, and
// an entry without it reads back as 0.
const char* kThree =
    "windows:\n"
    "  - lens: grid\n    width: 900\n    height: 600\n"
    "  - lens: geo\n    width: 700\n    height: 500\n    follows: 1\n"
    "  - lens: topology\n    width: 640\n    height: 480\n";

TEST_F(Windows, RememberedWindowsReopenWithLensSizeAndFollowAndAreSavedAtQuit) {
  remember(kThree);
  ASSERT_FALSE(runBody(options{}, maker()));
  // The sizes are in file order, so the front entry became the loop's first window and restore
  // opened the other two.
  EXPECT_EQ(opened, (std::vector<std::pair<float, float>>{{900, 600}, {700, 500}, {640, 480}}));
  auto back = kernel::LoadWindows(statePath_);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->size(), 3u) << saved();
  EXPECT_EQ((*back)[0], (kernel::WindowState{"grid", 900, 600, 0}));
  EXPECT_EQ((*back)[1], (kernel::WindowState{"geo", 700, 500, 1}));
  EXPECT_EQ((*back)[2], (kernel::WindowState{"topology", 640, 480, 0}));
}

TEST_F(Windows, OneWindowOpensTheFirstAndKeepsTheOthersForTheNextStart) {
  remember(kThree);
  options o;
  o.oneWindow = true;
  ASSERT_FALSE(runBody(o, maker()));
  // One surface was opened, yet the file checked below still lists three windows: those that were
  // not reopened have to survive the save.
  EXPECT_EQ(opened, (std::vector<std::pair<float, float>>{{900, 600}}));
  auto back = kernel::LoadWindows(statePath_);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<kernel::WindowState>{
                       {"grid", 900, 600, 0}, {"geo", 700, 500, 1}, {"topology", 640, 480, 0}}));
}

// A list that is never closed does not parse. The body must go on with a default window and leave
// the reason in the log.
TEST_F(Windows, AnUnreadableFileWarnsAndOpensTheDefaultWindow) {
  remember("windows: [\n");
  ASSERT_FALSE(runBody(options{}, maker()));
  EXPECT_EQ(opened, (std::vector<std::pair<float, float>>{{1280, 800}}));
  EXPECT_NE(out_.get().find("msg=\"windows open at quit\" err="), std::string::npos) << out_.get();
}

TEST_F(Windows, BenchStartNeitherReadsNorWritesTheFile) {
  remember(kThree);
  options o;
  o.benchStart = true;
  std::FILE* devnull = std::fopen("/dev/null", "w");
  ASSERT_FALSE(runWindowsWith(ctx_, w_, devnull, log_, cfg_, o, maker()));
  std::fclose(devnull);
  // The default window, then the run's own second one; none remembered.
  EXPECT_EQ(opened, (std::vector<std::pair<float, float>>{{1280, 800}, {1280, 800}}));
  // The text is compared whole, so even a rewrite with the same windows in another layout would
  // fail.
  EXPECT_EQ(saved(), kThree);
}

TEST_F(Windows, OpeningFailuresAreTheBodysError) {
  windowMaker m = maker();
  m.first = [](float, float, bool) -> base::Result<std::unique_ptr<surface>> {
    return base::Fail(base::New("create window: no display"));
  };
  // With byLoader false the maker's error comes through word for word; with it true, the same
  // error gains a hint about the libraries.
  EXPECT_EQ(runBody(options{}, m).Text(), "create window: no display");
  m.byLoader = [] { return true; };
  std::string text = runBody(options{}, m).Text();
  EXPECT_TRUE(text.starts_with("create window: no display; this system may keep the Wayland, X11 or Vulkan "
                               "libraries out of reach."))
      << text;

  // A key binding to no command: the window closes, "keymap: ...".
  auto bad = command::parseBinding("f3", "no.such", 4);
  ASSERT_TRUE(bad);
  cfg_.Config.Keymap = {*bad};
  int closed = 0;
  m = maker();
  // Copied before m.first is replaced, so the new function calls the old one and not itself.
  auto first = m.first;
  m.first = [&closed, first](float w, float h, bool v) -> base::Result<std::unique_ptr<surface>> {
    auto s = first(w, h, v);
    static_cast<fakeSurface*>(s->get())->closedOut = &closed;
    return s;
  };
  text = runBody(options{}, m).Text();
  EXPECT_TRUE(text.starts_with("keymap: ")) << text;
  // The keymap error comes after the window was opened, so this checks that the early return still
  // closes it, and only once.
  EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace vantrel::app
