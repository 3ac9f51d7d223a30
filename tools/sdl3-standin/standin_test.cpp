// The stand-in libSDL3.so.0, loaded the way the program loads SDL3 (through
// VANTREL_SDL3 and the sdlgpu loader): both tables bind, fixture pipelines
// draw what a golden image shows, offscreen and under Xvfb, events arrive in
// SDL3's layout, and bad shaders and pipelines get SDL errors.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <bit>
#include <thread>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/alloc_counter.h"
#include "base/testing/png.h"
#include "base/testing/xvfb.h"
#include "internal/render/sdlgpu/calls.h"
#include "internal/render/sdlgpu/load.h"
#include "tools/sdl3-standin/hook_testing.h"
#include "tools/sdl3-standin/scene.h"
#include "tools/sdl3-standin/spirv.h"

namespace vantrel {
namespace {

using namespace sdl3;
using namespace standin;

// The expectation reports a load error in the test that called this, but does not stop it.
const sdlgpu::General& loaded() {
  const auto& g = sdl();
  EXPECT_EQ(loadError(), "");
  return g;
}

// Loads SDL3 before looking for the hook. It returns a reference, so with no hook there is nothing
// to return and the whole run is aborted.
const standin::StandinHook& hook() {
  loaded();
  const standin::StandinHook* h = standin::FindHook();
  EXPECT_NE(h, nullptr);
  if (h == nullptr) std::abort();
  return *h;
}

std::vector<std::string> logLines() { return standin::LogLines(hook()); }

// Draws the fixture frame into the window and returns it; with a box
// marker, a small opaque box at (x, y) over it.
struct marker {
  // A negative x means no marker; y is not looked at for that.
  float x = -1, y = -1;
};
// Records, submits and reads back one whole frame. It uses EXPECT throughout because ASSERT needs
// a function that returns void, so a failure here is reported and the drawing goes on.
base::Image drawFixtureFrame(Scene& s, marker m = {}) {
  auto cmd = s.c->acquireCommandBuffer(s.dev);
  EXPECT_TRUE(cmd.has_value());
  EXPECT_FALSE(s.c->swapchainTexture(*cmd, s.win));
  uint32_t w = s.c->swapWidth(), h = s.c->swapHeight();
  std::vector<float> shapes;
  box(shapes, 8, 8, 56, 40, 8, 0, 0, {0.2f, 0.6f, 1, 1});
  box(shapes, 40, 20, 88, 56, 6, 2, 1, {1, 0.5f, 0.1f, 0.9f});
  box(shapes, 10, 56, 80, 30, 0, 3, 2, {0.3f, 1, 0.4f, 0.8f});
  box(shapes, 50, 0, 100, 30, 0, 0, 0, {1, 1, 1, 0.7f}, 60, 4, 92, 16);  // clipped to the top right
  if (m.x >= 0) box(shapes, m.x, m.y, m.x + 6, m.y + 5, 0, 0, 0, {1, 0.2f, 0.6f, 1});
  // One glyph instance of sixteen floats: corners, texture corners, colour, clip. The 16 x 16 quad
  // shows the whole 16 x 16 page, so one texel falls on one pixel, and the clip reaches far past
  // the window.
  std::vector<float> glyphs = {70, 36, 86, 52, 0, 0, 1, 1, 1, 0.9f, 0.2f, 1, 0, 0, 1e6f, 1e6f};
  std::vector<uint8_t> ring(16 * 16);
  for (int y = 0; y < 16; y++) {
    for (int x = 0; x < 16; x++) {
      // Distance from the page's centre to the pixel's centre. Coverage is full at 5 and fades to
      // nothing 1.5 away from it: pixel (12, 7) has d 4.53, coverage 0.685 and byte 174.
      float d = std::hypot(x + 0.5f - 8, y + 0.5f - 8);
      ring[y * 16 + x] = static_cast<uint8_t>(std::clamp(1.0f - std::fabs(d - 5.0f) / 1.5f, 0.0f, 1.0f) * 255);
    }
  }
  // The data is uploaded before the render pass opens, since passes on one SDL GPU command buffer
  // cannot nest.
  auto* sbuf = s.storage(*cmd, shapes);
  auto* gbuf = s.storage(*cmd, glyphs);
  auto* page = s.texture(*cmd, SDL_GPU_TEXTUREFORMAT_R8_UNORM, 16, 16, ring);
  auto* pass = s.c->beginRenderPass(*cmd, s.c->swapTexture(), {0.08f, 0.09f, 0.12f, 1}, SDL_GPU_LOADOP_CLEAR);
  EXPECT_NE(pass, nullptr) << sdl().SDL_GetError();
  // Sixteen floats make one instance, so this draws 4 shapes, or 5 with the marker.
  s.drawInstances(pass, *cmd, P::Shape, sbuf, w, h, 0, static_cast<uint32_t>(shapes.size() / 16));
  s.c->bindSampler(pass, page, s.nearest);
  s.drawInstances(pass, *cmd, P::Glyph, gbuf, w, h, 0, 1);
  s.c->endRenderPass(pass);
  EXPECT_FALSE(s.c->submit(*cmd));
  base::Image img;
  img.Channels = 4;
  const uint8_t* px = nullptr;
  // Read after submit, which presents the frame. The pixels are copied into the image, so it can
  // still be compared after later frames have been drawn.
  EXPECT_TRUE(hook().lastFrame(sdl().SDL_GetWindowID(s.win), &px, &img.W, &img.H));
  if (px != nullptr) img.Pix.assign(px, px + static_cast<size_t>(img.W) * img.H * 4);
  return img;
}

// The frame matches the golden image (looked at when it was made); a copy is
// left in the build folder for a look.
void expectGolden(const base::Image& img, const std::string& dumpName) {
  // Written before the comparison, so that the picture is there to look at when the match fails.
  EXPECT_FALSE(base::WritePNG(std::string(VANTREL_DUMP_DIR) + "/" + dumpName, img));
  auto err = base::MatchGolden(img, std::string(VANTREL_TESTDATA) + "/fixture_frame.png", 1);
  EXPECT_FALSE(err) << err.Text();
}

// Picks the offscreen driver by environment variable, which has to be set before the test body
// opens its Scene, and removes it afterwards so that it does not reach tests outside this fixture.
class Offscreen : public ::testing::Test {
 protected:
  void SetUp() override { setenv("SDL_VIDEO_DRIVER", "offscreen", 1); }
  void TearDown() override { unsetenv("SDL_VIDEO_DRIVER"); }
};

// Hand-made modules: a header of five words, then instructions.
TEST(Spirv, MalformedModulesAreRefusedWithinTheirBytes) {
  auto module = [](std::vector<uint32_t> body) {
    // Magic number, version 1.0, generator, id bound and schema, as the SPIR-V header lays them
    // out.
    std::vector<uint32_t> w{0x07230203, 0x00010000, 0, 100, 0};
    w.insert(w.end(), body.begin(), body.end());
    return w;
  };
  // The counts describe a vertex shader with one sampler, so the one resource that can pass is a
  // sampler at set 0, binding 0.
  auto check = [](const std::vector<uint32_t>& w) {
    standin::ShaderCounts c;
    c.samplers = 1;
    // A copy of exactly the module's bytes, so that a read past them is seen.
    auto bytes = std::make_unique<uint8_t[]>(w.size() * 4);
    std::memcpy(bytes.get(), w.data(), w.size() * 4);
    return standin::checkSpirv(bytes.get(), w.size() * 4, c);
  };
  constexpr uint32_t decorate = 71, array = 28, pointer = 32, variable = 59;
  // Packs opcode and length the way the checker unpacks them: op(71, 2) is 0x00020047.
  auto op = [](uint32_t code, uint32_t words) { return code | (words << 16); };
  // The last two cases differ in one word. In the first, the array's element is the array itself,
  // and the walk gives up after 64 steps. In the second the element is %8, which no instruction
  // defines, so the walk stops there; storage class 0 makes it a sampler, and without a binding it
  // lands at 0, inside the one declared.
  const struct {
    std::vector<uint32_t> body;
    std::string want;
  } cases[] = {
      // An OpDecorate of one operand word, last in the module.
      {{op(decorate, 2), 7}, "stand-in: shader: truncated SPIR-V instruction"},
      {{op(pointer, 2), 9}, "stand-in: shader: truncated SPIR-V instruction"},
      {{op(array, 2), 5}, "stand-in: shader: truncated SPIR-V instruction"},
      // %5 = array of %5; %6 = pointer to %5; %7 a variable of %6 in set 0.
      {{op(array, 4), 5, 5, 1, op(pointer, 4), 6, 0, 5, op(variable, 4), 6, 7, 0, op(decorate, 4), 7, 34, 0},
       "stand-in: shader: an array type refers to itself"},
      {{op(array, 4), 5, 8, 1, op(pointer, 4), 6, 0, 5, op(variable, 4), 6, 7, 0, op(decorate, 4), 7, 34, 0}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(check(module(c.body)), c.want);
}

TEST(Loading, ThroughTheVariableTheStandInBindsBothTables) {
  loaded();
  auto path = sdlgpu::Load();
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(*path, VANTREL_STANDIN);
  auto hot = sdlgpu::Hot();
  ASSERT_TRUE(hot.has_value()) << hot.error().Text();
  // The table holds nothing but function pointers, so it can be walked as an array of words. A
  // symbol that was not bound is reported by its index, and entries added later are covered
  // without touching the test.
  const void* const* words = reinterpret_cast<const void* const*>(*hot);
  for (size_t i = 0; i < sizeof(sdlgpu::symbols) / sizeof(void*); i++) EXPECT_NE(words[i], nullptr) << i;
  const void* const* general = reinterpret_cast<const void* const*>(&sdlgpu::Lib());
  for (size_t i = 0; i < sizeof(sdlgpu::General) / sizeof(void*); i++) EXPECT_NE(general[i], nullptr) << i;
  // Both tables must lead to the same library: the poll function of one is the poll function of
  // the other.
  EXPECT_EQ((*hot)->pollEvent, sdlgpu::Lib().SDL_PollEvent);
}

TEST(Loading, AFixtureLackingSDLInitFailsNamingIt) {
  sdlgpu::General g;
  // A list with one candidate and a table of the test's own, so the globally loaded SDL3 is not
  // disturbed.
  auto r = sdlgpu::loadFrom({{VANTREL_NOINIT, false}}, g);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("load SDL3 (run scripts/doctor.sh): "), std::string::npos);
  EXPECT_NE(r.error().Text().find("undefined symbol: SDL_Init"), std::string::npos) << r.error().Text();
  EXPECT_EQ(g.SDL_SetHint, nullptr);  // nothing of a failed candidate is kept
}

TEST(Loading, TheStandInSaysWhatItIsOnStandardError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(VANTREL_TSAN)
  GTEST_SKIP() << "a sanitized stand-in loads only into a sanitized process";
#endif
  // A fresh Python process loads the library, because this one may have loaded it already; 2>&1
  // brings its standard error into the pipe.
  std::string cmd = std::string("python3 -c 'import ctypes; ctypes.CDLL(\"") + VANTREL_STANDIN + "\")' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  std::string out(buf, n);
  EXPECT_NE(out.find("vantrel-sdl3-standin"), std::string::npos) << out;
  // One newline means one message line and nothing else, such as a loader's complaint.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

struct Run {
  // The exit code, or -1 when the shell did not exit normally.
  int status;
  std::string out;
};
// env goes in front of the command as a prefix, so it can be an env call with options or further
// assignments. Standard error is merged into out, which lets failed expectations print all the
// script said.
Run runDoctor(const std::string& env, const std::string& program) {
  std::string cmd = env + " bash " + VANTREL_SOURCE_DIR + "/scripts/doctor.sh " + program + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(Doctor, PrintsEachCandidateAndTheOneThatLoads) {
  // mkdtemp writes the chosen name into the array, so it cannot be a string literal.
  char tmpl[] = "/tmp/standin-doctor-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  std::filesystem::create_directories(root + "/bin");
  std::filesystem::create_directories(root + "/lib/vantrel");
  // Clears the variable a developer may have set and points the loader at a folder that is not
  // created here, so that neither supplies a library by chance.
  std::string none = "env -u VANTREL_SDL3 LD_LIBRARY_PATH=" + root + "/empty";

  // The program file need not exist: the script takes the installation folder from its path, and
  // root/bin/vantrel leads to root/lib/vantrel.
  auto r = runDoctor(none, root + "/bin/vantrel");
  // The loader also searches the system's own folders, where an installed SDL3 would make the
  // counts and messages below differ.
  if (r.out.find("libSDL3.so.0: found") != std::string::npos) {
    GTEST_SKIP() << "an SDL3 is installed on the loader's path: " << r.out;
  }
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("candidate 1: " + root + "/lib/vantrel/libSDL3.so.0: not found"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("candidate 2: libSDL3.so.0: not found on the loader's path"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("loads: none"), std::string::npos) << r.out;

  // The named library comes first in the list, so the installation copy moves from candidate 1 to
  // candidate 2, and is still reported as missing although an earlier one loads.
  r = runDoctor(none + " VANTREL_SDL3=" + VANTREL_STANDIN, root + "/bin/vantrel");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(std::string("candidate 1: ") + VANTREL_STANDIN + ": found"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("candidate 2: " + root + "/lib/vantrel/libSDL3.so.0: not found"), std::string::npos);
  EXPECT_NE(r.out.find("loads: " + std::string(VANTREL_STANDIN) + ", the stand-in"), std::string::npos) << r.out;

  // An installation copy in a group-writable folder is refused.
  std::filesystem::copy_file(VANTREL_STANDIN, root + "/lib/vantrel/libSDL3.so.0");
  // Set explicitly, because the mode given at creation depends on the umask of whoever runs the
  // test.
  chmod((root + "/lib/vantrel").c_str(), 0775);
  r = runDoctor(none, root + "/bin/vantrel");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("refused: the folder is writable by group or others"), std::string::npos) << r.out;
  chmod((root + "/lib/vantrel").c_str(), 0755);
  // This time the program lies in the same folder as the library, and the script must arrive at
  // the same candidate path as from bin. With the mode back at 0755 the copy is accepted.
  r = runDoctor(none, root + "/lib/vantrel/vantrel");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("candidate 1: " + root + "/lib/vantrel/libSDL3.so.0: found"), std::string::npos) << r.out;
  std::filesystem::remove_all(root);
}

TEST_F(Offscreen, FixturePipelinesDrawTheGoldenFrame) {
  Scene s(VANTREL_SHADERS);
  ASSERT_TRUE(s.open(96, 64)) << s.error;
  EXPECT_STREQ(sdl().SDL_GetCurrentVideoDriver(), "offscreen");
  char tmpl[] = "/tmp/standin-dump-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  hook().setDumpDir(tmpl);
  base::Image frame = drawFixtureFrame(s);
  // The hook's settings outlive the Scene, so the dump folder is cleared again before it is
  // removed and before other tests present frames.
  hook().setDumpDir(nullptr);
  expectGolden(frame, "fixture_frame_offscreen.png");
  // The presented frame was also dumped, as the stand-in's own PNG.
  auto dumped = base::ReadPNG(std::string(tmpl) + "/window" + std::to_string(sdl().SDL_GetWindowID(s.win)) + "-00001.png");
  ASSERT_TRUE(dumped.has_value()) << dumped.error().Text();
  // PNG is lossless, so the dumped file must equal the frame read through the hook byte for byte.
  EXPECT_FALSE(base::CompareImages(*dumped, frame, 0));
  std::filesystem::remove_all(tmpl);
}

TEST(Xvfb, FixturePipelinesDrawTheGoldenFrameAndSDL2EventsArriveInSDL3Layout) {
  auto x = base::Xvfb::Start(640, 480);
  if (!x) GTEST_SKIP() << x.error().Text();
  // Both variables must be right before the Scene opens, since that is when the video driver is
  // chosen.
  setenv("DISPLAY", (*x)->Display().c_str(), 1);
  unsetenv("SDL_VIDEO_DRIVER");
  {
    // The Scene sits in an inner block so that its window is gone before DISPLAY is removed and
    // the server, owned by x, goes away at the end of the test.
    Scene s(VANTREL_SHADERS);
    ASSERT_TRUE(s.open(96, 64)) << s.error;
    EXPECT_STREQ(sdl().SDL_GetCurrentVideoDriver(), "x11");
    expectGolden(drawFixtureFrame(s), "fixture_frame_xvfb.png");
    // The server maps the SDL2 window: its events carry the SDL3 window id.
    SDL_WindowID id = sdl().SDL_GetWindowID(s.win);
    bool shown = false;
    // Bounds the wait for the server; events of other types are taken and passed over until then.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!shown && std::chrono::steady_clock::now() < deadline) {
      if (s.c->pollEvent(50)) {
        const SDL_Event& e = s.c->event();
        if (e.type == SDL_EVENT_WINDOW_SHOWN || e.type == SDL_EVENT_WINDOW_EXPOSED) {
          EXPECT_EQ(e.window.windowID, id);
          shown = true;
        }
      }
    }
    EXPECT_TRUE(shown);
    // Once mapped, the window shows a presented frame as it is (the alpha
    // channel aside), read back from the server; so do later frames, of
    // which only the pixels that changed go to the server.
    auto onServer = [&](const base::Image& frame, const char* name) {
      SCOPED_TRACE(name);
      std::string shot = std::string(VANTREL_DUMP_DIR) + "/" + name;
      // Finds the window by its exact title and captures it from the server. The kill after 10
      // seconds keeps a stuck capture from hanging the test, and PNG24 asks for plain RGB without
      // alpha.
      std::string cmd = "id=$(xdotool search --name '^standin$' | head -1) && timeout -s KILL 10 import -window \"$id\" 'PNG24:" + shot + "'";
      if (std::system(cmd.c_str()) != 0) {
        ADD_FAILURE() << "no screenshot of the window (xdotool, import)";
        return;
      }
      auto back = base::ReadPNG(shot);
      ASSERT_TRUE(back.has_value()) << back.error().Text();
      ASSERT_EQ(back->W, frame.W);
      ASSERT_EQ(back->H, frame.H);
      ASSERT_GE(back->Channels, 3);
      // Counts differing colour bytes, so a pixel wrong in all three channels adds 3. The capture
      // may have 3 or 4 channels, hence its own stride, while the frame has 4.
      int differ = 0;
      for (int i = 0; i < frame.W * frame.H; i++) {
        for (int c = 0; c < 3; c++) differ += back->Pix[i * back->Channels + c] != frame.Pix[i * 4 + c];
      }
      EXPECT_EQ(differ, 0);
    };
    onServer(drawFixtureFrame(s), "fixture_frame_server.png");
    // The marker covers columns 20 to 25 and rows 30 to 34. Moving it next changes two places at
    // once, and the server's picture goes wrong if either of them is not sent.
    base::Image marked = drawFixtureFrame(s, {20, 30});
    onServer(marked, "fixture_frame_server_marked.png");
    onServer(drawFixtureFrame(s, {70, 50}), "fixture_frame_server_moved.png");  // the old place is cleared too
    onServer(drawFixtureFrame(s, {70, 50}), "fixture_frame_server_same.png");   // nothing changed, nothing sent
    base::Image plain = drawFixtureFrame(s);
    // Makes sure the marker is visible at all; if it were not, the captures above would match
    // without having tested a partial update.
    EXPECT_NE(plain.Pix, marked.Pix);
    onServer(plain, "fixture_frame_server_plain.png");
    // Injected events come out the same way as offscreen.
    SDL_Event pinch{};
    pinch.pinch.type = SDL_EVENT_PINCH_UPDATE;
    pinch.pinch.scale = 1.25f;
    pinch.pinch.windowID = id;
    ASSERT_TRUE(hook().inject(&pinch));
    bool got = false;
    while (!got && s.c->pollEvent(100)) got = s.c->event().type == SDL_EVENT_PINCH_UPDATE;
    ASSERT_TRUE(got);
    EXPECT_EQ(s.c->event().pinch.scale, 1.25f);
  }
  unsetenv("DISPLAY");
}

TEST_F(Offscreen, InjectedEventsArriveInSDL3Layout) {
  Scene s(VANTREL_SHADERS);
  ASSERT_TRUE(s.open(40, 30));
  SDL_WindowID id = sdl().SDL_GetWindowID(s.win);
  // Empties the queue of what opening the window put there, so that the events below can be
  // expected in exact order.
  while (s.c->pollEvent(0)) {
  }
  const auto& h = hook();
  SDL_Event e{};
  e.tfinger.type = SDL_EVENT_FINGER_DOWN;
  e.tfinger.fingerID = 77;
  e.tfinger.x = 0.25f;
  e.tfinger.y = 0.5f;
  e.tfinger.dx = 0.125f;
  e.tfinger.windowID = id;
  ASSERT_TRUE(h.inject(&e));
  e = {};
  e.text.type = SDL_EVENT_TEXT_INPUT;
  e.text.windowID = id;
  e.text.text = "dropped: text input is off";
  // Injection succeeds even though the event will be dropped: text input has not been started yet,
  // and the missing event shows up in the order of the polls below.
  ASSERT_TRUE(h.inject(&e));
  ASSERT_TRUE(sdl().SDL_StartTextInput(s.win));
  // A string the test can change, unlike a literal: overwriting it after the injection shows that
  // the queued event keeps its own copy of the text.
  std::string composing = "über";
  e = {};
  e.edit.type = SDL_EVENT_TEXT_EDITING;
  e.edit.windowID = id;
  e.edit.text = composing.c_str();
  e.edit.start = 2;
  ASSERT_TRUE(h.inject(&e));
  composing = "overwritten after injection";
  e = {};
  e.text.type = SDL_EVENT_TEXT_INPUT;
  e.text.windowID = id;
  e.text.text = "é";
  ASSERT_TRUE(h.inject(&e));
  e = {};
  e.pinch.type = SDL_EVENT_PINCH_BEGIN;
  e.pinch.windowID = id;
  ASSERT_TRUE(h.inject(&e));
  SDL_Event wake{};
  wake.type = SDL_EVENT_USER;
  ASSERT_TRUE(sdl().SDL_PushEvent(&wake));

  // Finger, editing, text, pinch and user event come out in the order they went in, with the early
  // text event left out.
  ASSERT_TRUE(s.c->pollEvent(0));
  const SDL_Event& f = s.c->event();
  EXPECT_EQ(f.type, SDL_EVENT_FINGER_DOWN);
  EXPECT_EQ(f.tfinger.fingerID, 77u);
  EXPECT_EQ(f.tfinger.x, 0.25f);
  EXPECT_EQ(f.tfinger.y, 0.5f);
  EXPECT_EQ(f.tfinger.dx, 0.125f);
  EXPECT_EQ(f.tfinger.windowID, id);
  // The injected event had no timestamp, so a value here was filled in on the way.
  EXPECT_NE(f.common.timestamp, 0u);
  ASSERT_TRUE(s.c->pollEvent(0));
  EXPECT_EQ(s.c->event().type, SDL_EVENT_TEXT_EDITING);
  EXPECT_STREQ(s.c->event().edit.text, "über");
  EXPECT_EQ(s.c->event().edit.start, 2);
  ASSERT_TRUE(s.c->pollEvent(0));
  EXPECT_EQ(s.c->event().type, SDL_EVENT_TEXT_INPUT);
  EXPECT_STREQ(s.c->event().text.text, "é");
  ASSERT_TRUE(s.c->pollEvent(0));
  EXPECT_EQ(s.c->event().type, SDL_EVENT_PINCH_BEGIN);
  ASSERT_TRUE(s.c->pollEvent(0));
  EXPECT_EQ(s.c->event().type, SDL_EVENT_USER);
  EXPECT_FALSE(s.c->pollEvent(0));
  // A wait ends at its timeout, or early when another thread pushes.
  EXPECT_FALSE(s.c->pollEvent(5));
  // The push may land before or during the wait, and the poll has to return true in both cases.
  // Its 10 seconds bound a failure and are not expected to pass.
  std::thread pusher([&] {
    SDL_Event u{};
    u.type = SDL_EVENT_USER;
    sdl().SDL_PushEvent(&u);
  });
  EXPECT_TRUE(s.c->pollEvent(10000));
  pusher.join();
}

TEST_F(Offscreen, WindowStateFollowsTheHook) {
  const auto& h = hook();
  // Set before the Scene opens, so the window has to pick up settings that are older than itself.
  h.setDisplayScale(0, 1.5f);
  h.setPixelCoordinates(true);
  h.setSafeArea(0, 2, 3, 50, 40);
  h.setClipboard("copied");
  h.setVideoDriver("wayland");
  // One bit per present mode: with just the vsync bit set, asking about immediate and setting
  // mailbox must both fail.
  h.setPresentModes(1u << SDL_GPU_PRESENTMODE_VSYNC);
  {
    Scene s(VANTREL_SHADERS);
    ASSERT_TRUE(s.open(100, 80));
    EXPECT_EQ(s.c->displayScale(s.win), 1.5f);
    // 100 x 80 at scale 1.5 is 150 x 120 pixels. While pixel coordinates are on, the window size
    // reads the same; once they are off it goes back to 100 x 80.
    EXPECT_EQ(s.c->sizeInPixels(s.win), std::make_pair(150, 120));
    EXPECT_EQ(s.c->windowSize(s.win), std::make_pair(150, 120));
    SDL_Rect safe{};
    ASSERT_TRUE(sdl().SDL_GetWindowSafeArea(s.win, &safe));
    EXPECT_EQ(safe.x, 2);
    EXPECT_EQ(safe.w, 50);
    char* clip = sdl().SDL_GetClipboardText();
    EXPECT_STREQ(clip, "copied");
    // The clipboard text belongs to the caller, as in SDL.
    sdl().SDL_free(clip);
    EXPECT_STREQ(sdl().SDL_GetCurrentVideoDriver(), "wayland");
    EXPECT_TRUE(sdl().SDL_WindowSupportsGPUPresentMode(s.dev, s.win, SDL_GPU_PRESENTMODE_VSYNC));
    EXPECT_FALSE(sdl().SDL_WindowSupportsGPUPresentMode(s.dev, s.win, SDL_GPU_PRESENTMODE_IMMEDIATE));
    EXPECT_FALSE(sdl().SDL_SetGPUSwapchainParameters(s.dev, s.win, SDL_GPU_SWAPCHAINCOMPOSITION_SDR,
                                                     SDL_GPU_PRESENTMODE_MAILBOX));
    h.setPixelCoordinates(false);
    EXPECT_EQ(s.c->windowSize(s.win), std::make_pair(100, 80));
    h.setMinimized(0, true);
    auto cmd = s.c->acquireCommandBuffer(s.dev);
    ASSERT_TRUE(cmd.has_value());
    // No error is expected here: a minimised window makes the call succeed with a null texture,
    // and the command buffer can still be submitted.
    EXPECT_FALSE(s.c->swapchainTexture(*cmd, s.win));
    EXPECT_EQ(s.c->swapTexture(), nullptr);  // minimised: nothing to draw into
    EXPECT_FALSE(s.c->submit(*cmd));
    h.setMinimized(0, false);
  }
  // Puts the hook back to plain values, since the tests share one process and one hook. 0x7 sets
  // the bits of all three present modes.
  h.setDisplayScale(0, 1);
  h.setSafeArea(0, 0, 0, 0, 0);
  h.setClipboard(nullptr);
  h.setVideoDriver(nullptr);
  h.setPresentModes(0x7);
}

TEST_F(Offscreen, BlurWeightsAndCompositeBlending) {
  Scene s(VANTREL_SHADERS);
  ASSERT_TRUE(s.open(16, 4));
  auto cmd = s.c->acquireCommandBuffer(s.dev);
  ASSERT_TRUE(cmd.has_value());
  // One opaque white column at x = 8, blurred with a step of one texel.
  std::vector<uint8_t> line(16 * 4 * 4, 0);
  // Fills four bytes, so colour and alpha are both 255 and the blur can be checked on either.
  for (int y = 0; y < 4; y++) std::fill_n(&line[(y * 16 + 8) * 4], 4, 255);
  auto* src = s.texture(*cmd, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM, 16, 4, line);
  auto* dst = s.texture(*cmd, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM, 16, 4, {});
  auto* pass = s.c->beginRenderPass(*cmd, dst, {0, 0, 0, 0}, SDL_GPU_LOADOP_DONT_CARE);
  // The uniform is the sampling step in texture coordinates: one texel of 16 along x, none along
  // y.
  s.fullscreen(pass, *cmd, P::Blur, src, 1.0f / 16, 0);
  s.c->endRenderPass(pass);
  const uint8_t* px;
  int w, h, bpp;
  ASSERT_TRUE(hook().texturePixels(dst, &px, &w, &h, &bpp));
  struct Case {
    int x;
    int want;
  } cases[] = {{8, 58}, {7, 50}, {9, 50}, {6, 31}, {10, 31}, {5, 14}, {11, 14}, {4, 4}, {12, 4}, {3, 0}, {13, 0}};
  // The wanted bytes are 255 times the blur's weights, the same on both sides and nothing beyond
  // four texels. They add up to 58 + 2 × (50 + 31 + 14 + 4) = 256, which is 255 but for the
  // rounding of single values.
  for (auto c : cases) {
    EXPECT_EQ(px[(2 * 16 + c.x) * 4], c.want) << "x " << c.x;
    EXPECT_EQ(px[(2 * 16 + c.x) * 4 + 3], c.want) << "x " << c.x;
  }

  // over: src × gain + dst × (1 − src alpha); add: colours summed, dst alpha kept.
  std::vector<uint8_t> half(16 * 4 * 4);
  // Red at half strength with its colour already multiplied by alpha: 128 in both.
  for (size_t i = 0; i < half.size(); i += 4) {
    half[i] = 128;
    half[i + 3] = 128;
  }
  auto* red = s.texture(*cmd, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM, 16, 4, half);
  pass = s.c->beginRenderPass(*cmd, dst, {0, 0, 1, 1}, SDL_GPU_LOADOP_CLEAR);
  s.fullscreen(pass, *cmd, P::Over, red, 1, 0);
  s.c->endRenderPass(pass);
  // Over opaque blue: red is 128 + 0, blue is 255 × (1 − 128/255) = 127, and alpha is 128 + 127 =
  // 255. px was fetched once and is read again after each pass.
  EXPECT_EQ(px[0], 128);
  EXPECT_EQ(px[1], 0);
  EXPECT_EQ(px[2], 127);
  EXPECT_EQ(px[3], 255);
  pass = s.c->beginRenderPass(*cmd, dst, {0, 0, 0.5f, 0.5f}, SDL_GPU_LOADOP_CLEAR);
  s.fullscreen(pass, *cmd, P::Add, red, 0.5f, 0);
  s.c->endRenderPass(pass);
  // With a gain of 0.5 red adds 64. Blue and alpha stay at the 128 that clearing to 0.5 gave,
  // since the source has no blue and add leaves the target's alpha alone.
  EXPECT_EQ(px[0], 64);
  EXPECT_EQ(px[2], 128);
  EXPECT_EQ(px[3], 128);

  // Under a scissor a composite writes what the whole draw writes, only
  // within the scissor; the rest keeps its bytes.
  for (P pipe : {P::Over, P::Add}) {
    pass = s.c->beginRenderPass(*cmd, dst, {0, 0, 0.5f, 1}, SDL_GPU_LOADOP_CLEAR);
    s.fullscreen(pass, *cmd, pipe, red, 0.5f, 0);
    s.c->endRenderPass(pass);
    // Two references for the scissored draw: this one for pixels inside the rectangle, and the
    // cleared target below for those outside.
    const std::vector<uint8_t> whole(px, px + 16 * 4 * 4);
    pass = s.c->beginRenderPass(*cmd, dst, {0, 0, 0.5f, 1}, SDL_GPU_LOADOP_CLEAR);
    s.c->endRenderPass(pass);
    const std::vector<uint8_t> cleared(px, px + 16 * 4 * 4);
    pass = s.c->beginRenderPass(*cmd, dst, {}, SDL_GPU_LOADOP_LOAD);
    // Given as position and size, so it covers columns 3 to 7 and rows 1 to 2, which is what the
    // test for in spells out.
    s.c->setScissor(pass, 3, 1, 5, 2);
    s.fullscreen(pass, *cmd, pipe, red, 0.5f, 0);
    s.c->endRenderPass(pass);
    // If draw and clear gave the same bytes, the loop below would pass whatever the scissor did.
    ASSERT_NE(whole, cleared);
    for (int y = 0; y < 4; y++) {
      for (int x = 0; x < 16; x++) {
        const bool in = x >= 3 && x < 8 && y >= 1 && y < 3;
        const size_t at = size_t(y * 16 + x) * 4;
        EXPECT_TRUE(std::equal(px + at, px + at + 4, (in ? whole : cleared).begin() + long(at))) << x << "," << y;
      }
    }
  }
  EXPECT_FALSE(s.c->submit(*cmd));
}

// A blit copies its texture whole; again after a scissored draw into the
// texture, and after a clear of it, the copy is the texture.
TEST_F(Offscreen, ABlitCopiesItsTextureAndRefusesWhatItDoesNotDo) {
  Scene s(VANTREL_SHADERS);
  ASSERT_TRUE(s.open(16, 4));
  auto cmd = s.c->acquireCommandBuffer(s.dev);
  ASSERT_TRUE(cmd.has_value());
  std::vector<uint8_t> ramp(16 * 4 * 4), red(16 * 4 * 4);
  // 256 bytes in all, so a colour byte equals its own index and a texel copied from the wrong
  // place shows; alpha is 255 throughout.
  for (size_t i = 0; i < ramp.size(); i++) ramp[i] = uint8_t(i % 4 == 3 ? 255 : i);
  for (size_t i = 0; i < red.size(); i += 4) red[i] = red[i + 3] = 255;
  auto* src = s.texture(*cmd, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM, 16, 4, ramp);
  auto* paint = s.texture(*cmd, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM, 16, 4, red);
  auto* dst = s.texture(*cmd, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM, 16, 4, {});
  const uint8_t *from, *to;
  int w, h, bpp;
  ASSERT_TRUE(hook().texturePixels(src, &from, &w, &h, &bpp));
  ASSERT_TRUE(hook().texturePixels(dst, &to, &w, &h, &bpp));
  // from and to were fetched once and point at the live texels, so this compares the textures as
  // they are at the time of the call.
  auto same = [&] { return std::equal(from, from + 16 * 4 * 4, to); };
  s.c->blit(*cmd, src, dst, 16, 4);
  EXPECT_TRUE(same());
  auto* pass = s.c->beginRenderPass(*cmd, src, {}, SDL_GPU_LOADOP_LOAD);
  s.c->setScissor(pass, 3, 1, 5, 2);
  s.fullscreen(pass, *cmd, P::Over, paint, 1, 0);
  s.c->endRenderPass(pass);
  // The draw must have changed src and left dst behind, otherwise the next blit would have nothing
  // to prove.
  ASSERT_FALSE(same());
  s.c->blit(*cmd, src, dst, 16, 4);
  EXPECT_TRUE(same()) << "the scissored rectangle copied again";
  // Texel (4, 2) lies inside the scissor, where opaque red has wiped the green. Texel (9, 2) lies
  // outside and keeps its ramp value, 165.
  EXPECT_EQ(to[(2 * 16 + 4) * 4 + 1], 0);
  EXPECT_EQ(to[(2 * 16 + 9) * 4 + 1], ramp[(2 * 16 + 9) * 4 + 1]);
  // A clear can touch any texel, so copying a rectangle is no longer enough and the whole texture
  // has to go over.
  pass = s.c->beginRenderPass(*cmd, src, {0, 0, 1, 1}, SDL_GPU_LOADOP_CLEAR);
  s.c->endRenderPass(pass);
  s.c->blit(*cmd, src, dst, 16, 4);
  EXPECT_TRUE(same()) << "cleared whole, copied whole";

  struct Case {
    const char* what;
    uint32_t w, h;
    bool inPass;
    const char* error;
  } cases[] = {{"part of it", 8, 4, false, "stand-in: blit: one colour texture whole"},
               {"inside a pass", 16, 4, true, "Cannot blit during a pass!"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The open pass targets paint, the source of the refused blit, and dst must still equal src
    // afterwards.
    pass = c.inPass ? s.c->beginRenderPass(*cmd, paint, {}, SDL_GPU_LOADOP_LOAD) : nullptr;
    s.c->blit(*cmd, paint, dst, c.w, c.h);
    if (pass) s.c->endRenderPass(pass);
    EXPECT_NE(std::string(sdl().SDL_GetError()).find(c.error), std::string::npos) << sdl().SDL_GetError();
    EXPECT_TRUE(same()) << "nothing copied";
  }
  EXPECT_FALSE(s.c->submit(*cmd));
}

TEST_F(Offscreen, ShadersAndPipelinesOutsideTheLayoutGetSDLErrors) {
  Scene s(VANTREL_SHADERS);
  ASSERT_TRUE(s.open(8, 8));
  // The module declares a resource in set 0, but fragment shaders take theirs from sets 2 and 3,
  // so the checker names the set it found.
  EXPECT_EQ(s.shader("wrongset.frag", true, 1, 0, 0), nullptr);
  EXPECT_NE(std::string(sdl().SDL_GetError()).find("set 0"), std::string::npos) << sdl().SDL_GetError();
  // Counts that disagree with the module's bindings.
  EXPECT_EQ(s.shader("fx.frag", true, 1, 0, 0), nullptr);
  // The same module is accepted below with one uniform buffer. Declared with none, the range for
  // uniform bindings is empty and its binding falls outside.
  EXPECT_NE(std::string(sdl().SDL_GetError()).find("uniform buffer"), std::string::npos) << sdl().SDL_GetError();
  // A pipeline the stand-in does not know: instance shader with a full-screen fragment shader.
  auto* inst = s.shader("inst.vert", false, 0, 1, 1);
  auto* fx = s.shader("fx.frag", true, 1, 0, 1);
  ASSERT_NE(inst, nullptr);
  ASSERT_NE(fx, nullptr);
  // Each shader was accepted by itself, so the refusal is about the pairing.
  EXPECT_EQ(s.pipeline(inst, fx, blend(P::Over)), nullptr);
  EXPECT_NE(std::string(sdl().SDL_GetError()).find("unknown pipeline"), std::string::npos);
  sdl().SDL_ReleaseGPUShader(s.dev, inst);
  sdl().SDL_ReleaseGPUShader(s.dev, fx);
}

TEST_F(Offscreen, FailCallRecordOnlyAndTheLog) {
  Scene s(VANTREL_SHADERS);
  ASSERT_TRUE(s.open(16, 16));
  const auto& h = hook();
  // Arms the second call from here on: the first texture is made, the second fails, and the third
  // works again because the failure is spent.
  h.failCall("SDL_CreateGPUTexture", 2);
  auto cmd = s.c->acquireCommandBuffer(s.dev);
  SDL_GPUTextureCreateInfo ci{SDL_GPU_TEXTURETYPE_2D, SDL_GPU_TEXTUREFORMAT_R8_UNORM, SDL_GPU_TEXTUREUSAGE_SAMPLER,
                              4, 4, 1, 1, SDL_GPU_SAMPLECOUNT_1, 0};
  auto* first = sdl().SDL_CreateGPUTexture(s.dev, &ci);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(sdl().SDL_CreateGPUTexture(s.dev, &ci), nullptr);
  EXPECT_STREQ(sdl().SDL_GetError(), "stand-in: SDL_CreateGPUTexture failed (injected)");
  auto* third = sdl().SDL_CreateGPUTexture(s.dev, &ci);
  EXPECT_NE(third, nullptr);
  sdl().SDL_ReleaseGPUTexture(s.dev, first);
  sdl().SDL_ReleaseGPUTexture(s.dev, third);

  std::vector<float> shapes;
  box(shapes, 0, 0, 16, 16, 0, 0, 0, {1, 1, 1, 1});
  auto* buf = s.storage(*cmd, shapes);
  // Fetched before the log is cleared, so it does not count among the lines checked below.
  ASSERT_FALSE(s.c->swapchainTexture(*cmd, s.win));
  h.setRecordOnly(true);
  h.logClear();
  auto* pass = s.c->beginRenderPass(*cmd, s.c->swapTexture(), {1, 0, 0, 1}, SDL_GPU_LOADOP_CLEAR);
  s.drawInstances(pass, *cmd, P::Shape, buf, 16, 16, 0, 1);
  s.c->endRenderPass(pass);
  // Switched off before the submit, so the frame is presented for real and lastFrame has something
  // to return.
  h.setRecordOnly(false);
  EXPECT_FALSE(s.c->submit(*cmd));
  const uint8_t* px;
  int w, hh;
  ASSERT_TRUE(h.lastFrame(sdl().SDL_GetWindowID(s.win), &px, &w, &hh));
  // The clear to opaque red would have left 255 in the first and fourth byte.
  EXPECT_EQ(px[0] + px[1] + px[2] + px[3], 0);  // nothing was drawn, not even the clear

  auto lines = logLines();
  // Seven calls: the pass begins, two bindings, the uniforms, the draw, the pass ends, the submit.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0].rfind("SDL_BeginGPURenderPass(cmd#", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(", clear, 1, 0, 0, 1)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("shape"), std::string::npos) << lines[1];
  // 0x41800000 is the bit pattern of the float 16, here the target's width and height; the last 16
  // is the size of the four words in bytes.
  EXPECT_EQ(lines[3], "SDL_PushGPUVertexUniformData(0, 0x41800000, 0x41800000, 0x0, 0x0, 16)");
  // One instance is drawn as two triangles, so 6 vertices.
  EXPECT_EQ(lines[4], "SDL_DrawGPUPrimitives(6, 1, 0, 0)");
  EXPECT_EQ(lines[6].rfind("SDL_SubmitGPUCommandBuffer(cmd#", 0), 0u) << lines[6];
}

// Draws run when their pass ends, yet an upload or a pixel read in between
// sees them as if each had run when it was recorded.
TEST_F(Offscreen, DrawsKeepCallOrderAroundUploadsAndReads) {
  Scene s(VANTREL_SHADERS);
  ASSERT_TRUE(s.open(64, 64));
  auto cmd = s.c->acquireCommandBuffer(s.dev);
  ASSERT_TRUE(cmd.has_value());
  std::vector<float> red, green;
  box(red, 0, 0, 64, 64, 0, 0, 0, {1, 0, 0, 1});
  box(green, 0, 0, 64, 64, 0, 0, 0, {0, 1, 0, 1});
  auto* buf = s.storage(*cmd, red);
  auto* target = s.texture(*cmd, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM, 64, 64, {});
  ASSERT_FALSE(s.c->submit(*cmd));
  const uint8_t* px;
  int w, h, bpp;
  ASSERT_TRUE(hook().texturePixels(target, &px, &w, &h, &bpp));
  // Replaces the contents of buf through a command buffer of its own, reusing the Scene's latest
  // transfer buffer. Green has as many floats as red, so the new data fits where the old was.
  auto upload = [&](const std::vector<float>& f) {
    auto other = s.c->acquireCommandBuffer(s.dev);
    ASSERT_TRUE(other.has_value());
    auto* xfer = s.transfers.back();
    auto p = s.c->mapTransfer(s.dev, xfer);
    ASSERT_TRUE(p.has_value());
    std::memcpy(*p, f.data(), f.size() * 4);
    s.c->unmapTransfer(s.dev, xfer);
    auto* copy = s.c->beginCopyPass(*other);
    s.c->uploadToBuffer(copy, xfer, buf, static_cast<uint32_t>(f.size() * 4));
    s.c->endCopyPass(copy);
    ASSERT_FALSE(s.c->submit(*other));
  };

  cmd = s.c->acquireCommandBuffer(s.dev);
  auto* pass = s.c->beginRenderPass(*cmd, target, {0, 0, 0, 1}, SDL_GPU_LOADOP_CLEAR);
  s.drawInstances(pass, *cmd, P::Shape, buf, 64, 64, 0, 1);
  upload(green);  // from another command buffer while the pass is open
  s.c->endRenderPass(pass);
  // Pixel (40, 40) lies well inside the box. It must be red although the upload of green came
  // before the pass ended: the upload has to run the recorded draw first.
  EXPECT_EQ(px[(40 * 64 + 40) * 4], 255) << "the draw read the buffer as it was when recorded";
  EXPECT_EQ(px[(40 * 64 + 40) * 4 + 1], 0);

  // The buffer now holds green. Loading instead of clearing leaves the red in place, so the read
  // further down shows green just when this draw has already run.
  pass = s.c->beginRenderPass(*cmd, target, {0, 0, 0, 1}, SDL_GPU_LOADOP_LOAD);
  s.drawInstances(pass, *cmd, P::Shape, buf, 64, 64, 0, 1);
  ASSERT_TRUE(hook().texturePixels(target, &px, &w, &h, &bpp));  // read before the pass ends
  EXPECT_EQ(px[(40 * 64 + 40) * 4], 0);
  EXPECT_EQ(px[(40 * 64 + 40) * 4 + 1], 255);
  s.c->endRenderPass(pass);
  ASSERT_FALSE(s.c->submit(*cmd));
}

// A dense seeded scene through every pipeline and path of the software
// rasteriser: boxes, outlines and lines of every size, radius and angle
// (degenerate ones too), clips, instances at scale 2, glyphs sampled nearest
// and linear, blurs at full and half size along x, y and both, over and add
// with gains, in a window of W × H pixels: drawn with the baseline kernels,
// then with the fastest this CPU runs (AVX2 where it has it). sparse draws
// only a few of the instances, leaving empty stretches between them; gains
// adds composites with a negative gain and one above 1.
void drawStressScene(uint32_t W, uint32_t H, bool sparse, bool gains, base::Image& baseline, base::Image& img) {
  Scene s(VANTREL_SHADERS);
  ASSERT_TRUE(s.open(W, H)) << s.error;
  uint32_t seed = 12345;
  auto uni = [&](float a, float b) {
    // A fixed seed and unsigned wrap-around give the same sequence in each run. The top 24 bits
    // divided by 2^24 lie in [0, 1). An added or moved call shifts the values after it and with
    // them the golden image.
    seed = seed * 1664525u + 1013904223u;
    return a + (b - a) * static_cast<float>(seed >> 8) / 16777216.0f;
  };
  auto colour = [&] {
    // About 15 colours in 100 are fully opaque, the rest translucent, so the scene exercises both.
    float a = uni(0, 1) < 0.15f ? 1.0f : uni(0.05f, 1);
    return SDL_FColor{uni(0, 1), uni(0, 1), uni(0, 1), a};
  };
  std::vector<float> shapes;
  for (int i = 0; i < 900; i++) {
    float x = uni(-20, W + 10), y = uni(-20, H + 10), w = uni(0.2f, 48), h = uni(0.2f, 48);
    int code = i % 3;
    bool clip = i % 7 == 0;
    float cx = uni(0, W / 2.0f), cy = uni(0, H / 2.0f);
    // One shape in seven gets a real clip rectangle; the others get one from 0 to 1e6, which cuts
    // nothing inside the window.
    float c0 = clip ? cx : 0, c1 = clip ? cy : 0, c2 = clip ? cx + uni(10, 120) : 1e6f, c3 = clip ? cy + uni(10, 90) : 1e6f;
    if (code == 2) {
      // Some lines get an angle of exactly 0 or a quarter turn, since axis-aligned lines are easy
      // to miss with random angles.
      float len = uni(0, 60), ang = i % 11 == 0 ? 0.0f : i % 13 == 0 ? 1.5707964f : uni(0, 6.2831853f);
      box(shapes, x, y, x + len * std::cos(ang), y + len * std::sin(ang), 0, uni(0.3f, 6), 2, colour(), c0, c1, c2, c3);
    } else {
      float r = i % 5 == 0 ? 0.0f : uni(0, 30);
      float width = code == 1 ? uni(0.3f, 12) : 0;
      // The right edge stays the same sum while the left edge becomes the old width. With x at -5
      // and w at 30 the box runs from 30 back to 25.
      if (i % 17 == 0) std::swap(x, w);  // some boxes inside out
      box(shapes, x, y, x + w, y + h, r, width, static_cast<float>(code), colour(), c0, c1, c2, c3);
    }
  }
  box(shapes, 30.25f, 40.5f, 30.25f, 90, 4, 0, 0, {1, 1, 1, 1});      // no width
  box(shapes, 100, 100, 100, 100, 0, 2, 2, {1, 1, 1, 1});            // a line of no length
  box(shapes, -1e7f, -1e7f, 1e7f, 1e7f, 3, 1, 1, {1, 0, 0, 0.5f});    // far outside
  constexpr uint32_t kPage = 64;
  std::vector<uint8_t> page(kPage * kPage);
  // Every fifth texel is empty and the others take the top byte of a multiplied index, which
  // varies sharply between neighbours and so shows a texel sampled from the wrong place.
  for (size_t i = 0; i < page.size(); i++) page[i] = i % 5 == 0 ? 0 : static_cast<uint8_t>((i * 2654435761u) >> 24);
  std::vector<float> glyphs;
  for (int i = 0; i < 300; i++) {
    float x = i % 2 ? std::round(uni(-8, W)) : uni(-8, W), y = i % 3 ? std::round(uni(-8, H)) : uni(-8, H);
    // Three glyphs in four are 8 x 13, the same as the piece of page they show, so a texel falls
    // on a pixel. The rest are stretched or shrunk, and some positions above are left off the
    // pixel grid.
    float gw = i % 4 ? 8 : uni(3, 20), gh = i % 4 ? 13 : uni(3, 24);
    float u = uni(0, 0.8f), v = uni(0, 0.8f);
    SDL_FColor c = colour();
    glyphs.insert(glyphs.end(), {x, y, x + gw, y + gh, u, v, u + 8.0f / kPage, v + 13.0f / kPage, c.r, c.g, c.b, c.a, 0,
                                 0, i % 9 == 0 ? W / 2.0f : 1e6f, 1e6f});
  }
  auto setup = s.c->acquireCommandBuffer(s.dev);
  ASSERT_TRUE(setup.has_value());
  auto fmt = sdl().SDL_GetGPUSwapchainTextureFormat(s.dev, s.win);
  auto* sbuf = s.storage(*setup, shapes);
  auto* gbuf = s.storage(*setup, glyphs);
  auto* tex = s.texture(*setup, SDL_GPU_TEXTUREFORMAT_R8_UNORM, kPage, kPage, page);
  auto* sharp = s.texture(*setup, fmt, W, H, {});
  auto* halfA = s.texture(*setup, fmt, W / 2, H / 2, {});
  auto* halfB = s.texture(*setup, fmt, W / 2, H / 2, {});
  auto* full = s.texture(*setup, fmt, W, H, {});
  auto* odd = s.texture(*setup, fmt, 77, 53, {});
  ASSERT_FALSE(s.c->submit(*setup));
  // Sparse keeps the first 40 shapes and 12 glyphs. The full scene has 903 shapes (900 and the
  // three special ones) and 300 glyphs.
  const uint32_t n = sparse ? 40 : static_cast<uint32_t>(shapes.size() / 16);
  const uint32_t ng = sparse ? 12 : static_cast<uint32_t>(glyphs.size() / 16);
  auto glyphDraw = [&](SDL_GPURenderPass* pass, SDL_GPUCommandBuffer* cmd, SDL_GPUSampler* sampler, uint32_t first,
                       uint32_t count, float scale) {
    s.c->bindPipeline(pass, s.pipes[static_cast<int>(P::Glyph)]);
    s.c->bindVertexStorage(pass, gbuf);
    s.c->bindSampler(pass, tex, sampler);
    // The pushed view size sets the scale: at scale 2 it is W / 2 by H / 2, so one unit covers two
    // pixels. first is an instance number, and the draw call counts six vertices per instance.
    s.c->pushVertexUniform(cmd, std::bit_cast<uint32_t>(W / scale), std::bit_cast<uint32_t>(H / scale), first, 0);
    s.c->draw(pass, count * 6);
  };
  auto pass1 = [&](SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* target, P kind, SDL_GPUTexture* src, float a, float b) {
    // The old contents may be dropped because the full-screen draw that follows covers the whole
    // target.
    auto* pass = s.c->beginRenderPass(cmd, target, {0, 0, 0, 0}, SDL_GPU_LOADOP_DONT_CARE);
    s.fullscreen(pass, cmd, kind, src, a, b);
    s.c->endRenderPass(pass);
  };
  // Called twice on the same buffers and textures, so the two images differ only if the kernels
  // do. The passes build on each other: sharp feeds the blurs, and their results are composited
  // into the window.
  auto frame = [&](base::Image& img) {
    auto cmd = s.c->acquireCommandBuffer(s.dev);
    ASSERT_TRUE(cmd.has_value());
    ASSERT_FALSE(s.c->swapchainTexture(*cmd, s.win));
    auto* pass = s.c->beginRenderPass(*cmd, sharp, {0, 0, 0, 0}, SDL_GPU_LOADOP_CLEAR);
    s.drawInstances(pass, *cmd, P::Shape, sbuf, W, H, 0, n / 2);
    glyphDraw(pass, *cmd, s.nearest, 0, ng / 3, 1);
    s.c->endRenderPass(pass);
    pass1(*cmd, halfA, P::Blur, sharp, 3.0f / W, 0);  // half size, along x
    pass1(*cmd, halfB, P::Blur, halfA, 0, 3.0f / H);  // along y
    pass1(*cmd, full, P::Blur, sharp, 0.75f / W, 0);  // full size
    pass1(*cmd, odd, P::Blur, full, 2.0f / W, 1.5f / H);  // both at once, to an odd size
    pass = s.c->beginRenderPass(*cmd, s.c->swapTexture(), {0.05f, 0.06f, 0.08f, 1}, SDL_GPU_LOADOP_CLEAR);
    s.drawInstances(pass, *cmd, P::Shape, sbuf, W / 2, H / 2, n / 2, n / 4);  // at scale 2
    s.fullscreen(pass, *cmd, P::Over, halfB, 1, 0);
    s.fullscreen(pass, *cmd, P::Add, odd, 0.6f, 0);
    glyphDraw(pass, *cmd, s.linear, ng / 3, ng / 3, 1);
    // Takes what the two earlier draws left over. With 903 shapes these are 451, then 225, then
    // 227, so rounding down loses none.
    s.drawInstances(pass, *cmd, P::Shape, sbuf, W, H, n / 2 + n / 4, n - n / 2 - n / 4);
    s.fullscreen(pass, *cmd, P::Add, full, 0.8f, 0);
    s.fullscreen(pass, *cmd, P::Over, sharp, 0.5f, 0);
    if (gains) {
      s.fullscreen(pass, *cmd, P::Over, halfB, -0.5f, 0);
      s.fullscreen(pass, *cmd, P::Add, sharp, -0.25f, 0);
      s.fullscreen(pass, *cmd, P::Over, halfB, 2.5f, 0);
    }
    // The last third again takes the remainder and is drawn at scale 2.
    glyphDraw(pass, *cmd, s.nearest, 2 * (ng / 3), ng - 2 * (ng / 3), 2);
    s.c->endRenderPass(pass);
    ASSERT_FALSE(s.c->submit(*cmd));
    img.Channels = 4;
    const uint8_t* px = nullptr;
    ASSERT_TRUE(hook().lastFrame(sdl().SDL_GetWindowID(s.win), &px, &img.W, &img.H));
    img.Pix.assign(px, px + static_cast<size_t>(img.W) * img.H * 4);
  };
  hook().setBaselineKernels(true);
  frame(baseline);
  // Besides preparing the second frame, this leaves the switch off for the tests that follow.
  hook().setBaselineKernels(false);
  frame(img);
}

// The stress scene must match its golden image exactly: a faster rasteriser
// draws the same bytes, with either set of kernels. At an odd size, where
// rows end inside the kernels' groups of 2, 4 and 8 pixels, and with gains
// outside [0, 1], both sets agree.
TEST_F(Offscreen, AStressSceneDrawsTheExactGoldenFrame) {
  base::Image img, baseline;
  drawStressScene(240, 180, false, false, baseline, img);
  // Compared with each other before the golden image, so a failure tells whether the kernels
  // disagree or both have moved away from the picture.
  EXPECT_FALSE(base::CompareImages(baseline, img, 0));
  EXPECT_FALSE(base::WritePNG(std::string(VANTREL_DUMP_DIR) + "/stress_frame.png", img));
  // A tolerance of 0, unlike the fixture frame's 1.
  auto err = base::MatchGolden(img, std::string(VANTREL_TESTDATA) + "/stress_frame.png", 0);
  EXPECT_FALSE(err) << err.Text();
}

TEST_F(Offscreen, TheKernelsAgreeOnAnOddSizedStressScene) {
  for (bool sparse : {false, true}) {
    SCOPED_TRACE(sparse ? "sparse" : "dense");
    base::Image img, baseline;
    // 522 is 65 × 8 + 2, so rows end partway through a group of 4 or 8; the half-size targets are
    // 261 wide, which leaves a single pixel over even in groups of 2.
    drawStressScene(522, 171, sparse, true, baseline, img);
    EXPECT_EQ(img.W, 522);
    EXPECT_FALSE(base::CompareImages(baseline, img, 0));
  }
}

TEST_F(Offscreen, AWarmFrameAllocatesNothing) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "allocations cannot be counted here";
  Scene s(VANTREL_SHADERS);
  ASSERT_TRUE(s.open(64, 64));
  auto setup = s.c->acquireCommandBuffer(s.dev);
  std::vector<float> shapes;
  for (int i = 0; i < 40; i++) box(shapes, i, i, i + 20.0f, i + 10.0f, 3, 1, i % 3, {1, 0.5f, 0.2f, 0.8f});
  auto* buf = s.storage(*setup, shapes);
  auto* sharp = s.texture(*setup, SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM, 64, 64, {});
  ASSERT_FALSE(s.c->submit(*setup));
  auto frame = [&] {
    auto cmd = s.c->acquireCommandBuffer(s.dev);
    ASSERT_FALSE(s.c->swapchainTexture(*cmd, s.win));
    auto* pass = s.c->beginRenderPass(*cmd, sharp, {0, 0, 0, 0}, SDL_GPU_LOADOP_CLEAR);
    s.drawInstances(pass, *cmd, P::Shape, buf, 64, 64, 0, 40);
    s.c->endRenderPass(pass);
    pass = s.c->beginRenderPass(*cmd, s.c->swapTexture(), {0, 0, 0, 1}, SDL_GPU_LOADOP_CLEAR);
    s.fullscreen(pass, *cmd, P::Blur, sharp, 2.0f / 64, 0);
    s.fullscreen(pass, *cmd, P::Add, sharp, 0.8f, 0);
    s.c->endRenderPass(pass);
    ASSERT_FALSE(s.c->submit(*cmd));
  };
  // Two uncounted frames let buffers and lists grow to the size they need. The counter starts
  // after them and must see nothing in the third.
  frame();
  frame();
  base::AllocCounter allocs;
  frame();
  EXPECT_EQ(allocs.Count(), 0u);
  // Shows that the three frames were really presented, so a count of zero does not come from
  // skipped work.
  EXPECT_EQ(hook().presented(sdl().SDL_GetWindowID(s.win)), 3u);

  // A frame that orders its draws anew (a kept scene copied, then an overlay
  // drawn where a full-screen draw stood) needs no more room than the frames
  // before it held.
  auto kept = [&] {
    auto cmd = s.c->acquireCommandBuffer(s.dev);
    ASSERT_FALSE(s.c->swapchainTexture(*cmd, s.win));
    auto* pass = s.c->beginRenderPass(*cmd, s.c->swapTexture(), {0, 0, 0, 1}, SDL_GPU_LOADOP_CLEAR);
    s.fullscreen(pass, *cmd, P::Add, sharp, 1.0f, 0);
    s.drawInstances(pass, *cmd, P::Shape, buf, 64, 64, 0, 5);
    s.c->endRenderPass(pass);
    ASSERT_FALSE(s.c->submit(*cmd));
  };
  base::AllocCounter reordered;
  // Measured on its first run, without a warm-up: the room left by the earlier frames has to be
  // enough for this order of draws.
  kept();
  EXPECT_EQ(reordered.Count(), 0u);
}

}  // namespace
}  // namespace vantrel
