// Sources on and off over the real module host with the file module, the
// remembered set, the request queue, the per-tick step's causes, the dots'
// stale marks and the status strip's texts.
#include "internal/app/world/sources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/alloc_counter.h"
#include "internal/app/app/app.h"
#include "internal/app/apptest/shell_rig.h"
#include "internal/app/world/world.h"
#include "base/testing/png.h"
#include "internal/packages/remote/external.h"
#include "internal/packages/remote/testpkg.h"
#include "tools/sdl3-standin/hook_testing.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/config.h"
#include "internal/kernel/log.h"
#include "internal/kernel/service.h"
#include "internal/kernel/state.h"
#include "internal/kernel/string_writer.h"
#include "internal/nl/assist/assist.h"
#include "modules/file/module.h"
#include "sdk/data/filter.h"
#include "sdk/module/registry.h"

namespace vantrel::app {
namespace {

namespace fs = std::filesystem;

// Checks source switching at several depths: file sources with their services running, bare
// instances with no module behind them, and an external package installed for the test. Most tests
// build a SourcesShell, act through a command or a direct call, then run syncWhy or untilSources
// so that the application takes in what the world did before dots, rows or causes are read. The
// remembered set is loaded before the services are asked for, since it decides which instances get
// one. The later tests cover the causes of a tick, the stale marks and the strip's texts.
struct tempDir {
  std::string path;
  tempDir() {
    char tmpl[] = "/tmp/vantrel-sources-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable array; the result is
    // copied into path before the array goes away.
    path = mkdtemp(tmpl);
  }
  // Tests declare the folder before the shell, so it is removed after the shell is gone.
  ~tempDir() { fs::remove_all(path); }
  std::string file(const std::string& name, const std::string& text) const {
    std::string p = path + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(p) << text;
    return p;
  }
};

model::ChangeSet hosts(const std::string& src, int n, int tagged = 0) { return testHosts(src, n, tagged); }

// An instance with a null module, enough for names, dots and panel rows; declaredRows gives no
// rows for it.
modhost::Instance bare(const std::string& name) { return {model::ModuleID(name), "file", nullptr, {}}; }

// Hooks that report a series result or a reply on request.
class tickHooks : public appHooks {
 public:
  // One-shot flags: the poll that reports a flag also clears it, so a test sets it again for each
  // tick it wants to affect.
  bool series = false, reply = false;
  bool pollCompare(pane&) override { return std::exchange(series, false); }
  bool pollAction() override { return std::exchange(reply, false); }
};

// A world (no services unless started) and an application over it.
struct SourcesShell {
  // The order of the members matters: they are destroyed from the last up, so the application goes
  // before the world it points to, and the world before the bus and the log it was given.
  kernel::StringWriter out;
  std::shared_ptr<kernel::Logger> log = std::make_shared<kernel::Logger>(out, kernel::LevelInfo, kernel::NewRing(16));
  kernel::Bus bus;
  std::unique_ptr<world> w;
  std::unique_ptr<app> a;
  tickHooks hooks;

  explicit SourcesShell(std::vector<modhost::Instance> insts) {
    w = std::make_unique<world>(std::move(insts), model::StoreOptions{}, bus, log, base::SystemClock());
    a = std::move(*app::make(false, "linux", "x11", theme::Default(), base::SystemClock()));
    a->world = w.get();
    a->hooks = &hooks;
    a->current().w = 960;
    a->current().h = 600;
  }
  // Returns the command's own error, or an empty string. Whether the source really turned is read
  // from note().
  std::string run(const std::string& id, const std::string& name) {
    base::Error err = a->cmds.Run(id, command::Args{{"name", name}});
    return err ? err.Text() : "";
  }
  std::string note() const { return a->current().note; }
};

// Waits (bounded) for cond, committing each round.
bool untilSources(SourcesShell& s, const std::function<bool()>& cond) {
  // Each round runs syncWhy before the condition, so a change that is already waiting passes in
  // the first round. A timeout returns false instead of failing, which is why callers wrap the
  // call in ASSERT_TRUE.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < end;) {
    (void)s.a->syncWhy();
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Two file sources over d: a with two hosts, b with three.
void twoFileSources(tempDir& d, std::vector<modhost::Instance>& out) {
  // A fatal assertion only leaves this helper, so the instances come back through out and callers
  // check with ASSERT_NO_FATAL_FAILURE before they use them.
  ASSERT_TRUE(file::Registered());
  d.file("a.csv", "name\na1\na2\n");
  d.file("b.csv", "name\nb1\nb2\nb3\n");
  auto cfg = kernel::ParseConfig("modules:\n"
                                 "  - {kind: file, name: a, options: {files: [{path: " + d.path + "/a.csv, entities: {kind: host, id: name}}]}}\n"
                                 "  - {kind: file, name: b, options: {files: [{path: " + d.path + "/b.csv, entities: {kind: host, id: name}}]}}\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  modhost::Built built = modhost::Build(base::Background(), module::DefaultRegistry(), cfg->Modules);
  ASSERT_FALSE(built.Err) << built.Err.Text();
  out = std::move(built.Instances);
}

TEST(Sources, TheRealHostStopsAndStartsAFileSourceAndTheFileRemembersIt) {
  tempDir d;
  std::vector<modhost::Instance> insts;
  ASSERT_NO_FATAL_FAILURE(twoFileSources(d, insts));
  SourcesShell s(std::move(insts));
  // The state folder does not exist yet, so the first save has to create it.
  std::string remembered = d.path + "/state/sources.yaml";
  ASSERT_FALSE(s.w->loadSources(remembered));  // absent: nothing off
  kernel::Lifecycle life;
  // Services are collected only after loadSources, because a source remembered as off gets none.
  for (auto& svc : s.w->services()) life.Register({svc});
  ASSERT_FALSE(life.Start(base::Background()));
  const model::ModuleID a("a"), b("b");
  auto count = [&](const model::ModuleID& m) { return s.w->snap()->SourceLen(m); };
  ASSERT_TRUE(untilSources(s, [&] { return count(a) == 2 && count(b) == 3; }));

  EXPECT_EQ(s.run("source.off", "b"), "");
  EXPECT_EQ(s.note(), "b is off");
  // One tick after the command the application must already report a world change and show b, the
  // second dot, as off.
  auto [why, need] = s.a->syncWhy();
  EXPECT_TRUE(need);
  EXPECT_EQ(why, cause::World);
  ASSERT_EQ(s.a->dots.size(), 2u);
  EXPECT_TRUE(s.a->dots[1].Off);
  // Read before waiting for b's entities to go: the choice is saved with the command, not when the
  // source has finished stopping.
  EXPECT_EQ(*kernel::LoadSources(remembered), std::vector<std::string>{"b"});
  ASSERT_TRUE(untilSources(s, [&] { return count(b) == 0; }));
  EXPECT_EQ(count(a), 2);
  // The second request ends at turnSource's check of the off set; it is no error, just a different
  // note.
  EXPECT_EQ(s.run("source.off", "b"), "");
  EXPECT_EQ(s.note(), "b is already off");

  EXPECT_EQ(s.run("source.on", "b"), "");
  EXPECT_EQ(s.note(), "b is on");
  // All three entities must come back, which shows that the source was started again and read its
  // file.
  ASSERT_TRUE(untilSources(s, [&] { return count(b) == 3; }));
  EXPECT_FALSE(s.a->dots[1].Off);
  EXPECT_EQ(*kernel::LoadSources(remembered), std::vector<std::string>{});
  EXPECT_NE(s.run("source.on", "nobody"), "");  // the registry refuses a name no instance bears
  // The stop gets ten seconds, so a service that does not end fails the test instead of hanging
  // it.
  auto [stop, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  EXPECT_FALSE(life.Stop(stop));
  cancel();
}

// The tool's count after turn_source_off leaves out the source's entities
// at once, though the world holds them until the source has stopped.
TEST(Sources, TurningASourceOffAsAToolCountsWhatIsLeft) {
  tempDir d;
  std::vector<modhost::Instance> insts;
  ASSERT_NO_FATAL_FAILURE(twoFileSources(d, insts));
  SourcesShell s(std::move(insts));
  kernel::Lifecycle life;
  for (auto& svc : s.w->services()) life.Register({svc});
  ASSERT_FALSE(life.Start(base::Background()));
  // Waits on the pane's view and not on the world's snapshot, because the tool counts what is in
  // view.
  ASSERT_TRUE(untilSources(s, [&] {
    const model::SnapshotPtr& v = s.a->current().view.World;
    return v && v->SourceLen(model::ModuleID("a")) == 2 && v->SourceLen(model::ModuleID("b")) == 3;
  }));
  auto tool = [&](const char* id, std::string name) {
    base::Result<std::string> out = assist::runTool(*s.a->nlHost, id, command::Args{{"name", std::move(name)}});
    return out ? *out : out.error().Text();
  };
  // Source a is already on, so this turns nothing and gives the starting count: 2 from a plus 3
  // from b.
  EXPECT_NE(tool("source.on", "a").find("; 5 entities in view"), std::string::npos);
  std::string off = tool("source.off", "b");
  // Checked with no wait in between: 5 less b's 3 leaves 2, whether or not b has stopped yet.
  EXPECT_NE(off.find("; 2 entities in view\nnote: b is off"), std::string::npos) << off;
  s.a->filterTo("kind:host");
  // With a filter set the reply is worded as matches. All five entities are hosts, so the 2 shows
  // that b's are still left out.
  EXPECT_NE(tool("source.off", "b").find("; 2 entities match the filter"), std::string::npos);
  auto [stop, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  EXPECT_FALSE(life.Stop(stop));
  cancel();
}

TEST(Sources, RememberedNames) {
  tempDir d;
  // The first two rows share one file text: with no instance called lornwick the name falls to
  // vantrel, but an instance that bears it takes it. A name without an instance, such as gone, is
  // dropped. The unclosed bracket makes the load fail, with nothing off.
  struct tc {
    const char* file;
    std::vector<std::string> instances;
    std::vector<std::string> off;
    bool fails;
  } cases[] = {
      {"turned_off: [lornwick]\n", {"vantrel", "web"}, {"vantrel"}, false},
      {"turned_off: [lornwick]\n", {"vantrel", "lornwick"}, {"lornwick"}, false},
      {"turned_off: [web, gone]\n", {"web"}, {"web"}, false},
      {"turned_off: [web\n", {"web"}, {}, true},
  };
  for (const auto& c : cases) {
    std::vector<modhost::Instance> insts;
    for (const auto& n : c.instances) insts.push_back(bare(n));
    SourcesShell s(insts);
    base::Error err = s.w->loadSources(d.file("sources.yaml", c.file));
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.file;
    EXPECT_EQ(s.w->off().names(), c.off) << c.file;
    // An instance turned off at start gets no service.
    for (const auto& svc : s.w->services())
      for (const auto& n : c.off) EXPECT_NE(svc->Name(), "module " + n);
  }
  // A folder where the file should be is an error, and nothing is off.
  SourcesShell s({bare("web")});
  // The path exists but cannot be read as a file, unlike an absent file, which loads without
  // error.
  fs::create_directories(d.path + "/dir.yaml");
  EXPECT_TRUE(s.w->loadSources(d.path + "/dir.yaml"));
  EXPECT_TRUE(s.w->off().names().empty());
}

TEST(Sources, TurningWithoutTheTask) {
  tempDir d;
  // Nothing runs runSources here, so requests stay in the queue and the queue's limit can be
  // reached.
  SourcesShell s({bare("web"), bare("db")});
  std::string remembered = d.path + "/sources.yaml";
  ASSERT_FALSE(s.w->loadSources(remembered));

  // Already on: nothing queued, nothing saved.
  EXPECT_EQ(s.run("source.on", "web"), "");
  EXPECT_EQ(s.note(), "web is already on");
  EXPECT_FALSE(fs::exists(remembered));

  // With the task busy, 64 requests wait; the next change is undone.
  for (size_t i = 0; i < world::kChanges; i++) s.a->turnSource("web", i % 2 == 1);
  // The loop starts with off and alternates, so each call differs from the current state and is
  // queued rather than answered as already done. The last index, 63, is odd and leaves web on.
  EXPECT_EQ(s.note(), "web is on");
  s.a->turnSource("db", false);
  EXPECT_EQ(s.note(), "too many changes to sources at once; try again");
  EXPECT_FALSE(s.w->off().Has("db"));
  // Empty for two reasons: web was last turned on, and the refused change to db was undone in the
  // file's set too.
  EXPECT_EQ(*kernel::LoadSources(remembered), std::vector<std::string>{});

  // Saving that fails still turns the source.
  SourcesShell t({bare("web")});
  ASSERT_FALSE(t.w->loadSources(d.path + "/blocked/sources.yaml"));  // absent: nothing off
  // Created only after the load, which therefore saw no file; from now on the save finds a plain
  // file where it needs a folder.
  d.file("blocked", "a file where the folder should be");
  t.a->turnSource("web", false);
  // Only the start is compared, since the rest is the error's own text.
  EXPECT_TRUE(t.note().starts_with("web is off, but not remembered: ")) << t.note();
  EXPECT_TRUE(t.w->off().Has("web"));
}

TEST(Sources, PaletteWords) {
  SourcesShell s({bare("db"), bare("web")});
  // Case is ignored in all three words, while the title and the argument carry the name as the
  // instance spells it.
  auto r = s.a->routeSource("source Web ON");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "Turn web on");
  EXPECT_EQ(r->id, "source.on");
  EXPECT_EQ(r->args, (command::Args{{"name", "web"}}));
  // The other word order, with a tab and extra spaces between and around the words.
  r = s.a->routeSource("  source\tOFF db ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "Turn db off");
  EXPECT_EQ(r->id, "source.off");
  // In turn: no such instance, too few words, neither word is on or off, a wrong first word, and
  // too many words.
  for (const char* text : {"source nobody on", "source web", "source web up", "sources web on", "source web on now"})
    EXPECT_FALSE(s.a->routeSource(text)) << text;
  s.a->world = nullptr;
  EXPECT_FALSE(s.a->routeSource("source web on"));
}

TEST(Sources, TheTaskReportsBackAndThePanelFollows) {
  SourcesShell s({bare("web")});
  std::vector<model::ModuleID> forgot;
  // pollSources calls this for a source that went off, so a recorded name proves that the task's
  // result was collected.
  s.a->forgetSeries = [&](const model::ModuleID& m) { forgot.push_back(m); };
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Only the task runs, not the host's own service: a start fails.
  std::jthread task([&, ctx = ctx] { s.w->runSources(ctx); });
  // The source's data came in, then it stopped by itself.
  ASSERT_FALSE(s.w->coal().SubmitSnapshot(base::Background(), model::ModuleID("web"), hosts("web", 3)));
  // Commits the three hosts directly, so the world holds entities for web although no module
  // delivered them.
  ASSERT_TRUE(s.w->flush());

  s.a->turnSource("web", false);
  ASSERT_TRUE(untilSources(s, [&] { return !forgot.empty(); }));
  EXPECT_EQ(s.note(), "web is off");  // the stop of a stopped instance succeeded
  EXPECT_EQ(s.w->snap()->SourceLen(model::ModuleID("web")), 3);  // and removed nothing
  EXPECT_EQ(forgot, std::vector<model::ModuleID>{model::ModuleID("web")});
  EXPECT_TRUE(s.a->current().srcsStale);  // closed, yet marked

  // Opening the panel builds no rows; the syncWhy after it does, and clears the stale mark.
  EXPECT_FALSE(s.a->cmds.Run("source.list", {}));
  (void)s.a->syncWhy();
  pane& p = s.a->current();
  ASSERT_EQ(p.sources.View().Rows.size(), 1u);
  EXPECT_EQ(p.sources.View().Rows[0].About, "file · off");
  EXPECT_FALSE(p.srcsStale);

  // Cleared so that the wait below cannot end on the note left by turning web off.
  s.a->current().note.clear();
  s.a->turnSource("web", true);
  // turnSource first writes "web is on"; the wait ends when the task's failed start replaces it.
  ASSERT_TRUE(untilSources(s, [&] { return !s.note().empty() && s.note() != "web is on"; }));
  EXPECT_TRUE(s.note().starts_with("web: ")) << s.note();
  EXPECT_FALSE(s.w->off().Has("web"));  // the choice stands
  ASSERT_EQ(p.sources.View().Rows.size(), 1u);
  // The three entities were never removed, so the count returns as soon as the row no longer says
  // off.
  EXPECT_EQ(p.sources.View().Rows[0].About, "file · live · 3 entities");

  // Space toggles the row under the cursor; Enter shows it in the grid.
  input::Event space;
  space.Kind = input::Kind::KeyPress;
  space.Key = ' ';
  s.a->handle(space);
  EXPECT_TRUE(s.w->off().Has("web"));
  input::Event enter = space;
  enter.Key = input::KeyEnter;
  // Enter leads to the Show outcome: the panel closes, the filter is set to the source and the
  // lens becomes the grid.
  s.a->handle(enter);
  EXPECT_FALSE(p.sources.IsOpen());
  EXPECT_EQ(p.filterText, "source:web");
  EXPECT_EQ(p.lensName(), "grid");
  // The thread joins when it is destroyed, so runSources must be told to return before the scope
  // ends.
  cancel();
}

// An external module configured over a package installed in the test.
class Declared : public remote::testing::Packages {};

TEST_F(Declared, TheSourcesPanelShowsWhatAnExternalPackageDeclares) {
  const std::string manifest = remote::testing::manifestText("1.2.0") +
                               "kinds: [{kind: host}, {kind: service}]\n"
                               "actions:\n- id: restart\n  title: Restart\n  changes: the service restarts\n"
                               "  kinds: [service]\n"
                               "network:\n- api.example.com:443\n"
                               "secrets: true\n";
  install(sign(program("#!/bin/sh\n"), manifest));
  auto m = std::make_shared<remote::Module>();
  m->UseStore(modules);
  m->UseTrust(trust());
  auto node = yaml::Parse("module: acme/widget\n");
  ASSERT_TRUE(node);
  ASSERT_FALSE(m->Configure(base::Background(), module::Config{model::ModuleID("widget"), 3, *node}));
  // A built-in kind next to an external one, so that one panel shows both a row without details
  // and a row with them.
  SourcesShell s({bare("web"), modhost::Instance{model::ModuleID("widget"), "acme/widget", m, {}}});
  ASSERT_FALSE(s.a->cmds.Run("source.list", {}));
  (void)s.a->syncWhy();
  const ui::Sources& v = s.a->current().sources.View();
  ASSERT_EQ(v.Rows.size(), 2u);
  EXPECT_TRUE(v.Rows[0].Details.empty()) << "a built-in kind declares nothing";
  const std::vector<std::string> rows = {"version 1.2.0", "action restart: the service restarts",
                                         "kinds host, service", "network api.example.com:443",
                                         "reads the keyring"};
  // Only this first row depends on the trust check; the rest comes from the manifest and must stay
  // the same after it.
  std::vector<std::string> want = {"signer checked when it starts"};
  want.insert(want.end(), rows.begin(), rows.end());
  EXPECT_EQ(v.Rows[1].Details, want);

  // Its trust test names the signer (the start after it fails: the program
  // is no module).
  (void)m->Check(base::Background());
  // The check ran on the module directly and marked no panel, so without this call the next tick
  // would keep the old rows.
  s.a->restale();
  (void)s.a->syncWhy();
  want[0] = "signed by developer cert dev-7";
  EXPECT_EQ(s.a->current().sources.View().Rows[1].Details, want);

  // Drawn on the stand-in: the rows under the widget's own.
  setenv("VANTREL_SDL3", VANTREL_STANDIN, 1);
  // Both variables are set before the loop is made, so they are in place when it starts its video.
  setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
  standinLoop sl(900, 560, kernel::ReduceMotion::On);
  ASSERT_TRUE(sl.lp) << sl.err.Text();
  app& a = sl.lp->application();
  a.world = s.w.get();
  // A fixed time keeps the clock from changing the frame that is compared with the stored image.
  a.now = [] { return app::wallTime(std::chrono::seconds(1796126400)); };
  ASSERT_FALSE(sl.lp->pass(true));
  ASSERT_FALSE(a.runCommand("source.list", {}));
  (void)sl.lp->pass(false);
  ASSERT_FALSE(sl.lp->pass(true));
  ASSERT_EQ(a.current().sources.View().Rows.size(), 2u);
  // Checked again on the loop's own application, so a wrong row shows up as text before the images
  // are compared.
  ASSERT_EQ(a.current().sources.View().Rows[1].Details, want);
  const standin::StandinHook* h = standin::FindHook();
  ASSERT_NE(h, nullptr);
  const uint8_t* px = nullptr;
  base::Image img;
  img.Channels = 4;
  ASSERT_TRUE(h->lastFrame(sl.lp->win->ID(), &px, &img.W, &img.H));
  img.Pix.assign(px, px + size_t(img.W) * img.H * 4);
  // Written before the comparison, so a mismatch leaves the actual frame on disk to look at.
  EXPECT_FALSE(base::WritePNG(std::string(VANTREL_BINARY_DIR) + "/sources_declared.png", img));
  base::Error err = base::MatchGolden(img, std::string(VANTREL_TESTDATA) + "/sources_declared.png", 1);
  EXPECT_FALSE(err) << err.Text();
  // The loop's application only borrows the world from s, so it lets go of it before either is
  // torn down.
  a.world = nullptr;
}

TEST(Tick, CausesOfTheFocusedAndOtherWindows) {
  SourcesShell s({bare("web")});
  (void)s.a->syncWhy();  // the first dots
  // The result of an idle tick: the cause is Input and nothing needs drawing.
  EXPECT_EQ(s.a->syncWhy(), std::make_pair(cause::Input, false));
  s.hooks.reply = true;
  // A reply needs a frame but has no cause of its own, so Input stays and only the second value
  // changes.
  EXPECT_EQ(s.a->syncWhy(), std::make_pair(cause::Input, true));
  s.hooks.series = true;
  EXPECT_EQ(s.a->syncWhy(), std::make_pair(cause::Series, true));
  s.a->turnSource("web", false);
  EXPECT_EQ(s.a->syncWhy(), std::make_pair(cause::World, true));
  // worldMoved stays set after the tick, so that other panes can be told of the change; the next
  // idle tick must still report nothing.
  EXPECT_TRUE(s.a->worldMoved);
  EXPECT_EQ(s.a->syncWhy(), std::make_pair(cause::Input, false));

  ASSERT_FALSE(s.a->openView());
  pane* other = &s.a->current();
  // openView made the new pane current. Going back to the first one lets it take the commit while
  // the other pane is not in focus.
  s.a->use(s.a->panes[0].get());
  ASSERT_FALSE(s.w->coal().SubmitSnapshot(base::Background(), model::ModuleID("web"), hosts("web", 2)));
  EXPECT_EQ(s.a->syncWhy(), std::make_pair(cause::World, true));
  s.a->use(other);
  // The commit was already taken by the first pane's tick, so the second pane learns of it only
  // through the flag passed in.
  EXPECT_EQ(s.a->syncView(s.a->worldMoved), std::make_pair(cause::World, true));
  EXPECT_EQ(s.a->syncView(false).second, false);
}

TEST(Tick, DotsMarkStaleBinsOnlyWhenTheStaleListChanges) {
  SourcesShell s({bare("a"), bare("b")});
  pane& p = s.a->current();
  EXPECT_TRUE(s.a->redot());  // never seen: both disconnected
  EXPECT_EQ(p.staleShown, (std::vector<model::ModuleID>{model::ModuleID("a"), model::ModuleID("b")}));
  EXPECT_EQ(p.staleMarks, 1);
  EXPECT_FALSE(s.a->redot());
  s.w->coal().Freshness().SetHealth(model::ModuleID("a"), data::Health{false, base::New("broken"), "", {}, 0});
  // The dot changed, so redot reports it, but a was already in the stale list; the list is the
  // same and staleMarks stays at 1.
  EXPECT_TRUE(s.a->redot());  // disconnected to error: still stale
  EXPECT_EQ(s.a->dots[0].State, ui::ModuleState::Error);
  EXPECT_EQ(p.staleMarks, 1);
  s.a->turnSource("b", false);
  EXPECT_TRUE(s.a->redot());  // off: no longer counted stale
  EXPECT_EQ(p.staleShown, std::vector<model::ModuleID>{model::ModuleID("a")});
  // Turning b off shortened the list from two names to one, which is the second change of the list
  // and so the second mark.
  EXPECT_EQ(p.staleMarks, 2);

  base::AllocCounter allocs;
  // Nothing changed since the last call; such a repeat must reuse its storage, since it can run on
  // every tick.
  EXPECT_FALSE(s.a->redot());
  EXPECT_EQ(allocs.Count(), 0);
}

TEST(Tick, ContentUnderAHiddenLensBar) {
  SourcesShell s({});
  pane& p = s.a->current();
  // Taken before the chrome changes, to measure the hidden layout against it.
  draw::Rect shown = p.content(s.a->th);
  kernel::Chrome c;
  c.LensBar = false;
  s.a->useChrome(c);
  draw::Rect hidden = p.content(s.a->th);
  EXPECT_EQ(hidden.Y, 0);
  // The content moves up to 0 and gains the 26 that the bar took, so its lower edge stays where it
  // was.
  EXPECT_EQ(hidden.H, shown.H + 26);
}

TEST(Strip, Zoom) {
  // Small values keep up to three digits, so 2.5 is padded to 2.50 and 12.34 is cut to 12.3. The
  // edges are pinned as well: 999.99 turns into 1e+03, while 4321 is written in full.
  struct {
    double z;
    const char* want;
  } cases[] = {{2.5, "2.50×"},  {12.34, "12.3×"},   {0.005, "0.005×"}, {10, "10×"},
               {0.01, "0.01×"}, {999.99, "1e+03×"}, {4321, "4321×"},   {1, "1.00×"}};
  for (const auto& c : cases) {
    // Starts with text already in the string, to show that appendZoom adds to it and does not
    // replace it.
    std::string out = "zoom ";
    appendZoom(out, c.z);
    EXPECT_EQ(out, std::string("zoom ") + c.want) << c.z;
  }
}

TEST(Strip, LeftAndRightTexts) {
  SourcesShell s({bare("demo")});
  // Of the 1200 hosts 40 are tagged, and those are the ones the filter below must match.
  ASSERT_FALSE(s.w->coal().SubmitSnapshot(base::Background(), model::ModuleID("demo"), hosts("demo", 1200, 40)));
  ASSERT_TRUE(s.w->settle());
  (void)s.a->syncWhy();
  pane& p = s.a->current();
  p.note = "db is off";
  p.filterText = "role=web";
  auto f = data::ParseFilter(p.filterText);
  ASSERT_TRUE(f);
  // The filter's text and its parsed form are both set by hand, as no filter command runs here to
  // keep them in step.
  p.view.Filter = std::make_shared<const data::Filter>(*f);
  const ui::Status& st = s.a->status(1);
  EXPECT_EQ(st.Left, "x11 · 1.00×");
  // Pins the order of the parts as well: note, filter, count, zoom. The total is grouped by
  // thousands.
  EXPECT_EQ(st.Right, "db is off · filter role=web · 40 of 1,200 entities · zoom 1.00×");
  EXPECT_EQ(st.Modules.size(), 1u);
  // A search limited to position 0 can only match at the start, so the rest of the version text
  // may vary.
  EXPECT_EQ(st.Version.rfind("Vantrel", 0), 0u);

  // A warm strip allocates nothing.
  (void)s.a->status(1);
  base::AllocCounter allocs;
  (void)s.a->status(1);
  EXPECT_EQ(allocs.Count(), 0);
}

}  // namespace
}  // namespace vantrel::app
