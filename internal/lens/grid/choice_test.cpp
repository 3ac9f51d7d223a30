#include <gtest/gtest.h>

#include "internal/lens/grid/fixture.h"
#include "sdk/data/filter.h"

namespace vantrel::grid::testing {
namespace {

std::vector<std::string> names(const std::vector<Choice>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.Instance + "/" + c.Kind.str() + "/" + c.Metric + ":" + std::to_string(c.N));
  return out;
}

TEST_F(Grid, ChoicesFollowCatalogueThenKindOrder) {
  std::vector<model::Entity> es;
  add(es, "lh", "process", 2);
  add(es, "lh", "disk", 3);
  add(es, "lh", "host", 1);
  add(es, "pm", "host", 4);
  commit(es);
  std::vector<Metric> cat = {
      {"lh", "cpu", "percent", {}, false},              // every kind, byte order
      {"pm", "load", "", {"host", "disk"}, false},      // disk absent there
      {"gone", "x", "", {}, false},                     // instance not in the world
      {"lh", "cpu", "percent", {"host"}, false},        // listed twice
  };
  EXPECT_EQ(names(Choices(cat, *snap)),
            (std::vector<std::string>{"lh/disk/cpu:3", "lh/host/cpu:1", "lh/process/cpu:2", "pm/host/load:4",
                                      "lh/host/cpu:1"}));
  EXPECT_TRUE(Choices({}, *snap).empty());

  // Counts that follow entities out give the choices of the smaller world:
  // the last lh host goes, and with it its choices.
  KindCounts counts;
  snap->Entities([&](const model::Entity& e) { counts.count(e, 1); });
  EXPECT_EQ(Choices(cat, counts), Choices(cat, *snap));
  snap->Entities([&](const model::Entity& e) {
    if (e.Source == "lh" && e.Kind == "host") counts.count(e, -1);
  });
  EXPECT_EQ(names(Choices(cat, counts)),
            (std::vector<std::string>{"lh/disk/cpu:3", "lh/process/cpu:2", "pm/host/load:4"}));
}

TEST_F(Grid, OfferingMatchesInstanceMetricAndKind) {
  auto offers = Offering({{"lh", "cpu", "", {}, false}, {"lh", "io", "", {"disk"}, false},
                          {"pm", "io", "", {"host"}, false}, {"pm", "io", "", {"disk"}, false}});
  struct {
    model::Entity e;
    std::string metric;
    bool want;
  } cases[] = {
      {entity("lh", "host", "a"), "cpu", true},  {entity("lh", "host", "a"), "io", false},
      {entity("lh", "disk", "a"), "io", true},   {entity("pm", "host", "a"), "io", false},  // replaced
      {entity("pm", "disk", "a"), "io", true},   {entity("zz", "disk", "a"), "io", false},
      {entity("lh", "host", "a"), "mem", false},
  };
  for (const auto& c : cases) EXPECT_EQ(offers(c.e, c.metric), c.want) << c.e.Ref.str() << " " << c.metric;
}

struct defaultCase {
  int hosts, disks;
  bool hostExtra;
  std::string focus;
  std::string want;
};

TEST_F(Grid, DefaultChoice) {
  defaultCase cases[] = {
      {800, 40, false, "", "disk"},             // at most 500 beats more
      {300, 40, false, "", "host"},             // then more beats fewer
      {40, 300, true, "", "disk"},              // extra never the default without a focus
      {300, 40, true, "", "disk"},
      {300, 40, true, "lh/host/host007", "host"},  // the focus wins, extra or not
      {300, 40, false, "not a ref", "host"},    // a bad focus is no focus
  };
  for (const auto& c : cases) {
    std::vector<model::Entity> es;
    add(es, "lh", "host", c.hosts);
    add(es, "lh", "disk", c.disks);
    fresh(es);
    Lens l{&textSystem()};
    l.SetCatalogue({{"lh", "a", "", {"host"}, c.hostExtra}, {"lh", "b", "", {"disk"}, false}});
    view.Focus = model::EntityRef(c.focus);
    l.Open(view, {});
    ASSERT_TRUE(l.Choice()) << c.hosts;
    EXPECT_EQ(l.Choice()->Kind.str(), c.want) << c.hosts << " " << c.disks << " " << c.focus;
  }
}

TEST_F(Grid, NoCatalogueEntryInTheWorld) {
  std::vector<model::Entity> es;
  add(es, "lh", "host", 3);
  commit(es);
  lens.SetCatalogue({{"other", "cpu", "", {}, false}});
  open();
  EXPECT_FALSE(lens.Choice());
  EXPECT_TRUE(lens.Series().empty());
  EXPECT_FALSE(lens.Choose("cpu", ""));
  std::string d = draw();
  EXPECT_NE(d.find("no metrics to show"), std::string::npos) << d;
  EXPECT_EQ(d.find("fill"), std::string::npos) << d;
}

struct GridChoices : Grid {
  GridChoices() {
    std::vector<model::Entity> es;
    add(es, "lh", "host", 3);
    add(es, "lh", "disk", 2);
    commit(es);
    // Choices: disk/cpu, host/cpu, disk/io, host/io.
    lens.SetCatalogue({{"lh", "cpu", "percent", {}, false}, {"lh", "io", "bytes", {}, false}});
  }
  std::string current() { return lens.Choice() ? lens.Choice()->Kind.str() + "/" + lens.Choice()->Metric : ""; }
};

TEST_F(GridChoices, ChooseOpenAndClosed) {
  EXPECT_TRUE(lens.Choose("io", "host"));  // closed: wanted, applied at the next rebuild
  open();
  EXPECT_EQ(current(), "host/io");
  EXPECT_FALSE(lens.Choose("mem", ""));
  EXPECT_FALSE(lens.Choose("cpu", "nope"));
  EXPECT_EQ(current(), "host/io");
  EXPECT_TRUE(lens.Choose("cpu", ""));  // first of that metric in catalogue and kind order
  EXPECT_EQ(current(), "disk/cpu");
  // A command's choice survives closing and opening; the lens's own does not.
  lens.Close();
  open();
  EXPECT_EQ(current(), "disk/cpu");
}

TEST_F(GridChoices, NextWrapsAndStepsOverEmpty) {
  open();
  ASSERT_EQ(current(), "host/cpu");  // 3 hosts beat 2 disks
  lens.Next(1);
  EXPECT_EQ(current(), "disk/io");
  lens.Next(1);
  EXPECT_EQ(current(), "host/io");
  lens.Next(1);
  EXPECT_EQ(current(), "disk/cpu");  // wraps forward
  lens.Next(-1);
  EXPECT_EQ(current(), "host/io");  // and back
  // Mark disk/io empty: a complete delivery without series, no filter.
  lens.Next(-1);
  ASSERT_EQ(current(), "disk/io");
  deliver({});
  EXPECT_EQ(lens.Head(), "no disks have io in this window");
  lens.Next(-1);
  EXPECT_EQ(current(), "host/cpu");
  lens.Next(1);
  EXPECT_EQ(current(), "host/io");  // over the empty one
  // Every other choice empty too: the next one is taken anyway.
  for (int i = 0; i < 3; i++) {
    deliver({});
    lens.Next(1);
  }
  std::string before = current();
  lens.Next(1);
  EXPECT_NE(current(), before);
}

TEST_F(GridChoices, SelectionOfAnotherKindSwitchesKeepingMetric) {
  open();
  lens.Choose("io", "host");
  view.Selected = {ref("lh", "disk", "disk001")};
  EXPECT_TRUE(lens.Update(view));
  EXPECT_EQ(current(), "disk/io");
  // A selection that has a cell changes nothing.
  view.Selected = {ref("lh", "disk", "disk000"), ref("lh", "host", "host000")};
  EXPECT_TRUE(lens.Update(view));
  EXPECT_EQ(current(), "disk/io");
  EXPECT_FALSE(lens.Update(view));
}

TEST_F(GridChoices, MetricFilterTakesChoiceWithMostPassing) {
  open();
  ASSERT_EQ(current(), "host/cpu");
  auto f = data::ParseFilter("metric:io name~disk00");
  ASSERT_TRUE(f.has_value());
  f->Offers = Offering({{"lh", "cpu", "percent", {}, false}, {"lh", "io", "bytes", {}, false}});
  view.Filter = std::make_shared<const data::Filter>(*f);
  EXPECT_TRUE(lens.Update(view));
  EXPECT_EQ(current(), "disk/io");
  EXPECT_EQ(lens.Ranked().size(), 2u);
}

TEST_F(Grid, HeadTexts) {
  std::vector<model::Entity> es;
  add(es, "lh", "host", 340);
  for (int i = 0; i < 12; i++) es[i * 20].Tags = {"prod"};
  add(es, "lh", "bus", 1);
  add(es, "pm", "bus", 2);
  commit(es);
  lens.SetCatalogue({{"lh", "cpu", "percent", {}, false}, {"pm", "cpu", "percent", {}, false}});
  lens.Choose("cpu", "bus");
  open();
  EXPECT_EQ(lens.Head(), "  \u00b7  1 bus  \u00b7  hottest first");
  lens.Next(-1);
  EXPECT_EQ(lens.Choice()->Instance, "pm");
  EXPECT_EQ(lens.Head(), "  \u00b7  2 buses  \u00b7  hottest first");
  lens.Choose("cpu", "host");
  EXPECT_EQ(lens.Head(), "  \u00b7  340 hosts  \u00b7  hottest first");
  auto f = data::ParseFilter("#prod");
  ASSERT_TRUE(f.has_value());
  view.Filter = std::make_shared<const data::Filter>(*f);
  lens.Update(view);
  lens.SetOrder(Order::ByName);
  EXPECT_EQ(lens.Head(), "  \u00b7  12 of 340 hosts  \u00b7  by name");
  // Fewer fit than there are: the count and the hint.
  view.Filter = nullptr;
  lens.Update(view);
  frame.Content = {0, 0, 300, 200};
  draw();
  EXPECT_LT(lens.Limit(), 340);
  EXPECT_EQ(lens.Head(), "  \u00b7  " + std::to_string(lens.Limit()) +
                             " of 340 hosts  \u00b7  by name  \u00b7  / to narrow");
}

}  // namespace
}  // namespace vantrel::grid::testing
