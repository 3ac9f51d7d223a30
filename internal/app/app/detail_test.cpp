// The detail lens in the application: opening it by command on the focus or
// a ref, the note without a focus, and leaving it for the lens beneath.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "internal/app/app/app.h"
#include "internal/lens/detail/detail.h"
#include "internal/text/text.h"
#include "internal/text/texttest/texttest.h"
#include "sdk/model/store.h"

namespace vantrel::app {
namespace {

// Walks through one session: a refused opening, opening by ref, switching entity while open,
// leaving, and opening again on the focus that was kept.
TEST(Detail, OpenedAndLeftByCommands) {
  text::System* txt = texttest::Shared();
  ASSERT_NE(txt, nullptr);
  base::FakeClock clock;
  auto made = app::make(false, "linux", "fake", theme::Default(), clock, txt);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  app& a = **made;
  pane& p = a.current();
  ASSERT_NE(p.detail, nullptr) << "a real text system gives the detail lens";
  // Set by hand, as no real window gives the pane its size here.
  p.w = 1280, p.h = 800;

  model::Store store;
  model::Entity api;
  api.Ref = "a/service/api";
  api.Kind = "service";
  api.Name = "api";
  api.Source = "a";
  model::Entity web = api;
  web.Ref = "a/service/web";
  web.Name = "web";
  // Both services arrive in one change set, and the snapshot goes straight into the pane's view,
  // so no world or module has to run.
  auto [snap, err] = store.Apply(model::ChangeSet{.Upserts = {api, web}});
  ASSERT_FALSE(err) << err.Text();
  p.view.World = snap;

  // Having no focus is not a command error: the command succeeds, the lens stays and the note
  // explains why.
  ASSERT_FALSE(a.runCommand("lens.detail", {}));
  EXPECT_EQ(p.lensName(), "topology");
  // Compared as a prefix, because the text goes on after "with".
  EXPECT_EQ(p.note.rfind("Detail shows the focus: click an entity, or find one with ", 0), 0u) << p.note;

  ASSERT_FALSE(a.runCommand("view.open", {{"ref", "a/service/api"}}));
  EXPECT_EQ(p.lensName(), "detail");
  EXPECT_EQ(p.focus, api.Ref);
  // Kept as a reference through the rest of the test: the pane has one detail lens, which is given
  // another entity rather than replaced.
  detail::Lens& d = p.detail->Detail();
  EXPECT_EQ(d.Ref(), api.Ref);
  EXPECT_TRUE(d.Opened());
  EXPECT_TRUE(d.HaveSeries()) << "without a series feed the panel says none";
  ASSERT_NE(d.Entity(), nullptr);
  EXPECT_EQ(d.Entity()->Name, "api");

  ASSERT_FALSE(a.runCommand("view.open", {{"ref", "a/service/web"}}));
  EXPECT_EQ(d.Ref(), web.Ref) << "open on another entity while open";
  EXPECT_EQ(p.focus, web.Ref);

  ASSERT_FALSE(a.runCommand("view.unfocus", {}));
  EXPECT_EQ(p.lensName(), "topology");
  EXPECT_EQ(p.focus, web.Ref) << "leaving Detail keeps the focus";
  EXPECT_FALSE(d.Opened());

  ASSERT_FALSE(a.runCommand("lens.detail", {}));
  EXPECT_EQ(p.lensName(), "detail") << "the focus opens";
  // Without a ref while Detail is already showing, the command leaves it showing.
  ASSERT_FALSE(a.runCommand("view.open", {}));
  EXPECT_EQ(p.lensName(), "detail");
}

}  // namespace
}  // namespace vantrel::app
