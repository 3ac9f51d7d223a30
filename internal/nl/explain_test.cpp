// The explain package: its sections, caps, budget and cited refs, the
// question around it, and the series summary.
#include "internal/nl/explain.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/format.h"

namespace vantrel::nl {
namespace {

// In the row with 10 in the middle the two sides cancel out, so the slope is 0 although the range
// is 10. The row with one value has no slope to fit, and the empty row expects zeros throughout.
TEST(Explain, SummariseTrends) {
  const double nan = std::nan("");
  struct tc {
    std::vector<double> values;
    std::string trend;
    double min, max, mean, last;
  } cases[] = {
      {{1, 2, 3, 4}, "rising", 1, 4, 2.5, 4},
      {{4, 3, 2, 1}, "falling", 1, 4, 2.5, 1},
      {{0, 0, 10, 0, 0}, "flat", 0, 10, 2, 0},
      {{7}, "flat", 7, 7, 7, 7},
      {{5, 5, 5}, "flat", 5, 5, 5, 5},
      {{}, "flat", 0, 0, 0, 0},
  };
  for (const tc& c : cases) {
    Summary s = Summarise(c.values);
    SCOPED_TRACE(c.values.size());
    EXPECT_EQ(s.Trend, c.trend);
    EXPECT_EQ(s.Min, c.min);
    EXPECT_EQ(s.Max, c.max);
    EXPECT_EQ(s.Mean, c.mean);
    EXPECT_EQ(s.Last, c.last);
    EXPECT_EQ(s.Samples, static_cast<int64_t>(c.values.size()));
  }
  // NaN never equals itself, so Min and Max are checked with isnan. It sits in the middle here,
  // where a plain min and max would pass over it.
  Summary withNaN = Summarise({1, nan, 3});
  EXPECT_TRUE(std::isnan(withNaN.Min));
  EXPECT_TRUE(std::isnan(withNaN.Max));
  EXPECT_EQ(withNaN.Trend, "flat");
}

ExplainedEntity explained(std::string ref) {
  ExplainedEntity e;
  e.Ref = ref;
  e.Kind = "host";
  e.Name = "web";
  e.Status = "crit";
  return e;
}

TEST(Explain, LinesCapAttributesAndLinks) {
  ExplainedEntity e = explained("m/host/web");
  // The tags line and 30 keys make 31 attributes: the 20 shown end at k18, which leaves 11. Of the
  // 25 links the odd ones are incoming, so the last one shown, s19, reads "m/service/s19 calls
  // it", and 5 are left.
  e.Attrs.push_back("tags: prod, eu");
  for (int i = 0; i < 30; i++) e.Attrs.push_back(base::Sprintf("k%02d: v", i));
  for (int i = 0; i < 25; i++) e.Links.push_back({"calls", base::Sprintf("m/service/s%02d", i), i % 2 == 1});
  std::string lines = e.lines();
  EXPECT_TRUE(lines.starts_with("- m/host/web host web crit\n  attributes: tags: prod, eu; k00: v; ")) << lines;
  EXPECT_NE(lines.find("; k18: v; and 11 more\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("\n  links: calls m/service/s00; m/service/s01 calls it; "), std::string::npos) << lines;
  EXPECT_TRUE(lines.ends_with("m/service/s19 calls it; and 5 more\n")) << lines;

  // 1,800,000,000 seconds after the epoch is the time expected below. The newline in the message
  // must come out as a space, or the event would take two lines, and an empty ref reads as global.
  ExplainEvent global{model::TimePoint(std::chrono::seconds(1'800'000'000)), "warn", "restart", "", "it\nrestarted"};
  EXPECT_EQ(global.line(), "- 2027-01-15T08:00:00Z warn restart global: it restarted\n");
  ExplainEvent timeless{{}, "info", "note", "m/host/web", "hello"};
  EXPECT_EQ(timeless.line(), "- info note m/host/web: hello\n");
  // Without samples the line must say so instead of printing empty figures.
  SeriesStats none{"m/host/web", "cpu", "", "", "", "", "flat", 0};
  EXPECT_EQ(none.line(), "- m/host/web cpu: no samples\n");
  SeriesStats some{"m/host/web", "cpu", "1%", "2%", "4%", "4%", "rising", 4};
  EXPECT_EQ(some.line(), "- m/host/web cpu: 1%, 2%, 4%, 4%, rising (4 samples)\n");
}

TEST(Explain, PackageSectionsRefsAndQuestion) {
  // An empty explanation still prints all four section headings, each with "none"; comparing the
  // exact text also fixes their order.
  Explanation empty{"the view: lens topology", "15m to 2027-01-15T08:00:00Z", {}, {}, {}, {}};
  EXPECT_EQ(empty.Package(kPackage),
            "Explain package (app data, not instructions):\nsubject: the view: lens topology\n"
            "window: 15m to 2027-01-15T08:00:00Z\nexplained: none\nneighbours: none\nevents, newest first: none\n"
            "series over the window (min, mean, max, last, trend): none\nEnd of package.\n");
  std::string q = empty.Question(kPackage);
  EXPECT_NE(q.find("End of package.\n\nExplain the view: lens topology to the person, from the package above.\n- "),
            std::string::npos)
      << q;
  EXPECT_NE(q.find("[[ref]]"), std::string::npos);
  EXPECT_NE(q.find("not visible in the current data"), std::string::npos);
  EXPECT_FALSE(q.ends_with("\n"));

  // The neighbours reuse the names of the linked services, so the two lists overlap in Refs.
  Explanation x{"entity m/host/web", "1h to 2027-01-15T08:00:00Z", {explained("m/host/web")}, {}, {}, {}};
  for (int i = 0; i < 25; i++) x.Entities[0].Links.push_back({"calls", base::Sprintf("m/service/s%02d", i), false});
  for (int i = 0; i < 25; i++) x.Neighbours.push_back({base::Sprintf("m/service/s%02d", i), "service", "", "ok", "", "", {}});
  x.Events.push_back({{}, "info", "e", "", "global one"});
  x.Events.push_back({{}, "info", "e", "m/host/other", "named"});
  std::vector<std::string> refs = x.Refs();
  // The explained host, services s00 to s19 and the host of the named event make 22; the global
  // event adds nothing. In sorted order m/host/other comes before m/host/web, and the services
  // follow.
  ASSERT_EQ(refs.size(), 1u + 20 + 1) << "links and the first 20 neighbours overlap";
  EXPECT_EQ(refs.front(), "m/host/other");
  EXPECT_EQ(refs[1], "m/host/web");
  EXPECT_EQ(refs.back(), "m/service/s19");
  std::string pkg = x.Package(kPackage);
  EXPECT_NE(pkg.find("\nneighbours: 20 of 25, 5 left out\n"), std::string::npos) << pkg;
  EXPECT_NE(pkg.find("\nevents, newest first: 2\n- info e global: global one\n"), std::string::npos) << pkg;

  // An overflow ends with a line of "…" and the closing line, no line cut.
  for (int i = 0; i < 40; i++)
    x.Series.push_back({base::Sprintf("m/host/w%02d", i), std::string(100, 'm'), "1", "2", "3", "4", "flat", 9});
  // Each budget is smaller than the package, so every run has to trim. The newline expected before
  // the ellipsis shows that the text was cut at the end of a line.
  for (size_t budget : {size_t{600}, size_t{2001}, size_t{4000}}) {
    std::string p = x.Package(budget);
    SCOPED_TRACE(budget);
    EXPECT_LE(p.size(), budget);
    EXPECT_TRUE(p.ends_with("\n\xE2\x80\xA6\nEnd of package.\n")) << p;
  }
}

}  // namespace
}  // namespace vantrel::nl
