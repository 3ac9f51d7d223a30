// The four kinds of peek card built from a small world and drawn by the GPU
// renderer on the stand-in SDL3, offscreen, at scales 1 and 2; golden images
// live in testdata/ and what was drawn is written to the build folder.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "base/testing/png.h"
#include "internal/draw/list.h"
#include "internal/render/sdlgpu/window.h"
#include "internal/theme/theme.h"
#include "internal/ui/chrome_fixture.h"
#include "internal/ui/peek/peek.h"
#include "sdk/model/store.h"
#include "tools/sdl3-standin/hook.h"

namespace vantrel::peek {
namespace {

// RTLD_NOLOAD hands back a library already in the process and loads nothing, so this works only
// after SetUp has run sdlgpu::Load. The hook then belongs to the same instance the renderer draws
// through.
const standin::StandinHook& hook() {
  void* h = dlopen(VANTREL_STANDIN, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(h, nullptr) << "the stand-in is not loaded";
  auto get = reinterpret_cast<standin::StandinHookFn>(dlsym(h, standin::StandinHookSymbol));
  return *get();
}

// The result is dereferenced with no check, so kind and native must form a valid ref.
model::EntityRef ref(const char* kind, const std::string& native) { return *model::NewEntityRef("demo", kind, native); }

// One kind argument feeds both the ref and the Kind field, so the two can't disagree.
model::Entity entity(const char* kind, const std::string& native, std::string name,
                     model::StatusLevel level = model::StatusLevel::OK) {
  model::Entity e;
  e.Ref = ref(kind, native);
  e.Kind = model::Kind(kind);
  e.Name = std::move(name);
  e.Source = model::ModuleID("demo");
  e.Status.Level = level;
  return e;
}

// SetUp applies the whole world to the store before each test; render then turns one card at one
// scale into a picture and compares it.
class PeekPicture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables have to be set before sdlgpu::Load below. The last argument 1 replaces a
    // value inherited from the shell.
    setenv("VANTREL_SDL3", VANTREL_STANDIN, 1);
    setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
    auto loaded = sdlgpu::Load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();

    model::ChangeSet cs;
    auto web = entity("host", "web-1", "web-1.iad", model::StatusLevel::Warn);
    web.Status.Reason = "disk 91% full";
    web.Attrs["os"] = model::String("Debian 12");
    web.Attrs["cores"] = model::Number(8);
    web.Attrs["region"] = model::String("iad");
    auto zone = entity("zone", "iad", "Ashburn");
    model::Edge in;
    in.From = web.Ref;
    in.To = zone.Ref;
    in.Rel = model::Relation(model::kMemberOf);
    in.Source = model::ModuleID("demo");
    cs.Upserts = {web, zone, entity("service", "api", "API"), entity("service", "db", "Postgres")};
    // Indexes 0 to 2 are Down, 3 to 14 Warn and the other 1,189 OK. Every third one from 0 is a
    // host, which makes 402 hosts and 802 services, so the group card has mixed kinds and levels
    // to sum up.
    for (int i = 0; i < 1204; i++) {
      auto level = i < 3 ? model::StatusLevel::Down : i < 15 ? model::StatusLevel::Warn : model::StatusLevel::OK;
      cs.Upserts.push_back(entity(i % 3 ? "service" : "host", "n" + std::to_string(i), "", level));
      members.push_back(cs.Upserts.back().Ref);
    }
    cs.Edges = {in};
    // Apply takes the change set by move, so the refs in members were copied out in the loop
    // above. The snapshot it returns is what the cards are built from.
    auto [w, err] = store.Apply(std::move(cs));
    ASSERT_FALSE(err) << err.Text();
    world = w;
    ev.Entity = web.Ref;
    ev.Kind = "restart";
    ev.Message = "nginx restarted after an out-of-memory kill";
    ev.Severity = model::Severity::Error;
    ev.At = model::TimePoint(std::chrono::seconds(1772874330));  // 2026-03-07 09:05:30 UTC
    ev.Fields["code"] = model::Number(137);
  }
  void TearDown() override { unsetenv("SDL_VIDEO_DRIVER"); }

  // Draws the card at the top left of a small window and matches name.
  void render(float scale, const std::string& name, const ui::Peek* card) {
    // A failed ASSERT leaves only this call; the test goes on with the next card.
    ASSERT_NE(card, nullptr) << name;
    // The display's scale is set before the window opens, and the UI gets the same scale below, so
    // layout and pixels agree.
    hook().setDisplayScale(0, scale);
    auto got = sdlgpu::Window::OpenWindow({"Vantrel", 480, 240, false});
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    sdlgpu::Window& win = **got;
    draw::List l;
    ui::UI u(ui::testing::sys(), th);
    u.SetScale(scale);
    u.Begin(l, 480, 240);
    u.PeekCard(*card, {24, 24});
    ASSERT_FALSE(l.Validate());
    ASSERT_FALSE(win.Render(l, ui::testing::sys(), {0.043f, 0.051f, 0.07f, 1}));
    EXPECT_EQ(win.Stats().DroppedGlyphs, 0);
    base::Image img;
    img.Channels = 4;
    const uint8_t* px = nullptr;
    ASSERT_TRUE(hook().lastFrame(win.ID(), &px, &img.W, &img.H));
    // The pixels are copied out before the window closes. The cast makes the product a size_t; a
    // frame of 480 by 240 takes 460,800 bytes.
    img.Pix.assign(px, px + size_t(img.W) * img.H * 4);
    // Written before the comparison, so a mismatch still leaves a picture to look at.
    EXPECT_FALSE(base::WritePNG(std::string(VANTREL_DUMP_DIR) + "/" + name, img));
    base::Error err = base::MatchGolden(img, std::string(VANTREL_TESTDATA) + "/" + name, 1);
    EXPECT_FALSE(err) << err.Text();
    win.Close();
  }

  const theme::Theme th = theme::Default();
  model::Store store;
  model::SnapshotPtr world;
  std::vector<model::EntityRef> members;
  model::Event ev;
};

// An entity with its status reason, group and attributes; an event mark
// with its message and fields; a thin flow band; a group of 1,204.
TEST_F(PeekPicture, EntityEventFlowAndGroup) {
  for (float scale : {1.0f, 2.0f}) {
    const std::string x = "_x" + std::to_string(int(scale)) + ".png";
    // Each card is drawn before the next one is built, so one Card can serve all four.
    Card c;
    render(scale, "peek_entity" + x, c.Of(world, ref("host", "web-1"), th));
    render(scale, "peek_event" + x, c.OfEvent(world, &ev, th, timeaxis::Location{}));
    render(scale, "peek_flow" + x,
           c.OfFlow(world, ref("service", "api"), ref("service", "db"), model::TrafficUnit::Requests, true, th, 0.4));
    render(scale, "peek_group" + x, c.OfGroup(world, members, th));
  }
}

}  // namespace
}  // namespace vantrel::peek
