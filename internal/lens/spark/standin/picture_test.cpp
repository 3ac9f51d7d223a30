// Spark lines drawn by the GPU renderer on the stand-in SDL3 library,
// offscreen at scale 2: a positive wave, one with a gap and one crossing
// zero. Golden images live in ../testdata; what was drawn is written to the
// build folder for a look.
#include <gtest/gtest.h>

#include <cmath>

#include "internal/lens/spark/spark.h"
#include "internal/render/sdlgpu/standin/render.h"
#include "internal/text/texttest/texttest.h"
#include "internal/theme/theme.h"

namespace vantrel::spark {
namespace {

constexpr int64_t S = 1000000000;

TEST(Draw, RenderedPicture) {
  text::System* txt = texttest::Shared();
  ASSERT_NE(txt, nullptr) << "the text system's faces did not load";
  draw::List list;
  std::vector<std::vector<double>> series(3);
  for (int i = 0; i < 200; i++) {
    series[0].push_back(2 + std::sin(i / 12.0));
    series[1].push_back(i >= 80 && i < 110 ? NAN : 1 + std::cos(i / 9.0));
    series[2].push_back(std::sin(i / 25.0) * (i / 100.0));
  }
  const data::TimeWindow window{model::TimePoint(std::chrono::nanoseconds(0)),
                                model::TimePoint(std::chrono::nanoseconds(201 * S))};
  for (int k = 0; k < 3; k++) {
    auto s = std::make_shared<data::Series>();
    s->Ref = {model::EntityRef("m/host/a"), "cpu"};
    for (size_t i = 0; i < series[k].size(); i++) s->Points.push_back({int64_t(i + 1) * S, series[k][i]});
    Line l = Line::New(s);
    l.Fit(120, window);
    l.Draw(list, {10, 10.0f + 34 * k, 120, 26}, {0.45f, 0.7f, 1, 1}, 1);
  }
  base::Error err = sdlgpu::standintest::MatchPicture(list, *txt, 140, 110, 2, "spark_lines_x2.png");
  EXPECT_FALSE(err) << err.Text();
}

}  // namespace
}  // namespace vantrel::spark
