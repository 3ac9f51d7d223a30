// The status strip's action line, as the action state leaves it while an
// action runs, after it succeeded and after it failed, drawn by the GPU
// renderer on the stand-in SDL3 offscreen at scales 1 and 2.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "base/testing/png.h"
#include "internal/control/acting/actingtest.h"
#include "internal/draw/list.h"
#include "internal/render/sdlgpu/window.h"
#include "internal/ui/chrome_fixture.h"
#include "sdk/model/store.h"
#include "tools/sdl3-standin/hook.h"

namespace vantrel::acting {
namespace {

// RTLD_NOLOAD gives a handle only when the library is already in the process, so this reaches the
// same copy the renderer draws with. SetUp's Load has to come first.
const standin::StandinHook& hook() {
  void* h = dlopen(VANTREL_STANDIN, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(h, nullptr) << "the stand-in is not loaded";
  auto get = reinterpret_cast<standin::StandinHookFn>(dlsym(h, standin::StandinHookSymbol));
  return *get();
}

// Shutdown ends when released; start fails at once.
class vmKind final : public testing::actionsOnly {
 public:
  std::vector<module::Action> Actions() override {
    return {{"shutdown", "Shut down", "Shuts the guest down", {"proxmox/vm"}, {}},
            {"start", "Start", "Starts the guest", {"proxmox/vm"}, {}}};
  }
  base::Result<module::ActionResult> Do(const base::Context&, const module::ActionRequest& r) override {
    if (r.Action == "start") return base::Fail(base::New("the node refused: guest is locked (backup)"));
    std::unique_lock lock(mu);
    // The predicate is checked before sleeping and after each wake-up, so a release that comes
    // before the wait, or a spurious wake-up, does no harm.
    cv.wait(lock, [&] { return go; });
    return module::ActionResult{"the guest is shutting down"};
  }
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
};

class Strip : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables are in place before Load brings the library in.
    setenv("VANTREL_SDL3", VANTREL_STANDIN, 1);
    setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
    auto loaded = sdlgpu::Load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  }
  void TearDown() override { unsetenv("SDL_VIDEO_DRIVER"); }

  // Draws one strip at the given scale, reads the finished frame back and compares it with the
  // golden picture of that name. A failed ASSERT leaves only this function, so the caller goes on
  // to the next picture.
  void render(float scale, const std::string& name, const std::string& line, model::StatusLevel level) {
    // The scale is set before the window opens, so that the window opens on a display that already
    // has it.
    hook().setDisplayScale(0, scale);
    auto got = sdlgpu::Window::OpenWindow({"Vantrel", 720, 60, false});
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    sdlgpu::Window& w = **got;
    draw::List l;
    ui::UI u(ui::testing::sys(), ui::testing::th());
    u.SetScale(scale);
    u.Begin(l, 720, 60);
    ui::Status st;
    st.Left = "Topology";
    st.Action = line;
    st.ActionLevel = level;
    u.StatusStrip(st);
    ASSERT_FALSE(l.Validate());
    ASSERT_FALSE(w.Render(l, ui::testing::sys(), {0.043f, 0.051f, 0.07f, 1}));
    base::Image img;
    img.Channels = 4;
    const uint8_t* px = nullptr;
    ASSERT_TRUE(hook().lastFrame(w.ID(), &px, &img.W, &img.H));
    // The pixels are copied while the window is still open. The cast comes first so that the
    // product is computed in size_t: a frame of 1440 by 120 takes 691200 bytes.
    img.Pix.assign(px, px + size_t(img.W) * img.H * 4);
    // Dumped before the comparison, so the picture is there to look at when the comparison fails.
    EXPECT_FALSE(base::WritePNG(std::string(VANTREL_DUMP_DIR) + "/" + name, img));
    base::Error err = base::MatchGolden(img, std::string(VANTREL_TESTDATA) + "/" + name, 1);
    EXPECT_FALSE(err) << err.Text();
    w.Close();
  }
};

TEST_F(Strip, RunningOkAndFailed) {
  std::string dir = ::testing::TempDir() + "strip-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  testing::nullWriter wr;
  modhost::HostOptions o;
  o.Log = testing::quietLogger(wr);
  modhost::Host host(o);
  // The test keeps its own reference to the kind, because it releases the shutdown through go and
  // cv below.
  auto kind = std::make_shared<vmKind>();
  (void)host.Service(modhost::Instance{"pve", "proxmox", kind, {"shutdown", "start"}});
  testing::fakeSide s;
  testing::oneEntity(s, host, testing::entity("pve", "proxmox/vm", "lab/100", "vm100"));
  auto log = std::make_shared<actionlog::Log>();
  log->Path = dir + "/actions.jsonl";
  acting acts(s, log);
  auto confirm = [&](const char* action) {
    ASSERT_TRUE(acts.proposeAs({{"action", action}}, "owner"));
    ASSERT_TRUE(testing::confirm(acts, s));
  };
  auto taken = [&] { ASSERT_TRUE(testing::taken(acts)); };
  struct shot {
    std::string name, line;
    model::StatusLevel level;
  };
  std::vector<shot> shots;
  confirm("shutdown");
  // Do cannot return before go is set, so the line is read while the action is certain to be
  // unfinished.
  shots.push_back({"running", acts.line, acts.level});
  {
    // Setting go under mu keeps the change from falling between the waiter's check and its sleep,
    // where the notify would be lost.
    std::lock_guard lock(kind->mu);
    kind->go = true;
  }
  kind->cv.notify_all();
  taken();
  shots.push_back({"ok", acts.line, acts.level});
  confirm("start");
  taken();
  shots.push_back({"failed", acts.line, acts.level});
  EXPECT_EQ(shots[0].line, "Running shutdown on vm100…");
  EXPECT_EQ(shots[1].line, "shutdown on vm100: the guest is shutting down");
  EXPECT_EQ(shots[2].line, "start on vm100 failed: the node refused: guest is locked (backup)");
  EXPECT_EQ(shots[2].level, model::StatusLevel::Crit);
  // The three states were copied beforehand, so drawing doesn't depend on the action's timing. Six
  // pictures result, from strip_running_x1.png to strip_failed_x2.png.
  for (float scale : {1.0f, 2.0f})
    for (const shot& sh : shots)
      render(scale, "strip_" + sh.name + "_x" + std::to_string(int(scale)) + ".png", sh.line, sh.level);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::acting
