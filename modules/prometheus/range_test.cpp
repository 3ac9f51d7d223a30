// Range request forms, the sample scanner and its fallback, and points.
#include "modules/prometheus/range.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>

#include "base/format.h"
#include "base/jsonbound.h"
#include "base/strconv.h"
#include "base/testing/alloc_counter.h"

namespace vantrel::prometheus {
namespace {

// Checks range requests and answers in two ways: against worked cases with their expected points
// or messages, and against slower readers of the same text. value is held to base::ParseFloat, and
// rawSamples to documentSamples, which builds a whole JSON document first. SamplesToPoints goes
// through readSamples and points, so its cases reach both the scanner and the fallback. The last
// test compares allocation counts of short and long answers.
model::TimePoint at(double seconds) {
  return model::TimePoint(std::chrono::nanoseconds(int64_t(seconds * 1e9)));
}

// Times carry three decimals, padded where needed: 90.25 s is 90250 ms, split into 90 and 250. The
// step has no padding, so 15 s is "15" and a millisecond "0.001".
TEST(Range, Form) {
  values f = rangeForm("up", at(60), at(90.25), 15 * base::Second);
  EXPECT_EQ(f["start"], "60.000");
  EXPECT_EQ(f["end"], "90.250");
  EXPECT_EQ(f["step"], "15");
  EXPECT_EQ(rangeForm("up", at(0), at(1), base::Millisecond)["step"], "0.001");
  EXPECT_EQ(rangeForm("up", at(0), at(1), 1500 * base::Millisecond)["step"], "1.5");
}

TEST(Range, SamplesToPoints) {
  struct tc {
    std::string name, raw;
    std::vector<data::Point> want;
    std::string err;  // wanted failure of points, or of the reading itself when it starts with "!"
  };
  // The start belongs to the window and the end does not, so a sample at 200 is dropped.
  const data::TimeWindow window{at(100), at(200)};
  // 99.9995 s rounds to 100000 ms and so lands on the window's start. "1.2.3" is made of number
  // bytes, so the scanner takes it and keeps the failure for points, while a quoted time or an
  // escaped value sends the list to the general reader. Values that are not finite numbers are
  // dropped without an error.
  const tc cases[] = {
      {"plain", R"([[100.25,"1.5"],[115.25,"NaN"]])", {{100'250'000'000, 1.5}}, ""},
      {"empty", "[]", {}, ""},
      {"white space", " [ [ 100.25 ,\t\"1.5\" ]\n, [101, \"+Inf\"] ] ", {{100'250'000'000, 1.5}}, ""},
      {"escaped value", R"([[100.25,"1\u002e5"]])", {{100'250'000'000, 1.5}}, ""},
      {"window ends", R"([[100,"1"],[200,"2"],[99.9995,"3"]])", {{100'000'000'000, 1}, {100'000'000'000, 3}}, ""},
      {"quoted time", R"([["100","1"]])", {}, "sample time \"100\": "},
      {"bad time", R"([[100,"1"],[1.2.3,"2"]])", {}, "sample time 1.2.3: "},
      {"not numbers", R"([[100,"abc"],[101,"1e999"],[102,"-Inf"]])", {}, ""},
      {"not a list", R"({"a":1})", {}, "!malformed"},
      // 2^64 ns past 150 s: wrapped, it would land in the window.
      {"times past the nanosecond range", R"([[18446744223.71,"1"],[1e300,"2"],[-1e300,"3"],[150,"4"]])",
       {{150'000'000'000, 4}}, ""},
  };
  for (const tc& c : cases) {
    samples s;
    base::Error read = readSamples(c.raw, s);
    // With "!" the list itself is unreadable and readSamples fails; otherwise reading succeeds and
    // the failure waits in s.err until points is called.
    if (c.err.starts_with("!")) {
      EXPECT_TRUE(read.Text().starts_with(c.err.substr(1))) << c.name << ": " << read.Text();
      continue;
    }
    ASSERT_FALSE(read) << c.name << ": " << read.Text();
    auto p = points(s, window);
    if (!c.err.empty()) {
      ASSERT_FALSE(p.has_value()) << c.name;
      EXPECT_TRUE(p.error().Text().starts_with(c.err)) << c.name << ": " << p.error().Text();
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().Text();
    EXPECT_EQ(*p, c.want) << c.name;
  }
}

TEST(Range, ValuesReadAsGoReadsThem) {
  // The texts fall on both sides of fastDecimal's limits: 15 digits are still divided exactly,
  // while 19 digits, an exponent or a point without digits after it go on to the slower readers.
  // The results must be equal, not merely close.
  for (const char* text : {"0.1", "-2.5", "123456789012345", "1234567890123456789", "0.000000000000000000001",
                           "1e-3", "1.7976931348623157e308", "3.14159265358979", "-0", "7."}) {
    sample s = value(text, 0);
    auto want = base::ParseFloat(text);
    ASSERT_TRUE(want.has_value()) << text;
    EXPECT_TRUE(s.ok) << text;
    EXPECT_EQ(s.v, *want) << text;
  }
}

// The general reader as a document reader does it: the whole list read by
// base::ParseJSON, then each pair.
samples documentSamples(std::string_view raw, base::Error& unreadable) {
  samples out;
  nlohmann::json list;
  if (base::ParseJSON(raw, list) || !list.is_array()) {
    unreadable = base::New("malformed sample list");
    return out;
  }
  // All pairs are checked for shape before any is read, so a bad pair outranks a bad sample before
  // it: [["x","1"],[1]] is a malformed pair, not a bad time.
  for (const nlohmann::json& pair : list) {
    if (!pair.is_array() || pair.size() != 2) {
      unreadable = base::New("malformed sample pair");
      return samples{};
    }
  }
  // Stops at the first pair that doesn't read but keeps the samples before it, as rawSamples does;
  // the test compares those too.
  for (const nlohmann::json& pair : list) {
    std::string t = pair[0].dump();
    auto tv = base::ParseFloat(t);
    if (!pair[0].is_number() || !tv) {
      out.err = base::Errorf("sample time %s: %w", t, base::New("not a JSON number"));
      return out;
    }
    if (!pair[1].is_string()) {
      // dump() writes compact JSON while rawSamples quotes the raw text, so a case that fails here
      // must be written without spaces for the messages to agree.
      out.err = base::Errorf("sample value %s: %w", pair[1].dump(), base::New("not a JSON string"));
      return out;
    }
    out.at.push_back(value(pair[1].get_ref<const std::string&>(), *tv));
  }
  return out;
}

// The one-pass general reader takes, refuses and fails what the document
// reader does, with the same samples.
TEST(Range, GeneralReaderAgreesWithADocument) {
  // Two lists one level apart: "[[1," opens two levels and 62 more brackets make 64, tooDeep has
  // 65. The readers must agree on each.
  std::string deep = "[[1,";
  for (int i = 0; i < 62; i++) deep += "[";
  std::string tooDeep = deep + "[" + std::string(63, ']') + "]]";
  deep += std::string(62, ']') + "]]";
  // A list of n pairs holds 1 + 3n values, the list, each pair and its two members: 333333 pairs
  // make 1,000,000 and 333334 make 1,000,003.
  auto pairs = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; i++) s += i > 0 ? ",[1,\"2\"]" : "[1,\"2\"]";
    return s + "]";
  };
  // Among the byte cases are an overlong form (c0 80), an encoded surrogate (ed a0 80), a code
  // point past U+10FFFF (f4 90 80 80) and a sequence cut short (e4 b8). The case with a NUL byte
  // gives its length, since a plain literal would end there.
  const std::string cases[] = {
      R"([[1,"\u0031\u002e5"],[2,"\ud83d\ude00"],[3,"a\/b\n\t\"\\\b\f\r"],[4,"\u00e9\u4e2d"]])",
      "[[1,\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\x7f\"]]",
      R"( [ [ 12345678901234567890123 , "1" ] , [1e2,"2"],[1E-400,"3"],[-0,"4"],[0.1e1,"5"],[-1.5e+3,"6"] ] )",
      R"([[1e400,"1"]])", R"([[-1e309,"1"]])", "[[" + std::string(400, '9') + ",\"1\"]]",
      R"([[01,"1"]])", R"([[1.,"1"]])", R"([[.5,"1"]])", R"([[-,"1"]])", R"([[1e,"1"]])", R"([[+1,"1"]])",
      R"([[1,"1"],])", R"([[1,"1"] x)", R"([[1,"1"]] x)", R"([[1,"1"])", R"([[1,"1)", "[]", " [ ] ", "",
      "[[1,\"\x01\"]]", "[[1,\"\xc0\x80\"]]", "[[1,\"\xed\xa0\x80\"]]", "[[1,\"\xf4\x90\x80\x80\"]]", "[[1,\"\xe4\xb8\"]]",
      R"([[1,"\udc00"]])", R"([[1,"\ud800x"]])", R"([[1,"\ud800\u0041"]])", R"([[1,"\x"]])", R"([[1,"\u12"]])",
      std::string("[[1,\"1\"]\0]", 10),
      R"([[1,"1",3]])", R"([[1]])", R"([[]])", R"([1])", R"([{"a":1}])", R"([["x","1"],[1]])", R"({"a":1})",
      R"([[1,2]])", R"([[1,null]])", R"([[1,{"a":[1,true,false]}]])", R"([[true,"1"]])", R"([["1","1"],[2,"2"]])",
      R"([[1,"1"],[2,[3]],[3,"3"]])", R"([[1,{"a" 1}]])", R"([[1,{"a":1,}]])", R"([[1,tru]])", deep, tooDeep,
      pairs(333333), pairs(333334),
  };
  for (const std::string& raw : cases) {
    // The longest cases run to over two million characters, too many for a failure message.
    std::string shown = raw.substr(0, 60);
    base::Error wantUnreadable, gotUnreadable;
    samples want = documentSamples(raw, wantUnreadable);
    samples got = rawSamples(raw, gotUnreadable);
    EXPECT_EQ(gotUnreadable.Text(), wantUnreadable.Text()) << shown;
    EXPECT_EQ(got.err.Text(), want.err.Text()) << shown;
    // A fatal check, because the loop below indexes both lists by the size of one.
    ASSERT_EQ(got.at.size(), want.at.size()) << shown;
    for (size_t i = 0; i < got.at.size(); i++) {
      EXPECT_EQ(got.at[i].t, want.at[i].t) << shown << " #" << i;
      EXPECT_EQ(got.at[i].ok, want.at[i].ok) << shown << " #" << i;
      if (got.at[i].ok) {
        EXPECT_EQ(got.at[i].v, want.at[i].v) << shown << " #" << i;
      }
    }
  }
}

http::Response answer(int status, std::string body) { return http::Response{status, {}, std::move(body)}; }

// Members may come in either order, label names have their escapes undone, and unknown keys such
// as "warnings" are skipped.
TEST(Range, Answers) {
  matrix m;
  ASSERT_FALSE(decodeMatrix(answer(200, R"({"status":"success","data":{"resultType":"matrix","result":[
      {"metric":{"job":"node","instance":"a:1","q\"":"x\ny"},"values":[[1,"2"]]},
      {"values":[[3,"4"]],"metric":{}}]},"warnings":["w"]})"),
                            m));
  EXPECT_EQ(m.resultType, "matrix");
  ASSERT_EQ(m.result.size(), 2u);
  EXPECT_EQ(m.result[0].metric.at("instance"), "a:1");
  EXPECT_EQ(m.result[0].metric.at("q\""), "x\ny");
  EXPECT_EQ(m.result[1].values.at.size(), 1u);

  struct tc {
    int status;
    std::string body, want;
  };
  // An unreadable body is reported by its HTTP status outside 2xx and by its layout within. In the
  // answer cut short, the values have no end, so the whole answer is called malformed rather than
  // the list. A 401 is settled before the body is looked at.
  const tc cases[] = {
      {422, R"({"status":"error","errorType":"execution","error":"too many samples"})", "execution: too many samples"},
      {503, "<html>", "HTTP 503"},
      {200, "<html>", "unreadable answer: malformed range answer"},
      {200, R"({"status":"success","data":{"resultType":"matrix","result":[{"values":{"x":1}}]}})",
       "unreadable answer: malformed sample list"},
      {200, R"({"status":"success","data":{"resultType":"matrix","result":[{"values":[[1,"\u0031"],[2]]}]}})",
       "unreadable answer: malformed sample pair"},
      {200, R"({"status":"success","data":{"resultType":"matrix","result":[{"values":[[1,"\u0031"],[2,"2"])",
       "unreadable answer: malformed range answer"},
      {401, "", "authentication failed (HTTP 401)"},
  };
  for (const tc& c : cases) {
    // A new matrix for each case, since decodeMatrix appends to the results it is given.
    matrix x;
    EXPECT_EQ(decodeMatrix(answer(c.status, c.body), x).Text(), c.want) << c.body;
  }
}

}  // namespace
}  // namespace vantrel::prometheus

namespace vantrel::prometheus {
namespace {

// Each series' samples take one allocation however long the series is.
TEST(RangeAnswer, OneSampleListAllocationPerSeries) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "allocation counting unsupported";
  auto answer = [](int n) {
    std::string body = R"({"status":"success","data":{"resultType":"matrix","result":[)";
    for (int s = 0; s < 3; s++) {
      body += base::Sprintf(R"(%s{"metric":{"job":"n%d"},"values":[)", s > 0 ? "," : "", s);
      for (int i = 0; i < n; i++) body += base::Sprintf(R"(%s[%d.5,"%d"])", i > 0 ? "," : "", 1700000000 + i, i);
      body += "]}";
    }
    return http::Response{200, {}, body + "]}}"};
  };
  auto allocations = [](const http::Response& r) {
    // The first decode grows the per-thread scratch list, so that the counted one finds it ready.
    // That works while its capacity stays within 65536 samples, beyond which scratchList lets go
    // of it.
    matrix warm;
    EXPECT_FALSE(decodeMatrix(r, warm));
    base::AllocCounter count;
    matrix m;
    EXPECT_FALSE(decodeMatrix(r, m));
    // Read before the next check, so that nothing allocated after the decode is counted.
    size_t n = count.Count();
    EXPECT_EQ(m.result.size(), 3u);
    return n;
  };
  // Compares two lengths instead of naming a number: the envelope and labels cost the same in
  // both, so a difference could only come from the samples.
  EXPECT_EQ(allocations(answer(100)), allocations(answer(20000)));
}

}  // namespace
}  // namespace vantrel::prometheus
