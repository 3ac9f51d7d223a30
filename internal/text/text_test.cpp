#include "internal/text/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/alloc_counter.h"
#include "internal/text/cache.h"
#include "internal/text/face.h"

namespace vantrel::text {
namespace {

using theme::Weight;

const Style kInter{"Inter", Weight::Regular, 13};
const Style kMono{"JetBrains Mono", Weight::Regular, 13};

std::unique_ptr<System> newSystem(Options o = {}) {
  auto s = System::New(o);
  if (!s) ADD_FAILURE() << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

TEST(System, Faces) {
  auto s = newSystem();
  ASSERT_EQ(s->FaceCount(), 7);
  const char* want[] = {"Inter", "Inter", "Inter", "JetBrains Mono", "JetBrains Mono", "JetBrains Mono",
                        "DejaVu Sans"};
  for (int i = 0; i < 7; i++) EXPECT_EQ(s->FaceFamily(static_cast<FaceID>(i)), want[i]);
  EXPECT_EQ(s->FaceFamily(7), "");
  // Each weight shapes with its own face.
  for (Weight w : {Weight::Regular, Weight::Medium, Weight::SemiBold}) {
    const text::Run* r = s->Run(s->Shape("a", {"JetBrains Mono", w, 13}));
    ASSERT_TRUE(r && r->Glyphs.size() == 1);
    EXPECT_EQ(r->Glyphs[0].Face, 3 + static_cast<int>(w));
  }
}

TEST(System, EmptyAndForeignIDs) {
  auto s = newSystem();
  RunID empty = s->Shape("", kInter);
  const text::Run* r = s->Run(empty);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->Glyphs.empty());
  EXPECT_EQ(r->Advance, 0);
  EXPECT_EQ(r->Size, 13);
  EXPECT_EQ(s->RunText(empty), "");

  RunID hi = s->Shape("hi", kInter);
  for (RunID bad : {RunID{0}, RunID{100}, hi + (1u << 20), kComposedBase, kComposedBase | (1u << 6) | 5,
                    RunID{0x00500000}}) {
    EXPECT_EQ(s->Run(bad), nullptr) << std::hex << bad;
    EXPECT_FALSE(s->RunText(bad)) << std::hex << bad;
  }
}

TEST(System, RunCacheEviction) {
  auto s = newSystem({.Runs = 2});
  RunID a = s->Shape("A", kInter), b = s->Shape("B", kInter);
  EXPECT_EQ(s->Shape("A", kInter), a);  // a hit makes A the most recent
  RunID c = s->Shape("C", kInter);
  EXPECT_EQ(s->Run(b), nullptr);
  ASSERT_NE(s->Run(a), nullptr);
  EXPECT_EQ(s->RunText(a), "A");
  EXPECT_EQ(s->RunText(c), "C");
  EXPECT_FALSE(s->Cached("B", kInter));
  EXPECT_EQ(s->Cached("A", kInter), a);
  // C took B's slot one generation on; the same text in another style is
  // another key.
  EXPECT_EQ(c, b + (1u << 20));
  EXPECT_NE(s->Shape("A", {"Inter", Weight::Regular, 14}), a);
  EXPECT_EQ(s->Run(c), nullptr);
}

TEST(System, GenerationWraps) {
  auto s = newSystem({.Runs = 1});
  RunID first = s->Shape("x0", kInter);
  EXPECT_EQ(first, 1u);
  RunID last = 0;
  for (int i = 1; i <= 4094; i++) last = s->Shape("x" + std::to_string(i), kInter);
  EXPECT_EQ(last, (4094u << 20) | 1);
  EXPECT_EQ(s->Run(first), nullptr);
  // The 4095th reuse wraps the generation to 0: the first id names a run again.
  EXPECT_EQ(s->Shape("again", kInter), first);
  EXPECT_EQ(s->RunText(first), "again");
}

TEST(System, Options) {
  // 0 takes the defaults: 8192 runs, 1024-pixel pages, 4 of them.
  auto s = newSystem();
  EXPECT_EQ(s->Atlas().PageSize(), 1024);
  EXPECT_EQ(s->Atlas().MaxPages(), 4);
  EXPECT_EQ(s->PageSize(), 1024);
  EXPECT_EQ(s->Scale(), 1);
  const Style tiny{"Inter", Weight::Regular, 1};
  RunID first = s->Shape("r0", tiny), last = 0;
  for (int i = 1; i < 8192; i++) last = s->Shape("r" + std::to_string(i), tiny);
  EXPECT_EQ(last, 8192u);
  ASSERT_NE(s->Run(first), nullptr);
  EXPECT_EQ(s->Shape("r8192", tiny), (1u << 20) | 1);  // the 8193rd reuses slot 0
  EXPECT_EQ(s->Run(first), nullptr);

  auto small = newSystem({.Runs = -5, .PageSide = 256, .PageLimit = 2});
  EXPECT_EQ(small->PageSize(), 256);
  EXPECT_EQ(small->Atlas().MaxPages(), 2);
  // A capacity beyond what an id can name is cut to 0xFFFFF slots.
  EXPECT_EQ(RunCache(1 << 22).Capacity(), 0xFFFFF);
  EXPECT_EQ(RunCache(0xFFFFF).Capacity(), 0xFFFFF);
}

TEST(System, Compose) {
  auto s = newSystem();
  RunID cached = s->Compose("12.5 ms", kInter);
  EXPECT_LT(cached, kComposedBase);
  EXPECT_EQ(cached, s->Shape("12.5 ms", kInter));

  RunID id = s->Compose("12.5 ms", kMono);
  EXPECT_GE(id, kComposedBase);
  EXPECT_EQ(s->RunText(id), "12.5 ms");
  const text::Run* r = s->Run(id);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->Glyphs.size(), 7u);
  // The cache holds one run per distinct character, not the value.
  EXPECT_TRUE(s->Cached(".", kMono));
  EXPECT_FALSE(s->Cached("12.5 ms", kMono));
  // Joined single characters: in a fixed-pitch face every cell is equal.
  const float cell = s->Measure("1", kMono);
  EXPECT_GT(cell, 0);
  EXPECT_FLOAT_EQ(r->Advance, 7 * cell);
  EXPECT_FLOAT_EQ(r->Glyphs[3].X, 3 * cell);
  EXPECT_FLOAT_EQ(r->Advance, s->Measure("12.5 ms", kMono));

  // 63 further composed runs keep it; the 64th takes its slot.
  for (int i = 0; i < 63; i++) s->Compose(std::to_string(i), kMono);
  EXPECT_EQ(s->RunText(id), "12.5 ms");
  RunID again = s->Compose("9", kMono);
  EXPECT_EQ(again & 63, id & 63);
  EXPECT_EQ(s->Run(id), nullptr);
  EXPECT_FALSE(s->RunText(id));
  EXPECT_EQ(s->RunText(again), "9");
}

TEST(System, ComposeGrowsOnlyItsSlot) {
  auto s = newSystem();
  RunID before = s->Compose("42", kMono);
  std::string longText(300, '7');
  RunID big = s->Compose(longText, kMono);
  const text::Run* r = s->Run(big);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Glyphs.size(), 300u);
  EXPECT_EQ(s->RunText(big), longText);
  // A run composed earlier in the frame keeps its glyphs.
  r = s->Run(before);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Glyphs.size(), 2u);
}

TEST(System, Chains) {
  auto s = newSystem();
  // A family that is not embedded shapes with Inter's chain.
  const text::Run* unknown = s->Run(s->Shape("Hello", {"Comic", Weight::Medium, 13}));
  const text::Run* inter = s->Run(s->Shape("Hello", {"Inter", Weight::Medium, 13}));
  ASSERT_TRUE(unknown && inter);
  ASSERT_EQ(unknown->Glyphs.size(), inter->Glyphs.size());
  for (size_t i = 0; i < inter->Glyphs.size(); i++) {
    EXPECT_EQ(unknown->Glyphs[i].Face, 1);
    EXPECT_EQ(unknown->Glyphs[i].GID, inter->Glyphs[i].GID);
    EXPECT_EQ(unknown->Glyphs[i].X, inter->Glyphs[i].X);
  }
  EXPECT_LT(s->Compose("7", {"Comic", Weight::Regular, 13}), kComposedBase);

  // Latin, then Armenian (only the fallback has it), then Latin: three
  // segments, the pen carried on from one to the next.
  std::string mixed = "ab \u0532\u0561\u0580 cd";
  const text::Run* r = s->Run(s->Shape(mixed, kInter));
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->Glyphs.size(), 9u);
  const int faces[] = {0, 0, 0, 6, 6, 6, 0, 0, 0};
  for (size_t i = 0; i < 9; i++) EXPECT_EQ(r->Glyphs[i].Face, faces[i]) << i;
  for (size_t i = 1; i < 9; i++) EXPECT_GT(r->Glyphs[i].X, r->Glyphs[i - 1].X) << i;
  const float armenian = s->Measure("\u0532\u0561\u0580", kInter);
  EXPECT_NEAR(r->Glyphs[6].X, s->Measure("ab ", kInter) + armenian, 0.01);
  EXPECT_NEAR(r->Advance, s->Measure("ab ", kInter) + armenian + s->Measure(" cd", kInter), 0.01);

  // U+FFFD is in JetBrains Mono, the second face of Inter's chain; each
  // invalid byte shapes as one.
  const text::Run* bad = s->Run(s->Shape("a\xff\xfe" "b", kInter));
  const text::Run* good = s->Run(s->Shape("a\uFFFD\uFFFDb", kInter));
  ASSERT_TRUE(bad && good);
  ASSERT_EQ(bad->Glyphs.size(), 4u);
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(bad->Glyphs[i].GID, good->Glyphs[i].GID);
  EXPECT_EQ(bad->Glyphs[1].Face, 3);

  // A character no face has takes the chain's first face (glyph 0).
  const text::Run* none = s->Run(s->Shape("\u4E00", kMono));
  ASSERT_TRUE(none && none->Glyphs.size() == 1);
  EXPECT_EQ(none->Glyphs[0].Face, 3);
  EXPECT_EQ(none->Glyphs[0].GID, 0);
}

TEST(System, MetricsAndPitch) {
  auto s = newSystem();
  EXPECT_EQ(s->Metrics({"Inter", Weight::Regular, 0}), LineMetrics{});
  LineMetrics m = s->Metrics({"JetBrains Mono", Weight::Regular, 20});
  EXPECT_GT(m.Ascent, 10);
  EXPECT_GT(m.Descent, 2);
  EXPECT_GE(m.LineGap, 0);
  EXPECT_FLOAT_EQ(m.Height(), m.Ascent + m.Descent + m.LineGap);
  LineMetrics half = s->Metrics({"JetBrains Mono", Weight::Regular, 10});
  EXPECT_FLOAT_EQ(half.Ascent * 2, m.Ascent);

  EXPECT_EQ(s->Measure("i", kMono), s->Measure("M", kMono));
  EXPECT_LT(s->Measure("i", kInter), s->Measure("M", kInter));
  EXPECT_FLOAT_EQ(s->Measure("MM", {"Inter", Weight::Regular, 26}), 2 * s->Measure("MM", kInter));
}

TEST(System, Language) {
  struct Case {
    const char *all, *ctype, *lang, *want;
  };
  const Case cases[] = {
      {"de_DE.UTF-8@euro", "fr_FR", "en_US", "de-DE"},
      {nullptr, "fr_FR.UTF-8", "en_US", "fr-FR"},
      {"", nullptr, "sr_RS@latin", "sr-RS"},
      {nullptr, nullptr, "C", ""},
      {"POSIX", nullptr, "en_US", ""},
      {"C.UTF-8", nullptr, nullptr, ""},
      {nullptr, nullptr, nullptr, ""},
      {nullptr, nullptr, "ja", "ja"},
  };
  for (const auto& c : cases) EXPECT_EQ(LanguageFromLocale(c.all, c.ctype, c.lang), c.want) << c.want;
}

TEST(System, WarmPathsAllocateNothing) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "allocation counting unsupported in this build";
  auto s = newSystem();
  const std::string label = "this-machine/process/ssh";
  RunID id = s->Shape(label, kInter);
  std::string value = "12.5 ms";
  s->Compose(value, kMono);
  const text::Glyph g = s->Run(id)->Glyphs[0];
  ASSERT_TRUE(s->Glyph(g, 13));

  base::AllocCounter allocs;
  for (int i = 0; i < 100; i++) {
    EXPECT_EQ(s->ShapeBytes(label, kInter), id);
    EXPECT_EQ(s->Cached(label, kInter), id);
    s->Compose(value, kMono);
    auto e = s->Glyph(g, 13);
    EXPECT_TRUE(e);
    s->BeginFrame();
  }
  EXPECT_EQ(allocs.Count(), 0u);
}

TEST(System, ANewShortTextOnceWarmAllocatesNothing) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "allocation counting unsupported in this build";
  auto s = newSystem();
  // Warm: the faces and shaping buffers, then labels as a moving axis makes them.
  for (int m = 0; m < 20; m++) s->Shape("04:" + std::to_string(10 + m), kInter);
  const std::string next = "04:31";
  base::AllocCounter allocs;
  RunID id = s->ShapeBytes(next, kInter);
  EXPECT_EQ(allocs.Count(), 0u);
  EXPECT_EQ(s->RunText(id), next);
}

// The cache against a plain least-recently-used list, over keys that share
// index positions and are evicted and stored again in every order.
TEST(RunCache, AgreesWithAPlainLeastRecentlyUsedList) {
  for (int capacity : {1, 3, 7, 64}) {
    RunCache c(capacity);
    std::vector<std::pair<std::string, RunID>> lru;  // most recent first
    const Style styles[] = {{"Inter", Weight::Regular, 12}, {"Inter", Weight::SemiBold, 12}};
    uint32_t seed = 12345u + static_cast<uint32_t>(capacity);
    for (int step = 0; step < 5000; step++) {
      seed = seed * 1664525u + 1013904223u;
      const Style& st = styles[(seed >> 8) & 1];
      std::string key = std::to_string((seed >> 12) % static_cast<uint32_t>(capacity * 3 + 2));
      std::string full = key + (&st == &styles[0] ? "/r" : "/b");
      auto it = std::find_if(lru.begin(), lru.end(), [&](const auto& e) { return e.first == full; });
      RunID got = c.Find(key, st);
      if (it != lru.end()) {
        ASSERT_EQ(got, it->second) << "step " << step << " capacity " << capacity;
        auto e = *it;
        lru.erase(it);
        lru.insert(lru.begin(), e);
        continue;
      }
      ASSERT_EQ(got, 0u) << "step " << step << " capacity " << capacity << " key " << full;
      RunID id = c.Insert(key, st);
      if (static_cast<int>(lru.size()) == capacity) lru.pop_back();
      lru.insert(lru.begin(), {full, id});
      ASSERT_NE(c.Get(id), nullptr);
      ASSERT_EQ(c.Get(id)->text, key);
    }
    EXPECT_EQ(c.Len(), capacity);
  }
}

}  // namespace
}  // namespace vantrel::text
