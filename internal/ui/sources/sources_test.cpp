/*
 * Tests how the sources panel answers keys and clicks, the text rows that describe a package's
 * declaration, the rows that compare an installed package with a newer one, and the search for
 * such newer ones. The panel tests send calls to one Panel and read the state back through View,
 * so a step often depends on the cursor the step before it left. The row tests start from a small
 * manifest or Module, change a few fields and compare the resulting text, so wording and order
 * both count.
 */
#include "internal/ui/sources/sources.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace vantrel::sources {
namespace {

using Rows = std::vector<std::string>;

// The other fields keep their defaults, so two calls with the same names build the same rows; the
// unchanged case of Set rests on that.
std::vector<ui::SourceRow> rowsNamed(std::initializer_list<const char*> names) {
  std::vector<ui::SourceRow> out;
  for (const char* n : names) out.push_back(ui::SourceRow{.Name = n});
  return out;
}

TEST(Panel, KeyTableWithAndWithoutRows) {
  struct step {
    input::Key key;
    Outcome outcome;
    const char* name;
    bool handled;
    int cursor;
  };
  Panel p;
  // A closed panel reports the key as not handled, which leaves it free for others.
  EXPECT_EQ(p.Key(' '), std::make_tuple(Outcome::None, std::string(), false)) << "closed";
  p.Open();
  // With no rows the panel still takes its own keys (handled is true) but has no source to name,
  // and the cursor stays at 0. Only 'x' is passed on.
  const step empty[] = {
      {' ', Outcome::None, "", true, 0},          {input::KeyEnter, Outcome::None, "", true, 0},
      {input::KeyDown, Outcome::None, "", true, 0}, {'j', Outcome::None, "", true, 0},
      {input::KeyUp, Outcome::None, "", true, 0}, {'k', Outcome::None, "", true, 0},
      {'x', Outcome::None, "", false, 0},
  };
  for (const step& s : empty) {
    EXPECT_EQ(p.Key(s.key), std::make_tuple(s.outcome, std::string(s.name), s.handled)) << s.key;
    EXPECT_EQ(p.View().Cursor, s.cursor) << s.key;
  }
  EXPECT_TRUE(p.Set(rowsNamed({"a", "b", "c"})));
  // The steps run in order on one panel: the cursor goes 0, 1, 2, stays at 2 on the second 'j'
  // because c is the last row, and goes back to 0, where another Up does nothing. 'J' is not
  // handled, so letters are matched by case.
  const step three[] = {
      {' ', Outcome::Toggle, "a", true, 0},     {input::KeyDown, Outcome::None, "", true, 1},
      {'j', Outcome::None, "", true, 2},        {'j', Outcome::None, "", true, 2},
      {input::KeyEnter, Outcome::Show, "c", true, 2}, {'k', Outcome::None, "", true, 1},
      {input::KeyUp, Outcome::None, "", true, 0}, {input::KeyUp, Outcome::None, "", true, 0},
      {'J', Outcome::None, "", false, 0},
  };
  for (const step& s : three) {
    EXPECT_EQ(p.Key(s.key), std::make_tuple(s.outcome, std::string(s.name), s.handled)) << s.key;
    EXPECT_EQ(p.View().Cursor, s.cursor) << s.key;
  }
  // Set just before Esc, so that the checks below can tell what closing clears from what it keeps.
  EXPECT_TRUE(p.SetInstalled(ui::SourceRow{.Name = "acme/gauge 1.0.0"}));
  EXPECT_EQ(p.Key(input::KeyEsc), std::make_tuple(Outcome::None, std::string(), true));
  EXPECT_FALSE(p.IsOpen());
  EXPECT_EQ(p.View().Installed.Name, "") << "closing forgets the installed package";
  EXPECT_EQ(p.View().Rows.size(), 3u) << "the rows survive closing";
}

TEST(Panel, SetClampsTheCursorAndSaysWhetherAnythingChanged) {
  Panel p;
  p.Open();
  ASSERT_TRUE(p.Set(rowsNamed({"a", "b", "c", "d"})));
  // Three steps down put the cursor on the last row, 3, which the shorter list below no longer
  // has.
  for (int i = 0; i < 3; i++) (void)p.Key(input::KeyDown);
  EXPECT_FALSE(p.Set(rowsNamed({"a", "b", "c", "d"})));
  // Two rows are left, so cursor 3 is pulled back to 1, and Space then acts on b.
  EXPECT_TRUE(p.Set(rowsNamed({"a", "b"})));
  EXPECT_EQ(p.View().Cursor, 1);
  EXPECT_EQ(p.Key(' '), std::make_tuple(Outcome::Toggle, std::string("b"), true));
  // An empty list leaves the cursor at 0, not at -1.
  EXPECT_TRUE(p.Set({}));
  EXPECT_EQ(p.View().Cursor, 0);
  EXPECT_TRUE(p.SetNote("the revocation list is 3 days old"));
  EXPECT_FALSE(p.SetNote("the revocation list is 3 days old"));
}

TEST(Panel, ClickTurnsTheRowAndMovesTheCursor) {
  Panel p;
  p.Open();
  (void)p.Set(rowsNamed({"a", "b", "c"}));
  EXPECT_EQ(p.Click(2), std::make_tuple(Outcome::Toggle, std::string("c")));
  EXPECT_EQ(p.View().Cursor, 2);
  // 3 is one past the last row and -1 is what Sources::Hit gives for a point on no row. Both name
  // nothing and leave the cursor on 2.
  EXPECT_EQ(p.Click(3), std::make_tuple(Outcome::None, std::string()));
  EXPECT_EQ(p.Click(-1), std::make_tuple(Outcome::None, std::string()));
  EXPECT_EQ(p.View().Cursor, 2);
}

// Ids run a, b, c and so on, and the change text repeats the id, so an expected row shows which
// action it came from.
manifest::Manifest withActions(int n) {
  manifest::Manifest m;
  m.ID = "acme/gauge";
  m.Version = "1.4.0";
  for (int i = 0; i < n; i++) {
    std::string id(1, static_cast<char>('a' + i));
    m.Actions.push_back({id, "Title " + id, "changes " + id, {}});
  }
  return m;
}

TEST(Declaration, Rows) {
  // Five actions are over the limit of four rows: three are listed and the fourth row counts the
  // other 2. Six kinds share one row, with four names and then "2 more".
  manifest::Manifest five = withActions(5);
  for (const char* k : {"acme.a", "acme.b", "acme.c", "acme.d", "acme.e", "acme.f"}) five.Kinds.push_back({k, "", "", ""});
  five.Network = {"api.acme.example:443"};
  five.Secrets = true;
  EXPECT_EQ((Declaration{"the marketplace", five}.Rows()),
            (Rows{"signed by the marketplace", "version 1.4.0", "action a: changes a", "action b: changes b",
                  "action c: changes c", "and 2 more actions", "kinds acme.a, acme.b, acme.c, acme.d and 2 more",
                  "network api.acme.example:443", "reads the keyring"}));
  // Four actions just fit, so there is no counting row. With no signer, kinds, network or keyring,
  // a row still says so for each.
  EXPECT_EQ((Declaration{"", withActions(4)}.Rows()),
            (Rows{"signer checked when it starts", "version 1.4.0", "action a: changes a", "action b: changes b",
                  "action c: changes c", "action d: changes d", "kinds none", "network none",
                  "doesn't read the keyring"}));
  // Row 2 is the first after the signer and version rows.
  EXPECT_EQ((Declaration{"", withActions(0)}.Rows()[2]), "no actions");
}

TEST(Declaration, RowsAreCutAt120CharactersAndLoseControls) {
  manifest::Manifest m = withActions(1);
  const std::string prefix = "action a: ";
  // 120 characters stay whole; 121 keep 119 and "…". "é" is two bytes.
  m.Actions[0].Changes = std::string(110 - 1, 'x') + "\xc3\xa9";
  // The prefix is 10 characters, so 10 + 109 + 1 = 120, although the row is 121 bytes long: the
  // limit counts characters, not bytes.
  EXPECT_EQ(base::RuneCount((Declaration{"", m}.Rows()[2])), 120u);
  EXPECT_EQ((Declaration{"", m}.Rows()[2]), prefix + m.Actions[0].Changes);
  // Now 10 + 109 + 2 = 121, one too many: the first 119 characters stay and the ellipsis is the
  // 120th.
  m.Actions[0].Changes = std::string(109, 'x') + "\xc3\xa9\xc3\xa9";
  std::string cut = (Declaration{"", m}.Rows()[2]);
  EXPECT_EQ(cut, prefix + std::string(109, 'x') + "\xe2\x80\xa6");
  EXPECT_EQ(base::RuneCount(cut), 120u);
  // The escape character, the right-to-left override and the line break vanish with nothing in
  // their place. The printable "[2J" stays, as do both spaces around the override.
  m.Actions[0].Changes = "restarts\x1b[2J the \xe2\x80\xae pod\n";
  EXPECT_EQ((Declaration{"", m}.Rows()[2]), "action a: restarts[2J the  pod");
}

manifest::Manifest installed() {
  manifest::Manifest m = withActions(2);  // a, b
  m.Kinds = {{"acme.gauge", "", "", ""}};
  m.Network = {"api.acme.example:443"};
  return m;
}

// Same id, kind and endpoint as installed(), with a higher version, so the rows show just what a
// test alters.
Module newer(std::vector<std::string> actions) {
  return Module{"acme/gauge", "1.5.0", 1, std::move(actions), {"acme.gauge"}, {"api.acme.example:443"}, false};
}

TEST(Change, Rows) {
  Module other = newer({"a", "b"});
  // The package's contract is 2 while Change is given 1, so the comparison gives way to a single
  // row after the title.
  other.Contract = 2;
  EXPECT_EQ((Change{installed(), other, 1}.Rows()), (Rows{"acme/gauge 1.5.0, 1.4.0 installed", "needs a newer Vantrel"}));
  // From a, b to a, c: c is added, b is dropped, and a, being in both, is not mentioned. Kinds and
  // endpoints are compared the same way.
  Module adds = newer({"a", "c"});
  adds.Kinds = {"acme.gauge", "acme.dial"};
  adds.Network = {};
  EXPECT_EQ((Change{installed(), adds, 1}.Rows()),
            (Rows{"acme/gauge 1.5.0, 1.4.0 installed", "adds actions c", "drops actions b", "adds kinds acme.dial",
                  "drops endpoints api.acme.example:443", "doesn't read the keyring"}));
  EXPECT_EQ((Change{installed(), newer({"a", "b"}), 1}.Rows()),
            (Rows{"acme/gauge 1.5.0, 1.4.0 installed", "declares no other actions, kinds or endpoints",
                  "doesn't read the keyring"}));
  // c to g are five new actions: four are named and the last is counted.
  Module many = newer({"a", "b", "c", "d", "e", "f", "g"});
  EXPECT_EQ((Change{installed(), many, 1}.Rows())[1], "adds actions c, d, e, f and 1 more");
}

TEST(Change, KeyringRows) {
  struct row {
    bool before, after;
    const char* want;
  };
  // The four pairs cover every before and after; a change is worded with "now" or "no longer". The
  // keyring row comes last, hence back().
  for (const row& r : {row{true, true, "reads the keyring"}, row{false, true, "now reads the keyring"},
                       row{true, false, "no longer reads the keyring"}, row{false, false, "doesn't read the keyring"}}) {
    manifest::Manifest in = installed();
    in.Secrets = r.before;
    Module n = newer({"a", "b"});
    n.Secrets = r.after;
    EXPECT_EQ((Change{in, n, 1}.Rows()).back(), r.want);
  }
}

TEST(Newer, OnlyInstalledModulesWithAHigherVersion) {
  auto man = [](std::string id, std::string v) {
    manifest::Manifest m;
    m.ID = std::move(id);
    m.Version = std::move(v);
    return m;
  };
  auto mod = [](std::string id, std::string v) { return Module{std::move(id), std::move(v), 1, {}, {}, {}, false}; };
  const std::vector<manifest::Manifest> in = {man("a/one", "1.0.0-alpha"), man("a/two", "2.0.0"),
                                              man("a/three", "1.0.0+build.1"), man("a/one", "0.1.0")};
  // Just two entries qualify: a/one, as a release ranks above its alpha, and a/two at 2.0.1-rc.1,
  // which is above 2.0.0. The first a/two is the same version, a/zero is not installed, and
  // a/three differs in build metadata alone, which has no rank.
  const std::vector<Module> index = {mod("a/two", "2.0.0"), mod("a/zero", "9.0.0"), mod("a/three", "1.0.0+build.2"),
                                     mod("a/one", "1.0.0"), mod("a/two", "2.0.1-rc.1")};
  auto got = Newer(in, index, 1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Newer.ID, "a/one");
  EXPECT_EQ(got[0].Installed.Version, "1.0.0-alpha") << "the first installed manifest with the id";
  EXPECT_EQ(got[1].Newer.Version, "2.0.1-rc.1");
  // Newer's third argument is carried into each Change.
  EXPECT_EQ(got[1].Speaks, 1);
}

}  // namespace
}  // namespace vantrel::sources
